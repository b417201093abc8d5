// The compiled cap matching definitions of the kestrane library unit: which
// cap a pattern accepts, which registered cap serves a request, cap
// equivalence and specificity, over Tarn values; with the unit's own copies of
// the tag matching definitions they rest on (layouts in tag_match_core.h).
//
// Layouts (constructor index: object fields in order; scalar bytes):
//   cap    0: input form, output form, tags form; 1 byte effect code
//   side   any = boxed 0 | 1 refines m | 2 refinedBy m | 3 equiv m
//   query  0: input side, output side, tags form; 1 byte effect code
// Forms are Exec values (prefix and sorted tag list): the media forms have
// the prefix "media", the tags form the prefix "cap". Effect codes: 0 "?",
// 1 "declared", 2 "none", 3 "patch".
//
// Notation: x ⊑ y is open-world refinement with x as instance and y as
// pattern. A media form m is top when the media top (prefix "media", no tags)
// refines it, that is when each of its tags is ?k.
//
// Arguments are marked owned (consumed) or borrowed (only read); results are
// owned. The definitions are total and run on the calling thread; the forms
// they read are multi-threaded and shared, everything they allocate is
// released before they return (except their results).
#pragma once

#include "formal/runtime/object.h"

namespace formal::generated {

using runtime::Obj;

inline constexpr unsigned kCapIn = 0;
inline constexpr unsigned kCapOut = 1;
inline constexpr unsigned kCapTags = 2;
inline constexpr unsigned kQueryIn = 0;
inline constexpr unsigned kQueryOut = 1;
inline constexpr unsigned kQueryTags = 2;

inline constexpr unsigned kSideAny = 0;
inline constexpr unsigned kSideRefines = 1;
inline constexpr unsigned kSideRefinedBy = 2;
inline constexpr unsigned kSideEquiv = 3;

// ---- The unit's copies of the tag matching definitions ----

// Whether every situation that the instance constraint i allows is allowed by
// the pattern constraint p (both borrowed).
bool TaggedUrn_tagMatch(Obj i, Obj p);

// The boxed closed-world tag match: takes over i and p, a NoConstraint
// instance read as Absent; returns a boxed Bool.
Obj TaggedUrn_tagMatchClosed_boxed(Obj i, Obj p);

// The closure of the closed-world tag match (arity 2): a constant built on
// first use. Borrowed (persistent).
Obj TaggedUrn_tagMatchClosed_closure();

// Whether the closure f holds for every key of the union of the sorted tag
// lists xs and ys, a missing side being NoConstraint (all owned).
bool TaggedUrn_mergeWith(Obj f, Obj xs, Obj ys);

// Open-world refinement of the instance (prefix pa, tags ta) against the
// pattern (prefix pb, tags tb), all borrowed.
bool TaggedUrn_Exec_refines(Obj pa, Obj ta, Obj pb, Obj tb);

// ---- Cap matching ----

// The media top: the Exec with the prefix "media" and no tags, a constant
// built on first use. Borrowed (persistent).
Obj Kestrane_mediaTop();

// Whether the side (borrowed) admits the cap's media form m (borrowed):
// any: true; refines s: m ⊑ s; refinedBy s: s ⊑ m; equiv s: both.
bool Kestrane_Exec_askAdmits(Obj side, Obj m);

// The query a pattern cap (owned) poses: input side refines its input; output
// side any when its output is top, else refinedBy its output; its tags form
// and effect.
Obj Kestrane_Exec_queryOfPattern(Obj cap);

// The query a request cap (owned) poses: input side any when its input is top,
// else refinedBy its input; output side refines its output; its tags form and
// effect.
Obj Kestrane_Exec_queryOfRequest(Obj cap);

// Whether the cap (owned) answers the query (owned), tested in this order, the
// first false ending it: the input side admits the cap's input, the output
// side admits its output, the query's effect is 0 or equals the cap's, and
// the cap's tags satisfy the query's tags in the closed world (equal
// prefixes, then the closed-world merge over the two tag lists).
bool Kestrane_Exec_queryAdmits(Obj query, Obj cap);

// Whether a and b (borrowed) hold: b's input ⊑ a's input, a's output ⊑ b's
// output, a's effect is 0 or equals b's, b's tags ⊑ a's tags (open world).
bool Kestrane_Exec_sameSides(Obj a, Obj b);

// The cap (owned) with the same four fields: the argument itself when the call
// holds it alone, else a fresh copy.
Obj Kestrane_Exec_WfCap_toCap(Obj cap);

// The sum of the weights of a form's (borrowed) tags: ?k 0, k?=v 1, k 2,
// k!=v 3, k=v 4, !k 5. A natural.
Obj TaggedUrn_urnScore(Obj form);

// 10000 x output score + 100 x input score + tags score of the cap (owned), in
// naturals (no overflow).
Obj Kestrane_capScore(Obj cap);

}  // namespace formal::generated
