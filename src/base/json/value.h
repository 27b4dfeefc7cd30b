#pragma once
// A plain JSON value for the few places that carry free-form JSON (plugin settings, payloads passed
// through untouched). Records with a fixed shape never go through it: they use the record writer
// and the strict record reader directly.
//
// Numbers keep the form they were read in: an integer literal stays an integer (u64 when not
// negative, i64 when negative), anything else is an f64. Objects keep their members in insertion
// order; a key set twice keeps its first position and its last value.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace voxella::base::json {

class Value;

using Array = std::vector<Value>;
// Members in insertion order. Lookup is linear: free-form objects here are small.
using Object = std::vector<std::pair<std::string, Value>>;

struct Null {
  friend bool operator==(Null, Null) = default;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

  Value() = default;
  Value(Null) {}
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : data_(i) {}
  Value(std::uint64_t u) : data_(u) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  // True for every number, integer or not.
  bool is_number() const noexcept;
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Typed access; asking for the wrong kind is a programmer error and throws std::logic_error.
  bool as_bool() const;
  std::int64_t as_int() const;
  std::uint64_t as_uint() const;
  // Any number as a double (integers converted).
  double as_double() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // The member named `key` of an object, or nullptr when absent or when this is no object.
  const Value* find(std::string_view key) const;
  // Sets `key` in an object (a null value becomes an empty object first), keeping its position
  // when it exists.
  void set(std::string key, Value value);

  friend bool operator==(const Value& a, const Value& b) = default;

 private:
  std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data_;
};

// Member order of objects when a value is written.
enum class KeyOrder {
  AsInserted,  // the order the members were set or read in
  Sorted,      // ascending byte order of the keys, at every depth
};

// Compact JSON text of `value` by the writer's conventions (non-finite numbers become null,
// invalid UTF-8 becomes U+FFFD).
std::string write(const Value& value, KeyOrder order = KeyOrder::AsInserted);
// Appends the same text to `out`.
void write_to(std::string& out, const Value& value, KeyOrder order = KeyOrder::AsInserted);

// Reads one JSON text into a Value under the strict reader's rules (depth limit, exact fault
// texts with " at line {} column {}").
Result<Value> parse(std::string_view text);

}  // namespace voxella::base::json
