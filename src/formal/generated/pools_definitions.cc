/*
 * Computes the pool admission transitions on reference-counted Tarn cells. An arrival is first
 * queued by join, which spends a ticket, and is then admitted at once if it is the first waiter
 * with room; admitNext applies the same search to the existing queue. Both end in admitted, which
 * takes the slots and removes the waiter. Code that changes a state calls unshare before set, so
 * that other holders of the cell never see the change. Borrowed results point into the state, so
 * they need an inc before that state is consumed.
 */
#include "formal/generated/pools_definitions.h"

#include "formal/generated/codegen.h"

namespace formal::generated {
namespace {

ClosedTerm all_term([] { return runtime::tarn_mk_string("all"); });

// ["all"], the tail of every chain.
ClosedTerm all_chain_term([] { return cons(Kestrane_Trevik_Pools_all(), kNil); });

ClosedTerm empty_state_term([] {
  Obj s = ctor(0, 3);
  set(s, kStatePools, kNil);
  set(s, kStateWaiters, kNil);
  set(s, kStateNextTicket, box(0));
  return s;
});

// Takes over the caller's references to all three values; a caller that keeps using one must inc
// it first, as join does with the ticket for make_waiter.
Obj make_pool(Obj name, Obj capacity, Obj active) {
  Obj p = ctor(0, 3);
  set(p, kPoolName, name);
  set(p, kPoolCapacity, capacity);
  set(p, kPoolActive, active);
  return p;
}

Obj make_waiter(Obj ticket, Obj chain) {
  Obj w = ctor(0, 2);
  set(w, kWaiterTicket, ticket);
  set(w, kWaiterChain, chain);
  return w;
}

bool has_ticket(Obj waiter, Obj t) { return nat_eq(get(waiter, kWaiterTicket), t); }

// The first waiter of s (borrowed) whose chain has room, borrowed, or kEmptyObj.
Obj first_with_room(Obj s) {
  // The queue is oldest first, so the first match is the longest-waiting request that can start.
  // Blocked waiters ahead of it are passed over.
  return list_find(get(s, kStateWaiters), [s](Obj w) {
    return Kestrane_Trevik_Pools_State_hasRoom(s, get(w, kWaiterChain));
  });
}

// Equality of the first names of two chains (borrowed); an empty chain's first
// name is absent, and two absent names are equal.
bool same_first_name(Obj a, Obj b) {
  if (is_nil(a) || is_nil(b)) return is_nil(a) && is_nil(b);
  return str_eq(head(a), head(b));
}

}  // namespace

Obj Kestrane_Trevik_Pools_all() { return all_term.get(); }

Obj Kestrane_Trevik_Pools_chain(Obj c, Obj decls) {
  Obj acc = cons(c, kNil);  // built in reverse; c stays alive in it
  for (Obj l = decls; !is_nil(l); l = tail(l)) {
    Obj decl = head(l);
    // The name is borrowed from decls, which is released below, so the chain needs its own
    // reference.
    if (list_contains_str(get(decl, 1), c)) acc = cons(inc(get(decl, 0)), acc);
  }
  dec(decls);
  // Reverses acc onto the constant tail. For cap x listed by p1 and p3 but not p2, acc is [p3, p1,
  // x] and the result is [x, p1, p3, all].
  return list_reverse_aux(acc, all_chain_term.get());
}

Obj Kestrane_Trevik_Pools_effective(Obj a, Obj b) {
  // A scalar b is the absent option. Every return takes an inc because both arguments are borrowed
  // and the result is owned. Capacity 0 with bound 3 gives 3, 5 with 3 gives 3, and 2 with 3 gives
  // 2.
  if (is_scalar(b)) return inc(a);
  Obj bound = get(b, 0);
  if (nat_is_zero(bound)) return inc(a);
  if (!nat_is_zero(a) && nat_le(a, bound)) return inc(a);
  return inc(bound);
}

Obj Kestrane_Trevik_Pools_State_empty() { return empty_state_term.get(); }

Obj Kestrane_Trevik_Pools_State_pool(Obj pools, Obj n) {
  return list_find(pools, [n](Obj p) { return str_eq(get(p, kPoolName), n); });
}

bool Kestrane_Trevik_Pools_State_hasRoom(Obj s, Obj chain) {
  for (Obj l = get(s, kStatePools); !is_nil(l); l = tail(l)) {
    Obj p = head(l);
    if (!list_contains_str(chain, get(p, kPoolName))) continue;
    Obj capacity = get(p, kPoolCapacity);
    // Capacity 2 with active 2 has no room. If the capacity was lowered to 1 while 3 are active,
    // there is no room until active reaches 0.
    if (!nat_is_zero(capacity) && !nat_lt(get(p, kPoolActive), capacity)) return false;
  }
  return true;
}

Obj Kestrane_Trevik_Pools_State_setCapacity(Obj s, Obj n, Obj k) {
  if (Kestrane_Trevik_Pools_State_pool(get(s, kStatePools), n) == kEmptyObj) {
    s = unshare(s);
    // set does not release the old field value, so the old list's reference passes to the list
    // function that builds its replacement. The other transitions use the same pattern.
    Obj pools = get(s, kStatePools);
    set(s, kStatePools, list_append_one(pools, make_pool(n, k, box(0))));
    return s;
  }
  s = unshare(s);
  Obj pools = get(s, kStatePools);
  set(s, kStatePools, list_map(pools, [n, k](Obj p) {
        return str_eq(get(p, kPoolName), n) ? with_field(p, kPoolCapacity, inc(k)) : p;
      }));
  // Each matching pool took its own reference to k, so the call's references go here. The append
  // path above has no such release because make_pool took them over.
  dec(n);
  dec(k);
  return s;
}

Obj Kestrane_Trevik_Pools_State_join(Obj s, Obj chain) {
  Obj pools = get(s, kStatePools);
  Obj missing = list_find(
      chain, [pools](Obj n) { return Kestrane_Trevik_Pools_State_pool(pools, n) == kEmptyObj; });
  // Checked before the state is touched, so a refusal changes nothing. The name is borrowed from
  // chain and needs its inc before chain is released.
  if (missing != kEmptyObj) {
    Obj r = ctor(kPoolsArrivalUnknownPool, 1);
    set(r, 0, inc(missing));
    dec(chain);
    dec(s);
    return r;
  }
  s = unshare(s);
  Obj ticket = get(s, kStateNextTicket);  // s's reference moves to the result
  Obj waiters = get(s, kStateWaiters);
  set(s, kStateWaiters, list_append_one(waiters, make_waiter(inc(ticket), chain)));
  set(s, kStateNextTicket, nat_add(ticket, box(1)));
  // Must follow the append: before it the ticket is not in the queue and the position would be 0.
  Obj position = Kestrane_Trevik_Pools_State_position(s, ticket);
  Obj r = ctor(kPoolsArrivalQueued, 3);
  set(r, 0, s);
  set(r, 1, ticket);
  set(r, 2, position);
  return r;
}

Obj Kestrane_Trevik_Pools_State_position(Obj s, Obj t) {
  Obj waiters = get(s, kStateWaiters);
  Obj found = list_find_cell(waiters, [t](Obj w) { return has_ticket(w, t); });
  if (found == kEmptyObj) return box(0);
  Obj chain = get(head(found), kWaiterChain);
  std::uint64_t position = 1;
  // Stops at the found cell itself, so only earlier waiters count. With first names A, B, A and t
  // on the third, position goes from 1 to 2.
  for (Obj l = waiters; l != found; l = tail(l)) {
    if (same_first_name(get(head(l), kWaiterChain), chain)) ++position;
  }
  return nat_of_u64(position);
}

Obj Kestrane_Trevik_Pools_State_take(Obj chain, Obj p) {
  // A membership test, so a name that occurs twice in the chain still takes one slot; release
  // mirrors this by giving back one.
  if (!list_contains_str(chain, get(p, kPoolName))) return p;
  Obj more = nat_add(get(p, kPoolActive), box(1));
  return with_field(p, kPoolActive, more);
}

Obj Kestrane_Trevik_Pools_State_admitted(Obj s, Obj w) {
  Obj chain = get(w, kWaiterChain);
  Obj ticket = get(w, kWaiterTicket);
  s = unshare(s);
  Obj pools = get(s, kStatePools);
  set(s, kStatePools,
      list_map(pools, [chain](Obj p) { return Kestrane_Trevik_Pools_State_take(chain, p); }));
  Obj waiters = get(s, kStateWaiters);
  set(s, kStateWaiters, list_filter(waiters, [ticket](Obj x) { return !has_ticket(x, ticket); }));
  return s;
}

Obj Kestrane_Trevik_Pools_State_admissible(Obj s, Obj t) {
  Obj w = first_with_room(s);
  // A waiter with another ticket means that an earlier request can start, and t must not overtake
  // it.
  if (w == kEmptyObj || !has_ticket(w, t)) return kEmptyObj;
  return w;
}

Obj Kestrane_Trevik_Pools_State_admit(Obj s, Obj t) {
  Obj w = Kestrane_Trevik_Pools_State_admissible(s, t);
  if (w == kEmptyObj) {
    dec(s);
    return kNone;
  }
  // w is borrowed from s, which the next call consumes.
  inc(w);
  Obj admitted = Kestrane_Trevik_Pools_State_admitted(s, w);
  dec(w);
  return some(admitted);
}

Obj Kestrane_Trevik_Pools_State_arrive(Obj s, Obj chain) {
  Obj joined = Kestrane_Trevik_Pools_State_join(s, chain);
  if (ctor_tag(joined) != kPoolsArrivalQueued) return joined;
  Obj ticket = get(joined, 1);
  // If ticket 5 has just joined while waiter 3 could start, the search finds 3 and the arrival
  // stays queued.
  if (Kestrane_Trevik_Pools_State_admissible(get(joined, 0), ticket) == kEmptyObj) return joined;
  // The admission will succeed: hand the new state to State.admit alone (the
  // queued cell goes), so its cells are updated in place.
  inc(ticket);
  // Takes the state out and gives up the queued cell, which also held the ticket; hence the inc
  // above.
  Obj state = take_field(joined, 0);
  Obj admitted = Kestrane_Trevik_Pools_State_admit(state, ticket);
  dec(ticket);
  // The option cell already has the state as its single field, so changing its tag makes it the
  // admitted answer. It cannot be absent, since the same search has just succeeded on this state.
  return retag(admitted, kPoolsArrivalAdmitted);
}

Obj Kestrane_Trevik_Pools_State_admitNext(Obj s) {
  Obj w = first_with_room(s);
  if (w == kEmptyObj) {
    dec(s);
    return kNone;
  }
  inc(w);  // the pair's reference, and it keeps w alive while s drops it
  Obj admitted = Kestrane_Trevik_Pools_State_admitted(s, w);
  Obj pair = ctor(0, 2);
  set(pair, 0, w);
  set(pair, 1, admitted);
  return some(pair);
}

Obj Kestrane_Trevik_Pools_State_release(Obj s, Obj chain) {
  s = unshare(s);
  Obj pools = get(s, kStatePools);
  set(s, kStatePools, list_map(pools, [chain](Obj p) {
        if (!list_contains_str(chain, get(p, kPoolName))) return p;
        // Natural subtraction stops at zero, so a pool with active 0 stays at 0.
        Obj less = nat_sub(get(p, kPoolActive), box(1));
        return with_field(p, kPoolActive, less);
      }));
  return s;
}

Obj Kestrane_Trevik_Pools_State_leave(Obj s, Obj t) {
  // Returns before unshare, so an unknown ticket causes no copy.
  if (!list_any(get(s, kStateWaiters), [t](Obj w) { return has_ticket(w, t); })) return s;
  s = unshare(s);
  Obj waiters = get(s, kStateWaiters);
  set(s, kStateWaiters, list_filter(waiters, [t](Obj w) { return !has_ticket(w, t); }));
  return s;
}

Obj Kestrane_Trevik_Pools_State_heldBack(Obj s, Obj n) {
  Obj pool = Kestrane_Trevik_Pools_State_pool(get(s, kStatePools), n);
  bool full = false;
  if (pool != kEmptyObj) {
    Obj capacity = get(pool, kPoolCapacity);
    // The exact opposite of the room test in hasRoom. An unknown pool leaves full false, so only
    // chains that begin with n count.
    full = !nat_is_zero(capacity) && nat_le(capacity, get(pool, kPoolActive));
  }
  std::uint64_t count = list_count(get(s, kStateWaiters), [n, full](Obj w) {
    Obj chain = get(w, kWaiterChain);
    bool begins = !is_nil(chain) && str_eq(head(chain), n);
    // For n = all and waiters [x, all] and [y, all], the count is 2 while that pool is full and 0
    // otherwise.
    return begins || (full && list_contains_str(chain, n));
  });
  dec(s);
  dec(n);
  return nat_of_u64(count);
}

}  // namespace formal::generated
