#pragma once
// A compiled glob matched against a whole text: window and webview labels in the capability
// table, and the URLs a page asks the opener to hand to the system.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace voxella::main {

// "*" matches any run of characters (none included, "/", "?", "#" included); "[...]" matches one
// character of the set between the brackets, so "[?]" is a literal "?"; every other character
// matches only itself. A text matches only as a whole, from its first to its last character.
class GlobPattern {
 public:
  // Fails on a "[" without its "]" or an empty set "[]".
  static base::Result<GlobPattern> compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  // The pattern text as it was compiled.
  const std::string& text() const { return text_; }

  friend bool operator==(const GlobPattern& a, const GlobPattern& b) { return a.text_ == b.text_; }

 private:
  enum class Kind { Literal, AnyRun, OneOf };
  struct Token {
    Kind kind;
    std::string chars;  // the literal run, or the set of a bracket
  };

  GlobPattern(std::string text, std::vector<Token> tokens);

  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace voxella::main
