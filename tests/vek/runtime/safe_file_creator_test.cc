// Safe file creation: temporary names, publishing by rename, metadata of the
// replaced file, parent directories, ownership when elevated, and failures.
#include "vek/runtime/file_utils/safe_file_creator.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "vek/runtime/file_utils/file_metadata.h"
#include "vek/runtime/file_utils/privilege_context.h"
#include "vek/runtime/log_capture.h"

namespace vek::file_utils {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory and removes it afterwards with whatever is left inside. The
// tests follow a creator from create or replace_existing through writes to close, which publishes,
// or to a discard or drop, which does not. They then compare the destination's bytes and look for
// stray temporaries beside it.
class SafeFileCreatorTest : public ::testing::Test {
 protected:
  SafeFileCreatorTest() {
    std::string pattern = (fs::temp_directory_path() / "vek-safe-XXXXXX").string();
    // mkdtemp overwrites the X's in the buffer it is given, so `pattern` holds the real directory
    // name afterwards.
    char* made = ::mkdtemp(pattern.data());
    // The ASSERT macros return from the function and cannot be used in a constructor, so the
    // failure is just recorded.
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = pattern;
  }
  ~SafeFileCreatorTest() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }

  // A file that cannot be opened reads as an empty string, the same as an empty file, so existence
  // has to be checked separately.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Names in `dir` other than `except`.
  static std::vector<std::string> leftovers(const fs::path& dir, const std::string& except) {
    std::vector<std::string> names;
    // Looks at one level, without descending. Names starting with a dot are listed too, which
    // matters because the temporaries are hidden that way.
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      if (name != except) names.push_back(name);
    }
    return names;
  }

  fs::path dir_;
};

TEST_F(SafeFileCreatorTest, TemporaryNamesAreHiddenAndRandom) {
  fs::path a = SafeFileCreator::temp_file_path("/d", "model.bin");
  fs::path b = SafeFileCreator::temp_file_path("/d", "model.bin");
  EXPECT_THAT(a.string(), ::testing::MatchesRegex("/d/\\.model\\.bin\\.[A-Za-z0-9]{10}\\.tmp"));
  // Ten characters out of 62 give about 8 x 10^17 names, so two equal ones by chance are not a
  // practical concern.
  EXPECT_NE(a, b);
  // Without a file name its dot goes too: one leading dot, ten random characters, then .tmp.
  EXPECT_THAT(SafeFileCreator::temp_file_path("/d", std::nullopt).string(),
              ::testing::MatchesRegex("/d/\\.[A-Za-z0-9]{10}\\.tmp"));
}

TEST_F(SafeFileCreatorTest, ReadersSeeNothingUntilClose) {
  fs::path dest = dir_ / "out.bin";
  auto creator = SafeFileCreator::create(dest);
  ASSERT_TRUE(creator.ok()) << creator.error().to_string();
  EXPECT_THAT((*creator)->temp_path().filename().string(),
              ::testing::MatchesRegex("\\.out\\.bin\\.[A-Za-z0-9]{10}\\.tmp"));
  // The temporary must sit beside the destination, because rename cannot move a file across file
  // systems.
  EXPECT_EQ((*creator)->temp_path().parent_path(), dir_);
  // A short write, one larger than the buffer, then another short one: 5 + 20000 + 5 = 20010
  // bytes. "head:" may still be buffered when the big block arrives, so this catches blocks
  // written out of order.
  std::string big(20000, 'x');
  ASSERT_TRUE((*creator)->write_all("head:").ok());
  ASSERT_TRUE((*creator)->write_all(big).ok());
  ASSERT_TRUE((*creator)->write_all(":tail").ok());
  EXPECT_FALSE(fs::exists(dest));
  ASSERT_TRUE((*creator)->close().ok());
  EXPECT_EQ(read(dest), "head:" + big + ":tail");
  EXPECT_THAT(leftovers(dir_, "out.bin"), ::testing::IsEmpty());
}

TEST_F(SafeFileCreatorTest, WritingAfterCloseIsABrokenPipeAndClosingAgainIsFine) {
  fs::path dest = dir_ / "done.txt";
  auto creator = SafeFileCreator::create(dest);
  ASSERT_TRUE(creator.ok());
  // Closing without a write still publishes, leaving an empty file.
  ASSERT_TRUE((*creator)->close().ok());
  auto late = (*creator)->write("more");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, runtime::IoError::Kind::kBrokenPipe);
  EXPECT_EQ(late.error().to_string(),
            "Writing to Some(\"" + dest.string() + "\") already completed.");
  // Repeating close is a success that does nothing, unlike a late write, which is an error.
  EXPECT_TRUE((*creator)->close().ok());
  EXPECT_EQ(read(dest), "");
}

// A creator dropped without close (an early return, an exception) publishes nothing: a new
// destination does not appear, a replaced one keeps its bytes, no temporary is left.
TEST_F(SafeFileCreatorTest, DroppingAnUnclosedCreatorDiscardsWhatWasWritten) {
  fs::path fresh = dir_ / "dropped.txt";
  {
    auto creator = SafeFileCreator::create(fresh);
    ASSERT_TRUE(creator.ok());
    ASSERT_TRUE((*creator)->write_all("partial").ok());
  }
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(leftovers(dir_, "dropped.txt").empty());

  fs::path existing = dir_ / "kept.txt";
  // The stream is a temporary that closes at the end of this statement, so the old bytes are in
  // the file before the creator opens.
  std::ofstream(existing, std::ios::binary) << "old contents";
  try {
    auto creator = SafeFileCreator::replace_existing(existing);
    ASSERT_TRUE(creator.ok());
    ASSERT_TRUE((*creator)->write_all(std::string(20'000, 'x')).ok());  // past the buffer
    // Unwinding destroys the creator before the handler runs, so the checks below see the state
    // its destructor left.
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(read(existing), "old contents");
  EXPECT_TRUE(leftovers(dir_, "kept.txt").empty());
}

// A writer that failed part way discards: neither a new destination nor a
// replaced one ever holds the cut-off bytes, and no temporary is left behind.
TEST_F(SafeFileCreatorTest, DiscardingPublishesNothingAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // the destination's bytes before, if any
  };
  const Case cases[] = {{"new file", std::nullopt}, {"replacing a file", "old contents"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dest = dir_ / "discarded.bin";
    std::error_code ec;
    // Clears the path for each case; the error code absorbs a file that is not there.
    fs::remove(dest, ec);
    if (c.existing) std::ofstream(dest, std::ios::binary) << *c.existing;
    {
      // Used for both cases, since replace_existing also accepts a destination that does not
      // exist.
      auto creator = SafeFileCreator::replace_existing(dest);
      ASSERT_TRUE(creator.ok());
      ASSERT_TRUE((*creator)->write_all(std::string(20'000, 'x')).ok());  // past the buffer
      (*creator)->discard();
      EXPECT_TRUE((*creator)->close().ok());  // nothing left to do
      (*creator)->discard();
    }
    if (c.existing) {
      EXPECT_EQ(read(dest), *c.existing);
    } else {
      EXPECT_FALSE(fs::exists(dest));
    }
    EXPECT_TRUE(leftovers(dir_, "discarded.bin").empty());
  }
}

TEST_F(SafeFileCreatorTest, ReplacingKeepsTheOldPermissionsAndTimes) {
  fs::path dest = dir_ / "shard.bin";
  std::ofstream(dest) << "old";
  ASSERT_EQ(::chmod(dest.c_str(), 0600), 0);
  // Access time first, then modification time. The two differ, so swapping them would show, and
  // both lie far in the past, so neither can pass for the time of the write.
  const struct timespec old_times[2] = {{1'000'000, 0}, {2'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dest.c_str(), old_times, 0), 0);

  auto creator = SafeFileCreator::replace_existing(dest);
  ASSERT_TRUE(creator.ok());
  ASSERT_TRUE((*creator)->write_all("new").ok());
  ASSERT_TRUE((*creator)->close().ok());

  struct stat st {};
  // Must come before read(dest): reading can move the access time forward, and the check for
  // 1'000'000 would then fail.
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(read(dest), "new");
  // The mask drops the file type bits and keeps the permissions along with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_atim.tv_sec, 1'000'000);
  EXPECT_EQ(st.st_mtim.tv_sec, 2'000'000);
}

TEST_F(SafeFileCreatorTest, ReplacingAMissingFileIsAPlainCreate) {
  fs::path dest = dir_ / "fresh.bin";
  auto creator = SafeFileCreator::replace_existing(dest);
  ASSERT_TRUE(creator.ok());
  ASSERT_TRUE((*creator)->write_all("x").ok());
  ASSERT_TRUE((*creator)->close().ok());
  EXPECT_EQ(read(dest), "x");
}

TEST_F(SafeFileCreatorTest, MissingParentDirectoriesAreCreated) {
  // The umask belongs to the whole process. It is fixed so that the expected mode is known, 0777 &
  // ~022 = 0755, and restored before the first assertion, which could leave the test early.
  mode_t old_mask = ::umask(022);
  fs::path dest = dir_ / "a" / "b" / "c.bin";
  auto creator = SafeFileCreator::create(dest);
  ::umask(old_mask);
  ASSERT_TRUE(creator.ok()) << creator.error().to_string();
  ASSERT_TRUE((*creator)->close().ok());
  EXPECT_TRUE(fs::is_regular_file(dest));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "0777 under the umask";
}

TEST_F(SafeFileCreatorTest, AFileNameThatIsNotUtf8GetsANamelessTemporary) {
  // The byte 0xFF never occurs in UTF-8. The temporary leaves such a name out, while the published
  // file still carries the raw bytes.
  fs::path dest = dir_ / "bad\xFFname";
  auto creator = SafeFileCreator::create(dest);
  ASSERT_TRUE(creator.ok());
  EXPECT_THAT((*creator)->temp_path().filename().string(),
              ::testing::MatchesRegex("\\.[A-Za-z0-9]{10}\\.tmp"));
  ASSERT_TRUE((*creator)->close().ok());
  EXPECT_TRUE(fs::exists(dest));
}

TEST_F(SafeFileCreatorTest, BadDestinationsAreRefused) {
  struct Case {
    fs::path dest;
    std::string error;
  };
  // An empty path and the root fail on the parent directory. A path ending in ".." or in a slash
  // has a parent but no usable file name.
  const std::vector<Case> cases = {
      {"", "path doesn't have a valid parent directory"},
      {"/", "path doesn't have a valid parent directory"},
      {dir_ / "..", "path doesn't have a valid file name"},
      {dir_ / "sub/", "path doesn't have a valid file name"},
  };
  for (const Case& c : cases) {
    auto creator = SafeFileCreator::create(c.dest);
    ASSERT_FALSE(creator.ok()) << c.dest;
    EXPECT_EQ(creator.error().kind, runtime::IoError::Kind::kInvalidInput);
    EXPECT_EQ(creator.error().to_string(), c.error) << c.dest;
  }
}

TEST_F(SafeFileCreatorTest, AFailedRenameLeavesTheTemporaryAndTheDestination) {
  // The destination is a directory that is not empty: the rename cannot replace it.
  fs::path dest = dir_ / "occupied";
  fs::create_directory(dest);
  std::ofstream(dest / "keep") << "k";
  auto creator = SafeFileCreator::create(dest);
  // Creating succeeds even though a directory occupies the destination; the conflict comes up at
  // close, when the rename is tried.
  ASSERT_TRUE(creator.ok());
  ASSERT_TRUE((*creator)->write_all("data").ok());
  // Remembered before close, because the file is looked for under this name after the rename
  // fails.
  fs::path temp = (*creator)->temp_path();
  auto closed = (*creator)->close();
  ASSERT_FALSE(closed.ok());
  // rename reports EISDIR when a plain file would replace a directory. Unlike a discard, this
  // failure keeps the temporary, so the written data can still be recovered.
  EXPECT_EQ(closed.error().os_code, EISDIR);
  EXPECT_EQ(read(temp), "data") << "the written bytes stay in the temporary file";
  EXPECT_EQ(read(dest / "keep"), "k");
}

// Dropping never publishes, so a destination that could not take the file is not even tried:
// nothing is printed, the directory in its place stays as it was, no temporary is left.
TEST_F(SafeFileCreatorTest, ADroppedCreatorLeavesABusyDestinationAlone) {
  fs::path dest = dir_ / "busy";
  fs::create_directory(dest);
  std::ofstream(dest / "keep") << "k";
  ::testing::internal::CaptureStderr();
  {
    auto creator = SafeFileCreator::create(dest);
    ASSERT_TRUE(creator.ok());
    ASSERT_TRUE((*creator)->write_all("data").ok());
  }
  // Read after the inner scope has ended, so output from the creator's destructor would be
  // included.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read(dest / "keep"), "k");
  EXPECT_TRUE(leftovers(dir_, "busy").empty());
}

TEST_F(SafeFileCreatorTest, WhenElevatedNewFilesAndDirectoriesTakeTheOwnerOfTheirDirectory) {
  // Giving files to another user takes superuser rights, so an ordinary run skips the test.
  if (!PrivilegedExecutionContext::current().elevated) GTEST_SKIP() << "needs the superuser";
  // chown takes plain numbers, so no such account has to exist. User and group differ so that
  // mixing them up would show.
  constexpr uid_t kUser = 4242;
  constexpr gid_t kGroup = 4343;
  fs::path owned = dir_ / "owned";
  fs::create_directory(owned);
  ASSERT_EQ(::chown(owned.c_str(), kUser, kGroup), 0);

  // Neither x nor y exists yet. The owner has to pass down step by step: from owned to x, from x
  // to y, and from y to the file.
  fs::path dest = owned / "x" / "y" / "file.bin";
  auto creator = SafeFileCreator::create(dest);
  ASSERT_TRUE(creator.ok()) << creator.error().to_string();
  ASSERT_TRUE((*creator)->close().ok());
  for (const fs::path& path : {owned / "x", owned / "x" / "y", dest}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser) << path;
    EXPECT_EQ(st.st_gid, kGroup) << path;
  }
}

TEST(PermissionWarning, PrintsTheHintAndLogsTheDenial) {
  // The flag marks a directory: with true the suggested chown gets -R, with false it names the
  // single file.
  EXPECT_EQ(privilege_context::permission_message("/c/d", true, "ann"),
            "The process doesn't have correct read-write permission into path \"/c/d\", please "
            "resets \n        ownership by 'sudo chown -R ann \"/c/d\"'.");
  EXPECT_EQ(privilege_context::permission_message("/c/f", false, "ann"),
            "The process doesn't have correct read-write permission into path \"/c/f\", please "
            "resets \n        ownership by 'sudo chown ann \"/c/f\"'.");

  // Has to be in place before the warning is issued, since the capture sees just what is logged
  // during its life.
  testing::LogCapture capture;
  ::testing::internal::CaptureStderr();
  privilege_context::permission_warning("/c/d", true);
  std::string printed = ::testing::internal::GetCapturedStderr();
  // Stops before the user name, which depends on who runs the test.
  EXPECT_THAT(printed,
              ::testing::HasSubstr("please resets \n        ownership by 'sudo chown -R "));
  // The hint goes to stderr and the denial to the log. ElementsAre also requires that this is the
  // single error logged.
  EXPECT_THAT(capture.texts(spdlog::level::err),
              ::testing::ElementsAre("Permission denied for path \"/c/d\""));
}

TEST_F(SafeFileCreatorTest, SetFileMetadataCopiesModeAndTimes) {
  fs::path source = dir_ / "source";
  fs::path target = dir_ / "target";
  std::ofstream(source) << "s";
  std::ofstream(target) << "t";
  ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
  const struct timespec times[2] = {{500, 0}, {600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(source.c_str(), &st), 0);

  // The metadata comes from the stat result taken earlier; the source path itself is not passed.
  ASSERT_TRUE(set_file_metadata(target, st, false).ok());
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_mtim.tv_sec, 600);

  // A missing target is an error that carries the system's code, here ENOENT.
  auto missing = set_file_metadata(dir_ / "missing", st, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code, ENOENT);
}

}  // namespace
}  // namespace vek::file_utils
