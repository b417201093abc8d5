// Proxy settings from the usual environment variables.
//
// The program reaches HTTP servers directly unless the environment names a
// proxy: http_proxy for http URLs (lower case only, as an upper-case
// HTTP_PROXY may be set by a CGI request), https_proxy or HTTPS_PROXY for https
// URLs, and all_proxy or ALL_PROXY for either when the scheme's own variable is
// absent. The lower-case spelling wins over the upper-case one, and an empty
// value counts as absent. no_proxy or NO_PROXY lists hosts that are always
// reached directly. Plain values; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct ProxyEnv {
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  std::optional<std::string> all_proxy;
  std::optional<std::string> no_proxy;

  // Reads the variables through `getenv` (a name to its value, or none).
  static ProxyEnv from(const std::function<std::optional<std::string>(const char*)>& getenv);
  // Reads the process environment.
  static ProxyEnv from_environment();

  // The proxy URL for a request to `host` over `scheme` ("http" or "https",
  // any case), or none for a direct connection. Any other scheme goes direct.
  std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host) const;
};

// Whether `host` is exempt from proxying under a no_proxy list: entries are
// separated by commas or white space; "*" exempts every host; an entry exempts
// the host it names and, as a domain, every host below it (a leading "." is
// ignored, so ".example.com" and "example.com" both exempt "a.example.com" and
// "example.com"). Names compare without regard to ASCII case and to a final
// "."; IPv6 literals may be written with or without brackets.
bool no_proxy_exempts(std::string_view no_proxy, std::string_view host);

}  // namespace platform
