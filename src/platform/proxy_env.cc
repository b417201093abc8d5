/*
 * Takes a snapshot of the proxy variables through a lookup function, then answers per request from
 * that copy. A request picks its proxy by scheme, falls back to the general one, and is last
 * checked against the exemption list. Hosts and list entries pass through the same normalisation,
 * so plain string comparison suffices.
 */
#include "platform/proxy_env.h"

#include <cstdlib>

namespace platform {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Converts ASCII letters only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Host text in the form entries are compared in: lower case, without IPv6
// brackets and without a final ".".
std::string normalise_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return lower(host);
}

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

ProxyEnv ProxyEnv::from(const std::function<std::optional<std::string>(const char*)>& getenv) {
  auto first_set = [&](const char* a, const char* b) -> std::optional<std::string> {
    for (const char* name : {a, b}) {
      // A null second name stands for a variable that has no accepted upper-case spelling.
      if (name == nullptr) continue;
      std::optional<std::string> v = getenv(name);
      // An empty value falls through to the next name, so an empty https_proxy does not hide
      // HTTPS_PROXY.
      if (v && !v->empty()) return v;
    }
    return std::nullopt;
  };
  ProxyEnv env;
  env.http_proxy = first_set("http_proxy", nullptr);
  env.https_proxy = first_set("https_proxy", "HTTPS_PROXY");
  env.all_proxy = first_set("all_proxy", "ALL_PROXY");
  env.no_proxy = first_set("no_proxy", "NO_PROXY");
  return env;
}

ProxyEnv ProxyEnv::from_environment() {
  return from([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer.
    return std::string(v);
  });
}

std::optional<std::string> ProxyEnv::proxy_for(std::string_view scheme,
                                               std::string_view host) const {
  std::string s = lower(scheme);
  const std::optional<std::string>* own = nullptr;
  if (s == "http") {
    own = &http_proxy;
  } else if (s == "https") {
    own = &https_proxy;
  } else {
    return std::nullopt;
  }
  // The general proxy is used only when the scheme has none of its own; the two are never
  // combined.
  std::optional<std::string> chosen = own->has_value() ? *own : all_proxy;
  if (!chosen) return std::nullopt;
  if (no_proxy && no_proxy_exempts(*no_proxy, host)) return std::nullopt;
  return chosen;
}

bool no_proxy_exempts(std::string_view no_proxy, std::string_view host) {
  const std::string h = normalise_host(host);
  size_t i = 0;
  // Each pass consumes at least one character, so the loop ends.
  while (i < no_proxy.size()) {
    while (i < no_proxy.size() && is_separator(no_proxy[i])) ++i;
    size_t start = i;
    while (i < no_proxy.size() && !is_separator(no_proxy[i])) ++i;
    std::string_view entry = no_proxy.substr(start, i - start);
    // Happens when separators end the list, as in "a, ".
    if (entry.empty()) continue;
    if (entry == "*") return true;
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    std::string e = normalise_host(entry);
    // An entry made of dots alone has nothing left here; it is skipped, as an empty name would
    // equal an empty host.
    if (e.empty()) continue;
    if (h == e) return true;
    // The character before the suffix must be a dot: for entry "example.com", "a.example.com" has
    // one at index 13 - 11 - 1 = 1 and matches, while "badexample.com" has "d" at index 2 and does
    // not.
    if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
        h[h.size() - e.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace platform
