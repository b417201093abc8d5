#include "formal/runtime/io_error.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "common/thread_annotations.h"
#include "formal/runtime/internal_panic.h"
#include "formal/runtime/io_error_codes.h"
#include "formal/runtime/runtime_exports.h"
#include "formal/runtime/tarn_string.h"

namespace formal::runtime {
namespace {

using exports::Slot;

// How a constructor takes its file name.
enum class FileForm : std::uint8_t {
  kNone,      // no file name
  kVariant,   // a plain export and a `_file` export
  kRequired,  // always a file name
};

struct CtorExports {
  std::string_view name;  // as in "an `IO.Error.<name>` error requires a file name"
  FileForm form;
  Slot plain;  // the only export of kNone and kRequired
  Slot file;   // kVariant only
};

CtorExports exports_of(IoErrorCtor ctor) {
  switch (ctor) {
    case IoErrorCtor::kInvalidArgument:
      return {"invalidArgument", FileForm::kVariant, Slot::kInvalidArgument,
              Slot::kInvalidArgumentFile};
    case IoErrorCtor::kUnsupportedOperation:
      return {"unsupportedOperation", FileForm::kNone, Slot::kUnsupportedOperation, {}};
    case IoErrorCtor::kResourceExhausted:
      return {"resourceExhausted", FileForm::kVariant, Slot::kResourceExhausted,
              Slot::kResourceExhaustedFile};
    case IoErrorCtor::kNoSuchThing:
      return {"noSuchThing", FileForm::kVariant, Slot::kNoSuchThing, Slot::kNoSuchThingFile};
    case IoErrorCtor::kPermissionDenied:
      return {"permissionDenied", FileForm::kVariant, Slot::kPermissionDenied,
              Slot::kPermissionDeniedFile};
    case IoErrorCtor::kProtocolError:
      return {"protocolError", FileForm::kNone, Slot::kProtocolError, {}};
    case IoErrorCtor::kResourceVanished:
      return {"resourceVanished", FileForm::kNone, Slot::kResourceVanished, {}};
    case IoErrorCtor::kResourceBusy:
      return {"resourceBusy", FileForm::kNone, Slot::kResourceBusy, {}};
    case IoErrorCtor::kInappropriateType:
      return {"inappropriateType", FileForm::kVariant, Slot::kInappropriateType,
              Slot::kInappropriateTypeFile};
    case IoErrorCtor::kAlreadyExists:
      return {"alreadyExists", FileForm::kVariant, Slot::kAlreadyExists, Slot::kAlreadyExistsFile};
    case IoErrorCtor::kIllegalOperation:
      return {"illegalOperation", FileForm::kNone, Slot::kIllegalOperation, {}};
    case IoErrorCtor::kUnsatisfiedConstraints:
      return {"unsatisfiedConstraints", FileForm::kNone, Slot::kUnsatisfiedConstraints, {}};
    case IoErrorCtor::kNoFileOrDirectory:
      return {"noFileOrDirectory", FileForm::kRequired, Slot::kNoFileOrDirectory, {}};
    case IoErrorCtor::kTimeExpired:
      return {"timeExpired", FileForm::kNone, Slot::kTimeExpired, {}};
    case IoErrorCtor::kHardwareFault:
      return {"hardwareFault", FileForm::kNone, Slot::kHardwareFault, {}};
    case IoErrorCtor::kInterrupted:
      return {"interrupted", FileForm::kRequired, Slot::kInterrupted, {}};
    case IoErrorCtor::kOtherError:
      return {"otherError", FileForm::kNone, Slot::kOtherError, {}};
  }
  tarn_internal_panic_unreachable();
}

// The entry whose code is `code`: codes are minus an errno value.
const ErrnoEntry* entry_of_code(int code) {
  if (code >= 0) return nullptr;
  return find_errno(-code);
}

// The message cache of unknown_message. Entries are never removed, and the
// strings live in map nodes that never move, so handed-out views stay valid.
class MessageCache {
 public:
  std::string_view get(int code) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, inserted] = messages_.try_emplace(code);
    if (inserted) it->second = "Unknown system error " + std::to_string(code);
    return it->second;
  }

 private:
  std::mutex mu_;
  std::unordered_map<int, std::string> messages_ GUARDED_BY(mu_);
};

MessageCache& message_cache() {
  // Never destroyed: texts may be handed out until the very end of the process.
  static MessageCache* cache = new MessageCache();
  return *cache;
}

}  // namespace

Obj io_ok_unit() {
  Obj r = tarn_alloc_ctor(0, 1, 0);
  ctor_set(r, 0, box(0));
  return r;
}

Obj io_error_result(const IoError& error, OptFileName file_name) {
  if (!error.has_errno()) {
    std::string message = "I/O error without an OS error code: ";
    message += error.description;
    tarn_internal_panic(message);
  }
  Obj e = decode_io_error(error.os_errno, file_name);
  Obj r = tarn_alloc_ctor(1, 1, 0);
  ctor_set(r, 0, e);
  return r;
}

Obj decode_io_error(int errno_value, OptFileName file_name) {
  return decode_uv_error_impl(-errno_for_code(errno_value), errno_value, file_name);
}

Obj decode_uv_error_impl(int code, int errno_value, OptFileName file_name) {
  Obj details = tarn_mk_string(uv_strerror(code));
  // The table is keyed by errno name, so any code it lists is a host errno;
  // no numeric range test is needed (this host's errnos pass 100).
  const ErrnoEntry* entry = entry_of_code(code);
  IoErrorCtor ctor = entry != nullptr ? entry->ctor : IoErrorCtor::kOtherError;
  CtorExports ex = exports_of(ctor);
  // EINTR or ENOENT without a file name (a signal while a panic message is
  // written, say) must not stop the process: it becomes IO.Error.otherError.
  if (ex.form == FileForm::kRequired && !file_name.has_value()) {
    ex = exports_of(IoErrorCtor::kOtherError);
  }
  auto number = static_cast<std::uint32_t>(errno_value);
  switch (ex.form) {
    case FileForm::kNone:
      return exports::call_u32_obj(ex.plain, number, details);
    case FileForm::kVariant:
      if (!file_name.has_value()) return exports::call_u32_obj(ex.plain, number, details);
      tarn_inc_ref(*file_name);
      return exports::call_obj_u32_obj(ex.file, *file_name, number, details);
    case FileForm::kRequired: {
      Obj name = required_fname(file_name, ex.name);
      tarn_inc_ref(name);
      return exports::call_obj_u32_obj(ex.plain, name, number, details);
    }
  }
  tarn_internal_panic_unreachable();
}

std::string_view uv_strerror(int code) {
  if (const ErrnoEntry* e = entry_of_code(code); e != nullptr && !e->fixed) return e->text;
  if (auto text = fixed_message(code)) return *text;
  return unknown_message(code);
}

std::optional<std::string_view> fixed_message(int code) {
  if (const ErrnoEntry* e = entry_of_code(code); e != nullptr && e->fixed) return e->text;
  return fixed_code_text(code);
}

std::string_view unknown_message(int code) { return message_cache().get(code); }

Obj required_fname(OptFileName file_name, std::string_view ctor_name) {
  if (!file_name.has_value()) {
    std::string message = "an `IO.Error.";
    message += ctor_name;
    message += "` error requires a file name";
    tarn_internal_panic(message);
  }
  return *file_name;
}

namespace io::mk {

Obj interrupted(Obj file_name, std::uint32_t errno_value, Obj details) {
  return exports::call_obj_u32_obj(Slot::kInterrupted, file_name, errno_value, details);
}
Obj no_file_or_directory(Obj file_name, std::uint32_t errno_value, Obj details) {
  return exports::call_obj_u32_obj(Slot::kNoFileOrDirectory, file_name, errno_value, details);
}
Obj other_error(std::uint32_t errno_value, Obj details) {
  return exports::call_u32_obj(Slot::kOtherError, errno_value, details);
}
Obj time_expired(std::uint32_t errno_value, Obj details) {
  return exports::call_u32_obj(Slot::kTimeExpired, errno_value, details);
}
Obj already_exists(std::uint32_t errno_value, Obj details) {
  return exports::call_u32_obj(Slot::kAlreadyExists, errno_value, details);
}
Obj hardware_fault(std::uint32_t errno_value, Obj details) {
  return exports::call_u32_obj(Slot::kHardwareFault, errno_value, details);
}
Obj illegal_operation(std::uint32_t errno_value, Obj details) {
  return exports::call_u32_obj(Slot::kIllegalOperation, errno_value, details);
}
Obj inappropriate_type(std::uint32_t errno_value, Obj details) {
  return exports::call_u32_obj(Slot::kInappropriateType, errno_value, details);
}
Obj unsatisfied_constraints(std::uint32_t errno_value, Obj details) {
  return exports::call_u32_obj(Slot::kUnsatisfiedConstraints, errno_value, details);
}

}  // namespace io::mk

}  // namespace formal::runtime
