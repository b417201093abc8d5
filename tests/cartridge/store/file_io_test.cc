// Whole-file reads and replacement through a temporary file.
#include "cartridge/store/file_io.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process_liveness.h"
#include "support/forked_child.h"
#include "support/named_pipe.h"
#include "support/temp_dir.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

TEST(FileIoTest, TemporaryNamesBesideTheTarget) {
  const std::string pid = std::to_string(platform::current_process_id());
  fs::path temp = temp_path_beside("/cache/st/abc.json", "status.json", 41);
  EXPECT_EQ(temp.parent_path(), fs::path("/cache/st"));
  EXPECT_TRUE(std::regex_match(temp.filename().string(),
                               std::regex("abc\\.json\\." + pid + "\\.[1-9][0-9]*\\.41\\.tmp")))
      << temp;
  // No usable file name: the fallback stands in.
  EXPECT_EQ(temp_path_beside("/cache/st/\xff.json", "cancel", 0)
                .filename()
                .string()
                .rfind("cancel." + pid + ".", 0),
            0u);
  EXPECT_EQ(temp_path_beside("", "status.json", 0).filename().string().rfind("status.json.", 0),
            0u);
}

TEST(FileIoTest, TemporaryNamesParseBackIntoTargetAndWriter) {
  const fs::path temp = temp_path_beside("/cache/m/.quorvex-model-spec.json", "sidecar", 7);
  const std::string name = temp.filename().native();
  auto parts = parse_temp_name(name);
  ASSERT_TRUE(parts.has_value()) << name;
  EXPECT_EQ(parts->target_name, ".quorvex-model-spec.json");
  EXPECT_EQ(parts->writer_pid, platform::current_process_id());

  struct Case {
    const char* name;
    std::optional<std::pair<std::string, uint32_t>> expected;
  };
  const Case cases[] = {
      {"a.json.12.1700000000000000000.0.tmp", std::pair{std::string("a.json"), 12u}},
      {"a.b.c.4294967295.18446744073709551615.18446744073709551615.tmp",
       std::pair{std::string("a.b.c"), 4294967295u}},
      {"x.0.0.0.tmp", std::pair{std::string("x"), 0u}},
      {"a.json.4294967296.1.0.tmp", std::nullopt},            // pid beyond 32 bits
      {"a.json.1.18446744073709551616.0.tmp", std::nullopt},  // ns beyond 64 bits
      {".12.1.0.tmp", std::nullopt},                          // no target
      {"12.1.0.tmp", std::nullopt},
      {"a.json.12.1.tmp", std::nullopt},  // one number short
      {"a.json.12..0.tmp", std::nullopt},
      {"a.json.-12.1.0.tmp", std::nullopt},
      {"a.json.+12.1.0.tmp", std::nullopt},
      {"a.json.12.1x.0.tmp", std::nullopt},
      {"a.json.12.1.0.TMP", std::nullopt},
      {"a.json.12.1.0.tmp.bak", std::nullopt},
      {"draft.tmp", std::nullopt},
      {".tmp", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_temp_name(c.name);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->target_name, c.expected->first) << c.name;
    EXPECT_EQ(got->writer_pid, c.expected->second) << c.name;
  }
}

TEST(FileIoTest, ReadAndReplace) {
  test_support::TempDir dir("vantorel-fileio");
  const fs::path target = dir.path() / "f.json";
  auto missing = read_file(target);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().error, ENOENT);

  ASSERT_TRUE(replace_file(target, std::string("a\0b", 3), "f", 0).ok());
  auto got = read_file(target);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::string("a\0b", 3));
  ASSERT_TRUE(replace_file(target, "", "f", 1).ok());
  EXPECT_EQ(*read_file(target), "");

  // A path with a NUL byte names no file: refused, nothing written.
  std::string with_nul = (dir.path() / "g").string();
  with_nul.push_back('\0');
  with_nul += "x";
  EXPECT_EQ(read_file(with_nul).error().error, EINVAL);
  auto refused = replace_file(with_nul, "x", "f", 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "EINVAL: Invalid argument");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A missing directory: the temporary file cannot be written.
  auto no_dir = replace_file(dir.path() / "none" / "f", "x", "f", 3);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().stage, FileReplaceError::Stage::kWriteTemp);
  EXPECT_EQ(no_dir.error().text(), "ENOENT: No such file or directory");
}

// Only a regular file is read. Whatever else stands at the path (a named pipe
// that no process writes, a socket, a device, a directory) fails at once, as
// a failure that lasts; a missing file or a passing fault does not last.
TEST(FileIoTest, OnlyARegularFileIsRead) {
  test_support::TempDir dir("vantorel-fileio");
  const fs::path pipe = dir.path() / "pipe.json";
  ASSERT_TRUE(test_support::make_named_pipe(pipe));
  const fs::path socket_path = dir.path() / "socket.json";
  const int sock = test_support::bind_unix_socket(socket_path);
  ASSERT_GE(sock, 0);
  fs::create_symlink(pipe, dir.path() / "to-pipe.json");
  fs::create_symlink("/dev/null", dir.path() / "device.json");
  fs::create_directories(dir.path() / "dir.json");

  struct Case {
    const char* name;
    int error;
    std::string text;
  };
  const Case cases[] = {
      {"pipe.json", 0, "not a regular file"},         {"to-pipe.json", 0, "not a regular file"},
      {"socket.json", 0, "not a regular file"},       {"device.json", 0, "not a regular file"},
      {"dir.json", EISDIR, "EISDIR: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read =
        test_support::without_waiting_on(pipe, [&] { return read_file(dir.path() / c.name); });
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().error, c.error);
    EXPECT_EQ(read.error().text(), c.text);
    EXPECT_TRUE(read.error().lasting());
  }
  ::close(sock);
  EXPECT_FALSE(read_file(dir.path() / "none").error().lasting());
  EXPECT_FALSE(FileReadError{EMFILE}.lasting());
  EXPECT_FALSE(FileReadError{EIO}.lasting());
}

// Two removers of one tree at once (a deletion and a purge of one model) both
// succeed: what the other took counts as removed. A path that is not there is
// no failure either, and a symbolic link inside goes as a link.
TEST(FileIoTest, TwoRemoversOfOneTreeBothSucceed) {
  test_support::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "kept";
  const fs::path tree = dir.path() / "tree";
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int d = 0; d < 20; ++d) {
      const fs::path sub = tree / ("d" + std::to_string(d));
      fs::create_directories(sub);
      for (int f = 0; f < 50; ++f) std::ofstream(sub / ("f" + std::to_string(f))) << "x";
    }
    fs::create_directory_symlink(outside, tree / "link");
    std::error_code first;
    std::error_code second;
    std::thread other([&] { second = remove_tree(tree); });
    first = remove_tree(tree);
    other.join();
    EXPECT_FALSE(first) << first.message();
    EXPECT_FALSE(second) << second.message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside / "keep"));
  }
  EXPECT_FALSE(remove_tree(dir.path() / "never"));
}

// Whether a move of an entry is refused, told before it is tried, as a user
// who is not root sees it: a folder with the sticky bit keeps another user's
// entry from everyone but that user and the folder's owner; a folder the user
// may not write keeps every entry; nothing standing there is nothing refused.
TEST(FileIoTest, AMoveRefusalSaysWhetherTheStickyBitKeepsTheEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing entries to other users needs root";
  constexpr uid_t kMe = 47124;
  constexpr uid_t kOther = 47123;
  enum class Verdict { kFree, kSticky, kNoWrite };
  struct Case {
    const char* name;
    mode_t folder;
    uid_t folder_owner;
    std::optional<uid_t> entry_owner;  // none: nothing stands there
    Verdict verdict;
  };
  const Case cases[] = {
      {"another user's entry, sticky folder", 01777, 0, kOther, Verdict::kSticky},
      {"another user's entry, sticky team folder", 03775, 0, kOther, Verdict::kSticky},
      {"the user's own entry, sticky folder", 01777, 0, kMe, Verdict::kFree},
      {"another user's entry, the user's sticky folder", 01777, kMe, kOther, Verdict::kFree},
      {"another user's entry, folder without the sticky bit", 0777, 0, kOther, Verdict::kFree},
      {"nothing there, sticky folder", 01777, 0, std::nullopt, Verdict::kFree},
      {"the user's own entry, folder the user may not write", 0755, 0, kMe, Verdict::kNoWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("vantorel-move-refusal");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path folder = dir.path() / "cache";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Of the user's group: a team's folder is theirs to write.
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, kMe), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
    const fs::path entry = folder / "vo_owner_model";
    if (c.entry_owner) {
      ASSERT_EQ(::mkdir(entry.c_str(), 0755), 0);
      ASSERT_EQ(::chown(entry.c_str(), *c.entry_owner, 0), 0);
    }
    auto ended = test_support::run_forked([&] {
      if (::setresgid(kMe, kMe, kMe) != 0 || ::setresuid(kMe, kMe, kMe) != 0) ::_exit(10);
      const MoveRefusal refusal = move_refusal(entry);
      if (!refusal) ::_exit(static_cast<int>(Verdict::kFree));
      if (refusal.by_sticky_bit && refusal.error.value() == EPERM) {
        ::_exit(static_cast<int>(Verdict::kSticky));
      }
      if (!refusal.by_sticky_bit && refusal.error.value() == EACCES) {
        ::_exit(static_cast<int>(Verdict::kNoWrite));
      }
      ::_exit(11);
    });
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->code, static_cast<int>(c.verdict));
  }
}

}  // namespace
}  // namespace cartridge
