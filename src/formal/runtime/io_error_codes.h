// The operating-system error table of the IO layer: for every errno this
// runtime knows, the IO.Error constructor it becomes and its message text.
//
// Errno values are the host's; the table is written with errno names, so each
// host gets its own numbers. An error code is minus an errno value (after the
// remapping below); besides those there are fixed codes that no errno produces
// (end of file, resolver failures, ...), which have texts but no constructor.
// Every function here is pure and thread-safe; returned texts are static.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace formal::runtime {

// The IO.Error constructors the runtime can choose for an error code.
enum class IoErrorCtor : std::uint8_t {
  kInvalidArgument,
  kUnsupportedOperation,
  kResourceExhausted,
  kNoSuchThing,
  kPermissionDenied,
  kProtocolError,
  kResourceVanished,
  kResourceBusy,
  kInappropriateType,
  kAlreadyExists,
  kIllegalOperation,
  kUnsatisfiedConstraints,
  kNoFileOrDirectory,
  kTimeExpired,
  kHardwareFault,
  kInterrupted,
  kOtherError,
};

struct ErrnoEntry {
  int errno_value;
  std::string_view name;  // the errno's macro name, e.g. "ENOENT"
  IoErrorCtor ctor;
  std::string_view text;
  // The text belongs to the fixed-message table rather than the main one.
  bool fixed;
};

// Every known errno, each value once (names that share a value on this host
// appear under one name only).
std::span<const ErrnoEntry> errno_table();

// The entry of an errno value, or null.
const ErrnoEntry* find_errno(int errno_value);

// The errno whose error code errno_value takes: ECHILD takes that of ESRCH,
// ETIME that of ETIMEDOUT, ...; an errno without such a rule is itself.
int errno_for_code(int errno_value);

// The texts of the codes that no errno produces (-4095 "end of file", ...).
std::optional<std::string_view> fixed_code_text(int code);

}  // namespace formal::runtime
