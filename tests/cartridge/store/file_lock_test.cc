// The download locks: one holder at a time across opens and processes, and
// released by the kernel when the holder's process dies.
#include "cartridge/store/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/forked_child.h"
#include "support/named_pipe.h"
#include "support/temp_dir.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp{"file-lock"};
  const fs::path path = tmp.path() / "vo_owner_model.lock";
};

TEST_F(FileLockTest, OneHolderAtATimeAndFreeOnceReleased) {
  EXPECT_FALSE(FileLock::is_held(path));
  EXPECT_FALSE(fs::exists(path)) << "probing creates nothing";
  {
    auto first = FileLock::try_lock(path);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(FileLock::is_held(path));
    // Another open of the file, even in this process, does not get it.
    auto second = FileLock::try_lock(path);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_FALSE(second->has_value());
    // A probe leaves the lock with its holder.
    EXPECT_TRUE(FileLock::is_held(path));
    FileLock moved = std::move(**first);
    EXPECT_TRUE(FileLock::is_held(path));
  }
  EXPECT_FALSE(FileLock::is_held(path));
  EXPECT_TRUE(fs::exists(path)) << "lock files stay";
  auto again = FileLock::try_lock(path);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->has_value());
}

// A patient try waits out a holder that lets go within its patience, and
// gives up on one that does not.
TEST_F(FileLockTest, APatientTryWaitsOutAShortHolder) {
  auto held = FileLock::try_lock(path);
  ASSERT_TRUE(held.ok() && held->has_value());
  auto refused = FileLock::try_lock_for(path, std::chrono::milliseconds(20));
  ASSERT_TRUE(refused.ok()) << refused.error().to_string();
  EXPECT_FALSE(refused->has_value());

  std::optional<common::Result<std::optional<FileLock>, VantorelError>> waited;
  std::thread waiter(
      [&] { waited.emplace(FileLock::try_lock_for(path, std::chrono::seconds(60))); });
  held->reset();
  waiter.join();
  ASSERT_TRUE(waited->ok()) << waited->error().to_string();
  EXPECT_TRUE((*waited)->has_value());
}

TEST_F(FileLockTest, AHolderThatDiesLeavesTheLockFree) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child takes the lock, tells the parent, and is killed while holding it.
  auto exit = test_support::run_forked([&] {
    ::close(ready[0]);
    auto held = FileLock::try_lock(path);
    const char verdict = held.ok() && held->has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &verdict, 1);
    ::kill(::getpid(), SIGKILL);
  });
  ::close(ready[1]);
  char verdict = 0;
  EXPECT_EQ(::read(ready[0], &verdict, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(verdict, 'y');
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->signal, SIGKILL);
  EXPECT_FALSE(FileLock::is_held(path));
  auto taken = FileLock::try_lock(path);
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(taken->has_value());
}

// A named pipe at the lock's path is locked as a file is, without waiting
// for a writer of the pipe.
TEST_F(FileLockTest, ANamedPipeAtTheLocksPathIsNeverWaitedOn) {
  ASSERT_TRUE(test_support::make_named_pipe(path));
  EXPECT_FALSE(test_support::without_waiting_on(path, [&] { return FileLock::is_held(path); }));
  auto first = test_support::without_waiting_on(path, [&] { return FileLock::try_lock(path); });
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(test_support::without_waiting_on(path, [&] { return FileLock::is_held(path); }));
  auto second = test_support::without_waiting_on(
      path, [&] { return FileLock::try_lock_for(path, std::chrono::milliseconds(20)); });
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_FALSE(second->has_value());
  first->reset();
  EXPECT_FALSE(test_support::without_waiting_on(path, [&] { return FileLock::is_held(path); }));
}

TEST_F(FileLockTest, ALockFileThatCannotBeCreatedIsAnError) {
  auto failed = FileLock::try_lock(tmp.path() / "missing" / "x.lock");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "File system error: Failed to open download lock file " +
                                            (tmp.path() / "missing" / "x.lock").string() +
                                            ": ENOENT: No such file or directory");
}

}  // namespace
}  // namespace cartridge
