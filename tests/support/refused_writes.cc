#include "support/refused_writes.h"

#include <linux/capability.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fill_disk.h"
#include "support/private_tmpfs.h"
#include "support/read_only_mount.h"

namespace test_support {
namespace {

namespace fs = std::filesystem;

// Room enough for what a test plants; it is filled before the body runs.
constexpr uint64_t kTmpfsBytes = 16 * 1024 * 1024;

std::string failed(const std::string& what) { return what + ": " + ::strerror(errno); }

// This thread's effective capabilities less those that let root read and
// write what its modes forbid. Credentials belong to threads: the raw system call
// changes this one's alone.
std::string drop_access_overrides() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return failed("cannot read the capabilities");
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_LINUX_IMMUTABLE}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  if (::syscall(SYS_capset, &header, data) != 0) return failed("cannot drop capabilities");
  return "";
}

// Every entry under dir (dir too), with its mode, deepest last.
std::vector<std::pair<fs::path, fs::perms>> modes_under(const fs::path& dir) {
  std::vector<std::pair<fs::path, fs::perms>> modes;
  std::error_code ec;
  modes.emplace_back(dir, fs::status(dir, ec).permissions());
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec || fs::is_symlink(st)) continue;
    modes.emplace_back(it->path(), st.permissions());
  }
  return modes;
}

// kNotPermitted: the write bits off everything under dir, and a thread that
// may not write past them; the modes go back afterwards.
std::string without_permission(const fs::path& dir, const std::function<void()>& prepare,
                               const std::function<void()>& body) {
  prepare();
  const std::vector<std::pair<fs::path, fs::perms>> modes = modes_under(dir);
  for (const auto& [path, mode] : modes) {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, ec);
  }
  const std::string why_not = bound_by_modes(body);
  for (auto it = modes.rbegin(); it != modes.rend(); ++it) {
    std::error_code ec;
    fs::permissions(it->first, it->second, fs::perm_options::replace, ec);
  }
  return why_not;
}

}  // namespace

std::string bound_by_modes(const std::function<void()>& body) {
  std::string why_not;
  std::thread runner([&] {
    if (why_not = drop_access_overrides(); !why_not.empty()) return;
    body();
  });
  runner.join();
  return why_not;
}

int refusal_errno(Refusal refusal) {
  switch (refusal) {
    case Refusal::kFull:
      return ENOSPC;
    case Refusal::kReadOnly:
      return EROFS;
    case Refusal::kNotPermitted:
      return EACCES;
  }
  return 0;
}

const char* refusal_name(Refusal refusal) {
  switch (refusal) {
    case Refusal::kFull:
      return "full disk";
    case Refusal::kReadOnly:
      return "read-only mount";
    case Refusal::kNotPermitted:
      return "no permission";
  }
  return "?";
}

std::string on_refused_writes(const fs::path& dir, Refusal refusal,
                              const std::function<void()>& prepare,
                              const std::function<void()>& body) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "cannot create " + dir.string() + ": " + ec.message();
  switch (refusal) {
    case Refusal::kFull: {
      std::string why_not;
      const std::string no_mount = on_private_tmpfs(dir, kTmpfsBytes, [&](PrivateTmpfs&) {
        prepare();
        if (why_not = fill_disk(dir / ".filler", kTmpfsBytes); why_not.empty()) body();
      });
      return no_mount.empty() ? why_not : no_mount;
    }
    case Refusal::kReadOnly:
      prepare();
      return on_read_only_mount(dir, body);
    case Refusal::kNotPermitted:
      return without_permission(dir, prepare, body);
  }
  return "unknown refusal";
}

}  // namespace test_support
