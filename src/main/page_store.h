#pragma once
// The web pages built into the program, as the framework serves them to the windows.

#include <optional>
#include <string_view>

namespace voxella::main {

class PageStore {
 public:
  virtual ~PageStore() = default;
  // The bytes of the page or asset at `path` ("index.html", "assets/app.js"), or none when the
  // store has no such file.
  virtual std::optional<std::string_view> find(std::string_view path) const = 0;
};

}  // namespace voxella::main
