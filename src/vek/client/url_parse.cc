/*
 * Turns text into a normalised URL by a round trip through libcurl's URL parser. A scheme test
 * made here runs first, then the text is set on a curl handle and read back, and a curl error at
 * either step goes through one table of messages.
 */
#include "vek/client/url_parse.h"

#include <curl/curl.h>

#include <memory>

namespace vek::client {

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A scheme is a letter followed by letters, digits, "+", "-" or "." and then ":".
bool has_scheme(std::string_view text) {
  // "/v1/x" and "1http:" fail on their first character. "localhost:80" passes, because letters and
  // a colon are all this test asks for; the rest is left to the parser.
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
    return false;
  }
  for (char c : text) {
    if (c == ':') return true;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return false;
}

api::UrlParseError error_for(CURLUcode code) {
  switch (code) {
    case CURLUE_NO_HOST:
      return {"empty host"};
    case CURLUE_BAD_PORT_NUMBER:
      return {"invalid port number"};
    case CURLUE_BAD_IPV6:
      return {"invalid IPv6 address"};
    case CURLUE_BAD_HOSTNAME:
    case CURLUE_MALFORMED_INPUT:
      return {"invalid domain character"};
    case CURLUE_BAD_SCHEME:
      return {"relative URL without a base"};
    default:
      return {curl_url_strerror(code)};
  }
}

}  // namespace

common::Result<std::string, api::UrlParseError> parse_absolute_url(std::string_view text) {
  if (!has_scheme(text)) return common::err(api::UrlParseError{"relative URL without a base"});
  std::unique_ptr<CURLU, UrlHandleDeleter> url(curl_url());
  if (!url) return common::err(api::UrlParseError{"out of memory"});
  // The view need not end in a NUL and curl takes a C string, hence the copy.
  std::string owned(text);
  // The flag admits schemes that libcurl itself cannot transfer.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return common::err(error_for(rc));
  char* out = nullptr;
  rc = curl_url_get(url.get(), CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) return common::err(error_for(rc));
  // The string from curl must be copied before curl_free releases it.
  std::string normalised(out);
  curl_free(out);
  // An empty query is part of the URL ("...?" stays "...?"); the parser drops it.
  std::string_view before_fragment = text.substr(0, text.find('#'));
  if (before_fragment.find('?') != std::string_view::npos &&
      normalised.find('?') == std::string::npos) {
    std::size_t hash = normalised.find('#');
    normalised.insert(hash == std::string::npos ? normalised.size() : hash, "?");
  }
  return normalised;
}

}  // namespace vek::client
