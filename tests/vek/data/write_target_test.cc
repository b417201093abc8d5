// The file a writer thread writes into: large buffers go out in bounded calls with every byte in
// its place, and a file to be rewritten is cut only when the first bytes come.
#include "vek/data/write_target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vek::data {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCall = FdWriteTarget::kMaxBytesPerCall;

class WriteTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vantorel-write-target-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "out.bin";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<FdWriteTarget> open_target(bool truncate_first) const {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    return std::make_unique<FdWriteTarget>(fd, truncate_first);
  }

  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 4096);
    return s;
  }

  fs::path dir_;
  fs::path path_;
};

// Buffers of every shape around the per-call bound, written by repeating the call after
// every short write as the writer thread does: the file holds them back to back.
TEST_F(WriteTargetTest, VectoredWritesOfAnyShapeLandWholeAndInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"one buffer far over the bound", {4 * kCall + 3}},
      {"a buffer cut where the bound falls", {kCall - 5, 10, kCall + 1}},
      {"empty buffers between full ones", {0, kCall, 0, 0, 7, 0}},
      {"more buffers than one call takes", std::vector<size_t>(150, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    std::vector<std::string> parts;
    std::string expected;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      parts.push_back(pattern(c.sizes[i], static_cast<char>('a' + i)));
      expected += parts.back();
    }
    {
      auto target = open_target(true);
      size_t part = 0;
      size_t offset = 0;
      size_t calls = 0;
      while (part < parts.size()) {
        std::vector<struct iovec> iov;
        for (size_t i = part; i < parts.size(); ++i) {
          const size_t skip = i == part ? offset : 0;
          iov.push_back({parts[i].data() + skip, parts[i].size() - skip});
        }
        auto written = target->write_vectored(iov.data(), static_cast<int>(iov.size()));
        ASSERT_TRUE(written.ok());
        ASSERT_LE(*written, kCall);
        ++calls;
        ASSERT_LT(calls, 1000u) << "no progress";
        size_t left = *written;
        while (part < parts.size() && parts[part].size() - offset <= left) {
          left -= parts[part].size() - offset;
          offset = 0;
          ++part;
        }
        offset += left;
      }
    }
    EXPECT_EQ(contents(), expected);
  }
}

TEST_F(WriteTargetTest, WriteAllGoesOnAfterEveryBoundedCall) {
  const std::string bytes = pattern(3 * kCall + 11, 'x');
  {
    auto target = open_target(false);
    auto first = target->write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(first.ok());
    EXPECT_LE(*first, kCall);
  }
  fs::remove(path_);
  {
    auto target = open_target(false);
    ASSERT_TRUE(
        write_all(*target, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).ok());
  }
  EXPECT_EQ(contents(), bytes);
}

// A file that held something is cut when the first bytes come, never before; a new file just
// takes the bytes.
TEST_F(WriteTargetTest, OldContentIsCutOnlyByTheFirstWrite) {
  { std::ofstream(path_, std::ios::binary) << "what the file held before, longer than the new"; }
  {
    auto target = open_target(true);
    EXPECT_EQ(contents(), "what the file held before, longer than the new");
    const std::string bytes = "new";
    ASSERT_TRUE(
        write_all(*target, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).ok());
  }
  EXPECT_EQ(contents(), "new");

  fs::remove(path_);
  {
    auto target = open_target(true);
    const std::string bytes = "fresh";
    ASSERT_TRUE(
        write_all(*target, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).ok());
  }
  EXPECT_EQ(contents(), "fresh");
}

}  // namespace
}  // namespace vek::data
