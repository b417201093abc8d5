/*
 * Decides cap matching, equivalence and specificity over Tarn cells. For matching, one cap is
 * rewritten into a query whose sides say which way each media form must refine, and queryAdmits
 * tests the other cap against it. Equivalence and scoring skip the query and read the forms
 * directly. The query builders and queryAdmits consume their arguments, while askAdmits and
 * sameSides borrow theirs, so callers must track who releases each cap.
 */
#include "formal/generated/cap_matching_definitions.h"

#include "formal/generated/codegen.h"
#include "formal/generated/tag_match_core.h"

namespace formal::generated {

namespace core = tag_match_core;

namespace {

// Uses the boxed variant because a closure holds an Fn2, whose arguments and result are all owned.
Obj build_tag_match_closed_closure() { return closure_2(&TaggedUrn_tagMatchClosed_boxed); }

Obj build_media_top() {
  Obj exec = ctor(0, 2);
  set(exec, core::kExecPrefix, runtime::tarn_mk_string("media"));
  set(exec, core::kExecTags, kNil);
  return exec;
}

// The constexpr constructor lets these cells be initialised at compile time; the objects they hold
// are built on the first get().
ClosedTerm tag_match_closed_closure(&build_tag_match_closed_closure);
ClosedTerm media_top(&build_media_top);

// Works on caps and queries alike, since both keep the effect in their first scalar byte.
std::uint8_t effect_code(Obj o) { return runtime::ctor_scalars(o)[0]; }

// x ⊑ y for two forms (borrowed).
bool form_refines(Obj x, Obj y) {
  return TaggedUrn_Exec_refines(get(x, core::kExecPrefix), get(x, core::kExecTags),
                                get(y, core::kExecPrefix), get(y, core::kExecTags));
}

bool is_top(Obj m) { return form_refines(Kestrane_mediaTop(), m); }

// A side of kind `tag` holding the media form m (owned).
Obj make_side(unsigned tag, Obj m) {
  Obj s = ctor(static_cast<std::uint8_t>(tag), 1);
  set(s, 0, m);
  return s;
}

// A side over the media form m (owned): `any` when the test says m is top (m
// is released), else a side of kind `tag` holding m.
Obj side_unless_top(unsigned tag, Obj m) {
  if (is_top(m)) {
    dec(m);
    return box(kSideAny);
  }
  return make_side(tag, m);
}

// The closed-world test of the cap's tags form against the query's (both
// borrowed).
bool tags_satisfy(Obj cap_tags, Obj query_tags) {
  // The merge sees only the tag lists, so the prefixes are compared first. It also consumes those
  // lists, hence the inc on each borrowed one.
  if (!str_eq(get(cap_tags, core::kExecPrefix), get(query_tags, core::kExecPrefix))) return false;
  return TaggedUrn_mergeWith(TaggedUrn_tagMatchClosed_closure(),
                             inc(get(cap_tags, core::kExecTags)),
                             inc(get(query_tags, core::kExecTags)));
}

std::uint64_t weight(unsigned kind) {
  switch (kind) {
    case core::kAbsentOrNot:
      return 1;
    case core::kPresent:
      return 2;
    case core::kPresentNot:
      return 3;
    case core::kExact:
      return 4;
    case core::kAbsent:
      return 5;
    default:  // NoConstraint, AnyOrAbsent
      return 0;
  }
}

}  // namespace

bool TaggedUrn_tagMatch(Obj i, Obj p) { return core::tag_match(i, p); }

Obj TaggedUrn_tagMatchClosed_boxed(Obj i, Obj p) { return core::tag_match_closed_boxed(i, p); }

Obj TaggedUrn_tagMatchClosed_closure() { return tag_match_closed_closure.get(); }

bool TaggedUrn_mergeWith(Obj f, Obj xs, Obj ys) { return core::merge_with(f, xs, ys); }

bool TaggedUrn_Exec_refines(Obj pa, Obj ta, Obj pb, Obj tb) {
  return core::refines(pa, ta, pb, tb);
}

Obj Kestrane_mediaTop() { return media_top.get(); }

bool Kestrane_Exec_askAdmits(Obj side, Obj m) {
  // The first argument of form_refines is the instance, so swapping the arguments is what
  // separates refines from refinedBy.
  switch (ctor_tag(side)) {
    case kSideRefines:
      return form_refines(m, get(side, 0));
    case kSideRefinedBy:
      return form_refines(get(side, 0), m);
    case kSideEquiv:
      return form_refines(m, get(side, 0)) && form_refines(get(side, 0), m);
    default:  // any
      return true;
  }
}

Obj Kestrane_Exec_queryOfPattern(Obj cap) {
  // A query has the cap's layout, so it takes over the cap's cell: the forms
  // move into the sides, the tags form and the effect byte stay in place.
  Obj q = unshare(cap);
  set(q, kQueryIn, make_side(kSideRefines, get(q, kCapIn)));
  set(q, kQueryOut, side_unless_top(kSideRefinedBy, get(q, kCapOut)));
  return q;
}

Obj Kestrane_Exec_queryOfRequest(Obj cap) {
  // The cell must be held alone: set overwrites a field without releasing it, so the cell's
  // reference to each form moves into the new side. In a shared cell, other holders would find
  // sides where they expect forms.
  Obj q = unshare(cap);
  set(q, kQueryIn, side_unless_top(kSideRefinedBy, get(q, kCapIn)));
  set(q, kQueryOut, make_side(kSideRefines, get(q, kCapOut)));
  return q;
}

bool Kestrane_Exec_queryAdmits(Obj query, Obj cap) {
  const std::uint8_t wanted = effect_code(query);
  const bool admits = Kestrane_Exec_askAdmits(get(query, kQueryIn), get(cap, kCapIn)) &&
                      Kestrane_Exec_askAdmits(get(query, kQueryOut), get(cap, kCapOut)) &&
                      (wanted == 0 || wanted == effect_code(cap)) &&
                      tags_satisfy(get(cap, kCapTags), get(query, kQueryTags));
  // The chain of tests yields a value instead of returning early, so both references are released
  // whichever test fails.
  dec(query);
  dec(cap);
  return admits;
}

// Inputs are compared from b to a but outputs from a to b, so a second call with swapped arguments
// supplies the opposite refinements.
bool Kestrane_Exec_sameSides(Obj a, Obj b) {
  return form_refines(get(b, kCapIn), get(a, kCapIn)) &&
         form_refines(get(a, kCapOut), get(b, kCapOut)) &&
         (effect_code(a) == 0 || effect_code(a) == effect_code(b)) &&
         form_refines(get(b, kCapTags), get(a, kCapTags));
}

Obj Kestrane_Exec_WfCap_toCap(Obj cap) { return unshare(cap); }

Obj TaggedUrn_urnScore(Obj form) {
  Obj reversed = kNil;
  for (Obj l = get(form, core::kExecTags); !is_nil(l); l = tail(l)) {
    reversed = cons(box(weight(ctor_tag(core::entry_constraint(head(l))))), reversed);
  }
  // The cells built above are exclusive, so the reversal relinks them in place. Tags weighing 4, 2
  // and 5 give a sum of 11.
  Obj weights = list_reverse(reversed);
  Obj sum = list_sum_nats(weights);
  dec(weights);
  return sum;
}

// Output score 4, input score 2 and tags score 5 give 40000 + 200 + 5 = 40205. The parts are plain
// sums, not fixed digits: an input score of 100 adds as much as an output score of 1.
Obj Kestrane_capScore(Obj cap) {
  Obj out = TaggedUrn_urnScore(get(cap, kCapOut));
  Obj in = TaggedUrn_urnScore(get(cap, kCapIn));
  Obj tags = TaggedUrn_urnScore(get(cap, kCapTags));
  // The scores are naturals that hold no reference into the cap, so it can be released before the
  // arithmetic.
  dec(cap);
  Obj out_part = nat_mul(box(10000), out);
  Obj in_part = nat_mul(box(100), in);
  Obj media = nat_add(out_part, in_part);
  Obj score = nat_add(media, tags);
  // nat_mul and nat_add only borrow, so each intermediate is released here, leaving score as the
  // one owned result.
  for (Obj n : {out, in, tags, out_part, in_part, media}) dec(n);
  return score;
}

}  // namespace formal::generated
