/*
 * Plays the open platform's HTTP API and its long connection on one loopback port. A plain TCP
 * front accepts connections, reads the request head and either resets the connection, as a test
 * asked, or relays the bytes to an inner HTTP server. There serveHTTP records the request and
 * answers from faults, the token and endpoint routes, handlers or stored data, in that order,
 * while serveWS reads frames and keeps the socket that pushes write to. mu_ guards the logs and
 * stored state, writeMu_ the current socket and its writes. Recording a request or frame wakes
 * WaitFor.
 */
#include "testing/fake_feishu.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/url.h"
#include "platform/http/websocket.h"

namespace vantri::testing {

namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, so a char is first made unsigned. The length stays
  // the same, so offsets found in the lowered text hold in the original.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

bool matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == path;
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return, where SIGPIPE could end the test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// With linger on and a time of 0, close drops unsent data and sends a reset in place of an orderly
// end.
void resetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

// Returns the first value for key, or an empty string when it is absent. For "a=1&b=2" and key b,
// the first piece spans 0 to 3, start moves to 4 and the second piece gives "2". A piece without =
// is skipped.
std::string FakeFeishu::Request::Query(std::string_view key) const {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view kv(query.data() + start, end - start);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos && http::QueryUnescape(kv.substr(0, eq)) == key) {
      return http::QueryUnescape(kv.substr(eq + 1));
    }
    start = end + 1;
  }
  return "";
}

FakeFeishu::Answer FakeFeishu::OK(Json data) {
  return Answer{.body = Json{{"code", 0}, {"msg", "ok"}, {"data", std::move(data)}}};
}

FakeFeishu::Answer FakeFeishu::Error(int status, int64_t code, std::string msg) {
  return Answer{.status = status, .body = Json{{"code", code}, {"msg", std::move(msg)}}};
}

FakeFeishu::FakeFeishu(FakeFeishuOptions options) : opts_(std::move(options)), router_(std::make_unique<http::Router>()) {
  auto any = [this](http::Context& c) {
    std::string target = c.Path();
    if (!c.RawQuery().empty()) target += "?" + c.RawQuery();
    Answer a;
    serveHTTP(c.Method(), target, c.RequestHeaders(), c.Body(), a);
    if (!a.raw.empty() || a.body.is_null()) {
      c.Data(a.status, a.contentType.empty() ? "application/octet-stream" : a.contentType, a.raw);
    } else {
      c.JSON(a.status, a.body);
    }
  };
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    router_->Handle(m, "/open-apis/*path", any);
    router_->Handle(m, "/callback/*path", any);
  }
  router_->WebSocket("/ws", [this](http::Context&, http::WebSocket& ws) { serveWS(ws); });
  server_ = std::make_unique<http::Server>(
      *router_, http::ServerOptions{.host = "127.0.0.1", .port = 0, .shutdown_timeout = std::chrono::milliseconds(500)});
  (void)server_->Start();

  // The front: a plain TCP relay to the server that can reset a request's
  // connection. Each relayed request asks the server to close after it, so
  // that every request arrives on a connection of its own.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { proxyLoop(); });
}

FakeFeishu::~FakeFeishu() {
  // The flag is set before shutdown wakes accept, so proxyLoop leaves instead of looping again.
  // Once the accept thread is joined, connThreads_ can't grow and is walked without the lock.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  acceptThread_.join();
  {
    // Shutting the sockets down ends the blocked recv calls. The lock is released before the
    // joins, because a finishing proxyConn takes it in forget.
    std::lock_guard lock(mu_);
    for (int fd : liveFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : connThreads_) t.join();
  server_->Stop();
}

std::string FakeFeishu::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeFeishu::proxyLoop() {
  while (!stopping_) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    liveFds_.push_back(fd);
    connThreads_.emplace_back([this, fd] { proxyConn(fd); });
  }
}

void FakeFeishu::proxyConn(int fd) {
  // Called before close: the system may hand a closed number to a new connection, and
  // DropConnections or the destructor would then hit the wrong socket.
  auto forget = [&](int f) {
    std::lock_guard lock(mu_);
    std::erase(liveFds_, f);
    std::erase(wsFds_, f);
  };
  std::string head;
  char buf[16384];
  size_t end = std::string::npos;
  // The search comes before the size test, so an end that arrives with the last chunk still
  // counts. A head that reaches 1 MiB without a blank line is dropped.
  while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < (1 << 20)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      forget(fd);
      ::close(fd);
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  if (end == std::string::npos) {
    forget(fd);
    ::close(fd);
    return;
  }
  std::string rest = head.substr(end + 4);
  head.resize(end + 2);  // keeps the last header's CRLF
  // For "POST /a?x=1 HTTP/1.1", sp1 is 4 and sp2 is 11, so target is "/a?x=1" and path is "/a".
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  const std::string method = head.substr(0, sp1);
  std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string path = target.substr(0, target.find('?'));
  const bool upgrade = lower(head).find("upgrade: websocket") != std::string::npos;

  // The request is read, recorded and then cut off without reaching the server, so no handler or
  // stored answer runs. This list is asked before the resets, so a request matching both uses up a
  // lost answer first.
  if (!upgrade && takeLostAnswer(method, path)) {
    Request r;
    r.method = method;
    r.path = path;
    if (auto q = target.find('?'); q != std::string::npos) r.query = target.substr(q + 1);
    const std::string lh = lower(head);
    size_t want = 0;
    // The leading CRLF pins the match to the start of a header line, and 17 is the length of the
    // search text. Without the header want stays 0 and no more body is read.
    if (auto cl = lh.find("\r\ncontent-length:"); cl != std::string::npos)
      want = std::strtoul(lh.c_str() + cl + 17, nullptr, 10);
    while (rest.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      rest.append(buf, static_cast<size_t>(n));
    }
    if (auto auth = lh.find("\r\nauthorization: bearer "); auth != std::string::npos) {
      // The 24 characters searched for end just before the token. The position comes from the
      // lowered copy but the token is cut from head, so its case is kept.
      const size_t from = auth + 24;
      r.token = head.substr(from, head.find("\r\n", from) - from);
    }
    r.body = rest;
    if (auto j = json::Parse(r.body)) r.json = *j;
    r.reset = true;
    record(std::move(r));
    forget(fd);
    resetClose(fd);
    return;
  }
  if (!upgrade && takeReset(method, path)) {
    // The body is read first, so that the reset meets a client waiting for its answer.
    size_t want = 0;
    if (auto cl = lower(head).find("\r\ncontent-length:"); cl != std::string::npos) {
      want = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    }
    while (rest.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      rest.append(buf, static_cast<size_t>(n));
    }
    Request r;
    if (auto j = json::Parse(rest)) r.json = *j;
    r.body = rest;
    r.method = method;
    r.path = path;
    if (auto q = target.find('?'); q != std::string::npos) r.query = target.substr(q + 1);
    r.reset = true;
    // The body, so that a test sees what each reset attempt carried.
    const std::string lhead = lower(head);
    if (auto cl = lhead.find("\r\ncontent-length:"); cl != std::string::npos) {
      const size_t want = std::strtoul(lhead.c_str() + cl + 17, nullptr, 10);
      while (rest.size() < want && rest.size() < (1u << 20)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        rest.append(buf, static_cast<size_t>(n));
      }
      r.body = rest.substr(0, want);
      if (auto j = json::Parse(r.body)) r.json = std::move(*j);
    }
    record(std::move(r));
    forget(fd);
    resetClose(fd);
    return;
  }
  // Header lines without Connection; then "Connection: close" unless upgrading.
  std::string out;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol - pos);
    pos = eol + 2;
    // A client's keep-alive must not reach the server: the relay below ends when the server
    // closes, and a second request on the socket would skip the fault checks, which run once per
    // connection.
    if (!upgrade && lower(line).starts_with("connection:")) continue;
    out += line + "\r\n";
  }
  if (!upgrade) out += "Connection: close\r\n";
  out += "\r\n" + rest;

  int up = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server_->Port()));
  if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !sendAll(up, out.data(), out.size())) {
    ::close(up);
    forget(fd);
    resetClose(fd);
    return;
  }
  if (upgrade) {
    std::lock_guard lock(mu_);
    wsFds_.push_back(fd);
  }
  // One thread per direction. When the client stops sending, the half-close tells the server so,
  // while its answer can still come back through the loop below.
  std::thread upward([fd, up] {
    char b[16384];
    while (true) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0 || !sendAll(up, b, static_cast<size_t>(n))) break;
    }
    ::shutdown(up, SHUT_WR);
  });
  while (true) {
    ssize_t n = ::recv(up, buf, sizeof buf, 0);
    if (n <= 0 || !sendAll(fd, buf, static_cast<size_t>(n))) break;
  }
  // The shutdown wakes the upward thread from its recv on fd. Both descriptors stay open until
  // that thread is joined, so it can't touch a number that was reused.
  forget(fd);
  ::shutdown(fd, SHUT_RDWR);
  upward.join();
  ::close(up);
  ::close(fd);  // a dropped long connection has SO_LINGER 0 set: a reset
}

bool FakeFeishu::takeReset(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto& f : faults_) {
    // An entry without an answer is a reset; those with one are left for serveHTTP. Entries are
    // tried in the order added.
    if (f.times > 0 && !f.answer && f.method == method && matches(f.path, path)) {
      --f.times;
      return true;
    }
  }
  return false;
}

bool FakeFeishu::takeLostAnswer(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto& f : lostAnswers_) {
    if (f.times > 0 && f.method == method && matches(f.path, path)) {
      --f.times;
      return true;
    }
  }
  return false;
}

void FakeFeishu::record(Request r) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  }
  cv_.notify_all();
}

void FakeFeishu::serveHTTP(const std::string& method, const std::string& target, http::Headers headers,
                           std::string body, Answer& out) {
  Request r;
  r.method = method;
  r.path = target.substr(0, target.find('?'));
  if (auto q = target.find('?'); q != std::string::npos) r.query = target.substr(q + 1);
  r.headers = std::move(headers);
  r.body = std::move(body);
  if (auto j = json::Parse(r.body)) r.json = *j;
  if (auto auth = r.Header("Authorization"); auth.starts_with("Bearer ")) r.token = auth.substr(7);
  // The token is judged as it stood when the request was recorded: a test
  // that saw the request may revoke tokens without racing its answer.
  bool token_valid = false;
  {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(r.token);
    token_valid = it != tokens_.end() && it->second;
  }
  const Request copy = r;
  record(std::move(r));

  // Faults first.
  {
    std::lock_guard lock(mu_);
    // Faults come after recording and before the token check, so a faulted request is logged and
    // needs no valid token. The oldest matching entry with times left is used; a single fault with
    // times 2 leaves the third request to the normal answer.
    for (auto& f : faults_) {
      if (f.times > 0 && f.answer && f.method == method && matches(f.path, copy.path)) {
        --f.times;
        out = *f.answer;
        return;
      }
    }
  }
  if (copy.path == "/open-apis/auth/v3/tenant_access_token/internal") {
    std::lock_guard lock(mu_);
    ++tokenFetches_;
    if (copy.json.value("app_id", std::string()) != opts_.appID ||
        copy.json.value("app_secret", std::string()) != opts_.appSecret) {
      out = Answer{.status = 200, .body = Json{{"code", 10014}, {"msg", "app secret invalid"}}};
      return;
    }
    // nextID_ also numbers device ids, messages and events, so values are unique but not always
    // consecutive within one kind.
    std::string token = "t-fake-" + std::to_string(++nextID_);
    tokens_[token] = true;
    out = Answer{.body = Json{{"code", 0}, {"msg", "ok"}, {"tenant_access_token", token}, {"expire", opts_.tokenExpire}}};
    return;
  }
  if (copy.path == "/callback/ws/endpoint") {
    if (copy.json.value("AppID", std::string()) != opts_.appID ||
        copy.json.value("AppSecret", std::string()) != opts_.appSecret) {
      out = Error(200, 1000040345, "system busy");
      return;
    }
    std::lock_guard lock(mu_);
    // The address is the front's, not the inner server's, so the long connection runs through the
    // relay, where DropConnections can reset it.
    const std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/ws?device_id=dev-" +
                            std::to_string(++nextID_) + "&service_id=" + std::to_string(opts_.serviceID) +
                            "&access_key=ak-secret&ticket=tk-secret";
    out = OK(Json{{"URL", url}, {"ClientConfig", opts_.clientConfig}});
    return;
  }
  if (!token_valid) {
    out = Error(400, 99991663, "Invalid access token for authorization. Please make a request with token attached.");
    return;
  }
  Handler h;
  {
    std::lock_guard lock(mu_);
    // Walked from the newest, so a later Handle for the same route replaces an earlier one. The
    // key is split at its first space: "GET /a" gives method GET and pattern /a.
    for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) {
      const auto sp = it->first.find(' ');
      if (it->first.substr(0, sp) == method && matches(it->first.substr(sp + 1), copy.path)) {
        h = it->second;
        break;
      }
    }
  }
  // Runs without mu_ held, so a handler may call methods that lock it, such as AddMessage or
  // Requests.
  if (h) {
    out = h(copy);
    return;
  }
  // Comes after the handlers, so a test can override stored data. False means that no stored kind
  // fits the path, and the built-in answers get their turn; an unknown id still counts as
  // answered, with an error.
  if (method == "GET" && serveStored(copy, out)) return;
  if (method == "GET" && copy.path == "/open-apis/bot/v3/info") {
    out = Answer{.body = Json{{"code", 0}, {"msg", "ok"}, {"bot", {{"open_id", opts_.botOpenID}, {"app_name", "bot"}}}}};
    return;
  }
  if (method == "POST" && (copy.path == "/open-apis/im/v1/messages" ||
                           (copy.path.starts_with("/open-apis/im/v1/messages/") && copy.path.ends_with("/reply")))) {
    std::lock_guard lock(mu_);
    out = OK(Json{{"message_id", "om_fake_" + std::to_string(++nextID_)}});
    return;
  }
  out = Error(404, 404, "not found");
}

void FakeFeishu::AddUser(const std::string& open_id, const std::string& name) {
  std::lock_guard lock(mu_);
  users_[open_id] = name;
}

void FakeFeishu::AddChat(const std::string& chat_id, const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& members) {
  std::lock_guard lock(mu_);
  chats_[chat_id] = {name, members};
}

void FakeFeishu::AddMessage(const Json& item) {
  std::lock_guard lock(mu_);
  messages_[item.value("message_id", std::string())] = item;
}

void FakeFeishu::AddBundle(const std::string& root_id, const std::vector<Json>& items) {
  std::lock_guard lock(mu_);
  bundles_[root_id] = items;
}

void FakeFeishu::AddResource(const std::string& key, const std::string& bytes) {
  std::lock_guard lock(mu_);
  resources_[key] = bytes;
}

bool FakeFeishu::serveStored(const Request& r, Answer& out) {
  // Gives the unescaped rest of the path after prefix, or nothing when the prefix differs. A rest
  // that can't be unescaped becomes an empty id.
  auto tail = [&](std::string_view prefix) -> std::optional<std::string> {
    if (!r.path.starts_with(prefix)) return std::nullopt;
    return http::PathUnescape(r.path.substr(prefix.size())).value_or("");
  };
  std::lock_guard lock(mu_);
  if (auto id = tail("/open-apis/contact/v3/users/")) {
    auto it = users_.find(*id);
    out = it == users_.end() ? Error(400, 41050, "no user authority error") : OK(Json{{"user", {{"name", it->second}}}});
    return true;
  }
  if (auto rest = tail("/open-apis/im/v1/chats/")) {
    bool list = rest->ends_with("/members");
    std::string id = list ? rest->substr(0, rest->size() - 8) : *rest;
    auto it = chats_.find(id);
    if (it == chats_.end()) {
      out = Error(400, 232011, "chat not found");
    } else if (!list) {
      out = OK(Json{{"name", it->second.first}});
    } else {
      const auto& members = it->second.second;
      // page_token is the index of the next member; absent, it reads as 0. With 5 members and
      // page_size 2 the pages start at 0, 2 and 4; on the last one 4 + 2 < 5 is false, so has_more
      // is false and the token empty. A page_size of 0 or none becomes 1, so that a page moves on
      // by at least one member.
      size_t from = std::strtoul(r.Query("page_token").c_str(), nullptr, 10);
      size_t size = std::max<size_t>(1, std::strtoul(r.Query("page_size").c_str(), nullptr, 10));
      Json items = Json::array();
      for (size_t i = from; i < members.size() && i < from + size; ++i) {
        items.push_back({{"member_id", members[i].second}, {"member_id_type", "open_id"}, {"name", members[i].first}});
      }
      bool more = from + size < members.size();
      out = OK(Json{{"items", items}, {"has_more", more}, {"page_token", more ? std::to_string(from + size) : ""}});
    }
    return true;
  }
  if (auto rest = tail("/open-apis/im/v1/messages/")) {
    // Tested before the slash check below, which would turn these paths away. "/resources/" is 11
    // characters, and the key after it alone decides: the message id in front is ignored.
    if (auto res = rest->find("/resources/"); res != std::string::npos) {
      auto it = resources_.find(rest->substr(res + 11));
      out = it == resources_.end() ? Error(400, 234003, "File not in msg.")
                                   : Answer{.raw = it->second, .contentType = "application/octet-stream"};
      return true;
    }
    if (rest->find('/') != std::string::npos) return false;
    // A bundle wins over a message stored under the same id, unless the query carries a
    // card_msg_content_type, which leads to the stored message.
    if (auto b = bundles_.find(*rest); b != bundles_.end() && r.Query("card_msg_content_type").empty()) {
      out = OK(Json{{"items", b->second}});
      return true;
    }
    auto it = messages_.find(*rest);
    out = it == messages_.end() ? Error(400, 230001, "message not found") : OK(Json{{"items", Json::array({it->second})}});
    return true;
  }
  return false;
}

void FakeFeishu::Handle(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lock(mu_);
  handlers_.emplace_back(method + " " + path, std::move(h));
}

void FakeFeishu::Fault(const std::string& method, const std::string& path, Answer a, int times) {
  std::lock_guard lock(mu_);
  faults_.push_back({method, path, std::move(a), times});
}

void FakeFeishu::ResetNext(const std::string& method, const std::string& path, int times) {
  std::lock_guard lock(mu_);
  faults_.push_back({method, path, std::nullopt, times});
}

void FakeFeishu::LoseAnswerNext(const std::string& method, const std::string& path, int times) {
  std::lock_guard lock(mu_);
  lostAnswers_.push_back({method, path, std::nullopt, times});
}

void FakeFeishu::RevokeTokens() {
  std::lock_guard lock(mu_);
  // Tokens are marked, not erased. A client gets through again after fetching a new one, which is
  // added as valid.
  for (auto& [t, valid] : tokens_) valid = false;
}

int FakeFeishu::TokenFetches() const {
  std::lock_guard lock(mu_);
  return tokenFetches_;
}

std::vector<FakeFeishu::Request> FakeFeishu::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  if (path.empty()) return requests_;
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

int FakeFeishu::Count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& r : requests_) n += r.method == method && r.path == path;
  return n;
}

// Returns true as soon as pred holds, or the result of one last call once limit has passed. pred
// runs without mu_, so it may call methods that lock it, as the one in WaitAnswer does.
bool FakeFeishu::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  while (true) {
    lock.unlock();
    if (pred()) return true;
    lock.lock();
    // The wait is cut into slices of at most 50 ms, so a change that was notified while pred ran
    // unlocked is still seen at the next slice.
    if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return pred();
    }
  }
}

// ---- the long connection ----

void FakeFeishu::serveWS(http::WebSocket& ws) {
  {
    std::lock_guard lock(mu_);
    ++connections_;
    ++open_;
  }
  {
    // writeMu_ keeps a pushed frame and a pong from being written at the same time. The newest
    // connection takes current_ over, so pushes go to it.
    std::lock_guard lock(writeMu_);
    current_ = &ws;
  }
  cv_.notify_all();
  while (true) {
    auto msg = ws.Read();
    if (!msg) break;
    auto f = feishu::decodeFrame(msg->data);
    if (!f) continue;
    if (f->method == feishu::kFrameControl && f->header("type") == "ping") {
      feishu::Frame pong{.service = f->service, .method = feishu::kFrameControl, .headers = {{"type", "pong"}}};
      if (!opts_.pongConfig.is_null()) pong.payload = opts_.pongConfig.dump();
      std::lock_guard lock(writeMu_);
      (void)ws.WriteBinary(feishu::encodeFrame(pong));
    }
    {
      std::lock_guard lock(mu_);
      // A second answer with the same message id replaces the first here, while frames_ keeps
      // both.
      if (f->method == feishu::kFrameData) answers_[f->header("message_id")] = *f;
      frames_.push_back(*f);
      raw_.push_back(msg->data);
    }
    cv_.notify_all();
  }
  {
    std::lock_guard lock(writeMu_);
    // A newer connection may have taken current_ over and must keep it. Clearing under writeMu_
    // means that writeFrame can't use ws once this call has returned.
    if (current_ == &ws) current_ = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  cv_.notify_all();
}

bool FakeFeishu::writeFrame(const feishu::Frame& f) {
  std::lock_guard lock(writeMu_);
  if (!current_) return false;
  return static_cast<bool>(current_->WriteBinary(feishu::encodeFrame(f)));
}

bool FakeFeishu::PushFrame(const feishu::Frame& f) { return writeFrame(f); }

// Sends one event in parts and returns its message id, or an empty string when there is no
// connection or a write fails; parts sent before that stay sent.
std::string FakeFeishu::PushEvent(const std::string& event_type, const Json& event, int parts) {
  std::string id;
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    seq = static_cast<uint64_t>(++nextID_);
    id = "msg-" + std::to_string(seq);
  }
  Json payload{{"schema", "2.0"},
               {"header",
                {{"event_id", "ev-" + std::to_string(seq)},
                 {"event_type", event_type},
                 {"create_time", "0"},
                 {"token", ""},
                 {"app_id", opts_.appID},
                 {"tenant_key", "tenant"}}},
               {"event", event}};
  const std::string text = payload.dump();
  if (parts < 1) parts = 1;
  // Rounded up, so the parts cover the whole text: 10 bytes in 3 parts give (10 + 2) / 3 = 4,
  // hence 4, 4 and 2 bytes. With more parts than the text fills, some are empty; min then keeps
  // the start within the text, as substr throws beyond its end.
  const size_t chunk = (text.size() + static_cast<size_t>(parts) - 1) / static_cast<size_t>(parts);
  // The parts go out last first, so that joining relies on seq.
  for (int i = parts - 1; i >= 0; --i) {
    feishu::Frame f{.SeqID = seq,
                    .LogID = seq,
                    .service = opts_.serviceID,
                    .method = feishu::kFrameData,
                    .headers = {{"type", "event"},
                                {"message_id", id},
                                {"sum", std::to_string(parts)},
                                {"seq", std::to_string(i)},
                                {"trace_id", "trace-" + std::to_string(seq)}},
                    .payload = text.substr(std::min(text.size(), static_cast<size_t>(i) * chunk), chunk)};
    if (!writeFrame(f)) return "";
  }
  return id;
}

std::optional<feishu::Frame> FakeFeishu::WaitAnswer(const std::string& message_id,
                                                    std::chrono::milliseconds limit) const {
  std::optional<feishu::Frame> out;
  // The predicate copies the frame while it holds mu_, so out is complete when WaitFor returns; on
  // a timeout it stays empty.
  WaitFor(
      [&] {
        std::lock_guard lock(mu_);
        auto it = answers_.find(message_id);
        if (it == answers_.end()) return false;
        out = it->second;
        return true;
      },
      limit);
  return out;
}

std::vector<feishu::Frame> FakeFeishu::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::vector<std::string> FakeFeishu::RawFrames() const {
  std::lock_guard lock(mu_);
  return raw_;
}

int FakeFeishu::Pings() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& f : frames_) n += f.method == feishu::kFrameControl && f.header("type") == "ping";
  return n;
}

int FakeFeishu::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

int FakeFeishu::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

void FakeFeishu::DropConnections() {
  std::lock_guard lock(mu_);
  // The sockets aren't closed here. Linger 0 is set first, shutdown then ends the relay loops, and
  // the close in proxyConn sends the reset. Holding mu_ keeps forget, and so that close, from
  // running in between.
  for (int fd : wsFds_) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace vantri::testing
