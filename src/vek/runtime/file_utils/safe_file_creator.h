// SafeFileCreator: writes a file so that readers never see it half-written.
//
// The bytes go to a hidden temporary file beside the destination,
// ".{name}.{10 random alphanumerics}.tmp", through an 8192-byte buffer; close()
// renames it over the destination. A creator made by replace_existing() then
// gives the new file the permissions and times of the one it replaced.
// Destroying an unclosed creator discards it, as discard() does: only close()
// publishes. Used by one thread at a time.
// A failed flush or rename leaves the temporary file behind and the destination
// untouched.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "vek/runtime/file_utils/owned_fd.h"
#include "vek/runtime/io_error.h"

namespace vek::file_utils {

class SafeFileCreator {
 public:
  static common::Result<std::unique_ptr<SafeFileCreator>, runtime::IoError> create(
      const std::filesystem::path& dest);
  // As create(), also reading the destination's metadata now (none when it
  // cannot be read, as for a file that does not exist yet).
  static common::Result<std::unique_ptr<SafeFileCreator>, runtime::IoError> replace_existing(
      const std::filesystem::path& dest);

  // `dir` joined with ".{file_name}.{10 chars}.tmp", or ".{10 chars}.tmp"
  // without a name.
  static std::filesystem::path temp_file_path(const std::filesystem::path& dir,
                                              std::optional<std::string_view> file_name);

  SafeFileCreator(const SafeFileCreator&) = delete;
  SafeFileCreator& operator=(const SafeFileCreator&) = delete;
  ~SafeFileCreator();

  // Buffers bytes and answers how many were taken; after close() fails with a
  // broken pipe, "Writing to Some(\"dest\") already completed.".
  common::Result<size_t, runtime::IoError> write(std::string_view bytes);
  // Writes every byte; "failed to write whole buffer" when a write takes none.
  common::Result<void, runtime::IoError> write_all(std::string_view bytes);

  // Flushes, closes, renames over the destination and copies the replaced
  // file's metadata. Closing again succeeds and does nothing.
  common::Result<void, runtime::IoError> close();
  // Ends the creator without publishing: the temporary file is removed and the
  // destination stays as it was. For a writer that failed part way, whose
  // bytes must never stand under the destination's name. Later calls to
  // close() and discard() do nothing.
  void discard();

  const std::filesystem::path& temp_path() const { return temp_path_; }
  const std::filesystem::path& dest_path() const { return dest_path_; }

 private:
  static constexpr size_t kBufferSize = 8192;

  SafeFileCreator(OwnedFd fd, std::filesystem::path temp_path, std::filesystem::path dest_path)
      : fd_(std::move(fd)), temp_path_(std::move(temp_path)), dest_path_(std::move(dest_path)) {}

  common::Result<void, runtime::IoError> flush();
  // One write(2) of the whole span or part of it, retried on EINTR.
  common::Result<size_t, runtime::IoError> write_fd(std::string_view bytes);

  OwnedFd fd_;  // valid until closed
  bool open_ = true;
  std::string buffer_;
  std::optional<struct stat> replaced_metadata_;
  std::filesystem::path temp_path_;
  std::filesystem::path dest_path_;
};

}  // namespace vek::file_utils
