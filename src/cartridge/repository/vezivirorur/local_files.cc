#include "cartridge/repository/vezivirorur/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "cartridge/repository/vezivirorur/roz_paths.h"
#include "cartridge/store/model_metadata.h"
#include "cartridge/store/vek_partials.h"
#include "common/debug_text.h"
#include "platform/fs_space.h"
#include "platform/regular_file.h"

namespace cartridge {
namespace {

constexpr size_t kHashBlock = 1024 * 1024;

// Whether a file system can hold `name` under a folder: no segment and not
// the whole of it is longer than a name or a path may be.
bool fits_file_system(std::string_view name) {
  if (name.size() > kMaxFileNameBytes) return false;
  for (size_t start = 0;;) {
    const size_t end = name.find('/', start);
    const size_t length = (end == std::string_view::npos ? name.size() : end) - start;
    if (length > kMaxFileNameSegmentBytes) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Cuts the regular file at `path` to nothing when it has no other name, so
// that its blocks are free at once: a file whose last name goes keeps them
// until its last descriptor is closed (a thread that wrote it still letting
// go of it, another program reading it), and a download stopped by a full
// disk records its failure in that room. A file with another name (a hard
// link of the published folder's) keeps its bytes, which are that name's
// too; anything but a regular file is never opened. Best effort.
void give_back_blocks(const std::filesystem::path& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_nlink != 1 ||
      (named.st_size == 0 && named.st_blocks == 0)) {
    return;
  }
  auto opened = open_local_file(path, O_WRONLY | O_NOFOLLOW);
  if (!opened.ok()) return;
  const int fd = *opened;
  struct stat held {};
  // The file looked at, not whatever took its name meanwhile.
  if (::fstat(fd, &held) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
      held.st_nlink == 1) {
    while (::ftruncate(fd, 0) != 0 && errno == EINTR) {
    }
  }
  ::close(fd);
}

}  // namespace

common::Result<std::filesystem::path, VantorelError> model_file_path(
    const std::filesystem::path& dir, std::string_view name, std::string_view subject) {
  if (is_contained_relative_name(name) && fits_file_system(name) &&
      !names_model_spec_sidecar(name)) {
    return dir / name;
  }
  return common::err(VantorelError(VantorelError::RepositoryError{
      "Refusing file name " + common::debug_quoted(name) + " of " + std::string(subject) +
      ": it has " + unsafe_file_name_reason(name)}));
}

bool is_model_file_name(std::string_view name) {
  return is_safe_file_path(name) && fits_file_system(name) && !names_model_spec_sidecar(name);
}

std::string unsafe_file_name_reason(std::string_view name) {
  if (name.empty()) return "an empty name";
  std::vector<std::string> faults;
  const bool absolute = name.starts_with('/');
  if (absolute) faults.push_back("an absolute path, outside the model directory");
  // The segments after the root of an absolute name, and how deep each leads.
  bool climbs_out = false;
  bool dot_dot = false;
  bool dot = false;
  bool empty_segment = false;
  bool long_segment = false;
  int depth = 0;
  const std::string_view segments = absolute ? name.substr(1) : name;
  for (size_t start = 0;;) {
    const size_t end = segments.find('/', start);
    const std::string_view part =
        segments.substr(start, end == std::string_view::npos ? end : end - start);
    if (part == "..") {
      dot_dot = true;
      if (--depth < 0) climbs_out = true;
    } else if (part == ".") {
      dot = true;
    } else if (part.empty()) {
      empty_segment = true;
    } else {
      ++depth;
      if (part.size() > kMaxFileNameSegmentBytes) long_segment = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (climbs_out) {
    faults.push_back("\"..\" segments that climb out of the model directory");
  } else if (dot_dot) {
    faults.push_back("a \"..\" segment");
  }
  if (dot) faults.push_back("a \".\" segment");
  if (empty_segment) faults.push_back("an empty segment");
  if (long_segment) {
    faults.push_back("a segment longer than the " + std::to_string(kMaxFileNameSegmentBytes) +
                     " bytes a file name may have");
  }
  if (name.size() > kMaxFileNameBytes) {
    faults.push_back("more than the " + std::to_string(kMaxFileNameBytes) +
                     " bytes a path may hold");
  }
  if (has_control_character(name)) faults.push_back("a control character");
  if (name == kModelSpecMetadataFileName) {
    faults.push_back("the name of the model's record");
  } else if (names_model_spec_sidecar(name)) {
    faults.push_back("the name of a temporary file of the model's record");
  }
  std::string text;
  for (const std::string& f : faults) text += (text.empty() ? "" : ", ") + f;
  return text;
}

common::Result<bool, VantorelError> file_exists_locally(std::optional<uint64_t> expected_size,
                                                        const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return common::err(fs_error(
        "Failed to inspect local file " + display(path) + ": " + platform::errno_text(ec.value()),
        ec));
  }
  if (!std::filesystem::exists(status) || std::filesystem::is_symlink(status)) return false;
  if (!expected_size) {
    return common::err(VantorelError(
        VantorelError::RepositoryError{"Refusing to treat " + display(path) +
                                       " as complete because the remote file size is unknown"}));
  }
  // A directory or other non-regular entry is never a complete file.
  if (!std::filesystem::is_regular_file(status)) return false;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    return common::err(fs_error(
        "Failed to inspect local file " + display(path) + ": " + platform::errno_text(ec.value()),
        ec));
  }
  return size == *expected_size;
}

std::string LocalOpenError::text() const {
  if (error == platform::kNotRegularFile) return "not a regular file";
  return platform::errno_text(error);
}

std::error_code LocalOpenError::cause() const {
  if (error == platform::kNotRegularFile) return {};
  return std::error_code(error, std::system_category());
}

common::Result<int, LocalOpenError> open_local_file(const std::filesystem::path& path, int flags) {
  // 0666: the user's umask decides who else may write what the cache holds
  // (a team sharing a cache in a group folder resumes each other's files).
  auto opened = platform::open_regular_file(path.native(), flags, 0666);
  if (opened.ok()) return *opened;
  return common::err(LocalOpenError{opened.error()});
}

common::Result<std::vector<std::filesystem::path>, VantorelError> remove_links_on_the_way(
    const std::filesystem::path& dir, std::string_view name) {
  std::vector<std::filesystem::path> removed;
  std::filesystem::path at = dir;
  for (const std::filesystem::path& part : std::filesystem::path(name)) {
    at /= part;
    struct stat st {};
    // Nothing there, nor further on: what the download makes is its own. An
    // entry that cannot be inspected fails the download's own open later,
    // naming it.
    if (::lstat(at.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode)) {
      if (auto r = remove_incomplete_local_file(at); !r.ok()) return common::err(r.error());
      removed.push_back(at);
    } else if (!S_ISDIR(st.st_mode)) {
      break;  // the file itself, or an entry no directory can be made in place of
    }
  }
  return removed;
}

common::Result<void, VantorelError> remove_incomplete_local_file(
    const std::filesystem::path& path) {
  give_back_blocks(path);
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  const int err = errno;
  return common::err(fs_error(
      "Failed to remove incomplete local file " + display(path) + ": " + platform::errno_text(err),
      std::error_code(err, std::system_category())));
}

common::Result<std::vector<std::filesystem::path>, VantorelError> remove_vek_partials(
    const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> partials;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (!names_vek_partial(it->path().filename().native())) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    partials.push_back(it->path());
  }
  for (const fs::path& partial : partials) {
    if (auto removed = remove_incomplete_local_file(partial); !removed.ok()) {
      return common::err(removed.error());
    }
  }
  return partials;
}

common::Result<void, VantorelError> hash_file_prefix(const std::filesystem::path& path,
                                                     common::Sha256& hasher, uint64_t length) {
  auto opened = open_local_file(path, O_RDONLY);
  if (!opened.ok()) {
    return common::err(fs_error(
        "Failed to open partial file " + display(path) + " for hashing: " + opened.error().text(),
        opened.error().cause()));
  }
  const int fd = *opened;
  std::vector<uint8_t> buffer(kHashBlock, 0);
  uint64_t remaining = length;
  while (remaining > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kHashBlock));
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return common::err(fs_error("Failed to read partial file " + display(path) +
                                      " for hashing: " + platform::errno_text(err),
                                  std::error_code(err, std::system_category())));
    }
    if (n == 0) {
      ::close(fd);
      return common::err(fs_error("Partial file " + display(path) + " ended " +
                                  std::to_string(remaining) +
                                  " bytes short of its recorded length"));
    }
    hasher.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    remaining -= static_cast<uint64_t>(n);
  }
  ::close(fd);
  return {};
}

common::Result<std::string, VantorelError> sha256_of_file(const std::filesystem::path& path) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    return common::err(fs_error(
        "Failed to inspect " + display(path) + ": " + platform::errno_text(ec.value()), ec));
  }
  common::Sha256 hasher;
  if (auto r = hash_file_prefix(path, hasher, size); !r.ok()) return common::err(r.error());
  return hasher.finish_hex();
}

common::Result<std::optional<uint64_t>, VantorelError> verified_size(
    const std::filesystem::path& model_dir) {
  auto map = read_verified_map(model_dir);
  if (!map.ok()) return common::err(std::move(map).error());
  if (map->empty()) return std::optional<uint64_t>();
  uint64_t total = 0;
  for (const auto& [name, file] : *map) total += file.size;
  return std::optional<uint64_t>(total);
}

common::Result<std::optional<uint64_t>, VantorelError> checked_model_size(
    const std::filesystem::path& model_dir) {
  auto recorded = verified_size(model_dir);
  if (!recorded.ok() || recorded->has_value()) return recorded;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(model_dir, ec);
  if (ec) return std::optional<uint64_t>();
  uint64_t total = 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::optional<uint64_t>();
    const fs::file_status status = it->symlink_status(ec);
    if (ec || status.type() != fs::file_type::regular) {
      ec.clear();
      continue;
    }
    if (it.depth() == 0 && names_model_spec_sidecar(it->path().filename().native())) continue;
    const uintmax_t size = it->file_size(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    total += size;
  }
  if (ec) return std::optional<uint64_t>();
  return std::optional<uint64_t>(total);
}

}  // namespace cartridge
