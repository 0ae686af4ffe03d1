// The browser front end of the program: files of a local folder (web/dist)
// served for GET requests that are not API, health, metrics or document
// paths, with index.html for client-side routes.
//
//   if (auto web = server::newWebHandler("web/dist")) router.SetNotFound(*web);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/router.h"

namespace vantri::caldrin::server {

// Paths that never reach the front end: prefixes "/api/", "/metrics",
// "/health" and "/api/docs".
bool isOpsPath(std::string_view path);

// The handler for requests that no route matched: a GET of a front-end
// file, index.html (read once, here) for an extension-less name that is no
// file, and the router's plain 404 for everything else. None when the folder
// holds no index.html.
std::optional<http::Handler> newWebHandler(const std::string& folder);

}  // namespace vantri::caldrin::server
