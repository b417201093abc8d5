// Shared helpers for the tests of the compiled formal decisions: a fixture
// that builds the unit's constants before the leak check starts, readable
// printing of the mirror types, a small-stack thread runner and big naturals.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <variant>

#include "formal/generated/credit.h"
#include "formal/generated/pools.h"
#include "formal/generated/request_write.h"
#include "formal/runtime/native_nat.h"
#include "formal/runtime_fixture.h"

namespace formal::generated::testing {

using runtime::BigInt;
using runtime::Nat;

// The unit's constants are built once on first use and live for the process.
// Building them before the per-test baseline keeps them out of the leak
// check.
inline void build_unit_constants() {
  (void)pools::state::empty();
  (void)pools::chain("warm-up", {});
}

class DecisionsTest : public runtime::testing::RuntimeTest {
 protected:
  static void SetUpTestSuite() { build_unit_constants(); }
};

// 2^bits + offset (offset may be negative), as a Nat.
inline Nat pow2(unsigned bits, long offset = 0) {
  BigInt v = BigInt::power_of_two(bits);
  BigInt o(static_cast<std::uint64_t>(offset < 0 ? -offset : offset));
  if (offset < 0) {
    mpz_sub(v.get(), v.get(), o.get());
  } else {
    mpz_add(v.get(), v.get(), o.get());
  }
  return Nat::from_biguint(std::move(v));
}

// A stack on which a walk over a list of kMillion cells overflows unless it is a loop.
inline constexpr std::size_t kSmallStack = 256 * 1024;
inline constexpr std::uint64_t kMillion = 1000000;

// Runs fn on a thread whose stack holds stack_bytes, and waits for it.
inline void run_on_small_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace formal::generated::testing

// Printing for failure messages.
namespace formal::credit {
inline void PrintTo(const Gate& g, std::ostream* os) {
  *os << "Gate{credit " << g.credit << ", closed " << (g.closed ? "\"" + *g.closed + "\"" : "-")
      << "}";
}
inline void PrintTo(const Window& w, std::ostream* os) {
  *os << "Window{" << w.open << ", " << w.owed << ", " << w.threshold << "}";
}
inline void PrintTo(const Acquire& a, std::ostream* os) {
  if (auto* x = std::get_if<Acquire::Acquired>(&a.value)) {
    *os << "acquired ";
    PrintTo(x->gate, os);
  } else if (auto* c = std::get_if<Acquire::Closed>(&a.value)) {
    *os << "closed \"" << c->reason << "\"";
  } else {
    *os << "wait";
  }
}
inline void PrintTo(const Arrival& a, std::ostream* os) {
  if (auto* x = std::get_if<Arrival::Accepted>(&a.value)) {
    *os << "accepted ";
    PrintTo(x->window, os);
  } else {
    *os << "overrun";
  }
}
inline void PrintTo(const Granted& g, std::ostream* os) {
  PrintTo(g.window, os);
  *os << " grant " << g.grant;
}
}  // namespace formal::credit

namespace formal::pools {
inline void PrintTo(const Pool& p, std::ostream* os) {
  *os << "<" << p.name << ", " << p.capacity << ", " << p.active << ">";
}
inline void PrintTo(const Waiter& w, std::ostream* os) {
  *os << "#" << w.ticket << "[";
  for (std::size_t i = 0; i < w.chain.size(); ++i) *os << (i ? ", " : "") << w.chain[i];
  *os << "]";
}
inline void PrintTo(const State& s, std::ostream* os) {
  *os << "State{pools";
  for (const Pool& p : s.pools) {
    *os << " ";
    PrintTo(p, os);
  }
  *os << "; waiters";
  for (const Waiter& w : s.waiters) {
    *os << " ";
    PrintTo(w, os);
  }
  *os << "; next " << s.next_ticket << "}";
}
inline void PrintTo(const Arrival& a, std::ostream* os) {
  if (auto* x = std::get_if<Arrival::Admitted>(&a.value)) {
    *os << "admitted ";
    PrintTo(x->state, os);
  } else if (auto* q = std::get_if<Arrival::Queued>(&a.value)) {
    *os << "queued ticket " << q->ticket << " position " << q->position << " ";
    PrintTo(q->state, os);
  } else {
    *os << "unknownPool " << std::get<Arrival::UnknownPool>(a.value).name;
  }
}
}  // namespace formal::pools

namespace formal::request {
inline void PrintTo(Write w, std::ostream* os) {
  *os << (w == Write::kEmit ? "emit" : w == Write::kEmitTerminal ? "emit terminal" : "suppress");
}
}  // namespace formal::request
