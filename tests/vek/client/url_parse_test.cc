/*
 * Feeds fixed strings to parse_absolute_url and checks both outcomes: an accepted URL comes back
 * with its text unchanged, and a refused one carries an exact reason.
 */
#include "vek/client/url_parse.h"

#include <gtest/gtest.h>

namespace vek::client {
namespace {

TEST(ParseAbsoluteUrlTest, AbsoluteUrlsParseAndKeepTheirPathAndQuery) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A repeated slash, an escaped %2F and a bare trailing question mark are all details that a
  // normalizing parser could drop.
  const Case cases[] = {
      {"http://127.0.0.1:8080/v2/reconstructions/ab", "http://127.0.0.1:8080/v2/reconstructions/ab"},
      {"http://cas.example/", "http://cas.example/"},
      {"http://cas.example//v1/x", "http://cas.example//v1/x"},
      {"https://store.example/obj?X-Sig=a%2Fb&e=1", "https://store.example/obj?X-Sig=a%2Fb&e=1"},
      {"http://cas.example/v1/reconstructions?", "http://cas.example/v1/reconstructions?"},
  };
  for (const Case& c : cases) {
    auto got = parse_absolute_url(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseAbsoluteUrlTest, AnythingButAnAbsoluteUrlIsRefusedWithItsReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The first three have no scheme, so they count as relative. Port 99999 exceeds the 16-bit
  // maximum of 65535, and the last host never closes its bracket.
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"/v1/reconstructions", "relative URL without a base"},
      {"cas.example/v1", "relative URL without a base"},
      {"http://cas.example:99999/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
  };
  for (const Case& c : cases) {
    auto got = parse_absolute_url(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message, c.reason) << c.text;
  }
}

}  // namespace
}  // namespace vek::client
