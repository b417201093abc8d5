// The compiled pool admission definitions of the kestrane library unit: pure
// functions over Tarn values, one per definition of `Kestrane.Trevik.Pools`.
//
// Layouts (constructor index: object fields in order):
//   Pool     0: name (string), capacity (natural, 0 = no limit), active (natural)
//   Waiter   0: ticket (natural), chain (list of strings)
//   State    0: pools (list of Pool), waiters (list of Waiter, oldest first),
//               nextTicket (natural)
//   Arrival  0 admitted: the new state | 1 queued: the new state, the ticket,
//            the position | 2 unknownPool: the pool name
// Lists, options and pairs are the usual cells (list: boxed 0 or cell 1 with
// head and tail; option: boxed 0 or cell 1; pair: cell 0 with two fields).
//
// Arguments are marked owned (consumed) or borrowed (only read); results are
// owned unless marked borrowed. An argument cell that the call holds alone is
// updated in place; a shared one is copied and left as it was. Every walk over
// a list is a loop. Nothing here fails.
#pragma once

#include "formal/runtime/object.h"

namespace formal::generated {

using runtime::Obj;

inline constexpr unsigned kPoolName = 0;
inline constexpr unsigned kPoolCapacity = 1;
inline constexpr unsigned kPoolActive = 2;
inline constexpr unsigned kWaiterTicket = 0;
inline constexpr unsigned kWaiterChain = 1;
inline constexpr unsigned kStatePools = 0;
inline constexpr unsigned kStateWaiters = 1;
inline constexpr unsigned kStateNextTicket = 2;

inline constexpr unsigned kPoolsArrivalAdmitted = 0;
inline constexpr unsigned kPoolsArrivalQueued = 1;
inline constexpr unsigned kPoolsArrivalUnknownPool = 2;

// The constant "all", the pool every request holds a slot in (borrowed,
// persistent).
Obj Kestrane_Trevik_Pools_all();

// The pool chain of cap c (owned string) under the declared pools decls
// (owned list of pairs (name, list of member cap texts)): c, then the name of
// every declaration whose members contain c (in declaration order), then
// "all".
Obj Kestrane_Trevik_Pools_chain(Obj c, Obj decls);

// The tighter of capacity a and the optional bound b (both borrowed), reading
// 0 as no limit: a when b is absent or 0, or when a is not 0 and a <= b;
// otherwise b.
Obj Kestrane_Trevik_Pools_effective(Obj a, Obj b);

// The state with no pools, no waiters and nextTicket 0 (a persistent
// constant).
Obj Kestrane_Trevik_Pools_State_empty();

// The first pool of pools (borrowed list) named n (borrowed), borrowed from
// the list, or kEmptyObj when there is none.
Obj Kestrane_Trevik_Pools_State_pool(Obj pools, Obj n);

// True when every pool of s (borrowed) named in chain (borrowed) has capacity
// 0 or active < capacity. Names of no pool are not looked at.
bool Kestrane_Trevik_Pools_State_hasRoom(Obj s, Obj chain);

// s (owned) with capacity k (owned) for every pool named n (owned), or with the
// pool (n, k, 0) appended when there is none. Nobody is admitted or evicted.
Obj Kestrane_Trevik_Pools_State_setCapacity(Obj s, Obj n, Obj k);

// Queues a request with chain (owned) on s (owned): `unknownPool` with the
// first name of chain that names no pool (nothing changes, no ticket is
// spent), otherwise `queued` with the new state, the request's ticket and its
// position.
Obj Kestrane_Trevik_Pools_State_join(Obj s, Obj chain);

// The position of ticket t (borrowed) among the waiters of s (borrowed): 0 when
// t is not queued, else 1 + the number of earlier waiters whose chain begins
// with the same name (two empty chains count as the same).
Obj Kestrane_Trevik_Pools_State_position(Obj s, Obj t);

// Pool p (owned) with active + 1 when its name occurs in chain (borrowed).
Obj Kestrane_Trevik_Pools_State_take(Obj chain, Obj p);

// s (owned) with waiter w (borrowed) admitted: every pool of w's chain counts
// it in active, and the waiters with w's ticket leave the queue. The caller
// must hold its own reference to w for the call, since w may be one of the
// waiters that s releases here.
Obj Kestrane_Trevik_Pools_State_admitted(Obj s, Obj w);

// The waiter that State.admit admits for ticket t (both borrowed): the first
// waiter of s with room, when its ticket is t; otherwise kEmptyObj. Borrowed
// from s.
Obj Kestrane_Trevik_Pools_State_admissible(Obj s, Obj t);

// s (owned) with the request of ticket t (borrowed) admitted, as a present
// option, when it is the first waiter with room; absent otherwise.
Obj Kestrane_Trevik_Pools_State_admit(Obj s, Obj t);

// A request with chain (owned) arrives on s (owned): `unknownPool` as from
// State.join; `admitted` with the new state when its chain has room and no
// earlier waiter can start; otherwise `queued`. The ticket is spent either way.
Obj Kestrane_Trevik_Pools_State_arrive(Obj s, Obj chain);

// Admits the first waiter of s (owned) whose chain has room: a present option
// of the pair (waiter, new state), or absent when no waiter has room.
Obj Kestrane_Trevik_Pools_State_admitNext(Obj s);

// s (owned) with active - 1 (not below 0) for every pool named in chain
// (borrowed). Admits nobody.
Obj Kestrane_Trevik_Pools_State_release(Obj s, Obj chain);

// s (owned) without the waiters of ticket t (borrowed); an unknown ticket
// changes nothing.
Obj Kestrane_Trevik_Pools_State_leave(Obj s, Obj t);

// The backlog of pool n (owned) in s (owned): the number of waiters whose
// chain begins with n or, while pool n is full (capacity not 0 and active >=
// capacity), passes through n.
Obj Kestrane_Trevik_Pools_State_heldBack(Obj s, Obj n);

}  // namespace formal::generated
