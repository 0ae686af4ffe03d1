// brennic's in-process event bus and its event log.
//
// One synchronous publish/subscribe bus: Publish calls every subscriber of
// the event's topic in turn, in the publisher's own task, and answers which
// of them failed (PublishError). The ten domain topics are persisted into
// event_logs by the handler of NewPersistHandler; GET "/event-log" lists the
// rows (RegisterRoutes).
//
//   auto bus = std::make_shared<eventbus::Bus>();
//   VT_TRY(auto sub, bus->Subscribe(c, "node.created", [](const ctx::Context&, const eventbus::Event& e) -> Status {
//     ...; return {};
//   }));
//   auto st = bus->Publish(c, {.Topic = "node.created", .Type = "node.created", .Source = "graph",
//                              .Payload = {{"node_id", "n1"}}});
//   if (!st) if (auto pe = eventbus::AsPublishError(st.error())) ... pe->Errors ...
//   VT_CHECK(bus->Unsubscribe(sub));
//
// Packages that publish depend on EventPublisher (one operation), which the
// bus satisfies, not on Bus itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "products/brennic/envelope/document.h"

namespace vantri::http {
class RouterGroup;
class Context;
using Handler = std::function<void(Context&)>;
}  // namespace vantri::http

namespace vantri::brennic::eventbus {

using envelope::JSON;
using envelope::ToJSON;

// One domain event.
struct Event {
  // Filled by the bus when empty.
  std::string ID{};
  // Routing key; required.
  std::string Topic{};
  // Every publisher of the program sets it to the topic, except the linked
  // views ("cross_filter").
  std::string Type{};
  // Event data, owned by the publisher (an object; null or {}: none).
  Json Payload = nullptr;
  // Filled with the current time by the bus when zero.
  Time Timestamp{};
  // "fusion", "graph", "resolution", "pattern" or a view's source text.
  std::string Source{};
  // Set only by the linked views.
  std::string TraceID{};
};
// {"id","topic","type","payload"?,"timestamp","source","trace_id"?}.
Json ToJson(const Event& e);

// A subscriber: no error means success.
using Handler = std::function<Status(const ctx::Context&, const Event&)>;

class Bus;

// The handle of one subscription; only ID and Topic are meant for callers.
struct Subscription {
  std::string ID{};
  std::string Topic{};
  const Bus* bus = nullptr;
  // Set once when the subscription ends.
  std::shared_ptr<std::atomic<bool>> done{};
};

// The failures of one publish: one entry per failed subscriber, in call
// order, each "订阅者 <id> 处理失败: <handler error>" with the handler's
// error as its cause. Message: "事件总线发布 topic=<topic> 失败：<e1>; <e2>".
class PublishError final : public ErrorNode {
 public:
  PublishError(std::string topic, std::vector<vantri::Error> errors);
  std::string Topic;
  std::vector<vantri::Error> Errors;
  std::string Error() const override;
  // The first collected error (every one is in Errors).
  const vantri::Error& Unwrap() const override;
};
// The PublishError in the chain, or null.
std::shared_ptr<const PublishError> AsPublishError(const vantri::Error& err);
// Whether `target` is any error that one of the PublishError's entries
// wraps (by identity), or one that `err` wraps.
bool IsAny(const vantri::Error& err, const vantri::Error& target);

// What a publishing package needs of the bus.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual Status Publish(const ctx::Context& c, const Event& e) = 0;
};

struct BusOptions {
  // Fresh identifiers of subscriptions and of events without one; default a
  // random UUID (36 characters).
  std::function<std::string()> id_gen{};
  // Called once for every failing subscriber during Publish; none by default.
  std::function<void(const ctx::Context&, const Subscription&, const Event&, const vantri::Error&)> err_sink{};
};

// The bus. Subscribe/Unsubscribe take the write lock, Topics and
// SubscriberCount the read lock; Publish holds the read lock only while it
// copies the topic's subscribers and calls no handler under it, so a
// handler may publish, subscribe or unsubscribe. Publishes from several
// tasks run at once: handlers must be safe for that.
class Bus final : public EventPublisher {
 public:
  explicit Bus(BusOptions options = {});
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // 422 VALIDATION_ERROR "事件主题不能为空" / "订阅 handler 不能为空". Any
  // non-empty topic is accepted.
  Result<Subscription> Subscribe(const ctx::Context& c, const std::string& topic, Handler handler);
  // 422 "订阅句柄不属于当前事件总线" for a handle of another bus; 404
  // NOT_FOUND "订阅不存在" for an unknown (or already ended) one. A topic
  // goes away with its last subscriber.
  Status Unsubscribe(const Subscription& sub);
  // Topics with at least one subscriber, ascending by bytes.
  std::vector<std::string> Topics() const;
  size_t SubscriberCount(const std::string& topic) const;
  // Fills an empty ID and a zero timestamp, then calls each live subscriber
  // of the topic (in no fixed order); a failing or throwing one does not
  // stop the others. 422 "事件主题不能为空" for an empty topic; a
  // PublishError when any subscriber failed.
  Status Publish(const ctx::Context& c, const Event& e) override;

 private:
  struct subscriber {
    std::string id;
    Handler handler;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, std::shared_ptr<subscriber>>> subs_;
  std::function<std::string()> id_gen_;
  std::function<void(const ctx::Context&, const Subscription&, const Event&, const vantri::Error&)> err_sink_;
};

// ---- the domain topics and their log

inline constexpr std::string_view kTopicIngestionBatchCompleted = "ingestion.batch.completed";
inline constexpr std::string_view kTopicNodeCreated = "node.created";
inline constexpr std::string_view kTopicNodeUpdated = "node.updated";
inline constexpr std::string_view kTopicNodeDeleted = "node.deleted";
inline constexpr std::string_view kTopicEdgeCreated = "edge.created";
inline constexpr std::string_view kTopicEdgeDeleted = "edge.deleted";
inline constexpr std::string_view kTopicEntityMerged = "entity.merged";
inline constexpr std::string_view kTopicGraphChanged = "graph.changed";
inline constexpr std::string_view kTopicResolutionJobCompleted = "resolution.job.completed";
inline constexpr std::string_view kTopicAlertCreated = "alert.created";
inline constexpr std::string_view kTopicCrossFilter = "global:cross_filter";

// The ten persisted topics, in the order the server subscribes them.
const std::vector<std::string>& DomainTopics();
bool IsDomainTopic(std::string_view topic);

// One row of event_logs.
struct EventLog {
  uint64_t ID = 0;
  std::string Topic{};
  std::string EventID{};
  JSON Payload{};
  Time CreatedAt{};
};
const db::Table<EventLog>& DescribeTable(const EventLog*);
// {"id","topic","event_id","payload","created_at"}, the payload embedded.
Json ToJson(const EventLog& row);

// Creates or updates event_logs.
Status AutoMigrate(const ctx::Context& c, const db::Session& db);

// The persistence subscriber: stores each event of a domain topic as an
// event_logs row (created_at = the event's time); other topics, and a
// database that is not open, store nothing. Failures are logged as warnings
// and never returned.
Handler NewPersistHandler(db::Database db, log::Logger logger);

// The rows newest first (created_at, then id, descending), at most `limit`
// (0 or less: 100; above 500: 500); `topic` non-empty: that topic only.
Result<std::vector<EventLog>> ListEventLogs(const ctx::Context& c, const db::Session& db, const std::string& topic,
                                            int64_t limit);

struct RouteOptions {
  // Run before the handler; GET "/event-log" is for administrators (the
  // payloads name nodes, sources and entities whatever a reader's policies
  // hide). Empty: none.
  http::Handler admin_gate{};
};
// Mounts GET "/event-log" on `api` (the signed-in "/api/v1" group).
void RegisterRoutes(http::RouterGroup& api, db::Database db, RouteOptions options);

}  // namespace vantri::brennic::eventbus
