#include "products/ostrel/tandrel/local.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "products/ostrel/tandrel/server.h"

namespace vantri::ostrel::tandrel {

namespace {

// Bodies up to this size are read (and cut to kMaxMessage); larger ones get
// the HTTP layer's 413.
constexpr size_t kReadLimit = size_t{4} << 20;

void refuse(http::Context& c, int status, std::string_view message) {
  c.String(status, std::string(message) + "\n");
}

// The host of "host:port", "[v6]:port"; none when the text does not split.
std::optional<std::string_view> splitHost(std::string_view s) {
  if (s.starts_with("[")) {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    if (s.find(':', close + 2) != std::string_view::npos) return std::nullopt;
    return s.substr(1, close - 1);
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return s.substr(0, colon);
}

}  // namespace

bool isLocalHost(std::string_view host) {
  std::string_view h = splitHost(host).value_or(host);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

bool isLocalOrigin(std::string_view origin) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string scheme(origin.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = origin.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return false;
  // A port that is not a number does not parse.
  std::string_view port;
  if (authority.starts_with("[")) {
    if (size_t close = authority.find(']'); close != std::string_view::npos && close + 1 < authority.size())
      port = authority.substr(close + 2);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
  }
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return isLocalHost(authority);
}

bool tokenMatch(std::string_view path, std::string_view header, std::string_view token) {
  auto same = [&](std::string_view given) {
    return !token.empty() && given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
  };
  if (path.starts_with("/mcp/") && same(path.substr(5))) return true;
  return same(header);
}

LocalHandler::LocalHandler(std::shared_ptr<Server> server, std::function<UserSession()> user, std::string token,
                           log::Logger logger, std::chrono::seconds heartbeat)
    : server_(std::move(server)),
      user_(std::move(user)),
      token_(std::move(token)),
      logger_(std::move(logger)),
      heartbeat_(heartbeat) {}

void LocalHandler::Mount(http::Router& router) {
  router.SetRedirectTrailingSlash(false);
  router.SetBodyLimit(kReadLimit);
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}) {
    router.Handle(method, "/mcp", [](http::Context& c) { refuse(c, 404, kTokenHint); });
    router.Handle(method, "/mcp/*rest", [this](http::Context& c) { ServeHTTP(c); });
  }
}

void LocalHandler::ServeHTTP(http::Context& c) {
  if (!isLocalHost(c.Header("Host"))) return refuse(c, 403, "forbidden: local endpoint only");
  if (std::string origin = c.Header("Origin"); !origin.empty() && !isLocalOrigin(origin))
    return refuse(c, 403, "forbidden: cross-origin access denied");
  if (!tokenMatch(c.Path(), c.Header("X-MCP-Token"), token_))
    return refuse(c, 404, "not found: invalid mcp endpoint token");
  if (c.Method() == "GET") return handleSSE(c);
  if (c.Method() == "POST") return handleRPC(c);
  c.SetHeader("Allow", "GET, POST");
  refuse(c, 405, "method not allowed");
}

void LocalHandler::handleSSE(http::Context& c) {
  const ctx::Context stream = c.Ctx().WithCancel();
  uint64_t id;
  {
    std::lock_guard lock(streamsMu_);
    id = nextStream_++;
    streams_.emplace(id, stream);
  }
  struct forget {
    LocalHandler* h;
    uint64_t id;
    ~forget() {
      std::lock_guard lock(h->streamsMu_);
      h->streams_.erase(id);
    }
  } forget_on_exit{this, id};
  c.SetStatus(200);
  c.SetHeader("Content-Type", "text/event-stream");
  c.SetHeader("Cache-Control", "no-cache");
  c.SetHeader("Connection", "keep-alive");
  if (!c.Write("event: endpoint\ndata: " + c.Path() + "\n\n")) return;
  const auto every = heartbeat_.count() > 0 ? heartbeat_ : std::chrono::seconds(30);
  while (stream.Sleep(every)) {
    if (!c.Write(": ping\n\n")) return;
  }
}

void LocalHandler::CloseStreams() {
  std::lock_guard lock(streamsMu_);
  for (auto& [id, stream] : streams_) stream.Cancel();
}

void LocalHandler::handleRPC(http::Context& c) {
  std::string type = c.Header("Content-Type");
  type = type.substr(0, type.find(';'));
  std::string_view trimmed = type;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  std::string lower(trimmed);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (lower != "application/json") return refuse(c, 415, "unsupported media type: application/json required");
  std::string_view body = c.Body();
  if (body.size() > kMaxMessage) body = body.substr(0, kMaxMessage);
  std::string answer = server_->ServeRPC(c.Ctx(), body, user_());
  if (answer.empty()) {
    c.SetStatus(202);
    c.Data(202, "", "");
    return;
  }
  c.Data(200, "application/json", std::move(answer));
}

}  // namespace vantri::ostrel::tandrel
