/*
 * Checks how errno values and other error codes become error objects with a constructor tag, a
 * number, a text and sometimes a file name. A list of errnos drives the main test through a helper
 * that builds an error, reads it and releases it, and a second test holds that list against the
 * errno table itself. Later tests cover codes outside that table, the stored texts of unknown
 * codes, ok and error results, and the failures that end the process. Errors are reference
 * counted, so the tests release what they create and check that borrowed objects keep their count.
 */
#include "formal/runtime/io_error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>

#include "formal/runtime/io_error_codes.h"
#include "formal/runtime/runtime_exports.h"
#include "formal/runtime/tarn_string.h"
#include "io_test_exports.h"
#include "runtime_fixture.h"

namespace formal::runtime {
namespace {

using testing::ErrorView;
using testing::view_error;

// How a constructor treats a file name: kNone drops it, kVariant works with or without one, and
// kRequired can't be built without one.
enum FileForm { kNone, kVariant, kRequired };

// One expected mapping. The tag is the one used when a file name is given; without a name, a
// kRequired row ends up under the other-error tag instead.
struct ErrnoCase {
  const char* name;
  int errno_value;
  std::uint8_t tag;
  FileForm form;
  const char* text;
};

// The # operator takes the argument before macro expansion, so C(EACCES, ...) stores the text
// "EACCES" next to the platform's number for it. Names that some platforms lack are wrapped in
// #ifdef in the list.
#define C(name, tag, form, text) \
  ErrnoCase { #name, name, testing::tag, form, text }

// Every errno by name, remapped ones (ECHILD, ETIME, ...) listed under the
// constructor and text of the errno whose code they take.
const ErrnoCase kErrnoCases[] = {
    C(ENOEXEC, kTagInvalidArgument, kVariant, "exec format error"),
    C(EBADF, kTagInvalidArgument, kVariant, "bad file descriptor"),
    C(EINVAL, kTagInvalidArgument, kVariant, "invalid argument"),
    C(EDOM, kTagInvalidArgument, kVariant, "invalid argument"),
#ifdef ENOSTR
    C(ENOSTR, kTagInvalidArgument, kVariant, "invalid argument"),
#endif
    C(ENOTSOCK, kTagInvalidArgument, kVariant, "socket operation on non-socket"),
    C(EDESTADDRREQ, kTagInvalidArgument, kVariant, "destination address required"),
    C(ENOTCONN, kTagInvalidArgument, kVariant, "socket is not connected"),
    C(ELOOP, kTagInvalidArgument, kVariant, "too many symbolic links encountered"),
    C(ENAMETOOLONG, kTagInvalidArgument, kVariant, "name too long"),
    C(EILSEQ, kTagInvalidArgument, kVariant, "illegal byte sequence"),
    C(EXDEV, kTagUnsupportedOperation, kNone, "cross-device link not permitted"),
    C(ENODEV, kTagUnsupportedOperation, kNone, "no such device"),
    C(ESPIPE, kTagUnsupportedOperation, kNone, "invalid seek"),
    C(ERANGE, kTagUnsupportedOperation, kNone, "result too large"),
    C(ENOPROTOOPT, kTagUnsupportedOperation, kNone, "protocol not available"),
    C(ENOTSUP, kTagUnsupportedOperation, kNone, "operation not supported on socket"),
    C(EOPNOTSUPP, kTagUnsupportedOperation, kNone, "operation not supported on socket"),
    C(EAFNOSUPPORT, kTagUnsupportedOperation, kNone, "address family not supported"),
    C(EADDRNOTAVAIL, kTagUnsupportedOperation, kNone, "address not available"),
    C(ENOSYS, kTagUnsupportedOperation, kNone, "function not implemented"),
    C(E2BIG, kTagResourceExhausted, kVariant, "argument list too long"),
    C(ENOMEM, kTagResourceExhausted, kVariant, "not enough memory"),
    C(ENFILE, kTagResourceExhausted, kVariant, "file table overflow"),
    C(EMFILE, kTagResourceExhausted, kVariant, "too many open files"),
    C(ENOSPC, kTagResourceExhausted, kVariant, "no space left on device"),
    C(EMLINK, kTagResourceExhausted, kVariant, "too many links"),
    C(EAGAIN, kTagResourceExhausted, kVariant, "resource temporarily unavailable"),
    C(ENOLCK, kTagResourceExhausted, kVariant, "resource temporarily unavailable"),
    C(EMSGSIZE, kTagResourceExhausted, kVariant, "message too long"),
    C(ENOBUFS, kTagResourceExhausted, kVariant, "no buffer space available"),
#ifdef ENOSR
    C(ENOSR, kTagResourceExhausted, kVariant, "no buffer space available"),
#endif
    C(ESRCH, kTagNoSuchThing, kVariant, "no such process"),
    C(ECHILD, kTagNoSuchThing, kVariant, "no such process"),
    C(ENXIO, kTagNoSuchThing, kVariant, "no such device or address"),
    C(ENETUNREACH, kTagNoSuchThing, kVariant, "network is unreachable"),
    C(ECONNREFUSED, kTagNoSuchThing, kVariant, "connection refused"),
    C(EHOSTUNREACH, kTagNoSuchThing, kVariant, "host is unreachable"),
#ifdef ENODATA
    C(ENODATA, kTagNoSuchThing, kVariant, "no data available"),
#endif
#ifdef ENOMSG
    C(ENOMSG, kTagNoSuchThing, kVariant, "no data available"),
#endif
    C(EPERM, kTagPermissionDenied, kVariant, "operation not permitted"),
    C(EACCES, kTagPermissionDenied, kVariant, "permission denied"),
    C(EFBIG, kTagPermissionDenied, kVariant, "file too large"),
    C(EROFS, kTagPermissionDenied, kVariant, "read-only file system"),
    C(ECONNABORTED, kTagPermissionDenied, kVariant, "software caused connection abort"),
    C(EPROTOTYPE, kTagProtocolError, kNone, "protocol wrong type for socket"),
    C(EPROTONOSUPPORT, kTagProtocolError, kNone, "protocol not supported"),
    C(EPROTO, kTagProtocolError, kNone, "protocol error"),
#ifdef EBADMSG
    C(EBADMSG, kTagProtocolError, kNone, "protocol error"),
#endif
    C(EPIPE, kTagResourceVanished, kNone, "broken pipe"),
#ifdef EIDRM
    C(EIDRM, kTagResourceVanished, kNone, "broken pipe"),
#endif
    C(ENETDOWN, kTagResourceVanished, kNone, "network is down"),
    C(ECONNRESET, kTagResourceVanished, kNone, "connection reset by peer"),
    C(ENETRESET, kTagResourceVanished, kNone, "connection reset by peer"),
#ifdef ENOLINK
    C(ENOLINK, kTagResourceVanished, kNone, "connection reset by peer"),
#endif
    C(EBUSY, kTagResourceBusy, kNone, "resource busy or locked"),
    C(EDEADLK, kTagResourceBusy, kNone, "resource busy or locked"),
    C(ETXTBSY, kTagResourceBusy, kNone, "text file is busy"),
    C(EADDRINUSE, kTagResourceBusy, kNone, "address already in use"),
    C(ENOTDIR, kTagInappropriateType, kVariant, "not a directory"),
    C(EISDIR, kTagInappropriateType, kVariant, "illegal operation on a directory"),
    C(EEXIST, kTagAlreadyExists, kVariant, "file already exists"),
    C(EISCONN, kTagAlreadyExists, kVariant, "socket is already connected"),
    C(EINPROGRESS, kTagAlreadyExists, kVariant, "socket is already connected"),
    C(ENOTTY, kTagIllegalOperation, kNone, "inappropriate ioctl for device"),
    C(ENOTEMPTY, kTagUnsatisfiedConstraints, kNone, "directory not empty"),
    C(ENOENT, kTagNoFileOrDirectory, kRequired, "no such file or directory"),
    C(ETIMEDOUT, kTagTimeExpired, kNone, "connection timed out"),
#ifdef ETIME
    C(ETIME, kTagTimeExpired, kNone, "connection timed out"),
#endif
    C(EIO, kTagHardwareFault, kNone, "i/o error"),
    C(EINTR, kTagInterrupted, kRequired, "interrupted system call"),
    C(EFAULT, kTagOtherError, kNone, "bad address in system call argument"),
    C(EALREADY, kTagOtherError, kNone, "connection already in progress"),
    C(ECANCELED, kTagOtherError, kNone, "operation canceled"),
    C(EOVERFLOW, kTagOtherError, kNone, "value too large for defined data type"),
#ifdef EHOSTDOWN
    C(EHOSTDOWN, kTagOtherError, kNone, "host is down"),
#endif
#ifdef ESHUTDOWN
    C(ESHUTDOWN, kTagOtherError, kNone, "cannot send after transport endpoint shutdown"),
#endif
#ifdef ESOCKTNOSUPPORT
    C(ESOCKTNOSUPPORT, kTagOtherError, kNone, "socket type not supported"),
#endif
#ifdef EFTYPE
    C(EFTYPE, kTagOtherError, kNone, "inappropriate file type or format"),
#endif
};

#undef C

class IoErrorTest : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    // The errors in these tests are built and printed through exported functions, and this
    // registers the test versions of them, so it has to happen before a test decodes anything.
    testing::register_test_exports();
    RuntimeTest::SetUp();
  }

  // Decodes and reads back the error built by the test constructors.
  static ErrorView decode(int errno_value, std::optional<std::string> file) {
    // Without a file, name is only a placeholder: it is neither passed on nor released.
    Obj name = file ? tarn_mk_string(*file) : kEmptyObj;
    Obj error = decode_io_error(errno_value, file ? OptFileName(name) : std::nullopt);
    // The view has to be read while the error is still alive. The error is released before the
    // count check below, because it may hold its own reference to the name.
    ErrorView v = view_error(error);
    tarn_dec_ref(error);
    if (file) {
      // Borrowed: the caller's reference is still the only one left.
      EXPECT_EQ(ref_count(name), 1);
      tarn_dec_ref(name);
    }
    return v;
  }
};

TEST_F(IoErrorTest, EveryErrnoGetsItsConstructorTextAndOwnNumber) {
  for (const ErrnoCase& c : kErrnoCases) {
    SCOPED_TRACE(c.name);
    ErrorView plain = decode(c.errno_value, std::nullopt);
    // Without a file name, the constructors that need one fall back to the
    // other-error constructor instead of stopping the process.
    int expected_tag = c.form == kRequired ? int{testing::kTagOtherError} : int{c.tag};
    EXPECT_EQ(int{plain.tag}, expected_tag);
    // Errnos that share a constructor and text still keep their own number: ENOLCK reads like
    // EAGAIN but must report ENOLCK.
    EXPECT_EQ(plain.errno_value, static_cast<std::uint32_t>(c.errno_value));
    EXPECT_EQ(plain.details, c.text);
    EXPECT_FALSE(plain.has_file);

    ErrorView named = decode(c.errno_value, "data/model.bin");
    EXPECT_EQ(int{named.tag}, int{c.tag});
    EXPECT_EQ(named.errno_value, static_cast<std::uint32_t>(c.errno_value));
    EXPECT_EQ(named.details, c.text);
    // For a kNone row such as EPIPE the name is accepted but does not show up in the error.
    EXPECT_EQ(named.has_file, c.form != kNone);
    if (c.form != kNone) {
      EXPECT_EQ(named.file, "data/model.bin");
    }
  }
}

TEST_F(IoErrorTest, CasesCoverTheWholeTable) {
  std::set<std::string> named;
  for (const ErrnoCase& c : kErrnoCases) named.insert(c.name);
  // The check goes one way: each table entry needs a row in the list above, so a new entry without
  // a row fails here. Extra rows are not noticed by this test.
  for (const ErrnoEntry& e : errno_table()) EXPECT_TRUE(named.count(std::string(e.name))) << e.name;
}

TEST_F(IoErrorTest, UnknownErrnoIsOtherErrorWithTheCodeInItsText) {
  // An errno that the table does not have. The text shows the negated value, so where ENOTBLK is
  // 15 it ends in -15, while the number field keeps the positive 15.
  ErrorView v = decode(ENOTBLK, std::nullopt);
  EXPECT_EQ(v.tag, testing::kTagOtherError);
  EXPECT_EQ(v.errno_value, static_cast<std::uint32_t>(ENOTBLK));
  EXPECT_EQ(v.details, "Unknown system error -" + std::to_string(ENOTBLK));
  EXPECT_FALSE(v.has_file);
}

TEST_F(IoErrorTest, ErrorCodesOutsideTheErrnoTable) {
  struct CodeCase {
    int code;
    std::string text;
  };
  // -3012 falls in a gap between known codes and gets the generic text. The value 7 is E2BIG on
  // Linux and macOS, but errnos are only recognised in negated form, so it is unknown here as
  // well.
  const CodeCase cases[] = {
      {-4095, "end of file"},
      {-4080, "invalid Unicode character"},
      {-3000, "address family not supported"},
      {-3011, "socket type not supported"},
      {-3014, "resolved protocol is unknown"},
      {-3012, "Unknown system error -3012"},
      {0, "Unknown system error 0"},
      {7, "Unknown system error 7"},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(uv_strerror(c.code), c.text);
    // The code picks the text and the second argument is stored as the number. Passing the
    // unrelated 99 shows that the number is not derived from the code.
    Obj error = decode_uv_error_impl(c.code, 99, std::nullopt);
    ErrorView v = view_error(error);
    tarn_dec_ref(error);
    EXPECT_EQ(v.tag, testing::kTagOtherError);
    EXPECT_EQ(v.errno_value, 99u);
    EXPECT_EQ(v.details, c.text);
  }
  // A code of 0 or above never picks an errno's constructor.
  Obj error = decode_uv_error_impl(EACCES, EACCES, std::nullopt);
  EXPECT_EQ(tag_of(error), testing::kTagOtherError);
  tarn_dec_ref(error);
}

TEST_F(IoErrorTest, FixedMessagesHoldOnlyTheirCodes) {
  EXPECT_EQ(fixed_message(-4094), "unknown error");
#ifdef ENODATA
  EXPECT_EQ(fixed_message(-ENODATA), "no data available");
#endif
  EXPECT_EQ(fixed_message(-EHOSTDOWN), "host is down");
  // An empty result does not mean the code has no text. EACCES has one, but it comes from
  // elsewhere, and a caller of fixed_message has to handle that.
  EXPECT_EQ(fixed_message(-EACCES), std::nullopt);
  EXPECT_EQ(fixed_message(-3012), std::nullopt);
}

TEST_F(IoErrorTest, UnknownMessagesAreFormattedOncePerCode) {
  std::string_view first = unknown_message(-123456);
  std::string_view from_thread;
  // The view is written by the other thread and read only after the join, so the two threads don't
  // race on it.
  std::thread t([&] { from_thread = unknown_message(-123456); });
  t.join();
  EXPECT_EQ(first, "Unknown system error -123456");
  // Compares addresses, not just text: both threads must get the same stored string, so the store
  // is shared between threads rather than kept per thread.
  EXPECT_EQ(first.data(), from_thread.data());
  EXPECT_EQ(unknown_message(-123457), "Unknown system error -123457");
  // The first view is read again after another code has been added. Stored texts must therefore
  // stay where they are, or views handed out earlier would dangle.
  EXPECT_EQ(first, "Unknown system error -123456");
}

TEST_F(IoErrorTest, ResultsWrapValueOrError) {
  Obj ok = io_ok_unit();
  // An ok result has tag 0 and a single field, the unit value as a boxed 0. An error result has
  // tag 1 with the error object in field 0.
  EXPECT_EQ(tag_of(ok), 0);
  EXPECT_EQ(num_objs_of(ok), 1);
  EXPECT_EQ(ctor_get(ok, 0), box(0));
  tarn_dec_ref(ok);

  Obj name = tarn_mk_string("/etc/shadow");
  Obj failed = io_error_result(IoError::from_errno(EACCES), name);
  EXPECT_EQ(tag_of(failed), 1);
  // The error is borrowed from the result and goes away with it, so only the result is released
  // below. The name was borrowed by the call and is released separately.
  ErrorView v = view_error(ctor_get(failed, 0));
  EXPECT_EQ(v.tag, testing::kTagPermissionDenied);
  EXPECT_EQ(v.file, "/etc/shadow");
  EXPECT_EQ(v.details, "permission denied");
  tarn_dec_ref(failed);
  tarn_dec_ref(name);
}

TEST_F(IoErrorTest, ErrorTextComesFromTheExportedToString) {
  Obj error = decode_io_error(EACCES, std::nullopt);
  // The "ctor ... errno ..." wording belongs to the registered test function. Seeing it here shows
  // that the text is fetched through the export and not put together by the runtime itself.
  EXPECT_EQ(io_error_to_string(error),
            "ctor 13 errno " + std::to_string(EACCES) + ": permission denied");
  // Borrowed: still ours to release.
  EXPECT_EQ(ref_count(error), 1);
  tarn_dec_ref(error);
}

TEST_F(IoErrorTest, ConstructorHelpersPassTheirArgumentsThrough) {
  Obj name = tarn_mk_string("f");
  // Both strings are handed over to the new error, which is why name is not released separately
  // afterwards.
  Obj error = io::mk::interrupted(name, 4, tarn_mk_string("why"));
  ErrorView v = view_error(error);
  tarn_dec_ref(error);
  EXPECT_EQ(v.tag, testing::kTagInterrupted);
  EXPECT_EQ(v.file, "f");
  EXPECT_EQ(v.errno_value, 4u);
  EXPECT_EQ(v.details, "why");

  // These constructors share one signature, number and text without a file name, so a table can
  // cover them. For already_exists and inappropriate_type this is the variant used when no name is
  // known.
  struct Plain {
    Obj (*fn)(std::uint32_t, Obj);
    std::uint8_t tag;
  };
  const Plain plain[] = {
      {io::mk::other_error, testing::kTagOtherError},
      {io::mk::time_expired, testing::kTagTimeExpired},
      {io::mk::already_exists, testing::kTagAlreadyExists},
      {io::mk::hardware_fault, testing::kTagHardwareFault},
      {io::mk::illegal_operation, testing::kTagIllegalOperation},
      {io::mk::inappropriate_type, testing::kTagInappropriateType},
      {io::mk::unsatisfied_constraints, testing::kTagUnsatisfiedConstraints},
  };
  for (const Plain& p : plain) {
    // A new string is made for each call because the error takes it over and frees it when
    // released.
    Obj e = p.fn(7, tarn_mk_string("d"));
    EXPECT_EQ(tag_of(e), p.tag);
    tarn_dec_ref(e);
  }
  // Here the file name comes first and is mandatory, so this constructor doesn't fit the table
  // above.
  Obj e = io::mk::no_file_or_directory(tarn_mk_string("g"), 2, tarn_mk_string("d"));
  EXPECT_EQ(view_error(e).file, "g");
  tarn_dec_ref(e);
}

// Asking for a name that is missing ends the process, unlike decoding, which falls back to an
// other-error. The constructor's name is part of the message, and its dots are escaped because the
// expected text is a regular expression.
TEST(IoErrorDeathTest, RequiredFileNameMissing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(required_fname(std::nullopt, "interrupted"), ::testing::ExitedWithCode(1),
              "^INTERNAL PANIC: an `IO\\.Error\\.interrupted` error requires a file name\n$");
  EXPECT_EXIT(required_fname(std::nullopt, "noFileOrDirectory"), ::testing::ExitedWithCode(1),
              "^INTERNAL PANIC: an `IO\\.Error\\.noFileOrDirectory` error requires a file name\n$");
}

TEST(IoErrorDeathTest, ErrorWithoutErrno) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An errno of 0 stands for a failure that the system gave no code for. No error object can be
  // built from it, so the process ends and the message carries the description instead.
  EXPECT_EXIT(io_error_result(IoError{0, "write accepted no bytes"}, std::nullopt),
              ::testing::ExitedWithCode(1),
              "^INTERNAL PANIC: I/O error without an OS error code: write accepted no bytes\n$");
}

}  // namespace
}  // namespace formal::runtime
