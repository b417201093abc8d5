/*
 * Computes the credit decisions on Tarn cells. A field read with get still belongs to its cell, so
 * new numbers are worked out before that cell is updated or released. On the window side, arrive
 * takes one from open, consume adds one to owed and flush moves owed into open, so a chunk that
 * arrives and is then consumed leaves open + owed as it was.
 */
#include "formal/generated/credit_definitions.h"

#include "formal/generated/codegen.h"

namespace formal::generated {
namespace {

Obj make_gate(Obj credit, Obj closed) {
  Obj g = ctor(0, 2);
  set(g, kGateCredit, credit);
  set(g, kGateClosed, closed);
  return g;
}

Obj make_window(Obj open, Obj owed, Obj threshold) {
  Obj w = ctor(0, 3);
  set(w, kWindowOpen, open);
  set(w, kWindowOwed, owed);
  set(w, kWindowThreshold, threshold);
  return w;
}

Obj make_granted(Obj window, Obj grant) {
  Obj g = ctor(0, 2);
  set(g, kGrantedWindow, window);
  set(g, kGrantedGrant, grant);
  return g;
}

Obj wrap(unsigned tag, Obj value) {
  Obj r = ctor(static_cast<std::uint8_t>(tag), 1);
  set(r, 0, value);
  return r;
}

}  // namespace

Obj Kestrane_Trevik_Credit_negotiate(Obj ours, Obj theirs) {
  Obj m;
  if (nat_le(ours, theirs)) {
    m = ours;
    dec(theirs);
  } else {
    m = theirs;
    dec(ours);
  }
  if (nat_is_zero(m)) return kNone;  // zero is a scalar: nothing to release
  return some(m);
}

Obj Kestrane_Trevik_Credit_grantTarget(Obj streams, Obj target) {
  if (list_any(streams, [target](Obj s) { return opt_str_eq(s, target); })) return some(target);
  // target is absent or unregistered from here on; an absent one is a scalar.
  bool single = !is_nil(streams) && is_nil(tail(streams));
  // The list keeps its own reference to its head, so inc makes one for the result. An absent
  // target with two streams, neither matching, falls through to absent.
  if (is_scalar(target) && single) return some(inc(head(streams)));
  dec(target);
  return kNone;
}

Obj Kestrane_Trevik_Credit_Gate_opened(Obj n) { return make_gate(n, kNone); }

Obj Kestrane_Trevik_Credit_Gate_acquire(Obj gate, Obj n) {
  Obj closed = get(gate, kGateClosed);
  if (!is_scalar(closed)) {
    Obj reason_cell = take_field(gate, kGateClosed);
    // A present option cell and a closed answer both hold just the reason, so changing the tag
    // from 1 to 2 is the whole conversion.
    return retag(reason_cell, kAcquireClosed);
  }
  Obj credit = get(gate, kGateCredit);
  // Credit 5 covers a request for 5 and leaves 0; a request for 6 waits and takes nothing.
  if (!nat_le(n, credit)) {
    dec(gate);
    return box(kAcquireWait);
  }
  Obj rest = nat_sub(credit, n);
  return wrap(kAcquireAcquired, with_field(gate, kGateCredit, rest));
}

Obj Kestrane_Trevik_Credit_Gate_grant(Obj gate, Obj n) {
  if (!is_scalar(get(gate, kGateClosed))) return gate;
  Obj sum = nat_add(get(gate, kGateCredit), n);
  return with_field(gate, kGateCredit, sum);
}

Obj Kestrane_Trevik_Credit_Gate_close(Obj gate, Obj reason) {
  if (!is_scalar(get(gate, kGateClosed))) {
    dec(reason);
    return gate;
  }
  return with_field(gate, kGateClosed, some(reason));
}

Obj Kestrane_Trevik_Credit_Window_opened(Obj n) {
  Obj half = runtime::tarn_nat_div(n, box(2));  // a shift right by one bit
  // For n = 1 the half is 0 and becomes 1; for n = 7 it is 3. Zero is a scalar, so replacing it
  // releases nothing.
  if (nat_is_zero(half)) half = box(1);
  return make_window(n, box(0), half);
}

Obj Kestrane_Trevik_Credit_Window_arrive(Obj window) {
  Obj open = get(window, kWindowOpen);
  if (nat_is_zero(open)) {
    dec(window);
    return box(kArrivalOverrun);
  }
  Obj less = nat_sub(open, box(1));
  return wrap(kArrivalAccepted, with_field(window, kWindowOpen, less));
}

Obj Kestrane_Trevik_Credit_Window_consume(Obj window) {
  Obj owed = nat_add(get(window, kWindowOwed), box(1));
  bool flush = nat_le(get(window, kWindowThreshold), owed);
  window = with_field(window, kWindowOwed, owed);
  if (flush) return Kestrane_Trevik_Credit_Window_flush(window);
  return make_granted(window, box(0));
}

Obj Kestrane_Trevik_Credit_Window_continued(Obj window) {
  Obj more = nat_add(get(window, kWindowOpen), box(1));
  return make_granted(with_field(window, kWindowOpen, more), box(1));
}

Obj Kestrane_Trevik_Credit_Window_flush(Obj window) {
  Obj total = nat_add(get(window, kWindowOpen), get(window, kWindowOwed));
  // The sets below write in place, so the cell must be held alone or other holders would see the
  // change. set does not release what it overwrites, hence the dec of the old open.
  window = unshare(window);
  Obj owed = get(window, kWindowOwed);  // the window's reference moves to the grant
  dec(get(window, kWindowOpen));
  set(window, kWindowOpen, total);
  set(window, kWindowOwed, box(0));
  return make_granted(window, owed);
}

}  // namespace formal::generated
