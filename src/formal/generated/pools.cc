/*
 * Carries the admission model's values between native structs and Tarn cells, and wraps the
 * compiled definitions that native code calls. A wrapper first runs the unit's initialisation,
 * then turns its arguments into Tarn objects, calls the definition and hands the result to take.
 * The into_tarn and from_tarn pairs must agree on constructor 0 and on the field indices of
 * pools_definitions.h. Whether a wrapper calls dec afterwards follows the definition's ownership
 * contract: owned arguments are already consumed, borrowed ones are still the wrapper's to
 * release.
 */
#include "formal/generated/pools.h"

#include "formal/generated/codegen.h"
#include "formal/generated/kestrane_unit.h"
#include "formal/generated/pools_definitions.h"
#include "formal/runtime/facade.h"

namespace formal::runtime {

namespace {

constexpr std::string_view kPoolType = "Kestrane.Trevik.Pools.Pool";
constexpr std::string_view kWaiterType = "Kestrane.Trevik.Pools.Waiter";
constexpr std::string_view kStateType = "Kestrane.Trevik.Pools.State";
constexpr std::string_view kPoolsArrivalType = "Kestrane.Trevik.Pools.Arrival";

// A structure has one constructor, index 0, and is never a scalar.
void expect_pools_structure(Obj o, std::string_view type) {
  // The scalar test comes first, so tag_of is asked only about a cell. A boxed 0 is rejected too,
  // although its number matches the structure's index.
  if (is_scalar(o) || tag_of(o) != 0) invalid_constructor_tag(generated::ctor_tag(o), type);
}

}  // namespace

Obj TarnType<pools::Pool>::into_tarn(pools::Pool pool) {
  // Constructor 0 with three object fields and no scalar bytes. The field count must grow with the
  // struct, and from_tarn must read any new field at the same index.
  Obj o = NativeBackend::alloc_ctor(0, 3, 0);
  ctor_set(o, generated::kPoolName, TarnType<std::string>::into_tarn(std::move(pool.name)));
  ctor_set(o, generated::kPoolCapacity, TarnType<Nat>::into_tarn(std::move(pool.capacity)));
  ctor_set(o, generated::kPoolActive, TarnType<Nat>::into_tarn(std::move(pool.active)));
  return o;
}

pools::Pool TarnType<pools::Pool>::from_tarn(Obj o) {
  expect_pools_structure(o, kPoolType);
  return pools::Pool{TarnType<std::string>::from_tarn(ctor_get(o, generated::kPoolName)),
                     TarnType<Nat>::from_tarn(ctor_get(o, generated::kPoolCapacity)),
                     TarnType<Nat>::from_tarn(ctor_get(o, generated::kPoolActive))};
}

Obj TarnType<pools::Waiter>::into_tarn(pools::Waiter waiter) {
  Obj o = NativeBackend::alloc_ctor(0, 2, 0);
  ctor_set(o, generated::kWaiterTicket, TarnType<Nat>::into_tarn(std::move(waiter.ticket)));
  ctor_set(o, generated::kWaiterChain,
           TarnType<List<std::string>>::into_tarn(std::move(waiter.chain)));
  return o;
}

pools::Waiter TarnType<pools::Waiter>::from_tarn(Obj o) {
  expect_pools_structure(o, kWaiterType);
  return pools::Waiter{
      TarnType<Nat>::from_tarn(ctor_get(o, generated::kWaiterTicket)),
      TarnType<List<std::string>>::from_tarn(ctor_get(o, generated::kWaiterChain))};
}

Obj TarnType<pools::State>::into_tarn(pools::State state) {
  Obj o = NativeBackend::alloc_ctor(0, 3, 0);
  // The nested lists go through the Pool and Waiter specialisations above, so a layout change
  // there needs no change here.
  ctor_set(o, generated::kStatePools,
           TarnType<List<pools::Pool>>::into_tarn(std::move(state.pools)));
  ctor_set(o, generated::kStateWaiters,
           TarnType<List<pools::Waiter>>::into_tarn(std::move(state.waiters)));
  ctor_set(o, generated::kStateNextTicket, TarnType<Nat>::into_tarn(std::move(state.next_ticket)));
  return o;
}

pools::State TarnType<pools::State>::from_tarn(Obj o) {
  expect_pools_structure(o, kStateType);
  return pools::State{
      TarnType<List<pools::Pool>>::from_tarn(ctor_get(o, generated::kStatePools)),
      TarnType<List<pools::Waiter>>::from_tarn(ctor_get(o, generated::kStateWaiters)),
      TarnType<Nat>::from_tarn(ctor_get(o, generated::kStateNextTicket))};
}

pools::Arrival TarnType<pools::Arrival>::from_tarn(Obj o) {
  // Read before the scalar test because the panic at the end reports it for scalars and cells
  // alike.
  unsigned tag = generated::ctor_tag(o);
  // All three constructors carry fields, so a scalar is never a valid Arrival and falls through to
  // the panic.
  if (!is_scalar(o)) {
    switch (tag) {
      case generated::kPoolsArrivalAdmitted:
        return {pools::Arrival::Admitted{TarnType<pools::State>::from_tarn(ctor_get(o, 0))}};
      case generated::kPoolsArrivalQueued:
        return {pools::Arrival::Queued{TarnType<pools::State>::from_tarn(ctor_get(o, 0)),
                                       TarnType<Nat>::from_tarn(ctor_get(o, 1)),
                                       TarnType<Nat>::from_tarn(ctor_get(o, 2))}};
      case generated::kPoolsArrivalUnknownPool:
        return {pools::Arrival::UnknownPool{TarnType<std::string>::from_tarn(ctor_get(o, 0))}};
      default:
        break;
    }
  }
  invalid_constructor_tag(tag, kPoolsArrivalType);
}

}  // namespace formal::runtime

namespace formal::pools {

using runtime::into_tarn;
using runtime::Obj;
using runtime::facade::take;

List<std::string> chain(std::string cap, List<std::pair<std::string, List<std::string>>> declared) {
  kestrane_unit::ensure_initialized();
  Obj c = into_tarn(std::move(cap));
  Obj d = into_tarn(std::move(declared));
  // The definition owns both c and d, so nothing is released here; a dec would drop references
  // that are already gone.
  return take<List<std::string>>(generated::Kestrane_Trevik_Pools_chain(c, d));
}

Nat effective(Nat capacity, std::optional<Nat> bound) {
  kestrane_unit::ensure_initialized();
  Obj a = into_tarn(std::move(capacity));
  Obj b = into_tarn(std::move(bound));
  Obj r = generated::Kestrane_Trevik_Pools_effective(a, b);
  // Both arguments were only borrowed, so they are released here. The result holds a reference of
  // its own: with capacity 4 and bound 2, r is the bound stored inside b, and the definition's inc
  // keeps it valid after b goes.
  generated::dec(a);
  generated::dec(b);
  return take<Nat>(r);
}

namespace state {

State empty() {
  kestrane_unit::ensure_initialized();
  return take<State>(generated::Kestrane_Trevik_Pools_State_empty());
}

Arrival arrive(State state, List<std::string> chain) {
  kestrane_unit::ensure_initialized();
  Obj s = into_tarn(std::move(state));
  Obj c = into_tarn(std::move(chain));
  // Both arguments are consumed. An UnknownPool answer carries only the name, so the state passed
  // in does not come back and the caller must still have its own.
  return take<Arrival>(generated::Kestrane_Trevik_Pools_State_arrive(s, c));
}

std::optional<std::pair<Waiter, State>> admit_next(State state) {
  kestrane_unit::ensure_initialized();
  Obj s = into_tarn(std::move(state));
  // An empty answer returns no state either: s is consumed whether or not a waiter could start.
  return take<std::optional<std::pair<Waiter, State>>>(
      generated::Kestrane_Trevik_Pools_State_admitNext(s));
}

State release(State state, List<std::string> chain) {
  kestrane_unit::ensure_initialized();
  Obj s = into_tarn(std::move(state));
  Obj c = into_tarn(std::move(chain));
  Obj r = generated::Kestrane_Trevik_Pools_State_release(s, c);
  // Ownership is mixed here: the state is consumed and comes back as r, while the chain is only
  // borrowed and must be released.
  generated::dec(c);
  return take<State>(r);
}

State leave(State state, Nat ticket) {
  kestrane_unit::ensure_initialized();
  Obj s = into_tarn(std::move(state));
  Obj t = into_tarn(std::move(ticket));
  Obj r = generated::Kestrane_Trevik_Pools_State_leave(s, t);
  // The ticket is borrowed, as the chain is in release; the state is consumed.
  generated::dec(t);
  return take<State>(r);
}

State set_capacity(State state, std::string name, Nat capacity) {
  kestrane_unit::ensure_initialized();
  Obj s = into_tarn(std::move(state));
  Obj n = into_tarn(std::move(name));
  Obj k = into_tarn(std::move(capacity));
  // All three are consumed: the name and capacity either move into a new pool or are released by
  // the definition.
  return take<State>(generated::Kestrane_Trevik_Pools_State_setCapacity(s, n, k));
}

Nat held_back(State state, std::string name) {
  kestrane_unit::ensure_initialized();
  Obj s = into_tarn(std::move(state));
  Obj n = into_tarn(std::move(name));
  // The state is consumed although only a number comes back, so a caller that still needs it
  // passes a copy.
  return take<Nat>(generated::Kestrane_Trevik_Pools_State_heldBack(s, n));
}

}  // namespace state

}  // namespace formal::pools
