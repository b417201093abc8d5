// FileReader: a file opened read-only as a seekable byte source, optionally through a buffer.
// The file stays open while the reader lives.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "vek/core/io.h"

namespace vek::core {

class FileReader final : public SeekableReader {
 public:
  // buffer_size 0 reads straight from the file.
  static IoResult<std::unique_ptr<FileReader>> open(const std::filesystem::path& path,
                                                    std::size_t buffer_size = 0);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;
  IoResult<std::uint64_t> seek(SeekFrom pos) override;

 private:
  FileReader(int fd, std::size_t buffer_size);
  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t buf_pos_ = 0;
  std::size_t buf_len_ = 0;
};

}  // namespace vek::core
