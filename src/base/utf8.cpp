/*
 * Decodes, checks, cuts and converts UTF-8 one scalar value at a time. decode_at judges whether
 * bytes are well formed; next_scalar wraps it and moves a byte position forward, and the counting,
 * cutting, trimming and converting functions step through text with it, so they agree on where a
 * character ends even in damaged input. append is the matching encoder behind repair, encode and
 * from_utf16. No state is kept between calls, and a returned string_view is a slice of the
 * caller's text, which must outlive it.
 */
#include "base/utf8.h"

#include <vector>

namespace voxella::base::utf8 {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Decodes one sequence; on an ill-formed prefix returns kReplacement and the length of the
// maximal subpart (at least 1), as the Unicode standard recommends.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  len = 1;
  if (b0 < 0x80) return b0;
  int need = 0;
  char32_t cp = 0;
  // These bounds apply to the second byte alone. Narrowing them per lead byte keeps out overlongs,
  // surrogates and values above U+10FFFF without a check on the finished value: ED A0 fails
  // because hi is 9F, so U+D800 never forms.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could start nothing but overlongs, so they drop to the last branch with stray
  // continuation bytes and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  for (int i = 0; i < need; ++i) {
    const std::size_t at = pos + 1 + static_cast<std::size_t>(i);
    if (at >= s.size()) return kReplacement;
    const auto b = static_cast<unsigned char>(s[at]);
    const unsigned char l = i == 0 ? lo : 0x80;
    const unsigned char h = i == 0 ? hi : 0xBF;
    if (b < l || b > h) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
    // Grows only after a byte is accepted, so a failure leaves the offending byte to start the
    // next character: E2 82 41 gives one U+FFFD of length 2, then "A".
    len = static_cast<std::size_t>(i) + 2;
  }
  return cp;
}

}  // namespace

char32_t next_scalar(std::string_view text, std::size_t& pos) {
  std::size_t len = 1;
  const char32_t c = decode_at(text, pos, len);
  // len is at least 1, so loops built on this function always end.
  pos += len;
  return c;
}

bool is_valid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      ++pos;
      continue;
    }
    std::size_t len = 1;
    if (decode_at(text, pos, len) == kReplacement) {
      // A literal U+FFFD (EF BF BD) is valid; an ill-formed sequence is not.
      if (!(len == 3 && text.substr(pos, 3) == "\xEF\xBF\xBD")) return false;
    }
    pos += len;
  }
  return true;
}

std::string repair(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  // U+FFFD takes three bytes and may replace a single one, so the result can outgrow the input;
  // the spare 8 bytes cover four such cases before the string has to grow.
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) append(out, next_scalar(text, pos));
  return out;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      next_scalar(text, pos);
    }
  }
  return n;
}

std::string_view take_scalars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) next_scalar(text, pos);
  return text.substr(0, pos);
}

std::string_view last_scalars(std::string_view text, std::size_t n) {
  const std::size_t total = count_scalars(text);
  // Besides saving the second pass, this return keeps total - n below from wrapping around.
  if (total <= n) return text;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < total - n; ++i) next_scalar(text, pos);
  return text.substr(pos);
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_scalars) {
  const std::string_view head = take_scalars(text, max_scalars);
  // Equal sizes mean that nothing was cut. The ellipsis comes on top of the limit, so a cut to 10
  // gives 11 scalars.
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out += kEllipsis;
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_white_space(next_scalar(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

// From the end backwards, so a long text with no trailing white space costs nothing (the input
// hooks trim window titles). Every white-space character is well formed and starts with a byte
// that no decoding takes into an earlier character, so a trailing encoding of one is exactly the
// last character the forward decoding sees.
std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t width = 0;
    // White space takes at most three bytes here (U+3000 is E3 80 80), so three steps back
    // suffice. The scan passes over continuation bytes to the first possible start, and next ==
    // end confirms that the character found there reaches exactly to the end.
    for (std::size_t w = 1; w <= 3 && w <= end; ++w) {
      std::size_t pos = end - w;
      if (is_continuation(text[pos])) continue;
      std::size_t next = pos;
      if (is_white_space(next_scalar(text, next)) && next == end) width = w;
      break;
    }
    if (width == 0) break;
    end -= width;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(next_scalar(text, pos));
  return out;
}

void append(std::string& out, char32_t c) {
  // Values that UTF-8 may not carry are swapped first, so the bytes added are well formed for any
  // argument.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) append(out, c);
  return out;
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_scalar(text, pos);
    if (c >= 0x10000) {
      // U+1F600 gives v = 0xF600, whose upper ten bits make D83D and lower ten bits DE00.
      const char32_t v = c - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    // Both halves must be present and in order. A lone high half is replaced by itself and the
    // next unit is looked at afresh: D83D 0041 becomes U+FFFD, then "A".
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      append(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append(out, kReplacement);
    } else {
      append(out, u);
    }
  }
  return out;
}

}  // namespace voxella::base::utf8
