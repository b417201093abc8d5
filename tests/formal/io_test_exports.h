// Stand-ins for a compiled unit's runtime exports, so the IO layer can be
// driven without a compiled unit. The IO.Error values have the unit's layout:
// constructor index, object fields (optional file name where the constructor
// has one, then details), the errno as a 32-bit scalar after them. A test
// stream is constructor 0 holding just the handle object; the test
// `tarn_io_eprintln` writes through the current standard-error stream's
// handle, as the unit's own does.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "formal/runtime/io_error.h"
#include "formal/runtime/io_handle.h"
#include "formal/runtime/io_streams.h"
#include "formal/runtime/object.h"
#include "formal/runtime/runtime_exports.h"
#include "formal/runtime/tarn_string.h"

namespace formal::runtime::testing {

// Constructor indices of IO.Error.
enum IoErrorTag : std::uint8_t {
  // These values are the object tags themselves: make_error hands one straight to tarn_alloc_ctor.
  // Renumbering also breaks the range test in tag_has_optional_file, which needs 12 to 16 to stay
  // contiguous.
  kTagAlreadyExists = 0,
  kTagOtherError = 1,
  kTagResourceBusy = 2,
  kTagResourceVanished = 3,
  kTagUnsupportedOperation = 4,
  kTagHardwareFault = 5,
  kTagUnsatisfiedConstraints = 6,
  kTagIllegalOperation = 7,
  kTagProtocolError = 8,
  kTagTimeExpired = 9,
  kTagInterrupted = 10,
  kTagNoFileOrDirectory = 11,
  kTagInvalidArgument = 12,
  kTagPermissionDenied = 13,
  kTagResourceExhausted = 14,
  kTagInappropriateType = 15,
  kTagNoSuchThing = 16,
  kTagEof = 17,
  kTagUserError = 18,
};

// True for tag 0 and for 12 through 16, so 14 passes while 11 and 17 do not. In these constructors
// field 0 is either boxed zero or a one-field object wrapping the name.
inline bool tag_has_optional_file(std::uint8_t tag) {
  return tag == kTagAlreadyExists || (tag >= kTagInvalidArgument && tag <= kTagNoSuchThing);
}
// Tags 10 and 11 keep the name bare in field 0, so a reader must not unwrap it.
inline bool tag_has_required_file(std::uint8_t tag) {
  return tag == kTagInterrupted || tag == kTagNoFileOrDirectory;
}

// The details go into the last object field: tag 13 gets two fields with details in field 1, tag 1
// gets one field with details in field 0. For a constructor without a file field the file argument
// is dropped unreleased, so pass a scalar there, as mk_plain does.
inline Obj make_error(std::uint8_t tag, Obj file, std::uint32_t e, Obj details) {
  bool has_file = tag_has_optional_file(tag) || tag_has_required_file(tag);
  Obj o = tarn_alloc_ctor(tag, has_file ? 2 : 1, 4);
  unsigned i = 0;
  if (has_file) ctor_set(o, i++, file);
  ctor_set(o, i, details);
  // The errno goes right after the object fields, so its offset depends on the field count: 8 + 2
  // * 8 = 24 with a file, 16 without.
  std::memcpy(ctor_scalars(o), &e, 4);
  return o;
}

// (errno, details): the file name of a constructor that has one is absent.
template <std::uint8_t Tag>
Obj mk_plain(std::uint32_t e, Obj details) {
  return make_error(Tag, box(0), e, details);
}

// (file name, errno, details): optional file names are wrapped as present.
template <std::uint8_t Tag>
Obj mk_file(Obj file, std::uint32_t e, Obj details) {
  // For tag 12 the name is wrapped in a constructor 1 object first; for tag 11 it is stored as
  // given.
  if (tag_has_optional_file(Tag)) {
    Obj some = tarn_alloc_ctor(1, 1, 0);
    ctor_set(some, 0, file);
    file = some;
  }
  return make_error(Tag, file, e, details);
}

// What a test IO.Error holds.
struct ErrorView {
  std::uint8_t tag;
  std::uint32_t errno_value;
  bool has_file;
  std::string file;
  std::string details;
};

// The strings are copied out, so the view stays valid after the error is released. The error must
// be an object with an errno after its fields; boxed end of file and user errors have none, which
// is why test_error_to_string handles both before calling this.
inline ErrorView view_error(Obj error) {
  ErrorView v{tag_of(error), 0, false, {}, {}};
  unsigned i = 0;
  if (tag_has_optional_file(v.tag) || tag_has_required_file(v.tag)) {
    Obj f = ctor_get(error, i++);
    // A present name is unwrapped here. An absent one is boxed zero, fails is_object on both
    // checks and leaves has_file false.
    if (tag_has_optional_file(v.tag) && is_object(f)) f = ctor_get(f, 0);
    if (is_object(f)) {
      v.has_file = true;
      v.file = std::string(string_view_of(f));
    }
  }
  v.details = std::string(string_view_of(ctor_get(error, i)));
  std::memcpy(&v.errno_value, ctor_scalars(error), 4);
  return v;
}

// Consumes the error. A permission error with errno 13, file "a" and details "no" becomes "ctor 13
// errno 13 file a: no"; without the file that part vanishes.
inline Obj test_error_to_string(Obj error) {
  std::string text;
  if (is_scalar(error)) {
    text = "end of file";
  } else if (tag_of(error) == kTagUserError) {
    text = std::string(string_view_of(ctor_get(error, 0)));
  } else {
    ErrorView v = view_error(error);
    text = "ctor " + std::to_string(v.tag) + " errno " + std::to_string(v.errno_value) +
           (v.has_file ? " file " + v.file : std::string()) + ": " + v.details;
  }
  // Must follow the building of the text, which reads strings inside the error.
  tarn_dec_ref(error);
  return tarn_mk_string(text);
}

inline Obj test_stream_of_handle(Obj handle) {
  Obj stream = tarn_alloc_ctor(0, 1, 0);
  ctor_set(stream, 0, handle);
  return stream;
}

// The handle of a test stream (borrowed).
inline Handle& stream_handle(Obj stream) { return *handle_of(ctor_get(stream, 0)); }

inline Obj test_io_eprintln(Obj text) {
  std::string line(string_view_of(text));
  line += '\n';
  // The line already holds its own copy, so the text can go before the write.
  tarn_dec_ref(text);
  Obj stream = get_stream(2);
  Obj result;
  {
    // The lock lives in an inner block so that it is dropped before the stream reference that
    // keeps the handle in use is released.
    HandleLock lock = stream_handle(stream).lock();
    auto written = lock->write(line);
    result = written ? io_ok_unit() : io_error_result(written.error(), std::nullopt);
  }
  tarn_dec_ref(stream);
  return result;
}

inline Obj test_user_error(Obj message) {
  Obj o = tarn_alloc_ctor(kTagUserError, 1, 0);
  ctor_set(o, 0, message);
  return o;
}

// A constructor without fields is a boxed scalar rather than an object, so this error is
// recognised by is_scalar and not by tag_of.
inline Obj test_eof_error(Obj unit) {
  tarn_dec_ref(unit);
  return box(kTagEof);
}

// Registers every export as a unit initialiser does, in table order.
inline void register_test_exports() {
  using exports::register_export;
  register_export("tarn_io_error_to_string", &test_error_to_string);
  register_export("tarn_stream_of_handle", &test_stream_of_handle);
  register_export("tarn_io_eprintln", &test_io_eprintln);
  register_export("tarn_mk_io_user_error", &test_user_error);
  register_export("tarn_mk_io_error_eof", &test_eof_error);
  register_export("tarn_mk_io_error_already_exists", &mk_plain<kTagAlreadyExists>);
  register_export("tarn_mk_io_error_already_exists_file", &mk_file<kTagAlreadyExists>);
  register_export("tarn_mk_io_error_hardware_fault", &mk_plain<kTagHardwareFault>);
  register_export("tarn_mk_io_error_illegal_operation", &mk_plain<kTagIllegalOperation>);
  register_export("tarn_mk_io_error_inappropriate_type", &mk_plain<kTagInappropriateType>);
  register_export("tarn_mk_io_error_inappropriate_type_file", &mk_file<kTagInappropriateType>);
  // A required file name leaves no plain variant, so this export uses mk_file although its name
  // lacks the _file suffix; the same holds for no_file_or_directory.
  register_export("tarn_mk_io_error_interrupted", &mk_file<kTagInterrupted>);
  register_export("tarn_mk_io_error_invalid_argument", &mk_plain<kTagInvalidArgument>);
  register_export("tarn_mk_io_error_invalid_argument_file", &mk_file<kTagInvalidArgument>);
  register_export("tarn_mk_io_error_no_file_or_directory", &mk_file<kTagNoFileOrDirectory>);
  register_export("tarn_mk_io_error_no_such_thing", &mk_plain<kTagNoSuchThing>);
  register_export("tarn_mk_io_error_no_such_thing_file", &mk_file<kTagNoSuchThing>);
  register_export("tarn_mk_io_error_other_error", &mk_plain<kTagOtherError>);
  register_export("tarn_mk_io_error_permission_denied", &mk_plain<kTagPermissionDenied>);
  register_export("tarn_mk_io_error_permission_denied_file", &mk_file<kTagPermissionDenied>);
  register_export("tarn_mk_io_error_protocol_error", &mk_plain<kTagProtocolError>);
  register_export("tarn_mk_io_error_resource_busy", &mk_plain<kTagResourceBusy>);
  register_export("tarn_mk_io_error_resource_exhausted", &mk_plain<kTagResourceExhausted>);
  register_export("tarn_mk_io_error_resource_exhausted_file", &mk_file<kTagResourceExhausted>);
  register_export("tarn_mk_io_error_resource_vanished", &mk_plain<kTagResourceVanished>);
  register_export("tarn_mk_io_error_time_expired", &mk_plain<kTagTimeExpired>);
  register_export("tarn_mk_io_error_unsatisfied_constraints",
                  &mk_plain<kTagUnsatisfiedConstraints>);
  register_export("tarn_mk_io_error_unsupported_operation", &mk_plain<kTagUnsupportedOperation>);
}

}  // namespace formal::runtime::testing
