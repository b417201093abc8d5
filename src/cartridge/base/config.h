// The cartridge configuration. It exists only in its default form, built from
// the environment each time Config::defaults() is called; nothing is read from
// a file. Plain values.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cartridge {

struct DownloadConfig {
  std::vector<std::string> include_patterns;
  std::vector<std::string> exclude_patterns;
  uint64_t max_concurrent_downloads = 3;
  uint64_t stall_timeout_secs = 300;
  uint64_t progress_interval_secs = 30;
  uint32_t retry_attempts = 3;
  bool verify_checksums = true;
  // Never read from the environment: the manager sets it for one download.
  // The mode of the folder whose modes (platform/inherited_modes.h) what the
  // download makes in a stage of this user's own takes, in place of this
  // user's umask's: that of another user's folder the stage was made to add
  // to. A stage of another user's gives its own modes whatever this says.
  std::optional<mode_t> stage_folder_mode;
};

struct LoggingConfig {
  std::string level = "info";
  std::optional<std::string> file;
  bool console = true;
  bool json = false;
};

struct RepositoryConfig {
  std::string name;
  std::string endpoint;
  std::optional<std::string> token;
  std::map<std::string, std::string> headers;
  uint64_t timeout_secs = 300;
  uint64_t max_retries = 3;
};

struct Config {
  std::filesystem::path cache_dir;
  DownloadConfig download;
  LoggingConfig logging;
  std::map<std::string, RepositoryConfig> repositories;

  // The default configuration. cache_dir is, by the first rule that applies:
  // VANTOREL_CACHE_DIR's value unchanged (even not UTF-8) when it is not
  // empty, an empty value counting as unset; HOME joined with
  // ".cache/vantorel"; USERPROFILE joined with ".cache/vantorel"; else
  // "./cache/vantorel". repositories holds one entry "vo" whose endpoint is
  // vo_endpoint() at the time of the call. Never fails.
  static Config defaults();
};

}  // namespace cartridge
