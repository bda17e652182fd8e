/*
 * Maps C++ types to JSON by compile-time dispatch. read_value and write_value test, in a fixed
 * order, for a custom json_read/json_write, a record form, an enum spelling table, and then the
 * built-in types, recursing into optionals, vectors and record members. A record is described by a
 * RecordForm of member pointers built from field() entries. read_record walks that form over an
 * object or an array, and write_record writes it as an object. Reading moves strings and untyped
 * values out of the parsed tree, so the node's value is consumed. A record read stops at its first
 * failing field.
 */
#pragma once

// Typed reading and writing: how records, enumerations and plain values map to
// JSON. See json.h for the overview and an example.
//
// A type takes part by one of these, found by argument-dependent lookup:
//   json_record(std::type_identity<T>)  -> json::record<T>(name, json::field(...)...)
//   json_enum(std::type_identity<T>)    -> std::array<std::pair<T, std::string_view>, N>
//   json_read(json::Node, T&) -> json::Status  and  json_write(std::string&, const T&)
// Built in: std::string, bool, integers, double, std::optional, std::vector,
// JsonValue (untyped) and JsonMap.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/document.h"
#include "json/error.h"
#include "json/number.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvane::json {

// How an absent optional field is written: as null (the key always present) or
// left out.
enum class Absent { Null, Omit };

// The absent setting only matters when writing a std::optional member; other member types ignore
// it.
template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  Absent absent = Absent::Null;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, Absent absent = Absent::Null) {
  return {name, member, absent};
}

// The JSON form of a record: its fields in declaration order, which is the key
// order written and the element order of the array form.
template <class C, class... M>
struct RecordForm {
  // Used only in error messages, never written to the output.
  std::string_view name;
  std::tuple<Field<C, M>...> fields;
  // The array form must hold at least this many elements (at most one per
  // field); the fields past the end are left empty, so they must be optional.
  std::size_t min_elements = sizeof...(M);

  // Returns a changed copy so it can be chained in a constexpr json_record. Fields at positions
  // from n onward may be left out of the array form.
  constexpr RecordForm min_array_elements(std::size_t n) const {
    RecordForm r = *this;
    r.min_elements = n;
    return r;
  }
};

template <class C, class... M>
constexpr RecordForm<C, M...> record(std::string_view name, Field<C, M>... fields) {
  // By default the array form must hold every field.
  return {name, std::tuple<Field<C, M>...>(fields...), sizeof...(M)};
}

// Each concept looks its function up by argument-dependent lookup through the std::type_identity
// or Node argument.
template <class T>
concept Record = requires { json_record(std::type_identity<T>{}); };
template <class T>
concept NamedEnum = requires { json_enum(std::type_identity<T>{}); };
template <class T>
concept CustomRead = requires(Node node, T& out) {
  { json_read(node, out) } -> std::same_as<Status>;
};
template <class T>
concept CustomWrite = requires(std::string& out, const T& value) { json_write(out, value); };

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// "floating-point number 5.0", "string", "negative integer -5", ...
std::string describe(const JsonValue& value);
Error invalid_type(const JsonValue& value, std::string_view expected);
Error invalid_value(std::string message);
Error missing_field(std::string_view record, std::string_view field);
Error duplicate_field(std::string_view record, std::string_view field);
Error invalid_length(std::string_view record, std::size_t got, std::size_t min, std::size_t max);
Error in_field(Error inner, std::string_view record, std::string_view field);
std::string enum_names_text(const std::string_view* names, std::size_t count);

}  // namespace detail

template <class T>
Status read_value(Node node, T& out);
template <class T>
void write_value(std::string& out, const T& value);

template <class T>
  requires Record<T>
Status read_record(Node node, T& out) {
  const auto form = json_record(std::type_identity<T>{});
  JsonValue& value = node.value();
  // Starts as success. Each lambda stores the first error and returns false, and the && fold then
  // stops, so later fields are neither read nor cleared.
  Status status;
  if (value.is_object()) {
    auto& members = value.get_ref<JsonValue::object_t&>();
    auto read_member = [&](const auto& f) -> bool {
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      // Only the record's own field names are checked for repetition, so unknown keys may repeat
      // freely. The check comes before the lookup, so a repeated key fails even if its value would
      // read.
      if (node.repeated(f.name)) {
        status = std::unexpected(detail::duplicate_field(form.name, f.name));
        return false;
      }
      // Keys that match no field are never looked up, which is how unknown keys are skipped.
      const auto it = members.find(f.name);
      if (it == members.end()) {
        // An absent optional becomes nullopt. Any other type fails, even one with a default member
        // initializer.
        if constexpr (detail::IsOptional<M>::value) {
          out.*(f.member) = std::nullopt;
          return true;
        } else {
          status = std::unexpected(detail::missing_field(form.name, f.name));
          return false;
        }
      }
      if (auto r = read_value(node.child(it->second), out.*(f.member)); !r) {
        status = std::unexpected(detail::in_field(std::move(r.error()), form.name, f.name));
        return false;
      }
      return true;
    };
    std::apply([&](const auto&... f) { static_cast<void>((read_member(f) && ...)); }, form.fields);
    return status;
  }
  if (value.is_array()) {
    auto& elements = value.get_ref<JsonValue::array_t&>();
    // The number of fields, known at compile time, is the largest accepted array length.
    constexpr std::size_t count = std::tuple_size_v<decltype(form.fields)>;
    // For the Ping example (min 2, three fields), ["a"] fails with length 1, ["a",1,null,4] fails
    // with length 4, and ["a",1] passes.
    if (elements.size() < form.min_elements || elements.size() > count) {
      return std::unexpected(detail::invalid_length(form.name, elements.size(), form.min_elements, count));
    }
    std::size_t index = 0;
    auto read_element = [&](const auto& f) -> bool {
      const std::size_t i = index++;
      // Only fields past the end of a shorter array reach this. They are not assigned, so they
      // keep the value `out` already had, which is T{} when called from read or from_value.
      if (i >= elements.size()) return true;
      if (auto r = read_value(node.child(elements[i]), out.*(f.member)); !r) {
        status = std::unexpected(detail::in_field(std::move(r.error()), form.name, f.name));
        return false;
      }
      return true;
    };
    std::apply([&](const auto&... f) { static_cast<void>((read_element(f) && ...)); }, form.fields);
    return status;
  }
  // Any scalar or null lands here, naming the record and both forms it accepts.
  return std::unexpected(detail::invalid_type(value, fmt::format("{} as an object or an array", form.name)));
}

template <class T>
Status read_value(Node node, T& out) {
  JsonValue& value = node.value();
  // The custom form is tested first, so a type that also has a record or enum form uses its own
  // json_read. The order of the branches below decides which form wins.
  if constexpr (CustomRead<T>) {
    return json_read(node, out);
  } else if constexpr (Record<T>) {
    return read_record(node, out);
  } else if constexpr (NamedEnum<T>) {
    constexpr auto names = json_enum(std::type_identity<T>{});
    if (!value.is_string()) return std::unexpected(detail::invalid_type(value, "a string"));
    const auto& text = value.get_ref<const std::string&>();
    // Spellings are compared in table order, and the first equal one gives the enumerator.
    for (const auto& [variant, name] : names) {
      if (text == name) {
        out = variant;
        return {};
      }
    }
    std::array<std::string_view, names.size()> listed{};
    for (std::size_t i = 0; i < names.size(); ++i) listed[i] = names[i].second;
    // The echoed text is cut to 64 bytes so a long input cannot swell the message.
    return std::unexpected(detail::invalid_value(fmt::format(
        "unknown variant `{}`, expected {}", text.substr(0, 64), detail::enum_names_text(listed.data(), listed.size()))));
  } else if constexpr (std::same_as<T, JsonValue>) {
    // Leaves the node's value moved-from. Reading the same node twice would see the moved-from
    // value.
    out = std::move(value);
    return {};
  } else if constexpr (std::same_as<T, JsonMap>) {
    if (!value.is_object()) return std::unexpected(detail::invalid_type(value, "an object"));
    out.clear();
    // Object members come in ascending key order, so each hinted insert goes at the end of `out`.
    for (auto& [key, member] : value.get_ref<JsonValue::object_t&>()) out.emplace_hint(out.end(), key, std::move(member));
    return {};
  } else if constexpr (std::same_as<T, std::string>) {
    if (!value.is_string()) return std::unexpected(detail::invalid_type(value, "a string"));
    out = std::move(value.get_ref<std::string&>());
    return {};
  } else if constexpr (std::same_as<T, bool>) {
    if (!value.is_boolean()) return std::unexpected(detail::invalid_type(value, "a boolean"));
    out = value.get<bool>();
    return {};
  } else if constexpr (std::unsigned_integral<T>) {
    // Only the unsigned kind: 5 is accepted, 5.0, 5e0 and -5 are not.
    if (!value.is_number_unsigned()) return std::unexpected(detail::invalid_type(value, "an unsigned integer"));
    const auto v = value.get<std::uint64_t>();
    // For std::uint16_t, 70000 fails with "integer 70000 out of range, at most 65535".
    if (v > std::numeric_limits<T>::max()) {
      return std::unexpected(detail::invalid_value(
          fmt::format("integer {} out of range, at most {}", v, std::numeric_limits<T>::max())));
    }
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::signed_integral<T>) {
    // A signed field takes both integer kinds, each checked against T's range, but not
    // floating-point. For std::int16_t, 40000 and -40000 both fall through to the out-of-range
    // error.
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(v);
        return {};
      }
    } else if (value.is_number_integer()) {
      const auto v = value.get<std::int64_t>();
      if (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(v);
        return {};
      }
    } else {
      return std::unexpected(detail::invalid_type(value, "an integer"));
    }
    return std::unexpected(detail::invalid_value(fmt::format("integer {} out of range", detail::describe(value))));
  } else if constexpr (std::floating_point<T>) {
    // Any number kind is accepted. get<double> converts integers, and a float field is narrowed by
    // the cast.
    if (!value.is_number()) return std::unexpected(detail::invalid_type(value, "a number"));
    out = static_cast<T>(value.get<double>());
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value.is_null()) {
      out = std::nullopt;
      return {};
    }
    typename T::value_type inner{};
    // Reads the same node as the inner type, so an inner error returns as it is, with no place
    // added here.
    if (auto r = read_value(node, inner); !r) return r;
    out = std::move(inner);
    return {};
  } else if constexpr (detail::IsVector<T>::value) {
    if (!value.is_array()) return std::unexpected(detail::invalid_type(value, "an array"));
    auto& elements = value.get_ref<JsonValue::array_t&>();
    out.clear();
    out.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
      typename T::value_type element{};
      if (auto r = read_value(node.child(elements[i]), element); !r) {
        // Adds the element index, as in "... (element 3)". Each enclosing vector adds its own
        // suffix.
        r.error().message = fmt::format("{} (element {})", r.error().message, i);
        return r;
      }
      out.push_back(std::move(element));
    }
    return {};
  } else {
    // The condition depends on T, so it fires only when a type with no form is actually used.
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

template <class T>
  requires Record<T>
void write_record(std::string& out, const T& value) {
  const auto form = json_record(std::type_identity<T>{});
  out.push_back('{');
  bool first = true;
  auto write_member = [&](const auto& f) {
    const auto& member = value.*(f.member);
    // An empty optional marked Omit writes neither its key nor a comma. The `first` flag keeps
    // commas correct when the first field is left out.
    if constexpr (detail::IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
      if (!member && f.absent == Absent::Omit) return;
    }
    if (!first) out.push_back(',');
    first = false;
    append_string(out, f.name);
    out.push_back(':');
    write_value(out, member);
  };
  std::apply([&](const auto&... f) { (write_member(f), ...); }, form.fields);
  out.push_back('}');
}

template <class T>
void write_value(std::string& out, const T& value) {
  if constexpr (CustomWrite<T>) {
    json_write(out, value);
  } else if constexpr (Record<T>) {
    write_record(out, value);
  } else if constexpr (NamedEnum<T>) {
    constexpr auto names = json_enum(std::type_identity<T>{});
    for (const auto& [variant, name] : names) {
      if (variant == value) {
        append_string(out, name);
        return;
      }
    }
    // An enumerator with no spelling in the table is written as null.
    out.append("null");
  } else if constexpr (std::same_as<T, JsonValue>) {
    append_value(out, value);
  } else if constexpr (std::same_as<T, JsonMap>) {
    append_object(out, value);
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    append_string(out, std::string_view(value));
  } else if constexpr (std::same_as<T, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (std::unsigned_integral<T>) {
    append_unsigned(out, value);
  } else if constexpr (std::signed_integral<T>) {
    append_signed(out, value);
  } else if constexpr (std::floating_point<T>) {
    append_double(out, static_cast<double>(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      write_value(out, *value);
    } else {
      out.append("null");
    }
  } else if constexpr (detail::IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      write_value(out, element);
    }
    out.push_back(']');
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

}  // namespace corvane::json
