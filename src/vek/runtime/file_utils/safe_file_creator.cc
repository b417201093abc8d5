/*
 * Stages a file's new content in a temporary sibling and publishes it with a rename. Creation
 * checks the destination path, opens the temporary file and hands its descriptor to the creator;
 * writes then gather in a buffer that flushes to that descriptor. Closing and discarding both
 * clear the same open flag, so whichever comes first settles the outcome and the destructor's
 * discard does nothing after a close.
 */
#include "vek/runtime/file_utils/safe_file_creator.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "common/fatal.h"
#include "urn/unicode.h"
#include "vek/runtime/file_utils/file_metadata.h"
#include "vek/runtime/file_utils/privilege_context.h"
#include "vek/runtime/logging.h"

namespace vek::file_utils {

using runtime::IoError;

namespace {

constexpr std::string_view kAlphanumerics =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// One engine per thread, seeded on first use, so drawing needs no lock.
std::mt19937& thread_random() {
  thread_local std::mt19937 engine(std::random_device{}());
  return engine;
}

// Uniform over the 62 characters: the top 6 bits of a random 32-bit number,
// drawn again when they are 62 or 63.
char random_alphanumeric() {
  for (;;) {
    uint32_t top = static_cast<uint32_t>(thread_random()()) >> 26;
    if (top < kAlphanumerics.size()) return kAlphanumerics[top];
  }
}

std::string optional_path_debug(const std::filesystem::path& path) {
  return "Some(" + runtime::logging::quoted(path.native()) + ")";
}

}  // namespace

std::filesystem::path SafeFileCreator::temp_file_path(const std::filesystem::path& dir,
                                                      std::optional<std::string_view> file_name) {
  std::string random(10, ' ');
  for (char& c : random) c = random_alphanumeric();
  // Staying in the destination's directory keeps the later rename within one directory. For "out"
  // and "a.txt" this gives "out/.a.txt.", ten random characters, then ".tmp".
  return dir / (file_name ? fmt::format(".{}.{}.tmp", *file_name, random)
                          : fmt::format(".{}.tmp", random));
}

common::Result<std::unique_ptr<SafeFileCreator>, IoError> SafeFileCreator::create(
    const std::filesystem::path& dest) {
  // Rejects an empty path and a bare root such as "/", which has nothing below it to create.
  if (dest.empty() || !dest.has_relative_path()) {
    return common::err(IoError::invalid_input("path doesn't have a valid parent directory"));
  }
  const std::filesystem::path last = dest.filename();
  // A trailing slash, as in "dir/", yields an empty filename and is refused here too.
  if (last.empty() || last == "." || last == "..") {
    return common::err(IoError::invalid_input("path doesn't have a valid file name"));
  }
  const std::string name = last.native();
  std::optional<std::string_view> file_name;
  // A name that isn't valid UTF-8 is left out of the temporary name; the destination keeps its
  // exact bytes. The view points into `name`, which must outlive the call below.
  if (urn::unicode::is_valid_utf8(name)) file_name = name;
  std::filesystem::path temp = temp_file_path(dest.parent_path(), file_name);
  auto fd = privilege_context::create_file(temp);
  if (!fd) return common::err(fd.error());
  return std::unique_ptr<SafeFileCreator>(new SafeFileCreator(std::move(*fd), temp, dest));
}

common::Result<std::unique_ptr<SafeFileCreator>, IoError> SafeFileCreator::replace_existing(
    const std::filesystem::path& dest) {
  auto creator = create(dest);
  if (!creator) return creator;
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0) (*creator)->replaced_metadata_ = st;
  return creator;
}

// Unclosed means unfinished (an early return, an exception): what was written so far never
// stands under the destination's name.
SafeFileCreator::~SafeFileCreator() { discard(); }

common::Result<size_t, IoError> SafeFileCreator::write_fd(std::string_view bytes) {
  for (;;) {
    // May take fewer bytes than offered, so callers must advance by the returned count.
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return common::err(IoError::from_errno(errno));
  }
}

common::Result<void, IoError> SafeFileCreator::flush() {
  std::string_view pending = buffer_;
  while (!pending.empty()) {
    auto n = write_fd(pending);
    if (!n) {
      // Drops only the prefix already written, so another flush wouldn't repeat it: with 5000
      // bytes buffered and 3000 taken, the last 2000 remain.
      buffer_.erase(0, buffer_.size() - pending.size());
      return common::err(n.error());
    }
    if (*n == 0) {
      buffer_.erase(0, buffer_.size() - pending.size());
      return common::err(IoError{IoError::Kind::kWriteZero, 0, "failed to write whole buffer"});
    }
    pending.remove_prefix(*n);
  }
  buffer_.clear();
  return {};
}

common::Result<size_t, IoError> SafeFileCreator::write(std::string_view bytes) {
  if (!open_) {
    return common::err(
        IoError{IoError::Kind::kBrokenPipe, EPIPE,
                "Writing to " + optional_path_debug(dest_path_) + " already completed."});
  }
  // Flushing first keeps the bytes in order: 8000 buffered plus 500 new exceeds 8192, so the 8000
  // go out and the 500 start a fresh buffer.
  if (buffer_.size() + bytes.size() > kBufferSize) {
    auto flushed = flush();
    if (!flushed) return common::err(flushed.error());
  }
  // The buffer is empty here: with anything in it, a span this large would have triggered the
  // flush above.
  if (bytes.size() >= kBufferSize) return write_fd(bytes);
  buffer_.append(bytes);
  return bytes.size();
}

common::Result<void, IoError> SafeFileCreator::write_all(std::string_view bytes) {
  // Large spans bypass the buffer and may be taken in part, hence the loop.
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) return common::err(n.error());
    if (*n == 0) {
      return common::err(IoError{IoError::Kind::kWriteZero, 0, "failed to write whole buffer"});
    }
    bytes.remove_prefix(*n);
  }
  return {};
}

common::Result<void, IoError> SafeFileCreator::close() {
  if (!open_) return {};
  // Cleared before anything can fail, so after an error neither a second close nor the destructor
  // acts on the file again.
  open_ = false;
  auto flushed = flush();
  if (!flushed) {
    fd_.reset();
    return flushed;
  }
  fd_.reset();
  if (::rename(temp_path_.c_str(), dest_path_.c_str()) != 0) {
    return common::err(IoError::from_errno(errno));
  }
  // Runs after the rename, so an error from here is reported with the new content already in
  // place.
  if (replaced_metadata_) return set_file_metadata(dest_path_, *replaced_metadata_, false);
  return {};
}

void SafeFileCreator::discard() {
  if (!open_) return;
  open_ = false;
  // Unflushed bytes are dropped, not written.
  buffer_.clear();
  fd_.reset();
  ::unlink(temp_path_.c_str());
}

}  // namespace vek::file_utils
