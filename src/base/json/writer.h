#pragma once
// The one JSON writer of the program. Every JSON text it produces (command answers, event payloads,
// request bodies, telemetry lines, stored values) is compact, has each record's keys in the fixed
// order its writer calls them, writes non-finite reals as null and real numbers in their shortest
// round-trip form. Everything is appended to one growing buffer; nothing is built on the side.
//
// Writing cannot fail: every text is made valid UTF-8 at this boundary (an ill-formed sequence
// from the OS or the database becomes U+FFFD), so the output is always valid JSON.
//
// Records and enumerations plug in through argument-dependent lookup, in their own namespace:
//   void write_json(std::string& out, const MyRecord& r);   // a record: ObjectWriter inside
//   constexpr const auto& json_names(base::json::Tag<MyEnum>);  // an enum: its Names table
// after which `ObjectWriter::field`, lists and optionals of them work like built-in kinds.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/names.h"
#include "base/json/value.h"

namespace voxella::base::json {

// Appends `text` as a JSON string: quotation mark, reverse solidus and the bytes 0x00-0x1F are
// escaped (\b \t \n \f \r, else \u00xx in lower case); "/", 0x7F and all non-ASCII stay raw.
void write_string(std::string& out, std::string_view text);

void write_null(std::string& out);
void write_bool(std::string& out, bool value);
void write_u64(std::string& out, std::uint64_t value);
void write_i64(std::string& out, std::int64_t value);
// Shortest digits that read back to the same double; plain form for decimal exponents -5..15,
// else scientific ("1e+16", "1.5e-7"); "0.0" and "-0.0" for zeros; null when not finite.
void write_f64(std::string& out, double value);
// The same for a float with its own shortest digits (0.1f is "0.1"); plain for exponents -6..12.
void write_f32(std::string& out, float value);

// The decimal form of a finite double as an integer-looking text never in scientific notation,
// with ".0" when it has no fraction ("1000.0", "0.0000001"). Used for value descriptions in
// reader fault texts.
std::string plain_decimal(double value);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
concept HasNames = requires { json_names(Tag<T>{}); };
}  // namespace detail

// Appends the JSON form of any supported value: texts, booleans, integers, float/double,
// optionals (null when empty), vectors (lists), Value, enums with names and records with
// `write_json`.
template <class T>
void write_to(std::string& out, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    write_bool(out, value);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    write_string(out, std::string_view(value));
  } else if constexpr (std::is_same_v<V, float>) {
    write_f32(out, value);
  } else if constexpr (std::is_same_v<V, double>) {
    write_f64(out, value);
  } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
    write_u64(out, value);
  } else if constexpr (std::is_integral_v<V>) {
    write_i64(out, value);
  } else if constexpr (std::is_same_v<V, std::nullopt_t>) {
    write_null(out);
  } else if constexpr (detail::IsOptional<V>::value) {
    if (value) {
      write_to(out, *value);
    } else {
      write_null(out);
    }
  } else if constexpr (detail::IsVector<V>::value) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      write_to(out, element);
    }
    out += ']';
  } else if constexpr (detail::HasNames<V>) {
    write_string(out, json_names(Tag<V>{}).name(value));
  } else {
    write_json(out, value);
  }
}

// Writes one JSON object: "{" on construction, then `"key":value` per call in call order, "}" on
// end(). An object with no field called is written "{}".
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the key and the value; an empty optional is written as null.
  template <class V>
  ObjectWriter& field(std::string_view key, const V& value) {
    write_key(key);
    write_to(out_, value);
    return *this;
  }

  // For records whose keys are left out when the value is absent.
  template <class V>
  ObjectWriter& field_if_present(std::string_view key, const std::optional<V>& value) {
    if (value) field(key, *value);
    return *this;
  }

  // One entry of a free-form map: any JSON value, its nested objects in ascending key order.
  // Callers pass the entries themselves in ascending byte order of their keys.
  ObjectWriter& map_entry(std::string_view key, const Value& value);

  // Writes the key; the caller appends the value itself (e.g. a nested writer).
  ObjectWriter& key(std::string_view key) {
    write_key(key);
    return *this;
  }

  std::string& out() { return out_; }
  void end() { out_ += '}'; }

 private:
  void write_key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    write_string(out_, key);
    out_ += ':';
  }

  std::string& out_;
  bool first_ = true;
};

// The finished JSON text of `value` in a fresh buffer that starts with room for 128 bytes.
template <class T>
std::string to_json(const T& value) {
  constexpr std::size_t kInitialCapacity = 128;
  std::string out;
  out.reserve(kInitialCapacity);
  write_to(out, value);
  return out;
}

}  // namespace voxella::base::json
