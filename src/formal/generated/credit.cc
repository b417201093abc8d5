/*
 * Carries credit values between their native structs and Tarn objects, and lets native callers run
 * the compiled credit definitions. A wrapper initialises the unit, moves its arguments through
 * into_tarn, calls the definition and gives the owned result to take; gate::opened builds its
 * object itself instead of calling. References to owned parameters pass to the definition, while
 * borrowed ones (the stream list and the amounts of acquire and grant) are released here after the
 * call.
 */
#include "formal/generated/credit.h"

#include "formal/generated/codegen.h"
#include "formal/generated/credit_definitions.h"
#include "formal/generated/kestrane_unit.h"

namespace formal::runtime {

namespace {

constexpr std::string_view kGateType = "Kestrane.Trevik.Credit.Gate";
constexpr std::string_view kWindowType = "Kestrane.Trevik.Credit.Window";
constexpr std::string_view kAcquireType = "Kestrane.Trevik.Credit.Acquire";
constexpr std::string_view kCreditArrivalType = "Kestrane.Trevik.Credit.Arrival";
constexpr std::string_view kGrantedType = "Kestrane.Trevik.Credit.Granted";

// A structure has one constructor, index 0, and is never a scalar.
void expect_credit_structure(Obj o, std::string_view type) {
  // A boxed scalar has no cell, so is_scalar must be tested before tag_of reads one. ctor_tag
  // accepts both forms, so the panic can report either.
  if (is_scalar(o) || tag_of(o) != 0) invalid_constructor_tag(generated::ctor_tag(o), type);
}

}  // namespace

Obj TarnType<credit::Gate>::into_tarn(credit::Gate gate) {
  Obj o = NativeBackend::alloc_ctor(0, 2, 0);
  ctor_set(o, generated::kGateCredit, TarnType<Nat>::into_tarn(std::move(gate.credit)));
  ctor_set(o, generated::kGateClosed,
           TarnType<std::optional<std::string>>::into_tarn(std::move(gate.closed)));
  return o;
}

// Takes and releases no reference to o itself, so the caller still owns o afterwards.
credit::Gate TarnType<credit::Gate>::from_tarn(Obj o) {
  expect_credit_structure(o, kGateType);
  return credit::Gate{
      TarnType<Nat>::from_tarn(ctor_get(o, generated::kGateCredit)),
      TarnType<std::optional<std::string>>::from_tarn(ctor_get(o, generated::kGateClosed))};
}

Obj TarnType<credit::Window>::into_tarn(credit::Window window) {
  Obj o = NativeBackend::alloc_ctor(0, 3, 0);
  ctor_set(o, generated::kWindowOpen, TarnType<Nat>::into_tarn(std::move(window.open)));
  ctor_set(o, generated::kWindowOwed, TarnType<Nat>::into_tarn(std::move(window.owed)));
  ctor_set(o, generated::kWindowThreshold, TarnType<Nat>::into_tarn(std::move(window.threshold)));
  return o;
}

credit::Window TarnType<credit::Window>::from_tarn(Obj o) {
  expect_credit_structure(o, kWindowType);
  return credit::Window{TarnType<Nat>::from_tarn(ctor_get(o, generated::kWindowOpen)),
                        TarnType<Nat>::from_tarn(ctor_get(o, generated::kWindowOwed)),
                        TarnType<Nat>::from_tarn(ctor_get(o, generated::kWindowThreshold))};
}

credit::Acquire TarnType<credit::Acquire>::from_tarn(Obj o) {
  unsigned tag = generated::ctor_tag(o);
  // Shape and tag must both match. Boxed 1 is Wait, while a boxed 0 or a cell tagged 1 matches no
  // branch and reaches the panic below, which must not return because no value follows it.
  if (is_scalar(o)) {
    if (tag == generated::kAcquireWait) return {credit::Acquire::Wait{}};
  } else if (tag == generated::kAcquireAcquired) {
    return {credit::Acquire::Acquired{TarnType<credit::Gate>::from_tarn(ctor_get(o, 0))}};
  } else if (tag == generated::kAcquireClosed) {
    return {credit::Acquire::Closed{TarnType<std::string>::from_tarn(ctor_get(o, 0))}};
  }
  invalid_constructor_tag(tag, kAcquireType);
}

credit::Arrival TarnType<credit::Arrival>::from_tarn(Obj o) {
  unsigned tag = generated::ctor_tag(o);
  if (is_scalar(o)) {
    if (tag == generated::kArrivalOverrun) return {credit::Arrival::Overrun{}};
  } else if (tag == generated::kArrivalAccepted) {
    return {credit::Arrival::Accepted{TarnType<credit::Window>::from_tarn(ctor_get(o, 0))}};
  }
  invalid_constructor_tag(tag, kCreditArrivalType);
}

credit::Granted TarnType<credit::Granted>::from_tarn(Obj o) {
  expect_credit_structure(o, kGrantedType);
  return credit::Granted{
      TarnType<credit::Window>::from_tarn(ctor_get(o, generated::kGrantedWindow)),
      TarnType<Nat>::from_tarn(ctor_get(o, generated::kGrantedGrant))};
}

}  // namespace formal::runtime

namespace formal::credit {

using runtime::into_tarn;
using runtime::Obj;
using runtime::facade::take;

std::optional<Nat> negotiate(Nat ours, Nat theirs) {
  kestrane_unit::ensure_initialized();
  Obj a = into_tarn(std::move(ours));
  Obj b = into_tarn(std::move(theirs));
  // The definition consumes both references, so neither a nor b may be used after the call. Offers
  // 8 and 5 give 5; offers 0 and 5 give an absent result.
  return take<std::optional<Nat>>(generated::Kestrane_Trevik_Credit_negotiate(a, b));
}

runtime::facade::OptionalOptionalText grant_target(List<std::optional<std::string>> streams,
                                                   std::optional<std::string> target) {
  kestrane_unit::ensure_initialized();
  Obj s = into_tarn(std::move(streams));
  Obj t = into_tarn(std::move(target));
  Obj r = generated::Kestrane_Trevik_Credit_grantTarget(s, t);
  // The call consumes t but only borrows the list. Dropping s before r is read leaves r valid,
  // because r holds its own reference to a stream id found in the list.
  generated::dec(s);
  return take<runtime::facade::OptionalOptionalText>(r);
}

namespace gate {

Gate opened(Nat n) {
  kestrane_unit::ensure_initialized();
  // Small enough to build in place of a call: the structure with credit n and
  // no close reason.
  Obj g = generated::ctor(0, 2);
  // This has to stay the same object that Kestrane_Trevik_Credit_Gate_opened builds, so a change
  // to the Gate layout or to its opening state belongs in both places.
  generated::set(g, generated::kGateCredit, into_tarn(std::move(n)));
  generated::set(g, generated::kGateClosed, generated::kNone);
  return take<Gate>(g);
}

Acquire acquire(Gate gate, Nat n) {
  kestrane_unit::ensure_initialized();
  Obj g = into_tarn(std::move(gate));
  Obj amount = into_tarn(std::move(n));
  Obj r = generated::Kestrane_Trevik_Credit_Gate_acquire(g, amount);
  // The definition consumes g but only reads the amount, so that reference is still held here and
  // is released whatever the answer was.
  generated::dec(amount);
  return take<Acquire>(r);
}

Gate grant(Gate gate, Nat n) {
  kestrane_unit::ensure_initialized();
  Obj g = into_tarn(std::move(gate));
  Obj amount = into_tarn(std::move(n));
  Obj r = generated::Kestrane_Trevik_Credit_Gate_grant(g, amount);
  generated::dec(amount);
  return take<Gate>(r);
}

Gate close(Gate gate, std::string reason) {
  kestrane_unit::ensure_initialized();
  Obj g = into_tarn(std::move(gate));
  Obj r = into_tarn(std::move(reason));
  // Both references pass to the definition, which drops the reason itself when the gate is already
  // closed.
  return take<Gate>(generated::Kestrane_Trevik_Credit_Gate_close(g, r));
}

}  // namespace gate

namespace window {

Window opened(Nat n) {
  kestrane_unit::ensure_initialized();
  return take<Window>(generated::Kestrane_Trevik_Credit_Window_opened(into_tarn(std::move(n))));
}

Arrival arrive(Window window) {
  kestrane_unit::ensure_initialized();
  // The converted window is a new cell held by this call alone, so the definition can update it in
  // place without copying.
  return take<Arrival>(
      generated::Kestrane_Trevik_Credit_Window_arrive(into_tarn(std::move(window))));
}

Granted consume(Window window) {
  kestrane_unit::ensure_initialized();
  // With open 3, owed 1 and threshold 2 this returns open 5, owed 0 and grant 2; with threshold 4
  // it returns open 3, owed 2 and grant 0.
  return take<Granted>(
      generated::Kestrane_Trevik_Credit_Window_consume(into_tarn(std::move(window))));
}

Granted continued(Window window) {
  kestrane_unit::ensure_initialized();
  return take<Granted>(
      generated::Kestrane_Trevik_Credit_Window_continued(into_tarn(std::move(window))));
}

Granted flush(Window window) {
  kestrane_unit::ensure_initialized();
  return take<Granted>(
      generated::Kestrane_Trevik_Credit_Window_flush(into_tarn(std::move(window))));
}

}  // namespace window

}  // namespace formal::credit
