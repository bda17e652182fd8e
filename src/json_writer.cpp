/*
 * Serializes a JsonValue tree into compact JSON text with no whitespace, appending to a string the
 * caller owns. dump starts from an empty string and calls append_value, which switches on the
 * value's kind and recurses into arrays. Strings go through append_string, integers through
 * std::to_chars, and floats and objects through append_double and append_object. append_string
 * copies bytes that need no escaping in bulk, escapes the rest with append_escape, and copies
 * non-ASCII bytes only when next_utf8_step reports a valid step.
 */
#include "json_writer.h"

#include <charconv>

#include "json_number.h"
#include "utf8.h"

namespace corvane::json {
namespace {

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void append_string(std::string& out, std::string_view text) {
  // Reserves room for the two quotes and the unchanged text; escapes can still grow the string
  // past this.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run that needs no attention in one go.
    std::size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c >= 0x80 || needs_escape(c)) break;
      ++run;
    }
    out.append(text.substr(i, run - i));
    i = run;
    // The run reached the end of the text, so no byte is left to escape or decode.
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      append_escape(out, c);
      ++i;
      continue;
    }
    // An invalid sequence costs one replacement character, and the index still advances by the
    // length the step reports.
    const Utf8Step step = next_utf8_step(text.substr(i));
    if (step.valid) {
      out.append(text.substr(i, step.length));
    } else {
      out.append(kReplacementCharacter);
    }
    i += step.length;
  }
  out.push_back('"');
}

void append_unsigned(std::string& out, std::uint64_t value) {
  // 24 bytes hold the longest results, the 20 digits of UINT64_MAX or the sign and 19 digits of
  // INT64_MIN, so std::to_chars has room for every value and res.ptr marks the end of the digits.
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
    // Discarded and binary values have no JSON form and are written as null.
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
      // Commas go only between elements, so an empty array prints as [].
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

std::string dump(const JsonValue& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace corvane::json
