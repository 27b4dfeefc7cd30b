#include "base/json/fault_redaction.h"

#include <fmt/format.h>

#include <cstddef>

namespace voxella::base::json {
namespace {

constexpr char kQuote = '"';
constexpr char kEscape = '\\';
constexpr char kBacktick = '`';
// The reader writes a control character as \u{1f}.
constexpr std::string_view kBracedEscapeStart = "u{";
constexpr char kBracedEscapeEnd = '}';
// The one fault whose back-quoted name comes from the input rather than from the record.
constexpr std::string_view kUnknownVariant = "unknown variant `";
constexpr std::string_view kLengthPattern = "({} chars)";

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts the code points of the quoted value starting after its opening quote at `pos`; returns
// the position just past the closing quote (or the end, for a value cut off).
std::size_t skip_quoted(std::string_view text, std::size_t pos, std::size_t& count) {
  count = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == kQuote) return pos + 1;
    if (c == kEscape) {
      const std::string_view rest = text.substr(pos + 1);
      if (rest.starts_with(kBracedEscapeStart)) {
        const std::size_t end = text.find(kBracedEscapeEnd, pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
      } else {
        pos += 2;
      }
      ++count;
      continue;
    }
    if (!is_continuation_byte(c)) ++count;
    ++pos;
  }
  return text.size();
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += is_continuation_byte(c) ? 0 : 1;
  return count;
}

}  // namespace

std::string redact_fault_values(std::string_view fault) {
  std::string out;
  out.reserve(fault.size());
  std::size_t pos = 0;
  while (pos < fault.size()) {
    if (fault.substr(pos).starts_with(kUnknownVariant)) {
      const std::size_t name_start = pos + kUnknownVariant.size();
      std::size_t name_end = fault.find(kBacktick, name_start);
      if (name_end == std::string_view::npos) name_end = fault.size();
      out.append(kUnknownVariant.substr(0, kUnknownVariant.size() - 1));
      out +=
          fmt::format(fmt::runtime(kLengthPattern), count_code_points(fault.substr(name_start, name_end - name_start)));
      pos = name_end == fault.size() ? name_end : name_end + 1;
      continue;
    }
    if (fault[pos] == kQuote) {
      std::size_t count = 0;
      pos = skip_quoted(fault, pos + 1, count);
      out += fmt::format(fmt::runtime(kLengthPattern), count);
      continue;
    }
    out += fault[pos++];
  }
  return out;
}

}  // namespace voxella::base::json
