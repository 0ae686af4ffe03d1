/*
 * Routes messages between agents inside one process. Subscribe gives each subscription a bounded
 * queue and a thread that feeds its handler; Send and Broadcast stamp the message, pick the queues
 * under the lock and push copies after releasing it. RequestReply adds a one-place reply queue
 * under a fresh correlation id, sends the request and blocks until Reply fills that queue or time
 * runs out. One shared mutex guards the subscriptions, the pending replies and the thread list.
 */
#include "products/ostrel/orchestration/bus.h"

#include <mutex>
#include <utility>

#include "platform/ctx/context.h"
#include "platform/util/uuid.h"

namespace vantri::ostrel::orchestration {

Json ToJson(const Message& m) {
  Json j = Json::object();
  j["id"] = m.ID;
  j["type"] = m.Type;
  j["from_agent"] = m.FromAgent;
  if (!m.ToAgent.empty()) j["to_agent"] = m.ToAgent;
  if (!m.Content.is_null()) j["content"] = m.Content;
  if (m.Metadata.is_object() && !m.Metadata.empty()) j["metadata"] = m.Metadata;
  j["timestamp"] = text::FormatRFC3339(m.Timestamp);
  return j;
}

void ensureMsgID(Message& msg) {
  if (msg.ID.empty()) msg.ID = util::NewUUID();
  msg.Timestamp = text::Now();
}

void deliver(const std::vector<std::shared_ptr<util::BoundedQueue<Message>>>& queues, const Message& msg) {
  for (const auto& q : queues) (void)q->TryPush(msg);
}

inMemoryBus::~inMemoryBus() {
  std::vector<std::jthread> workers;
  {
    std::unique_lock lock(mu_);
    // The threads are moved out so that they are joined without mu_. A handler still running may
    // call Send or Reply, which take mu_, and joining under the lock would then deadlock.
    workers.swap(workers_);
  }
  // Every thread is asked to stop before the first join, so none has to wait for another's handler
  // to end before it hears of the closing.
  for (auto& w : workers) w.request_stop();
  // jthread joins on destruction.
}

Status inMemoryBus::Send(const std::string& from, const std::string& to, Message& msg) {
  ensureMsgID(msg);
  msg.FromAgent = from;
  msg.ToAgent = to;
  if (msg.Type.empty()) msg.Type = "notification";
  std::vector<QueuePtr> queues;
  {
    std::shared_lock lock(mu_);
    // Copying the shared pointers keeps the queues alive once the lock is gone. With no entry for
    // the target the list stays empty and Send still succeeds.
    if (auto it = subs_.find(to); it != subs_.end()) queues = it->second;
  }
  deliver(queues, msg);
  return {};
}

Status inMemoryBus::Broadcast(const std::string& from, Message& msg) {
  ensureMsgID(msg);
  msg.FromAgent = from;
  msg.Type = "broadcast";
  std::vector<QueuePtr> queues;
  {
    std::shared_lock lock(mu_);
    for (const auto& [agent, list] : subs_) queues.insert(queues.end(), list.begin(), list.end());
  }
  deliver(queues, msg);
  return {};
}

Status inMemoryBus::Subscribe(const std::string& agent_id, MessageHandler handler) {
  if (!handler) return Fail(NewError("订阅处理器不能为空"));
  auto queue = std::make_shared<Queue>(kSubscriberQueueSize);
  std::unique_lock lock(mu_);
  subs_[agent_id].push_back(queue);
  workers_.emplace_back([queue, handler = std::move(handler)](std::stop_token stop) {
    // Once the bus closes, what is still queued is dropped.
    while (auto msg = queue->Pop(stop)) {
      if (stop.stop_requested()) break;
      handler(*msg);
    }
  });
  return {};
}

Result<Message> inMemoryBus::RequestReply(const std::string& from, const std::string& to, Message& msg,
                                          std::chrono::milliseconds timeout) {
  const std::string correlation_id = util::NewUUID();
  ensureMsgID(msg);
  msg.FromAgent = from;
  msg.ToAgent = to;
  msg.Type = "request";
  if (!msg.Metadata.is_object()) msg.Metadata = Json::object();
  msg.Metadata["correlation_id"] = correlation_id;

  auto reply_queue = std::make_shared<Queue>(1);
  {
    std::unique_lock lock(mu_);
    replies_[correlation_id] = reply_queue;
  }
  // Drops the entry on each way out: reply, timeout or failed send. The id reference holds because
  // correlation_id is declared earlier and so outlives this guard.
  struct Unregister {
    inMemoryBus* bus;
    const std::string& id;
    ~Unregister() {
      std::unique_lock lock(bus->mu_);
      bus->replies_.erase(id);
    }
  } unregister{this, correlation_id};

  // Send stamps the message again: the ID stays, the timestamp is renewed, and the type remains
  // "request" because it isn't empty.
  if (auto sent = Send(from, to, msg); !sent) return Fail(sent.error());
  if (timeout <= std::chrono::milliseconds::zero()) timeout = kDefaultReplyTimeout;
  // A limit past the clock's range waits without one.
  using Clock = ctx::Context::Clock;
  // Adding milliseconds::max() to the current time would overflow the clock, so the limit is
  // compared with the time left instead.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - Clock::now());
  const auto waiting = timeout < left ? ctx::Background().WithTimeout(timeout) : ctx::Background();
  auto reply = reply_queue->Pop(waiting.StopToken());
  if (!reply) return Fail(NewError("Agent 请求回复超时"));
  return Message(*reply);
}

Status inMemoryBus::Reply(const std::string& correlation_id, Message& msg) {
  QueuePtr queue;
  {
    std::shared_lock lock(mu_);
    if (auto it = replies_.find(correlation_id); it != replies_.end()) queue = it->second;
  }
  if (!queue) return Fail(NewError("未找到对应的请求"));
  // Just the time is set here; the ID, sender and target of a reply stay as the caller made them.
  msg.Timestamp = text::Now();
  if (!queue->TryPush(msg)) return Fail(NewError("回复 channel 已满"));
  return {};
}

std::shared_ptr<MessageBus> NewInMemoryMessageBus() { return std::make_shared<inMemoryBus>(); }

}  // namespace vantri::ostrel::orchestration
