/*
 * Keeps subscribers in a two-level map from topic to subscription ID, and delivers each published
 * event on the calling thread. A subscription and the handle given for it share one `done` flag,
 * through which Unsubscribe reaches a Publish that has already copied the subscriber list. The map
 * is touched only under the mutex, while handlers and the error sink run outside it. Handler
 * failures are gathered into one PublishError, and IsAny searches that tree of causes.
 */
#include "products/brennic/eventbus/eventbus.h"

#include <chrono>
#include <exception>

#include "platform/ierr/ierr.h"
#include "platform/util/uuid.h"

namespace vantri::brennic::eventbus {

namespace {

// Only null and {} count as no payload; an empty array, 0 or "" is still written out.
bool hasPayload(const Json& p) { return !p.is_null() && !(p.is_object() && p.empty()); }

Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }

// Runs the handler; a thrown exception counts as its failure.
Status callHandler(const Handler& h, const ctx::Context& c, const Event& e) {
  try {
    return h(c, e);
  } catch (const std::exception& ex) {
    return Fail(NewError(std::string("订阅者 panic: ") + ex.what()));
  } catch (...) {
    return Fail(NewError("订阅者 panic: unknown exception"));
  }
}

}  // namespace

Json ToJson(const Event& e) {
  Json out = Json::object();
  out["id"] = e.ID;
  out["topic"] = e.Topic;
  out["type"] = e.Type;
  if (hasPayload(e.Payload)) out["payload"] = e.Payload;
  out["timestamp"] = text::FormatRFC3339(e.Timestamp);
  out["source"] = e.Source;
  if (!e.TraceID.empty()) out["trace_id"] = e.TraceID;
  return out;
}

// ---- PublishError

PublishError::PublishError(std::string topic, std::vector<vantri::Error> errors)
    : Topic(std::move(topic)), Errors(std::move(errors)) {}

std::string PublishError::Error() const {
  std::string joined;
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i) joined += "; ";
    joined += ErrorText(Errors[i]);
  }
  return "事件总线发布 topic=" + Topic + " 失败：" + joined;
}

// Returns a reference, so an empty list needs an object that outlives the call: the static `none`.
const vantri::Error& PublishError::Unwrap() const {
  static const vantri::Error none;
  return Errors.empty() ? none : Errors.front();
}

std::shared_ptr<const PublishError> AsPublishError(const vantri::Error& err) { return As<PublishError>(err); }

// Is follows Unwrap, which leads only to the first collected error. The loop reaches the second
// and later ones, and the recursion handles a handler whose own failure came from a nested
// Publish.
bool IsAny(const vantri::Error& err, const vantri::Error& target) {
  if (Is(err, target)) return true;
  if (auto pe = AsPublishError(err)) {
    for (const auto& e : pe->Errors)
      if (IsAny(e, target)) return true;
  }
  return false;
}

// ---- Bus

Bus::Bus(BusOptions options) : id_gen_(std::move(options.id_gen)), err_sink_(std::move(options.err_sink)) {
  if (!id_gen_) id_gen_ = [] { return util::NewUUID(); };
}

Result<Subscription> Bus::Subscribe(const ctx::Context&, const std::string& topic, Handler handler) {
  if (topic.empty()) return Fail(validation("事件主题不能为空"));
  if (!handler) return Fail(validation("订阅 handler 不能为空"));
  auto sub = std::make_shared<subscriber>(
      subscriber{id_gen_(), std::move(handler), std::make_shared<std::atomic<bool>>(false)});
  {
    std::unique_lock lock(mu_);
    // Keyed by ID, so a generator that repeats an ID within a topic replaces the earlier
    // subscriber; custom id_gen functions must give distinct values.
    subs_[topic][sub->id] = sub;
  }
  return Subscription{.ID = sub->id, .Topic = topic, .bus = this, .done = sub->done};
}

Status Bus::Unsubscribe(const Subscription& sub) {
  // Compares addresses, so a default-built handle, whose bus is null, is refused here as well.
  if (sub.bus != this) return Fail(validation("订阅句柄不属于当前事件总线"));
  std::unique_lock lock(mu_);
  auto topic = subs_.find(sub.Topic);
  if (topic == subs_.end()) return Fail(ierr::New(ierr::ErrNotFound, "订阅不存在"));
  auto it = topic->second.find(sub.ID);
  if (it == topic->second.end()) return Fail(ierr::New(ierr::ErrNotFound, "订阅不存在"));
  // Set before the erase drops the map's reference: a Publish holding a copy of this subscriber
  // reads the flag and passes it by.
  it->second->done->store(true);
  topic->second.erase(it);
  if (topic->second.empty()) subs_.erase(topic);
  return {};
}

std::vector<std::string> Bus::Topics() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(subs_.size());
  for (const auto& [topic, _] : subs_) out.push_back(topic);
  return out;  // a std::map walks its keys in ascending byte order
}

size_t Bus::SubscriberCount(const std::string& topic) const {
  std::shared_lock lock(mu_);
  auto it = subs_.find(topic);
  return it == subs_.end() ? 0 : it->second.size();
}

Status Bus::Publish(const ctx::Context& c, const Event& in) {
  if (in.Topic.empty()) return Fail(validation("事件主题不能为空"));
  // Works on a copy, so the ID and time filled in below reach every handler but not the
  // publisher's own event.
  Event e = in;
  if (e.ID.empty()) e.ID = id_gen_();
  if (e.Timestamp == Time{}) e.Timestamp = std::chrono::system_clock::now();

  // The shared pointers keep each subscriber alive after the lock is released, even when a handler
  // unsubscribes it midway.
  std::vector<std::shared_ptr<subscriber>> list;
  {
    std::shared_lock lock(mu_);
    if (auto it = subs_.find(e.Topic); it != subs_.end()) {
      list.reserve(it->second.size());
      for (const auto& [_, sub] : it->second) list.push_back(sub);
    }
  }

  std::vector<vantri::Error> errors;
  for (const auto& sub : list) {
    if (sub->done->load()) continue;  // unsubscribed after the copy
    auto st = callHandler(sub->handler, c, e);
    if (st) continue;
    if (err_sink_) err_sink_(c, Subscription{.ID = sub->id, .Topic = e.Topic, .bus = this, .done = sub->done}, e, st.error());
    // The text names the subscriber while the original error stays attached as the cause, which is
    // what lets IsAny find it later.
    errors.push_back(WrapText("订阅者 " + sub->id + " 处理失败: " + ErrorText(st.error()), st.error()));
  }
  if (errors.empty()) return {};
  return Fail(std::make_shared<const PublishError>(e.Topic, std::move(errors)));
}

// ---- topics

const std::vector<std::string>& DomainTopics() {
  static const std::vector<std::string> topics{
      std::string(kTopicIngestionBatchCompleted), std::string(kTopicNodeCreated),
      std::string(kTopicNodeUpdated),             std::string(kTopicNodeDeleted),
      std::string(kTopicEdgeCreated),             std::string(kTopicEdgeDeleted),
      std::string(kTopicEntityMerged),            std::string(kTopicGraphChanged),
      std::string(kTopicResolutionJobCompleted),  std::string(kTopicAlertCreated)};
  return topics;
}

// The cross-filter topic is not in the list, so it answers false here.
bool IsDomainTopic(std::string_view topic) {
  for (const auto& t : DomainTopics())
    if (t == topic) return true;
  return false;
}

}  // namespace vantri::brennic::eventbus
