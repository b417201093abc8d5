// The visitor made of several lambdas: std::visit(Overloaded{[](const A&) {...}, ...}, v).
#pragma once

namespace common {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace common
