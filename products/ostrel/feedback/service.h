// Ratings of question-to-SQL answers: any signed-in user submits one;
// administrators read the statistics and a daily trend on the server's
// local calendar. Rows live in user_feedback and are never changed.
//
//   auto svc = feedback::NewService(db, logger);
//   auto h = std::make_shared<feedback::Handler>(svc, logger);
//   feedback::Handler::RegisterRoutes(authed, admin, h);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/model/ai_eval.h"
#include "platform/text/text.h"

namespace vantri::ostrel::feedback {

// The body of a submission; a null rating is no rating.
struct CreateRequest {
  std::string Question{};
  std::string SQLQuery{};
  std::optional<int64_t> Rating{};
  std::string FeedbackType{};
  std::string Comment{};
};
Status FromJson(const Json& j, CreateRequest& out);

struct Stats {
  int64_t Total = 0;
  double AvgRating = 0;  // left out of the JSON when 0
  std::map<std::string, int64_t> RatingDistribution{};
  std::map<std::string, int64_t> TypeDistribution{};
  std::vector<model::UserFeedback> Recent{};
};
Json ToJson(const Stats& s);

struct DailyTrend {
  std::string Date{};  // local date, "2026-03-07"
  int64_t Count = 0;
  double AvgRating = 0;
};
Json ToJson(const DailyTrend& d);

// The days of a trend: 0 or less means 7, more than 90 means 90.
int BoundDays(int64_t days);

class Service {
 public:
  // now: "today" of the trend; empty: text::Now.
  Service(db::Database db, log::Logger logger, std::function<Time()> now = nullptr);

  // Checks the texts, the rating (1 to 5) and the type (empty: "empty"),
  // then stores the feedback as `user_id`'s.
  Result<model::UserFeedback> Create(const ctx::Context& c, const std::string& user_id, const std::string& question,
                                     const std::string& sql_query, std::optional<int64_t> rating,
                                     const std::string& feedback_type, const std::string& comment) const;
  Result<Stats> GetStats(const ctx::Context& c) const;
  // One item per local date of the last `days` days, oldest first.
  Result<std::vector<DailyTrend>> ListTrend(const ctx::Context& c, int64_t days) const;

 private:
  db::Database db;
  log::Logger logger;
  std::function<Time()> now;
};

std::shared_ptr<Service> NewService(db::Database db, std::optional<log::Logger> logger = std::nullopt,
                                    std::function<Time()> now = nullptr);

class Handler {
 public:
  Handler(std::shared_ptr<Service> svc, log::Logger logger);
  // POST "/feedback" on `authed`; GET "/feedback/stats" and
  // "/feedback/trend" on `admin`.
  static void RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin, std::shared_ptr<Handler> h);

  void Submit(http::Context& c) const;  // 201 "created"
  void Stats(http::Context& c) const;
  void Trend(http::Context& c) const;   // `days`: "7" when absent, 0 when not a number

 private:
  std::shared_ptr<Service> svc;
  log::Logger logger;
};

}  // namespace vantri::ostrel::feedback
