// Request pool admission decisions: the native mirror types of the formal
// pool admission model and the wrappers through which native code asks it.
//
// Every registered cap has its own pool (named by the cap URN's canonical
// text), the manifest may declare named pools grouping caps, and the pool
// "all" covers every request. A request holds one slot in each pool of its
// chain; while some pool of the chain is full it waits in one queue shared by
// all pools. Capacity 0 means no limit.
//
// The model keeps no state: the caller owns the State (behind its own lock),
// passes a deep copy (clone()) to each wrapper and stores the state that comes
// back. The model does not record who holds which slot: the caller releases
// with the chain the request was admitted with.
//
// Every wrapper consumes its arguments, runs the kestrane unit's one-time
// initialisation first, converts the arguments into Tarn values, calls the
// compiled definition and converts its result back. Wrappers keep no state and
// may run on any thread at once. A Tarn value of an unknown constructor is a
// fatal internal panic ("invalid constructor tag <n> for <Tarn type>"); the
// definitions never produce one.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "formal/runtime/native_nat.h"
#include "formal/runtime/tarn_type.h"

namespace formal::pools {

using runtime::List;
using runtime::Nat;

struct Pool {
  std::string name;
  Nat capacity;  // 0: no limit
  Nat active;    // admitted requests holding a slot now
  bool operator==(const Pool&) const = default;
};

struct Waiter {
  Nat ticket;
  List<std::string> chain;
  bool operator==(const Waiter&) const = default;
};

struct State {
  List<Pool> pools;      // in the order in which set_capacity first named them
  List<Waiter> waiters;  // oldest first
  Nat next_ticket;       // the next arrival's ticket; never goes back

  // A deep copy (names, chains and big naturals are copied).
  State clone() const { return *this; }
  bool operator==(const State&) const = default;
};

// The answer of state::arrive: admitted (the request starts now) | queued (it
// waits under its ticket, at its position among the waiters of the same cap)
// | unknown_pool (its chain names a pool the state does not know: nothing
// changed and no ticket was spent).
struct Arrival {
  struct Admitted {
    State state;
    bool operator==(const Admitted&) const = default;
  };
  struct Queued {
    State state;
    Nat ticket;
    Nat position;
    bool operator==(const Queued&) const = default;
  };
  struct UnknownPool {
    std::string name;
    bool operator==(const UnknownPool&) const = default;
  };
  std::variant<Admitted, Queued, UnknownPool> value;
  bool operator==(const Arrival&) const = default;
};

// The chain of the cap with canonical text `cap`, under the declared pools
// (name, member cap texts) in declaration order: the cap itself, every
// declared pool that lists it, then "all".
List<std::string> chain(std::string cap, List<std::pair<std::string, List<std::string>>> declared);

// The tighter of a capacity and an optional bound, reading 0 as no limit (the
// capacity on a tie).
Nat effective(Nat capacity, std::optional<Nat> bound);

namespace state {
// No pools, no waiters, next ticket 0.
State empty();
// A request with `chain` arrives: admitted at once only when its chain has
// room and no earlier waiter could start now; otherwise queued at the back.
Arrival arrive(State state, List<std::string> chain);
// Admits the first waiter whose chain has room (first come, first served
// among those that can start): the waiter and the new state, or nothing when
// nobody can start. Callers repeat it until it answers nothing.
std::optional<std::pair<Waiter, State>> admit_next(State state);
// An admitted request with `chain` ended: each of its pools' active - 1 (not
// below 0). Admits nobody.
State release(State state, List<std::string> chain);
// A queued request left: drops the waiter with `ticket` (an unknown ticket
// changes nothing).
State leave(State state, Nat ticket);
// Sets the capacity of pool `name`, adding the pool when it is new. Admits and
// evicts nobody.
State set_capacity(State state, std::string name, Nat capacity);
// The backlog of pool `name`: the waiters whose chain begins with it, or passes
// through it while it is full.
Nat held_back(State state, std::string name);
}  // namespace state

}  // namespace formal::pools

namespace formal::runtime {

template <>
struct TarnType<pools::Pool> {
  static Obj into_tarn(pools::Pool pool);
  static pools::Pool from_tarn(Obj o);
};

template <>
struct TarnType<pools::Waiter> {
  static Obj into_tarn(pools::Waiter waiter);
  static pools::Waiter from_tarn(Obj o);
};

template <>
struct TarnType<pools::State> {
  static Obj into_tarn(pools::State state);
  static pools::State from_tarn(Obj o);
};

template <>
struct TarnType<pools::Arrival> {
  static pools::Arrival from_tarn(Obj o);
};

}  // namespace formal::runtime
