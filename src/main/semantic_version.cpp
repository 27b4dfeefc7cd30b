/*
 * Parses a version by cutting it from the back: build part, pre-release, then the three numbers.
 * What it accepts is what the comparison rests on: compare_precedence relies on identifiers that
 * are not empty and on numeric ones without leading zeros, and does not check them again.
 * to_string joins the parts in their written order, and gives back the exact text that
 * parse_semantic_version accepted.
 */
#include "main/semantic_version.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <tuple>
#include <vector>

namespace voxella::main {
namespace {

constexpr std::string_view kInvalidVersion = "invalid semantic version";

base::Error invalid_version(std::string_view text, std::string_view why) {
  return base::Err(std::string(kInvalidVersion) + " \"" + std::string(text) + "\": " + std::string(why));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
// True for an empty text as well, so parse_number tests for that itself.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// "0" is a number, "007" is not. A value above 18446744073709551615 does not fit 64 bits, makes
// from_chars report an error and is refused like a malformed one.
std::optional<std::uint64_t> parse_number(std::string_view part) {
  if (part.empty() || !all_digits(part) || (part.size() > 1 && part.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// Dot-separated, non-empty identifiers; numeric ones of a pre-release may not start with 0.
bool valid_identifiers(std::string_view part, bool numeric_without_leading_zero) {
  if (part.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = part.find('.', start);
    const std::string_view id = part.substr(start, dot == std::string_view::npos ? part.size() - start : dot - start);
    // An empty identifier comes from two dots in a row or from a dot at either end, as in "a..b"
    // or "a.".
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    // "0" and "01a" pass; "01" does not. Build identifiers skip this rule, so "+001" is fine.
    if (numeric_without_leading_zero && id.size() > 1 && id.front() == '0' && all_digits(id)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

base::Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::string_view rest = text;
  SemanticVersion version;

  // The build part goes first because it may contain '-': in "1.0.0+a-b" a search for the dash
  // first would take "b" for a pre-release. A bare "+" at the end is refused as an empty
  // identifier.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return invalid_version(text, "malformed build metadata");
    rest = rest.substr(0, plus);
  }
  // Cuts at the first dash, as identifiers may hold more: "1.0.0-x-y" has the pre-release "x-y".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(version.pre_release, true)) return invalid_version(text, "malformed pre-release");
    rest = rest.substr(0, dash);
  }

  std::uint64_t* const fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return invalid_version(text, "expected major.minor.patch");
    const auto number = parse_number(rest.substr(0, dot));
    if (!number) return invalid_version(text, "expected a number without leading zeros");
    *fields[i] = *number;
    rest = last ? std::string_view{} : rest.substr(dot + 1);
  }
  return version;
}

std::string to_string(const SemanticVersion& version) {
  std::string text =
      std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
  if (!version.pre_release.empty()) text += "-" + version.pre_release;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

namespace {

// The views point into the caller's string, which has to outlive them.
std::vector<std::string_view> identifiers_of(std::string_view part) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = part.find('.', start);
    out.push_back(part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros a longer number is the larger one, whatever its size.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // Digits of equal length sort as text just as they do by value. The length test above is what
    // puts "9" below "10", and it works for numbers too long for 64 bits.
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // true ranks above false, so the side without a pre-release is the greater; two releases come
    // out equal.
    return a.pre_release.empty() <=> b.pre_release.empty();  // the release ranks above its pre-releases
  }
  const auto left = identifiers_of(a.pre_release);
  const auto right = identifiers_of(b.pre_release);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    if (auto c = compare_identifier(left[i], right[i]); c != 0) return c;
  }
  // Reached when the shared identifiers are all equal: "alpha" ranks below "alpha.1" because it
  // has fewer.
  return left.size() <=> right.size();
}

}  // namespace voxella::main
