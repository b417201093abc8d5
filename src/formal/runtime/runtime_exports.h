// Runtime exports: the compiled Tarn definitions that this runtime calls back.
//
// The runtime never builds an IO.Error, a stream or an error text itself; each
// compiled unit carries its own copy of those definitions and registers them
// here, by name, when it initialises. The table below fixes the 28 names, their
// order and the kinds of their parameters; SLOTS holds one function address per
// entry, all empty at process start.
//
// Registering (unit initialisers only):
//
//   exports::register_export("tarn_io_error_to_string", &my_io_error_to_string);
//   exports::register_export("tarn_mk_io_error_eof", &my_mk_eof_error);
//   ... all 28, in table order ...
//
// A later registration of the same name replaces the earlier one (each unit
// registers all 28; both units' functions behave the same, so a slot simply
// holds the one registered last). An unknown name, or a function whose
// parameter kinds differ from the table's, ends the process with an internal
// panic. Every export returns an owned object; object arguments are consumed.
//
// Thread-safety: slots are stored with release ordering and read with acquire
// ordering, so a reader that sees a function sees everything its registering
// thread did before; registration and calls may run on any thread at any time.
// A reader that finds its slot empty ends the process with
// "the Tarn definition exported as `<name>` is not part of the compiled program".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "formal/runtime/object.h"

namespace formal::runtime {
namespace exports {

// Parameter kinds, coded as the export table codes them.
enum class ParamKind : std::uint8_t { kObject = 0, kU32 = 4 };

struct ExportEntry {
  std::string_view name;
  std::uint8_t num_params;
  ParamKind params[3];
};

// Slot indices, in table order.
enum class Slot : std::uint8_t {
  kIoErrorToString = 0,
  kStreamOfHandle,
  kIoEprintln,
  kMkIoUserError,
  kMkIoErrorEof,
  kAlreadyExists,
  kAlreadyExistsFile,
  kHardwareFault,
  kIllegalOperation,
  kInappropriateType,
  kInappropriateTypeFile,
  kInterrupted,
  kInvalidArgument,
  kInvalidArgumentFile,
  kNoFileOrDirectory,
  kNoSuchThing,
  kNoSuchThingFile,
  kOtherError,
  kPermissionDenied,
  kPermissionDeniedFile,
  kProtocolError,
  kResourceBusy,
  kResourceExhausted,
  kResourceExhaustedFile,
  kResourceVanished,
  kTimeExpired,
  kUnsatisfiedConstraints,
  kUnsupportedOperation,
};

constexpr std::size_t kNumExports = 28;

namespace detail {
constexpr ParamKind O = ParamKind::kObject;
constexpr ParamKind U = ParamKind::kU32;
constexpr ExportEntry obj(std::string_view n) { return {n, 1, {O, O, O}}; }
constexpr ExportEntry u32_obj(std::string_view n) { return {n, 2, {U, O, O}}; }
constexpr ExportEntry obj_u32_obj(std::string_view n) { return {n, 3, {O, U, O}}; }
}  // namespace detail

inline constexpr std::array<ExportEntry, kNumExports> kExportTable = {{
    detail::obj("tarn_io_error_to_string"),
    detail::obj("tarn_stream_of_handle"),
    detail::obj("tarn_io_eprintln"),
    detail::obj("tarn_mk_io_user_error"),
    detail::obj("tarn_mk_io_error_eof"),
    detail::u32_obj("tarn_mk_io_error_already_exists"),
    detail::obj_u32_obj("tarn_mk_io_error_already_exists_file"),
    detail::u32_obj("tarn_mk_io_error_hardware_fault"),
    detail::u32_obj("tarn_mk_io_error_illegal_operation"),
    detail::u32_obj("tarn_mk_io_error_inappropriate_type"),
    detail::obj_u32_obj("tarn_mk_io_error_inappropriate_type_file"),
    detail::obj_u32_obj("tarn_mk_io_error_interrupted"),
    detail::u32_obj("tarn_mk_io_error_invalid_argument"),
    detail::obj_u32_obj("tarn_mk_io_error_invalid_argument_file"),
    detail::obj_u32_obj("tarn_mk_io_error_no_file_or_directory"),
    detail::u32_obj("tarn_mk_io_error_no_such_thing"),
    detail::obj_u32_obj("tarn_mk_io_error_no_such_thing_file"),
    detail::u32_obj("tarn_mk_io_error_other_error"),
    detail::u32_obj("tarn_mk_io_error_permission_denied"),
    detail::obj_u32_obj("tarn_mk_io_error_permission_denied_file"),
    detail::u32_obj("tarn_mk_io_error_protocol_error"),
    detail::u32_obj("tarn_mk_io_error_resource_busy"),
    detail::u32_obj("tarn_mk_io_error_resource_exhausted"),
    detail::obj_u32_obj("tarn_mk_io_error_resource_exhausted_file"),
    detail::u32_obj("tarn_mk_io_error_resource_vanished"),
    detail::u32_obj("tarn_mk_io_error_time_expired"),
    detail::u32_obj("tarn_mk_io_error_unsatisfied_constraints"),
    detail::u32_obj("tarn_mk_io_error_unsupported_operation"),
}};

// The three calling forms of the exports, and the untyped address a slot holds.
using Address = void (*)();
using ObjFn = Obj (*)(Obj);
using U32ObjFn = Obj (*)(std::uint32_t, Obj);
using ObjU32ObjFn = Obj (*)(Obj, std::uint32_t, Obj);

// A compiled function together with the parameter kinds of its calling form.
class ExportFunction {
 public:
  ExportFunction(ObjFn fn);        // NOLINT(google-explicit-constructor)
  ExportFunction(U32ObjFn fn);     // NOLINT(google-explicit-constructor)
  ExportFunction(ObjU32ObjFn fn);  // NOLINT(google-explicit-constructor)

  Address address() const { return address_; }
  std::uint8_t num_params() const { return num_params_; }
  const ParamKind* params() const { return params_; }

 private:
  Address address_;
  std::uint8_t num_params_;
  ParamKind params_[3];
};

// Stores fn in the slot of the entry named name (the first entry whose name
// equals it byte for byte). Internal panics: "`<name>` is not an export the
// ferrow runtime calls" for a name the table lacks; "`<name>` is registered
// with parameters other than those the ferrow runtime passes" for a function of
// the wrong calling form (calling it would be undefined).
void register_export(std::string_view name, ExportFunction fn);

// The slot's function (acquire load), or null while the slot is empty.
Address slot_address(Slot slot);

// Calls the slot's function, one reader per calling form; an empty slot is the
// internal panic above. The form must be the slot's (anything else is
// unreachable).
Obj call_obj(Slot slot, Obj a);
Obj call_u32_obj(Slot slot, std::uint32_t n, Obj b);
Obj call_obj_u32_obj(Slot slot, Obj a, std::uint32_t n, Obj c);

}  // namespace exports

// The native text of an IO.Error (borrowed): the bytes of the string that
// `tarn_io_error_to_string` makes of it, without the terminating zero.
std::string io_error_to_string(Obj error);

}  // namespace formal::runtime
