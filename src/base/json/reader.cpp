/*
 * Parses JSON in one forward pass over text_, with pos_ as the cursor shared by the methods.
 * Scalars are read directly; a container is opened with enter, walked with next_key or
 * next_element, and closed with leave. Failing methods record a fault with its position and return
 * false, and callers pass that up without reading on. read_value builds a tree by recursion,
 * skip_value checks and discards a value with its own stack, and finish is called last to refuse
 * leftover text.
 */
#include "base/json/reader.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "base/json/writer.h"
#include "base/utf8.h"

namespace voxella::base::json {
namespace {

// Fault texts of the JSON syntax itself.
constexpr std::string_view kEofInList = "EOF while parsing a list";
constexpr std::string_view kEofInObject = "EOF while parsing an object";
constexpr std::string_view kEofInString = "EOF while parsing a string";
constexpr std::string_view kEofInValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// The magnitude of the smallest int64, one more than the largest positive int64 can hold.
constexpr std::uint64_t kMostNegativeI64Magnitude = std::uint64_t{1} << 63;
constexpr std::size_t kHexEscapeDigits = 4;

// The length of the well-formed UTF-8 sequence starting at `pos` (a byte >= 0x80), or 0 when it is
// ill-formed: overlong forms, surrogates and code points past U+10FFFF are refused.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte_at(pos);
  std::size_t length = 0;
  unsigned char low = 0x80;  // range of the second byte
  unsigned char high = 0xBF;
  // C0 and C1 are left out as lead bytes because they could only spell overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 followed by 80 to 9F would encode a code point below U+0800, which fits in two bytes.
    if (lead == 0xE0) low = 0xA0;
    // ED followed by A0 to BF would land in U+D800 to U+DFFF, the surrogates.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 followed by 80 to 8F would stay below U+10000, and F4 followed by 90 or more would pass
    // U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as ill-formed; this check also keeps the
  // reads below in bounds.
  if (text.size() - pos < length) return 0;
  const unsigned char second = byte_at(pos + 1);
  if (second < low || second > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte_at(pos + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Gives -1 for a character that is not a hex digit, which read_hex tests for.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The string as a value description shows it: quoted, with quotes, reverse solidus and control
// characters escaped.
std::string quoted_for_description(std::string_view text) {
  // redact_fault_values finds the end of this value by its closing quote and these escapes, so a
  // quote let through unescaped would end the redaction early and leave the rest readable.
  std::string out = "string \"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Decimal exponent of the first significant digit of a number literal; only its sign matters
// here, to tell overflow from underflow.
int leading_exponent(std::string_view literal) {
  // Expects a literal that scan_number has already accepted, so it is not empty and an exponent
  // mark is followed by digits.
  std::size_t i = literal.front() == '-' ? 1 : 0;
  int integer_digits = 0;
  bool significant = false;
  int fraction_zeros = 0;
  for (; i < literal.size() && is_digit(literal[i]); ++i) {
    if (literal[i] != '0') significant = true;
    if (significant) ++integer_digits;
  }
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && is_digit(literal[i]); ++i) {
      // Once a significant digit is found, further fraction digits no longer move the exponent.
      if (significant) continue;
      if (literal[i] != '0') {
        significant = true;
      } else {
        ++fraction_zeros;
      }
    }
  }
  int exponent = 0;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    const bool negative = literal[i] == '-';
    if (literal[i] == '+' || literal[i] == '-') ++i;
    // Saturate: only the sign of the sum matters.
    for (; i < literal.size(); ++i) exponent = std::min(exponent * 10 + (literal[i] - '0'), 100000);
    if (negative) exponent = -exponent;
  }
  // For 123.4e5 this is 3 - 1 = 2, plus 5, so 7. For 0.001 there are two zeros after the point,
  // giving -(2 + 1) = -3.
  const int base = integer_digits > 0 ? integer_digits - 1 : -(fraction_zeros + 1);
  return base + exponent;
}

}  // namespace

// Moves past white space and returns the next byte without consuming it, so pos_ then stands on
// that byte. Going through unsigned char gives bytes from 0x80 up as 128 to 255 rather than as
// negative numbers.
int Reader::peek() {
  while (pos_ < text_.size() && is_white(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return kEof;
  return static_cast<unsigned char>(text_[pos_]);
}

std::string_view fault_category_name(FaultCategory category) {
  switch (category) {
    case FaultCategory::Syntax:
      return "Syntax";
    case FaultCategory::Eof:
      return "Eof";
    case FaultCategory::Data:
      return "Data";
    case FaultCategory::Io:
      return "Io";
  }
  // Reached for a value outside the enumerators, which is then named as a syntax fault.
  return "Syntax";
}

namespace {
// The category is derived from the wording, so a fault text that stops starting with this prefix
// would turn from Eof into Syntax.
constexpr std::string_view kEofPrefix = "EOF while";

FaultCategory category_of_text(std::string_view message) {
  return message.starts_with(kEofPrefix) ? FaultCategory::Eof : FaultCategory::Syntax;
}
}  // namespace

// The first fault wins: later calls change nothing, so a caller may report again while unwinding
// without hiding the original cause.
void Reader::record_fault(std::string_view message, std::size_t position, FaultCategory category) {
  if (!error_.empty()) return;
  category_ = category;
  // fail_at_next may point one past the end when the input has run out.
  position = std::min(position, text_.size());
  const std::string_view before = text_.substr(0, position);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto last_newline = before.rfind('\n');
  const auto column = last_newline == std::string_view::npos ? position : position - last_newline - 1;
  error_ = fmt::format("{} at line {} column {}", message, line, column);
}

// For a fault found after the offending byte was consumed: pos_ is already past it, so the column
// names that byte.
bool Reader::fail(std::string_view message) {
  record_fault(message, pos_, category_of_text(message));
  return false;
}

// For a fault on a byte that was merely peeked at: adding one makes the column name it, just as
// fail does for a consumed byte.
bool Reader::fail_at_next(std::string_view message) {
  record_fault(message, pos_ + 1, category_of_text(message));
  return false;
}

// For well-formed input that does not fit what the caller wanted, kept apart from syntax faults by
// its category.
bool Reader::fail_data(std::string_view message) {
  record_fault(message, pos_, FaultCategory::Data);
  return false;
}

bool Reader::fail_data_at_next(std::string_view message) {
  record_fault(message, pos_ + 1, FaultCategory::Data);
  return false;
}

bool Reader::invalid_type(std::string_view unexpected, std::string_view expected) {
  return fail_data(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

bool Reader::invalid_value(std::string_view unexpected, std::string_view expected) {
  return fail_data(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

// Called when the next value has the wrong type, and returns false on every path. The scalar is
// actually parsed to describe it, so a malformed one is reported as a syntax fault instead of a
// type fault.
bool Reader::invalid_type(std::string_view expected) {
  const int c = peek();
  switch (c) {
    case kEof:
      return fail_at_next(kEofInValue);
    case 'n':
      return parse_ident("null") && invalid_type("null", expected);
    case 't':
      return parse_ident("true") && invalid_type("boolean `true`", expected);
    case 'f':
      return parse_ident("false") && invalid_type("boolean `false`", expected);
    case '"': {
      std::string_view text;
      return parse_string_raw(text) && invalid_type(quoted_for_description(text), expected);
    }
    // Containers are named without being entered, so the position lies just before the bracket,
    // whereas a scalar's lies just after it.
    case '[':
      return invalid_type("sequence", expected);
    case '{':
      return invalid_type("map", expected);
    default:
      break;
  }
  if (detail::is_number_start(c)) {
    Number n;
    return scan_number(&n) && invalid_type(describe(n), expected);
  }
  return fail_at_next(kExpectedValue);
}

std::string Reader::describe(const Number& number) {
  switch (number.kind) {
    case Number::Kind::UInt: return fmt::format("integer `{}`", number.u);
    case Number::Kind::Int: return fmt::format("integer `{}`", number.i);
    case Number::Kind::Float: break;
  }
  return fmt::format("floating point `{}`", plain_decimal(number.f));
}

// Needs pos_ on the word's first letter. What follows the word is not checked here: in "nullx" the
// x is refused by whichever call reads next, such as finish.
bool Reader::parse_ident(std::string_view word) {
  for (const char expected : word) {
    if (pos_ >= text_.size()) return fail(kEofInValue);
    if (text_[pos_++] != expected) return fail(kExpectedIdent);
  }
  return true;
}

bool Reader::read_null_literal() {
  // Called for its skipping of white space; the byte it returns is left for parse_ident to judge.
  peek();
  return parse_ident("null");
}

bool Reader::read_bool(bool& out) {
  const int c = peek();
  if (c == 't') {
    // Set before the word is checked, so `out` means something only when the call returns true.
    out = true;
    return parse_ident("true");
  }
  if (c == 'f') {
    out = false;
    return parse_ident("false");
  }
  return invalid_type("a boolean");
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  if (peek() != '"') return invalid_type(expected);
  std::string_view text;
  if (!parse_string_raw(text)) return false;
  // Copied because the view may point into scratch_, which the next string with an escape
  // overwrites.
  out.assign(text);
  return true;
}

// pos_ is at the opening quotation mark. Without escapes the result views the input itself.
bool Reader::parse_string_raw(std::string_view& out) {
  ++pos_;
  // A run is a stretch of input that needs no decoding. In ab\ncd the run "ab" is copied at the
  // backslash, the newline is added, and a new run starts at c.
  std::size_t run_start = pos_;
  bool escaped = false;
  // Does nothing until an escape is met, so a plain string is never copied here.
  const auto append_run = [&](std::size_t end) {
    if (escaped) scratch_ += text_.substr(run_start, end - run_start);
  };
  for (;;) {
    // One pass: multi-byte sequences are checked where they are met.
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c >= 0x80) {
        const std::size_t length = utf8_sequence_length(text_, pos_);
        if (length == 0) {
          // Reported where the run of text ends, as the position has always been given.
          while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
                 static_cast<unsigned char>(text_[pos_]) >= 0x20) {
            ++pos_;
          }
          return fail(kInvalidCodePoint);
        }
        pos_ += length;
        continue;
      }
      // The bytes that end a run: the closing quote, a reverse solidus, or a control character,
      // which JSON forbids inside a string.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= text_.size()) return fail(kEofInString);
    const char c = text_[pos_];
    if (c == '"') {
      append_run(pos_);
      // A view into scratch_ holds until another escaped string is parsed; a view into the input
      // lasts as long as the input.
      out = escaped ? std::string_view(scratch_) : text_.substr(run_start, pos_ - run_start);
      ++pos_;
      return true;
    }
    if (c != '\\') {
      // Steps over the control character so that the reported column is its own.
      ++pos_;
      return fail(kControlCharacter);
    }
    // Has to come before append_run below: it switches copying on, so the text ahead of the first
    // escape is carried over too.
    if (!escaped) {
      scratch_.clear();
      escaped = true;
    }
    append_run(pos_);
    ++pos_;
    if (pos_ >= text_.size()) return fail(kEofInString);
    const char e = text_[pos_++];
    switch (e) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        // Reads exactly four hex digits. With fewer bytes left the cursor jumps to the end, so the
        // fault is placed there.
        const auto read_hex = [&](std::uint32_t& value) {
          if (text_.size() - pos_ < kHexEscapeDigits) {
            pos_ = text_.size();
            return fail(kEofInString);
          }
          value = 0;
          for (std::size_t i = 0; i < kHexEscapeDigits; ++i) {
            const int digit = hex_value(text_[pos_++]);
            if (digit < 0) return fail(kInvalidEscape);
            value = value * 16 + static_cast<std::uint32_t>(digit);
          }
          return true;
        };
        std::uint32_t unit = 0;
        if (!read_hex(unit)) return false;
        // A trailing surrogate cannot come first; it is accepted only as the second half of a
        // pair.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(kLoneSurrogate);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          for (const char expected : {'\\', 'u'}) {
            if (pos_ >= text_.size()) return fail(kEofInString);
            if (text_[pos_++] != expected) return fail(kUnexpectedEndOfHexEscape);
          }
          std::uint32_t low = 0;
          if (!read_hex(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail(kLoneSurrogate);
          // D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(scratch_, static_cast<char32_t>(unit));
        break;
      }
      default:
        return fail(kInvalidEscape);
    }
    // The next run begins right after the escape, so its source characters are not copied a second
    // time.
    run_start = pos_;
  }
}

// Needs pos_ on the minus sign or first digit. Syntax is checked while the magnitude is gathered,
// then a kind is chosen: unsigned for plain non-negative integers, signed for negative ones that
// fit, and floating point for the rest. A null `out` stops after the syntax, so 1e999 can be
// skipped without a range fault.
bool Reader::scan_number(Number* out) {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= text_.size()) return fail(kEofInValue);
  std::uint64_t magnitude = 0;
  bool is_float = false;
  const char first = text_[pos_++];
  if (first == '0') {
    // A leading zero stands alone: 0 and 0.5 pass, 01 is refused.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail_at_next(kInvalidNumber);
  } else if (is_digit(first)) {
    magnitude = static_cast<std::uint64_t>(first - '0');
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_++] - '0');
      // Tests before multiplying whether the next digit would pass the 64-bit maximum.
      // 18446744073709551615 stays an integer and 18446744073709551616 becomes a float; the
      // magnitude wraps from then on but is no longer used.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) is_float = true;
      magnitude = magnitude * 10 + digit;
    }
  } else {
    return fail(kInvalidNumber);
  }
  // Both a fraction and an exponent need at least one digit, so "1." and "1e+" are refused.
  const auto require_digits = [&] {
    if (pos_ >= text_.size()) return fail(kEofInValue);
    if (!is_digit(text_[pos_])) return fail_at_next(kInvalidNumber);
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return true;
  };
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    is_float = true;
    if (!require_digits()) return false;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!require_digits()) return false;
  }
  // A skipped number is only checked for its syntax.
  if (!out) return true;
  Number n;
  n.text = text_.substr(start, pos_ - start);
  if (!is_float && !negative) {
    n.kind = Number::Kind::UInt;
    n.u = magnitude;
  } else if (!is_float && magnitude != 0 && magnitude <= kMostNegativeI64Magnitude) {
    // Minus zero is kept out of this branch because an integer would lose its sign; it goes on as
    // the float -0.0.
    n.kind = Number::Kind::Int;
    // The negation is done on the unsigned value, so a magnitude of 2^63 becomes the smallest
    // int64 without signed overflow.
    n.i = static_cast<std::int64_t>(0 - magnitude);
  } else {
    n.kind = Number::Kind::Float;
    const auto result = std::from_chars(n.text.data(), n.text.data() + n.text.size(), n.f);
    // from_chars gives the same error for too large and too small and leaves n.f unset. 1e400 is
    // refused, while 1e-400 becomes a zero with the literal's sign.
    if (result.ec == std::errc::result_out_of_range) {
      if (leading_exponent(n.text) > 0) return fail(kNumberOutOfRange);
      n.f = negative ? -0.0 : 0.0;
    }
  }
  *out = n;
  return true;
}

bool Reader::read_number(Number& out) {
  if (!detail::is_number_start(peek())) return invalid_type("a number");
  return scan_number(&out);
}

// Called with pos_ on the opening bracket. The container that brings the count to 0 is the one
// refused, so a count of 3 lets two levels open.
bool Reader::enter() {
  if (--remaining_depth_ == 0) return fail_at_next(kRecursionLimit);
  ++pos_;
  return true;
}

// Expects pos_ on the closing bracket, where next_key and next_element leave it when they return
// End, and gives back the level taken by enter.
void Reader::leave() {
  ++remaining_depth_;
  ++pos_;
}

// Steps to the next key of an object. `first` must be true on the first call and is cleared here.
// On Item the key has been read and the colon is still to come; the key may view scratch_, so copy
// it before reading the value.
Reader::Step Reader::next_key(bool& first, std::string_view& key) {
  int c = peek();
  if (c == '}') return Step::End;
  if (c == kEof) return fail_at_next(kEofInObject), Step::Fault;
  if (!first) {
    if (c != ',') return fail_at_next(kExpectedObjectCommaOrEnd), Step::Fault;
    ++pos_;
    c = peek();
  }
  first = false;
  if (c == '"') return parse_string_raw(key) ? Step::Item : Step::Fault;
  // A closing brace straight after the opening one has returned End above, so this one follows a
  // comma, as in {"a":1,}.
  if (c == '}') return fail_at_next(kTrailingComma), Step::Fault;
  if (c == kEof) return fail_at_next(kEofInValue), Step::Fault;
  return fail_at_next(kKeyMustBeString), Step::Fault;
}

bool Reader::expect_colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c == kEof) return fail_at_next(kEofInObject);
  return fail_at_next(kExpectedColon);
}

// Works as next_key does, but on Item pos_ is left on the element's first byte. In [,1] it
// therefore answers Item, and the comma is refused by whatever reads the value.
Reader::Step Reader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return Step::End;
  if (c == kEof) return fail_at_next(kEofInList), Step::Fault;
  if (!first) {
    if (c != ',') return fail_at_next(kExpectedListCommaOrEnd), Step::Fault;
    ++pos_;
    c = peek();
    if (c == ']') return fail_at_next(kTrailingComma), Step::Fault;
    if (c == kEof) return fail_at_next(kEofInValue), Step::Fault;
  }
  first = false;
  return Step::Item;
}

// For an array whose elements have been read one by one by the caller. Success leaves pos_ on the
// bracket, ready for leave.
bool Reader::end_fixed_array() {
  const int c = peek();
  if (c == ']') return true;
  if (c == kEof) return fail_at_next(kEofInList);
  // Tells [1,2,] from [1,2,3] when two elements were wanted: the first is a trailing comma, the
  // second has trailing characters.
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return fail_at_next(kTrailingComma);
  }
  return fail_at_next(kTrailingCharacters);
}

// White space after the value is accepted, but other text is not.
bool Reader::finish() {
  if (peek() != kEof) return fail_at_next(kTrailingCharacters);
  return true;
}

namespace {

// The keys of an object being read, as positions in its member list. A few members are
// compared directly; past that an open-addressing table of (hash, position) pairs takes over, so
// growing it never reads a key again and a probe compares keys only when their hashes match.
class MemberIndex {
 public:
  // Keys are read from the caller's list, so it must outlive the index. Stored positions stay
  // correct as long as members are added and removed at the end alone.
  explicit MemberIndex(const Object& members) : members_(members) {}

  // The position of an earlier member with the key of the member just appended, or none when
  // the key is new (the appended member is then indexed).
  std::optional<std::size_t> find_or_add_last() {
    const std::size_t last = members_.size() - 1;
    const std::string_view key = members_[last].first;
    // An empty table means the index is still comparing directly.
    if (slots_.empty()) {
      for (std::size_t i = 0; i < last; ++i) {
        if (members_[i].first == key) return i;
      }
      // The ninth distinct member triggers the table, and that member is indexed with the others.
      if (members_.size() > kDirectMembers) index_all();
      return std::nullopt;
    }
    const std::size_t hash = std::hash<std::string_view>{}(key);
    std::size_t at = hash & mask();
    // Steps on one slot at a time, wrapping round at the end. The table is kept at most half full,
    // so an empty slot is bound to stop the loop.
    for (; slots_[at].position != kEmpty; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.hash == hash && members_[slot.position].first == key) return slot.position;
    }
    slots_[at] = Slot{hash, last};
    // With 32 slots the 17th member makes 34 > 32, and the table doubles to 64.
    if (++indexed_ * 2 > slots_.size()) rehash(slots_.size() * 2);
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kDirectMembers = 8;
  // Marks a free slot; no member list can be long enough to reach this position.
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
  struct Slot {
    std::size_t hash = 0;
    std::size_t position = kEmpty;
  };

  std::size_t mask() const { return slots_.size() - 1; }

  // The members so far are distinct: each goes in without a comparison.
  void index_all() {
    std::vector<Slot> hashed;
    hashed.reserve(members_.size());
    for (std::size_t i = 0; i < members_.size(); ++i) {
      hashed.push_back(Slot{std::hash<std::string_view>{}(members_[i].first), i});
    }
    // Starts at 32 slots. The size must be a power of two, since mask() relies on size - 1 having
    // all its low bits set.
    slots_.assign(4 * kDirectMembers, Slot{});
    for (const Slot& slot : hashed) place(slot);
    indexed_ = hashed.size();
  }

  void rehash(std::size_t size) {
    std::vector<Slot> old(size, Slot{});
    // After the swap slots_ is the new empty table and `old` holds the entries, whose stored
    // hashes are used again.
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.position != kEmpty) place(slot);
    }
  }

  // Needs a free slot and a key not yet in the table, and leaves indexed_ to its caller.
  void place(const Slot& slot) {
    std::size_t at = slot.hash & mask();
    while (slots_[at].position != kEmpty) at = (at + 1) & mask();
    slots_[at] = slot;
  }

  const Object& members_;
  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::size_t indexed_ = 0;
};

}  // namespace

bool Reader::read_value(Value& out) { return read_value_at_depth(out); }

// Recursion is bounded by the depth limit, so the stack stays small.
bool Reader::read_value_at_depth(Value& out) {
  const int c = peek();
  switch (c) {
    case kEof:
      return fail_at_next(kEofInValue);
    case 'n':
      out = Value();
      return parse_ident("null");
    case 't':
      out = Value(true);
      return parse_ident("true");
    case 'f':
      out = Value(false);
      return parse_ident("false");
    case '"': {
      std::string_view text;
      if (!parse_string_raw(text)) return false;
      out = Value(std::string(text));
      return true;
    }
    case '[': {
      if (!enter()) return false;
      Array items;
      bool first = true;
      for (;;) {
        const auto step = next_element(first);
        if (step == Step::Fault) return false;
        if (step == Step::End) break;
        // The element is read in place; the recursion works on the new element and does not touch
        // this list, so the reference stays valid.
        items.emplace_back();
        if (!read_value_at_depth(items.back())) return false;
      }
      leave();
      out = Value(std::move(items));
      return true;
    }
    case '{': {
      if (!enter()) return false;
      // Members keep the position of a key's first occurrence and the value of its last; the
      // index of keys seen keeps that linear in the number of members.
      Object members;
      MemberIndex index(members);
      bool first = true;
      std::string_view key_view;
      for (;;) {
        const auto step = next_key(first, key_view);
        if (step == Step::Fault) return false;
        if (step == Step::End) break;
        // The key is copied into the list before the value is read, because reading the value may
        // overwrite scratch_, where key_view can point.
        members.emplace_back(std::string(key_view), Value());
        Value member;
        if (!expect_colon() || !read_value_at_depth(member)) return false;
        // For {"a":1,"b":2,"a":3} the third member finds position 0, writes 3 there and is
        // removed, leaving a:3, b:2. A repeated key is not indexed, so removing it leaves no stale
        // position behind.
        if (const auto earlier = index.find_or_add_last()) {
          members[*earlier].second = std::move(member);
          members.pop_back();
        } else {
          members.back().second = std::move(member);
        }
      }
      leave();
      out = Value(std::move(members));
      return true;
    }
    default:
      break;
  }
  if (!detail::is_number_start(c)) return fail_at_next(kExpectedValue);
  Number n;
  if (!scan_number(&n)) return false;
  switch (n.kind) {
    case Number::Kind::UInt: out = Value(n.u); break;
    case Number::Kind::Int: out = Value(n.i); break;
    case Number::Kind::Float: out = Value(n.f); break;
  }
  return true;
}

// Iterative, with an explicit stack of open brackets, so a skipped member nested far beyond the
// depth limit can neither fault nor overflow the call stack.
bool Reader::skip_value() {
  // A skip that ended in a fault may have left brackets behind.
  skip_stack_.clear();
  for (;;) {
    // A value is expected here.
    const int c = peek();
    bool opened = false;
    switch (c) {
      case kEof:
        return fail_at_next(kEofInValue);
      case 'n':
        if (!parse_ident("null")) return false;
        break;
      case 't':
        if (!parse_ident("true")) return false;
        break;
      case 'f':
        if (!parse_ident("false")) return false;
        break;
      case '"': {
        std::string_view ignored;
        if (!parse_string_raw(ignored)) return false;
        break;
      }
      case '[':
      case '{':
        ++pos_;
        skip_stack_.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (!detail::is_number_start(c)) return fail_at_next(kExpectedValue);
        // The null argument asks for a syntax check without a conversion.
        if (!scan_number(nullptr)) return false;
        break;
    }
    // After a value (or just inside a new container): close containers until one wants another
    // value.
    bool first = opened;
    // In [[],1] the inner array ends at once and is popped, then the loop goes round for the outer
    // one, finds the comma and leaves to read the 1.
    for (;;) {
      // No open container is left, so the value that was to be skipped is complete.
      if (skip_stack_.empty()) return true;
      const bool in_object = skip_stack_.back() == '{';
      if (in_object) {
        // The key is discarded, but it is still checked as a string and must be followed by a
        // colon.
        std::string_view key;
        const auto step = next_key(first, key);
        if (step == Step::Fault) return false;
        if (step == Step::Item) {
          if (!expect_colon()) return false;
          break;
        }
      } else {
        const auto step = next_element(first);
        if (step == Step::Fault) return false;
        if (step == Step::Item) break;
      }
      // Reached when the container has ended, with pos_ on its closing bracket.
      ++pos_;
      skip_stack_.pop_back();
      // The container just closed was itself an item of its parent, so a comma or the parent's end
      // must come next.
      first = false;
    }
  }
}

}  // namespace voxella::base::json
