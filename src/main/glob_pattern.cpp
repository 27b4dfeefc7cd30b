#include "main/glob_pattern.h"

#include <cstddef>
#include <utility>

namespace voxella::main {
namespace {

constexpr std::string_view kUnclosedSet = "unclosed character set";
constexpr std::string_view kEmptySet = "empty character set";

}  // namespace

GlobPattern::GlobPattern(std::string text, std::vector<Token> tokens)
    : text_(std::move(text)), tokens_(std::move(tokens)) {}

base::Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  std::vector<Token> tokens;
  auto push_literal = [&tokens](char c) {
    if (tokens.empty() || tokens.back().kind != Kind::Literal) tokens.push_back({Kind::Literal, {}});
    tokens.back().chars.push_back(c);
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*') {
      // Consecutive stars match the same as one.
      if (tokens.empty() || tokens.back().kind != Kind::AnyRun) tokens.push_back({Kind::AnyRun, {}});
      continue;
    }
    if (c != '[') {
      push_literal(c);
      continue;
    }
    const std::size_t close = pattern.find(']', i + 1);
    if (close == std::string_view::npos) {
      return base::Err(std::string(kUnclosedSet) + " at offset " + std::to_string(i) + " in \"" + std::string(pattern) +
                       "\"");
    }
    if (close == i + 1) {
      return base::Err(std::string(kEmptySet) + " at offset " + std::to_string(i) + " in \"" + std::string(pattern) +
                       "\"");
    }
    tokens.push_back({Kind::OneOf, std::string(pattern.substr(i + 1, close - i - 1))});
    i = close;
  }
  return GlobPattern(std::string(pattern), std::move(tokens));
}

bool GlobPattern::matches(std::string_view text) const {
  // Greedy matching with one backtrack point: the most recent star. Enough for globs whose only
  // variable-length token is "*", and linear in practice for the short texts matched here.
  std::size_t t = 0;    // token index
  std::size_t pos = 0;  // position in text
  std::size_t star_token = tokens_.size();
  std::size_t star_pos = 0;

  auto token_matches_at = [&](const Token& token, std::size_t at, std::size_t& length) {
    if (token.kind == Kind::Literal) {
      if (text.substr(at, token.chars.size()) != token.chars) return false;
      length = token.chars.size();
      return true;
    }
    if (at >= text.size() || token.chars.find(text[at]) == std::string::npos) return false;
    length = 1;
    return true;
  };

  while (true) {
    if (t < tokens_.size() && tokens_[t].kind == Kind::AnyRun) {
      star_token = t++;
      star_pos = pos;
      continue;
    }
    if (t == tokens_.size()) {
      if (pos == text.size()) return true;
    } else {
      std::size_t length = 0;
      if (token_matches_at(tokens_[t], pos, length)) {
        pos += length;
        ++t;
        continue;
      }
    }
    // Mismatch: let the last star swallow one more character and retry after it.
    if (star_token == tokens_.size() || star_pos >= text.size()) return false;
    t = star_token + 1;
    pos = ++star_pos;
  }
}

}  // namespace voxella::main
