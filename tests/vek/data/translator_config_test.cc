/*
 * Checks how a session's endpoint decides where its data lives on disk, and how endpoint, token
 * and headers are settled beforehand. The first tests take the pieces directly: the directory name
 * made from an endpoint, the local-path prefix match, and TranslatorConfig::create, which picks
 * the shard directories and makes their parent. The later ones go through
 * create_translator_config, which may first have to ask a token route for the endpoint, since the
 * directories depend on it. That route is a test HTTP server, reached through a factory in the
 * fixture that counts fetches and hands out a recognizable refresher.
 */
#include "vek/data/translator_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "vek/core/data_hash.h"
#include "vek/data/api_client_failure.h"
#include "vek/runtime/config/vek_config.h"
#include "vek/runtime/context/vek_common.h"
#include "vek/runtime/context/vek_context.h"
#include "vek/runtime/log_capture.h"

namespace vek::data {
namespace {

namespace fs = std::filesystem;
using test_support::HttpTestServer;
using test_support::RecordedRequest;
using test_support::Reply;

// The same sixteen bytes as kSessionText, which writes them in the usual 8-4-4-4-12 hex grouping.
// Group sessions are given the bytes and the results are compared with the text, so the two
// constants must change together.
constexpr utils::UuidBytes kSessionUuid = {0x01, 0x90, 0xF5, 0xA4, 0xAB, 0xCD, 0x7E, 0xF0,
                                           0x8A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78};
constexpr const char* kSessionText = "0190f5a4-abcd-7ef0-8abc-def012345678";

runtime::VekContext context_with(config::VekConfig config = {}) {
  auto shared = std::make_shared<const config::VekConfig>(std::move(config));
  // The common part is built from the very config object the context carries, so the two cannot
  // disagree about a setting.
  return runtime::VekContext{nullptr, shared, std::make_shared<runtime::VekCommon>(*shared)};
}

std::string hash16(std::string_view endpoint) {
  // The hash covers the whole endpoint, not the shortened name, and its first 16 base64 characters
  // form the second half of the directory name.
  return core::compute_data_hash(endpoint).base64().substr(0, 16);
}

TEST(ComputeCachePath, SanitizedPrefixAndHashOfTheWholeEndpoint) {
  struct Case {
    std::string endpoint;
    std::string name;
  };
  const Case cases[] = {
      {"https://cas.example.com/v1", "https___cas_exam"},
      {"ab", "ab"},
      {"", ""},
      // Unicode letters and digits stay; the count is of characters, not bytes.
      {"http://b\xC3\xBC"
       "cher.de/cas",
       "http___b\xC3\xBC"
       "cher_de"},
      {"x\xD9\xA3y\xE2\x82\xACz", "x\xD9\xA3y_z"},
      // Bytes that are not UTF-8 are no letters.
      {"a\xFF"
       "b",
       "a_b"},
  };
  const fs::path root = "/cache/root";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const fs::path dir = compute_cache_path(root, c.endpoint);
    // The sanitized name must stay a single path component: a slash kept from the endpoint would
    // put the directory deeper than the root.
    EXPECT_EQ(dir.parent_path(), root);
    EXPECT_EQ(dir.filename().string(), c.name + "-" + hash16(c.endpoint));
  }
  // Equal first 16 characters, different endpoints: different directories.
  EXPECT_NE(compute_cache_path(root, "https://cas.example.com/a"),
            compute_cache_path(root, "https://cas.example.com/b"));
  // 16 characters of name, one dash and 16 of hash make 33. The byte count equals the character
  // count here because this endpoint is plain ASCII.
  EXPECT_EQ(compute_cache_path(root, "https://cas.example.com/a").filename().string().size(), 33u);
}

TEST(SessionContextLocalPath, ExactCaseSensitivePrefix) {
  config::VekConfig config;
  struct Case {
    const char* endpoint;
    std::optional<std::string> path;
  };
  const Case cases[] = {{"local:///tmp/cas", "/tmp/cas"},
                        {"local://", ""},
                        {"local://rel/dir", "rel/dir"},
                        {"LOCAL:///tmp/cas", std::nullopt},
                        {"local:/tmp", std::nullopt},
                        {"memory://", std::nullopt},
                        {"https://cas.example.com", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    SessionContext session;
    session.endpoint = c.endpoint;
    EXPECT_EQ(session.local_path(config), c.path);
  }
  // The configured text is the entire prefix, with no slashes added: "dir:/srv/cas" loses its four
  // leading characters and leaves "/srv/cas".
  config.data.local_cas_scheme = "dir:";
  SessionContext session;
  session.endpoint = "dir:/srv/cas";
  EXPECT_EQ(session.local_path(config), "/srv/cas");
}

class TranslatorConfigTest : public ::testing::Test {
 protected:
  SessionContext session_for(std::string endpoint, std::optional<fs::path> cache_dir) {
    SessionContext s;
    s.endpoint = std::move(endpoint);
    s.session_id = kSessionText;
    // Left unset when no directory is given, which sends TranslatorConfig::create to the general
    // cache root instead.
    if (cache_dir) s.cache_dir = cache_dir->string();
    return s;
  }

  test_support::TempDir tmp_;
  // A member, so that it is in place before the test body creates the configs whose log lines are
  // examined.
  vek::testing::LogCapture logs_;
};

TEST_F(TranslatorConfigTest, DirectoriesFollowTheEndpointForm) {
  const fs::path root = tmp_.path() / "root";
  const fs::path local = tmp_.path() / "cas";
  const std::string remote = "https://cas.example.com/api";
  const fs::path remote_base = compute_cache_path(root, remote);
  struct Case {
    std::string endpoint;
    fs::path shard_cache;
    fs::path shard_session;
    fs::path created;
  };
  const Case cases[] = {
      {"memory://", root / "memory/shard-cache", root / "memory/shard-session", root / "memory"},
      {"local://" + local.string(), local / "vek/shard-cache", local / "vek/shard-session",
       local / "vek"},
      {remote, remote_base / "shard-cache", remote_base / "staging/shard-session",
       remote_base / "staging"},
      // Only the exact text names the memory store.
      {"memory://x", compute_cache_path(root, "memory://x") / "shard-cache",
       compute_cache_path(root, "memory://x") / "staging/shard-session",
       compute_cache_path(root, "memory://x") / "staging"},
      {"MEMORY://", compute_cache_path(root, "MEMORY://") / "shard-cache",
       compute_cache_path(root, "MEMORY://") / "staging/shard-session",
       compute_cache_path(root, "MEMORY://") / "staging"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // The cases share one root, which works because each endpoint resolves to a directory of its
    // own; a directory left by an earlier case cannot satisfy the check of a later one.
    auto config = TranslatorConfig::create(context_with(), session_for(c.endpoint, root));
    ASSERT_TRUE(config.ok()) << config.error().to_string();
    EXPECT_EQ(config->shard_cache, c.shard_cache);
    EXPECT_EQ(config->shard_session, c.shard_session);
    EXPECT_EQ(config->session.endpoint, c.endpoint);
    EXPECT_TRUE(fs::is_directory(c.created));
    // The shard directories themselves are left to their users.
    EXPECT_FALSE(fs::exists(c.shard_cache));
    EXPECT_FALSE(fs::exists(c.shard_session));
  }
  bool announced = false;
  for (const std::string& line : logs_.texts(spdlog::level::info)) {
    // rfind at position 0 is a prefix test. The expected text stops at "shard_cache=" because the
    // path after it lies in a temporary directory and changes from run to run. The lines of all
    // five endpoints are in the capture, so one match among them is enough.
    announced |= line.rfind(
                     "message=\"TranslatorConfig initialized\" endpoint=\"memory://\" "
                     "session_id=\"" +
                         std::string(kSessionText) + "\" shard_cache=",
                     0) == 0;
  }
  EXPECT_TRUE(announced);
}

TEST_F(TranslatorConfigTest, LocalEndpointNeverTouchesTheCacheRoot) {
  const fs::path unused_root = tmp_.path() / "unused";
  auto config = TranslatorConfig::create(
      context_with(), session_for("local://" + (tmp_.path() / "cas").string(), unused_root));
  ASSERT_TRUE(config.ok());
  // The root was passed as cache_dir, so its absence shows that the local form neither uses it nor
  // creates it in passing.
  EXPECT_FALSE(fs::exists(unused_root));
}

TEST_F(TranslatorConfigTest, ConfiguredNamesAreUsed) {
  config::VekConfig settings;
  settings.data.local_cas_scheme = "dir:";
  settings.data.staging_subdir = "stage";
  settings.shard.cache_subdir = "shards";
  settings.session.dir_name = "sess";
  const fs::path root = tmp_.path() / "root";
  auto local = TranslatorConfig::create(context_with(settings),
                                        session_for("dir:" + (tmp_.path() / "d").string(), root));
  ASSERT_TRUE(local.ok());
  // The last component follows the configuration while the "vek" level between it and the CAS
  // directory stays.
  EXPECT_EQ(local->shard_cache, tmp_.path() / "d/vek/shards");
  EXPECT_EQ(local->shard_session, tmp_.path() / "d/vek/sess");

  // The default scheme is an ordinary remote endpoint now.
  auto remote = TranslatorConfig::create(context_with(settings), session_for("local:///x", root));
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(remote->shard_session, compute_cache_path(root, "local:///x") / "stage/sess");
  EXPECT_TRUE(fs::is_directory(compute_cache_path(root, "local:///x") / "stage"));
}

TEST_F(TranslatorConfigTest, WithoutCacheDirTheVekCacheRootIsUsed) {
  const fs::path root = tmp_.path() / "vek-cache";
  // The variable has to be set before create runs, since the session carries no cache_dir and the
  // root is looked up during that call.
  test_support::ScopedEnv env("VO_VEK_CACHE", root.string());
  auto config = TranslatorConfig::create(context_with(), session_for("memory://", std::nullopt));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->shard_cache, root / "memory/shard-cache");
  EXPECT_TRUE(fs::is_directory(root / "memory"));
}

TEST_F(TranslatorConfigTest, DirectoryThatCannotBeCreatedIsAnIoError) {
  const fs::path blocker = tmp_.path() / "file";
  // A regular file stands where a directory is needed, so making anything below it fails whatever
  // the user's permissions. The stream is a temporary, which closes the file at the end of the
  // statement.
  std::ofstream(blocker) << "not a directory";
  for (const char* endpoint : {"memory://", "https://cas.example.com"}) {
    SCOPED_TRACE(endpoint);
    auto config = TranslatorConfig::create(context_with(), session_for(endpoint, blocker));
    ASSERT_FALSE(config.ok());
    EXPECT_TRUE(config.error().get_if<DataError::Io>() != nullptr);
  }
  // The local form takes its directory from the endpoint, so here the blocking file has to be part
  // of the endpoint itself; the missing cache_dir plays no role.
  auto local = TranslatorConfig::create(
      context_with(), session_for("local://" + (blocker / "sub").string(), std::nullopt));
  ASSERT_FALSE(local.ok());
  EXPECT_TRUE(local.error().get_if<DataError::Io>() != nullptr);
}

// A token route served by a test server: answers {"casUrl", "exp", "accessToken"}.
class CreateTranslatorConfigTest : public TranslatorConfigTest {
 protected:
  void SetUp() override {
    server_.route("GET", "/token", [](const RecordedRequest&) {
      return Reply::with_status(
          200, R"({"casUrl":"https://cas.example.com","exp":1900000000,"accessToken":"fetched"})");
    });
  }

  // The cache root is named but not created. Tests can therefore read its existence afterwards as
  // proof that directories were or were not made.
  GroupSession group_session() {
    return GroupSession{context_with(), kSessionUuid, (tmp_.path() / "root").string()};
  }

  TokenRouteFactory factory() {
    // The factory and the fetch function inside it capture the fixture by pointer and must not be
    // used after the test ends.
    return [this](const std::string& url, const runtime::VekContext&,
                  client::ClientWithMiddleware client) {
      ++routes_made_;
      route_url_ = url;
      TokenRoute route;
      route.refresher = refresher_;
      // url and client are copied because url is a reference parameter that may be gone when fetch
      // is called. The counters and fail_fetch_ are reached through the fixture instead, so a test
      // can still change them after the route was made.
      route.fetch = [this, url, client]() -> common::Result<RouteToken, api::ClientError> {
        // Counted before the forced failure, so a fetch that fails still counts as one.
        ++fetches_;
        if (fail_fetch_) return common::err(api::ClientError::other("route down"));
        auto sent = client.send(http::Request("GET", url));
        if (!sent.ok()) return common::err(api::ClientError::other(sent.error().to_string()));
        auto body = sent.value().read_to_string();
        if (!body.ok()) return common::err(api::ClientError::other(body.error().to_string()));
        auto j = nlohmann::json::parse(body.value());
        return RouteToken{j["casUrl"], j["exp"], j["accessToken"]};
      };
      return route;
    };
  }

  AuthOptions with_route() {
    AuthOptions options;
    http::HeaderList headers;
    headers.append("Authorization", "Bearer roz-token", true);
    options.token_refresh_route = TokenRefreshRoute{server_.base_url() + "/token", headers};
    return options;
  }

  HttpTestServer server_;
  // The tests compare this pointer with the one in the finished config, which tells the route's
  // refresher apart from one supplied elsewhere.
  std::shared_ptr<client::TokenRefresher> refresher_ =
      std::make_shared<client::ErrTokenRefresher>();
  std::atomic<int> routes_made_{0};
  std::atomic<int> fetches_{0};
  bool fail_fetch_ = false;
  std::string route_url_;
};

TEST_F(CreateTranslatorConfigTest, RouteWithoutEndpointFetchesEndpointAndToken) {
  auto config = create_translator_config(with_route(), group_session(), factory());
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  const SessionContext& s = (*config)->session;
  EXPECT_EQ(s.endpoint, "https://cas.example.com");
  ASSERT_TRUE(s.auth);
  EXPECT_EQ(s.auth->token, "fetched");
  EXPECT_EQ(s.auth->expiry, 1900000000u);
  // Pointer equality: the route's own refresher is carried over along with the fetched token, not
  // a new one made for it.
  EXPECT_EQ(s.auth->refresher, refresher_);
  EXPECT_EQ(s.session_id, kSessionText);
  EXPECT_EQ(s.prefixes, std::vector<std::string>{""});
  EXPECT_EQ(s.cache_dir, (tmp_.path() / "root").string());
  EXPECT_EQ(fetches_.load(), 1);
  EXPECT_EQ(route_url_, server_.base_url() + "/token");
  // The directory is derived from the endpoint the route returned and not from the route's URL, so
  // the fetch has to come before the directories are chosen.
  EXPECT_EQ((*config)->shard_cache,
            compute_cache_path(tmp_.path() / "root", "https://cas.example.com") / "shard-cache");

  // The route's client sends the route's headers and the session id.
  ASSERT_EQ(server_.requests().size(), 1u);
  // Both headers arrive although the fetch in the factory sets none: they were already part of the
  // client that the factory was given.
  const RecordedRequest r = server_.requests()[0];
  EXPECT_EQ(r.header("Authorization"), "Bearer roz-token");
  EXPECT_EQ(r.header("X-Vek-Session-Id"), kSessionText);
}

// An endpoint from the token route names a remote service: one naming a local directory or
// the in-memory store is refused before anything is made under it; http and https pass in any
// letter case.
TEST_F(CreateTranslatorConfigTest, RouteEndpointMustBeHttpOrHttps) {
  const std::string local_dir = (tmp_.path() / "from-the-network").string();
  struct Case {
    std::string cas_url;
    bool accepted;
  };
  const Case cases[] = {
      {"local://" + local_dir, false}, {"memory://", false}, {"file:///etc", false},
      {"cas.example.com", false},      {"", false},          {"HTTPS://cas.example.com", true},
      {"http://127.0.0.1:1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cas_url);
    const std::string body =
        nlohmann::json{{"casUrl", c.cas_url}, {"exp", 1900000000u}, {"accessToken", "t"}}.dump();
    // Each case registers the route again and relies on the new reply taking the place of the old
    // one; body is captured by value because the handler outlives this pass of the loop.
    server_.route("GET", "/token",
                  [body](const RecordedRequest&) { return Reply::with_status(200, body); });
    auto config = create_translator_config(with_route(), group_session(), factory());
    EXPECT_EQ(config.ok(), c.accepted) << (config.ok() ? "" : config.error().to_string());
    if (!c.accepted && !config.ok()) {
      EXPECT_NE(config.error().to_string().find("must be an http or https URL"), std::string::npos)
          << config.error().to_string();
    }
  }
  // Checked after the whole loop, so it also covers the accepted cases that ran after the local
  // one.
  EXPECT_FALSE(std::filesystem::exists(local_dir));
}

TEST_F(CreateTranslatorConfigTest, WhichEndpointAndTokenWin) {
  struct Case {
    const char* name;
    bool route;
    std::optional<std::string> endpoint;
    std::optional<TokenInfo> token_info;
    std::string want_endpoint;
    std::optional<std::string> want_token;  // none: no AuthConfig at all
    uint64_t want_expiry;
    bool want_route_refresher;
    int want_fetches;
  };
  // An endpoint given in the options wins over the route, and then nothing is fetched. A given
  // token wins over the fetched one, but without an endpoint the route is still asked once. Route
  // and endpoint without a token still give an auth entry, with empty token and expiry 0, so that
  // the refresher is kept. Without route and token there is no auth entry at all.
  const Case cases[] = {
      {"route, given token wins over the fetched one", true, std::nullopt,
       TokenInfo{"given", 1800000000}, "https://cas.example.com", "given", 1800000000, true, 1},
      {"route and endpoint: nothing fetched, refresher kept", true, "https://other.example",
       std::nullopt, "https://other.example", "", 0, true, 0},
      {"route, endpoint and token", true, "https://other.example", TokenInfo{"given", 7},
       "https://other.example", "given", 7, true, 0},
      {"neither: default endpoint, no auth", false, std::nullopt, std::nullopt,
       "http://localhost:8080", std::nullopt, 0, false, 0},
      {"only a token", false, std::nullopt, TokenInfo{"given", 9}, "http://localhost:8080", "given",
       9, false, 0},
      {"endpoint without route", false, "memory://", std::nullopt, "memory://", std::nullopt, 0,
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter belongs to the fixture and would otherwise add up over the cases.
    fetches_ = 0;
    AuthOptions options = c.route ? with_route() : AuthOptions{};
    options.endpoint = c.endpoint;
    options.token_info = c.token_info;
    auto config = create_translator_config(options, group_session(), factory());
    ASSERT_TRUE(config.ok()) << config.error().to_string();
    const SessionContext& s = (*config)->session;
    EXPECT_EQ(s.endpoint, c.want_endpoint);
    EXPECT_EQ(fetches_.load(), c.want_fetches);
    // Fatal on purpose: the checks below dereference both optionals, and stopping here keeps a
    // mismatch from reading an empty one.
    ASSERT_EQ(s.auth.has_value(), c.want_token.has_value());
    if (!s.auth) continue;
    EXPECT_EQ(s.auth->token, *c.want_token);
    EXPECT_EQ(s.auth->expiry, c.want_expiry);
    // A refresher is present even when just a token was given; the next line then tells whether it
    // is the route's.
    ASSERT_NE(s.auth->refresher, nullptr);
    EXPECT_EQ(s.auth->refresher == refresher_, c.want_route_refresher);
  }
}

TEST_F(CreateTranslatorConfigTest, CustomHeadersAreShared) {
  AuthOptions options;
  options.endpoint = "memory://";
  http::HeaderList headers;
  headers.append("User-Agent", "tool/1");
  options.custom_headers = headers;
  auto config = create_translator_config(options, group_session(), factory());
  ASSERT_TRUE(config.ok());
  ASSERT_NE((*config)->session.custom_headers, nullptr);
  // Stored as "User-Agent" and found as "user-agent": header names are looked up without regard to
  // case.
  EXPECT_EQ((*config)->session.custom_headers->get("user-agent"), "tool/1");

  options.custom_headers.reset();
  auto without = create_translator_config(options, group_session(), factory());
  ASSERT_TRUE(without.ok());
  // Headers that were not given stay a null pointer and do not become an empty list, so users of
  // the session have to test the pointer.
  EXPECT_EQ((*without)->session.custom_headers, nullptr);
}

TEST_F(CreateTranslatorConfigTest, FailuresBecomeVekErrors) {
  fail_fetch_ = true;
  auto fetched = create_translator_config(with_route(), group_session(), factory());
  ASSERT_FALSE(fetched.ok());
  // The expected value goes through the same conversion from client error to VekError, so this
  // compares the mapping as a whole and not one wording of it.
  EXPECT_EQ(fetched.error(),
            ApiClientFailure(api::ClientError::other("route down")).to_vek_error());
  // A failed group build leaves nothing on disk.
  EXPECT_FALSE(fs::exists(tmp_.path() / "root"));

  const fs::path blocker = tmp_.path() / "file";
  std::ofstream(blocker) << "x";
  AuthOptions options;
  options.endpoint = "memory://";
  GroupSession session = group_session();
  // group_session() would point at a directory that can be created; putting a regular file in its
  // place moves the failure from the token route to the directory step.
  session.cache_dir = blocker.string();
  auto io = create_translator_config(options, session, factory());
  ASSERT_FALSE(io.ok());
  EXPECT_EQ(io.error().kind(), VekError::Kind::kIo);
  // A result of 0 means the text starts with the prefix. The rest depends on the platform, so just
  // the mention of an "os error" is looked for.
  EXPECT_EQ(io.error().to_string().rfind("I/O error: ", 0), 0u);
  EXPECT_NE(io.error().to_string().find("os error"), std::string::npos);
}

}  // namespace
}  // namespace vek::data
