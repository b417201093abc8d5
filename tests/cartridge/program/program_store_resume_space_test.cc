// A download killed mid-file and started again on a disk with room for the
// rest of the file but not for the whole of it, through the command line
// against a test hub: the cache lies on a small memory file system that only
// this test and the programs it starts can see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "program_store_fixture.h"
#include "support/child_run.h"
#include "support/eventually.h"
#include "support/private_tmpfs.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;
using ::testing::HasSubstr;

constexpr uint64_t kMiB = 1024 * 1024;
// What a download keeps free beyond the bytes it fetches.
constexpr uint64_t kMargin = 256 * kMiB;

class ProgramStoreResumeSpaceTest : public ProgramStoreTest {
 protected:
  // A download of `spec` killed once at least `at_least` bytes of `file` are
  // in its stage; the hub holds the transfer before the end of the file.
  void kill_download_within(const std::string& spec, const char* file, uint64_t at_least) {
    auto killed = program();
    ASSERT_TRUE(killed);
    ASSERT_TRUE(start_held_download(*killed, spec, file));
    const bool staged = test_support::eventually([&] {
      killed->wait_until([] { return false; }, std::chrono::milliseconds(5));
      std::error_code ec;
      const uintmax_t size = fs::file_size(stage_dir() / file, ec);
      return !ec && size >= at_least;
    });
    ASSERT_TRUE(staged) << file << " never reached " << at_least << " bytes:\n"
                        << killed->stderr_text();
    killed->kill();
    stall_downloads_->store(false);
    hub_.release_stalls();
  }

  // The Range headers of the requests for `file`'s bytes from the `from`th on.
  std::vector<std::string> ranges_asked(const char* file, size_t from) const {
    std::vector<std::string> ranges;
    const std::vector<test_support::RecordedRequest> requests = hub_.requests();
    for (size_t i = from; i < requests.size(); ++i) {
      if (requests[i].path != weights_path(file)) continue;
      if (auto range = requests[i].header("range")) ranges.push_back(*range);
    }
    return ranges;
  }
};

// The resumed download needs room for the bytes it still fetches, not for
// those its partial file already holds: with less free space than the whole
// weight plus the margin, but more than its rest plus the margin, it asks
// for the rest once and publishes the model.
TEST_F(ProgramStoreResumeSpaceTest, AResumedDownloadNeedsRoomOnlyForTheRest) {
  const std::string spec = variant_spec(kQ8File);
  const uint64_t whole = q8_body_.size();
  const std::string why_not = test_support::on_private_tmpfs(
      cache_.path(), 512 * kMiB, [&](test_support::PrivateTmpfs& disk) {
        kill_download_within(spec, kQ8File, 1 * kMiB);
        if (HasFatalFailure()) return;
        std::error_code ec;
        const uint64_t kept = fs::file_size(stage_dir() / kQ8File, ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_LT(kept, whole);

        // Free space halfway between what the rest needs and what the
        // whole file would; the gap is half the kept bytes, far more than
        // the few blocks the program writes before it looks.
        const uint64_t for_rest = whole - kept + kMargin;
        const uint64_t room = for_rest + kept / 2;
        ASSERT_EQ(disk.resize(disk.used_bytes() + room), "");
        const uint64_t available = disk.available_bytes();
        ASSERT_GE(available, for_rest + kept / 4);
        ASSERT_LT(available, whole + kMargin);

        const size_t asked_before = hub_.requests().size();
        ChildRun resumed =
            run_command({"model-download", spec, "--expected-pattern", kStoreAnyModel});
        nlohmann::json done = success_answer(resumed, "the resumed download");
        EXPECT_EQ(done["success"], true) << done << "\n" << resumed.err;
        EXPECT_THAT(resumed.err, HasSubstr("resuming direct download of " + std::string(kQ8File)));
        EXPECT_EQ(ranges_asked(kQ8File, asked_before),
                  std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
        EXPECT_TRUE(fake_hub::read_file(model_dir() / kQ8File) == q8_body_)
            << "the published weight differs from the hub's";
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

}  // namespace
}  // namespace cartridge
