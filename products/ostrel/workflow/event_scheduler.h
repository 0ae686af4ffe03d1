// The event triggers of published workflows: a poll loop that reads the data
// platform's change events after a cursor kept in system_settings
// ("workflow_event_cursor") and runs every published event workflow whose
// filters match each event, one after another. Instances sharing the
// database share the cursor: before it runs an event's workflows, a poll
// claims the event by moving the stored cursor from the value it read to
// the event's id in one conditional update, and runs them only when that
// update changed the row. So each event runs on one instance, and the
// cursor never moves back. A poll whose claim another instance won, or
// that could not store it, ends its batch; an event not claimed (a failed
// claim, a failed read of the published workflows) is dispatched by a later
// poll. A claimed event is not dispatched again, even when its runs were
// cut short (a crash).
//
//   EventScheduler events({.base_url = url, .token = token_fn, .db = db, .logger = logger,
//                          .run = [svc](auto& c, auto& id, auto& data) { svc->RunEvent(c, id, data); }});
//   events.Start();      // first poll one period later
//   events.PollOnce();   // tests
//   events.Stop();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace vantri::ostrel::workflow {

// (context, workflow id, trigger data); runs the workflow to its end.
using EventRunFunc = std::function<void(const ctx::Context&, const std::string& workflow_id, const Json& data)>;

inline constexpr const char* kEventCursorKey = "workflow_event_cursor";
inline constexpr std::chrono::milliseconds kDefaultEventPollEvery{30000};
// The largest change-events answer read.
inline constexpr size_t kMaxChangeEventsBody = size_t{16} << 20;

struct ChangeEvent {
  int64_t ID = 0;
  uint64_t ObjectTypeID = 0;
  std::string ObjectTypeName;
  std::string ObjectID;
  std::string ActionName;
  std::string ParamsJSON;
  std::string PriorStateJSON;
  std::string NewStateJSON;
  std::string OperationID;
  std::string UserID;
  std::string CreatedAt;
};

// One event of the feed; an error when a member has the wrong type.
Result<ChangeEvent> ParseChangeEvent(const Json& j);
// {"event": {...}} with params, prior_state and new_state decoded with exact
// numbers (an empty object for a blank, null, unreadable or non-object text).
Json EventTriggerData(const ChangeEvent& e);

struct EventSchedulerOptions {
  std::string base_url{};
  std::function<std::string()> token{};  // none or empty: no Authorization
  std::chrono::milliseconds poll_every{0};  // <= 0: 30 s
  db::Database db{};
  log::Logger logger{};
  EventRunFunc run{};
};

class EventScheduler {
 public:
  explicit EventScheduler(EventSchedulerOptions options);
  ~EventScheduler();
  EventScheduler(const EventScheduler&) = delete;
  EventScheduler& operator=(const EventScheduler&) = delete;

  void Start();
  // Ends the loop; a poll in progress runs to its end.
  void Stop();
  // One poll; returns at once when another one runs.
  void PollOnce();

  const std::string& BaseURL() const { return base_url_; }
  std::chrono::milliseconds PollEvery() const { return poll_every_; }

 private:
  // The cursor row as read: id 0 for no row or a null value.
  struct storedCursor {
    int64_t id = 0;
    bool row = false;
    std::optional<std::string> text{};  // the stored value as it stands
  };
  // The stored cursor; an error for a failed read or a value that is not an
  // integer.
  Result<storedCursor> loadCursor(const ctx::Context& c) const;
  // Moves the stored cursor from `from` (as read) to id when it still holds
  // `from`; false when another writer changed it first.
  Result<bool> claimCursor(const ctx::Context& c, const storedCursor& from, int64_t id) const;
  Result<std::vector<ChangeEvent>> fetchEvents(const ctx::Context& c, int64_t cursor) const;
  // The ids of the published event workflows whose filters match e; none
  // when the published workflows could not be read.
  std::optional<std::vector<std::string>> matchingWorkflows(const ctx::Context& c, const ChangeEvent& e) const;
  void dispatch(const ctx::Context& c, const ChangeEvent& e, const std::vector<std::string>& workflow_ids) const;
  void loop(std::stop_token stop);

  std::string base_url_;
  std::function<std::string()> token_;
  std::chrono::milliseconds poll_every_;
  db::Database db_;
  log::Logger logger_;
  EventRunFunc run_;
  http::Client client_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool started_ = false;
  bool polling_ = false;
  std::jthread loop_;
  std::vector<std::jthread> retired_;  // loops told to stop
};

}  // namespace vantri::ostrel::workflow
