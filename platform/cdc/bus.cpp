/*
 * Hands each published event to the subscribers of its watcher and, given a database, records it.
 * Publish stores the event first, then calls the subscribers one after another on its own thread,
 * and finally stamps delivered_at unless the last subscriber has done so within its own
 * transaction. Failed writes and throwing callbacks are logged and do not stop the rest.
 */
#include <exception>

#include "platform/cdc/cdc.h"
#include "platform/db/crud.h"
#include "platform/repository/user_repository.h"
#include "platform/util/uuid.h"

namespace vantri::cdc {

EventBus::EventBus(db::Database db, log::Logger logger) : db_(std::move(db)), logger_(std::move(logger)) {}

std::function<void()> EventBus::Subscribe(const std::string& watcher_id, Callback cb) {
  // Without a function the subscriber receives events and does nothing.
  if (!cb) return SubscribeDelivery(watcher_id, nullptr);
  return SubscribeDelivery(watcher_id, [cb = std::move(cb)](const Event& e, Delivery&) { cb(e); });
}

std::function<void()> EventBus::SubscribeDelivery(const std::string& watcher_id, DeliveryCallback cb) {
  if (!cb) cb = [](const Event&, Delivery&) {};
  uint64_t id;
  {
    std::unique_lock lock(mu_);
    // Callbacks cannot be compared, so this number is what finds the subscription again when it is
    // removed.
    id = ++next_id_;
    subs_[watcher_id].push_back({id, std::move(cb)});
  }
  // Shared by all copies of the returned function, so that unsubscribing twice, even through a
  // copy, acts once. The function holds a plain pointer to the bus and must not be called after
  // the bus is gone.
  auto done = std::make_shared<std::once_flag>();
  return [this, watcher_id, id, done] {
    std::call_once(*done, [&] {
      std::unique_lock lock(mu_);
      auto it = subs_.find(watcher_id);
      if (it == subs_.end()) return;
      auto& list = it->second;
      for (auto s = list.begin(); s != list.end(); ++s) {
        if (s->id == id) {
          list.erase(s);
          break;
        }
      }
      // Drops the empty list, so watchers without subscribers leave no entry behind.
      if (list.empty()) subs_.erase(it);
    });
  };
}

namespace {

constexpr std::string_view kMarkDelivered = "UPDATE cdc_events SET delivered_at = ? WHERE id = ?";

}  // namespace

Status Delivery::Transaction(const ctx::Context& c, const db::Database& db,
                             const std::function<Status(db::Tx&)>& fn) {
  // Runs a plain transaction when there is nothing to mark here: another subscriber follows, the
  // mark is made, the event has no stored row, or the work goes to another database.
  if (!may_mark_ || marked_ || db_identity_ == 0 || db.Identity() != db_identity_) return db.Transaction(c, fn);
  // One try only: a second transaction of the subscriber would commit
  // after the mark.
  may_mark_ = false;
  VT_CHECK(db.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_CHECK(fn(tx));
    VT_CHECK(tx.Exec(c, kMarkDelivered, {text::Now(), event_id_}));
    return {};
  }));
  // Set only after the commit, so Publish skips its own stamp only if this one is stored.
  marked_ = true;
  return {};
}

void EventBus::safeCall(const subscriber& s, const Event& e, Delivery& d) {
  std::string what;
  try {
    s.cb(e, d);
    return;
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    what = "unknown exception";
  }
  logger_.Error("CDC 订阅回调 panic", {{"watcher_id", e.WatcherID}, {"event_id", e.ID}, {"panic", what}});
}

void EventBus::Publish(Event e) {
  // The blanks are filled before storing, so the row and the subscribers see the same id, time and
  // type.
  if (e.ID.empty()) e.ID = util::NewUUID();
  if (text::IsZero(e.OccurredAt)) e.OccurredAt = text::Now();
  if (e.ChangeType.empty()) e.ChangeType = kChangeSnapshot;
  const auto bg = ctx::Background();

  // Whether the event's row is there to be marked in a subscriber's
  // transaction.
  bool stored = false;
  if (db_) {
    CDCEvent rec;
    rec.ID = e.ID;
    rec.WatcherID = e.WatcherID;
    rec.ChangeType = e.ChangeType;
    rec.PKValue = e.PKValue;
    rec.Payload = e.Payload;
    rec.OccurredAt = e.OccurredAt;
    if (auto st = db::Insert(bg, db_, rec); st) {
      stored = true;
    } else if (repository::IsDuplicateKey(st.error())) {
      // The row of an earlier publish serves as well. The subscribers are called again, so a
      // callback may see the same event id twice.
      stored = true;
      logger_.Info("CDC 事件已落表，重复发布", {{"event_id", e.ID}, {"watcher_id", e.WatcherID}});
    } else {
      logger_.Error("CDC 事件落表失败",
                    {{"event_id", e.ID}, {"watcher_id", e.WatcherID}, {"error", st.error()->Error()}});
    }
  }

  // The list is copied and the lock released before any call, so a callback may itself subscribe
  // or unsubscribe without a deadlock. One that is removed meanwhile can still get this event.
  std::vector<subscriber> subs;
  {
    std::shared_lock lock(mu_);
    if (auto it = subs_.find(e.WatcherID); it != subs_.end()) subs = it->second;
  }
  // Only the last subscriber may mark: the mark then commits after every
  // subscriber's work.
  Delivery d(stored ? db_.Identity() : 0, e.ID);
  for (size_t i = 0; i < subs.size(); ++i) {
    d.may_mark_ = i + 1 == subs.size();
    safeCall(subs[i], e, d);
  }

  // Without subscribers the event stays undelivered.
  if (!subs.empty() && db_ && !d.marked_) {
    auto res = db_.Exec(bg, kMarkDelivered, {text::Now(), e.ID});
    if (!res) logger_.Error("CDC 事件 delivered_at 回写失败", {{"event_id", e.ID}, {"error", res.error()->Error()}});
  }
}

}  // namespace vantri::cdc
