// Header lists shared by the server and the client.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantri::http {

// Name/value pairs in the order they were sent; names compare without case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// ASCII case-insensitive equality, as header names compare.
bool HeaderNameEquals(std::string_view a, std::string_view b);

// The first value of `name`, or empty when absent.
std::string_view HeaderValue(const Headers& headers, std::string_view name);

// The canonical form of a header name: upper case at the start and after
// each hyphen, lower case elsewhere ("content-type" -> "Content-Type").
std::string CanonicalHeaderName(std::string_view name);

// True when s is a non-empty HTTP token (a method or header name).
bool IsToken(std::string_view s);

// "application/json" for ".json" and so on; "application/octet-stream" when
// the extension is unknown.
std::string_view ContentTypeByExtension(std::string_view path);

inline constexpr std::string_view kContentTypeJSON = "application/json; charset=utf-8";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";

}  // namespace vantri::http
