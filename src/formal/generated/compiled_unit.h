// A compiled Tarn unit: its run-once initialiser, its runtime exports and its
// one initialised declaration (IO.stdGenRef). One instance per unit tag:
// CompiledUnit<KestraneUnit>, CompiledUnit<TaggedUrnUnit>.
//
// Nothing runs at process start. Every native wrapper of a unit begins with
// ensure_initialized(), whose first call runs the initialiser:
//   1. registers the unit's own 28 core library functions as the runtime
//      exports (table order), and routes the panic reporter's lines through
//      the Tarn standard-error stream (io_eprintln), which those exports serve;
//   2. runs IO.stdGenRef's initialiser: 8 bytes from the random source
//      ("/dev/urandom"; see set_random_source_path), read as a little-endian
//      seed, become the generator (seed mod 2147483562 + 1,
//      (seed div 2147483562) mod 2147483398 + 1) in a new mutable reference;
//   3. keeps that reference, persistent, in the unit's IO.stdGenRef cell;
//   4. ends initialisation (clears INITIALIZING, starts the task manager once
//      per process).
// The unit's constants (closed terms) are not built here but on first use.
//
// Concurrent first callers wait for the one running the initialiser. When
// step 2 fails, the unit raises the panic
// "initialization of Tarn declaration 'IO.stdGenRef' failed: uncaught exception: <error text>";
// the guard stays failed for good, and ensure_initialized() ends the process
// with that text on standard error (exit status 1), on the first call and on
// every later one. The exports registered in step 1 stay registered; the other
// unit is not affected. initialize() reports the same outcome as a value.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <utility>

#include "common/fatal.h"
#include "formal/generated/codegen.h"
#include "formal/generated/core_byte_array.h"
#include "formal/generated/core_io_error.h"
#include "formal/generated/core_streams.h"
#include "formal/generated/unit_tags.h"
#include "formal/runtime/io_streams.h"
#include "formal/runtime/nat.h"
#include "formal/runtime/panic.h"
#include "formal/runtime/runtime_exports.h"
#include "formal/runtime/unit_guard.h"
#include "formal/runtime/unit_init.h"

namespace formal::generated {

template <typename Unit>
class CompiledUnit {
 public:
  using State = runtime::UnitGuard::State;

  // Returns once the unit is initialised (the first call runs the
  // initialiser); ends the process when the unit's initialisation failed.
  static void ensure_initialized() {
    if (guard_.state() == State::kDone) return;
    runtime::UnitGuard::Outcome outcome = initialize();
    if (!outcome) common::fatal(outcome.error().message);
  }

  // The guard's outcome, running the initialiser on the first call.
  static runtime::UnitGuard::Outcome initialize() { return guard_.run(&run_initializer); }

  static State state() { return guard_.state(); }
  // Callers waiting for the running initialiser (for tests).
  static int waiting() { return guard_.waiting(); }

  // The value of IO.stdGenRef (borrowed, persistent), or kEmptyObj before
  // the initialiser has set it.
  static Obj std_gen_ref() { return std_gen_ref_cell_.get(); }

  // Registers this unit's core library functions as the 28 runtime exports,
  // in table order (initialiser step 1).
  static void register_exports() {
    using runtime::exports::register_export;
    using E = CoreIoError<Unit>;
    using S = CoreStreams<Unit>;
    register_export("tarn_io_error_to_string", &E::to_string);
    register_export("tarn_stream_of_handle", &S::stream_of_handle);
    register_export("tarn_io_eprintln", &S::eprintln_aux);
    register_export("tarn_mk_io_user_error", &E::user_error);
    register_export("tarn_mk_io_error_eof", &E::mk_eof_error);
    register_export("tarn_mk_io_error_already_exists", &E::mk_already_exists);
    register_export("tarn_mk_io_error_already_exists_file", &E::mk_already_exists_file);
    register_export("tarn_mk_io_error_hardware_fault", &E::mk_hardware_fault);
    register_export("tarn_mk_io_error_illegal_operation", &E::mk_illegal_operation);
    register_export("tarn_mk_io_error_inappropriate_type", &E::mk_inappropriate_type);
    register_export("tarn_mk_io_error_inappropriate_type_file", &E::mk_inappropriate_type_file);
    register_export("tarn_mk_io_error_interrupted", &E::mk_interrupted);
    register_export("tarn_mk_io_error_invalid_argument", &E::mk_invalid_argument);
    register_export("tarn_mk_io_error_invalid_argument_file", &E::mk_invalid_argument_file);
    register_export("tarn_mk_io_error_no_file_or_directory", &E::mk_no_file_or_directory);
    register_export("tarn_mk_io_error_no_such_thing", &E::mk_no_such_thing);
    register_export("tarn_mk_io_error_no_such_thing_file", &E::mk_no_such_thing_file);
    register_export("tarn_mk_io_error_other_error", &E::mk_other_error);
    register_export("tarn_mk_io_error_permission_denied", &E::mk_permission_denied);
    register_export("tarn_mk_io_error_permission_denied_file", &E::mk_permission_denied_file);
    register_export("tarn_mk_io_error_protocol_error", &E::mk_protocol_error);
    register_export("tarn_mk_io_error_resource_busy", &E::mk_resource_busy);
    register_export("tarn_mk_io_error_resource_exhausted", &E::mk_resource_exhausted);
    register_export("tarn_mk_io_error_resource_exhausted_file", &E::mk_resource_exhausted_file);
    register_export("tarn_mk_io_error_resource_vanished", &E::mk_resource_vanished);
    register_export("tarn_mk_io_error_time_expired", &E::mk_time_expired);
    register_export("tarn_mk_io_error_unsatisfied_constraints", &E::mk_unsatisfied_constraints);
    register_export("tarn_mk_io_error_unsupported_operation", &E::mk_unsupported_operation);
  }

  // IO.stdGenRef's initialiser: an IO result holding a new mutable reference
  // to the generator seeded from the random source.
  static Obj std_gen_ref_initializer() {
    Obj read = runtime::read_random_bytes(runtime::random_source_path(), 8);
    if (runtime::tag_of(read) != 0) return read;
    Obj bytes = take_field(read, 0);
    const std::uint64_t seed = CoreByteArray<Unit>::to_u64_le(bytes);
    dec(bytes);
    Obj seed_nat = nat_of_u64(seed);
    Obj gen = mk_std_gen(seed_nat);
    dec(seed_nat);
    Obj result = ctor(0, 1);
    set(result, 0, runtime::alloc_ref(gen));
    return result;
  }

  // The generator of a seed (a natural, borrowed): constructor 0 holding
  // seed mod 2147483562 + 1 and (seed div 2147483562) mod 2147483398 + 1.
  static Obj mk_std_gen(Obj seed) {
    Obj q = runtime::tarn_nat_div(seed, box(2147483562));
    Obj s1 = runtime::tarn_nat_mod(seed, box(2147483562));
    Obj s2 = runtime::tarn_nat_mod(q, box(2147483398));
    dec(q);
    Obj gen = ctor(0, 2);
    set(gen, 0, plus_one(s1));
    set(gen, 1, plus_one(s2));
    return gen;
  }

 private:
  static Obj plus_one(Obj n) {
    Obj r = nat_add(n, box(1));
    dec(n);
    return r;
  }

  static runtime::UnitGuard::Outcome run_initializer() {
    register_exports();
    runtime::install_panic_line_writer(&runtime::io_eprintln);
    auto value = runtime::check_initializer(std_gen_ref_cell_.name(), std_gen_ref_initializer());
    if (!value) return common::err(runtime::UnitGuard::Failure{std::move(value).error()});
    std_gen_ref_cell_.set_obj(*value);
    runtime::end_initialization();
    return {};
  }

  static inline runtime::UnitGuard guard_;
  static inline runtime::InitCell std_gen_ref_cell_{"IO.stdGenRef"};
};

extern template class CompiledUnit<KestraneUnit>;
extern template class CompiledUnit<TaggedUrnUnit>;

}  // namespace formal::generated
