// Task: a move-only callable without arguments or result, for work handed to
// another thread. Unlike std::function it accepts callables that cannot be
// copied (ones that own a channel end or a unique_ptr).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace common {

class Task {
 public:
  Task() = default;
  template <typename F>
  requires(!std::is_same_v<std::decay_t<F>, Task> && std::is_invocable_r_v<void, F&>) Task(F&& f)
      : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  // Calls the callable; calling an empty task is a programming error.
  void operator()() { impl_->call(); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call() = 0;
  };
  template <typename F>
  struct Model final : Concept {
    template <typename G>
    explicit Model(G&& g) : f(std::forward<G>(g)) {}
    void call() override { f(); }
    F f;
  };

  std::unique_ptr<Concept> impl_;
};

}  // namespace common
