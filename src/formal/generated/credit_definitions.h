// The compiled credit definitions of the kestrane library unit: pure
// functions over Tarn values, one per definition of `Kestrane.Trevik.Credit`.
//
// Layouts (constructor index: object fields in order):
//   Gate     0: credit (natural), closed (absent = boxed 0, or option cell 1
//               holding the close reason string)
//   Window   0: open, owed, threshold (naturals)
//   Acquire  0 acquired: the new gate | 1 wait: boxed 1 | 2 closed: the reason
//   Arrival  0 accepted: the new window | 1 overrun: boxed 1
//   Granted  0: window, grant (natural)
//
// Arguments are marked owned (consumed) or borrowed (only read); results are
// owned. An argument cell that the call holds alone is updated in place;
// a shared one is copied and left as it was. Nothing here fails.
#pragma once

#include "formal/runtime/object.h"

namespace formal::generated {

using runtime::Obj;

inline constexpr unsigned kGateCredit = 0;
inline constexpr unsigned kGateClosed = 1;
inline constexpr unsigned kWindowOpen = 0;
inline constexpr unsigned kWindowOwed = 1;
inline constexpr unsigned kWindowThreshold = 2;
inline constexpr unsigned kGrantedWindow = 0;
inline constexpr unsigned kGrantedGrant = 1;

inline constexpr unsigned kAcquireAcquired = 0;
inline constexpr unsigned kAcquireWait = 1;
inline constexpr unsigned kAcquireClosed = 2;
inline constexpr unsigned kArrivalAccepted = 0;
inline constexpr unsigned kArrivalOverrun = 1;

// The smaller of ours and theirs (owned; ours on a tie) as a present option,
// or absent when it is 0.
Obj Kestrane_Trevik_Credit_negotiate(Obj ours, Obj theirs);

// The registered stream (streams: borrowed list of optional strings) that a
// credit for target (owned optional string) goes to: present target when it is
// registered, the only stream when target is absent and exactly one stream is
// registered, otherwise absent. The result is an option of an optional string.
Obj Kestrane_Trevik_Credit_grantTarget(Obj streams, Obj target);

// An open gate holding n (owned) credits.
Obj Kestrane_Trevik_Credit_Gate_opened(Obj n);

// Takes n (borrowed) credits from gate (owned), all or nothing: `acquired`
// with the rest, `wait` when the gate holds fewer, `closed` with the first
// close reason once the gate is closed. A closed gate's reason cell becomes
// the `closed` result when the call holds it alone.
Obj Kestrane_Trevik_Credit_Gate_acquire(Obj gate, Obj n);

// gate (owned) with n (borrowed) more credits; a closed gate is returned as
// it is.
Obj Kestrane_Trevik_Credit_Gate_grant(Obj gate, Obj n);

// gate (owned) closed with reason (owned string); an already closed gate keeps
// its first reason and reason is dropped.
Obj Kestrane_Trevik_Credit_Gate_close(Obj gate, Obj reason);

// A window over n (owned) credits: open n, owed 0, threshold max(1, n / 2).
Obj Kestrane_Trevik_Credit_Window_opened(Obj n);

// One chunk arrived on window (owned): `accepted` with open - 1, or `overrun`
// when open is 0 (the window is dropped; the caller keeps its own).
Obj Kestrane_Trevik_Credit_Window_arrive(Obj window);

// One chunk consumed on window (owned): owed + 1, flushed once it reaches the
// threshold; otherwise `Granted` with grant 0.
Obj Kestrane_Trevik_Credit_Window_consume(Obj window);

// A chunk folded into an item still being assembled: open + 1, grant 1.
Obj Kestrane_Trevik_Credit_Window_continued(Obj window);

// Everything owed goes back: open + owed, owed 0, grant = the old owed.
Obj Kestrane_Trevik_Credit_Window_flush(Obj window);

}  // namespace formal::generated
