// What a download that cannot publish its stage leaves of the model the
// cache held, through the command line and a host against a test hub: a
// staging folder linked to a folder on another file system, and a cache
// folder that refuses the rename, from the start or from the middle of the
// download. The download fails (exit 1, "success" false); the model folder
// keeps the variant it held, whole, and model-path still answers it; a
// download refused only once it had fetched keeps its stage for the next.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/fs_space.h"
#include "program_store_fixture.h"
#include "support/child_run.h"
#include "support/other_file_system_dir.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;
using ::testing::HasSubstr;

// A folder made immutable (no entry of it can be added, removed or renamed,
// not even by root) for as long as the object lives. Where the file system or
// the privileges allow no such thing, made() is false and unavailable() tells
// why.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(const fs::path& dir) : dir_(dir) {
    if (int e = set_immutable(true); e != 0) {
      unavailable_ = "cannot make " + dir.string() + " immutable: " + platform::errno_text(e);
    }
  }
  ~ImmutableFolder() {
    if (unavailable_.empty()) set_immutable(false);
  }
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;

  bool made() const { return unavailable_.empty(); }
  const std::string& unavailable() const { return unavailable_; }

 private:
  // The errno of the failure, 0 on success.
  int set_immutable(bool on) const {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int flags = 0;
    int failure = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
      failure = errno;
    } else {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) failure = errno;
    }
    ::close(fd);
    return failure;
  }

  fs::path dir_;
  std::string unavailable_;
};

class ProgramStorePublicationTest : public ProgramStoreTest {
 protected:
  static std::vector<std::string> download_of(const char* file) {
    return {"model-download", variant_spec(file), "--expected-pattern", kStoreAnyModel};
  }

  void download_q4() {
    nlohmann::json done = success_answer(run_command(download_of(kQ4File)), "Q4 download");
    ASSERT_EQ(done["success"], true) << done;
  }

  // The error text of a download that must fail with its answer printed.
  static std::string failed_download(const ChildRun& run) {
    EXPECT_TRUE(run.status.exited_with(1)) << run.status << "\n" << run.err;
    nlohmann::json record = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_TRUE(record.is_object()) << run.out << "\n" << run.err;
    if (!record.is_object()) return "";
    EXPECT_EQ(record["success"], false) << record;
    return record["error"].is_string() ? record["error"].get<std::string>() : "";
  }

  // The Q4 variant stands in the model folder as its download left it, and
  // model-path answers it there; nothing of a publication is left aside.
  void expect_q4_held() {
    ASSERT_TRUE(fs::is_directory(model_dir())) << "the model folder is gone";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(model_dir())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".quorvex-model-spec.json", kQ4File}));
    // Compared whole, never printed: a weight is megabytes.
    EXPECT_TRUE(fake_hub::read_file(model_dir() / kQ4File) == q4_body_) << "the Q4 weight changed";
    EXPECT_EQ(held_quantisation(), "q4-k-m");
    nlohmann::json path =
        success_answer(run_command({"model-path", variant_spec(kQ4File)}), "model-path");
    EXPECT_EQ(path["path"], model_dir().string()) << path;
    for (const auto& e : fs::directory_iterator(cache_.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".quorvex-replaced-")) << e.path();
    }
  }

  fs::path stage_root() const { return cache_.path() / ".quorvex-staging"; }
};

// The staging folder moved to another file system, a link to it in its place:
// no rename could publish from there, so the download fails at once, naming
// both folders, before it fetches a byte of the weight. A model the folder
// held stays as it was.
TEST_F(ProgramStorePublicationTest, AStageOnAnotherFileSystemFetchesNothing) {
  test_support::OtherFileSystemDir elsewhere(cache_.path());
  if (elsewhere.path().empty()) GTEST_SKIP() << elsewhere.unavailable();
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "with the Q4 variant held" : "with nothing held");
    for (const auto& e : fs::directory_iterator(cache_.path())) fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(elsewhere.path())) fs::remove_all(e.path());
    if (held) {
      download_q4();
      if (HasFatalFailure()) return;
      fs::copy(stage_root(), elsewhere.path(), fs::copy_options::recursive);
      fs::remove_all(stage_root());
    }
    fs::create_directory_symlink(elsewhere.path(), stage_root());
    const size_t fetched_before = hub_.request_count(weights_path(kQ8File));

    const std::string error = failed_download(run_command(download_of(kQ8File)));
    EXPECT_THAT(error, HasSubstr("The staging folder " + stage_root().string() +
                                 " is on another file system than the cache folder " +
                                 cache_.path().string()));
    EXPECT_THAT(error, HasSubstr("the staging folder must be on the cache's file system"));
    EXPECT_EQ(hub_.request_count(weights_path(kQ8File)), fetched_before)
        << "the Q8 weight was fetched";
    EXPECT_FALSE(fs::exists(elsewhere.path() / "vo_org_Tiny-Llama-GGUF" / kQ8File));
    if (held) {
      expect_q4_held();
      if (HasFatalFailure()) return;
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(model_dir())));
    }
    if (HasFailure()) return;
  }
}

// The cache folder made immutable: the Q8 variant's stage could never take
// the model folder's place, which the download tells before it fetches. It
// fails with the refusal and fetches nothing of the weight; the Q4 variant
// the folder held stays, whole.
TEST_F(ProgramStorePublicationTest, ARefusedPublicationKeepsTheHeldVariantWhole) {
  download_q4();
  if (HasFatalFailure()) return;
  const size_t fetched_before = hub_.request_count(weights_path(kQ8File));
  std::string error;
  {
    const ImmutableFolder frozen(cache_.path());
    if (!frozen.made()) GTEST_SKIP() << frozen.unavailable();
    error = failed_download(run_command(download_of(kQ8File)));
  }
  EXPECT_THAT(error, HasSubstr("its folder " + model_dir().string() +
                               " cannot be replaced: EPERM: Operation not permitted; nothing was "
                               "downloaded"));
  EXPECT_EQ(hub_.request_count(weights_path(kQ8File)), fetched_before)
      << "the Q8 weight was fetched";
  expect_q4_held();
}

// The cache folder made immutable while the Q8 download runs, after it began
// fetching: its publication is refused all the same. It fails with the
// refusal, keeps its stage (Failed, resumable) and the Q4 variant the folder
// held; once the folder may change again, the next download of the Q8
// variant fetches nothing of its weight and publishes it.
TEST_F(ProgramStorePublicationTest, APublicationRefusedAfterTheFetchKeepsTheStage) {
  download_q4();
  if (HasFatalFailure()) return;
  auto host = program();
  ASSERT_TRUE(host);
  auto id = start_held_download(*host, variant_spec(kQ8File), kQ8File);
  ASSERT_TRUE(id.has_value());
  nlohmann::json answered;
  {
    const ImmutableFolder frozen(cache_.path());
    stall_downloads_->store(false);
    hub_.release_stalls();
    if (!frozen.made()) GTEST_SKIP() << frozen.unavailable();
    answered = answer(host->collect(*id, std::chrono::seconds(60)));
  }
  finish_program(*host);
  ASSERT_TRUE(answered.is_object()) << host->stderr_text();
  EXPECT_EQ(answered["success"], false) << answered;
  EXPECT_THAT(answered["error"].dump(),
              HasSubstr("Failed to publish staged model " +
                        (stage_root() / "vo_org_Tiny-Llama-GGUF").string() + " to " +
                        model_dir().string() + ": cannot set aside what it holds: EPERM"))
      << answered;
  expect_q4_held();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(fake_hub::read_file(stage_dir() / kQ8File) == q8_body_)
      << "the stage lost the fetched weight";
  const nlohmann::json row =
      success_answer(run_command({"model-status", variant_spec(kQ8File)}), "model-status");
  EXPECT_EQ(row["state"], "Failed") << row;
  EXPECT_EQ(row["resume_available"], true) << row;

  const size_t fetched_before = hub_.request_count(weights_path(kQ8File));
  const nlohmann::json done =
      success_answer(run_command(download_of(kQ8File)), "the next Q8 download");
  EXPECT_EQ(done["success"], true) << done;
  EXPECT_EQ(hub_.request_count(weights_path(kQ8File)), fetched_before)
      << "the next download fetched the Q8 weight again";
  EXPECT_EQ(held_quantisation(), "q8-0");
}

}  // namespace
}  // namespace cartridge
