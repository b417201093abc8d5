// IoError: a failed file-system operation of the Vek runtime.
#pragma once

#include <string>

namespace vek::runtime {

struct IoError {
  enum class Kind {
    kOs,            // the operating system refused; os_code holds errno
    kInvalidInput,  // a bad path
    kBrokenPipe,    // writing after the writer was closed
    kWriteZero,     // a write took no bytes
  };
  Kind kind = Kind::kOs;
  int os_code = 0;
  std::string message;

  // "EACCES: Permission denied" and the like.
  static IoError from_errno(int err);
  static IoError invalid_input(std::string message) {
    return IoError{Kind::kInvalidInput, 0, std::move(message)};
  }

  const std::string& to_string() const { return message; }
};

}  // namespace vek::runtime
