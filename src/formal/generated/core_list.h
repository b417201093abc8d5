// The list pieces of the core library that the compiled definitions call, one
// copy per unit (CoreList<KestraneUnit>, CoreList<TaggedUrnUnit>); each unit
// carries only the pieces its tag lists.
//
// Lists are constructor 1 cells (head, tail) ending in the boxed scalar 0.
// Every walk is a loop: the lists may come from the host (a request's cap URN
// and its tags), and a list of any length must not deepen the call stack.
// All of this runs on the calling thread over single-threaded objects.
#pragma once

#include <cstdint>
#include <vector>

#include "formal/generated/codegen.h"
#include "formal/generated/unit_tags.h"
#include "formal/runtime/closure.h"

namespace formal::generated {

template <typename Unit>
struct CoreList {
  // List.foldr specialised to the sum of a list of naturals (borrowed).
  // Addition is associative and commutative, so the front-to-back loop gives
  // the right fold's value.
  static Obj foldr_sum(Obj l) requires Unit::kCarriesSumFoldr { return list_sum_nats(l); }

  // List.lengthTR: the number of cells of l (borrowed) as a natural (past
  // 2^63 - 1 a big natural).
  static Obj length_tr(Obj l) requires Unit::kCarriesLengthTR { return list_length(l); }

  // List.reverseAux: moves each cell of l (owned), front first, onto the
  // front of acc (owned). Exclusive cells are relinked in place, shared ones
  // copied, so reversing a fresh list allocates nothing.
  static Obj reverse_aux(Obj l, Obj acc) requires Unit::kCarriesReverseAux {
    return list_reverse_aux(l, acc);
  }

  // List.reverse: reverse_aux onto the empty list.
  static Obj reverse(Obj l) requires Unit::kCarriesReverse { return list_reverse_aux(l, kNil); }

  // List.instDecidablePairwise: whether the relation closure rel (owned)
  // holds for every pair of l (owned) in which a comes before b. The pairs are
  // examined as the recursive definition examines them: the heads from the
  // end of the list backwards; for each head x the relation is applied to x
  // once (a partial application) and that to each later element in order.
  // The first false answer ends the walk. Empty and one-element lists are true
  // without a pair being tested.
  static bool decidable_pairwise(Obj rel, Obj l) requires Unit::kCarriesDecidablePairwise {
    std::vector<Obj> items;  // borrowed from l, which stays alive until the end
    for (Obj c = l; !is_nil(c); c = tail(c)) items.push_back(head(c));
    bool holds = true;
    for (std::size_t i = items.size(); holds && i-- > 0;) {
      Obj related = runtime::tarn_apply(inc(rel), inc(items[i]));
      for (std::size_t j = i + 1; j < items.size(); ++j) {
        Obj answer = runtime::tarn_apply(inc(related), inc(items[j]));
        if (unbox(answer) == 0) {
          holds = false;
          break;
        }
      }
      dec(related);
    }
    dec(rel);
    dec(l);
    return holds;
  }
};

extern template struct CoreList<KestraneUnit>;
extern template struct CoreList<TaggedUrnUnit>;

}  // namespace formal::generated
