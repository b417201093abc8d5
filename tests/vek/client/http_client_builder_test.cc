// The shared base client of a context: built once per client tag, replaced when
// the tag changes, never shared across contexts; and the client tag itself.
#include "vek/client/http_client_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cas_test_fixture.h"

namespace vek::client {
namespace {

// Keeps the given order and repeated names, since both matter to the tag.
CustomHeaders headers(std::vector<std::pair<std::string, std::string>> fields) {
  auto list = std::make_shared<http::HeaderList>();
  for (auto& [n, v] : fields) list->append(n, v);
  return list;
}

// Compares clients by identity. The result it came from, or the context, must still hold the
// client; otherwise a later client could reuse the address.
const http::Client* base_of(const common::Result<ClientWithMiddleware, ClientError>& c) {
  return c.value().base().http.get();
}

TEST(HttpClientBuilderTest, ClientTagOfSocketAndHeaders) {
  // The part before the bar is the socket path or "tcp"; the part after it is the header tag,
  // empty when there are no headers.
  EXPECT_EQ(client_tag(std::nullopt, nullptr), "tcp|");
  EXPECT_EQ(client_tag(std::string("/run/proxy.sock"), nullptr), "/run/proxy.sock|");
  auto a = headers({{"X-A", "1"}, {"X-B", "2"}});
  auto b = headers({{"X-B", "2"}, {"X-A", "1"}});
  auto other = headers({{"X-A", "1"}, {"X-B", "3"}});
  // Values cannot run into the next name: ("ab","") differs from ("a","b").
  auto split1 = headers({{"X-A", "ab"}});
  auto split2 = headers({{"X-A", "a"}, {"X-A", "b"}});
  std::string tag = headers_tag(a);
  EXPECT_EQ(tag.size(), 16u);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Different names may come in any order, so header lists that mean the same share a client.
  EXPECT_EQ(headers_tag(b), tag);
  EXPECT_NE(headers_tag(other), tag);
  EXPECT_NE(headers_tag(split1), headers_tag(split2));
  // Equal names keep their given order.
  EXPECT_NE(headers_tag(headers({{"X-A", "1"}, {"X-A", "2"}})),
            headers_tag(headers({{"X-A", "2"}, {"X-A", "1"}})));
}

TEST(HttpClientBuilderTest, EqualTagsShareOneBaseClientAndOtherTagsReplaceIt) {
  auto context = testing::test_context();
  auto first = build_http_client(context, "", std::nullopt, headers({{"X-A", "1"}, {"X-B", "2"}}));
  // Both the header order and the second argument differ from the first call, and neither keeps
  // the base client from being shared.
  auto same = build_http_client(context, "s", std::nullopt, headers({{"X-B", "2"}, {"X-A", "1"}}));
  ASSERT_TRUE(first.ok() && same.ok());
  EXPECT_EQ(base_of(first), base_of(same));

  auto other = build_http_client(context, "", std::nullopt, headers({{"X-C", "3"}}));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(base_of(other), base_of(first));
  // The context stores one client, not one per tag, so going back to the first tag builds anew.
  // The first result still holds the original client, so its address cannot be reused and the
  // comparison is sound.
  auto again = build_http_client(context, "", std::nullopt, headers({{"X-A", "1"}, {"X-B", "2"}}));
  ASSERT_TRUE(again.ok());
  EXPECT_NE(base_of(again), base_of(first));  // the stored one was replaced in between
  EXPECT_NE(base_of(again), base_of(other));
  auto repeat = build_http_client(context, "", std::nullopt, headers({{"X-A", "1"}, {"X-B", "2"}}));
  EXPECT_EQ(base_of(repeat), base_of(again));

  // Another context keeps its own.
  auto elsewhere = testing::test_context();
  // Same headers and therefore the same tag, so only the context sets the two clients apart.
  auto there =
      build_http_client(elsewhere, "", std::nullopt, headers({{"X-A", "1"}, {"X-B", "2"}}));
  ASSERT_TRUE(there.ok());
  EXPECT_NE(base_of(there), base_of(repeat));

  // The no-read-timeout client never shares.
  auto uploads = build_auth_http_client_no_read_timeout(context, std::nullopt, "", std::nullopt,
                                                        headers({{"X-A", "1"}, {"X-B", "2"}}));
  ASSERT_TRUE(uploads.ok());
  // The headers match the stored client's, but sharing it would bring its read time-out along.
  EXPECT_NE(base_of(uploads), base_of(repeat));
}

TEST(HttpClientBuilderTest, TimeoutsComeFromTheClientGroup) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    config::Duration read_timeout;
    milliseconds applied;
  };
  const Case cases[] = {
      {"as configured", config::Duration::from_millis(1500), milliseconds(1500)},
      {"zero is raised, never a failure of every request", config::Duration{}, milliseconds(1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::VekConfig config;
    config.client.connect_timeout = config::Duration::from_secs(7);
    config.client.read_timeout = c.read_timeout;
    auto context = testing::test_context(config);
    auto normal = build_http_client(context, "", std::nullopt, nullptr);
    ASSERT_TRUE(normal.ok());
    EXPECT_EQ(base_of(normal)->options().read_timeout, c.applied);
    EXPECT_EQ(base_of(normal)->options().connect_timeout, milliseconds(7000));
    // The client for long uploads leaves exactly the read time-out out.
    auto uploads =
        build_auth_http_client_no_read_timeout(context, std::nullopt, "", std::nullopt, nullptr);
    ASSERT_TRUE(uploads.ok());
    // An empty optional means no read time-out at all, not one of zero; the connect time-out still
    // applies.
    EXPECT_EQ(base_of(uploads)->options().read_timeout, std::nullopt);
    EXPECT_EQ(base_of(uploads)->options().connect_timeout, milliseconds(7000));
  }
}

// Eight threads ask for one tag at once. The 20 ms sleep inside the factory keeps the first build
// open while the others arrive, so a lookup that did not wait would raise creations above 1.
TEST(HttpClientBuilderTest, ConcurrentBuildsWaitForOneBaseClient) {
  auto context = testing::test_context();
  std::atomic<int> creations{0};
  // Sized up front so that each thread writes its own element and no lock is needed.
  std::vector<const http::Client*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto base = get_or_create_http_client(*context.common, "tcp|", [&] {
        ++creations;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return http_client_raw(*context.config, std::nullopt, nullptr);
      });
      seen[i] = base.ok() ? base.value().http.get() : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(creations, 1);
  for (const http::Client* c : seen) EXPECT_EQ(c, seen[0]);
  // Rules out the case where all builds failed and every entry is an equal null.
  EXPECT_NE(seen[0], nullptr);
}

TEST(HttpClientBuilderTest, AFailedBuildKeepsTheStoredClient) {
  auto context = testing::test_context();
  auto stored = get_or_create_http_client(*context.common, "tcp|", [&] {
    return http_client_raw(*context.config, std::nullopt, nullptr);
  });
  ASSERT_TRUE(stored.ok());
  // The new tag finds no match, so the factory runs and fails. Its transport error comes back as a
  // client error, and the stored client is left in place.
  auto failed = get_or_create_http_client(*context.common, "other|", [] {
    return common::Result<BaseClient, http::TransportError>(
        common::err(http::TransportError{http::TransportError::Kind::Build, "no TLS"}));
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "HTTP client error: no TLS");
  auto again = get_or_create_http_client(*context.common, "tcp|", [] {
    ADD_FAILURE() << "rebuilt although the tag is stored";
    return common::Result<BaseClient, http::TransportError>(common::err(http::TransportError{}));
  });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().http, stored.value().http);
}

// The socket path in the configuration makes both builders fail instead of silently connecting
// over TCP. The error types differ: an internal error from the first, a request error with the
// domain "no-url" from the second.
TEST(HttpClientBuilderTest, AUnixSocketIsRefusedRatherThanIgnored) {
  config::VekConfig config;
  config.client.unix_socket_path = "/tmp/none.sock";
  auto context = testing::test_context(config);
  auto client = build_http_client(context, "", std::nullopt, nullptr);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().is<ClientError::InternalError>());
  auto uploads =
      build_auth_http_client_no_read_timeout(context, std::nullopt, "", std::nullopt, nullptr);
  ASSERT_FALSE(uploads.ok());
  const auto* request = uploads.error().get_if<ClientError::RequestError>();
  // Checked fatally, as the next line dereferences it.
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->domain, "no-url");
}

}  // namespace
}  // namespace vek::client
