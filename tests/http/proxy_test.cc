// Requests go through the proxy the environment names, except to exempt hosts.
#include <gtest/gtest.h>

#include "http/client.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"

namespace http {
namespace {

using test_support::HttpTestServer;
using test_support::Reply;

// Starts from plain ClientOptions rather than defaults(), so only the proxies passed in count and
// the environment plays no part.
Client client_with(platform::ProxyEnv proxy) {
  ClientOptions o;
  o.user_agent = "vantorel-test/1";
  o.proxy = std::move(proxy);
  return std::move(Client::create(std::move(o))).value();
}

TEST(ProxyTest, RequestsGoThroughTheProxyInAbsoluteForm) {
  HttpTestServer proxy;
  // The .invalid domain is reserved and never resolves, so this answer can only come through the
  // proxy. The route is keyed by the absolute URL without its query, while the recorded target
  // keeps "?y=1".
  proxy.route("GET", "http://models.invalid/api/x",
              [](const auto&) { return Reply::with_status(200, "via proxy"); });
  platform::ProxyEnv env;
  env.http_proxy = proxy.base_url();
  auto r = client_with(env).send(Request("GET", "http://models.invalid/api/x?y=1"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r->read_to_string(), "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://models.invalid/api/x?y=1");
  // Host names the origin, not the proxy the connection was made to.
  EXPECT_EQ(proxy.requests()[0].header("host"), "models.invalid");
}

// Covers three reasons to go direct: the host is exempt, only an https proxy is set for an http
// request, or no proxy is set.
TEST(ProxyTest, ExemptAndUnproxiedHostsAreReachedDirectly) {
  HttpTestServer proxy;
  HttpTestServer origin;
  origin.route("GET", "/x", [](const auto&) { return Reply::with_status(200, "direct"); });

  platform::ProxyEnv exempt;
  exempt.http_proxy = proxy.base_url();
  // The second entry must match despite the blank after the comma.
  exempt.no_proxy = "example.com, 127.0.0.1";
  platform::ProxyEnv https_only;
  https_only.https_proxy = proxy.base_url();

  for (const platform::ProxyEnv& env : {exempt, https_only, platform::ProxyEnv{}}) {
    auto r = client_with(env).send(Request("GET", origin.base_url() + "/x"));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r->read_to_string(), "direct");
  }
  EXPECT_EQ(origin.request_count("/x"), 3u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(ProxyTest, DefaultsReadTheEnvironmentAndCurlNeverDoes) {
  HttpTestServer proxy;
  HttpTestServer origin;
  origin.route("GET", "/x", [](const auto&) { return Reply::with_status(200, "direct"); });
  const std::string target = origin.base_url() + "/x";
  test_support::ScopedEnv http_proxy("http_proxy", proxy.base_url());
  // Both spellings are cleared, because an inherited exemption covering the local origin would
  // send the proxied request below direct.
  test_support::ScopedEnv no_proxy("no_proxy", std::nullopt);
  test_support::ScopedEnv upper_no_proxy("NO_PROXY", std::nullopt);

  // Options without proxies go direct although the process has one set.
  auto direct = client_with(platform::ProxyEnv{}).send(Request("GET", target));
  ASSERT_TRUE(direct.ok()) << direct.error().text;
  EXPECT_EQ(*direct->read_to_string(), "direct");
  EXPECT_TRUE(proxy.requests().empty());

  ClientOptions o = ClientOptions::defaults();
  EXPECT_EQ(o.proxy.http_proxy, proxy.base_url());
  auto proxied = Client::create(o)->send(Request("GET", target));
  ASSERT_TRUE(proxied.ok()) << proxied.error().text;
  // The proxy has no route for this target, so the test checks what the proxy received and not the
  // body it answered with.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, target);

  // Set after the earlier defaults() call, so the next call must read the environment again for
  // the exemption to count.
  test_support::ScopedEnv exempt("no_proxy", "localhost,127.0.0.1");
  auto exempted = Client::create(ClientOptions::defaults())->send(Request("GET", target));
  ASSERT_TRUE(exempted.ok()) << exempted.error().text;
  EXPECT_EQ(*exempted->read_to_string(), "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
  // One request from the client without proxies and one from the exempted client; the proxied one
  // never reached the origin.
  EXPECT_EQ(origin.request_count("/x"), 2u);
}

}  // namespace
}  // namespace http
