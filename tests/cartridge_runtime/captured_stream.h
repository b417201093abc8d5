// A stdio stream whose text the test can read back (open_memstream).
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace trevik::cartridge_runtime::testing {

class CapturedStream {
 public:
  CapturedStream() : file_(::open_memstream(&buf_, &len_)) { EXPECT_NE(file_, nullptr); }
  ~CapturedStream() {
    std::fclose(file_);
    std::free(buf_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  std::FILE* file() const { return file_; }
  // Everything written so far.
  std::string text() {
    std::fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* file_;
};

}  // namespace trevik::cartridge_runtime::testing
