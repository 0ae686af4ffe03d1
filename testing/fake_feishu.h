// A fake of the chat bot's open platform on 127.0.0.1: tenant tokens with
// revocation, every request recorded, handlers per method and path, faults
// (an answer, or a reset connection) for the next requests of a path, and
// the long connection (endpoint, binary frames, pings, pushed events and
// their answers).
//
//   testing::FakeFeishu fs;                               // app "cli_test" / "secret_test"
//   cfg.Domain = fs.URL();                                // http://127.0.0.1:<port>
//   fs.Handle("POST", "/open-apis/im/v1/messages", [](const auto& r) {
//     return testing::FakeFeishu::OK({{"message_id", "om_1"}});
//   });
//   fs.ResetNext("POST", "/open-apis/im/v1/messages", 2);  // two connection resets, then the handler
//   fs.Fault("GET", "/open-apis/im/v1/messages/om_1", {.status = 400, .body = {{"code", 230011}, {"msg", "gone"}}});
//   fs.RevokeTokens();                                    // the next call meets code 99991663
//   auto id = fs.PushEvent("im.message.receive_v1", event); // over the long connection
//   auto answer = fs.WaitAnswer(id);                      // the client's answer frame
//   fs.Requests("/open-apis/im/v1/messages")               // what arrived there, in order
//
// Requests without a valid token (other than the token and endpoint
// requests) are answered HTTP 400 with code 99991663. Built-in answers:
// "/open-apis/bot/v3/info" (bot open id), message create and reply
// ({"message_id": "om_fake_N"}); a path without handler answers 404 with
// code 404. Handlers run on server threads: guard what they share.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/header.h"
#include "platform/json/json.h"
#include "products/ostrel/feishu/wire/frame.h"

namespace vantri::http {
class Router;
class Server;
class WebSocket;
}  // namespace vantri::http

namespace vantri::testing {

namespace feishu = ostrel::feishu;

struct FakeFeishuOptions {
  std::string appID = "cli_test";
  std::string appSecret = "secret_test";
  std::string botOpenID = "ou_bot";
  int64_t tokenExpire = 7200;  // seconds
  // The endpoint's ClientConfig (seconds); reconnects at once by default.
  Json clientConfig = Json{{"PingInterval", 120}, {"ReconnectCount", -1}, {"ReconnectInterval", 0}, {"ReconnectNonce", 0}};
  // A pong carries this ClientConfig when not null.
  Json pongConfig{};
  int serviceID = 7;
};

class FakeFeishu {
 public:
  struct Request {
    std::string method;
    std::string path;   // without the query
    std::string query;  // raw
    http::Headers headers;
    std::string body;
    Json json;          // body as JSON (null when it is not)
    std::string token;  // the bearer token sent, or empty
    bool reset = false; // the connection was reset instead of answered
    std::string Header(std::string_view name) const { return std::string(http::HeaderValue(headers, name)); }
    std::string Query(std::string_view key) const;
  };
  struct Answer {
    int status = 200;
    Json body{};               // JSON answer
    std::string raw{};         // bytes instead of body, when not empty
    std::string contentType{};  // of raw; "application/octet-stream" when empty
  };
  using Handler = std::function<Answer(const Request&)>;

  explicit FakeFeishu(FakeFeishuOptions options = {});
  ~FakeFeishu();
  FakeFeishu(const FakeFeishu&) = delete;
  FakeFeishu& operator=(const FakeFeishu&) = delete;

  // The domain to configure: http://127.0.0.1:<port>.
  std::string URL() const;
  const FakeFeishuOptions& Options() const { return opts_; }

  // {"code":0,"msg":"ok","data":data}.
  static Answer OK(Json data = Json::object());
  // HTTP status with {"code":code,"msg":msg}.
  static Answer Error(int status, int64_t code, std::string msg);

  // A path is exact, or ends in "*" to match every path with that prefix.
  // A later handler for the same method and path replaces the earlier.
  void Handle(const std::string& method, const std::string& path, Handler h);
  // The next `times` requests of method and path get this answer.
  void Fault(const std::string& method, const std::string& path, Answer a, int times = 1);
  // The next `times` requests of method and path have their connection reset.
  void ResetNext(const std::string& method, const std::string& path, int times = 1);
  // The next `times` requests of method and path are read whole (recorded
  // with their body) and then have their connection reset: the request
  // reached the platform, its answer was lost.
  void LoseAnswerNext(const std::string& method, const std::string& path, int times = 1);

  // Tokens issued so far; every one stops working.
  void RevokeTokens();
  int TokenFetches() const;

  // Requests received (reset ones included), in order; with a path, those
  // of that exact path only.
  std::vector<Request> Requests(const std::string& path = "") const;
  int Count(const std::string& method, const std::string& path) const;
  // Waits until pred holds after a request, frame or connection; the limit
  // only ends a wait for what never comes, generous for a loaded machine.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(120)) const;

  // ---- what the bot reads: users, chats, messages, resources ----
  // Served when no handler takes the path: GET contact/v3/users/:id
  // (data.user.name), im/v1/chats/:id (data.name), im/v1/chats/:id/members
  // (paged by page_size, page_token the next index), im/v1/messages/:id
  // (data.items: the bundle's items when one was added and the raw card
  // form is not asked for, else the message), and
  // im/v1/messages/:id/resources/:key (the bytes; any message id).
  void AddUser(const std::string& open_id, const std::string& name);
  void AddChat(const std::string& chat_id, const std::string& name,
               const std::vector<std::pair<std::string, std::string>>& members = {});  // (name, open id)
  // `item` holds "message_id".
  void AddMessage(const Json& item);
  void AddBundle(const std::string& root_id, const std::vector<Json>& items);
  void AddResource(const std::string& key, const std::string& bytes);

  // ---- the long connection ----
  // Long connections opened so far, and those open now.
  int Connections() const;
  int OpenConnections() const;
  // Sends an event of the schema 2.0 form in `parts` data frames; returns
  // its frame message id, or empty when no connection is open.
  std::string PushEvent(const std::string& event_type, const Json& event, int parts = 1);
  // Sends one frame as it stands; false when no connection is open.
  bool PushFrame(const feishu::Frame& f);
  // The client's answer to a pushed event (its payload parsed: code,
  // headers, data), waiting up to `limit`.
  std::optional<feishu::Frame> WaitAnswer(const std::string& message_id,
                                          std::chrono::milliseconds limit = std::chrono::seconds(120)) const;
  // Frames received from the client, decoded and as bytes.
  std::vector<feishu::Frame> Frames() const;
  std::vector<std::string> RawFrames() const;
  int Pings() const;
  // Ends the open long connections abruptly (reset).
  void DropConnections();

 private:
  struct Fault_ {
    std::string method, path;
    std::optional<Answer> answer;  // none: reset
    int times = 0;
  };
  void serveHTTP(const std::string& method, const std::string& target, http::Headers headers, std::string body,
                 Answer& out);
  void serveWS(http::WebSocket& ws);
  bool takeReset(const std::string& method, const std::string& path);
  bool takeLostAnswer(const std::string& method, const std::string& path);
  void proxyLoop();
  void proxyConn(int fd);
  void record(Request r);
  bool writeFrame(const feishu::Frame& f);

  FakeFeishuOptions opts_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;
  std::vector<std::pair<std::string, Handler>> handlers_;  // "METHOD path"
  std::vector<Fault_> faults_;
  std::vector<Fault_> lostAnswers_;
  std::map<std::string, bool> tokens_;  // token → valid
  int tokenFetches_ = 0;
  int nextID_ = 0;
  std::vector<std::thread> connThreads_;
  std::vector<int> wsFds_;  // client sockets of proxied long connections
  std::vector<int> liveFds_;

  bool serveStored(const Request& r, Answer& out);
  std::map<std::string, std::string> users_;
  std::map<std::string, std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> chats_;
  std::map<std::string, Json> messages_;
  std::map<std::string, std::vector<Json>> bundles_;
  std::map<std::string, std::string> resources_;

  int connections_ = 0;
  int open_ = 0;
  std::vector<feishu::Frame> frames_;
  std::vector<std::string> raw_;
  std::map<std::string, feishu::Frame> answers_;
  std::mutex writeMu_;
  http::WebSocket* current_ = nullptr;
};

}  // namespace vantri::testing
