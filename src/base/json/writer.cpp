/*
 * Turns strings, numbers, booleans and null into JSON text appended to the caller's string.
 * Strings are checked as UTF-8, repaired if need be, then escaped. Real numbers go through
 * write_real, which settles non-finite values and zeros itself, then takes digits and an exponent
 * from shortest_digits and lays them out with append_plain or append_scientific. Integers go
 * straight through std::to_chars.
 */
#include "base/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "base/utf8.h"

namespace voxella::base::json {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Decimal exponent ranges written in plain form; outside them scientific form is used.
constexpr int kF64PlainMinExponent = -5;
constexpr int kF64PlainMaxExponent = 15;
constexpr int kF32PlainMinExponent = -6;
constexpr int kF32PlainMaxExponent = 12;

// Enough for any double in shortest scientific form ("-2.2250738585072014e-308").
constexpr std::size_t kNumberBufferSize = 64;

// The parameter must be unsigned: as a negative signed char, a UTF-8 byte from 0x80 up would pass
// the test for c < 0x20.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Copies stretches without escapes in one append; run_start is the first byte not yet written. In
// a"b the quote at index 1 flushes a, adds its escape and moves run_start to 2, and the append
// after the loop writes b.
void write_escaped(std::string& out, std::string_view text) {
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
        break;
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
}

// Shortest round-trip digits of a finite, non-zero value: the significant digits without point
// and the decimal exponent of the first one.
struct Digits {
  // Only the first count characters are set and no terminator follows, so they must be read by
  // length.
  char digits[kNumberBufferSize];
  std::size_t count = 0;
  int exponent = 0;
  bool negative = false;
};

// Splits the scientific text of std::to_chars: -1.5e-07 gives the digits 15, count 2, exponent -7
// and negative set. The value must be finite, as the parse relies on an 'e' in the text.
template <class F>
Digits shortest_digits(F value) {
  char buffer[kNumberBufferSize];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  Digits d;
  const char* p = buffer;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p != result.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  // p is at 'e'; the exponent follows with its sign.
  ++p;
  int exponent = 0;
  // std::from_chars accepts a minus sign but no plus, so the plus is stepped over.
  std::from_chars(*p == '+' ? p + 1 : p, result.ptr, exponent);
  d.exponent = exponent;
  return d;
}

// Places the point by the exponent; the caller has already written the sign. With the digits 15,
// exponent -3 gives 0.0015 and exponent 3 gives 1500.0; 12345 with exponent 1 gives 12.345.
void append_plain(std::string& out, const Digits& d) {
  const std::string_view digits(d.digits, d.count);
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += digits;
    return;
  }
  const auto integer_digits = static_cast<std::size_t>(d.exponent) + 1;
  if (digits.size() <= integer_digits) {
    out += digits;
    out.append(integer_digits - digits.size(), '0');
    out += ".0";
    return;
  }
  out += digits.substr(0, integer_digits);
  out += '.';
  out += digits.substr(integer_digits);
}

void append_scientific(std::string& out, const Digits& d) {
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, d.count - 1);
  }
  // The exponent is written anew from the number, which drops the padding zero of std::to_chars:
  // 1.5e-07 comes out as 1.5e-7.
  out += d.exponent < 0 ? "e-" : "e+";
  char buffer[kNumberBufferSize];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::abs(d.exponent));
  out.append(buffer, result.ptr);
}

// F stays float for floats, as the shortest digits depend on the type: 0.1f widened to double
// would print as 0.10000000149011612.
template <class F>
void write_real(std::string& out, F value, int plain_min, int plain_max) {
  if (!std::isfinite(value)) {
    write_null(out);
    return;
  }
  // Negative zero also equals 0, so the sign has to come from signbit.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const Digits d = shortest_digits(value);
  if (d.negative) out += '-';
  if (d.exponent >= plain_min && d.exponent <= plain_max) {
    append_plain(out, d);
  } else {
    append_scientific(out, d);
  }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  out += '"';
  if (utf8::is_valid(text)) {
    write_escaped(out, text);
  } else {
    write_escaped(out, utf8::repair(text));
  }
  out += '"';
}

void write_null(std::string& out) { out += "null"; }

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void write_u64(std::string& out, std::uint64_t value) {
  char buffer[kNumberBufferSize];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void write_i64(std::string& out, std::int64_t value) {
  char buffer[kNumberBufferSize];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void write_f64(std::string& out, double value) {
  write_real(out, value, kF64PlainMinExponent, kF64PlainMaxExponent);
}

void write_f32(std::string& out, float value) {
  write_real(out, value, kF32PlainMinExponent, kF32PlainMaxExponent);
}

// Has no exponent range, so the length grows with the value: 1e20 is written as a 1, twenty zeros
// and ".0".
std::string plain_decimal(double value) {
  std::string out;
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const Digits d = shortest_digits(value);
  if (d.negative) out += '-';
  append_plain(out, d);
  return out;
}

ObjectWriter& ObjectWriter::map_entry(std::string_view key, const Value& value) {
  write_key(key);
  // Passing the order selects the Value overload of write_to, which carries it into nested
  // objects.
  write_to(out_, value, KeyOrder::Sorted);
  return *this;
}

}  // namespace voxella::base::json
