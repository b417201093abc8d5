#include "trevik/cartridge_runtime/glob_expand.h"

#include <dirent.h>
#include <glob.h>
#include <locale.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace trevik::cartridge_runtime {
namespace {

// The first directory that glob(3) could not read on this thread, set by its error callback
// (which takes no user data).
struct ReadFault {
  std::string path;
  int error = 0;
};
thread_local std::optional<ReadFault> t_read_fault;

int on_read_error(const char* path, int error) {
  // A directory named by the pattern that does not exist simply matches nothing.
  if (error == ENOENT) return 0;
  t_read_fault = ReadFault{path, error};
  return 1;
}

// Directory reading for glob(3) without the "." and ".." entries: with dot files matched by
// wildcards, ".*" or "*" would otherwise match them and lead a pattern out of the directory
// it names (sub/.*/x reaching sub/../x).
void* open_dir(const char* path) { return ::opendir(path); }
void close_dir(void* dir) { ::closedir(static_cast<DIR*>(dir)); }
struct dirent* read_dir(void* dir) {
  for (;;) {
    struct dirent* entry = ::readdir(static_cast<DIR*>(dir));
    if (entry == nullptr) return nullptr;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") return entry;
  }
}
int stat_path(const char* path, struct stat* st) { return ::stat(path, st); }
int lstat_path(const char* path, struct stat* st) { return ::lstat(path, st); }

// Switches the calling thread to the C locale for its lifetime, so that glob(3) sorts by
// byte value and matches bytes, whatever locale the process runs in.
class CLocaleScope {
 public:
  CLocaleScope() {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c_locale != static_cast<locale_t>(0)) previous_ = uselocale(c_locale);
  }
  ~CLocaleScope() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

// Where the bracket expression opened at `open` ends (the index of its "]"), or npos when it
// is not closed within the path component.
std::size_t bracket_end(const std::string& p, std::size_t open) {
  std::size_t j = open + 1;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
  // A "]" right after the opening (or its negation) is a member, not the end.
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') {
    if (p[j] == '/') return std::string::npos;
    if (p[j] == '[' && j + 1 < p.size() &&
        (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
      // A class such as [:alpha:] holds a "]" of its own.
      const char closing[] = {p[j + 1], ']', '\0'};
      std::size_t end = p.find(closing, j + 2);
      if (end != std::string::npos && p.find('/', j + 2) > end) {
        j = end + 2;
        continue;
      }
    }
    if (p[j] == '\\' && j + 1 < p.size()) ++j;
    ++j;
  }
  return j < p.size() ? j : std::string::npos;
}

}  // namespace

std::optional<std::string> glob_pattern_fault(const std::string& pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '[') {
      std::size_t end = bracket_end(pattern, i);
      if (end == std::string::npos) {
        return "the character class opened by '[' at byte " + std::to_string(i) + " is not closed";
      }
      i = end;
    }
  }
  return std::nullopt;
}

common::Result<std::vector<std::string>, GlobFailure> expand_glob(const std::string& pattern) {
  if (auto fault = glob_pattern_fault(pattern)) {
    return common::err(GlobFailure{GlobFailure::Kind::InvalidPattern, std::move(*fault)});
  }
  CLocaleScope c_locale;
  t_read_fault.reset();
  glob_t found{};
  found.gl_opendir = &open_dir;
  found.gl_readdir = &read_dir;
  found.gl_closedir = &close_dir;
  found.gl_stat = &stat_path;
  found.gl_lstat = &lstat_path;
  int rc = ::glob(pattern.c_str(), GLOB_PERIOD | GLOB_ALTDIRFUNC, &on_read_error, &found);
  std::vector<std::string> paths;
  if (rc == 0) paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  globfree(&found);
  switch (rc) {
    case 0:
    case GLOB_NOMATCH:
      return paths;
    case GLOB_ABORTED: {
      std::string reason = "cannot read a directory";
      if (t_read_fault) {
        reason = t_read_fault->path + ": " +
                 std::error_code(t_read_fault->error, std::system_category()).message();
      }
      t_read_fault.reset();
      return common::err(GlobFailure{GlobFailure::Kind::Read, std::move(reason)});
    }
    case GLOB_NOSPACE:
      return common::err(GlobFailure{GlobFailure::Kind::Read, "out of memory"});
    default:
      return common::err(
          GlobFailure{GlobFailure::Kind::Read, "glob failed with code " + std::to_string(rc)});
  }
}

}  // namespace trevik::cartridge_runtime
