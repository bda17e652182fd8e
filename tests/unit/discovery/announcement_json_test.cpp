/*
 * Checks how shard announcements, their capabilities and quantization kinds are written to and
 * read from JSON. One fixed sample announcement is written and compared byte for byte with
 * kSampleText, then read back. Variants of that text, built by with(), feed a table that says
 * which inputs the reader must accept and which it must refuse. Further tests cover non-finite
 * doubles, the name-sorted untyped capability value, and each spelling and error kind of
 * quantization.
 */
#include <string>

#include <gtest/gtest.h>

#include "support/sample_capabilities.h"

#include "json/json.h"
#include "discovery/shard_announcement.h"

namespace corvane {
namespace {

// Views the characters as bytes without copying, so the span is only valid while the caller's
// string is alive.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

using testing_support::eight_cpus;

// create's result is dereferenced directly, so these arguments must be ones it accepts.
// kSampleText shows what it derives from them: layers 0 to 8 of 32, embeddings but no output,
// version 2, FP16 and 7.0.
ShardAnnouncement sample() {
  return *ShardAnnouncement::create("12D3KooWpeer", 0, 4, 32, "/ip4/127.0.0.1/udp/4001/quic-v1", "llama-7b",
                                    eight_cpus(), 1700000000);
}

// Capabilities of eight_cpus() in field order. The capabilities_as_array case also searches for
// this exact text, so it must stay identical to the copy inside kSampleText.
constexpr std::string_view kCapsText =
    R"({"cpu_cores":8,"cpu_usage":0.0,"memory_total_mb":16384,"memory_available_mb":8192,"gpu_memory_mb":0,)"
    R"("gpu_compute_units":0,"gpu_usage":0.0,"gpu_available":false,"latency_ms":0.0,"reputation":1.0,)"
    R"("shard_loaded":false,"active_requests":0,"max_concurrent":4})";

// Compact output with no spaces and members in declaration order. Doubles keep a fraction digit
// (0.0, 7.0), and capabilities are nested between multiaddr and model_name.
const std::string kSampleText =
    std::string(R"({"peer_id":"12D3KooWpeer","shard_id":0,"layer_start":0,"layer_end":8,"num_layers":8,)"
                R"("has_embeddings":true,"has_output":false,"multiaddr":"/ip4/127.0.0.1/udp/4001/quic-v1",)"
                R"("capabilities":)") +
    std::string(kCapsText) +
    R"(,"model_name":"llama-7b","total_shards":4,"timestamp":1700000000,"version":2,"quantization":"FP16",)"
    R"("model_params_billions":7.0})";

TEST(AnnouncementJson, WrittenCompactInFieldOrder) {
  EXPECT_EQ(text_of(sample().to_bytes()), kSampleText);
}

TEST(AnnouncementJson, RoundTrips) {
  const auto a = sample();
  EXPECT_EQ(ShardAnnouncement::from_bytes(a.to_bytes()), a);
  // Covers create's defaulted capabilities and timestamp, an empty multiaddr, and a layer count
  // that 4 does not divide evenly.
  auto detected = *ShardAnnouncement::create("p", 3, 4, 30, "", "m");
  EXPECT_EQ(ShardAnnouncement::from_bytes(detected.to_bytes()), detected);
}

// Turns the sample text into a variant by replacing one piece.
std::string with(std::string_view from, std::string_view to) {
  // Only the first occurrence of `from` is replaced. If it is absent, the failure is reported, and
  // replace then throws std::out_of_range because npos is beyond the size.
  std::string text = kSampleText;
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  return text;
}

struct ReadCase {
  const char* name;
  std::string text;
  bool ok;
};

class AnnouncementRead : public testing::TestWithParam<ReadCase> {};

TEST_P(AnnouncementRead, Accepts) {
  const auto& c = GetParam();
  const auto read = ShardAnnouncement::from_bytes(bytes_of(c.text));
  EXPECT_EQ(read.has_value(), c.ok) << (read ? std::string("read") : read.error().message);
  // Accepted variants are only compared on shard_id, so a variant need not equal the sample in
  // every field.
  if (c.ok && read) {
    EXPECT_EQ(read->shard_id, sample().shard_id);
  }
}

// The same values by position: 15 top-level elements, with the capabilities as a 13-element array
// in field order.
const std::string kArrayForm =
    std::string(R"(["12D3KooWpeer",0,0,8,8,true,false,"/ip4/127.0.0.1/udp/4001/quic-v1",)") +
    R"([8,0.0,16384,8192,0,0,0.0,false,0.0,1.0,false,0,4],"llama-7b",4,1700000000,2,"FP16",7.0])";

// Accepted forms include an unknown member whose value is nested, an integer where a double is
// expected, and a quantization given as a one-member object. Refused forms include duplicates,
// fractional, negative or over-range u32 values, wrong JSON types, lower-case quantization, and a
// second value after the first.
INSTANTIATE_TEST_SUITE_P(
    Table, AnnouncementRead,
    testing::Values(
        ReadCase{"as_written", kSampleText, true},
        ReadCase{"surrounded_by_whitespace", " \n\t" + kSampleText + "\r\n ", true},
        ReadCase{"array_form", kArrayForm, true},
        ReadCase{"capabilities_as_array",
                 with(kCapsText, "[8,0.0,16384,8192,0,0,0.0,false,0.0,1.0,false,0,4]"), true},
        ReadCase{"extra_member", with(R"("version":2,)", R"("version":2,"signature":[{"x":1}],)"), true},
        ReadCase{"quantization_as_object", with(R"("FP16")", R"({"FP16":null})"), true},
        ReadCase{"integers_as_any_number_for_doubles", with(R"("cpu_usage":0.0)", R"("cpu_usage":0)"), true},
        ReadCase{"missing_version", with(R"("version":2,)", ""), false},
        ReadCase{"shard_id_fraction", with(R"("shard_id":0,)", R"("shard_id":1.5,)"), false},
        ReadCase{"shard_id_negative", with(R"("shard_id":0,)", R"("shard_id":-1,)"), false},
        ReadCase{"shard_id_as_5e0", with(R"("shard_id":0,)", R"("shard_id":0e0,)"), false},
        ReadCase{"shard_id_beyond_u32", with(R"("shard_id":0,)", R"("shard_id":4294967296,)"), false},
        ReadCase{"duplicate_member", with(R"("version":2,)", R"("version":2,"version":2,)"), false},
        ReadCase{"duplicate_capability", with(R"("cpu_cores":8,)", R"("cpu_cores":8,"cpu_cores":8,)"), false},
        ReadCase{"capability_missing", with(R"("max_concurrent":4)", R"("other":4)"), false},
        ReadCase{"boolean_as_number", with(R"("has_output":false)", R"("has_output":0)"), false},
        ReadCase{"text_as_number", with(R"("model_name":"llama-7b")", R"("model_name":7)"), false},
        ReadCase{"null_double", with(R"("model_params_billions":7.0)", R"("model_params_billions":null)"), false},
        ReadCase{"unknown_quantization", with(R"("FP16")", R"("fp16")"), false},
        ReadCase{"array_of_fourteen", kArrayForm.substr(0, kArrayForm.rfind(',')) + "]", false},
        ReadCase{"trailing_value", kSampleText + " {}", false},
        ReadCase{"empty", "", false},
        ReadCase{"not_json", "shard 0 at /ip4/127.0.0.1", false},
        ReadCase{"string", R"("announcement")", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The writer turns infinity into null, and the reader refuses null for a double, so a non-finite
// field cannot survive a round trip.
TEST(AnnouncementJson, NonFiniteFieldWrittenAsNullAndRefused) {
  auto a = sample();
  a.capabilities.latency_ms = std::numeric_limits<double>::infinity();
  const auto text = text_of(a.to_bytes());
  EXPECT_NE(text.find(R"("latency_ms":null)"), std::string::npos);
  EXPECT_FALSE(ShardAnnouncement::from_bytes(bytes_of(text)).has_value());
}

// Unlike to_bytes, which follows declaration order, the untyped value writes its members sorted by
// name.
TEST(CapabilitiesJson, UntypedValueWritesMembersInNameOrder) {
  EXPECT_EQ(json::write(eight_cpus().to_json_value()),
            R"({"active_requests":0,"cpu_cores":8,"cpu_usage":0.0,"gpu_available":false,"gpu_compute_units":0,)"
            R"("gpu_memory_mb":0,"gpu_usage":0.0,"latency_ms":0.0,"max_concurrent":4,"memory_available_mb":8192,)"
            R"("memory_total_mb":16384,"reputation":1.0,"shard_loaded":false})");
}

TEST(QuantizationJson, EveryKindRoundTrips) {
  for (const auto q : kAllQuantizationTypes) {
    const auto text = json::write(q);
    EXPECT_EQ(text, fmt::format("\"{}\"", quantization_name(q)));
    EXPECT_EQ(json::read<QuantizationType>(text), q);
  }
}

// error is only compared when kind is empty; the default Syntax applies to cases that do not name
// one.
struct QuantCase {
  const char* text;
  std::optional<QuantizationType> kind;
  json::ErrorKind error = json::ErrorKind::Syntax;
};

TEST(QuantizationJson, ReadForms) {
  // Whitespace around the value is allowed but not inside the string, and names are
  // case-sensitive. A wrong value type, zero or several members, or a non-string, non-object value
  // gives InvalidType. A trailing second value gives Syntax.
  const QuantCase cases[] = {
      {R"("Binary")", QuantizationType::Binary},
      {R"({"Q2_K": null})", QuantizationType::Q2_K},
      {R"( "Q4_K_M" )", QuantizationType::Q4_K_M},
      {R"("BINARY")", std::nullopt, json::ErrorKind::InvalidValue},
      {R"(" Q2_K")", std::nullopt, json::ErrorKind::InvalidValue},
      {R"({"q2_k": null})", std::nullopt, json::ErrorKind::InvalidValue},
      {R"({"Q2_K": 1})", std::nullopt, json::ErrorKind::InvalidType},
      {R"({"Q2_K": null, "FP16": null})", std::nullopt, json::ErrorKind::InvalidType},
      {R"({"Q2_K": null, "Q2_K": null})", std::nullopt, json::ErrorKind::InvalidType},
      {R"({})", std::nullopt, json::ErrorKind::InvalidType},
      {R"(8)", std::nullopt, json::ErrorKind::InvalidType},
      {R"(["Q2_K"])", std::nullopt, json::ErrorKind::InvalidType},
      {R"(null)", std::nullopt, json::ErrorKind::InvalidType},
      {R"("Q2_K" "FP16")", std::nullopt, json::ErrorKind::Syntax},
  };
  for (const auto& c : cases) {
    const auto read = json::read<QuantizationType>(c.text);
    if (c.kind) {
      ASSERT_TRUE(read.has_value()) << c.text;
      EXPECT_EQ(*read, *c.kind) << c.text;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().kind, c.error) << c.text << ": " << read.error().message;
    }
  }
}

// The message lists every spelling in declaration order, joined by commas with a final "or".
TEST(QuantizationJson, UnknownVariantListsEverySpellingInOrder) {
  const auto read = json::read<QuantizationType>(R"("BINARY")");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message,
            "unknown variant `BINARY`, expected `FP32`, `FP16`, `BF16`, `INT8`, `Q8_0`, `Q6_K`, `Q5_K_M`, "
            "`Q5_K_S`, `Q4_K_M`, `Q4_K_S`, `Q4_0`, `Q3_K_M`, `Q3_K_S`, `Q2_K` or `Binary`");
}

}  // namespace
}  // namespace corvane
