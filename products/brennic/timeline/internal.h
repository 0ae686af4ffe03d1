// Inside the timeline package: the service class and the pieces its files
// share.
#pragma once

#include <functional>
#include <map>

#include "products/brennic/timeline/timeline.h"

namespace vantri::brennic::timeline {

// The WHERE text and arguments of a time-range selection.
struct RangeCondition {
  // Holds the conditions without the word WHERE; countByLabel adds that itself and leaves it out
  // when this is empty.
  std::string where{};
  // The values belonging to `where`; the two are to be passed to one query together.
  db::Args args{};
};
// The analyses pass an empty start and end to take in the whole history, and an empty event type
// or entity id where they do not select by it.
RangeCondition RangeWhere(Time start, Time end, const std::string& event_type, const std::string& entity_id);
// 422 when both sides are set and start is after end.
Status CheckRange(Time start, Time end);

// The service over one database handle. The four series methods, AggregateByBucket,
// CompareEntities, DetectPeriods and Forecast, all take their numbers from countByLabel, so a
// change to its labels or its filtering reaches each of them.
class timelineService final : public TimelineService {
 public:
  explicit timelineService(db::Database db);

  // Returns only buckets that have events, in date order; an unknown bucket name or a reversed
  // range fails before the query.
  Result<std::vector<TimeBucket>> AggregateByBucket(const ctx::Context& c, Time start, Time end,
                                                    const std::string& bucket, const std::string& event_type,
                                                    const EventKeep& keep) override;
  // One series per id, in the order given; a repeated id is queried and returned again. Costs one
  // query for each id the filter accepts.
  Result<std::vector<CompareSeries>> CompareEntities(const ctx::Context& c, const std::vector<std::string>& entity_ids,
                                                     const std::string& bucket, const EventKeep& keep) override;
  Result<uint64_t> CreateEvent(const ctx::Context& c, const CreateEventRequest& req) override;
  Status DeleteEvent(const ctx::Context& c, uint64_t id) override;
  // Accepts only the "day" bucket. The result has at most five periods and is empty for fewer than
  // 32 days or a constant series.
  Result<std::vector<PeriodDetected>> DetectPeriods(const ctx::Context& c, const std::string& event_type,
                                                    const std::string& bucket, const EventKeep& keep) override;
  // History first, then `horizon` future points: ten buckets of history and a horizon of 5 give 15
  // points. Without any event the result is empty, with no future points either.
  Result<std::vector<ForecastPoint>> Forecast(const ctx::Context& c, const std::string& event_type,
                                              const std::string& bucket, int64_t window, int64_t horizon,
                                              const EventKeep& keep) override;
  Result<TimelineEvent> GetEvent(const ctx::Context& c, uint64_t id) override;
  Result<TimelineStats> GetTimelineStats(const ctx::Context& c, const std::string& entity_id) override;
  Result<std::vector<TimelineEvent>> ListEvents(const ctx::Context& c, const EventFilter& f,
                                                const EventKeep& keep) override;
  Result<std::vector<TimelineEvent>> QueryByTimeRange(const ctx::Context& c, Time start, Time end,
                                                      const std::string& event_type, const std::string& entity_id,
                                                      int64_t limit, const EventKeep& keep) override;
  Status UpdateEvent(const ctx::Context& c, uint64_t id, const UpdateEventRequest& req) override;

 private:
  // Every matching event's count per bucket label (no cap), of the events
  // `keep` keeps.
  Result<std::map<std::string, int64_t>> countByLabel(const ctx::Context& c, Time start, Time end,
                                                      const std::string& bucket, const std::string& event_type,
                                                      const std::string& entity_id, const EventKeep& keep = {});
  // A change of timeline_events that moves its version.
  Status write(const ctx::Context& c, const std::function<Status(const db::Session&)>& change);
  // Its dialect picks the SQL date expression each time countByLabel runs.
  db::Database db_;
};

}  // namespace vantri::brennic::timeline
