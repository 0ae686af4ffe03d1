/*
 * Tracks WebSocket clients by user and by project and pushes JSON messages to them. A send copies
 * its targets under the shared lock, releases it and hands them to dispatch, which may call
 * Unregister and so needs the lock free. The hub's mu_ guards both indexes and registered_, while
 * each client's own mutex guards its projects_. Where both are held, the hub's lock is taken
 * first.
 */
#include "products/brennic/collab/hub.h"

#include <exception>

#include "platform/json/json.h"

namespace vantri::brennic::collab {

namespace {
constexpr const char* kRefused = "连接已关闭或未读积压超过上限";

// Drops `client` from the set under `key`, and the set once it is empty.
template <class Map>
void eraseFrom(Map& index, const std::string& key, const std::shared_ptr<Client>& client) {
  // Uses find, not operator[], so that removing from an unknown key adds no empty set.
  auto it = index.find(key);
  if (it == index.end()) return;
  it->second.erase(client);
  if (it->second.empty()) index.erase(it);
}
}  // namespace

Client::Client(std::string user_id, std::shared_ptr<http::WebSocketConn> conn)
    : user_id_(std::move(user_id)), conn_(std::move(conn)) {}

// Returns a snapshot, so the caller can loop over it without holding the client's lock.
std::vector<std::string> Client::Projects() const {
  std::lock_guard lock(mu_);
  return {projects_.begin(), projects_.end()};
}

Hub::Hub(log::Logger logger) : logger_(std::move(logger)) {}

std::shared_ptr<Hub> NewHub(log::Logger logger) { return std::make_shared<Hub>(std::move(logger)); }

Json Frame(const std::string& type, Json data) {
  Json frame = Json::object();
  frame["data"] = std::move(data);
  frame["type"] = type;
  return frame;
}

void Hub::Register(const std::shared_ptr<Client>& client) {
  std::unique_lock lock(mu_);
  client->registered_ = true;
  by_user_[client->user_id_].insert(client);
}

void Hub::Unregister(const std::shared_ptr<Client>& client) {
  std::unique_lock lock(mu_);
  // A second call returns at once, so two sends that fail on the same client may both get here.
  if (!client->registered_) return;
  client->registered_ = false;
  eraseFrom(by_user_, client->user_id_, client);
  // Read under the hub's lock: a Subscribe indexes its project only while it
  // holds that lock, so it either came before (and is seen here) or finds
  // the client unregistered.
  for (const auto& p : client->Projects()) eraseFrom(by_project_, p, client);
}

// The client's set is filled before the index, so an Unregister running in between sees the
// project. The client's lock is released before the hub's is taken: Unregister holds the hub's
// lock while taking the client's, and nesting them the other way here could deadlock.
void Hub::Subscribe(const std::shared_ptr<Client>& client, const std::string& project_id) {
  {
    std::lock_guard lock(client->mu_);
    client->projects_.insert(project_id);
  }
  std::unique_lock lock(mu_);
  // Once unregistered, the index must not take the client back.
  if (client->registered_) by_project_[project_id].insert(client);
}

void Hub::Unsubscribe(const std::shared_ptr<Client>& client, const std::string& project_id) {
  {
    std::lock_guard lock(client->mu_);
    client->projects_.erase(project_id);
  }
  std::unique_lock lock(mu_);
  eraseFrom(by_project_, project_id, client);
}

// Counts clients, not users: one user with two registered clients adds 2.
size_t Hub::ClientCount() const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  for (const auto& [user, clients] : by_user_) n += clients.size();
  return n;
}

size_t Hub::ProjectClientCount(const std::string& project_id) const {
  std::shared_lock lock(mu_);
  auto it = by_project_.find(project_id);
  return it == by_project_.end() ? 0 : it->second.size();
}

void Hub::SendToUser(const std::string& user_id, const Json& message) {
  std::vector<std::shared_ptr<Client>> targets;
  {
    std::shared_lock lock(mu_);
    if (auto it = by_user_.find(user_id); it != by_user_.end()) targets.assign(it->second.begin(), it->second.end());
  }
  dispatch(targets, message, "WebSocket 推送用户消息失败", {{"user_id", user_id}});
}

void Hub::SendToProject(const std::string& project_id, const Json& message) {
  std::vector<std::shared_ptr<Client>> targets;
  {
    std::shared_lock lock(mu_);
    if (auto it = by_project_.find(project_id); it != by_project_.end())
      targets.assign(it->second.begin(), it->second.end());
  }
  dispatch(targets, message, "WebSocket 项目广播失败", {{"project_id", project_id}});
}

void Hub::Broadcast(const Json& message) {
  std::vector<std::shared_ptr<Client>> targets;
  {
    std::shared_lock lock(mu_);
    for (const auto& [user, clients] : by_user_) targets.insert(targets.end(), clients.begin(), clients.end());
  }
  dispatch(targets, message, "WebSocket 全局广播失败", {});
}

// Project 7 is looked up under the key "7", so Subscribe must have been given that same decimal
// form.
void Hub::SendToProject(int64_t project_id, const std::string& type, const Json& payload) {
  SendToProject(std::to_string(project_id), Frame(type, payload));
}

void Hub::SendToUser(const std::string& user_id, const std::string& type, const Json& payload) {
  SendToUser(user_id, Frame(type, payload));
}

void Hub::dispatch(const std::vector<std::shared_ptr<Client>>& targets, const Json& message,
                   const char* failure_message, log::Attrs attrs) {
  if (targets.empty()) return;
  std::string frame;
  try {
    // Serialized once for all targets; an exception here drops the message and leaves the clients
    // registered.
    frame = json::Write(message);
  } catch (const std::exception& e) {
    logger_.Warn("WebSocket 推送消息序列化失败", {{"error", e.what()}});
    return;
  }
  for (const auto& client : targets) {
    if (client->conn_->SendText(frame)) continue;
    log::Attrs a = attrs;
    // SendToUser already puts user_id first, so it is added only for project and global sends. A
    // project failure logs project_id, user_id and error.
    if (a.empty() || a.front().key != "user_id") a.emplace_back("user_id", client->user_id_);
    a.emplace_back("error", kRefused);
    logger_.Warn(failure_message, std::move(a));
    // The client leaves the indexes before its connection is closed, so later sends no longer pick
    // it. The loop then goes on with the remaining targets.
    Unregister(client);
    client->conn_->Close(1008, "too much unread");
  }
}

}  // namespace vantri::brennic::collab
