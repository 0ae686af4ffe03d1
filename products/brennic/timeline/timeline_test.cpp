/*
 * Runs the timeline service against a freshly migrated test database and compares its answers
 * exactly, down to error codes and the Chinese detail texts. SetUp migrates the tables and builds
 * the service; the cases then insert rows through Add, CreateEvent or InsertMany and query them
 * back. Dates come from Day, noon UTC in May 2024, so bucket labels and range edges can be worked
 * out by hand. The filter cases pass an EventKeep callback and expect hidden events to leave no
 * trace in limits or axes. BucketKey is checked at the end without a database.
 */
#include "products/brennic/timeline/timeline.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/db/crud.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::brennic::timeline {
namespace {

using vantri::testing::Must;

Time At(std::string_view rfc3339) { return Must(text::ParseRFC3339(rfc3339)); }
// Noon leaves room on both sides: adding up to 1199 seconds stays on the same date, and taking off
// 12 hours gives that date's midnight.
Time Day(int day) {  // 2024-05-<day> 12:00 UTC
  char buf[32];
  // RFC 3339 wants two-digit days, hence %02d: Day(3) gives 2024-05-03T12:00:00Z.
  std::snprintf(buf, sizeof buf, "2024-05-%02dT12:00:00Z", day);
  return At(buf);
}

Json Obj(std::string_view text) { return Must(json::Parse(text)); }

// An error without a code reads as "?", so a comparison fails with a readable value instead of a
// null dereference.
std::string Code(const Error& e) { return ierr::AsQuendel(e) ? ierr::AsQuendel(e)->Code : "?"; }
std::string Detail(const Error& e) { return ierr::AsQuendel(e) ? ierr::AsQuendel(e)->Detail : ErrorText(e); }

}  // namespace

// The printers sit outside the unnamed namespace because GoogleTest finds PrintTo by
// argument-dependent lookup, which searches the namespace of the printed type and does not follow
// into an unnamed one.
void PrintTo(const TimeBucket& b, std::ostream* os) { *os << b.Bucket << ":" << b.Count; }
void PrintTo(const ForecastPoint& p, std::ostream* os) { *os << json::Write(ToJson(p)); }
void PrintTo(const PeriodDetected& p, std::ostream* os) { *os << p.PeriodDays << ":" << p.Correlation; }

namespace {

class TimelineTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so this one must stop by
    // itself before it touches the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    svc = NewTimelineService(db);
  }
  // An empty entity leaves EntityID unset, so the row belongs to no entity rather than to one
  // named "".
  uint64_t Add(Time at, std::string type = "event", std::optional<Time> end = {}, std::string entity = "") {
    CreateEventRequest r{.Title = "e", .EventTime = at, .EndTime = end, .EventType = std::move(type)};
    if (!entity.empty()) r.EntityID = entity;
    return Must(svc->CreateEvent(ctx, r));
  }
  // IDs keep the order of the answer, so callers check sorting as well as membership. 1000 is the
  // highest limit the service accepts.
  std::vector<uint64_t> Range(Time start, Time end) {
    std::vector<uint64_t> ids;
    for (const auto& e : Must(svc->QueryByTimeRange(ctx, start, end, "", "", 1000))) ids.push_back(e.ID);
    return ids;
  }
  std::shared_ptr<TimelineService> svc;
};

// A title of blanks counts as empty and a default Time as missing. An end one second before the
// start is refused, while an end equal to the start is accepted, as the next case shows.
TEST_P(TimelineTest, CreateValidatesInOrder) {
  struct Case {
    CreateEventRequest req;
    std::string detail;
  } cases[] = {
      {{.Title = "  ", .EventTime = Day(1)}, "事件 title 不能为空"},
      {{.Title = "t"}, "事件 event_time 必填"},
      {{.Title = "t", .EventTime = Day(2), .EndTime = Day(2) - std::chrono::seconds(1)},
       "事件 end_time 不能早于 event_time"},
      {{.Title = "t", .EventTime = Day(2), .Severity = "urgent"},
       "不支持的 severity \"urgent\"（合法值：critical/high/medium/low）"},
  };
  for (const auto& tc : cases) {
    auto r = svc->CreateEvent(ctx, tc.req);
    // ASSERT, not EXPECT: the checks below read r.error(), which needs a failed result.
    ASSERT_FALSE(r) << tc.detail;
    EXPECT_EQ(Code(r.error()), "VALIDATION_ERROR");
    EXPECT_EQ(ierr::AsQuendel(r.error())->Status, 422);
    EXPECT_EQ(Detail(r.error()), tc.detail);
  }
  // A refused request must leave no row behind.
  EXPECT_EQ(Must(db::Count<TimelineEvent>(ctx, db, "")), 0);
}

TEST_P(TimelineTest, CreateFillsDefaultsAndKeepsEmptyTexts) {
  auto id = Must(svc->CreateEvent(
      ctx, {.Title = " 转账 ", .EventTime = Day(1), .EndTime = Day(1), .EventType = "   ", .Severity = ""}));
  auto e = Must(svc->GetEvent(ctx, id));
  EXPECT_EQ(e.Title, "转账");
  EXPECT_EQ(e.EventType, "event");
  // Create stores an empty severity as an empty string; in an update the same value clears the
  // column to null.
  EXPECT_EQ(e.Severity, std::optional<std::string>(""));
  EXPECT_FALSE(e.EntityID.has_value());
  EXPECT_EQ(ToJson(e)["properties"], Json::object());
  EXPECT_EQ(ToJson(e)["entity_id"], nullptr);
}

TEST_P(TimelineTest, UpdateClearsEndTimeAndSeverityAndAnswersMissingIDs) {
  auto id = Must(svc->CreateEvent(
      ctx, {.Title = "t", .EventTime = Day(1), .EndTime = Day(3), .Severity = "high", .Properties = Obj(R"({"a":1})")}));
  // ClearEndTime wins over an EndTime sent in the same request. Properties are replaced as a
  // whole, not merged: "a" is gone afterwards.
  ASSERT_TRUE(svc->UpdateEvent(
      ctx, id, {.EndTime = Day(5), .ClearEndTime = true, .Severity = "", .Properties = Obj(R"({"b":2})")}));
  auto e = Must(svc->GetEvent(ctx, id));
  EXPECT_FALSE(e.EndTime.has_value());
  EXPECT_FALSE(e.Severity.has_value());
  EXPECT_EQ(e.Properties.String(), R"({"b":2})");

  // The merged event is validated: an event time after the stored end.
  ASSERT_TRUE(svc->UpdateEvent(ctx, id, {.EndTime = Day(2)}));
  // The request carries a start and no end, so it can be refused only by comparing Day(4) with the
  // stored end, Day(2).
  auto late = svc->UpdateEvent(ctx, id, {.EventTime = Day(4)});
  ASSERT_FALSE(late);
  EXPECT_EQ(Detail(late.error()), "事件 end_time 不能早于 event_time");

  auto got = svc->GetEvent(ctx, 999);
  ASSERT_FALSE(got);
  // Even an update that changes nothing must answer 404 for an unknown ID rather than succeed
  // quietly.
  for (const Error& err : {::vantri::testing::MustFail(svc->UpdateEvent(ctx, 999, {})), ::vantri::testing::MustFail(svc->DeleteEvent(ctx, 999)), got.error()}) {
    EXPECT_EQ(Code(err), "BRENNIC_TIMELINE_EVENT_NOT_FOUND");
    EXPECT_EQ(ierr::AsQuendel(err)->Status, 404);
    EXPECT_EQ(Detail(err), "时间轴事件 999 不存在");
  }
}

// An event matches when it starts no later than the range end and finishes no earlier than the
// range start, an instant finishing when it starts. Both bounds are inclusive, and a default Time
// leaves its side open.
TEST_P(TimelineTest, RangeFindsInstantsInsideAndIntervalsOverlapping) {
  const uint64_t interval = Add(Day(1), "event", Day(10));
  const uint64_t instant = Add(Day(4));
  // The interval from day 1 to day 10 covers days 5 to 6 although neither of its ends lies inside
  // them; the instant on day 4 is already over.
  EXPECT_EQ(Range(Day(5), Day(6)), std::vector<uint64_t>{interval});
  EXPECT_EQ(Range(Day(4), Day(4)), (std::vector<uint64_t>{interval, instant}));
  EXPECT_EQ(Range({}, Day(1) - std::chrono::seconds(1)), std::vector<uint64_t>{});
  EXPECT_EQ(Range({}, Day(3)), (std::vector<uint64_t>{interval}));
  EXPECT_EQ(Range(Day(9), {}), std::vector<uint64_t>{interval});
  EXPECT_EQ(Range({}, {}), (std::vector<uint64_t>{interval, instant}));

  auto reversed = svc->QueryByTimeRange(ctx, Day(6), Day(5), "", "", 10);
  ASSERT_FALSE(reversed);
  EXPECT_EQ(Detail(reversed.error()), "时间范围非法：start 需早于等于 end");
  // The two values just outside the accepted range; 0 is refused, not taken as a request for a
  // default.
  for (int64_t limit : {0, 1001}) {
    auto r = svc->QueryByTimeRange(ctx, {}, {}, "", "", limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(Detail(r.error()), "limit 需在 1~1000 之间");
  }
}

// Events a filter leaves out take no place under the limit.
TEST_P(TimelineTest, RangeUnderAFilterFillsItsLimitWithKeptEvents) {
  std::vector<uint64_t> shown;
  // Days 2, 4 and 6 are shown, the odd ones hidden. The earliest event is hidden, so applying
  // limit 1 before the filter would return nothing.
  for (int day = 1; day <= 7; ++day) {
    const uint64_t id = Add(Day(day), "event", {}, day % 2 ? "hidden" : "shown");
    if (day % 2 == 0) shown.push_back(id);
  }
  const EventKeep keep = [](const std::string& entity) { return entity != "hidden"; };
  for (int64_t limit : {1, 2, 3, 10}) {
    std::vector<uint64_t> ids;
    for (const auto& e : Must(svc->QueryByTimeRange(ctx, {}, {}, "", "", limit, keep))) ids.push_back(e.ID);
    // Three events are shown, so limit 10 must give 3; the cap also keeps the end iterator inside
    // the vector.
    EXPECT_EQ(ids, std::vector<uint64_t>(shown.begin(), shown.begin() + std::min<int64_t>(limit, 3))) << limit;
  }
}

TEST_P(TimelineTest, AggregateCountsEveryEventPastTheRangeCap) {
  std::vector<TimelineEvent> rows;
  // 1200 rows exceed the 1000 a range query may return. i % 3 puts 400 on each of three days, and
  // the added seconds, under 20 minutes, never cross a date.
  for (int i = 0; i < 1200; ++i)
    rows.push_back({.Title = "e", .EventTime = Day(1 + i % 3) + std::chrono::seconds(i), .EventType = "tx"});
  rows.push_back({.Title = "other", .EventTime = Day(1), .EventType = "call"});
  ASSERT_TRUE(db::InsertMany(ctx, db, rows));

  EXPECT_EQ(Must(svc->AggregateByBucket(ctx, {}, {}, "day", "tx")),
            (std::vector<TimeBucket>{{"2024-05-01", 400}, {"2024-05-02", 400}, {"2024-05-03", 400}}));
  // The range starts at midnight of May 2, so the 400 "tx" rows and the "call" row of May 1 drop
  // out, leaving 400 + 400 = 800.
  EXPECT_EQ(Must(svc->AggregateByBucket(ctx, Day(2) - std::chrono::hours(12), {}, "month", "")),
            (std::vector<TimeBucket>{{"2024-05", 800}}));
  auto bad = svc->AggregateByBucket(ctx, {}, {}, "hour", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Code(bad.error()), "BRENNIC_TIMELINE_INVALID_BUCKET");
  EXPECT_EQ(ierr::AsQuendel(bad.error())->Status, 400);
}

// 2021-01-01 is a Friday in the week that began on Monday 2020-12-28, so it counts to 2020-W53.
// January 4 is the next Monday and opens 2021-W01.
TEST_P(TimelineTest, WeeksAreIsoWeeks) {
  Add(At("2021-01-01T08:00:00Z"));
  Add(At("2021-01-04T08:00:00Z"));
  EXPECT_EQ(Must(svc->AggregateByBucket(ctx, {}, {}, "week", "")),
            (std::vector<TimeBucket>{{"2020-W53", 1}, {"2021-W01", 1}}));
  auto f = Must(svc->Forecast(ctx, "", "week", 1, 1));
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[2].Time, "2021-W02");
}

TEST_P(TimelineTest, ForecastExtendsTheSeriesFlat) {
  for (int i = 0; i < 2; ++i) Add(Day(1), "x");
  for (int i = 0; i < 4; ++i) Add(Day(3), "x");
  Add(Day(2), "y");
  // The counts of "x" are 2, 0, 4: the empty day is filled with zero, and the "y" event on it must
  // not count. With window 2 the averages are 2, (2+0)/2 = 1 and (0+4)/2 = 2. The last column
  // moves halfway to each new count: 2, then 1, then (1+4)/2 = 2.5. Both last values are carried
  // forward unchanged.
  auto f = Must(svc->Forecast(ctx, "x", "day", 2, 2));
  std::vector<ForecastPoint> want{
      {"2024-05-01", 2, 2, 2},   {"2024-05-02", 0, 1, 1},   {"2024-05-03", 4, 2, 2.5},
      {"2024-05-04", {}, 2, 2.5}, {"2024-05-05", {}, 2, 2.5},
  };
  EXPECT_EQ(f, want);
  EXPECT_EQ(ToJson(f[3]), (Json{{"time", "2024-05-04"}, {"actual", nullptr}, {"ma", 2.0}, {"ses", 2.5}}));

  // Horizon 0 takes the default of 5 points after the 3 counted days, while 31 is an error.
  EXPECT_EQ(Must(svc->Forecast(ctx, "x", "day", 2, 0)).size(), 3u + 5u);
  EXPECT_EQ(Must(svc->Forecast(ctx, "x", "day", 0, 1))[2].MA, 2.0);  // window 3: (2+0+4)/3
  // No events means an empty series, not a flat line of zeros.
  EXPECT_TRUE(Must(svc->Forecast(ctx, "none", "day", 2, 2)).empty());
  auto far = svc->Forecast(ctx, "x", "day", 2, 31);
  ASSERT_FALSE(far);
  EXPECT_EQ(ierr::AsQuendel(far.error())->Status, 422);
  EXPECT_EQ(Detail(far.error()), "horizon 需在 1~30 之间");
}

TEST_P(TimelineTest, PeriodsOfWeeklyEvents) {
  for (int i = 0; i < 10; ++i) Add(At("2024-01-01T06:00:00Z") + std::chrono::days(7 * i), "visit");
  auto p = Must(svc->DetectPeriods(ctx, "visit", "day"));
  // Ten visits span 64 days, mean 10/64 = 0.15625, squared deviations summing to 8.4375. At lag 7,
  // nine pairs match: 9 - 18 × 0.15625 + 57 × 0.15625² = 7.5791, and 7.5791 / 8.4375 = 0.8983. The
  // full-series divisor makes multiples of the period score lower each time.
  EXPECT_EQ(p, (std::vector<PeriodDetected>{{7, 0.8983}, {14, 0.7965}, {21, 0.6948}, {28, 0.5931}}));
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->DetectPeriods(ctx, "visit", "week"))), "BRENNIC_TIMELINE_INVALID_BUCKET");

  // 31 days of data are too few.
  Add(At("2024-07-01T06:00:00Z"), "short");
  Add(At("2024-07-31T06:00:00Z"), "short");
  EXPECT_TRUE(Must(svc->DetectPeriods(ctx, "short", "day")).empty());
}

TEST_P(TimelineTest, CompareSharesOneAxis) {
  Add(Day(1), "a", {}, "p1");
  Add(Day(1), "a", {}, "p1");
  Add(Day(3), "a", {}, "p2");
  // The axis holds just the labels on which a requested entity has events, so May 2 is not filled
  // in as a forecast would do. Series follow the request order, and an unknown ID gets zeros
  // instead of being dropped.
  auto s = Must(svc->CompareEntities(ctx, {"p1", "p2", "nobody"}, "day"));
  ASSERT_EQ(s.size(), 3u);
  std::vector<SeriesPoint> p1{{"2024-05-01", 2}, {"2024-05-03", 0}}, p2{{"2024-05-01", 0}, {"2024-05-03", 1}},
      none{{"2024-05-01", 0}, {"2024-05-03", 0}};
  EXPECT_EQ(s[0].Points, p1);
  EXPECT_EQ(s[1].Points, p2);
  EXPECT_EQ(s[2].Points, none);
  EXPECT_TRUE(Must(svc->CompareEntities(ctx, {}, "day")).empty());
  // The bucket is checked even when there are no entities to compare.
  EXPECT_FALSE(svc->CompareEntities(ctx, {}, "hour"));
}

// An entity the filter hides adds no label to the axis: its series and the
// others' read as if its ID named no entity at all.
TEST_P(TimelineTest, CompareAnswersAHiddenEntityAsAMissingOne) {
  Add(Day(1), "a", {}, "shown");
  Add(Day(3), "a", {}, "hidden");
  Add(Day(5), "a", {}, "hidden");
  const EventKeep keep = [](const std::string& entity) { return entity != "hidden"; };
  // A repeated ID gets a series for each mention. Days 3 and 5 must not show up as labels, since
  // they would reveal that the hidden entity has events.
  auto hidden = Must(svc->CompareEntities(ctx, {"hidden", "shown", "hidden"}, "day", keep));
  auto missing = Must(svc->CompareEntities(ctx, {"nobody", "shown", "nobody"}, "day", keep));
  ASSERT_EQ(hidden.size(), 3u);
  ASSERT_EQ(missing.size(), 3u);
  const std::vector<SeriesPoint> zero{{"2024-05-01", 0}}, one{{"2024-05-01", 1}};
  for (const auto& s : {hidden, missing}) {
    EXPECT_EQ(s[0].Points, zero);
    EXPECT_EQ(s[1].Points, one);
    EXPECT_EQ(s[2].Points, zero);
  }
  EXPECT_EQ(hidden[0].EntityID, "hidden");
  // With no visible event at all there is no axis, hence no points rather than zeros.
  EXPECT_TRUE(Must(svc->CompareEntities(ctx, {"hidden"}, "month", keep))[0].Points.empty());
}

TEST_P(TimelineTest, StatsOfAnEntity) {
  // The later event goes in first, so the bounds must come from event times and not from insertion
  // order.
  Add(Day(5), "a", {}, "p1");
  Add(Day(2), "a", {}, "p1");
  auto s = Must(svc->GetTimelineStats(ctx, "p1"));
  EXPECT_EQ(s.Total, 2);
  EXPECT_EQ(s.EarliestAt, Day(2));
  EXPECT_EQ(s.LatestAt, Day(5));
  // An entity without events is not an error: it gets total 0 and null bounds. A blank ID is
  // refused.
  EXPECT_EQ(ToJson(Must(svc->GetTimelineStats(ctx, "p9"))),
            (Json{{"entity_id", "p9"}, {"total", 0}, {"earliest_at", nullptr}, {"latest_at", nullptr}}));
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->GetTimelineStats(ctx, " "))), "entity_id 不能为空");
}

// Every change moves the stored version, a read does not; on the servers
// a change made past the service too.
TEST_P(TimelineTest, EveryChangeMovesTheVersion) {
  auto version = [&] { return Must(EventsVersion(ctx, db)).value_or(-1); };
  // A migrated table without events must already have a version; a missing one reads as -1 and
  // stops the test.
  const int64_t start = version();
  ASSERT_GE(start, 0);
  uint64_t id = 0;
  // The steps run in order and share id by reference: create sets it, update and delete then act
  // on that row.
  const struct {
    const char* name;
    std::function<void()> change;
    bool moves;
  } steps[] = {
      {"create", [&] { id = Add(Day(3), "a", {}, "p1"); }, true},
      {"list", [&] { Must(svc->ListEvents(ctx, {})); }, false},
      {"update", [&] { EXPECT_TRUE(svc->UpdateEvent(ctx, id, {.EventType = "b"})); }, true},
      {"delete", [&] { EXPECT_TRUE(svc->DeleteEvent(ctx, id)); }, true},
  };
  for (const auto& step : steps) {
    const int64_t before = version();
    step.change();
    EXPECT_EQ(version() > before, step.moves) << step.name;
  }
  if (dialect() == db::Dialect::SQLite) return;
  // These bypass the service and follow one row through its life: the insert puts it at Day(9),
  // and the other two find it by that time. Reordering them would leave a statement with no row to
  // change.
  for (const char* sql : {"INSERT INTO timeline_events (title, event_time, event_type) VALUES ('x', ?, 'a')",
                          "UPDATE timeline_events SET event_type = 'c' WHERE event_time = ?",
                          "DELETE FROM timeline_events WHERE event_time = ?"}) {
    const int64_t before = version();
    Must(db.Exec(ctx, sql, {Day(9)}));
    EXPECT_GT(version(), before) << sql;
  }
}

VT_INSTANTIATE_DIALECTS(TimelineTest);

// Around New Year the ISO week's year can differ from the calendar year in both directions:
// 2019-12-30 is in 2020-W01 and 2027-01-03 in 2026-W53. An unknown bucket such as "hour" falls
// back to the day label here, whereas AggregateByBucket refuses it.
TEST(BucketKeyTest, LabelsOfEachBucket) {
  struct Case {
    const char* at;
    const char* bucket;
    const char* label;
  } cases[] = {
      {"2024-03-05T23:59:59Z", "day", "2024-03-05"}, {"2024-03-05T00:00:00Z", "week", "2024-W10"},
      {"2024-03-05T10:00:00Z", "month", "2024-03"},  {"2024-03-05T10:00:00Z", "year", "2024"},
      {"2021-01-01T10:00:00Z", "week", "2020-W53"},  {"2019-12-30T10:00:00Z", "week", "2020-W01"},
      {"2027-01-03T10:00:00Z", "week", "2026-W53"},  {"2024-03-05T10:00:00Z", "hour", "2024-03-05"},
  };
  for (const auto& c : cases) EXPECT_EQ(BucketKey(At(c.at), c.bucket), c.label) << c.at << " " << c.bucket;
}

}  // namespace
}  // namespace vantri::brennic::timeline
