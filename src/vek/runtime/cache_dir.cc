/*
 * Tries three environment variables in turn and falls back to the home directory; names joined
 * after evaluation, and the whole fallback path, are never read as templates.
 */
#include "vek/runtime/cache_dir.h"

#include "vek/runtime/config/templated_path.h"

namespace vek::runtime {

std::filesystem::path vek_cache_root(const Env& env) {
  using config::TemplatedPathBuf;
  if (auto value = env.var("VO_VEK_CACHE")) return TemplatedPathBuf::evaluate(*value, env);
  if (auto value = env.var("VO_HOME")) return TemplatedPathBuf::evaluate(*value, env) / "vek";
  if (auto value = env.var("XDG_CACHE_HOME")) {
    return TemplatedPathBuf::evaluate(*value, env) / "vezivirorur" / "vek";
  }
  // Without a home directory, the working directory stands in, then ".".
  std::filesystem::path base = env.home_dir().value_or(env.current_dir().value_or("."));
  return base / ".cache" / "vezivirorur" / "vek";
}

}  // namespace vek::runtime
