// Calendar buckets and the series analyses of the timeline: counts per
// bucket, forecast, period detection and comparison. Every matching event
// counts: one grouped query gives the counts per UTC day, which the
// buckets then sum.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

#include "products/brennic/timeline/internal.h"

namespace vantri::brennic::timeline {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// The furthest a forecast may reach, in buckets; Forecast refuses a larger horizon and does not
// shorten it.
constexpr int64_t kMaxHorizon = 30;

Error invalidBucket() { return ErrTimelineInvalidBucket; }

// The zero padding makes labels sort as text in date order ("2024-02" before "2024-10"). The maps
// keyed by label and contiguousLabels rely on that.
std::string two(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", v);
  return buf;
}

std::string four(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", v);
  return buf;
}

// The ISO-8601 week-numbering year and week of a date.
std::pair<int, unsigned> isoWeek(sys_days d) {
  // A week belongs to the year its Thursday falls in. Friday 2021-01-01 has wd 5, so its Thursday
  // is 2020-12-31, 365 days after 1 January 2020; 365 / 7 + 1 is 53 and the result is 2020, week
  // 53.
  const unsigned wd = std::chrono::weekday(d).iso_encoding();  // Monday 1 .. Sunday 7
  const sys_days thursday = d + days(4 - static_cast<int>(wd));
  const year_month_day ymd(thursday);
  const sys_days jan1 = sys_days(ymd.year() / std::chrono::January / 1);
  return {static_cast<int>(ymd.year()), static_cast<unsigned>((thursday - jan1).count() / 7 + 1)};
}

// The label of the bucket a day falls in. A week label takes its year from isoWeek and not from
// the date, so 2021-01-01 becomes "2020-W53". A bucket name that is none of the three tested here
// gives a day label, so callers check the name first.
std::string keyOfDay(sys_days d, std::string_view bucket) {
  const year_month_day ymd(d);
  const std::string y = four(static_cast<int>(ymd.year()));
  if (bucket == "week") {
    auto [wy, w] = isoWeek(d);
    return four(wy) + "-W" + two(w);
  }
  if (bucket == "month") return y + "-" + two(static_cast<unsigned>(ymd.month()));
  if (bucket == "year") return y;
  return y + "-" + two(static_cast<unsigned>(ymd.month())) + "-" + two(static_cast<unsigned>(ymd.day()));
}

// The first day of the bucket holding `d`: the Monday, the first of the month or 1 January.
sys_days bucketStart(sys_days d, std::string_view bucket) {
  const year_month_day ymd(d);
  if (bucket == "week") return d - days(std::chrono::weekday(d).iso_encoding() - 1);
  if (bucket == "month") return sys_days(ymd.year() / ymd.month() / 1);
  if (bucket == "year") return sys_days(ymd.year() / std::chrono::January / 1);
  return d;
}

// Expects the first day of a bucket. From 31 January a month's step would give 31 February, which
// converts to a day in March, and February would be skipped.
sys_days bucketAdvance(sys_days d, std::string_view bucket) {
  if (bucket == "week") return d + days(7);
  const year_month_day ymd(d);
  if (bucket == "month") return sys_days(ymd + std::chrono::months(1));
  if (bucket == "year") return sys_days(ymd + std::chrono::years(1));
  return d + days(1);
}

// 4 January is always in ISO week 1, so its Monday starts the count. For 2020 that Monday is
// 2019-12-30, and week 53 starts 52 * 7 = 364 days later, on 2020-12-28.
sys_days isoWeekStart(int y, int week) {
  const sys_days jan4 = sys_days(std::chrono::year(y) / std::chrono::January / 4);
  const sys_days monday = jan4 - days(std::chrono::weekday(jan4).iso_encoding() - 1);
  return monday + days((week - 1) * 7);
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The inverse of the label forms; none when the label does not read.
std::optional<sys_days> parseBucketLabel(std::string_view label, std::string_view bucket) {
  // -1 marks a part that is not all digits. The digit test keeps std::stoi from throwing on empty
  // text, and the slices have at most four characters, so the number cannot overflow.
  auto num = [](std::string_view s) { return allDigits(s) ? std::stoi(std::string(s)) : -1; };
  if (bucket == "week") {
    if (label.size() != 8 || label[5] != 'W' || label[4] != '-') return std::nullopt;
    int y = num(label.substr(0, 4)), w = num(label.substr(6, 2));
    if (y < 0 || w < 0) return std::nullopt;
    return isoWeekStart(y, w);
  }
  // Parts a label does not carry stay 1, so "2024-03" reads as 1 March 2024 and "2024" as 1
  // January.
  int y = -1, m = 1, d = 1;
  if (bucket == "day" && label.size() == 10 && label[4] == '-' && label[7] == '-') {
    y = num(label.substr(0, 4)), m = num(label.substr(5, 2)), d = num(label.substr(8, 2));
  } else if (bucket == "month" && label.size() == 7 && label[4] == '-') {
    y = num(label.substr(0, 4)), m = num(label.substr(5, 2));
  } else if (bucket == "year" && label.size() == 4) {
    y = num(label);
  } else {
    return std::nullopt;
  }
  const year_month_day ymd(std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                           std::chrono::day(static_cast<unsigned>(d)));
  // Unread parts are turned away here, as are dates the calendar does not have, such as
  // "2024-02-30".
  if (y < 0 || m < 0 || d < 0 || !ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

// Every label from the smallest to the largest of `counts`, empty buckets
// included.
std::vector<std::string> contiguousLabels(const std::map<std::string, int64_t>& counts, std::string_view bucket) {
  std::vector<std::string> out;
  if (counts.empty()) return out;
  // The map is ordered by label and the labels sort by date, so its two ends are the earliest and
  // the latest bucket. Days "2024-01-30" and "2024-02-02" give four labels, with 31 January and 1
  // February filled in.
  auto first = parseBucketLabel(counts.begin()->first, bucket);
  auto last = parseBucketLabel(counts.rbegin()->first, bucket);
  // If either end cannot be read there is no range to walk, and the labels present are returned
  // without filling gaps.
  if (!first || !last) {
    for (const auto& [label, _] : counts) out.push_back(label);
    return out;
  }
  const sys_days end = bucketStart(*last, bucket);
  for (sys_days d = bucketStart(*first, bucket); d <= end; d = bucketAdvance(d, bucket))
    out.push_back(keyOfDay(d, bucket));
  return out;
}

// The SQL expression of an event's UTC date as "YYYY-MM-DD".
std::string dayExpr(db::Dialect d) {
  // Each dialect has to yield the same ten-character text, because countByLabel reads it back as a
  // day label.
  switch (d) {
    case db::Dialect::Postgres:
      return "to_char(event_time AT TIME ZONE 'UTC', 'YYYY-MM-DD')";
    case db::Dialect::MySQL:
      return "DATE_FORMAT(event_time, '%Y-%m-%d')";
    case db::Dialect::SQLite:
      break;
  }
  return "substr(event_time, 1, 10)";  // stored as "YYYY-MM-DD hh:mm:ss...+00:00"
}

}  // namespace

bool IsValidBucket(std::string_view b) { return b == "day" || b == "week" || b == "month" || b == "year"; }

std::string BucketKey(Time t, std::string_view bucket) {
  // floor rounds towards the past, so a time before 1970 also lands on its own day and not on the
  // next one.
  return keyOfDay(std::chrono::floor<days>(t), bucket);
}

Result<std::map<std::string, int64_t>> timelineService::countByLabel(const ctx::Context& c, Time start, Time end,
                                                                     const std::string& bucket,
                                                                     const std::string& event_type,
                                                                     const std::string& entity_id,
                                                                     const EventKeep& keep) {
  auto cond = RangeWhere(start, end, event_type, entity_id);
  const std::string day = dayExpr(db_.GetDialect());
  // Under a filter, per day and entity: the filter decides by the entity.
  const std::string group = keep ? day + ", entity_id" : day;
  std::string sql = "SELECT " + group + ", COUNT(*) FROM timeline_events";
  if (!cond.where.empty()) sql += " WHERE " + cond.where;
  sql += " GROUP BY " + group;
  VT_TRY(auto rows, db_.Query(c, sql, cond.args));
  std::map<std::string, int64_t> out;
  // With a filter the row is day, entity, count; without one it is day, count.
  const size_t count_at = keep ? 2 : 1;
  for (const auto& row : rows) {
    if (keep && !keep(std::string(row.Text(1)))) continue;
    VT_TRY(auto label, db::ToText(row[0]));
    VT_TRY(auto n, db::ToInt(row[count_at]));
    auto d = parseBucketLabel(label, "day");
    // One unreadable date fails the whole call, so events are not silently left out of the counts.
    if (!d) return Fail(NewError("timeline: unreadable event date " + text::Quote(label)));
    // Adds up, since several days share a bucket and, under a filter, several entities share a
    // day: 2 events on 2024-01-01 and 3 on 2024-01-07 make 5 under "2024-W01".
    out[keyOfDay(*d, bucket)] += n;
  }
  return out;
}

Result<std::vector<TimeBucket>> timelineService::AggregateByBucket(const ctx::Context& c, Time start, Time end,
                                                                   const std::string& bucket,
                                                                   const std::string& event_type,
                                                                   const EventKeep& keep) {
  if (!IsValidBucket(bucket)) return Fail(invalidBucket());
  VT_CHECK(CheckRange(start, end));
  VT_TRY(auto counts, countByLabel(c, start, end, bucket, event_type, "", keep));
  std::vector<TimeBucket> out;
  out.reserve(counts.size());
  // Points come out in date order by the map's ordering. Buckets without events are absent here,
  // unlike in Forecast.
  for (const auto& [label, n] : counts) out.push_back({label, n});
  return out;
}

Result<std::vector<ForecastPoint>> timelineService::Forecast(const ctx::Context& c, const std::string& event_type,
                                                             const std::string& bucket, int64_t window,
                                                             int64_t horizon, const EventKeep& keep) {
  if (!IsValidBucket(bucket)) return Fail(invalidBucket());
  // A window or horizon below 1 means the default, 3 or 5; a horizon of 31 is an error.
  if (window < 1) window = 3;
  if (horizon < 1) horizon = 5;
  if (horizon > kMaxHorizon)
    return Fail(ierr::New(ierr::ErrValidation, "horizon 需在 1~" + std::to_string(kMaxHorizon) + " 之间"));
  VT_TRY(auto counts, countByLabel(c, {}, {}, bucket, event_type, "", keep));
  std::vector<ForecastPoint> out;
  if (counts.empty()) return out;
  const auto labels = contiguousLabels(counts, bucket);
  std::vector<double> x;
  x.reserve(labels.size());
  // Buckets without events enter the series as zeros, so the averages run over calendar time and
  // not just over the busy buckets.
  for (const auto& l : labels) x.push_back(static_cast<double>(counts.contains(l) ? counts.at(l) : 0));

  double ma = 0, ses = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    // Until a full window exists the average covers what there is. Counts 2, 4, 6, 8 with window 3
    // give MA 2, 3, 4, 6 and, with the smoothing factor 0.5 below, SES 2, 3, 4.5, 6.25. Both last
    // values carry over to the forecast.
    const size_t from = i + 1 >= static_cast<size_t>(window) ? i + 1 - static_cast<size_t>(window) : 0;
    double sum = 0;
    for (size_t j = from; j <= i; ++j) sum += x[j];
    ma = sum / static_cast<double>(i - from + 1);
    ses = i == 0 ? x[0] : 0.5 * x[i] + 0.5 * ses;
    out.push_back({.Time = labels[i], .Actual = x[i], .MA = ma, .SES = ses});
  }
  // The start of the last bucket with data; the loop steps first, so the forecast begins one
  // bucket after it. Today is used only if that label does not read.
  sys_days at = parseBucketLabel(labels.back(), bucket)
                    .value_or(std::chrono::floor<days>(std::chrono::system_clock::now()));
  for (int64_t h = 0; h < horizon; ++h) {
    at = bucketAdvance(at, bucket);
    // The forecast is flat: every future point repeats the last averages, and its missing Actual
    // tells it from history.
    out.push_back({.Time = keyOfDay(at, bucket), .Actual = std::nullopt, .MA = ma, .SES = ses});
  }
  return out;
}

Result<std::vector<PeriodDetected>> timelineService::DetectPeriods(const ctx::Context& c,
                                                                   const std::string& event_type,
                                                                   const std::string& bucket,
                                                                   const EventKeep& keep) {
  // Periods are reported in days, so the other bucket names are refused here although they are
  // valid elsewhere.
  if (bucket != "day") return Fail(invalidBucket());
  VT_TRY(auto counts, countByLabel(c, {}, {}, "day", event_type, "", keep));
  std::vector<double> x;
  for (const auto& l : contiguousLabels(counts, "day"))
    x.push_back(static_cast<double>(counts.contains(l) ? counts.at(l) : 0));
  std::vector<PeriodDetected> out;
  const size_t n = x.size();
  // At least 32 days are needed, which leaves two pairs of days to compare at the longest lag, 30.
  if (n <= 31) return out;
  double mean = 0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(n);
  double d = 0;
  for (double v : x) d += (v - mean) * (v - mean);
  // With the same count every day there is no variation, and the division by `d` below would be by
  // zero.
  if (d == 0) return out;
  constexpr size_t kMaxLag = 30;
  std::vector<double> r(kMaxLag + 1, 0);
  for (size_t k = 1; k <= kMaxLag; ++k) {
    double s = 0;
    // Long lags have fewer pairs but are still divided by the full `d`, so they score lower. A
    // pattern repeating exactly each week over 35 days gives 28/35 = 0.8 at lag 7 and 21/35 = 0.6
    // at lag 14.
    for (size_t t = 0; t + k < n; ++t) s += (x[t + k] - mean) * (x[t] - mean);
    r[k] = s / d;
  }
  // A period is a local peak above 0.2. Both neighbours are read, so the loop runs from 2 to 29
  // and lags 1 and 30 are never reported.
  for (size_t k = 2; k < kMaxLag; ++k) {
    if (r[k] >= r[k - 1] && r[k] >= r[k + 1] && r[k] > 0.2)
      out.push_back({static_cast<int64_t>(k), std::round(r[k] * 10000) / 10000});
  }
  // Strongest first. The rounded correlations are compared, so two that agree to four decimals
  // count as equal and the shorter period goes ahead.
  std::stable_sort(out.begin(), out.end(), [](const PeriodDetected& a, const PeriodDetected& b) {
    if (a.Correlation != b.Correlation) return a.Correlation > b.Correlation;
    return a.PeriodDays < b.PeriodDays;
  });
  // Cutting only after the sort keeps the five strongest.
  if (out.size() > 5) out.resize(5);
  return out;
}

Result<std::vector<CompareSeries>> timelineService::CompareEntities(const ctx::Context& c,
                                                                    const std::vector<std::string>& entity_ids,
                                                                    const std::string& bucket,
                                                                    const EventKeep& keep) {
  if (!IsValidBucket(bucket)) return Fail(invalidBucket());
  std::vector<CompareSeries> out;
  if (entity_ids.empty()) return out;
  std::vector<std::map<std::string, int64_t>> per_entity;
  std::set<std::string> axis;
  for (const auto& id : entity_ids) {
    // An entity the filter hides still takes its place with an empty map, because the loop below
    // pairs per_entity with entity_ids by index. It shows as a series of zeros and is not queried.
    if (keep && !keep(id)) {
      per_entity.emplace_back();
      continue;
    }
    // The filter is not passed on: it has already accepted this id, and the query selects no
    // other.
    VT_TRY(auto counts, countByLabel(c, {}, {}, bucket, "", id));
    for (const auto& [label, _] : counts) axis.insert(label);
    per_entity.push_back(std::move(counts));
  }
  for (size_t i = 0; i < entity_ids.size(); ++i) {
    CompareSeries s{.EntityID = entity_ids[i]};
    // Each series gets a point for every label on the shared axis, so they line up. The axis holds
    // only labels some entity has: with events in W01 for one and W03 for another, both get two
    // points and W02 is absent.
    for (const auto& label : axis) {
      auto it = per_entity[i].find(label);
      s.Points.push_back({label, it == per_entity[i].end() ? 0 : it->second});
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vantri::brennic::timeline
