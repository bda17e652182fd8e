#pragma once

// One JSON text parsed from untrusted bytes, and the view of a value inside it
// that record readers work on.

#include <cstddef>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"
#include "json/value.h"

namespace corvane::json {

inline constexpr std::size_t kDefaultMaxDepth = 64;

struct ParseLimits {
  // Arrays and objects nested deeper than this are rejected.
  std::size_t max_depth = kDefaultMaxDepth;
};

// A parsed text. An object keeps the last value of a key given twice, as the
// untyped values of parameters and results must; which keys were repeated is
// remembered per object, so that a record read from that object can still
// reject a repeated key of its own.
class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  // Copies would hold the repetition record of another tree.
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  JsonValue& root() { return root_; }
  const JsonValue& root() const { return root_; }

  // Whether `key` stood more than once in `object` (a value of this document).
  bool repeated(const JsonValue& object, std::string_view key) const;

 private:
  friend class DocumentBuilder;

  JsonValue root_;
  // Keyed by the object's member table, whose address survives moves of the
  // JsonValue that owns it.
  std::map<const JsonValue::object_t*, std::set<std::string, std::less<>>> repeated_;
  // Values replaced by a later repetition of their key. Kept alive so that no
  // object built later can reuse an address recorded in repeated_.
  std::vector<JsonValue> replaced_;
};

// Parses exactly one JSON value; only JSON whitespace (space, tab, line feed,
// carriage return) may stand around it. Strings must be valid UTF-8 and numbers
// finite. Never throws on any input.
std::expected<Document, Error> parse(std::string_view text, ParseLimits limits = {});

// A value inside a document as record readers see it. Readers may move parts
// out of the value: each part is read once.
class Node {
 public:
  Node(JsonValue& value, const Document* document) : value_(&value), document_(document) {}

  JsonValue& value() const { return *value_; }
  // For an object: whether `key` was given more than once in it. A value that
  // did not come from a parsed text has no repetitions.
  bool repeated(std::string_view key) const {
    return document_ != nullptr && document_->repeated(*value_, key);
  }
  Node child(JsonValue& value) const { return Node(value, document_); }

 private:
  JsonValue* value_;
  const Document* document_;
};

}  // namespace corvane::json
