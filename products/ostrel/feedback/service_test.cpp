/*
 * Tests feedback at two levels. The first fixture calls the service directly on each database
 * dialect, with rows of chosen times and a clock the test can set, to pin down the statistics and
 * the day borders. The second sends requests through the registered routes on SQLite with the real
 * clock, to pin down statuses, messages and the stored caller. Both build a fresh table in SetUp
 * before the service is used.
 */
#include "products/ostrel/feedback/service.h"

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/http/context.h"
#include "products/ostrel/ontology/route_testing.h"
#include "testing/local_zone.h"
#include "testing/testdb.h"

namespace vantri::ostrel::feedback {
namespace {

using namespace std::chrono_literals;

Time At(const char* rfc3339) { return *text::ParseRFC3339(rfc3339); }

using vantri::testing::LocalZone;

class FeedbackTest : public vantri::testing::DialectTest {
 protected:
  // The base class has to run first, as it provides `ctx` and `db`. A skip or fatal failure in it
  // only returns from that call, so it is checked here before the database is touched.
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db::Migrate<model::UserFeedback>(ctx, db));
    // The lambda reads `clock` at each call, so a test can move "today" after SetUp.
    svc = NewService(db, std::nullopt, [this] { return clock; });
  }
  // Inserts directly and not through Create, which takes no time and would turn an empty type into
  // "empty". The ids count up from "f1", so an id tells the order of insertion.
  void Stored(std::optional<int64_t> rating, const std::string& type, Time at) {
    model::UserFeedback f{.ID = "f" + std::to_string(++seq), .UserID = "u", .Question = "q", .Rating = rating,
                          .FeedbackType = type, .CreatedAt = at};
    ASSERT_TRUE(db::Insert(ctx, db, f));
  }

  Time clock = At("2026-03-07T04:00:00Z");
  std::shared_ptr<Service> svc;
  int seq = 0;
};

TEST_P(FeedbackTest, StatisticsOfNoFeedbackHaveNoMean) {
  auto s = svc->GetStats(ctx);
  ASSERT_TRUE(s) << s.error()->Error();
  // Compares the whole object, so it also shows that "avg_rating" is absent and that the empty
  // containers are {} and [].
  EXPECT_EQ(ToJson(*s), Json::parse(R"({"total":0,"rating_distribution":{},"type_distribution":{},"recent":[]})"));
}

TEST_P(FeedbackTest, StatisticsCountRatingsTypesAndKeepTheTwentyNewest) {
  const Time base = At("2026-03-01T00:00:00Z");
  Stored(4, "sql_correct", base);
  Stored(5, "wrong_result", base + 1min);
  Stored(5, "", base + 2min);  // an empty stored type counts as "empty"
  // Adds f4 to f25, one minute apart and all later than the three rated rows, so no two rows tie
  // in the newest-first order.
  for (int i = 0; i < 22; ++i) Stored(std::nullopt, "empty", base + 3min + std::chrono::minutes(i));
  auto s = svc->GetStats(ctx);
  ASSERT_TRUE(s) << s.error()->Error();
  Json j = ToJson(*s);
  EXPECT_EQ(j["total"], 25);
  // (4 + 5 + 5) / 3; the 22 unrated rows are in the total of 25 but not in the divisor.
  EXPECT_DOUBLE_EQ(j["avg_rating"].get<double>(), 14.0 / 3.0);
  EXPECT_EQ(j["rating_distribution"], Json::parse(R"({"4":1,"5":2})"));
  // 23 is the 22 rows of type "empty" plus the one stored with an empty string.
  EXPECT_EQ(j["type_distribution"], Json::parse(R"({"empty":23,"sql_correct":1,"wrong_result":1})"));
  ASSERT_EQ(j["recent"].size(), 20u);
  EXPECT_EQ(j["recent"][0]["id"], "f25");
  // Twenty rows down from f25 end at f6, so f1 to f5 are cut off, the rated ones among them.
  EXPECT_EQ(j["recent"][19]["id"], "f6");
  EXPECT_TRUE(j["recent"][0]["rating"].is_null());
}

TEST_P(FeedbackTest, TrendGroupsByLocalDateWithTheMeanOfRatedOnes) {
  // Shanghai is eight hours ahead of UTC, so a local day starts at 16:00 UTC of the day before.
  // Grouping by UTC date would put the 16:30 row on the 6th and fail the test.
  LocalZone zone("Asia/Shanghai");
  clock = At("2026-03-07T04:00:00Z");                      // 12:00 on 7 March there
  Stored(4, "empty", At("2026-03-06T15:30:00Z"));          // 23:30 on the 6th
  Stored(std::nullopt, "empty", At("2026-03-06T02:00:00Z"));
  Stored(2, "empty", At("2026-03-06T16:30:00Z"));          // 00:30 on the 7th
  Stored(5, "empty", At("2026-02-28T15:59:00Z"));          // 23:59 on 28 February
  // The week starts at 16:00 UTC on 28 February. The 15:59 row is one minute too early: the
  // query's 24-hour margin reads it, and its day index then drops it.
  auto week = svc->ListTrend(ctx, 7);
  ASSERT_TRUE(week) << week.error()->Error();
  ASSERT_EQ(week->size(), 7u);
  EXPECT_EQ(week->front().Date, "2026-03-01");
  // Index 5 is the 6th. It has two rows but one rating, so the mean is 4 and not 2.
  EXPECT_EQ(ToJson(week->at(5)), Json::parse(R"({"date":"2026-03-06","count":2,"avg_rating":4.0})"));
  EXPECT_EQ(ToJson(week->back()), Json::parse(R"({"date":"2026-03-07","count":1,"avg_rating":2.0})"));
  // A day without rows is still listed, with zeros.
  EXPECT_EQ(ToJson(week->front()), Json::parse(R"({"date":"2026-03-01","count":0,"avg_rating":0.0})"));
  // One more day moves the start back to 28 February, and the row left out above is now counted.
  auto eight = *svc->ListTrend(ctx, 8);
  EXPECT_EQ(eight.front().Date, "2026-02-28");
  EXPECT_EQ(eight.front().Count, 1);
  struct Case {
    int64_t asked;
    size_t items;
  } cases[] = {{0, 7}, {-5, 7}, {1, 1}, {90, 90}, {365, 90}};
  // The clock stands still, so the last item is 7 March however many days are asked for.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto t = svc->ListTrend(ctx, c.asked);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), c.items);
    EXPECT_EQ(t->back().Date, "2026-03-07");
  }
}

VT_INSTANTIATE_DIALECTS(FeedbackTest);

class FeedbackRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = vantri::testing::TempSQLite();
    ASSERT_TRUE(t);
    // The database and the server are optionals because they can only be built here. The server is
    // declared after the database and so is destroyed before it.
    tdb.emplace(std::move(*t));
    ASSERT_TRUE(db::Migrate<model::UserFeedback>(ctx::Background(), tdb->db()));
    // No clock is passed, so the trend in these tests ends on the real current date.
    auto h = std::make_shared<Handler>(NewService(tdb->db()), log::Logger());
    srv.emplace([h](http::RouterGroup& api, http::RouterGroup& admin) {
      // A signed-in caller named by the test's header.
      auto& authed = api.Group("", {[](http::Context& c) {
        // An empty header sets no user at all, which is how a test reaches the "anonymous" case.
        if (auto id = c.Header("X-User"); !id.empty()) c.Set(std::string(ctx::kUserID), id);
      }});
      Handler::RegisterRoutes(authed, admin, h);
    });
  }
  // An empty `user` sends no header, not an empty one.
  ostrel::testing::Answer Submit(const std::string& body, const std::string& user = "u-1") {
    return srv->Call("POST", "/feedback", body, user.empty() ? http::Headers{} : http::Headers{{"X-User", user}});
  }

  std::optional<vantri::testing::TestDB> tdb;
  std::optional<ostrel::testing::RouteServer> srv;
};

TEST_F(FeedbackRoutes, SubmissionChecksInOrderAndStoresTheCaller) {
  // Several bodies break more than one rule to fix the order of the checks: the first has rating 9
  // but is refused for its missing texts, and the fourth has a bad rating and a bad type but is
  // refused for the rating.
  struct Case {
    const char* body;
    const char* message;  // empty: accepted
  } cases[] = {
      {R"({"rating":9})", "question 与 sql_query 至少填写一项"},
      {R"({"question":"","sql_query":""})", "question 与 sql_query 至少填写一项"},
      {R"({"question":"q","rating":0})", "rating 必须为 1-5 的整数"},
      {R"({"question":"q","rating":6,"feedback_type":"bogus"})", "rating 必须为 1-5 的整数"},
      {R"({"question":"q","feedback_type":"WRONG_RESULT"})", "feedback_type 非法"},
      {R"({"question":"q","rating":5,"feedback_type":"wrong_result"})", ""},
      {R"({"question":"  ","rating":null})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Submit(c.body);
    if (*c.message == 0) {
      EXPECT_EQ(r.status, 201) << r.json;
      continue;
    }
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json["code"], 400);
    EXPECT_EQ(r.json["error_code"], "INVALID_REQUEST");
    EXPECT_EQ(r.json["message"], c.message);
  }
  // These fail while the body is decoded, before Create sees it. 4.5 and "4" are refused rather
  // than rounded or converted.
  struct Bad {
    const char* body;
    const char* message;  // empty: only the fixed start is pinned
  } bad[] = {
      {R"({"question":"q","rating":4.5})", "请求体不合法: field rating must be an integer"},
      {R"({"question":"q","rating":"4"})", "请求体不合法: field rating must be an integer"},
      {R"({"question":7})", "请求体不合法: field question must be a string"},
      {"[]", ""},
      {"{not json", ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    auto r = Submit(b.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json["error_code"], "INVALID_REQUEST");
    const std::string message = r.json["message"];
    if (*b.message) {
      EXPECT_EQ(message, b.message);
    }
    // The fixed start must be followed by a reason, even where the parser's own wording is not
    // pinned.
    EXPECT_TRUE(message.starts_with("请求体不合法: ") && message.size() > std::string("请求体不合法: ").size()) << r.json;
    EXPECT_EQ(message.find("INVALID_REQUEST"), std::string::npos) << r.json;
  }

  // Names another user in the body to show that the header's user is the one stored.
  auto r = Submit(R"({"sql_query":"SELECT 1","user_id":"someone-else"})");
  ASSERT_EQ(r.status, 201) << r.json;
  EXPECT_EQ(r.json["code"], 0);
  EXPECT_EQ(r.json["message"], "created");
  // 36 is the length of a UUID in text form with its hyphens.
  EXPECT_EQ(r.json["trace_id"].get<std::string>().size(), 36u);
  const Json& f = r.json["data"];
  EXPECT_EQ(f["user_id"], "u-1");
  EXPECT_EQ(f["sql_query"], "SELECT 1");
  EXPECT_TRUE(f["rating"].is_null());
  EXPECT_EQ(f["feedback_type"], "empty");
  EXPECT_EQ(f["id"].get<std::string>().size(), 36u);
  // Reads the row back, so the test covers what was stored and not just what was answered. The
  // missing rating must be NULL there, not 0.
  auto row = tdb->db().QueryRow(ctx::Background(), "SELECT user_id, rating, feedback_type FROM user_feedback WHERE id = ?",
                                {f["id"].get<std::string>()});
  ASSERT_TRUE(row);
  EXPECT_EQ(std::get<std::string>((*row)[0]), "u-1");
  EXPECT_TRUE(row->IsNull(1));
  EXPECT_EQ(std::get<std::string>((*row)[2]), "empty");

  EXPECT_EQ(Submit(R"({"question":"q"})", "").json["data"]["user_id"], "anonymous");
}

TEST_F(FeedbackRoutes, TrendBoundsItsDaysAndAFailingReadAnswers500) {
  // Absent, zero, negative, empty and non-numeric values all end at 7, and the answer must report
  // the bounded number and list as many items.
  struct Case {
    const char* query;
    int days;
  } cases[] = {{"", 7}, {"?days=0", 7}, {"?days=-5", 7}, {"?days=abc", 7}, {"?days=", 7}, {"?days=30", 30},
               {"?days=365", 90}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = srv->Call("GET", std::string("/feedback/trend") + c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json["data"]["days"], c.days);
    ASSERT_EQ(r.json["data"]["items"].size(), static_cast<size_t>(c.days));
    EXPECT_EQ(r.json["data"]["items"].back()["date"], text::FormatLocalDate(text::Now()));
  }
  ASSERT_EQ(Submit(R"({"question":"q","rating":3})").status, 201);
  auto stats = srv->Call("GET", "/feedback/stats");
  ASSERT_EQ(stats.status, 200);
  EXPECT_EQ(stats.json["message"], "ok");
  EXPECT_EQ(stats.json["data"]["avg_rating"], 3.0);
  // With one day the list holds today alone, so item 0 is where the row just submitted must
  // appear.
  auto today = srv->Call("GET", "/feedback/trend?days=1");
  EXPECT_EQ(today.json["data"]["items"][0]["count"], 1) << today.json;

  // Without its table each statement fails in the database, which gives a failing read and a
  // failing write without a fake. It comes last because nothing after it could succeed.
  ASSERT_TRUE(tdb->db().Exec(ctx::Background(), "DROP TABLE user_feedback"));
  for (auto r : {srv->Call("GET", "/feedback/stats"), srv->Call("GET", "/feedback/trend"), Submit(R"({"question":"q"})")}) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json["code"], 500);
    EXPECT_FALSE(r.json.contains("error_code"));
    // A database failure has no "error_code", unlike a refused input, and its message must still
    // name the table.
    EXPECT_NE(r.json["message"].get<std::string>().find("user_feedback"), std::string::npos) << r.json;
  }
}

}  // namespace
}  // namespace vantri::ostrel::feedback
