/*
 * Takes in feedback on answers and reads it back as overall figures and as a trend by local day. A
 * request goes from a Handler method to the matching Service method, which works on the feedback
 * table, and returns as JSON through the ToJson overloads and the envelope. FromJson checks JSON
 * types only, while Create checks the values, so a direct caller of Create meets the same rules as
 * an HTTP one. Failures travel up as Result values, and the handlers log them and turn them into
 * answers.
 */
#include "products/ostrel/feedback/service.h"

#include <array>
#include <chrono>
#include <string_view>

#include "platform/db/crud.h"
#include "platform/db/value.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/util/uuid.h"
#include "products/ostrel/envelope/envelope.h"
#include "products/ostrel/ontology/fields.h"

namespace vantri::ostrel::feedback {

namespace {

using namespace std::chrono_literals;

// Matched exactly, so "WRONG_RESULT" is refused. "empty" is itself a stored type and stands for a
// submission that named none.
constexpr std::array<std::string_view, 5> kFeedbackTypes = {"empty", "sql_correct", "wrong_result", "misunderstood",
                                                            "sql_syntax_error"};
constexpr int64_t kRecent = 20;
// 1 << 20 is 1,048,576 bytes; a body of exactly this size is still accepted.
constexpr size_t kMaxBody = size_t{1} << 20;
// Stored times of another offset than UTC sort apart from their instant on
// SQLite: the trend reads from this much earlier and judges each row by its
// instant.
constexpr auto kOffsetMargin = 24h;

std::string table() { return model::UserFeedback::TableName(); }

Error invalid(std::string detail) { return ierr::New(ierr::ErrInvalidRequest, std::move(detail)); }

// Without the check, no ratings would mean 0.0 / 0.0, which is NaN and has no JSON form. A sum of
// 14 over 3 gives about 4.67.
double mean(int64_t sum, int64_t n) { return n > 0 ? static_cast<double>(sum) / static_cast<double>(n) : 0; }

}  // namespace

// Stops at the first field of the wrong type, so `out` may be partly filled on failure and must
// not be used then.
Status FromJson(const Json& j, CreateRequest& out) {
  VT_CHECK(fields::Object(j));
  VT_CHECK(fields::Text(j, "question", out.Question));
  VT_CHECK(fields::Text(j, "sql_query", out.SQLQuery));
  // Null and absent both leave the rating unset. A given 0 must stay a value, so that Create can
  // refuse it.
  if (auto it = j.find("rating"); it != j.end() && !it->is_null()) {
    int64_t rating = 0;
    VT_CHECK(fields::Int(j, "rating", rating));
    out.Rating = rating;
  }
  VT_CHECK(fields::Text(j, "feedback_type", out.FeedbackType));
  VT_CHECK(fields::Text(j, "comment", out.Comment));
  return {};
}

Json ToJson(const Stats& s) {
  Json j{{"total", s.Total}};
  // Create stores ratings from 1 to 5, so a mean of 0 means that nothing was rated, not that the
  // ratings were bad.
  if (s.AvgRating != 0) j["avg_rating"] = s.AvgRating;
  // The containers are typed from the start so that empty ones come out as {} and [] and not as
  // null.
  Json ratings = Json::object();
  for (const auto& [k, n] : s.RatingDistribution) ratings[k] = n;
  Json types = Json::object();
  for (const auto& [k, n] : s.TypeDistribution) types[k] = n;
  Json recent = Json::array();
  for (const auto& f : s.Recent) recent.push_back(model::ToJson(f));
  j["rating_distribution"] = std::move(ratings);
  j["type_distribution"] = std::move(types);
  j["recent"] = std::move(recent);
  return j;
}

Json ToJson(const DailyTrend& d) { return Json{{"date", d.Date}, {"count", d.Count}, {"avg_rating", d.AvgRating}}; }

// The range is checked before the cast, so a huge int64 cannot be cut down to a wrong int.
// Bounding a bounded value changes nothing, which lets both Trend and ListTrend call this.
int BoundDays(int64_t days) {
  if (days <= 0) return 7;
  if (days > 90) return 90;
  return static_cast<int>(days);
}

Service::Service(db::Database db, log::Logger logger, std::function<Time()> now)
    : db(std::move(db)), logger(std::move(logger)), now(now ? std::move(now) : std::function<Time()>(text::Now)) {}

Result<model::UserFeedback> Service::Create(const ctx::Context& c, const std::string& user_id,
                                            const std::string& question, const std::string& sql_query,
                                            std::optional<int64_t> rating, const std::string& feedback_type,
                                            const std::string& comment) const {
  // One of the two texts is enough. They are not trimmed, so a question of two spaces counts as
  // filled in.
  if (question.empty() && sql_query.empty()) return Fail(invalid("question 与 sql_query 至少填写一项"));
  if (rating && (*rating < 1 || *rating > 5)) return Fail(invalid("rating 必须为 1-5 的整数"));
  // Replaced before the check against the list, so a row stored by Create never has an empty type.
  const std::string type = feedback_type.empty() ? "empty" : feedback_type;
  if (std::find(kFeedbackTypes.begin(), kFeedbackTypes.end(), type) == kFeedbackTypes.end())
    return Fail(invalid("feedback_type 非法"));
  model::UserFeedback f{.ID = util::NewUUID(),
                        .UserID = user_id,
                        .Question = question,
                        .SQLQuery = sql_query,
                        .Rating = rating,
                        .FeedbackType = type,
                        .Comment = comment};
  VT_CHECK(db::Insert(c, db, f));
  return f;
}

Result<Stats> Service::GetStats(const ctx::Context& c) const {
  Stats s;
  VT_TRY(auto total, db.QueryRow(c, "SELECT COUNT(*) FROM " + table()));
  VT_TRY(s.Total, db::ToInt(total[0]));

  VT_TRY(auto ratings,
         db.Query(c, "SELECT rating, COUNT(*) FROM " + table() + " WHERE rating IS NOT NULL GROUP BY rating"));
  // The mean comes from the groups: one 4 and two 5s give sum 4 + 10 = 14 and rated 3. Unrated
  // rows were left out by the query and do not pull it down.
  int64_t sum = 0, rated = 0;
  for (const auto& row : ratings) {
    VT_TRY(int64_t rating, db::ToInt(row[0]));
    VT_TRY(int64_t n, db::ToInt(row[1]));
    s.RatingDistribution[std::to_string(rating)] += n;
    sum += rating * n;
    rated += n;
  }
  s.AvgRating = mean(sum, rated);

  VT_TRY(auto types, db.Query(c, "SELECT feedback_type, COUNT(*) FROM " + table() + " GROUP BY feedback_type"));
  for (const auto& row : types) {
    std::string type;
    // NULL, "" and "empty" arrive as separate groups but are one type to the reader, hence the +=
    // below: groups of 1 and 22 become 23.
    if (!row.IsNull(0)) {
      VT_TRY(type, db::ToText(row[0]));
    }
    VT_TRY(int64_t n, db::ToInt(row[1]));
    s.TypeDistribution[type.empty() ? "empty" : type] += n;
  }

  VT_TRY(s.Recent, db::Find<model::UserFeedback>(c, db, "", {}, {.order_by = "created_at DESC", .limit = kRecent}));
  return s;
}

Result<std::vector<DailyTrend>> Service::ListTrend(const ctx::Context& c, int64_t days_asked) const {
  const int days = BoundDays(days_asked);
  // Read once, so that the day starts and the dates below agree even if midnight passes during the
  // query.
  const Time today = now();
  const std::vector<Time> starts = text::LocalDayStartsUpTo(today, days);
  // `starts` has at least one element, because BoundDays never gives less than 1. The query is
  // wider than the trend on purpose, and the loop drops what falls outside.
  VT_TRY(auto rows, db.Query(c, "SELECT rating, created_at FROM " + table() + " WHERE created_at >= ? ORDER BY created_at ASC",
                             {starts.front() - kOffsetMargin}));
  struct dayStat {
    int64_t count = 0;
    std::vector<int64_t> rated;
  };
  // Slot i belongs to starts[i] and to dates[i]; all three run from the oldest day to today.
  std::vector<dayStat> by_day(static_cast<size_t>(days));
  for (const auto& row : rows) {
    VT_TRY(Time at, db::ToTime(row[1]));
    const int i = text::LocalDayIndex(starts, at);
    // A negative index means the instant lies on none of the asked days, as with rows let in only
    // by the margin.
    if (i < 0) continue;
    dayStat& d = by_day[static_cast<size_t>(i)];
    d.count += 1;
    // An unrated row counts towards the day but not towards its mean.
    if (!row.IsNull(0)) {
      VT_TRY(int64_t rating, db::ToInt(row[0]));
      d.rated.push_back(rating);
    }
  }
  std::vector<DailyTrend> out;
  auto dates = text::LocalDatesUpTo(today, days);
  for (size_t i = 0; i < dates.size(); ++i) {
    int64_t sum = 0;
    for (int64_t r : by_day[i].rated) sum += r;
    out.push_back({.Date = std::move(dates[i]),
                   .Count = by_day[i].count,
                   .AvgRating = mean(sum, static_cast<int64_t>(by_day[i].rated.size()))});
  }
  return out;
}

std::shared_ptr<Service> NewService(db::Database db, std::optional<log::Logger> logger, std::function<Time()> now) {
  return std::make_shared<Service>(std::move(db), logger ? *logger : log::Logger(), std::move(now));
}

Handler::Handler(std::shared_ptr<Service> svc, log::Logger logger) : svc(std::move(svc)), logger(std::move(logger)) {}

// Each route holds its own copy of `h`, which keeps the handler alive as long as the routes.
// Access is decided by the group a route is put on, as the handler methods check no role.
void Handler::RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin, std::shared_ptr<Handler> h) {
  authed.Group("/feedback").POST("", [h](http::Context& c) { h->Submit(c); });
  auto& a = admin.Group("/feedback");
  a.GET("/stats", [h](http::Context& c) { h->Stats(c); });
  a.GET("/trend", [h](http::Context& c) { h->Trend(c); });
}

void Handler::Submit(http::Context& c) const {
  // Checked before parsing, so an oversized body costs no decoding.
  if (c.Body().size() > kMaxBody) return envelope::Fail(c, http::ErrBodyTooLarge());
  // The decoder's own message after the fixed text.
  CreateRequest req;
  // Stays empty when the body was decoded; either kind of decoding failure fills it and leads to
  // the same answer below.
  std::string why;
  if (auto j = json::Parse(c.Body()); !j) {
    why = c.Body().empty() ? "empty body" : http::detail::StripJsonTag(ErrorText(j.error()));
  } else if (auto st = FromJson(*j, req); !st) {
    why = ErrorText(st.error());
  }
  if (!why.empty()) return envelope::InvalidRequest(c, "请求体不合法: " + why);
  // The author comes from the request context; a "user_id" in the body is not read.
  std::string user = c.GetString(ctx::kUserID);
  if (user.empty()) user = "anonymous";
  auto f = svc->Create(c, user, req.Question, req.SQLQuery, req.Rating, req.FeedbackType, req.Comment);
  if (!f) {
    // Errors that AsQuendel recognises go back to the caller without a log entry; the rest are
    // logged first.
    if (!ierr::AsQuendel(f.error())) logger.Error(c, "保存反馈失败", {{"error", ErrorText(f.error())}});
    return envelope::Fail(c, f.error());
  }
  envelope::Created(c, model::ToJson(*f));
}

void Handler::Stats(http::Context& c) const {
  auto s = svc->GetStats(c);
  if (!s) {
    logger.Error(c, "获取反馈统计失败", {{"error", ErrorText(s.error())}});
    return envelope::Fail(c, s.error());
  }
  envelope::Ok(c, ToJson(*s));
}

void Handler::Trend(http::Context& c) const {
  const std::string raw = c.HasQuery("days") ? c.Query("days") : "7";
  // Text that is no number becomes 0 and then 7. The bounded value is kept because the answer
  // repeats it: "365" is reported as 90, with 90 items.
  const int days = BoundDays(text::ParseInt(raw).value_or(0));
  auto items = svc->ListTrend(c, days);
  if (!items) {
    logger.Error(c, "获取反馈趋势失败", {{"error", ErrorText(items.error())}});
    return envelope::Fail(c, items.error());
  }
  Json list = Json::array();
  for (const auto& t : *items) list.push_back(ToJson(t));
  envelope::Ok(c, Json{{"days", days}, {"items", std::move(list)}});
}

}  // namespace vantri::ostrel::feedback
