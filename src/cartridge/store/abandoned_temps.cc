#include "cartridge/store/abandoned_temps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cartridge/store/file_io.h"
#include "platform/process_liveness.h"

namespace cartridge {
namespace {

// Whether the file last changed at `modified` has stood kAbandonedTempAge by
// the wall clock (a time ahead of the clock has not).
bool stood_long_enough(const timespec& modified) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const auto age = std::chrono::seconds(now.tv_sec - modified.tv_sec) +
                   std::chrono::nanoseconds(now.tv_nsec - modified.tv_nsec);
  return age >= kAbandonedTempAge;
}

}  // namespace

size_t remove_abandoned_temp_files(const std::filesystem::path& dir,
                                   const std::function<bool(std::string_view target)>& is_target,
                                   const std::function<bool(uint32_t pid)>& process_exists) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  const int listing_fd = ::dup(dir_fd);
  DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
  if (listing == nullptr) {
    if (listing_fd >= 0) ::close(listing_fd);
    ::close(dir_fd);
    return 0;
  }
  // Names are gathered first: removing entries while the listing is read
  // could have it skip or repeat others.
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing)) {
    const auto parts = parse_temp_name(entry->d_name);
    if (parts && is_target(parts->target_name)) candidates.emplace_back(entry->d_name);
  }
  ::closedir(listing);

  const uint32_t self = platform::current_process_id();
  size_t removed = 0;
  for (const std::string& name : candidates) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || !stood_long_enough(st.st_mtim)) continue;
    const uint32_t writer = parse_temp_name(name)->writer_pid;
    if (writer == self || process_exists(writer)) continue;
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  ::close(dir_fd);
  return removed;
}

}  // namespace cartridge
