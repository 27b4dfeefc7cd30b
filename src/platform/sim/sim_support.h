#pragma once
// Small pieces shared by the simulated facilities.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace voxella::platform::sim {

// Names that Windows compares without regard to case (registry paths, credential targets,
// clipboard format names): only ASCII letters fold, as the simulated names never need more.
inline std::u16string fold_ascii_case(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

// Injected failures: per operation, the error number it fails with until cleared. Not locked; the
// owning facility guards it with its own mutex.
template <class Op>
class FaultSwitches {
 public:
  void set(Op op, std::optional<std::uint32_t> error) {
    if (error) errors_[op] = *error;
    else errors_.erase(op);
  }

  std::optional<std::uint32_t> get(Op op) const {
    auto it = errors_.find(op);
    if (it == errors_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<Op, std::uint32_t> errors_;
};

}  // namespace voxella::platform::sim
