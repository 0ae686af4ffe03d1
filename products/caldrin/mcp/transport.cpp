// The transports: HTTP (JSON-RPC over POST, the endpoint event stream over
// GET) and lines on streams.
#include <chrono>
#include <istream>
#include <ostream>

#include "platform/http/context.h"
#include "platform/text/text.h"
#include "products/caldrin/mcp/mcp.h"

namespace vantri::caldrin::mcp {

namespace {

constexpr const char* kNoUserHTTP = "unauthorized: missing user (JWT 鉴权)";
constexpr auto kPingEvery = std::chrono::seconds(30);

void plain(http::Context& c, int status, std::string_view message) {
  c.Data(status, "text/plain; charset=utf-8", std::string(message) + "\n");
}

// Without a resolver the session is empty, and both callers answer an empty UserID with 401.
UserSession resolve(const UserResolver& resolver, const http::Context& c) {
  return resolver ? resolver(c) : UserSession{};
}

}  // namespace

// The handler captures `this`, so the Server has to outlive it. The resolver is moved in and kept
// for later requests.
std::function<void(http::Context&)> Server::Handler(UserResolver resolver) const {
  return [this, resolver = std::move(resolver)](http::Context& c) {
    // A GET is served only if its Accept header begins with the event stream type; any other GET
    // falls through to the 405 below.
    if (c.Method() == "GET" && c.Header("Accept").starts_with("text/event-stream")) return stream(c, resolver);
    if (c.Method() != "POST") {
      c.SetHeader("Allow", "POST, GET");
      return plain(c, 405, "method not allowed");
    }
    const UserSession user = resolve(resolver, c);
    if (user.UserID.empty()) return plain(c, 401, kNoUserHTTP);
    // A longer body is cut here, so that it fails to decode.
    std::string_view body = c.Body();
    if (body.size() > kMaxMessage) body = body.substr(0, kMaxMessage);
    std::string answer = ServeRPC(c, body, user);
    // An empty answer means there is nothing to send back, so the client gets 202 without a body.
    if (answer.empty()) {
      c.SetStatus(202);
      return;
    }
    c.Data(200, "application/json", std::move(answer));
  };
}

void Server::stream(http::Context& c, const UserResolver& resolver) const {
  const UserSession user = resolve(resolver, c);
  if (user.UserID.empty()) return plain(c, 401, kNoUserHTTP);
  c.SetStatus(200);
  c.SetHeader("Content-Type", "text/event-stream");
  c.SetHeader("Cache-Control", "no-cache");
  c.SetHeader("Connection", "keep-alive");
  c.SetHeader("X-Accel-Buffering", "no");
  // The client is told to POST to the path it came in on, less one trailing slash: "/api/v1/mcp/"
  // is announced as "/api/v1/mcp", and "/" becomes empty and takes the default.
  std::string path = c.Path();
  if (path.ends_with('/')) path.pop_back();
  if (path.empty()) path = "/api/v1/mcp";
  if (!c.Write("event: endpoint\ndata: " + path + "\n\n")) return;
  // A line that starts with a colon is a comment in an event stream, so pings keep the connection
  // busy without raising an event. The loop ends when Sleep returns false or a write fails.
  while (c.Ctx().Sleep(kPingEvery))
    if (!c.Write(": ping\n\n")) return;
}

// The configured user is bound once for the whole run and is never an admin. End of input is a
// normal end, not an error.
Status Server::RunStdio(const ctx::Context& c, std::istream& in, std::ostream& out) const {
  if (cfg_.UserID.empty()) return Fail(NewError("mcp stdio 需要 --user 显式绑定服务账号（禁止匿名调用）"));
  const UserSession user{.UserID = cfg_.UserID, .Username = "", .Admin = false};
  std::string line;
  while (true) {
    line.clear();
    // One line, read in pieces so that a line past the cap is told apart.
    bool ended = true;
    char ch = 0;
    while (in.get(ch)) {
      if (ch == '\n') {
        ended = false;
        break;
      }
      // Checked before the append: a line of exactly kMaxMessage bytes passes, and one more byte
      // fails the run.
      if (line.size() == kMaxMessage) return Fail(NewError("mcp stdio: line too long (over 4 MiB)"));
      line.push_back(ch);
      ended = false;
    }
    // `ended` stays true only if no character was read, so a blank line carries on while real end
    // of input stops here.
    if (ended && line.empty()) return {};
    std::string_view msg = text::TrimSpace(line);
    if (!msg.empty()) {
      std::string answer = ServeRPC(c, msg, user);
      if (!answer.empty()) {
        out << answer << '\n';
        // The peer waits for this line before it goes on, so it can't sit in the buffer.
        out.flush();
        if (!out) return Fail(NewError("mcp stdio: write failed"));
      }
    }
    // A last line without a newline has been answered by now.
    if (in.eof()) return {};
  }
}

}  // namespace vantri::caldrin::mcp
