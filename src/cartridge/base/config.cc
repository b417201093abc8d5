#include "cartridge/base/config.h"

#include <cstdlib>

#include "cartridge/base/vo_endpoint.h"

namespace cartridge {
namespace {

std::filesystem::path default_cache_dir() {
  // An empty value names no directory (a relative path of nothing is the
  // working directory): it counts as unset.
  const char* dir = std::getenv("VANTOREL_CACHE_DIR");
  if (dir != nullptr && *dir != '\0') return std::filesystem::path(dir);
  for (const char* var : {"HOME", "USERPROFILE"}) {
    if (const char* base = std::getenv(var)) {
      return std::filesystem::path(base) / ".cache/vantorel";
    }
  }
  return std::filesystem::path("./cache/vantorel");
}

}  // namespace

Config Config::defaults() {
  Config config;
  config.cache_dir = default_cache_dir();
  RepositoryConfig vo;
  vo.name = "vo";
  vo.endpoint = vo_endpoint();
  config.repositories.emplace("vo", std::move(vo));
  return config;
}

}  // namespace cartridge
