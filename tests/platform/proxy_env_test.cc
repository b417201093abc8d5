/*
 * Checks which proxy a request gets from the environment variables, and which hosts are exempt
 * from it. The variables come from a map through a lookup function, so the tests neither read nor
 * change the real environment. The scheme's own variable is tried first, then the one for all
 * schemes, and a host on the exemption list gets no proxy at all.
 */
#include "platform/proxy_env.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace platform {
namespace {

// The lookup function refers to this call's own copy of the map, which is gone once the call
// returns, so the variables must be read while the ProxyEnv is being built.
ProxyEnv env_of(std::map<std::string, std::string> vars) {
  return ProxyEnv::from([&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    // An unset variable is told apart from one set to an empty string, though the choice of proxy
    // passes over both.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ProxyEnvTest, ChoosesTheProxyOfTheScheme) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    const char* scheme;
    std::optional<std::string> expected;
  };
  // Only the plain http variable has no upper-case form: CGI servers turn a request's Proxy header
  // into HTTP_PROXY, so a client could otherwise choose the proxy.
  const Case cases[] = {
      {"nothing set", {}, "https", std::nullopt},
      {"http_proxy for http", {{"http_proxy", "http://p:1"}}, "http", "http://p:1"},
      {"http_proxy not for https", {{"http_proxy", "http://p:1"}}, "https", std::nullopt},
      {"upper-case HTTP_PROXY is ignored", {{"HTTP_PROXY", "http://p:1"}}, "http", std::nullopt},
      {"https_proxy", {{"https_proxy", "http://s:2"}}, "https", "http://s:2"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://S:2"}}, "HTTPS", "http://S:2"},
      {"lower case wins",
       {{"https_proxy", "http://lower"}, {"HTTPS_PROXY", "http://upper"}},
       "https",
       "http://lower"},
      {"empty lower case falls to upper case",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper"}},
       "https",
       "http://upper"},
      {"all_proxy when the scheme has none",
       {{"all_proxy", "socks5://a:3"}},
       "https",
       "socks5://a:3"},
      {"ALL_PROXY", {{"ALL_PROXY", "http://A"}}, "http", "http://A"},
      {"scheme proxy before all_proxy",
       {{"http_proxy", "http://h"}, {"all_proxy", "http://a"}},
       "http",
       "http://h"},
      {"other schemes go direct", {{"all_proxy", "http://a"}}, "ftp", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(env_of(c.vars).proxy_for(c.scheme, "models.example"), c.expected) << c.name;
  }
}

TEST(ProxyEnvTest, NoProxyExemptsHostsAndTheirSubdomains) {
  struct Case {
    const char* list;
    const char* host;
    bool exempt;
  };
  // An entry matches the host itself or a suffix that starts at a dot, so example.com covers
  // a.b.example.com but not badexample.com. Case, a leading dot on the entry, a trailing dot on
  // the host and IPv6 brackets make no difference. A star counts only when it stands alone.
  const Case cases[] = {
      {"*", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "a.b.example.com", true},
      {".example.com", "example.com", true},
      {".example.com", "a.example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {"EXAMPLE.com", "Example.COM.", true},
      {"a.test, b.test", "b.test", true},
      {"a.test b.test\tc.test", "c.test", true},
      {",,  ,", "a.test", false},
      {"", "a.test", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.10", false},
      {"::1", "[::1]", true},
      {"[::1]", "::1", true},
      {"*.example.com", "a.example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(no_proxy_exempts(c.list, c.host), c.exempt) << "'" << c.list << "' for " << c.host;
  }

  ProxyEnv env = env_of({{"http_proxy", "http://p"}, {"NO_PROXY", "internal.test"}});
  EXPECT_EQ(env.proxy_for("http", "svc.internal.test"), std::nullopt);
  EXPECT_EQ(env.proxy_for("http", "public.test"), "http://p");
  // The lower-case list replaces the upper-case one.
  env = env_of({{"http_proxy", "http://p"}, {"no_proxy", "x.test"}, {"NO_PROXY", "*"}});
  // Had the two lists been merged, the star would exempt this host and no proxy would come back.
  EXPECT_EQ(env.proxy_for("http", "public.test"), "http://p");
}

}  // namespace
}  // namespace platform
