/*
 * Checks the default configuration and the endpoint lookup, both of which read environment
 * variables at the time of the call. The tests change the process environment through one fixture,
 * which notes a variable's state before its first change and puts it back at teardown. A change
 * made past the fixture's set and unset would leak into later tests. The cases pin the order in
 * which variables are consulted and what an unset, empty or non-UTF-8 value leads to.
 */
#include "cartridge/base/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "cartridge/base/vo_endpoint.h"

namespace cartridge {
namespace {

// Sets environment variables for one test and restores them afterwards.
class EnvFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // Must run before the variable changes. The first value seen is kept: one test sets HOME several
  // times, and saving again would store the test's own value as the old one.
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = getenv(name.c_str());
    // An unset variable is stored as nullopt, apart from an empty one, so that TearDown can remove
    // it again. The text is copied because a later setenv may invalidate what getenv returned.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

using ConfigTest = EnvFixture;

TEST_F(ConfigTest, CacheDirFollowsTheFirstSetVariable) {
  set("VANTOREL_CACHE_DIR", "/srv/models");
  set("HOME", "/home/u");
  EXPECT_EQ(Config::defaults().cache_dir, "/srv/models");

  // Not UTF-8: used unchanged.
  set("VANTOREL_CACHE_DIR", "/srv/\xff\xfe");
  EXPECT_EQ(Config::defaults().cache_dir.native(), "/srv/\xff\xfe");

  unset("VANTOREL_CACHE_DIR");
  EXPECT_EQ(Config::defaults().cache_dir, "/home/u/.cache/vantorel");
  set("HOME", "/home/u/");
  EXPECT_EQ(Config::defaults().cache_dir, "/home/u/.cache/vantorel");
  set("HOME", "");
  // An empty HOME still counts as set, so the result is .cache/vantorel and not the last fallback,
  // ./cache/vantorel.
  EXPECT_EQ(Config::defaults().cache_dir, ".cache/vantorel");

  unset("HOME");
  set("USERPROFILE", "/users/w");
  EXPECT_EQ(Config::defaults().cache_dir, "/users/w/.cache/vantorel");

  unset("USERPROFILE");
  EXPECT_EQ(Config::defaults().cache_dir, "./cache/vantorel");
}

// An empty VANTOREL_CACHE_DIR names no directory: it counts as unset, so the
// cache never lands in the working directory.
TEST_F(ConfigTest, EmptyCacheDirVariableCountsAsUnset) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> userprofile;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"/home/u", "/users/w", "/home/u/.cache/vantorel"},
      {std::nullopt, "/users/w", "/users/w/.cache/vantorel"},
      {std::nullopt, std::nullopt, "./cache/vantorel"},
  };
  set("VANTOREL_CACHE_DIR", "");
  for (const Case& c : cases) {
    // Both variables are set or removed in each round, so no value from the row before, or from
    // the machine, decides the result.
    for (const auto& [name, value] :
         {std::pair{"HOME", c.home}, std::pair{"USERPROFILE", c.userprofile}}) {
      if (value) {
        set(name, *value);
      } else {
        unset(name);
      }
    }
    EXPECT_EQ(Config::defaults().cache_dir, c.expected) << c.expected;
  }
}

TEST_F(ConfigTest, DefaultsOfTheOtherGroups) {
  set("VO_ENDPOINT", "http://127.0.0.1:9/");
  Config c = Config::defaults();
  EXPECT_TRUE(c.download.include_patterns.empty());
  EXPECT_TRUE(c.download.exclude_patterns.empty());
  EXPECT_EQ(c.download.max_concurrent_downloads, 3u);
  EXPECT_EQ(c.download.stall_timeout_secs, 300u);
  EXPECT_EQ(c.download.progress_interval_secs, 30u);
  EXPECT_EQ(c.download.retry_attempts, 3u);
  EXPECT_TRUE(c.download.verify_checksums);
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_FALSE(c.logging.file);
  EXPECT_TRUE(c.logging.console);
  EXPECT_FALSE(c.logging.json);

  ASSERT_EQ(c.repositories.size(), 1u);
  const RepositoryConfig& vo = c.repositories.at("vo");
  EXPECT_EQ(vo.name, "vo");
  EXPECT_EQ(vo.endpoint, "http://127.0.0.1:9");
  EXPECT_FALSE(vo.token);
  EXPECT_TRUE(vo.headers.empty());
  EXPECT_EQ(vo.timeout_secs, 300u);
  EXPECT_EQ(vo.max_retries, 3u);

  // The endpoint is read again for each default.
  set("VO_ENDPOINT", "http://127.0.0.1:10");
  EXPECT_EQ(Config::defaults().repositories.at("vo").endpoint, "http://127.0.0.1:10");
}

using VoEndpointTest = EnvFixture;

// White space goes first, the no-break space included, and a value that is then empty or is not
// UTF-8 gives the public address. Trailing slashes do not count towards that test, so /// ends as
// an empty endpoint and not as the fallback.
TEST_F(VoEndpointTest, TrimsOrFallsBackToThePublicRoz) {
  const std::string fallback(kPublicRozBaseUrl);
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {" \t\xC2\xA0 ", fallback},
      {"\xff", fallback},
      {"  http://127.0.0.1:8080//  ", "http://127.0.0.1:8080"},
      {"http://127.0.0.1/base/", "http://127.0.0.1/base"},
      {"///", ""},
  };
  for (const Case& c : cases) {
    if (c.value) {
      set("VO_ENDPOINT", *c.value);
    } else {
      unset("VO_ENDPOINT");
    }
    EXPECT_EQ(vo_endpoint(), c.expected) << (c.value ? *c.value : "(unset)");
  }
}

}  // namespace
}  // namespace cartridge
