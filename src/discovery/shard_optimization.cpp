/*
 * Maps each quantization kind to its spelling and to three fixed factors, both through tables
 * indexed by the enum's value, and reads a kind from JSON. Lookups by name in both directions use
 * the spelling table from the header, so quantization_name and the JSON form cannot disagree.
 * Reading accepts a bare string or a one-member object whose value is null.
 */
#include "discovery/shard_optimization.h"

#include "json/record.h"

namespace corvane {
namespace {

// quality_factor and memory_factor widen the float members on each call; storing them as double
// would change the scores that peers compare.
struct QuantizationRow {
  double speed;
  float quality;
  float memory;
};

// In index order: speed, quality, memory.
constexpr std::array<QuantizationRow, kQuantizationTypeCount> kRows{{
    {1.0, 1.0F, 1.0F},  // FP32
    {2.0, 0.999F, 0.5F},  // FP16
    {2.0, 0.999F, 0.5F},  // BF16
    {3.5, 0.99F, 0.25F},  // INT8
    {3.5, 0.99F, 0.25F},  // Q8_0
    {4.0, 0.98F, 0.1875F},  // Q6_K
    {4.5, 0.97F, 0.156F},  // Q5_K_M
    {4.5, 0.965F, 0.156F},  // Q5_K_S
    {5.0, 0.96F, 0.125F},  // Q4_K_M
    {6.0, 0.95F, 0.125F},  // Q4_K_S
    {6.0, 0.94F, 0.125F},  // Q4_0
    {7.0, 0.90F, 0.094F},  // Q3_K_M
    {7.0, 0.88F, 0.094F},  // Q3_K_S
    {10.0, 0.85F, 0.0625F},  // Q2_K
    {15.0, 0.75F, 0.03125F},  // Binary
}};

// The argument must be one of the declared kinds, because its value 0..14 indexes kRows directly.
const QuantizationRow& row(QuantizationType q) { return kRows[static_cast<std::size_t>(q)]; }

constexpr auto kNames = json_enum(std::type_identity<QuantizationType>{});

json::Error unknown_variant(std::string_view name) {
  // The names are gathered into a plain array because enum_names_text takes a pointer and a count.
  // The offending name is cut to 64 bytes, so a long string sent by a peer cannot grow the error
  // text without bound.
  std::array<std::string_view, kNames.size()> listed{};
  for (std::size_t i = 0; i < kNames.size(); ++i) listed[i] = kNames[i].second;
  return json::detail::invalid_value(fmt::format("unknown variant `{}`, expected {}", name.substr(0, 64),
                                                 json::detail::enum_names_text(listed.data(), listed.size())));
}

}  // namespace

std::string_view quantization_name(QuantizationType q) { return kNames[static_cast<std::size_t>(q)].second; }

std::optional<QuantizationType> quantization_from_name(std::string_view name) {
  // A linear scan over the 15 spellings; they are all distinct, so at most one matches.
  for (const auto& [kind, spelling] : kNames) {
    if (spelling == name) return kind;
  }
  return std::nullopt;
}

json::Status json_read(json::Node node, QuantizationType& out) {
  const JsonValue& value = node.value();
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    const auto kind = quantization_from_name(name);
    if (!kind) return std::unexpected(unknown_variant(name));
    out = *kind;
    return {};
  }
  // The externally tagged form of a variant without payload.
  if (value.is_object()) {
    const auto& members = value.get_ref<const JsonValue::object_t&>();
    // Exactly one member is required, and a member whose name node.repeated flags is refused too.
    if (members.size() != 1 || node.repeated(members.begin()->first)) {
      return std::unexpected(json::detail::invalid_type(value, "a map of exactly one variant"));
    }
    const auto& [name, payload] = *members.begin();
    const auto kind = quantization_from_name(name);
    if (!kind) return std::unexpected(unknown_variant(name));
    // The payload of a unit variant must be null: {"Q4_0": null} reads as Q4_0, while {"Q4_0": {}}
    // is refused.
    if (!payload.is_null()) return std::unexpected(json::detail::invalid_type(payload, "unit variant"));
    out = *kind;
    return {};
  }
  // Numbers, arrays, booleans and null are all refused with an invalid-type error.
  return std::unexpected(json::detail::invalid_type(value, "a quantization type"));
}

double speed_factor(QuantizationType q) { return row(q).speed; }
double quality_factor(QuantizationType q) { return static_cast<double>(row(q).quality); }
double memory_factor(QuantizationType q) { return static_cast<double>(row(q).memory); }

}  // namespace corvane
