// Calendar buckets and the series analyses of the timeline.
#include "products/brennic/timeline/internal.h"

namespace vantri::brennic::timeline {

namespace {
Error notYet() { return NewError("timeline analysis is not available yet"); }
}  // namespace

bool IsValidBucket(std::string_view b) { return b == "day" || b == "week" || b == "month" || b == "year"; }

std::string BucketKey(Time, std::string_view) { return {}; }

Result<std::map<std::string, int64_t>> timelineService::countByLabel(const ctx::Context&, Time, Time,
                                                                     const std::string&, const std::string&,
                                                                     const std::string&) {
  return Fail(notYet());
}

Result<std::vector<TimeBucket>> timelineService::AggregateByBucket(const ctx::Context&, Time, Time, const std::string&,
                                                                   const std::string&) {
  return Fail(notYet());
}

Result<std::vector<ForecastPoint>> timelineService::Forecast(const ctx::Context&, const std::string&,
                                                             const std::string&, int64_t, int64_t) {
  return Fail(notYet());
}

Result<std::vector<PeriodDetected>> timelineService::DetectPeriods(const ctx::Context&, const std::string&,
                                                                   const std::string&) {
  return Fail(notYet());
}

Result<std::vector<CompareSeries>> timelineService::CompareEntities(const ctx::Context&,
                                                                    const std::vector<std::string>&,
                                                                    const std::string&) {
  return Fail(notYet());
}

}  // namespace vantri::brennic::timeline
