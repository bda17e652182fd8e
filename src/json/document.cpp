#include "json/document.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "base/utf8.h"

namespace corvane::json {
namespace {

// Parser messages quote the offending token, which may be megabytes of peer
// text; they end up in log lines, so they are cut and made valid UTF-8.
constexpr std::size_t kMaxErrorTextBytes = 240;

std::string clean_error_text(std::string_view what) {
  // nlohmann prefixes "[json.exception.parse_error.101] ".
  if (!what.empty() && what.front() == '[') {
    if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  std::string text = to_valid_utf8(what.substr(0, kMaxErrorTextBytes));
  if (what.size() > kMaxErrorTextBytes) text += "...";
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

}  // namespace

bool Document::repeated(const JsonValue& object, std::string_view key) const {
  if (repeated_.empty() || !object.is_object()) return false;
  const auto it = repeated_.find(&object.get_ref<const JsonValue::object_t&>());
  return it != repeated_.end() && it->second.contains(key);
}

// Builds the tree from the events of nlohmann's event parser, which lets us
// bound the depth, refuse non-finite numbers and record repeated keys, none of
// which its ready-made DOM parser does.
class DocumentBuilder {
 public:
  DocumentBuilder(Document& doc, std::size_t max_depth) : doc_(doc), max_depth_(max_depth) {}

  bool null() { return put(JsonValue(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(JsonValue(v)) != nullptr; }
  bool number_integer(std::int64_t v) { return put(JsonValue(v)) != nullptr; }
  bool number_unsigned(std::uint64_t v) { return put(JsonValue(v)) != nullptr; }
  bool number_float(double v, const std::string&) {
    // strtod turns 1e400 into infinity, which JSON cannot carry back.
    if (!std::isfinite(v)) return fail(ErrorKind::InvalidValue, "number out of range");
    return put(JsonValue(v)) != nullptr;
  }
  bool string(std::string& v) { return put(JsonValue(std::move(v))) != nullptr; }
  bool binary(JsonValue::binary_t&) { return fail(ErrorKind::Syntax, "binary value in a text"); }

  bool start_object(std::size_t) { return open(JsonValue::value_t::object); }
  bool start_array(std::size_t) { return open(JsonValue::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    auto& members = stack_.back()->get_ref<JsonValue::object_t&>();
    auto [it, inserted] = members.try_emplace(std::move(k));
    if (!inserted) {
      doc_.repeated_[&members].insert(it->first);
      doc_.replaced_.push_back(std::move(it->second));
      it->second = JsonValue();
    }
    slot_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(ErrorKind::Syntax, clean_error_text(e.what()));
  }

  std::expected<void, Error> result() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  JsonValue* put(JsonValue v) {
    if (stack_.empty()) {
      doc_.root_ = std::move(v);
      return &doc_.root_;
    }
    JsonValue& parent = *stack_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<JsonValue::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool open(JsonValue::value_t type) {
    if (stack_.size() >= max_depth_) {
      return fail(ErrorKind::TooDeep, fmt::format("nesting deeper than {} levels", max_depth_));
    }
    stack_.push_back(put(JsonValue(type)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool fail(ErrorKind kind, std::string message) {
    if (!error_) error_ = Error{kind, std::move(message)};
    return false;
  }

  Document& doc_;
  std::size_t max_depth_;
  // Open containers, outermost first. Each lives inside its parent, which gains
  // no new element while the child is open, so the pointers stay valid.
  std::vector<JsonValue*> stack_;
  JsonValue* slot_ = nullptr;  // member value the next event fills
  std::optional<Error> error_;
};

std::expected<Document, Error> parse(std::string_view text, ParseLimits limits) {
  // nlohmann skips a leading byte order mark; JSON allows only whitespace.
  if (!text.empty() && text.front() == '\xEF') {
    return std::unexpected(Error{ErrorKind::Syntax, "parse error at line 1, column 1: expected a value"});
  }
  // nlohmann's scanner takes a NUL byte outside a string for the end of the
  // input and would accept whatever follows; no valid text holds a raw NUL.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(Error{ErrorKind::Syntax, fmt::format("parse error at byte {}: NUL byte", nul + 1)});
  }
  Document doc;
  DocumentBuilder builder(doc, limits.max_depth);
  const bool ok = JsonValue::sax_parse(text.begin(), text.end(), &builder, JsonValue::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
  if (auto r = builder.result(); !r) return std::unexpected(std::move(r.error()));
  if (!ok) return std::unexpected(Error{ErrorKind::Syntax, "invalid JSON text"});
  return doc;
}

}  // namespace corvane::json
