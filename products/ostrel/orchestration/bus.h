// The in-process message bus between orchestration agents, addressed by
// agent id: notifications, broadcasts and request-reply exchanges.
//
//   auto bus = orchestration::NewInMemoryMessageBus();
//   bus->Subscribe("finance", [&](const orchestration::Message& m) { ... });
//   orchestration::Message m{.Content = Json{{"q", 1}}};
//   bus->Send("sales", "finance", m);   // m now carries its id and time
//
// Delivery never waits: each subscription has a queue of 64 messages and a
// full queue, or a target without subscribers, drops the message silently.
// A request waits for one reply (Reply with the request's metadata
// "correlation_id") up to its time limit. Errors are plain texts.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "platform/util/queue.h"

namespace vantri::ostrel::orchestration {

inline constexpr std::size_t kSubscriberQueueSize = 64;
inline constexpr std::chrono::milliseconds kDefaultReplyTimeout = std::chrono::seconds(5);

struct Message {
  std::string ID{};
  std::string Type{};
  std::string FromAgent{};
  std::string ToAgent{};
  Json Content{};   // null: absent
  Json Metadata{};  // an object, or null
  Time Timestamp{};
};

// {"id", "type", "from_agent", "to_agent"?, "content"?, "metadata"?,
// "timestamp"}: the optional keys are left out when empty.
Json ToJson(const Message& m);

using MessageHandler = std::function<void(const Message&)>;

class MessageBus {
 public:
  virtual ~MessageBus() = default;
  // A copy to every subscription of every agent, the sender's included.
  virtual Status Broadcast(const std::string& from, Message& msg) = 0;
  // Sends msg as a "request" and waits up to timeout (0 or less: 5 s) for
  // its reply.
  virtual Result<Message> RequestReply(const std::string& from, const std::string& to, Message& msg,
                                       std::chrono::milliseconds timeout) = 0;
  // A copy to each subscription of `to`; an empty type becomes "notification".
  virtual Status Send(const std::string& from, const std::string& to, Message& msg) = 0;
  // Calls handler with each message for agent_id, one at a time, in arrival
  // order, on a thread of this subscription.
  virtual Status Subscribe(const std::string& agent_id, MessageHandler handler) = 0;
};

class inMemoryBus final : public MessageBus {
 public:
  inMemoryBus() = default;
  // Stops the subscription threads: a handler that is running finishes
  // first; messages still queued are dropped.
  ~inMemoryBus() override;
  inMemoryBus(const inMemoryBus&) = delete;
  inMemoryBus& operator=(const inMemoryBus&) = delete;

  Status Broadcast(const std::string& from, Message& msg) override;
  Result<Message> RequestReply(const std::string& from, const std::string& to, Message& msg,
                               std::chrono::milliseconds timeout) override;
  Status Send(const std::string& from, const std::string& to, Message& msg) override;
  Status Subscribe(const std::string& agent_id, MessageHandler handler) override;
  // Answers the pending request of correlation_id.
  Status Reply(const std::string& correlation_id, Message& msg);

 private:
  using Queue = util::BoundedQueue<Message>;
  using QueuePtr = std::shared_ptr<Queue>;

  std::shared_mutex mu_;
  std::map<std::string, std::vector<QueuePtr>> subs_;
  std::map<std::string, QueuePtr> replies_;
  std::vector<std::jthread> workers_;  // guarded by mu_
};

// An empty bus.
std::shared_ptr<MessageBus> NewInMemoryMessageBus();

// Offers a copy of msg to each queue without waiting; full queues drop it.
void deliver(const std::vector<std::shared_ptr<util::BoundedQueue<Message>>>& queues, const Message& msg);
// A new random id when msg has none; the timestamp becomes now.
void ensureMsgID(Message& msg);

}  // namespace vantri::ostrel::orchestration
