// The download locks: one holder at a time across opens and processes,
// released by the kernel when the holder's process dies, and never taken
// through a symbolic link.
#include "cartridge/store/file_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/captured_diagnostics.h"
#include "support/forked_child.h"
#include "support/latch.h"
#include "support/named_pipe.h"
#include "support/outside_entry.h"
#include "support/temp_dir.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp{"file-lock"};
  const fs::path path = tmp.path() / "vo_owner_model.lock";

  // A fresh folder whose lock path is a symbolic link to an entry of the kind
  // `to`, laid out outside beside it.
  test_support::OutsideEntry link_at_lock(test_support::LinkTo to) {
    fs::remove_all(tmp.path());
    fs::create_directories(tmp.path());
    test_support::OutsideEntry outside(to, tmp.path() / "outside");
    outside.link_at(path);
    return outside;
  }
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

// Shared holders hold at once and keep an exclusive holder out, and one
// keeps them out; a probe counts the exclusive holder alone. A shared try
// makes no lock file, and follows no link to one.
TEST_F(FileLockTest, SharedHoldersHoldAtOnceAndOnlyTheExclusiveOneCounts) {
  auto missing = FileLock::try_lock_shared(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "File system error: Failed to open download lock file " +
                                             path.string() + ": ENOENT: No such file or directory");
  EXPECT_FALSE(fs::exists(path)) << "a shared try made the lock file";
  ASSERT_TRUE(FileLock::try_lock(path).ok());

  {
    auto first = FileLock::try_lock_shared(path);
    auto second = FileLock::try_lock_shared(path);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_TRUE(first->has_value());
    EXPECT_TRUE(second->has_value()) << "shared holders exclude one another";
    EXPECT_FALSE(FileLock::is_held(path)) << "a probe counted a shared holder";
    auto exclusive = FileLock::try_lock(path);
    ASSERT_TRUE(exclusive.ok());
    EXPECT_FALSE(exclusive->has_value()) << "an exclusive holder joined shared ones";
    first->reset();
    exclusive = FileLock::try_lock(path);
    ASSERT_TRUE(exclusive.ok());
    EXPECT_FALSE(exclusive->has_value()) << "an exclusive holder joined a shared one";
  }
  auto exclusive = FileLock::try_lock(path);
  ASSERT_TRUE(exclusive.ok() && exclusive->has_value());
  auto shared = FileLock::try_lock_shared(path);
  ASSERT_TRUE(shared.ok());
  EXPECT_FALSE(shared->has_value()) << "a shared holder joined the exclusive one";
  exclusive->reset();

  const test_support::OutsideEntry outside = link_at_lock(test_support::LinkTo::kFileOutside);
  EXPECT_FALSE(FileLock::try_lock_shared(path).ok()) << "a shared try followed a link";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
  EXPECT_TRUE(outside.untouched());
}

TEST_F(FileLockTest, ALockFileThatCannotBeCreatedIsAnError) {
  auto failed = FileLock::try_lock(tmp.path() / "missing" / "x.lock");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "File system error: Failed to open download lock file " +
                                            (tmp.path() / "missing" / "x.lock").string() +
                                            ": ENOENT: No such file or directory");
}

// A symbolic link at a lock's path, wherever it leads, is never followed: a
// try removes it with a warning and locks a regular file made in its place,
// and what the link led to stays exactly as it was (nothing made at a missing
// path, a file's bytes kept, no entry added to a folder).
TEST_F(FileLockTest, ALinkAtTheLocksPathIsReplacedByALockFileNeverFollowed) {
  for (const test_support::LinkKind& kind : test_support::kLinkKinds) {
    SCOPED_TRACE(kind.label);
    const test_support::OutsideEntry outside = link_at_lock(kind.to);
    test_support::CapturedDiagnostics diagnostics;

    auto lock = FileLock::try_lock(path);
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    ASSERT_TRUE(lock->has_value());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_TRUE(outside.untouched());
    EXPECT_THAT(diagnostics.warnings(),
                ::testing::ElementsAre("Removing the symbolic link " + path.string() +
                                       " that stands in place of a download lock file (the "
                                       "cache makes no links and follows none); a lock file is "
                                       "made there instead"));
    // The lock is the file's: a second try does not get it, a probe sees it.
    EXPECT_TRUE(FileLock::is_held(path));
    auto second = FileLock::try_lock(path);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_FALSE(second->has_value());
    lock->reset();
    EXPECT_FALSE(FileLock::is_held(path));
    EXPECT_TRUE(outside.untouched());
  }
}

// A probe never follows a link either: whatever it leads to, even a file whose
// lock another holder has, the probe answers that nobody holds the lock, and
// it changes nothing: the link stays, nothing is made where it leads.
TEST_F(FileLockTest, AProbeTakesALinkForALockNobodyHolds) {
  for (const test_support::LinkKind& kind : test_support::kLinkKinds) {
    SCOPED_TRACE(kind.label);
    const test_support::OutsideEntry outside = link_at_lock(kind.to);
    // Where the link leads to a file, another holder has that file's lock.
    std::optional<FileLock> held_outside;
    if (kind.to == test_support::LinkTo::kFileOutside) {
      auto taken = FileLock::try_lock(outside.path());
      ASSERT_TRUE(taken.ok() && taken->has_value());
      held_outside = std::move(**taken);
    }

    EXPECT_FALSE(FileLock::is_held(path));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path))) << "the probe changed the link";
    EXPECT_EQ(fs::read_symlink(path), outside.path());
    EXPECT_TRUE(outside.untouched());
  }
}

// Many tries at once at a path where a link stands, each holding what it gets
// until all are done: exactly one gets the lock, none fails, and the path ends
// a regular file. Were the link removed by one try after another had made the
// lock file there, two would hold "the" lock. Round after round, each with a
// link of another kind.
TEST_F(FileLockTest, TriesAtOnceAtALinkYieldExactlyOneHolder) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    const test_support::LinkKind& kind =
        test_support::kLinkKinds[round % std::size(test_support::kLinkKinds)];
    SCOPED_TRACE("round " + std::to_string(round) + ", " + kind.label);
    const test_support::OutsideEntry outside = link_at_lock(kind.to);
    test_support::CapturedDiagnostics diagnostics;

    test_support::Latch start;
    std::vector<std::optional<common::Result<std::optional<FileLock>, VantorelError>>> got(
        kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        if (start.wait()) got[i].emplace(FileLock::try_lock(path));
      });
    }
    start.open();
    for (std::thread& t : threads) t.join();

    int holders = 0;
    for (const auto& result : got) {
      ASSERT_TRUE(result.has_value()) << "a try never ran";
      ASSERT_TRUE(result->ok()) << result->error().to_string();
      if ((*result)->has_value()) ++holders;
    }
    EXPECT_EQ(holders, 1);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_TRUE(FileLock::is_held(path));
    EXPECT_TRUE(outside.untouched());
    // The link was removed once, by one of them.
    EXPECT_EQ(diagnostics.warnings().size(), 1u);
  }
}

}  // namespace
}  // namespace cartridge
