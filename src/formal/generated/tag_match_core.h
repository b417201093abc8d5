// The bodies of the tag matching definitions over Tarn values. Both compiled
// units that match tags (the tagged URN unit and the kestrane library unit)
// carry their own copy of the definitions, each with its own constants; the
// copies are written once, here, and behave identically.
//
// Layouts:
//   constraint  kinds 0 NoConstraint, 1 AnyOrAbsent, 3 Present, 6 Absent as
//               boxed scalars; 2 AbsentOrNot, 4 PresentNot, 5 Exact as
//               constructors with one field, the value string
//   tag entry   constructor 0: key (string), constraint
//   tag list    a list of entries, keys strictly increasing in key order
//   Exec        constructor 0: prefix (string), tag list
//
// Key order is the byte order of the keys (the common length first, then the
// shorter key first). Every walk is a loop: tag lists may be long.
#pragma once

#include <algorithm>
#include <cstring>

#include "formal/generated/codegen.h"

namespace formal::generated::tag_match_core {

inline constexpr unsigned kNoConstraint = 0;
inline constexpr unsigned kAnyOrAbsent = 1;
inline constexpr unsigned kAbsentOrNot = 2;
inline constexpr unsigned kPresent = 3;
inline constexpr unsigned kPresentNot = 4;
inline constexpr unsigned kExact = 5;
inline constexpr unsigned kAbsent = 6;

inline constexpr unsigned kEntryKey = 0;
inline constexpr unsigned kEntryConstraint = 1;
inline constexpr unsigned kExecPrefix = 0;
inline constexpr unsigned kExecTags = 1;

// Borrowed from the entry.
inline Obj entry_key(Obj entry) { return get(entry, kEntryKey); }
inline Obj entry_constraint(Obj entry) { return get(entry, kEntryConstraint); }

// The value string of a valued constraint, borrowed.
inline Obj constraint_value(Obj c) { return get(c, 0); }

// Negative, zero or positive as key a (borrowed) sorts before, equal to or
// after key b (borrowed).
inline int key_compare(Obj a, Obj b) {
  const std::uint64_t la = runtime::string_size(a) - 1;
  const std::uint64_t lb = runtime::string_size(b) - 1;
  const int c = std::memcmp(runtime::string_bytes(a), runtime::string_bytes(b), std::min(la, lb));
  if (c != 0) return c;
  return la < lb ? -1 : (la == lb ? 0 : 1);
}

// Whether every situation that the instance constraint i allows is allowed by
// the pattern constraint p (both borrowed).
inline bool tag_match(Obj i, Obj p) {
  const unsigned ik = ctor_tag(i);
  switch (ctor_tag(p)) {
    case kNoConstraint:
    case kAnyOrAbsent:
      return true;
    case kAbsentOrNot: {
      const Obj v = constraint_value(p);
      switch (ik) {
        case kAbsent:
          return true;
        case kExact:
          return !str_eq(constraint_value(i), v);
        case kAbsentOrNot:
        case kPresentNot:
          return str_eq(constraint_value(i), v);
        default:
          return false;
      }
    }
    case kPresent:
      return ik == kPresent || ik == kPresentNot || ik == kExact;
    case kPresentNot: {
      const Obj v = constraint_value(p);
      if (ik == kExact) return !str_eq(constraint_value(i), v);
      if (ik == kPresentNot) return str_eq(constraint_value(i), v);
      return false;
    }
    case kExact:
      return ik == kExact && str_eq(constraint_value(i), constraint_value(p));
    case kAbsent:
      return ik == kAbsent;
    default:
      return false;
  }
}

// tag_match with NoConstraint in the instance read as Absent: the closed
// world, where a key the instance does not mention is absent.
inline bool tag_match_closed(Obj i, Obj p) {
  return tag_match(ctor_tag(i) == kNoConstraint ? box(kAbsent) : i, p);
}

// Open-world refinement of the tag list ta (instance) against tb (pattern),
// both borrowed: for every key, tag_match of the two sides, a missing side
// being NoConstraint. One merge walk that stops at the first failing key.
inline bool refines_tags(Obj ta, Obj tb) {
  for (;;) {
    if (is_nil(tb)) return true;  // keys only the instance holds never matter
    const Obj pattern = head(tb);
    if (is_nil(ta)) {
      for (; !is_nil(tb); tb = tail(tb)) {
        if (ctor_tag(entry_constraint(head(tb))) > kAnyOrAbsent) return false;
      }
      return true;
    }
    const Obj instance = head(ta);
    const int order = key_compare(entry_key(instance), entry_key(pattern));
    if (order < 0) {
      ta = tail(ta);
    } else if (order == 0) {
      if (!tag_match(entry_constraint(instance), entry_constraint(pattern))) return false;
      ta = tail(ta);
      tb = tail(tb);
    } else {
      // The instance lacks the key: only NoConstraint and AnyOrAbsent allow that
      // for every situation.
      if (ctor_tag(entry_constraint(pattern)) > kAnyOrAbsent) return false;
      tb = tail(tb);
    }
  }
}

// Open-world refinement of the instance (prefix pa, tags ta) against the
// pattern (prefix pb, tags tb), all borrowed: equal prefixes and refines_tags.
inline bool refines(Obj pa, Obj ta, Obj pb, Obj tb) {
  return str_eq(pa, pb) && refines_tags(ta, tb);
}

// Whether the predicate f (a closure of arity 2 over two constraints, owned)
// holds for every key of the union of the sorted tag lists xs and ys (owned),
// a missing side being NoConstraint. The first false ends the walk.
inline bool merge_with(Obj f, Obj xs, Obj ys) {
  const auto holds = [f](Obj x, Obj y) {
    return unbox_bool(apply_closure_2(inc(f), inc(x), inc(y)));
  };
  bool result = true;
  Obj a = xs;
  Obj b = ys;
  while (result && !(is_nil(a) && is_nil(b))) {
    if (is_nil(b)) {
      result = holds(entry_constraint(head(a)), box(kNoConstraint));
      a = tail(a);
    } else if (is_nil(a)) {
      result = holds(box(kNoConstraint), entry_constraint(head(b)));
      b = tail(b);
    } else {
      const int order = key_compare(entry_key(head(a)), entry_key(head(b)));
      if (order < 0) {
        result = holds(entry_constraint(head(a)), box(kNoConstraint));
        a = tail(a);
      } else if (order > 0) {
        result = holds(box(kNoConstraint), entry_constraint(head(b)));
        b = tail(b);
      } else {
        result = holds(entry_constraint(head(a)), entry_constraint(head(b)));
        a = tail(a);
        b = tail(b);
      }
    }
  }
  dec(f);
  dec(xs);
  dec(ys);
  return result;
}

// The boxed form of tag_match_closed, as closures hold it: takes over i and p,
// returns a boxed Bool.
inline Obj tag_match_closed_boxed(Obj i, Obj p) {
  const bool r = tag_match_closed(i, p);
  dec(i);
  dec(p);
  return box_bool(r);
}

}  // namespace formal::generated::tag_match_core
