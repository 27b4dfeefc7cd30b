/*
 * Checked access to a JSON value, lookup and update of object members, and conversion to and from
 * text. The accessors test the stored kind first and end in wrong_kind, which throws
 * std::logic_error. Writing is a recursion between write_to, which picks the form by kind, and
 * write_object; both append to one string and hand the key order down. Parsing is left to the
 * reader, driven by a ValueCodec.
 */
#include "base/json/value.h"

#include <algorithm>
#include <stdexcept>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace voxella::base::json {
namespace {

[[noreturn]] void wrong_kind(const char* wanted) {
  throw std::logic_error(std::string("json::Value is not ") + wanted);
}

// Sorts pointers to the members, so the object keeps its insertion order and no key or value is
// copied. std::string compares bytes as unsigned, so "B" comes before "a", and non-ASCII keys come
// after ASCII ones.
void write_object(std::string& out, const Object& object, KeyOrder order) {
  std::vector<const std::pair<std::string, Value>*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  if (order == KeyOrder::Sorted) {
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  }
  out += '{';
  bool first = true;
  for (const auto* member : members) {
    if (!first) out += ',';
    first = false;
    write_string(out, member->first);
    out += ':';
    write_to(out, member->second, order);
  }
  out += '}';
}

}  // namespace

bool Value::is_number() const noexcept {
  const Kind k = kind();
  return k == Kind::Int || k == Kind::UInt || k == Kind::Float;
}

bool Value::as_bool() const {
  if (!is_bool()) wrong_kind("a boolean");
  return std::get<bool>(data_);
}

// Takes either integer kind while the number fits: a stored u64 of 9223372036854775807 is
// returned, 9223372036854775808 throws. A Float throws even when it is whole, such as 2.0.
std::int64_t Value::as_int() const {
  if (kind() == Kind::Int) return std::get<std::int64_t>(data_);
  if (kind() == Kind::UInt && std::get<std::uint64_t>(data_) <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(std::get<std::uint64_t>(data_));
  }
  wrong_kind("an i64 integer");
}

// A Value built from the int 5 holds an i64 and still reads as 5 here, while -1 throws.
std::uint64_t Value::as_uint() const {
  if (kind() == Kind::UInt) return std::get<std::uint64_t>(data_);
  if (kind() == Kind::Int && std::get<std::int64_t>(data_) >= 0) {
    return static_cast<std::uint64_t>(std::get<std::int64_t>(data_));
  }
  wrong_kind("a u64 integer");
}

double Value::as_double() const {
  switch (kind()) {
    // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
    case Kind::Int: return static_cast<double>(std::get<std::int64_t>(data_));
    case Kind::UInt: return static_cast<double>(std::get<std::uint64_t>(data_));
    case Kind::Float: return std::get<double>(data_);
    default: wrong_kind("a number");
  }
}

const std::string& Value::as_string() const {
  if (!is_string()) wrong_kind("a string");
  return std::get<std::string>(data_);
}

const Array& Value::as_array() const {
  if (!is_array()) wrong_kind("an array");
  return std::get<Array>(data_);
}

Array& Value::as_array() {
  if (!is_array()) wrong_kind("an array");
  return std::get<Array>(data_);
}

const Object& Value::as_object() const {
  if (!is_object()) wrong_kind("an object");
  return std::get<Object>(data_);
}

Object& Value::as_object() {
  if (!is_object()) wrong_kind("an object");
  return std::get<Object>(data_);
}

// The result points into the object's own vector, so adding a member through set can leave it
// dangling.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [name, value] : std::get<Object>(data_)) {
    if (name == key) return &value;
  }
  return nullptr;
}

void Value::set(std::string key, Value value) {
  // Only null turns into an object. Any other kind that is no object makes as_object throw, with
  // the value unchanged.
  if (is_null()) data_ = Object{};
  auto& object = as_object();
  for (auto& [name, existing] : object) {
    if (name == key) {
      existing = std::move(value);
      return;
    }
  }
  object.emplace_back(std::move(key), std::move(value));
}

void write_to(std::string& out, const Value& value, KeyOrder order) {
  switch (value.kind()) {
    case Value::Kind::Null: write_null(out); return;
    case Value::Kind::Bool: write_bool(out, value.as_bool()); return;
    case Value::Kind::Int: write_i64(out, value.as_int()); return;
    case Value::Kind::UInt: write_u64(out, value.as_uint()); return;
    case Value::Kind::Float: write_f64(out, value.as_double()); return;
    case Value::Kind::String: write_string(out, value.as_string()); return;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_to(out, element, order);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: write_object(out, value.as_object(), order); return;
  }
}

std::string write(const Value& value, KeyOrder order) {
  std::string out;
  write_to(out, value, order);
  return out;
}

Result<Value> parse(std::string_view text) {
  return read_with(text, ValueCodec{});
}

}  // namespace voxella::base::json
