/*
 * Answers tag matching questions through the shared matching core and decides whether a tag list
 * may become an Exec. Building one tests neighbouring keys with the sortedness closure; closed
 * refinement runs the merge walk with the closed matching closure. Owned arguments must be used up
 * on each path, including early returns.
 */
#include "formal/generated/tagged_urn_definitions.h"

#include "formal/generated/codegen.h"
#include "formal/generated/tag_match_core.h"

namespace formal::generated::tagged_urn_unit {

namespace core = tag_match_core;

namespace {

Obj build_tag_match_closed_closure() { return closure_2(&TaggedUrn_tagMatchClosed_boxed); }
Obj build_sorted_closure() { return closure_2(&TaggedUrn_instDecidableSorted_boxed); }

ClosedTerm tag_match_closed_closure(&build_tag_match_closed_closure);
ClosedTerm sorted_closure(&build_sorted_closure);

}  // namespace

bool TaggedUrn_tagMatch(Obj i, Obj p) { return core::tag_match(i, p); }

bool TaggedUrn_tagMatchClosed(Obj i, Obj p) { return core::tag_match_closed(i, p); }

Obj TaggedUrn_tagMatchClosed_boxed(Obj i, Obj p) { return core::tag_match_closed_boxed(i, p); }

Obj TaggedUrn_tagMatchClosed_closure() { return tag_match_closed_closure.get(); }

bool TaggedUrn_mergeWith(Obj f, Obj xs, Obj ys) { return core::merge_with(f, xs, ys); }

Obj TaggedUrn_instDecidableSorted_boxed(Obj a, Obj b) {
  const bool before = core::key_compare(core::entry_key(a), core::entry_key(b)) < 0;
  dec(a);
  dec(b);
  return box_bool(before);
}

Obj TaggedUrn_instDecidableSorted_closure() { return sorted_closure.get(); }

bool List_instDecidablePairwise(Obj rel, Obj l) {
  // Applying a closure consumes what it is given, hence the inc on rel and both elements; list and
  // closure stay whole until the dec calls below.
  const bool holds = list_pairwise_adjacent(
      l, [rel](Obj a, Obj b) { return unbox_bool(apply_closure_2(inc(rel), inc(a), inc(b))); });
  dec(rel);
  dec(l);
  return holds;
}

Obj TaggedUrn_Exec_make(Obj prefix, Obj tags) {
  // The decision consumes the list it tests; the Exec keeps it too.
  if (!List_instDecidablePairwise(TaggedUrn_instDecidableSorted_closure(), inc(tags))) {
    // The test used up only its own reference to the list, so prefix and one reference to tags are
    // still held here.
    dec(prefix);
    dec(tags);
    return kNone;
  }
  Obj exec = ctor(0, 2);
  set(exec, core::kExecPrefix, prefix);
  set(exec, core::kExecTags, tags);
  return some(exec);
}

bool TaggedUrn_Exec_refines(Obj a, Obj b) {
  return core::refines(get(a, core::kExecPrefix), get(a, core::kExecTags),
                       get(b, core::kExecPrefix), get(b, core::kExecTags));
}

bool TaggedUrn_Exec_refinesClosed(Obj a, Obj b) {
  if (!str_eq(get(a, core::kExecPrefix), get(b, core::kExecPrefix))) {
    dec(a);
    dec(b);
    return false;
  }
  // The prefixes had to be compared first: take_field gives up a and b, leaving just the tag lists
  // for the merge to consume.
  Obj xs = take_field(a, core::kExecTags);
  Obj ys = take_field(b, core::kExecTags);
  return TaggedUrn_mergeWith(TaggedUrn_tagMatchClosed_closure(), xs, ys);
}

}  // namespace formal::generated::tagged_urn_unit
