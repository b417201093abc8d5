// Credit flow control decisions: the native mirror types of the formal credit
// model and the wrappers through which native code asks it.
//
// A sender holds a Gate per output stream and spends one credit per chunk; a
// receiver holds a Window per input stream, counts arrivals and consumption
// and learns from the model when to send credit back. The model keeps no
// state: the caller owns the current Gate or Window, passes a copy (clone())
// in and stores the value that comes back.
//
// Every wrapper consumes its arguments, runs the kestrane unit's one-time
// initialisation first, converts the arguments into Tarn values, calls the
// compiled definition and converts its result back. Wrappers keep no state and
// may run on any thread at once; the Tarn values they build never leave the
// calling thread. A Tarn value of an unknown constructor is a fatal internal
// panic ("invalid constructor tag <n> for <Tarn type>"); the definitions never
// produce one.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "formal/runtime/facade.h"
#include "formal/runtime/native_nat.h"
#include "formal/runtime/tarn_type.h"

namespace formal::credit {

using runtime::List;
using runtime::Nat;

// The sending side of one stream: how many chunks may still be sent, and the
// close reason once the gate is closed (a closed gate never opens again).
struct Gate {
  Nat credit;
  std::optional<std::string> closed;

  // A deep copy (big naturals and text are copied).
  Gate clone() const { return *this; }
  bool operator==(const Gate&) const = default;
};

// The receiving side of one stream: `open` chunks the peer may still send,
// `owed` chunks consumed whose credit has not been sent back yet, and the
// `threshold` of owed chunks at which consumption sends credit back.
struct Window {
  Nat open;
  Nat owed;
  Nat threshold;

  // A deep copy (big naturals are copied).
  Window clone() const { return *this; }
  bool operator==(const Window&) const = default;
};

// The answer of gate::acquire: acquired (with the new gate) | wait | closed
// (with the close reason).
struct Acquire {
  struct Acquired {
    Gate gate;
    bool operator==(const Acquired&) const = default;
  };
  struct Wait {
    bool operator==(const Wait&) const = default;
  };
  struct Closed {
    std::string reason;
    bool operator==(const Closed&) const = default;
  };
  std::variant<Acquired, Wait, Closed> value;
  bool operator==(const Acquire&) const = default;
};

// The answer of window::arrive: accepted (with the new window) | overrun (the
// chunk came without credit; the caller's window is unchanged).
struct Arrival {
  struct Accepted {
    Window window;
    bool operator==(const Accepted&) const = default;
  };
  struct Overrun {
    bool operator==(const Overrun&) const = default;
  };
  std::variant<Accepted, Overrun> value;
  bool operator==(const Arrival&) const = default;
};

// The new window and the credit to send back now (0: send nothing).
struct Granted {
  Window window;
  Nat grant;
  bool operator==(const Granted&) const = default;
};

// The initial credit of a connection's streams: the smaller of the two offers
// (ours on a tie), absent when that is 0.
std::optional<Nat> negotiate(Nat ours, Nat theirs);

// The registered stream a CREDIT for `target` goes to, out of the request's
// registered stream ids: absent when it goes nowhere; present (holding the
// stream id, itself possibly absent) otherwise. A registered target goes to
// itself; an absent target goes to the only stream when exactly one is
// registered; an unregistered target is never redirected.
runtime::facade::OptionalOptionalText grant_target(List<std::optional<std::string>> streams,
                                                   std::optional<std::string> target);

namespace gate {
// A gate holding n credits, not closed.
Gate opened(Nat n);
// Takes n credits, all or nothing.
Acquire acquire(Gate gate, Nat n);
// Adds n credits; a closed gate drops them.
Gate grant(Gate gate, Nat n);
// Closes the gate; the first reason stays.
Gate close(Gate gate, std::string reason);
}  // namespace gate

namespace window {
// A window over n credits: open n, owed 0, threshold max(1, n / 2).
Window opened(Nat n);
// One chunk arrived.
Arrival arrive(Window window);
// One item consumed; credit goes back in batches of `threshold`.
Granted consume(Window window);
// A chunk folded into an item still being assembled: its credit goes back at
// once (grant 1).
Granted continued(Window window);
// Everything owed goes back (grant may be 0).
Granted flush(Window window);
}  // namespace window

}  // namespace formal::credit

namespace formal::runtime {

template <>
struct TarnType<credit::Gate> {
  static Obj into_tarn(credit::Gate gate);
  static credit::Gate from_tarn(Obj o);
};

template <>
struct TarnType<credit::Window> {
  static Obj into_tarn(credit::Window window);
  static credit::Window from_tarn(Obj o);
};

template <>
struct TarnType<credit::Acquire> {
  static credit::Acquire from_tarn(Obj o);
};

template <>
struct TarnType<credit::Arrival> {
  static credit::Arrival from_tarn(Obj o);
};

template <>
struct TarnType<credit::Granted> {
  static credit::Granted from_tarn(Obj o);
};

}  // namespace formal::runtime
