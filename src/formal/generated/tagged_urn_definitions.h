// The compiled definitions of the tagged URN unit: tag matching over Tarn
// values (layouts in tag_match_core.h).
//
//   Exec         constructor 0: prefix (string), tag list sorted by key
//   make result  an option: boxed 0 (none) or constructor 1 holding the Exec
//
// Arguments are marked owned (consumed) or borrowed (only read); results are
// owned. The definitions are total: they never fail and never stop the
// program. They run on the calling thread; the Exec values they read may be
// multi-threaded (shared by URN copies on other threads), and nothing they
// allocate escapes the call except their results.
#pragma once

#include "formal/runtime/object.h"

namespace formal::generated::tagged_urn_unit {

using runtime::Obj;

// Whether every situation that the instance constraint i allows is allowed by
// the pattern constraint p (both borrowed).
bool TaggedUrn_tagMatch(Obj i, Obj p);

// TaggedUrn_tagMatch with NoConstraint in the instance read as Absent (both
// borrowed).
bool TaggedUrn_tagMatchClosed(Obj i, Obj p);

// The boxed form of TaggedUrn_tagMatchClosed: takes over i and p, returns a
// boxed Bool. The function the closure constant below holds.
Obj TaggedUrn_tagMatchClosed_boxed(Obj i, Obj p);

// The closure of TaggedUrn_tagMatchClosed (arity 2): a constant built on first
// use and kept for the life of the process. Borrowed (persistent).
Obj TaggedUrn_tagMatchClosed_closure();

// Whether the closure f holds for every key of the union of the sorted tag
// lists xs and ys, a missing side being NoConstraint (all owned).
bool TaggedUrn_mergeWith(Obj f, Obj xs, Obj ys);

// The comparison of the sortedness decision: takes over two tag entries and
// returns a boxed Bool, true when the first key sorts strictly before the
// second (so equal keys answer false).
Obj TaggedUrn_instDecidableSorted_boxed(Obj a, Obj b);

// The closure of the comparison above (arity 2): a constant built on first
// use and kept for the life of the process. Borrowed (persistent).
Obj TaggedUrn_instDecidableSorted_closure();

// Whether the relation rel (a closure of arity 2 returning a Bool, owned)
// holds for every ordered pair of elements of l (owned). rel must be
// transitive, as every relation the unit passes is (a strict order): then
// neighbours decide every pair, so the test costs n - 1 applications.
bool List_instDecidablePairwise(Obj rel, Obj l);

// Some Exec of prefix (owned string) and tags (owned tag list) when the keys
// are strictly increasing, else none (both released).
Obj TaggedUrn_Exec_make(Obj prefix, Obj tags);

// Open-world refinement of the Exec a (instance) against b (pattern), both
// borrowed: equal prefixes, and for every key the instance's constraint
// implies the pattern's (a key missing from either is NoConstraint). Linear in
// the number of tags; allocates nothing.
bool TaggedUrn_Exec_refines(Obj a, Obj b);

// Closed-world refinement (a key the instance lacks is absent) of a against
// b, both owned: equal prefixes, then TaggedUrn_mergeWith with the closure of
// TaggedUrn_tagMatchClosed over the two tag lists.
bool TaggedUrn_Exec_refinesClosed(Obj a, Obj b);

}  // namespace formal::generated::tagged_urn_unit
