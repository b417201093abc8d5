/*
 * Maps errno values and negative error codes to message texts and IoErrorCtor choices by linear
 * search over constant tables. On the decoding path an errno first goes through errno_for_code and
 * is negated into a code; looking that code up negates it back for find_errno, and fixed_code_text
 * serves codes without an entry there. Compile-time checks reject a host whose errno values would
 * make the tables ambiguous. The tables are constexpr, so lookups need no lock and the returned
 * pointers and views stay valid until the process ends.
 */
#include "formal/runtime/io_error_codes.h"

#include <errno.h>

#include <array>
#include <utility>

namespace formal::runtime {
namespace {

// The # operator keeps the symbolic spelling while the first field gets the host's number, so on
// Linux the ENOENT row stores 2 and "ENOENT".
#define MAIN(name, ctor, text) \
  ErrnoEntry { name, #name, IoErrorCtor::ctor, text, false }
// Sets the fixed flag: uv_strerror passes over such an entry at first and gets its text through
// fixed_message, while the constructor is still taken from the entry.
#define FIXED(name, ctor, text) \
  ErrnoEntry { name, #name, IoErrorCtor::ctor, text, true }

// Row order does not affect lookups, because the values are checked to be distinct. A name outside
// an #ifdef must exist on every host, or the build fails.
constexpr ErrnoEntry kErrnoTable[] = {
    MAIN(ENOEXEC, kInvalidArgument, "exec format error"),
    MAIN(EBADF, kInvalidArgument, "bad file descriptor"),
    MAIN(EINVAL, kInvalidArgument, "invalid argument"),
    MAIN(ENOTSOCK, kInvalidArgument, "socket operation on non-socket"),
    MAIN(EDESTADDRREQ, kInvalidArgument, "destination address required"),
    MAIN(ENOTCONN, kInvalidArgument, "socket is not connected"),
    MAIN(ELOOP, kInvalidArgument, "too many symbolic links encountered"),
    MAIN(ENAMETOOLONG, kInvalidArgument, "name too long"),
    MAIN(EILSEQ, kInvalidArgument, "illegal byte sequence"),
    MAIN(EXDEV, kUnsupportedOperation, "cross-device link not permitted"),
    MAIN(ENODEV, kUnsupportedOperation, "no such device"),
    MAIN(ESPIPE, kUnsupportedOperation, "invalid seek"),
    MAIN(ERANGE, kUnsupportedOperation, "result too large"),
    MAIN(ENOPROTOOPT, kUnsupportedOperation, "protocol not available"),
    MAIN(ENOTSUP, kUnsupportedOperation, "operation not supported on socket"),
    MAIN(EAFNOSUPPORT, kUnsupportedOperation, "address family not supported"),
    MAIN(EADDRNOTAVAIL, kUnsupportedOperation, "address not available"),
    MAIN(ENOSYS, kUnsupportedOperation, "function not implemented"),
    MAIN(E2BIG, kResourceExhausted, "argument list too long"),
    MAIN(ENOMEM, kResourceExhausted, "not enough memory"),
    MAIN(ENFILE, kResourceExhausted, "file table overflow"),
    MAIN(EMFILE, kResourceExhausted, "too many open files"),
    MAIN(ENOSPC, kResourceExhausted, "no space left on device"),
    MAIN(EMLINK, kResourceExhausted, "too many links"),
    MAIN(EAGAIN, kResourceExhausted, "resource temporarily unavailable"),
    MAIN(EMSGSIZE, kResourceExhausted, "message too long"),
    MAIN(ENOBUFS, kResourceExhausted, "no buffer space available"),
    MAIN(ESRCH, kNoSuchThing, "no such process"),
    MAIN(ENXIO, kNoSuchThing, "no such device or address"),
    MAIN(ENETUNREACH, kNoSuchThing, "network is unreachable"),
    MAIN(ECONNREFUSED, kNoSuchThing, "connection refused"),
    MAIN(EHOSTUNREACH, kNoSuchThing, "host is unreachable"),
#ifdef ENODATA
    FIXED(ENODATA, kNoSuchThing, "no data available"),
#endif
    MAIN(EPERM, kPermissionDenied, "operation not permitted"),
    MAIN(EACCES, kPermissionDenied, "permission denied"),
    MAIN(EFBIG, kPermissionDenied, "file too large"),
    MAIN(EROFS, kPermissionDenied, "read-only file system"),
    MAIN(ECONNABORTED, kPermissionDenied, "software caused connection abort"),
    MAIN(EPROTOTYPE, kProtocolError, "protocol wrong type for socket"),
    MAIN(EPROTONOSUPPORT, kProtocolError, "protocol not supported"),
    MAIN(EPROTO, kProtocolError, "protocol error"),
    MAIN(EPIPE, kResourceVanished, "broken pipe"),
    MAIN(ENETDOWN, kResourceVanished, "network is down"),
    MAIN(ECONNRESET, kResourceVanished, "connection reset by peer"),
    MAIN(EBUSY, kResourceBusy, "resource busy or locked"),
    MAIN(ETXTBSY, kResourceBusy, "text file is busy"),
    MAIN(EADDRINUSE, kResourceBusy, "address already in use"),
    MAIN(ENOTDIR, kInappropriateType, "not a directory"),
    MAIN(EISDIR, kInappropriateType, "illegal operation on a directory"),
    MAIN(EEXIST, kAlreadyExists, "file already exists"),
    MAIN(EISCONN, kAlreadyExists, "socket is already connected"),
    MAIN(ENOTTY, kIllegalOperation, "inappropriate ioctl for device"),
    MAIN(ENOTEMPTY, kUnsatisfiedConstraints, "directory not empty"),
    MAIN(ENOENT, kNoFileOrDirectory, "no such file or directory"),
    MAIN(ETIMEDOUT, kTimeExpired, "connection timed out"),
    MAIN(EIO, kHardwareFault, "i/o error"),
    MAIN(EINTR, kInterrupted, "interrupted system call"),
    MAIN(EFAULT, kOtherError, "bad address in system call argument"),
    MAIN(EALREADY, kOtherError, "connection already in progress"),
    MAIN(ECANCELED, kOtherError, "operation canceled"),
    MAIN(EOVERFLOW, kOtherError, "value too large for defined data type"),
#ifdef EHOSTDOWN
    FIXED(EHOSTDOWN, kOtherError, "host is down"),
#endif
#ifdef ESHUTDOWN
    FIXED(ESHUTDOWN, kOtherError, "cannot send after transport endpoint shutdown"),
#endif
#ifdef ESOCKTNOSUPPORT
    FIXED(ESOCKTNOSUPPORT, kOtherError, "socket type not supported"),
#endif
#ifdef EFTYPE
    FIXED(EFTYPE, kOtherError, "inappropriate file type or format"),
#endif
};

#undef MAIN
#undef FIXED

// Errnos that take the code of another errno. On hosts where the two names
// share one value (EOPNOTSUPP and ENOTSUP on Linux) the rule maps a value to
// itself, which is harmless.
constexpr std::pair<int, int> kCodeOf[] = {
    {ECHILD, ESRCH},        {EDEADLK, EBUSY},        {EDOM, EINVAL},
#ifdef ENOSTR
    {ENOSTR, EINVAL},
#endif
    {EINPROGRESS, EISCONN}, {ENETRESET, ECONNRESET},
#ifdef ENOLINK
    {ENOLINK, ECONNRESET},
#endif
    {ENOLCK, EAGAIN},
#ifdef EIDRM
    {EIDRM, EPIPE},
#endif
#if defined(ENOMSG) && defined(ENODATA)
    {ENOMSG, ENODATA},
#endif
#ifdef EBADMSG
    {EBADMSG, EPROTO},
#endif
#ifdef ENOSR
    {ENOSR, ENOBUFS},
#endif
#ifdef ETIME
    {ETIME, ETIMEDOUT},
#endif
    {EOPNOTSUPP, ENOTSUP},
};

// Keys here are complete codes with their sign, unlike the positive errnos above, and the rows
// carry no constructor. A number without a row, such as -3012, gives no fixed text.
constexpr std::pair<int, std::string_view> kFixedCodes[] = {
    {-4095, "end of file"},
    {-4094, "unknown error"},
    {-4080, "invalid Unicode character"},
    {-4056, "machine is not on the network"},
    {-4030, "remote I/O error"},
    {-4023, "protocol driver not attached"},
    {-3000, "address family not supported"},
    {-3001, "temporary failure"},
    {-3002, "bad ai_flags value"},
    {-3003, "request canceled"},
    {-3004, "permanent failure"},
    {-3005, "ai_family not supported"},
    {-3006, "out of memory"},
    {-3007, "no address"},
    {-3008, "unknown node or service"},
    {-3009, "argument buffer overflow"},
    {-3010, "service not available for socket type"},
    {-3011, "socket type not supported"},
    {-3013, "invalid value for hints"},
    {-3014, "resolved protocol is unknown"},
};

// Being constexpr lets the static_assert checks below run the same search that find_errno uses at
// run time.
constexpr const ErrnoEntry* find_in_table(int errno_value) {
  for (const ErrnoEntry& e : kErrnoTable) {
    if (e.errno_value == errno_value) return &e;
  }
  return nullptr;
}

// Two names with one value would make the second entry unreachable and its
// text or constructor silently wrong on this host.
constexpr bool values_are_distinct() {
  for (std::size_t i = 0; i < std::size(kErrnoTable); ++i) {
    // Starting at i + 1 compares each pair once and keeps an entry from being matched with itself.
    for (std::size_t j = i + 1; j < std::size(kErrnoTable); ++j) {
      if (kErrnoTable[i].errno_value == kErrnoTable[j].errno_value) return false;
    }
  }
  return true;
}
static_assert(values_are_distinct(), "two errno names share a value on this host");

// A remapped errno must not have an entry of its own, or the entry would be
// dead; every target must have one.
constexpr bool remaps_are_consistent() {
  for (auto [from, to] : kCodeOf) {
    // Identity rows are exempt because their value rightly has an entry: on Linux both names of
    // the last row are 95.
    if (from != to && find_in_table(from) != nullptr) return false;
    // Without an entry for the target, the remapped errno would lose its constructor and decode as
    // kOtherError. This is why the ENOMSG row also depends on ENODATA being defined.
    if (find_in_table(to) == nullptr) return false;
  }
  return true;
}
static_assert(remaps_are_consistent(), "an errno remap conflicts with the errno table");

}  // namespace

std::span<const ErrnoEntry> errno_table() { return kErrnoTable; }

// Takes the positive errno, not the code: code -2 is looked up as 2. An errno remapped to a
// different value gives nullptr here, so errno_for_code has to be applied first.
const ErrnoEntry* find_errno(int errno_value) { return find_in_table(errno_value); }

// One step is enough: every target has a table entry and a source remapped to another value has
// none, so remaps cannot chain. On Linux ECHILD (10) becomes ESRCH (3), so the text is "no such
// process", while decode_io_error still hands 10 to the constructor.
int errno_for_code(int errno_value) {
  for (auto [from, to] : kCodeOf) {
    if (from == errno_value) return to;
  }
  // An errno without a row keeps its value, even one that the errno table does not list.
  return errno_value;
}

// Compares the signed code exactly: -4095 gives "end of file", 4095 gives nothing. A miss is
// nullopt, which lets uv_strerror go on to unknown_message.
std::optional<std::string_view> fixed_code_text(int code) {
  for (auto [c, text] : kFixedCodes) {
    if (c == code) return text;
  }
  return std::nullopt;
}

}  // namespace formal::runtime
