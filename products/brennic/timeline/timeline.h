// Timeline events: dated happenings (an instant, or an interval with an end
// time), optionally tied to an entity and a place, with a severity and free
// properties; their validation, lists, time-range selection, calendar
// buckets, forecast, period detection and per-entity comparison.
//
//   auto svc = timeline::NewTimelineService(db);
//   VT_TRY(uint64_t id, svc->CreateEvent(c, {.Title = "转账", .EventTime = t, .EventType = "transaction"}));
//   // the events of [start, end] (instants inside, intervals overlapping):
//   VT_TRY(auto evs, svc->QueryByTimeRange(c, start, end, "transaction", "", 1000));
//   VT_TRY(auto weeks, svc->AggregateByBucket(c, {}, {}, "week", ""));   // {"2020-W53", 1}, ...
//
// Aggregation, forecast, period detection and comparison count every
// matching event; the range and list answers are capped (1000 and the
// list's limit).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/brennic/envelope/document.h"

namespace vantri::brennic::timeline {

using envelope::JSON;
using envelope::ToJSON;

// ---- records

// One row of timeline_events.
struct TimelineEvent {
  uint64_t ID = 0;
  std::string Title{};
  std::string Description{};
  Time EventTime{};
  std::optional<Time> EndTime{};  // none: an instant
  std::string EventType = "event";
  std::optional<std::string> Severity{};
  std::optional<std::string> EntityID{};
  std::optional<std::string> Location{};
  JSON Properties{};
  uint64_t SourceID = 0;
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
};
const db::Table<TimelineEvent>& DescribeTable(const TimelineEvent*);
// Columns in table order, properties embedded, absent optionals null.
Json ToJson(const TimelineEvent& e);

struct CreateEventRequest {
  std::string Title{};
  std::string Description{};
  Time EventTime{};  // zero: absent
  std::optional<Time> EndTime{};
  std::string EventType{};
  std::optional<std::string> Severity{};
  std::optional<std::string> EntityID{};
  std::optional<std::string> Location{};
  std::optional<Json> Properties{};  // an object
  uint64_t SourceID = 0;
  std::string CreatedBy{};
};

// Every field optional: absent (or null) keeps the stored value.
struct UpdateEventRequest {
  std::optional<std::string> Title{};
  std::optional<std::string> Description{};
  std::optional<Time> EventTime{};
  std::optional<Time> EndTime{};
  bool ClearEndTime = false;
  std::optional<std::string> EventType{};
  std::optional<std::string> Severity{};
  std::optional<std::string> EntityID{};
  std::optional<std::string> Location{};
  std::optional<Json> Properties{};
  std::optional<uint64_t> SourceID{};
};

// Decoded request bodies (unknown keys ignored); a member of the wrong type
// or a time that is not RFC 3339 is 400 INVALID_REQUEST "invalid JSON body: ...".
Result<CreateEventRequest> CreateEventRequestFromJson(const Json& body);
Result<UpdateEventRequest> UpdateEventRequestFromJson(const Json& body);

// List filter; empty texts: no condition.
struct EventFilter {
  std::string EventType{};
  std::string EntityID{};
  std::string Location{};
  std::string Severity{};
  int64_t Limit = 0;  // 0 or less: 100; no upper bound
  int64_t Offset = 0;
};

struct TimeBucket {
  std::string Bucket{};
  int64_t Count = 0;
  bool operator==(const TimeBucket&) const = default;
};
Json ToJson(const TimeBucket& b);

struct TimelineStats {
  std::string EntityID{};
  int64_t Total = 0;
  std::optional<Time> EarliestAt{};
  std::optional<Time> LatestAt{};
};
Json ToJson(const TimelineStats& s);

// An observed (Actual set) or forecast (Actual none) point of a series.
struct ForecastPoint {
  std::string Time{};
  std::optional<double> Actual{};
  std::optional<double> MA{};
  std::optional<double> SES{};
  bool operator==(const ForecastPoint&) const = default;
};
Json ToJson(const ForecastPoint& p);

struct PeriodDetected {
  int64_t PeriodDays = 0;
  double Correlation = 0;  // rounded to four decimals
  bool operator==(const PeriodDetected&) const = default;
};
Json ToJson(const PeriodDetected& p);

struct SeriesPoint {
  std::string Time{};
  int64_t Count = 0;
  bool operator==(const SeriesPoint&) const = default;
};

struct CompareSeries {
  std::string EntityID{};
  std::vector<SeriesPoint> Points{};
};
Json ToJson(const CompareSeries& s);

// ---- errors (each case may set its own detail)

inline const ierr::QErr ErrTimelineEventNotFound =
    ierr::detail::Predefined("BRENNIC_TIMELINE_EVENT_NOT_FOUND", 404, "时间轴事件不存在");
inline const ierr::QErr ErrTimelineInvalidBucket =
    ierr::detail::Predefined("BRENNIC_TIMELINE_INVALID_BUCKET", 400, "时间桶粒度非法（day/week/month/year）");

// The largest limit of a time-range query.
inline constexpr int64_t kMaxRangeLimit = 1000;

// ---- calendar buckets

// "day", "week", "month", "year".
bool IsValidBucket(std::string_view bucket);
// 2024-03-05 / 2024-W10 (ISO week-numbering year and week) / 2024-03 /
// 2024 of the time's UTC calendar date; any other bucket name: the day.
std::string BucketKey(Time t, std::string_view bucket);

// ---- the service

// Which events a statistic counts, by the entity each names (blank when
// none). Empty: all.
using EventKeep = std::function<bool(const std::string& entity_id)>;

class TimelineService {
 public:
  virtual ~TimelineService() = default;

  // Per bucket label of the events in [start, end] (zero: that side open)
  // of the event type (empty: all), ascending by label; empty buckets left
  // out; only the events `keep` keeps. 400 BRENNIC_TIMELINE_INVALID_BUCKET;
  // the range errors of QueryByTimeRange.
  virtual Result<std::vector<TimeBucket>> AggregateByBucket(const ctx::Context& c, Time start, Time end,
                                                            const std::string& bucket, const std::string& event_type,
                                                            const EventKeep& keep = {}) = 0;
  // The count series of each entity (in the given order) on one shared axis
  // of the labels where any of them has an event; an entity `keep` leaves
  // out counts nothing and adds no label, as an ID without events.
  virtual Result<std::vector<CompareSeries>> CompareEntities(const ctx::Context& c,
                                                             const std::vector<std::string>& entity_ids,
                                                             const std::string& bucket,
                                                             const EventKeep& keep = {}) = 0;
  // The new ID; 422 VALIDATION_ERROR for a bad title, time or severity.
  virtual Result<uint64_t> CreateEvent(const ctx::Context& c, const CreateEventRequest& req) = 0;
  virtual Status DeleteEvent(const ctx::Context& c, uint64_t id) = 0;
  // Autocorrelation peaks of the daily counts of the events `keep` keeps
  // (bucket must be "day").
  virtual Result<std::vector<PeriodDetected>> DetectPeriods(const ctx::Context& c, const std::string& event_type,
                                                            const std::string& bucket, const EventKeep& keep = {}) = 0;
  // The observed series with moving average (window, below 1: 3) and
  // smoothing (0.5), then `horizon` flat forecast points (below 1: 5; above
  // 30: 422), of the events `keep` keeps.
  virtual Result<std::vector<ForecastPoint>> Forecast(const ctx::Context& c, const std::string& event_type,
                                                      const std::string& bucket, int64_t window, int64_t horizon,
                                                      const EventKeep& keep = {}) = 0;
  // 404 BRENNIC_TIMELINE_EVENT_NOT_FOUND "时间轴事件 <id> 不存在".
  virtual Result<TimelineEvent> GetEvent(const ctx::Context& c, uint64_t id) = 0;
  virtual Result<TimelineStats> GetTimelineStats(const ctx::Context& c, const std::string& entity_id) = 0;
  // Ordered by event time, then ID; the offset and limit count the events
  // `keep` keeps.
  virtual Result<std::vector<TimelineEvent>> ListEvents(const ctx::Context& c, const EventFilter& f,
                                                        const EventKeep& keep = {}) = 0;
  // Events of [start, end], both inclusive (zero: that side open): an
  // instant inside it, an interval overlapping it; of the event type and
  // entity when those are not empty; ordered by event time, then ID; at
  // most `limit` (1 to 1000, else 422 "limit 需在 1~1000 之间") of those
  // `keep` keeps. A start after the end is 422 "时间范围非法：start 需早于等于
  // end".
  virtual Result<std::vector<TimelineEvent>> QueryByTimeRange(const ctx::Context& c, Time start, Time end,
                                                              const std::string& event_type,
                                                              const std::string& entity_id, int64_t limit,
                                                              const EventKeep& keep = {}) = 0;
  virtual Status UpdateEvent(const ctx::Context& c, uint64_t id, const UpdateEventRequest& req) = 0;
};

std::shared_ptr<TimelineService> NewTimelineService(db::Database db);

// Creates or updates timeline_events, and its version row: on PostgreSQL
// and MySQL triggers bump it in the transaction of every change of the
// table, whoever makes it; on SQLite the service does, in the transaction
// of each of its writes.
Status AutoMigrate(const ctx::Context& c, const db::Session& db);

inline constexpr std::string_view kEventsVersionTable = "timeline_events_version";

// The stored version of timeline_events; none before the table exists.
Result<std::optional<int64_t>> EventsVersion(const ctx::Context& c, const db::Session& db);

}  // namespace vantri::brennic::timeline
