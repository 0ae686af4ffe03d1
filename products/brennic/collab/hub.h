// The registry of live websocket connections and their fan-out: alerts to
// every connection, project activities to the connections subscribed to the
// project, notifications to every connection of one user.
//
//   auto hub = collab::NewHub(logger);
//   auto client = std::make_shared<collab::Client>(user_id, conn);
//   hub->Register(client);
//   hub->Subscribe(client, "12");
//   hub->SendToProject(12, "activity", activity_json);   // {"data","type"}
//   hub->Unregister(client);
//
// A push writes its message once and queues the frame on every target; it
// never waits for a client. A target that refuses the frame (closed, or too
// much left unread) is closed and unregistered at once. Nothing is kept
// across a restart: clients reconnect and subscribe again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/http/websocket.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/brennic/collab/notifier.h"

namespace vantri::brennic::collab {

// One live connection of one user.
class Client {
 public:
  Client(std::string user_id, std::shared_ptr<http::WebSocketConn> conn);
  const std::string& UserID() const { return user_id_; }
  http::WebSocketConn& Conn() const { return *conn_; }
  // The project ids it is subscribed to, ascending.
  std::vector<std::string> Projects() const;

 private:
  friend class Hub;
  const std::string user_id_;
  const std::shared_ptr<http::WebSocketConn> conn_;
  mutable std::mutex mu_;  // projects_; changed only under the hub's lock, taken after it
  std::set<std::string> projects_;
  bool registered_ = false;  // under the hub's lock
};

class Hub final : public Notifier {
 public:
  explicit Hub(log::Logger logger = {});

  void Register(const std::shared_ptr<Client>& client);
  // Harmless for a client that is not registered.
  void Unregister(const std::shared_ptr<Client>& client);
  // The id as the client sent it; ignored once the client is unregistered,
  // and for an id no push is addressed to (not a decimal without leading
  // zeros).
  void Subscribe(const std::shared_ptr<Client>& client, const std::string& project_id);
  void Unsubscribe(const std::shared_ptr<Client>& client, const std::string& project_id);

  // Pushes of one message; failures go to the log only.
  void SendToUser(const std::string& user_id, const Json& message);
  void SendToProject(const std::string& project_id, const Json& message);
  void Broadcast(const Json& message);

  // Drops the project from every connection of the user.
  void MemberRemoved(int64_t project_id, const std::string& user_id) override;
  // Counts the MemberRemoved calls: a subscription checked while it moved
  // may have been checked against a membership already gone.
  uint64_t Removals() const { return removals_.load(); }

  size_t ClientCount() const;
  size_t ProjectClientCount(const std::string& project_id) const;

  // Notifier: the frame {"data": payload, "type": type}.
  void SendToProject(int64_t project_id, const std::string& type, const Json& payload) override;
  void SendToUser(const std::string& user_id, const std::string& type, const Json& payload) override;

 private:
  using ClientSet = std::unordered_set<std::shared_ptr<Client>>;
  // Queues the message on every target; `failed` logs a refusing one.
  void dispatch(const std::vector<std::shared_ptr<Client>>& targets, const Json& message,
                const char* failure_message, log::Attrs attrs);

  log::Logger logger_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ClientSet> by_user_;
  std::unordered_map<std::string, ClientSet> by_project_;
  std::atomic<uint64_t> removals_{0};
};

std::shared_ptr<Hub> NewHub(log::Logger logger);

// {"data": data, "type": type}, members in that order.
Json Frame(const std::string& type, Json data);

}  // namespace vantri::brennic::collab
