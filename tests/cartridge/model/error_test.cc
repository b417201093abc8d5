/*
 * These tests pin down the error type shared by the model code: its display texts, and the
 * questions callers ask to decide what to do next. Those are whether a failure may be retried,
 * whether a write or a read was refused by the system, and whether files already fetched should be
 * kept. The answers must come from what an error carries, such as a system error code or a
 * transfer fault, and not from its wording, so several tables pair a telling text with no code
 * behind it. The last tests check that wrapped errors keep their value, that the variant order is
 * stable, and that an error can move to another thread.
 */
#include "cartridge/model/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace cartridge {
namespace {

using E = VantorelError;

// Ties the retry answer to the same row as the text, so a kind of error listed here is checked for
// both at once.
struct DisplayCase {
  VantorelError error;
  std::string text;
  bool retryable;
};

std::vector<DisplayCase> display_cases() {
  // Includes edge values that formatting could spoil: the largest 64-bit byte count, a count of 0,
  // a path with a space, and a timeout of 0 seconds, which is still retryable. A policy refusal is
  // the one row printed without a prefix of its own. HTTP errors share one prefix but differ in
  // the retry answer: Timeout and Connect may be retried, Other may not.
  return {
      {E::ModelNotFound{"vo:a/b"}, "Model 'vo:a/b' not found in repository", false},
      {E::ModelNotAvailable{"vo:a/b"}, "Model 'vo:a/b' not available locally", false},
      {E::DownloadFailed{"vo:a/b", "disk gone"}, "Failed to download model 'vo:a/b': disk gone",
       false},
      {E::DownloadInterrupted{"vo:a/b"}, "Download of model 'vo:a/b' was interrupted", true},
      {E::FileSystem{"x"}, "File system error: x", false},
      {E::InsufficientDiskSpace{"/tmp/my cache", 18446744073709551615ull, 0},
       "Insufficient disk space at /tmp/my cache: needed 18446744073709551615 bytes, only 0 "
       "bytes available",
       false},
      {E::Network{"reset"}, "Network error: reset", true},
      {PolicyRefusal{true, "the network policy is 'offline', which does not allow reaching x"},
       "the network policy is 'offline', which does not allow reaching x", false},
      {E::Configuration{"bad"}, "Configuration error: bad", false},
      {E::ChecksumMismatch{"a.gguf", "00ff", "ff00"},
       "Checksum verification failed for 'a.gguf': expected 00ff, got ff00", false},
      {E::RepositoryError{"boom"}, "Repository error: boom", false},
      {E::AuthenticationRequired{"a/b", "401"}, "Authentication required for 'a/b': 401", false},
      {E::NotFoundOrGated{"a/b"},
       "'a/b' is not on Vezivir Orur, or is private or gated: without a token Vezivir Orur "
       "answers both the same way (401). Check the name; if it is right, pass a token in the "
       "cap's vo_token argument.",
       false},
      {E::AccessForbidden{"a/b", "gated"}, "Access forbidden for 'a/b': gated", false},
      {E::Serialization{"s"}, "Serialization error: s", false},
      {E::InvalidModelName{"n", "r"}, "Invalid model name 'n': r", false},
      {E::Timeout{0}, "Operation timed out after 0 seconds", true},
      {E::Timeout{1234567}, "Operation timed out after 1234567 seconds", true},
      {IoError(std::error_code(ENOENT, std::system_category()), "No such file or directory"),
       "I/O error: No such file or directory", false},
      {HttpError{HttpError::Kind::Timeout, "timed out"}, "HTTP error: timed out", true},
      {HttpError{HttpError::Kind::Connect, "refused"}, "HTTP error: refused", true},
      {HttpError{HttpError::Kind::Other, "bad body"}, "HTTP error: bad body", false},
      {JsonError{"missing field `x`"}, "JSON error: missing field `x`", false},
      {E::RepositoryNotFound{"other"}, "Repository with prefix 'other' not found", false},
      {ModelSpecError::empty_repo_prefix(),
       "Model spec error: Model spec repository prefix cannot be empty", false},
  };
}

TEST(VantorelErrorTest, DisplayTextsAndRetryability) {
  for (const auto& c : display_cases()) {
    // Non-fatal checks, so one changed text does not hide the rows after it.
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.is_retryable(), c.retryable) << c.text;
  }
}

// A download that fails for lack of room, or because the cache would not take
// a write (read-only, another user's), keeps what it fetched: the class is
// told by the system error, never by the text, and is no retryable failure.
TEST(VantorelErrorTest, RefusedWritesAreToldByTheSystemError) {
  // Builds a code in the system category, the one in which a number is an errno value. The same
  // number in another category means something else.
  const auto sys = [](int e) { return std::error_code(e, std::system_category()); };
  // The two flags are not independent: a row with out_of_space set also has write_refused set,
  // since a full disk is one of the ways a write is refused. A read-only mount or a missing
  // permission sets only the second.
  struct Case {
    const char* name;
    VantorelError error;
    bool out_of_space;
    bool write_refused;
  };
  // The rows cover every route by which a code can arrive: a file system error, an I/O error, a
  // repository error, and the free-space check, which needs no code. Codes from the generic
  // category count as well as system ones. The counterexamples are an unrelated errno such as EIO,
  // a text that says the disk is full with no code behind it, and the numbers of ENOSPC and EACCES
  // placed in the future category.
  const std::vector<Case> cases = {
      {"refused by the free-space check", E::InsufficientDiskSpace{"/c", 300, 200}, true, true},
      {"write on a full disk", fs_error("Failed to write x", sys(ENOSPC)), true, true},
      {"write over quota", fs_error("Failed to write x", sys(EDQUOT)), true, true},
      {"generic category", fs_error("x", std::make_error_code(std::errc::no_space_on_device)), true,
       true},
      {"io error on a full disk", IoError::from_errno(ENOSPC), true, true},
      {"write on a read-only mount", fs_error("Failed to write x", sys(EROFS)), false, true},
      {"no permission", fs_error("Failed to write x", sys(EACCES)), false, true},
      {"operation not permitted", fs_error("Failed to write x", sys(EPERM)), false, true},
      {"generic read-only", fs_error("x", std::make_error_code(std::errc::read_only_file_system)),
       false, true},
      {"io error without permission", IoError::from_errno(EACCES), false, true},
      {"repository error on a full disk", repository_error("vo-vek failed", sys(ENOSPC)), true,
       true},
      {"repository error without permission", repository_error("vo-vek failed", sys(EACCES)),
       false, true},
      {"repository error without a system error", repository_error("vo-vek failed"), false,
       false},
      {"other system error", fs_error("Failed to write x", sys(EIO)), false, false},
      {"no system error", E::FileSystem{"No space left on device"}, false, false},
      {"no system error, read-only text", E::FileSystem{"Read-only file system"}, false, false},
      {"io error", IoError::from_errno(EIO), false, false},
      {"another category's 28", fs_error("x", std::error_code(ENOSPC, std::future_category())),
       false, false},
      {"another category's 13", fs_error("x", std::error_code(EACCES, std::future_category())),
       false, false},
      {"network", E::Network{"reset"}, false, false},
      {"checksum", E::ChecksumMismatch{"a", "b", "c"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.is_out_of_space(), c.out_of_space);
    EXPECT_EQ(c.error.is_write_refused(), c.write_refused);
    // Files are kept for either of two reasons. The network row is no refused write but is
    // retryable, so its files stay; the checksum row is neither, so they do not.
    EXPECT_EQ(c.error.keeps_fetched_files(), c.write_refused || c.error.is_retryable());
    // Refused writes and retryable failures must not overlap, because trying again at once would
    // meet the same full disk or missing permission.
    if (c.write_refused) {
      EXPECT_FALSE(c.error.is_retryable());
    }
  }
  // The code is carried beside the message and adds nothing to it, so the text reads the same as
  // for an error without one.
  EXPECT_EQ(fs_error("Failed to write x", sys(ENOSPC)).to_string(),
            "File system error: Failed to write x");
}

// A repository error whose transfer met what may pass (a failing answer worth
// asking again, the service out of reach, a time-out) is transient, as a
// network error is, and keeps what the download fetched: told by what it
// carries beside its text, never by the text, which stays as it was.
TEST(VantorelErrorTest, RepositoryErrorsOfATransferThatMayPassAreTransient) {
  using K = TransferFault::Kind;
  // The text itself mentions a 503 on purpose. Rows that carry no fault use it too and must still
  // come out as not transient, which would fail if the class were read from the words.
  const std::string text =
      "vo-vek failed while downloading o/m/f: File reconstruction error: CAS Client Error: "
      "Request error: HTTP status server error (503 Service Unavailable)";
  struct Case {
    const char* name;
    VantorelError error;
    bool transient;
  };
  // The second argument is the system error, left empty here, and the third is the transfer fault.
  // Only a kStatus fault has a number, 503 or 429 in these rows; the other kinds leave it empty.
  // The last two rows check that leaving the fault out and passing std::nullopt mean the same.
  const std::vector<Case> cases = {
      {"a 503", repository_error(text, {}, TransferFault{K::kStatus, 503}), true},
      {"a 429", repository_error(text, {}, TransferFault{K::kStatus, 429}), true},
      {"the service out of reach", repository_error(text, {}, TransferFault{K::kUnreachable, {}}),
       true},
      {"a time-out", repository_error(text, {}, TransferFault{K::kTimeout, {}}), true},
      {"nothing carried", repository_error(text), false},
      {"nothing carried, none met", repository_error(text, {}, std::nullopt), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows must print the same text, so the fault can be seen only through the answers below
    // and not in the message.
    EXPECT_EQ(c.error.to_string(), "Repository error: " + text);
    EXPECT_EQ(c.error.is_retryable(), c.transient);
    EXPECT_EQ(c.error.keeps_fetched_files(), c.transient);
    // A passing fault keeps the files through the retry answer alone. It must not be taken for a
    // refused write, which is never retryable.
    EXPECT_FALSE(c.error.is_write_refused());
  }
}

// A read the system refuses (another user's file or folder) is told by the
// system error alone: no other failure, nor a text that looks like one, is.
TEST(VantorelErrorTest, RefusedReadsAreToldByTheSystemError) {
  const auto sys = [](int e) { return std::error_code(e, std::system_category()); };
  // One flag is enough here, as a refused read has no finer class in the way a full disk is one
  // for writes.
  struct Case {
    const char* name;
    VantorelError error;
    bool read_refused;
  };
  // Only EACCES and EPERM count, in the system category or as the generic equivalent. EROFS and
  // ENOSPC, which mark a refused write in the earlier table, are false here because neither stands
  // in the way of reading. EISDIR and ELOOP also make a read fail, but for the shape of the path
  // and not for a lack of permission.
  const std::vector<Case> cases = {
      {"no permission", fs_error("Failed to read x", sys(EACCES)), true},
      {"operation not permitted", fs_error("Failed to read x", sys(EPERM)), true},
      {"generic category", fs_error("x", std::make_error_code(std::errc::permission_denied)), true},
      {"io error without permission", IoError::from_errno(EACCES), true},
      {"repository error without permission", repository_error("x", sys(EPERM)), true},
      {"a directory in a file's place", fs_error("Failed to read x", sys(EISDIR)), false},
      {"a loop of links", fs_error("Failed to read x", sys(ELOOP)), false},
      {"read-only mount", fs_error("Failed to read x", sys(EROFS)), false},
      {"full disk", fs_error("Failed to read x", sys(ENOSPC)), false},
      {"io error", IoError::from_errno(EIO), false},
      {"no system error, permission text", E::FileSystem{"EACCES: Permission denied"}, false},
      {"another category's 13", fs_error("x", std::error_code(EACCES, std::future_category())),
       false},
      {"parse failure", E::Json{JsonError{"expected value"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.is_read_refused(), c.read_refused);
  }
}

TEST(VantorelErrorTest, WrappedErrorsKeepTheirValue) {
  // The narrower error converts without naming a variant, and the conversion has to choose
  // InvalidSpec. The original must then be reachable through get_if and equal to a freshly built
  // one, so nothing is flattened into text on the way.
  VantorelError spec = ModelSpecError::invalid_format("x");
  ASSERT_TRUE(spec.is<E::InvalidSpec>());
  EXPECT_EQ(spec.get_if<E::InvalidSpec>()->error, ModelSpecError::invalid_format("x"));

  // Whether a policy was given at all is kept as a flag, so a caller can tell a missing policy
  // from one that says no.
  VantorelError policy = PolicyRefusal{false, "no network policy has been given"};
  ASSERT_TRUE(policy.is<E::PolicyRefused>());
  EXPECT_FALSE(policy.get_if<E::PolicyRefused>()->refusal.policy_given);

  VantorelError io = IoError::from_errno(EACCES);
  ASSERT_TRUE(io.is<E::Io>());
  EXPECT_EQ(io.get_if<E::Io>()->error.code.value(), EACCES);
  // The expected text is taken from the system category and not written out, because the wording
  // for an errno value depends on the platform.
  EXPECT_EQ(io.to_string(),
            "I/O error: " + std::error_code(EACCES, std::system_category()).message());
}

// The index is the position of the alternative in the declaration. Adding or moving one before the
// last of these shifts the numbers; spot checks at 0, 7, 16 and 21 catch that along most of the
// range.
TEST(VantorelErrorTest, VariantsKeepDeclaredOrder) {
  EXPECT_EQ(VantorelError(E::ModelNotFound{"m"}).index(), 0u);
  EXPECT_EQ(VantorelError(PolicyRefusal{}).index(), 7u);
  EXPECT_EQ(VantorelError(E::Timeout{1}).index(), 16u);
  EXPECT_EQ(VantorelError(ModelSpecError::empty_model_name()).index(), 21u);
}

TEST(VantorelErrorTest, MovesAcrossThreads) {
  VantorelError e = E::DownloadFailed{"m", "r"};
  std::string seen;
  // The error is moved into the thread's closure, which then owns it, while seen is captured by
  // reference and must outlive the thread. The join comes before the comparison, so the write to
  // seen is complete when it is read.
  std::thread t([err = std::move(e), &seen] { seen = err.to_string(); });
  t.join();
  EXPECT_EQ(seen, "Failed to download model 'm': r");
}

}  // namespace
}  // namespace cartridge
