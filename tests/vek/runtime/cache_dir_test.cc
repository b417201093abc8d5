/*
 * Checks which directory vek_cache_root() picks for a given set of environment variables. Each
 * case fills a MapEnv with its own home, working directory and variables, so the real environment
 * of the machine plays no part.
 */
#include "vek/runtime/cache_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vek::runtime {
namespace {

TEST(CacheRoot, TheFirstVariableSetDecides) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string expected;
  };
  // The rows go down the order of precedence. An empty variable still counts as set and ends the
  // search, while one that is not valid UTF-8 is passed over.
  const std::vector<Case> cases = {
      {"VO_VEK_CACHE with a tilde wins over VO_HOME",
       {{"VO_VEK_CACHE", "~/vc"}, {"VO_HOME", "/vo"}},
       "/home/tester/vc"},
      {"VO_VEK_CACHE relative is made absolute", {{"VO_VEK_CACHE", "c"}}, "/work/dir/c"},
      {"VO_VEK_CACHE empty is the empty path", {{"VO_VEK_CACHE", ""}, {"VO_HOME", "/vo"}}, ""},
      {"VO_HOME", {{"VO_HOME", "/vo"}, {"XDG_CACHE_HOME", "/xdg"}}, "/vo/vek"},
      {"VO_HOME empty gives a relative root", {{"VO_HOME", ""}}, "vek"},
      {"XDG_CACHE_HOME", {{"XDG_CACHE_HOME", "/xdg"}}, "/xdg/vezivirorur/vek"},
      {"nothing set: the home directory", {}, "/home/tester/.cache/vezivirorur/vek"},
      {"not UTF-8 is skipped", {{"VO_VEK_CACHE", "\xC3\x28"}, {"VO_HOME", "/vo"}}, "/vo/vek"},
  };
  for (const Case& c : cases) {
    MapEnv env;
    env.set_home("/home/tester").set_current_dir("/work/dir");
    for (const auto& [name, value] : c.vars) env.set(name, value);
    EXPECT_EQ(vek_cache_root(env).string(), c.expected) << c.name;
  }
}

TEST(CacheRoot, WithoutHomeTheWorkingDirectoryThenTheRelativeDot) {
  MapEnv env;
  env.set_current_dir("/work/dir");
  EXPECT_EQ(vek_cache_root(env).string(), "/work/dir/.cache/vezivirorur/vek");
  // With neither a home nor a working directory known, the root stays relative.
  MapEnv bare;
  EXPECT_EQ(vek_cache_root(bare).string(), "./.cache/vezivirorur/vek");
}

}  // namespace
}  // namespace vek::runtime
