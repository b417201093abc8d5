// The download engine's error texts and how they sort into VekError kinds.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "vek/core/data_hash.h"
#include "vek/data/data_error.h"
#include "vek/data/file_reconstruction_error.h"
#include "vek/data/vek_error.h"

namespace vek::data {
namespace {

// Stands in for the CAS client's error, which sorts itself.
class FakeClientError final : public ClientFailure {
 public:
  // The test picks the kind freely, so a conversion that yields this kind must have asked the
  // error itself and not derived it from the text.
  FakeClientError(std::string text, VekError::Kind kind) : text_(std::move(text)), kind_(kind) {}
  std::string to_string() const override { return text_; }
  std::string debug() const override { return "Fake(" + text_ + ")"; }
  // Hands on the bare text, without the "Client error: " prefix that DataError shows in front of
  // it.
  VekError to_vek_error() const override { return VekError(kind_, text_); }

 private:
  std::string text_;
  VekError::Kind kind_;
};

// Unlike the client error it supplies no kind; the conversion to VekError takes that from the Auth
// variant that holds it.
class FakeAuthError final : public AuthFailure {
 public:
  std::string to_string() const override { return "token expired"; }
  std::string debug() const override { return "Expired"; }
};

// Obtains the error by making a real parse fail. The text must therefore not be a valid hash: the
// expectation does not stop the function, and the error is read either way.
core::DataHashError parse_failure(const std::string& text) {
  auto parsed = core::DataHash::from_hex(text);
  EXPECT_FALSE(parsed.ok());
  return parsed.error();
}

// The cases must stand in the order of the variant's alternatives, because each position is
// compared with the error's index. A new alternative needs its case at the matching place.
TEST(DataErrorTest, EveryVariantShowsItsText) {
  struct Case {
    DataError error;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({DataError::FileQueryPolicy{"p"}, "File query policy configuration error: p"});
  cases.push_back({DataError::CasConfig{"c"}, "CAS configuration error: c"});
  cases.push_back({DataError::ShardConfig{"s"}, "Shard configuration error: s"});
  cases.push_back({DataError::DeduplicationConfig{"d"}, "Deduplication configuration error: d"});
  cases.push_back({DataError::CleanTask{"c"}, "Clean task error: c"});
  cases.push_back({DataError::UploadTask{"u"}, "Upload task error: u"});
  cases.push_back({DataError::Internal{"i"}, "Internal error: i"});
  cases.push_back({DataError::Synchronization{"s"}, "Synchronization error: s"});
  cases.push_back({ChannelRecvError{}, "Channel error: receiving on a closed channel"});
  cases.push_back(
      {core::CoreError(core::CoreError::HashMismatch{}), "Core structures error: Hash mismatch"});
  // The pointer is converted to the const base type that the variant stores. The kind given here
  // has no influence on the text.
  cases.push_back({std::shared_ptr<const ClientFailure>(std::make_shared<FakeClientError>(
                       "Invalid range", VekError::Kind::kConfiguration)),
                   "Client error: Invalid range"});
  cases.push_back(
      {runtime::JoinError::cancelled(), "Subtask scheduling error: task was cancelled"});
  cases.push_back({Utf8Error{"bad byte"}, "Non-small file not cleaned: bad byte"});
  cases.push_back({core::IoError{core::IoErrorKind::kOther, "disk gone"}, "I/O error: disk gone"});
  cases.push_back({DataError::HashNotFound{}, "Hash not found"});
  cases.push_back({DataError::Parameter{"p"}, "Parameter error: p"});
  // Shown without a prefix of its own: the parse error's text, including the rejected input,
  // passes through as it is.
  cases.push_back({parse_failure("xyz"), "Unable to parse string as hex hash value (got 'xyz')"});
  cases.push_back({DataError::DeprecatedFeature{"f"}, "Deprecated feature: f"});
  cases.push_back({DataError::InvalidOperation{"FileDownloadSession already finalized"},
                   "Invalid operation: FileDownloadSession already finalized"});
  // The first number is the expected size and the second the downloaded one; two different values
  // make a swap visible.
  cases.push_back({DataError::FileSizeMismatch{10, 7},
                   "File size mismatch: expected 10 bytes but downloaded 7 bytes"});
  cases.push_back(
      {DataError::Auth{std::make_shared<FakeAuthError>()}, "Auth error: token expired"});
  cases.push_back(
      {utils::FairSemaphore::AcquireError::kClosed, "Permit acquisition error: semaphore closed"});
  // Prefixes stack: the inner error shows "Internal Error: x" and the data error puts its own
  // prefix in front.
  cases.push_back(
      {FileReconstructionError::internal("x"), "File reconstruction error: Internal Error: x"});
  cases.push_back({runtime::RuntimeError::other("r"), "Runtime error: r"});
  // Ties the table to the type: an alternative added to the variant fails here until it gets a
  // case. It is an ASSERT because the index checks below mean little with an incomplete table.
  ASSERT_EQ(cases.size(), std::variant_size_v<DataError::Variant>);
  for (size_t i = 0; i < cases.size(); ++i) {
    // Pins the order of the alternatives as well as their texts, so reordering the variant is
    // caught too.
    EXPECT_EQ(cases[i].error.index(), i);
    EXPECT_EQ(cases[i].error.to_string(), cases[i].text) << "variant " << i;
  }
}

TEST(FileReconstructionErrorTest, EveryVariantShowsItsText) {
  using F = FileReconstructionError;
  // Listed in the order of the variant's alternatives, as the index check requires. The wording
  // differs from DataError on purpose of the expectations: "IO Error" here against "I/O error"
  // there, so the texts are not interchangeable.
  std::vector<std::pair<F, std::string>> cases = {
      {F(std::shared_ptr<const ClientFailure>(
           std::make_shared<FakeClientError>("Presigned URL expired", VekError::Kind::kNetwork))),
       "CAS Client Error: Presigned URL expired"},
      {F(core::IoError{core::IoErrorKind::kOther, "no space"}), "IO Error: no space"},
      {F(F::TaskRuntime{std::make_shared<const runtime::RwTaskLockError>(
           runtime::RwTaskLockError::called_after_error())}),
       "Task Runtime Error: Attempting to access value not available due to a previously "
       "reported error."},
      {F(F::CorruptedReconstruction{"c"}), "Corrupted Reconstruction: c"},
      {F(F::Configuration{"c"}), "Configuration Error: c"},
      {F::internal_writer("w"), "Internal Writer Error: w"},
      {F::internal("i"), "Internal Error: i"},
      {F(runtime::JoinError::panic("boom")), "Task Join Error: task panicked"},
      {F(runtime::RuntimeError::keyboard_interrupt()),
       "Runtime Error: Keyboard interrupt (SIGINT)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first.index(), i);
    EXPECT_EQ(cases[i].first.to_string(), cases[i].second);
  }
}

TEST(FileReconstructionErrorTest, IoInsideDataErrorShowsBothPrefixesAndTheSystemText) {
  // The expected text is built from the same errno instead of a literal, since the system's
  // wording for ENOSPC varies between platforms.
  DataError error(FileReconstructionError(core::IoError::from_errno(ENOSPC)));
  EXPECT_EQ(error.to_string(),
            "File reconstruction error: IO Error: " + core::IoError::from_errno(ENOSPC).message);
}

TEST(FileReconstructionErrorTest, CopiesShareTheClientErrorAndReleaseItOnce) {
  auto client = std::make_shared<FakeClientError>("x", VekError::Kind::kInternal);
  std::weak_ptr<FakeClientError> watch = client;
  {
    // The pointer is moved in, so the test keeps no strong reference and the count below covers
    // just the two error objects.
    FileReconstructionError original{std::shared_ptr<const ClientFailure>(std::move(client))};
    FileReconstructionError copy = original;
    EXPECT_EQ(copy.get_if<FileReconstructionError::CasClient>()->error.get(),
              original.get_if<FileReconstructionError::CasClient>()->error.get());
    // One reference each for original and copy. A deep copy would leave this at 1, a forgotten
    // reference in the test would make it 3.
    EXPECT_EQ(watch.use_count(), 2);
  }
  // Both errors left scope, so a surviving object would mean that a copy had leaked its reference.
  EXPECT_TRUE(watch.expired());
}

// The text names the exact kind, while the error class is coarser and merges several: an
// interrupt, a user's cancellation and a cancelled operation all become "cancelled". Some classes
// are less obvious, such as "format" for a data integrity error and "internal" for a configuration
// error.
TEST(VekErrorTest, DisplayTextsAndErrorClasses) {
  using K = VekError::Kind;
  struct Case {
    VekError error;
    std::string text;
    std::string error_class;
  };
  std::vector<Case> cases = {
      {VekError::keyboard_interrupt(), "Keyboard interrupt (SIGINT)", "cancelled"},
      {VekError(K::kUserCancelled, "t"), "User cancelled: t", "cancelled"},
      {VekError(K::kPreviousTaskError, "t"), "Previous task error: t", "other"},
      {VekError(K::kTaskError, "t"), "Task error: t", "other"},
      {VekError::already_completed(), "Already completed", "other"},
      {VekError::invalid_task_id(utils::UniqueId(42)), "Invalid task ID: 42", "internal"},
      {VekError(K::kAuthentication, "t"), "Authentication error: t", "auth"},
      {VekError(K::kNetwork, "t"), "Network error: t", "network"},
      {VekError(K::kRateLimited, "t"), "Rate limited: t", "rate_limited"},
      {VekError(K::kServerError, "t"), "Server error: t", "server_error"},
      {VekError(K::kTimeout, "t"), "Timeout: t", "timeout"},
      {VekError(K::kNotFound, "t"), "Not found: t", "not_found"},
      {VekError(K::kDataIntegrity, "t"), "Data integrity error: t", "format"},
      {VekError(K::kConfiguration, "t"), "Configuration error: t", "internal"},
      {VekError(K::kIo, "t"), "I/O error: t", "io"},
      {VekError(K::kOperationCancelled, "t"), "Operation cancelled: t", "cancelled"},
      {VekError(K::kInternal, "t"), "Internal error: t", "internal"},
      {VekError(K::kWrongRuntimeMode, "t"), "Wrong runtime mode: t", "internal"},
      {VekError::mutex_poisoned("lock"), "Internal error: Mutex poisoned: lock", "internal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // The class carries the display text as its message, since many rows share the same class and
    // would be hard to tell apart.
    EXPECT_EQ(c.error.error_class(), c.error_class) << c.text;
  }
}

// The kind depends on the variant. Plain variants keep their full text, prefix included, whereas
// wrapping ones are converted by the rule of the error inside them. text() leaves out the prefix
// that VekError adds for display.
TEST(VekErrorTest, DataRuleSortsByVariantAndKeepsTheSourceText) {
  using K = VekError::Kind;
  struct Case {
    DataError error;
    K kind;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({DataError::CasConfig{"c"}, K::kConfiguration, "CAS configuration error: c"});
  cases.push_back({DataError::InvalidOperation{"x"}, K::kConfiguration, "Invalid operation: x"});
  cases.push_back({core::IoError{core::IoErrorKind::kOther, "gone"}, K::kIo, "I/O error: gone"});
  cases.push_back({DataError::HashNotFound{}, K::kNotFound, "Hash not found"});
  cases.push_back({parse_failure("xyz"), K::kDataIntegrity,
                   "Unable to parse string as hex hash value (got 'xyz')"});
  cases.push_back({DataError::Auth{std::make_shared<FakeAuthError>()}, K::kAuthentication,
                   "Auth error: token expired"});
  // A wrong size counts as internal here, not as a data integrity error.
  cases.push_back({DataError::FileSizeMismatch{10, 7}, K::kInternal,
                   "File size mismatch: expected 10 bytes but downloaded 7 bytes"});
  cases.push_back(
      {ChannelRecvError{}, K::kInternal, "Channel error: receiving on a closed channel"});
  // Wrapping variants pass their inner error on, without the data error's own prefix.
  cases.push_back(
      {core::CoreError(core::CoreError::HashMismatch{}), K::kDataIntegrity, "Hash mismatch"});
  // Kind and text both come from the client error's own conversion, so "Client error: " does not
  // appear.
  cases.push_back({std::shared_ptr<const ClientFailure>(
                       std::make_shared<FakeClientError>("Timeout text", K::kTimeout)),
                   K::kTimeout, "Timeout text"});
  // Sorted by the I/O error two levels down, but the text keeps the reconstruction error's "IO
  // Error: " prefix; only the data error's prefix is gone.
  cases.push_back({FileReconstructionError(core::IoError{core::IoErrorKind::kOther, "full"}),
                   K::kIo, "IO Error: full"});
  cases.push_back({runtime::RuntimeError::task_canceled("download_file_to_path"),
                   K::kOperationCancelled, "Task cancelled: download_file_to_path"});
  for (auto& c : cases) {
    // Taken before the conversion moves the error away, as the failure messages below still need
    // it.
    std::string source = c.error.to_string();
    VekError converted = VekError::from_data_error(std::move(c.error));
    EXPECT_EQ(converted.kind(), c.kind) << source;
    EXPECT_EQ(converted.text(), c.text) << source;
  }
}

// The converted text already starts with an I/O prefix and display adds the one for the kind, so
// it appears twice. Through a reconstruction error the inner prefix is spelled "IO Error", which
// shows where each of them comes from.
TEST(VekErrorTest, IoTextsShowTheirOwnPrefixInsideTheVekPrefix) {
  core::IoError io{core::IoErrorKind::kOther, "full"};
  EXPECT_EQ(VekError::from_data_error(DataError(io)).to_string(), "I/O error: I/O error: full");
  EXPECT_EQ(VekError::from_file_reconstruction_error_ref(FileReconstructionError(io)).to_string(),
            "I/O error: IO Error: full");
}

TEST(VekErrorTest, ReconstructionRule) {
  using F = FileReconstructionError;
  using K = VekError::Kind;
  EXPECT_EQ(VekError::from_file_reconstruction_error_ref(F(F::CorruptedReconstruction{"c"})),
            VekError(K::kDataIntegrity, "Corrupted Reconstruction: c"));
  EXPECT_EQ(VekError::from_file_reconstruction_error_ref(F(F::Configuration{"c"})),
            VekError(K::kConfiguration, "Configuration Error: c"));
  EXPECT_EQ(VekError::from_file_reconstruction_error_ref(F::internal_writer("w")),
            VekError(K::kInternal, "Internal Writer Error: w"));
  // A join failure is not passed on with the reconstruction error's own text: "Task join error" is
  // spelled in lower case here, against "Task Join Error" in its to_string. The panic's payload
  // "p" does not appear.
  EXPECT_EQ(VekError::from_file_reconstruction_error_ref(F(runtime::JoinError::panic("p"))),
            VekError(K::kInternal, "Task join error: task panicked"));
  // The same variant as above, yet a cancelled task must become a cancellation and not an internal
  // error, so the rule has to look inside the join error.
  EXPECT_EQ(VekError::from_file_reconstruction_error_ref(F(runtime::JoinError::cancelled())),
            VekError(K::kOperationCancelled, "Task cancelled: task was cancelled"));
}

TEST(VekErrorTest, RuntimeRule) {
  using K = VekError::Kind;
  // Display puts the kind's prefix before the runtime error's text, so both say that the operation
  // was cancelled.
  auto cancelled = VekError::from_runtime_error_ref(runtime::RuntimeError::task_canceled("op"));
  EXPECT_EQ(cancelled.to_string(), "Operation cancelled: Task cancelled: op");
  // An interrupt maps to the dedicated VekError value and does not end up under a general kind.
  EXPECT_EQ(VekError::from_runtime_error_ref(runtime::RuntimeError::keyboard_interrupt()),
            VekError::keyboard_interrupt());
  EXPECT_EQ(VekError::from_runtime_error_ref(runtime::RuntimeError::invalid_runtime("fork")).kind(),
            K::kWrongRuntimeMode);
  EXPECT_EQ(VekError::from_runtime_error_ref(runtime::RuntimeError::lock_poisoned("l")),
            VekError(K::kInternal, "Lock poisoned: l"));
}

// Core errors are sorted by cause: malformed stored data is an integrity error, while an unusable
// name or range from the caller's side counts as configuration. What fits neither, such as a
// failed query, becomes internal.
TEST(VekErrorTest, CoreRule) {
  using C = core::CoreError;
  using K = VekError::Kind;
  std::vector<std::pair<C, K>> cases = {
      {C(core::IoError{core::IoErrorKind::kOther, "x"}), K::kIo},
      {C(C::InvalidShard{"s"}), K::kDataIntegrity},
      {C(C::ChunkHeaderParse{}), K::kDataIntegrity},
      {C(C::BadFilename{"f"}), K::kConfiguration},
      {C(C::InvalidRange{}), K::kConfiguration},
      {C(C::FileNotFound{core::DataHash()}), K::kNotFound},
      {C(C::QueryFailed{"q"}), K::kInternal},
      {C(C::Other{"o"}), K::kInternal},
  };
  for (const auto& [error, kind] : cases) {
    auto converted = VekError::from_core_error_ref(error);
    EXPECT_EQ(converted.kind(), kind) << error.to_string();
    // Whatever the kind, the core error's text has to arrive unchanged, with no extra prefix.
    EXPECT_EQ(converted.text(), error.to_string());
  }
}

}  // namespace
}  // namespace vek::data
