// Removal of the temporary files that stopped writers left: only a file of the
// store's naming, for an accepted target, whose writer is gone and which has
// stood a while; never a link, a folder, or anything below the folder swept.
#include "cartridge/store/abandoned_temps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/process_liveness.h"
#include "support/gone_process.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// The writer of a file whose writer is gone: no process the fake probe knows,
// and not this one (whose files the sweep never removes).
using test_support::gone_pid;
constexpr uint32_t kRunningPid = 4242;

std::string temp_name(const std::string& target, uint32_t pid, int counter) {
  return target + "." + std::to_string(pid) + ".1700000000000000000." + std::to_string(counter) +
         ".tmp";
}

// Sets the entry's modification time (of a link itself, not what it leads
// to) to `age` ago.
void set_age(const fs::path& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto since_epoch = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  const timespec times[2] = {{secs.count(), nanos.count()}, {secs.count(), nanos.count()}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class AbandonedTempsTest : public ::testing::Test {
 protected:
  size_t sweep(const fs::path& dir) {
    return remove_abandoned_temp_files(
        dir, [](std::string_view target) { return target == "row.json"; },
        [this](uint32_t pid) { return running_.count(pid) > 0; });
  }

  test_support::TempDir tmp_{"vantorel-abandoned-temps"};
  const fs::path dir_ = tmp_.path() / "rows";
  std::set<uint32_t> running_{kRunningPid};
};

TEST_F(AbandonedTempsTest, OnlyAFileOfAGoneWriterThatHasStoodAWhileGoes) {
  const auto hour = std::chrono::hours(1);
  const uint32_t self = platform::current_process_id();
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool removed;
    const char* why;
  };
  const std::vector<Case> cases = {
      {temp_name("row.json", gone_pid(), 0), hour, true, "its writer is gone"},
      {temp_name("row.json", gone_pid(), 1), std::chrono::hours(24 * 30), true, "a month old"},
      {temp_name("row.json", self, 2), hour, false,
       "this process writes it, whatever the probe says"},
      {temp_name("row.json", kRunningPid, 3), hour, false, "its writer runs"},
      {temp_name("row.json", gone_pid(), 4), std::chrono::seconds(0), false,
       "fresh: a writer the probe cannot see may still rename it"},
      {temp_name("row.json", gone_pid(), 5), kAbandonedTempAge - std::chrono::seconds(30), false,
       "not old enough yet"},
      {temp_name("notes.txt", gone_pid(), 6), hour, false, "not a target of the sweep"},
      {"row.json." + std::to_string(gone_pid()) + ".tmp", hour, false, "not the store's naming"},
      {"row.json", hour, false, "the target itself"},
  };
  for (const Case& c : cases) write_text(dir_ / c.name, c.why);
  for (const Case& c : cases) set_age(dir_ / c.name, c.age);
  // What lies below the folder is not the sweep's.
  const fs::path below = dir_ / "sub" / temp_name("row.json", gone_pid(), 7);
  write_text(below, "below");
  set_age(below, hour);

  EXPECT_EQ(sweep(dir_), 2u);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name << ": " << c.why;
    if (!c.removed) {
      EXPECT_EQ(read_text(dir_ / c.name), c.why);
    }
  }
  EXPECT_EQ(read_text(below), "below");
}

// A symbolic link or a folder named like a temporary file is never the
// writer's file: it stays, and what a link leads to stays too.
TEST_F(AbandonedTempsTest, LinksAndFoldersStayAndNoLinkIsFollowed) {
  const fs::path outside = tmp_.path() / "precious";
  write_text(outside, "keep");
  fs::create_directories(dir_);
  const fs::path link = dir_ / temp_name("row.json", gone_pid(), 0);
  fs::create_symlink(outside, link);
  const fs::path dangling = dir_ / temp_name("row.json", gone_pid(), 1);
  fs::create_symlink(tmp_.path() / "nothing", dangling);
  const fs::path folder = dir_ / temp_name("row.json", gone_pid(), 2);
  write_text(folder / "inside", "inside");
  for (const fs::path& p : {outside, link, dangling, folder}) set_age(p, std::chrono::hours(1));

  EXPECT_EQ(sweep(dir_), 0u);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(read_text(outside), "keep");
  EXPECT_EQ(read_text(folder / "inside"), "inside");
}

// A folder that is not there, or is a file, is nothing to sweep, and no
// failure.
TEST_F(AbandonedTempsTest, AMissingFolderIsNothingToSweep) {
  EXPECT_EQ(sweep(dir_), 0u);
  EXPECT_FALSE(fs::exists(dir_));
  write_text(dir_, "a file");
  EXPECT_EQ(sweep(dir_), 0u);
  EXPECT_EQ(read_text(dir_), "a file");
}

}  // namespace
}  // namespace cartridge
