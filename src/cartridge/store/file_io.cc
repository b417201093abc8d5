#include "cartridge/store/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <charconv>
#include <chrono>

#include "cartridge/base/unicode_text.h"
#include "platform/fs_space.h"
#include "platform/process_liveness.h"

namespace cartridge {
namespace {

std::string nanos_since_epoch() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::to_string(ns < 0 ? 0 : static_cast<uint64_t>(ns));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes (and, when synced, flushes) the whole content; the errno of the first
// failure.
int write_temp(const std::filesystem::path& temp, std::string_view bytes, Durability durability) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return errno;
  int failure = 0;
  if (!write_all(fd, bytes) || (durability == Durability::kSynced && ::fsync(fd) != 0)) {
    failure = errno;
  }
  if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
  return failure;
}

// The value of a non-empty run of decimal digits that fits `max`; none
// otherwise.
std::optional<uint64_t> decimal_field(std::string_view digits, uint64_t max) {
  uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [stop, ec] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || ec != std::errc() || stop != end || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::optional<TempNameParts> parse_temp_name(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!file_name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = file_name.substr(0, file_name.size() - kSuffix.size());
  // The three numbers, last first: counter, nanoseconds, pid.
  std::optional<uint64_t> pid;
  for (int field = 0; field < 3; ++field) {
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const uint64_t max = field == 2 ? UINT32_MAX : UINT64_MAX;
    auto value = decimal_field(rest.substr(dot + 1), max);
    if (!value) return std::nullopt;
    if (field == 2) pid = value;
    rest = rest.substr(0, dot);
  }
  if (rest.empty()) return std::nullopt;
  return TempNameParts{rest, static_cast<uint32_t>(*pid)};
}

common::Result<std::string, int> read_file(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return common::err(EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::err(errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return common::err(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::filesystem::path temp_path_beside(const std::filesystem::path& target,
                                       std::string_view fallback_name, uint64_t counter) {
  std::string name = target.filename().native();
  if (name.empty() || find_utf8_fault(name)) name = std::string(fallback_name);
  name += '.';
  name += std::to_string(platform::current_process_id());
  name += '.';
  name += nanos_since_epoch();
  name += '.';
  name += std::to_string(counter);
  name += ".tmp";
  return target.parent_path() / name;
}

common::Result<void, FileReplaceError> replace_file(
    const std::filesystem::path& target, std::string_view bytes, std::string_view fallback_name,
    uint64_t counter, const BeforeRenameHook& before_rename, Durability durability) {
  std::filesystem::path temp = temp_path_beside(target, fallback_name, counter);
  // A NUL byte would cut the name short and address another file.
  if (target.native().find('\0') != std::string::npos) {
    return common::err(
        FileReplaceError{FileReplaceError::Stage::kWriteTemp, temp, platform::errno_text(EINVAL)});
  }
  if (int e = write_temp(temp, bytes, durability); e != 0) {
    ::unlink(temp.c_str());
    return common::err(
        FileReplaceError{FileReplaceError::Stage::kWriteTemp, temp, platform::errno_text(e)});
  }
  if (before_rename) before_rename(temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return common::err(
        FileReplaceError{FileReplaceError::Stage::kRename, temp, platform::errno_text(e)});
  }
  return {};
}

std::error_code remove_tree(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const auto gone = [](const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
  };
  // Another remover may take entries from under this one at any step: an
  // entry that is gone when it is looked at or removed counts as removed. A
  // directory another remover is still emptying refuses to go (ENOTEMPTY)
  // until it is done; it is emptied again, a bounded number of times.
  constexpr int kAttempts = 64;
  std::error_code ec;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return gone(ec) ? std::error_code() : ec;
    if (status.type() == fs::file_type::not_found) return {};
    if (status.type() == fs::file_type::directory) {
      fs::directory_iterator it(path, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (std::error_code inner = remove_tree(it->path())) return inner;
      }
      if (ec && !gone(ec)) return ec;
    }
    ec.clear();
    fs::remove(path, ec);
    if (!ec || gone(ec)) return {};
    if (ec != std::errc::directory_not_empty) return ec;
  }
  return ec;
}

}  // namespace cartridge
