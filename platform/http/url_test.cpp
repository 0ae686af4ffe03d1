/*
 * Checks address parsing, reference resolution and host extraction on literal inputs, without any
 * network access. The tables pair accepted addresses with near misses, so a change in how curl is
 * called shows up as a wrong part or a wrong refusal.
 */
#include "platform/http/url.h"

#include <gtest/gtest.h>

#include <utility>

namespace vantri::http {
namespace {

// Only the scheme is lowered; the host keeps the case it was written in. Refused rows expect no
// value, so their empty parts are not compared.
TEST(ParseURL, AbsoluteAddressesWithHostOnly) {
  struct Case {
    std::string url;
    bool ok;
    std::string scheme, host, port;
  } cases[] = {
      {"https://img.example.com/a.png", true, "https", "img.example.com", ""},
      {"HTTP://Img.Example.com:8080/a?b=1", true, "http", "Img.Example.com", "8080"},
      {"http://[2001:db8::1]:81/x", true, "http", "2001:db8::1", "81"},
      {"ftp://files.example.com/a.png", true, "ftp", "files.example.com", ""},
      {"/relative/a.png", false, "", "", ""},
      {"a.png", false, "", "", ""},
      {"data:image/png;base64,iVBOR", false, "", "", ""},
      {"http:///nohost", false, "", "", ""},
      {"http://exa mple.com/", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    auto p = ParseURL(c.url);
    ASSERT_EQ(p.has_value(), c.ok) << c.url;
    if (!p) continue;
    EXPECT_EQ(p->scheme, c.scheme) << c.url;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
  }
}

TEST(ResolveURL, RelativeAndAbsoluteReferences) {
  EXPECT_EQ(ResolveURL("http://a.example/x/y.png", "/b.png").value_or(""), "http://a.example/b.png");
  // A name without a slash replaces what follows the last "/" of the base path, so "/x/y.png"
  // becomes "/x/z.png".
  EXPECT_EQ(ResolveURL("http://a.example/x/y.png", "z.png").value_or(""), "http://a.example/x/z.png");
  EXPECT_EQ(ResolveURL("http://a.example/x", "https://b.example/c").value_or(""), "https://b.example/c");
  EXPECT_FALSE(ResolveURL("not a url", "/b"));
}

// Here the host is lowered, user info and port are dropped, and IPv6 brackets stay.
TEST(HostOf, LowerCaseHostOfAnyScheme) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://API.Example:8443/x?y=1", "api.example"},
      {"custom+scheme://User:pw@Hooks.Internal/in", "hooks.internal"},
      {"http://[::1]:8080/", "[::1]"},
      {"/relative/path", ""},
      {"not a url", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(HostOf(url), host) << url;
}

}  // namespace
}  // namespace vantri::http
