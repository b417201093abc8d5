/*
 * Runs one list of seeks and reads over a FileReader on a temporary file and over a SliceReader on
 * the same bytes, and requires equal positions, counts and contents at each step. The run is
 * repeated for several values of open()'s second argument. A separate test pins the error for a
 * missing path.
 */
#include "vek/core/file_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "vek_core_test_util.h"

namespace vek::core {
namespace {

namespace fs = std::filesystem;

class FileReaderTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vek_reader_XXXXXX").string();
    // mkstemp writes the final name into tmpl in place, so path_ can only be taken from it
    // afterwards.
    int fd = mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    data_ = testing::noise(10000);
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(data_.data()),
               static_cast<std::streamsize>(data_.size()));
  }
  void TearDown() override { fs::remove(path_); }
  fs::path path_;
  std::vector<std::uint8_t> data_;
};

TEST_P(FileReaderTest, ReadsAndSeeksLikeTheBytesInMemory) {
  auto file = FileReader::open(path_, GetParam());
  ASSERT_TRUE(file.ok());
  SliceReader mem(data_);
  FileReader& f = **file;
  // Steps start where the last one ended: 10 bytes, then current(5) seeks to 15 and reads to 3015,
  // and current(-100) lands on 2915. Others read across the end (10 bytes left of 50 asked) or
  // start past it, where a seek still succeeds.
  struct Step {
    SeekFrom seek;
    std::size_t read;
  } steps[] = {
      {SeekFrom::start(0), 10},     {SeekFrom::current(5), 3000},  {SeekFrom::current(-100), 7},
      {SeekFrom::end(-200), 500},   {SeekFrom::start(9990), 50},   {SeekFrom::current(0), 1},
      {SeekFrom::start(20000), 10}, {SeekFrom::end(-10000), 2049},
  };
  for (const auto& s : steps) {
    auto a = f.seek(s.seek);
    auto b = mem.seek(s.seek);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
    std::vector<std::uint8_t> x(s.read), y(s.read);
    auto nx = read_up_to(f, x);
    auto ny = read_up_to(mem, y);
    ASSERT_TRUE(nx.ok() && ny.ok());
    EXPECT_EQ(*nx, *ny);
    EXPECT_EQ(x, y);
  }
  // 20000 back from the end of 10000 bytes would be position -10000, which is refused, unlike a
  // position past the end.
  auto before = f.seek(SeekFrom::end(-20000));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().kind, IoErrorKind::kInvalidInput);
}

INSTANTIATE_TEST_SUITE_P(Buffers, FileReaderTest, ::testing::Values(0, 1, 2048));

TEST(FileReaderOpenTest, MissingFile) {
  auto r = FileReader::open("/nonexistent/vek/file");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoErrorKind::kNotFound);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vek::core
