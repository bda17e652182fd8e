/*
 * Writes compact JSON text for strings, integers and untyped values. append_string makes two
 * passes over the text with the same per-byte widths and UTF-8 steps. The first pass finds the
 * exact output size and the second fills the resized buffer. Each invalid UTF-8 sequence is
 * replaced by U+FFFD. append_value switches on the nlohmann value kind, recursing into arrays, and
 * hands objects to append_object from writer.h, which calls back into append_value for each
 * member. Numbers go through to_chars or append_double.
 */
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cstring>

#include "json/number.h"
#include "base/utf8.h"

namespace corvane::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Output bytes of each ASCII byte inside a string: itself, a two-character
// escape, or \u00XX.
constexpr std::array<std::uint8_t, 128> kAsciiWidth = [] {
  std::array<std::uint8_t, 128> w{};
  for (std::size_t c = 0; c < 128; ++c) w[c] = c < 0x20 ? 6 : 1;
  for (char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) w[static_cast<std::size_t>(c)] = 2;
  return w;
}();

// Must write exactly the width kAsciiWidth gives each byte, or the second pass of append_string
// would not fill the space the first pass measured.
char* put_escape(char* p, unsigned char c) {
  const auto two = [&](char e) {
    p[0] = '\\';
    p[1] = e;
    return p + 2;
  };
  switch (c) {
    case '"': return two('"');
    case '\\': return two('\\');
    case '\b': return two('b');
    case '\f': return two('f');
    case '\n': return two('n');
    case '\r': return two('r');
    case '\t': return two('t');
    default: {
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(p, esc, sizeof esc);
      return p + sizeof esc;
    }
  }
}

}  // namespace

// Two passes: the exact size first, then the bytes, so that texts of
// megabytes with many escapes are written without growing the buffer.
void append_string(std::string& out, std::string_view text) {
  // Two bytes are counted up front for the surrounding quotation marks.
  std::size_t size = 2;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      size += kAsciiWidth[c];
      ++i;
      continue;
    }
    const Utf8Step step = next_utf8_step(text.substr(i));
    // An invalid sequence still consumes step.length bytes but costs the size of the replacement
    // character in the output.
    size += step.valid ? step.length : kReplacementCharacter.size();
    i += step.length;
  }
  const std::size_t start = out.size();
  // Resized once. The loop below then writes through a raw pointer and must produce exactly `size`
  // bytes, which holds because it consumes the same steps with the same widths as the sizing loop.
  out.resize(start + size);
  char* p = out.data() + start;
  *p++ = '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (kAsciiWidth[c] == 1) {
        *p++ = static_cast<char>(c);
      } else {
        p = put_escape(p, c);
      }
      ++i;
      continue;
    }
    const Utf8Step step = next_utf8_step(text.substr(i));
    // Valid sequences are copied byte for byte, and invalid ones are replaced by U+FFFD.
    const std::string_view piece = step.valid ? text.substr(i, step.length) : kReplacementCharacter;
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
    i += step.length;
  }
  *p = '"';
}

void append_unsigned(std::string& out, std::uint64_t value) {
  // 24 bytes hold the longest 64-bit decimal, which is 20 characters with the minus sign.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_signed(std::string& out, std::int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_value(std::string& out, const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
    // Kinds with no JSON text are written as null, so the output stays valid JSON.
    case JsonValue::value_t::discarded:
    case JsonValue::value_t::binary:
      out.append("null");
      return;
    case JsonValue::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case JsonValue::value_t::number_unsigned:
      append_unsigned(out, value.get<std::uint64_t>());
      return;
    case JsonValue::value_t::number_integer:
      append_signed(out, value.get<std::int64_t>());
      return;
    case JsonValue::value_t::number_float:
      append_double(out, value.get<double>());
      return;
    case JsonValue::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case JsonValue::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_ref<const JsonValue::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::value_t::object:
      // std::map with std::less<> on std::string orders by unsigned bytes.
      append_object(out, value.get_ref<const JsonValue::object_t&>());
      return;
  }
}

// Builds a fresh string, unlike the append_ functions, which add to an existing buffer.
std::string dump(const JsonValue& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace corvane::json
