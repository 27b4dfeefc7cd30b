#pragma once
// The strict JSON reader. A text becomes a record or is refused whole, with a fault text that the
// callers pass on unchanged (log lines, error events), so those texts are part of the behaviour:
// "missing field `type` at line 1 column 12".
//
// Records declare their fields once, as a table, and every reader gets the same rules:
//   constexpr auto json_codec(base::json::Tag<Msg>) {
//     return base::json::record<Msg>("Msg",
//         base::json::field("type", &Msg::type),           // required (not an optional)
//         base::json::field("text", &Msg::text),           // std::optional: absent or null -> none
//         base::json::defaulted("n", &Msg::n));            // absent -> the member's default
//   }
//   Result<Msg> m = base::json::read<Msg>(text);
// Rules every record gets: members in any order; keys matched byte for byte; unknown keys skipped
// with their value (to any depth, iteratively); a repeated field refused before its value is
// read; required fields tested in declaration order at the closing brace; the array form
// [v1, v2, ...] in declaration order; at most 127 records and lists open at once.
//
// Field kinds follow from the member type: std::string, bool, std::uint8_t/uint32_t/uint64_t,
// std::int32_t/int64_t, float, double, std::optional<K>, std::vector<K>, Value, enums that
// declare json_names (see names.h) and records that declare json_codec. A field may also be
// given an explicit codec as a third argument.

#include <fmt/format.h>

#include <array>
#include <charconv>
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

#include "base/json/names.h"
#include "base/json/value.h"
#include "base/result.h"

namespace voxella::base::json {

// A number token as read: integer literals that fit keep their integer value; everything else
// (fraction, exponent, -0, integers beyond 64 bits) is floating point.
struct Number {
  enum class Kind { UInt, Int, Float };
  Kind kind = Kind::UInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view text;  // the literal as written
};

// What kind of fault refused a text: Syntax for text that is not well-formed JSON (trailing
// characters after the value included), Eof for text that ends before the value is complete,
// Data for well-formed JSON of the wrong shape (a missing or repeated field, a wrong type or
// value), Io for input that could not be read at all.
enum class FaultCategory { Syntax, Eof, Data, Io };

// "Syntax", "Eof", "Data" or "Io".
std::string_view fault_category_name(FaultCategory category);

// A refused text: the fault text and its category.
struct ReadFault {
  std::string text;
  FaultCategory category = FaultCategory::Syntax;
};

// A pull reader over one JSON text. Every operation returns false on a fault and then keeps the
// first fault text (with its position); callers stop at once and pass `false` up.
class Reader {
 public:
  static constexpr int kEof = -1;

  explicit Reader(std::string_view text) : text_(text) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips white space and returns the next byte without consuming it, or kEof.
  int peek();

  // Scalars. Each expects the value to start at the next non-white byte; a value of another
  // type gives "invalid type: {}, expected {}".
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_bool(bool& out);
  bool read_number(Number& out);     // the next token must be a number
  bool read_null_literal();          // the next token must start with 'n'

  // Reads any value into a Value (the depth limit applies).
  bool read_value(Value& out);
  // Skips one well-formed value of any depth without counting it against the depth limit.
  bool skip_value();

  // Containers. enter() consumes the opening bracket or brace at the next byte and counts the
  // depth; leave() consumes the closing one.
  bool enter();
  void leave();
  enum class Step { Item, End, Fault };
  // The next member key of an open object (`first` tracks the comma); on End the brace is left
  // for leave(). The key view is valid until the next read.
  Step next_key(bool& first, std::string_view& key);
  bool expect_colon();
  // The next element of an open array; on End the bracket is left for leave().
  Step next_element(bool& first);
  // Ends the array form of a record: only "]" may follow the last field value.
  bool end_fixed_array();

  // Fails unless only white space is left.
  bool finish();

  // Fault helpers; each records the text with the current position and returns false. fail and
  // fail_at_next record an Eof fault for an "EOF while ..." text and a Syntax fault otherwise;
  // the data forms record a Data fault (the text is well-formed JSON of the wrong shape).
  bool fail(std::string_view message);
  bool fail_at_next(std::string_view message);
  bool fail_data(std::string_view message);
  bool fail_data_at_next(std::string_view message);
  // Reads the value at the next byte to describe it: "invalid type: integer `5`, expected u8".
  bool invalid_type(std::string_view expected);
  bool invalid_type(std::string_view unexpected, std::string_view expected);
  bool invalid_value(std::string_view unexpected, std::string_view expected);

  // Byte offset of the next unread byte (after peek(): where the next value starts).
  std::size_t position() const { return pos_; }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  FaultCategory fault_category() const { return category_; }

  // "integer `5`", "floating point `1.5`".
  static std::string describe(const Number& number);

 private:
  bool parse_ident(std::string_view rest);
  bool parse_string_raw(std::string_view& out);
  bool skip_string();
  bool scan_number(Number* out);
  bool read_value_at_depth(Value& out);
  void record_fault(std::string_view message, std::size_t position, FaultCategory category);

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kMaxDepth;
  std::string scratch_;
  std::vector<char> skip_stack_;
  std::string error_;
  FaultCategory category_ = FaultCategory::Syntax;

  static constexpr int kMaxDepth = 128;
};

// ---- Codecs: how one kind of value is read. A codec has `value_type` and
// `bool read(Reader&, value_type&) const`. ----

struct StringCodec {
  using value_type = std::string;
  bool read(Reader& r, std::string& out) const { return r.read_string(out); }
};

struct BoolCodec {
  using value_type = bool;
  bool read(Reader& r, bool& out) const { return r.read_bool(out); }
};

struct ValueCodec {
  using value_type = Value;
  bool read(Reader& r, Value& out) const { return r.read_value(out); }
};

namespace detail {
template <class Int>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<Int, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<Int, std::int64_t>) return "i64";
}

inline bool is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }
}  // namespace detail

template <class Int>
struct IntegerCodec {
  using value_type = Int;
  bool read(Reader& r, Int& out) const {
    constexpr std::string_view kName = detail::integer_name<Int>();
    if (!detail::is_number_start(r.peek())) return r.invalid_type(kName);
    Number n;
    if (!r.read_number(n)) return false;
    switch (n.kind) {
      case Number::Kind::Float:
        return r.invalid_type(Reader::describe(n), kName);
      case Number::Kind::UInt:
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
          return r.invalid_value(Reader::describe(n), kName);
        }
        out = static_cast<Int>(n.u);
        return true;
      case Number::Kind::Int:
        if (!std::is_signed_v<Int> || n.i < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
          return r.invalid_value(Reader::describe(n), kName);
        }
        out = static_cast<Int>(n.i);
        return true;
    }
    return false;
  }
};

// Any JSON number, held as the nearest value of F.
template <class F>
struct RealCodec {
  using value_type = F;
  bool read(Reader& r, F& out) const {
    constexpr std::string_view kName = std::is_same_v<F, float> ? "f32" : "f64";
    if (!detail::is_number_start(r.peek())) return r.invalid_type(kName);
    Number n;
    if (!r.read_number(n)) return false;
    if constexpr (std::is_same_v<F, double>) {
      out = n.kind == Number::Kind::UInt ? static_cast<double>(n.u)
            : n.kind == Number::Kind::Int ? static_cast<double>(n.i)
                                          : n.f;
    } else {
      // Straight from the digits: going through double could round twice.
      const auto result = std::from_chars(n.text.data(), n.text.data() + n.text.size(), out);
      if (result.ec != std::errc{}) out = static_cast<float>(n.f);
    }
    return true;
  }
};

// null or absent gives none; anything else is read by the inner codec.
template <class C>
struct OptionalCodec {
  using value_type = std::optional<typename C::value_type>;
  C inner;
  bool read(Reader& r, value_type& out) const {
    if (r.peek() == 'n') {
      out.reset();
      return r.read_null_literal();
    }
    out.emplace();
    return inner.read(r, *out);
  }
};

template <class C>
struct ListCodec {
  using value_type = std::vector<typename C::value_type>;
  C element;
  bool read(Reader& r, value_type& out) const {
    if (r.peek() != '[') return r.invalid_type("a sequence");
    if (!r.enter()) return false;
    bool first = true;
    for (;;) {
      const auto step = r.next_element(first);
      if (step == Reader::Step::Fault) return false;
      if (step == Reader::Step::End) break;
      out.emplace_back();
      if (!element.read(r, out.back())) return false;
    }
    r.leave();
    return true;
  }
};

// A named value: "name", or {"name": null}.
template <class E, std::size_t N>
struct EnumCodec {
  using value_type = E;
  const Names<E, N>* names;

  bool read(Reader& r, E& out) const {
    const int c = r.peek();
    if (c == '"') return read_name(r, out);
    if (c != '{') {
      if (c == Reader::kEof) return r.fail_at_next("EOF while parsing a value");
      return r.fail_at_next("expected value");
    }
    if (!r.enter()) return false;
    // A key that is not a string, or an empty object.
    if (r.peek() != '"') return r.invalid_type("variant identifier");
    if (!read_name(r, out) || !r.expect_colon()) return false;
    if (r.peek() != 'n') return r.invalid_type("unit");
    if (!r.read_null_literal()) return false;
    const int end = r.peek();
    if (end == '}') {
      r.leave();
      return true;
    }
    if (end == Reader::kEof) return r.fail("EOF while parsing an object");
    return r.fail("expected value");
  }

 private:
  bool read_name(Reader& r, E& out) const {
    std::string name;
    if (!r.read_string(name, "variant identifier")) return false;
    if (const auto value = names->find(name)) {
      out = *value;
      return true;
    }
    return r.fail_data(fmt::format("unknown variant `{}`, expected {}", name, expected_names()));
  }

  std::string expected_names() const {
    if constexpr (N == 1) {
      return fmt::format("`{}`", names->names[0]);
    } else if constexpr (N == 2) {
      return fmt::format("`{}` or `{}`", names->names[0], names->names[1]);
    } else {
      std::string text = "one of ";
      for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("`{}`", names->names[i]);
      }
      return text;
    }
  }
};

// ---- Records ----

// What an absent key gives.
enum class Presence {
  Required,   // refused: "missing field `key`"
  Optional,   // none (std::optional member); still required in the array form
  Defaulted,  // the member keeps its default; may also be left off the end of the array form
};

template <class T, class M, class C>
struct FieldRule {
  std::string_view key;
  M T::*member;
  C codec;
  Presence presence;

  bool read(Reader& r, T& record) const { return codec.read(r, record.*member); }
};

template <class T>
constexpr auto default_codec();

namespace detail {
template <class T>
struct IsOptionalMember : std::false_type {};
template <class T>
struct IsOptionalMember<std::optional<T>> : std::true_type {};

template <class T>
struct IsListMember : std::false_type {};
template <class T>
struct IsListMember<std::vector<T>> : std::true_type {};

template <class T>
concept HasCodec = requires { json_codec(Tag<T>{}); };
template <class T>
concept HasNamesTable = requires { json_names(Tag<T>{}); };
}  // namespace detail

// The codec a member type gets when the field names none.
template <class T>
constexpr auto default_codec() {
  if constexpr (std::is_same_v<T, std::string>) {
    return StringCodec{};
  } else if constexpr (std::is_same_v<T, bool>) {
    return BoolCodec{};
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return RealCodec<T>{};
  } else if constexpr (std::is_integral_v<T>) {
    return IntegerCodec<T>{};
  } else if constexpr (std::is_same_v<T, Value>) {
    return ValueCodec{};
  } else if constexpr (detail::IsOptionalMember<T>::value) {
    return OptionalCodec<decltype(default_codec<typename T::value_type>())>{
        default_codec<typename T::value_type>()};
  } else if constexpr (detail::IsListMember<T>::value) {
    return ListCodec<decltype(default_codec<typename T::value_type>())>{
        default_codec<typename T::value_type>()};
  } else if constexpr (detail::HasNamesTable<T>) {
    const auto& names = json_names(Tag<T>{});
    return EnumCodec<T, std::tuple_size_v<decltype(names.names)>>{&names};
  } else {
    static_assert(detail::HasCodec<T>, "declare json_codec(Tag<T>) or json_names(Tag<T>) for this type");
    return json_codec(Tag<T>{});
  }
}

// A field read by the codec of its member type; std::optional members may be absent.
template <class T, class M>
constexpr auto field(std::string_view key, M T::*member) {
  const Presence presence = detail::IsOptionalMember<M>::value ? Presence::Optional : Presence::Required;
  return FieldRule<T, M, decltype(default_codec<M>())>{key, member, default_codec<M>(), presence};
}

// A field with an explicit codec.
template <class T, class M, class C>
constexpr auto field(std::string_view key, M T::*member, C codec) {
  const Presence presence = detail::IsOptionalMember<M>::value ? Presence::Optional : Presence::Required;
  return FieldRule<T, M, C>{key, member, codec, presence};
}

// A field whose absent key leaves the member at its default (null is still refused unless the
// member is an optional).
template <class T, class M>
constexpr auto defaulted(std::string_view key, M T::*member) {
  return FieldRule<T, M, decltype(default_codec<M>())>{key, member, default_codec<M>(), Presence::Defaulted};
}

template <class T, class... Fields>
class RecordCodec {
 public:
  using value_type = T;
  static constexpr std::size_t kFieldCount = sizeof...(Fields);
  static_assert(kFieldCount <= 64, "a record reads at most 64 fields");

  constexpr RecordCodec(std::string_view name, Fields... fields)
      : name_(name), fields_(fields...), keys_{fields.key...}, presence_{fields.presence...} {}

  std::string_view name() const { return name_; }

  bool read(Reader& r, T& out) const {
    const int c = r.peek();
    if (c == '{') return read_object(r, out);
    if (c == '[') return read_array(r, out);
    return r.invalid_type(fmt::format("struct {}", name_));
  }

 private:
  int find(std::string_view key) const {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (keys_[i].size() == key.size() && keys_[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

  bool read_field(std::size_t index, Reader& r, T& out) const {
    return std::apply(
        [&](const auto&... fields) {
          std::size_t i = 0;
          bool ok = false;
          // Stops at the field with that index.
          (void)((i++ == index ? (ok = fields.read(r, out), true) : false) || ...);
          return ok;
        },
        fields_);
  }

  bool read_object(Reader& r, T& out) const {
    if (!r.enter()) return false;
    std::uint64_t seen = 0;
    bool first = true;
    std::string_view key;
    for (;;) {
      const auto step = r.next_key(first, key);
      if (step == Reader::Step::Fault) return false;
      if (step == Reader::Step::End) break;
      const int index = find(key);
      if (index < 0) {
        if (!r.expect_colon() || !r.skip_value()) return false;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (seen & bit) return r.fail_data(fmt::format("duplicate field `{}`", key));
      seen |= bit;
      if (!r.expect_colon() || !read_field(static_cast<std::size_t>(index), r, out)) return false;
    }
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (presence_[i] == Presence::Required && !(seen & (std::uint64_t{1} << i))) {
        // Points at the closing brace, where the absence became certain.
        return r.fail_data_at_next(fmt::format("missing field `{}`", keys_[i]));
      }
    }
    r.leave();
    return true;
  }

  bool read_array(Reader& r, T& out) const {
    if (!r.enter()) return false;
    bool first = true;
    bool ended = false;
    std::size_t values_read = 0;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (!ended) {
        const auto step = r.next_element(first);
        if (step == Reader::Step::Fault) return false;
        ended = step == Reader::Step::End;
      }
      if (ended) {
        if (presence_[i] == Presence::Defaulted) continue;
        return r.fail_data(fmt::format("invalid length {}, expected struct {} with {} element{}", values_read, name_,
                                  kFieldCount, kFieldCount == 1 ? "" : "s"));
      }
      if (!read_field(i, r, out)) return false;
      ++values_read;
    }
    if (!r.end_fixed_array()) return false;
    r.leave();
    return true;
  }

  std::string_view name_;
  std::tuple<Fields...> fields_;
  std::array<std::string_view, kFieldCount> keys_;
  std::array<Presence, kFieldCount> presence_;
};

// Declares a record reader: its type name (for "struct {}" texts) and its fields in declaration
// order, which is also the order of the array form.
template <class T, class... Fields>
constexpr auto record(std::string_view name, Fields... fields) {
  return RecordCodec<T, Fields...>(name, fields...);
}

// A record read by read_classified: the value, or the fault with its category.
template <class T>
struct Classified {
  std::optional<T> value;
  ReadFault fault;  // meaningful only without a value

  bool ok() const { return value.has_value(); }
};

// Reads the whole `text` with `codec`: one value, white space around it, nothing else.
template <class C>
Classified<typename C::value_type> read_classified_with(std::string_view text, const C& codec) {
  Reader reader(text);
  typename C::value_type value{};
  if (!codec.read(reader, value) || !reader.finish()) {
    return {std::nullopt, ReadFault{reader.error(), reader.fault_category()}};
  }
  return {std::move(value), {}};
}

template <class C>
Result<typename C::value_type> read_with(std::string_view text, const C& codec) {
  auto read = read_classified_with(text, codec);
  if (!read.ok()) return Err(std::move(read.fault.text));
  return std::move(*read.value);
}

// Reads the whole `text` as a T by T's codec, with the fault's category on refusal.
template <class T>
Classified<T> read_classified(std::string_view text) {
  static constexpr auto kCodec = default_codec<T>();
  return read_classified_with(text, kCodec);
}

// Reads the whole `text` as a T by T's codec.
template <class T>
Result<T> read(std::string_view text) {
  static constexpr auto kCodec = default_codec<T>();
  return read_with(text, kCodec);
}

}  // namespace voxella::base::json
