// IO.Error, one copy per unit (CoreIoError<KestraneUnit>,
// CoreIoError<TaggedUrnUnit>): its constructor functions, which the runtime
// calls through its export slots, and its text form (IO.Error.toString).
//
// Layout: constructor index; object fields in order (an optional or plain file
// name where the constructor has one, then the details text, or the message
// of a user error); every constructor with an error number keeps it as an
// unsigned 32-bit scalar after the object fields. End of input is the boxed
// scalar 17. An optional value is the boxed scalar 0 when absent and
// constructor 1 holding the value when present.
//
// Every function consumes its object arguments unless documented otherwise
// and returns a new (owned) object. Runs on the calling thread; the constants
// are persistent.
#pragma once

#include <cstdint>
#include <cstring>

#include "formal/generated/closed_text.h"
#include "formal/generated/codegen.h"
#include "formal/generated/core_nat_repr.h"
#include "formal/generated/unit_tags.h"
#include "formal/runtime/tarn_type.h"

namespace formal::generated {

// Constructor indices of IO.Error.
enum IoErrorIndex : std::uint8_t {
  kIoAlreadyExists = 0,
  kIoOtherError = 1,
  kIoResourceBusy = 2,
  kIoResourceVanished = 3,
  kIoUnsupportedOperation = 4,
  kIoHardwareFault = 5,
  kIoUnsatisfiedConstraints = 6,
  kIoIllegalOperation = 7,
  kIoProtocolError = 8,
  kIoTimeExpired = 9,
  kIoInterrupted = 10,
  kIoNoFileOrDirectory = 11,
  kIoInvalidArgument = 12,
  kIoPermissionDenied = 13,
  kIoResourceExhausted = 14,
  kIoInappropriateType = 15,
  kIoNoSuchThing = 16,
  kIoEof = 17,
  kIoUserError = 18,
};

// Constructors whose first field is an optional file name.
constexpr bool io_error_has_optional_file(std::uint8_t index) {
  return index == kIoAlreadyExists || (index >= kIoInvalidArgument && index <= kIoNoSuchThing);
}
// Constructors whose first field is a file name.
constexpr bool io_error_has_file(std::uint8_t index) {
  return index == kIoInterrupted || index == kIoNoFileOrDirectory;
}

template <typename Unit>
struct CoreIoError {
  // ---- Constructor functions ----

  // IO.userError: constructor 18 holding the message.
  static Obj user_error(Obj message) {
    Obj e = ctor(kIoUserError, 1);
    set(e, 0, message);
    return e;
  }
  // IO.Error.mkEofError: end of input; the unit argument is released.
  static Obj mk_eof_error(Obj unit) {
    dec(unit);
    return box(kIoEof);
  }

  static Obj mk_already_exists(std::uint32_t code, Obj details) {
    return make_plain(kIoAlreadyExists, code, details);
  }
  static Obj mk_already_exists_file(Obj name, std::uint32_t code, Obj details) {
    return make_file(kIoAlreadyExists, name, code, details);
  }
  static Obj mk_other_error(std::uint32_t code, Obj details) {
    return make_plain(kIoOtherError, code, details);
  }
  static Obj mk_resource_busy(std::uint32_t code, Obj details) {
    return make_plain(kIoResourceBusy, code, details);
  }
  static Obj mk_resource_vanished(std::uint32_t code, Obj details) {
    return make_plain(kIoResourceVanished, code, details);
  }
  static Obj mk_unsupported_operation(std::uint32_t code, Obj details) {
    return make_plain(kIoUnsupportedOperation, code, details);
  }
  static Obj mk_hardware_fault(std::uint32_t code, Obj details) {
    return make_plain(kIoHardwareFault, code, details);
  }
  static Obj mk_unsatisfied_constraints(std::uint32_t code, Obj details) {
    return make_plain(kIoUnsatisfiedConstraints, code, details);
  }
  static Obj mk_illegal_operation(std::uint32_t code, Obj details) {
    return make_plain(kIoIllegalOperation, code, details);
  }
  static Obj mk_protocol_error(std::uint32_t code, Obj details) {
    return make_plain(kIoProtocolError, code, details);
  }
  static Obj mk_time_expired(std::uint32_t code, Obj details) {
    return make_plain(kIoTimeExpired, code, details);
  }
  static Obj mk_interrupted(Obj name, std::uint32_t code, Obj details) {
    return make_file(kIoInterrupted, name, code, details);
  }
  static Obj mk_no_file_or_directory(Obj name, std::uint32_t code, Obj details) {
    return make_file(kIoNoFileOrDirectory, name, code, details);
  }
  static Obj mk_invalid_argument(std::uint32_t code, Obj details) {
    return make_plain(kIoInvalidArgument, code, details);
  }
  static Obj mk_invalid_argument_file(Obj name, std::uint32_t code, Obj details) {
    return make_file(kIoInvalidArgument, name, code, details);
  }
  static Obj mk_permission_denied(std::uint32_t code, Obj details) {
    return make_plain(kIoPermissionDenied, code, details);
  }
  static Obj mk_permission_denied_file(Obj name, std::uint32_t code, Obj details) {
    return make_file(kIoPermissionDenied, name, code, details);
  }
  static Obj mk_resource_exhausted(std::uint32_t code, Obj details) {
    return make_plain(kIoResourceExhausted, code, details);
  }
  static Obj mk_resource_exhausted_file(Obj name, std::uint32_t code, Obj details) {
    return make_file(kIoResourceExhausted, name, code, details);
  }
  static Obj mk_inappropriate_type(std::uint32_t code, Obj details) {
    return make_plain(kIoInappropriateType, code, details);
  }
  static Obj mk_inappropriate_type_file(Obj name, std::uint32_t code, Obj details) {
    return make_file(kIoInappropriateType, name, code, details);
  }
  static Obj mk_no_such_thing(std::uint32_t code, Obj details) {
    return make_plain(kIoNoSuchThing, code, details);
  }
  static Obj mk_no_such_thing_file(Obj name, std::uint32_t code, Obj details) {
    return make_file(kIoNoSuchThing, name, code, details);
  }

  // ---- Text form ----

  // IO.Error.toString of error (consumed).
  static Obj to_string(Obj error) {
    if (is_scalar(error)) {
      if (unbox(error) != kIoEof) runtime::invalid_constructor_tag(unbox(error), "IO.Error");
      return to_string_closed[15].get();
    }
    const std::uint8_t index = runtime::tag_of(error);
    if (index == kIoUserError) return take_field(error, 0);
    if (index > kIoNoSuchThing) runtime::invalid_constructor_tag(index, "IO.Error");
    const bool has_name_field = io_error_has_optional_file(index) || io_error_has_file(index);
    Obj name_field = has_name_field ? get(error, 0) : box(0);
    // The file name, borrowed from the error; box(0) when absent.
    Obj name = io_error_has_optional_file(index) && is_object(name_field) ? get(name_field, 0)
               : io_error_has_file(index)                                 ? name_field
                                                                          : box(0);
    Obj details = get(error, has_name_field ? 1 : 0);
    const std::uint32_t code = error_number(error);
    Obj text;
    switch (index) {
      case kIoOtherError:
        text = other_error_to_string(inc(details), code, kNone);
        break;
      case kIoHardwareFault:
        text = other_error_to_string(gist(4), code, kNone);
        break;
      case kIoUnsatisfiedConstraints:
        text = other_error_to_string(gist(5), code, kNone);
        break;
      case kIoInterrupted:
        text = fopen_error_to_string(gist(9), name, code, some(inc(details)));
        break;
      case kIoNoFileOrDirectory:
        text = fopen_error_to_string(gist(10), name, code, kNone);
        break;
      case kIoPermissionDenied:
        text = is_object(name) ? fopen_error_to_string(inc(details), name, code, kNone)
                               : other_error_to_string(inc(details), code, kNone);
        break;
      default:
        // The gist names the constructor; the details follow it.
        text = is_object(name)
                   ? fopen_error_to_string(gist_of(index), name, code, some(inc(details)))
                   : other_error_to_string(gist_of(index), code, some(inc(details)));
        break;
    }
    dec(error);
    return text;
  }

  // IO.Error.fopenErrorToString: lower(gist) + " (error code: " + code
  // [+ ", " + lower(details)] + ")\n  file: " + name. gist and the optional
  // details are consumed, name is borrowed.
  static Obj fopen_error_to_string(Obj gist_text, Obj name, std::uint32_t code, Obj details) {
    Obj s = with_code_and_details(gist_text, code, details);
    s = runtime::tarn_string_append(s, fopen_closed[1].get());
    return runtime::tarn_string_append(s, name);
  }

  // IO.Error.otherErrorToString: lower(gist) + " (error code: " + code
  // [+ ", " + lower(details)] + ")". gist and the optional details are
  // consumed.
  static Obj other_error_to_string(Obj gist_text, std::uint32_t code, Obj details) {
    Obj s = with_code_and_details(gist_text, code, details);
    return runtime::tarn_string_append(s, other_closed_0.get());
  }

  // The text with its first character in lower case when that is an ASCII
  // capital letter; anything else unchanged. text is consumed.
  static Obj lower_first(Obj text) {
    if (runtime::string_size(text) < 2) return text;
    const char first = runtime::string_bytes(text)[0];
    if (first < 'A' || first > 'Z') return text;
    return runtime::tarn_string_utf8_set(text, static_cast<std::uint32_t>(first) + 32);
  }

  // IO.Error.toString closed terms 0 to 15.
  static inline ClosedTerm to_string_closed[16] = {
      ClosedTerm{&build_text<"already exists">},
      ClosedTerm{&build_text<"resource busy">},
      ClosedTerm{&build_text<"resource vanished">},
      ClosedTerm{&build_text<"unsupported operation">},
      ClosedTerm{&build_text<"hardware fault">},
      ClosedTerm{&build_text<"directory not empty">},
      ClosedTerm{&build_text<"illegal operation">},
      ClosedTerm{&build_text<"protocol error">},
      ClosedTerm{&build_text<"time expired">},
      ClosedTerm{&build_text<"interrupted system call">},
      ClosedTerm{&build_text<"no such file or directory">},
      ClosedTerm{&build_text<"invalid argument">},
      ClosedTerm{&build_text<"resource exhausted">},
      ClosedTerm{&build_text<"inappropriate type">},
      ClosedTerm{&build_text<"no such thing">},
      ClosedTerm{&build_text<"end of file">},
  };
  // IO.Error.fopenErrorToString closed terms 0 to 2.
  static inline ClosedTerm fopen_closed[3] = {
      ClosedTerm{&build_text<" (error code: ">},
      ClosedTerm{&build_text<")\n  file: ">},
      ClosedTerm{&build_text<", ">},
  };
  // IO.Error.otherErrorToString closed term 0.
  static inline ClosedTerm other_closed_0{&build_text<")">};

 private:
  static Obj make(std::uint8_t index, Obj name, std::uint32_t code, Obj details) {
    const bool has_name = name != kEmptyObj;
    Obj e = ctor(index, has_name ? 2 : 1, sizeof code);
    if (has_name) set(e, 0, name);
    set(e, has_name ? 1 : 0, details);
    std::memcpy(runtime::ctor_scalars(e), &code, sizeof code);
    return e;
  }
  // (code, details): a constructor with an optional file name gets none.
  static Obj make_plain(std::uint8_t index, std::uint32_t code, Obj details) {
    return make(index, io_error_has_optional_file(index) ? kNone : kEmptyObj, code, details);
  }
  // (file name, code, details): an optional file name is present.
  static Obj make_file(std::uint8_t index, Obj name, std::uint32_t code, Obj details) {
    return make(index, io_error_has_optional_file(index) ? some(name) : name, code, details);
  }

  static std::uint32_t error_number(Obj error) {
    std::uint32_t code;
    std::memcpy(&code, runtime::ctor_scalars(error), sizeof code);
    return code;
  }

  static Obj gist(unsigned i) { return to_string_closed[i].get(); }

  // The gist of the constructors whose text is their gist and their details.
  static Obj gist_of(std::uint8_t index) {
    switch (index) {
      case kIoAlreadyExists:
        return gist(0);
      case kIoResourceBusy:
        return gist(1);
      case kIoResourceVanished:
        return gist(2);
      case kIoUnsupportedOperation:
        return gist(3);
      case kIoIllegalOperation:
        return gist(6);
      case kIoProtocolError:
        return gist(7);
      case kIoTimeExpired:
        return gist(8);
      case kIoInvalidArgument:
        return gist(11);
      case kIoResourceExhausted:
        return gist(12);
      case kIoInappropriateType:
        return gist(13);
      case kIoNoSuchThing:
        return gist(14);
      default:
        runtime::invalid_constructor_tag(index, "IO.Error");
    }
  }

  // lower(gist) + " (error code: " + code [+ ", " + lower(details)].
  static Obj with_code_and_details(Obj gist_text, std::uint32_t code, Obj details) {
    Obj s = runtime::tarn_string_append(lower_first(gist_text), fopen_closed[0].get());
    Obj digits = CoreNatRepr<Unit>::repr_fast(box(code));
    s = runtime::tarn_string_append(s, digits);
    dec(digits);
    if (is_object(details)) {
      s = runtime::tarn_string_append(s, fopen_closed[2].get());
      Obj lowered = lower_first(inc(get(details, 0)));
      s = runtime::tarn_string_append(s, lowered);
      dec(lowered);
    }
    dec(details);
    return s;
  }
};

extern template struct CoreIoError<KestraneUnit>;
extern template struct CoreIoError<TaggedUrnUnit>;

}  // namespace formal::generated
