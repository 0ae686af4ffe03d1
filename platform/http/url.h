// Percent-decoding of request paths and query texts; absolute addresses
// split into their parts and references resolved against them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantri::http {

// "%41" -> "A"; empty when an escape is malformed.
std::optional<std::string> PathUnescape(std::string_view s);
// Like PathUnescape with "+" read as a blank; malformed escapes stay as sent.
std::string QueryUnescape(std::string_view s);

struct URLParts {
  std::string scheme{};  // lower case
  std::string host{};    // without port; an IPv6 address without brackets
  std::string port{};    // empty when none is written
};
// An absolute address with a scheme and a host ("https://a.example:8443/x");
// none for relative references, addresses without a host, or text that is
// no address.
std::optional<URLParts> ParseURL(std::string_view url);
// The absolute address that a reference (absolute, or relative such as a
// Location header's "/b") names from base; none when either is malformed.
std::optional<std::string> ResolveURL(std::string_view base, std::string_view ref);
// The host of an address as the transfer library reads it, in lower case
// (any scheme); "" when it does not parse or names none.
std::string HostOf(const std::string& url);

}  // namespace vantri::http
