#include "platform/regular_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/named_pipe.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A cache folder holding, beside a regular file, every other kind of entry
// that can take a file's place.
class OpenRegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "file") << "content";
    ASSERT_TRUE(test_support::make_named_pipe(pipe()));
    fs::create_symlink(pipe(), dir_.path() / "to-pipe");
    fs::create_symlink("/dev/null", dir_.path() / "device");
    fs::create_directories(dir_.path() / "dir");
    socket_ = test_support::bind_unix_socket(dir_.path() / "socket");
    ASSERT_GE(socket_, 0);
  }
  void TearDown() override {
    if (socket_ >= 0) ::close(socket_);
  }

  fs::path pipe() const { return dir_.path() / "pipe"; }

  // open_regular_file of the entry `name`, which must not wait on the pipe.
  common::Result<int, int> open(const std::string& name, int flags) {
    const std::string path = (dir_.path() / name).string();
    return test_support::without_waiting_on(pipe(), [&] { return open_regular_file(path, flags); });
  }

  test_support::TempDir dir_{"regular-file"};
  int socket_ = -1;
};

// Whatever is not a regular file is refused at once, in every access mode,
// and nothing is truncated or created in its place.
TEST_F(OpenRegularFileTest, AnythingButARegularFileIsRefusedWithoutWaiting) {
  struct Case {
    const char* name;
    int flags;
    int error;
  };
  const Case cases[] = {
      {"pipe", O_RDONLY, kNotRegularFile},
      {"pipe", O_WRONLY, kNotRegularFile},
      {"pipe", O_WRONLY | O_CREAT | O_TRUNC, kNotRegularFile},
      {"pipe", O_WRONLY | O_APPEND, kNotRegularFile},
      {"pipe", O_RDWR, kNotRegularFile},
      {"to-pipe", O_RDONLY, kNotRegularFile},
      {"to-pipe", O_WRONLY | O_CREAT, kNotRegularFile},
      {"to-pipe", O_WRONLY | O_NOFOLLOW, ELOOP},
      {"socket", O_RDONLY, kNotRegularFile},
      {"socket", O_WRONLY | O_CREAT | O_TRUNC, kNotRegularFile},
      {"device", O_RDONLY, kNotRegularFile},
      {"device", O_WRONLY | O_TRUNC, kNotRegularFile},
      {"dir", O_RDONLY, EISDIR},
      {"dir", O_WRONLY | O_CREAT, EISDIR},
      {"missing", O_RDONLY, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with flags " + std::to_string(c.flags));
    auto opened = open(c.name, c.flags);
    ASSERT_FALSE(opened.ok()) << "opened as descriptor " << *opened;
    EXPECT_EQ(opened.error(), c.error) << std::strerror(opened.error());
  }
  EXPECT_TRUE(fs::is_fifo(pipe()));
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

// A pipe whose other end is open (a reader waiting for a writer) is refused
// too: the open itself would not wait, but the file is still no file.
TEST_F(OpenRegularFileTest, APipeWithAReaderIsRefusedToo) {
  const int reader = ::open(pipe().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto opened = open("pipe", O_WRONLY);
  ::close(reader);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), kNotRegularFile);
}

// A regular file is opened in blocking mode, closed on exec, with the
// caller's flags; a missing one is created when asked.
TEST_F(OpenRegularFileTest, ARegularFileIsOpenedAsAsked) {
  struct Case {
    const char* name;
    int flags;
    std::string content_after;  // after "more" is written
  };
  const Case cases[] = {
      {"file", O_RDONLY, "content"},
      {"file", O_WRONLY | O_APPEND, "contentmore"},
      {"file", O_WRONLY | O_TRUNC, "more"},
      {"new", O_WRONLY | O_CREAT, "more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_.path() / "file", std::ios::trunc) << "content";
    auto opened = open(c.name, c.flags);
    ASSERT_TRUE(opened.ok()) << std::strerror(opened.error());
    const int fd = *opened;
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    if ((c.flags & O_ACCMODE) != O_RDONLY) {
      EXPECT_EQ(::write(fd, "more", 4), 4);
    }
    ::close(fd);
    EXPECT_EQ(read_all(dir_.path() / c.name), c.content_after);
  }
}

TEST_F(OpenRegularFileTest, APathWithANulByteNamesNoFile) {
  std::string with_nul = (dir_.path() / "file").string();
  with_nul.push_back('\0');
  with_nul += "/x";
  auto opened = open_regular_file(with_nul, O_RDONLY);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), EINVAL);
}

}  // namespace
}  // namespace platform
