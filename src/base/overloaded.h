#pragma once
// A visitor made of several lambdas, for std::visit over a variant.

namespace voxella::base {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace voxella::base
