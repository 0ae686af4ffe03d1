/*
 * Computes usage figures from the query log and the LLM call log and serves them under
 * /monitoring. Handler::scope first decides whose rows a caller may read, with an empty string
 * standing for everyone. Metrics then goes to GetMetrics, which shares a short-lived snapshot
 * between callers, or to GetUserMetrics, which reads afresh; both rest on computeMetrics. History
 * streams the rows into a sink that sums them per local day. The mutex covers the snapshot and the
 * computing flag, not the database reads.
 */
#include "products/ostrel/monitoring/service.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "platform/db/value.h"
#include "platform/http/context.h"
#include "platform/model/llm.h"
#include "products/ostrel/envelope/envelope.h"

namespace vantri::ostrel::monitoring {

namespace {

using namespace std::chrono_literals;

// Applies to the figures over all users; the figures of one user and the history are read on each
// call.
constexpr auto kCacheFor = 10s;
// Stored times of another offset than UTC sort apart from their instant on
// SQLite: the read starts this much earlier and the rows are then judged by
// their instant.
constexpr auto kOffsetMargin = 24h;

// An integer field as the driver holds it (SQLite by its stored type, the
// servers as text); 0 for NULL or anything else.
int64_t number(const db::FieldView& f) {
  int64_t v = 0;
  if (f.kind == db::FieldView::Kind::Integer) {
    v = f.integer;
  } else if (f.kind == db::FieldView::Kind::Real) {
    // The cast drops the fraction: 12.9 becomes 12.
    v = static_cast<int64_t>(f.real);
  } else if (f.kind == db::FieldView::Kind::Text) {
    // Leaves v at 0 when the text does not start with a number or the number does not fit.
    std::from_chars(f.text.data(), f.text.data() + f.text.size(), v);
  }
  return v;
}

// The positive latencies as the driver reads them, in any order.
class latencySink final : public db::RowSink {
 public:
  std::vector<int64_t> values;
  // Starts from nothing whenever a result set begins, so values of an earlier one are not mixed
  // in.
  void Columns(std::vector<std::string>, std::vector<std::string>) override { values.clear(); }
  void Row(std::span<const db::FieldView> f) override { values.push_back(number(f[0])); }
};

// Runs fn when the scope ends, by a return or an exception.
template <class F>
struct atExit {
  F fn;
  // fn must not throw: an exception that leaves a destructor ends the program.
  ~atExit() { fn(); }
};
template <class F>
atExit(F) -> atExit<F>;

// latencyN is kept apart from count, because a row without a positive latency is a query but must
// not pull the average down.
struct dayAgg {
  int64_t count = 0;
  int64_t success = 0;
  double latencySum = 0;
  int64_t latencyN = 0;
};

// The rows of the history summed per local day as the driver reads them
// (nothing held per row); rows outside the days are passed over.
class historySink final : public db::RowSink {
 public:
  // The starts hold one boundary more than there are days, so 8 starts make 7 days; the list must
  // not be empty. The body of the initializer reads this->starts because the parameter of that
  // name has been moved from, and starts has to be declared before days.
  explicit historySink(std::vector<Time> starts) : starts(std::move(starts)), days(this->starts.size() - 1) {}
  std::vector<Time> starts;
  std::vector<dayAgg> days;
  Error err;

  void Columns(std::vector<std::string>, std::vector<std::string>) override {
    days.assign(days.size(), dayAgg{});
    err = nullptr;
  }
  void Row(std::span<const db::FieldView> f) override {
    // After the first bad time the remaining rows are ignored, and GetHistory reports that error
    // once the scan is over.
    if (err) return;
    auto at = db::ParseDatabaseTime(f[2].text);
    if (f[2].kind != db::FieldView::Kind::Text || !at) {
      err = at ? NewError("nlq_query_logs.created_at is not a time") : at.error();
      return;
    }
    const int i = text::LocalDayIndex(starts, *at);
    // The query reads from a day before the first start, so rows outside the window are expected
    // here.
    if (i < 0) return;
    dayAgg& d = days[static_cast<size_t>(i)];
    d.count += 1;
    if (f[0].kind == db::FieldView::Kind::Text && f[0].text == "success") d.success += 1;
    const int64_t latency = number(f[1]);
    if (latency > 0) {
      d.latencySum += static_cast<double>(latency);
      d.latencyN += 1;
    }
  }
};

}  // namespace

Json ToJson(const Metrics& m) {
  Json j{{"total_queries", m.TotalQueries},
         {"success_rate", m.SuccessRate},
         {"avg_latency_ms", m.AvgLatencyMS},
         {"p95_latency_ms", m.P95LatencyMS}};
  // The two LLM figures are absent from the JSON when they could not be read or no calls were
  // logged, which differs from a measured 0.
  if (m.LLMFailureRate) j["llm_failure_rate"] = *m.LLMFailureRate;
  if (m.LLMTokensTotal) j["llm_tokens_total"] = *m.LLMTokensTotal;
  if (!m.ByIntent.empty()) {
    Json by = Json::object();
    for (const auto& [intent, n] : m.ByIntent) by[intent] = n;
    j["by_intent"] = std::move(by);
  }
  j["failed_queries"] = m.FailedQueries;
  return j;
}

Json ToJson(const HistoryPoint& p) {
  return Json{{"ts", p.TS}, {"queries", p.Queries}, {"success_rate", p.SuccessRate}, {"avg_latency_ms", p.AvgLatencyMS}};
}

// Any other text, the empty one included, means 7 days.
int HistoryDays(std::string_view window) {
  if (window == "1d") return 1;
  if (window == "30d") return 30;
  return 7;
}

// An empty now falls back to the system clock; a given one controls both the age of the snapshot
// and the days of the history.
Service::Service(db::Database db, log::Logger logger, std::function<Time()> now)
    : db(std::move(db)), logger(std::move(logger)), now(now ? std::move(now) : std::function<Time()>(text::Now)) {}

// Answers the figures over all users from the snapshot while it is younger than kCacheFor;
// otherwise one caller reads anew and stores the result. If that reading fails, its caller gets
// the error and not the old snapshot.
Result<Metrics> Service::GetMetrics(const ctx::Context& c) {
  std::unique_lock lock(mu);
  // One reading at a time: callers that come meanwhile take its snapshot,
  // or read again themselves when it failed; a caller whose request ends
  // stops waiting.
  if (!computed.wait(lock, c.StopToken(), [this] { return !computing; }))
    return Fail(c.Err() ? c.Err() : ctx::ErrCanceled());
  if (metricsCache) {
    // A negative age (the clock was set back) is no fresh snapshot.
    const auto age = now() - metricsCacheAt;
    if (age >= 0s && age < kCacheFor) return *metricsCache;
  }
  // Set before the lock is released, so callers that arrive during the database read wait for it
  // and do not start their own.
  computing = true;
  lock.unlock();
  // Clears the flag on each way out, also when the reading fails or throws; without this later
  // callers would wait until their requests end. It takes the mutex itself, so the mutex must be
  // free when it runs.
  atExit done{[this] {
    std::lock_guard l(mu);
    computing = false;
    computed.notify_all();
  }};
  VT_TRY(Metrics m, computeMetrics(c, ""));
  // Taken after the reading, so a slow query does not use up the snapshot's lifetime.
  const Time at = now();
  // Declared after done and therefore destroyed before it: the mutex is released first, and done
  // can lock it without a deadlock.
  std::lock_guard store(mu);
  metricsCache = m;
  metricsCacheAt = at;
  return m;
}

Result<Metrics> Service::GetUserMetrics(const ctx::Context& c, const std::string& user_id) const {
  // No user reads nobody's figures, never everyone's.
  if (user_id.empty()) return Metrics{};
  return computeMetrics(c, user_id);
}

// An empty user_id means the rows of all users, so a caller that wants one user's figures has to
// rule out the empty id first, as GetUserMetrics does.
Result<Metrics> Service::computeMetrics(const ctx::Context& c, const std::string& user_id) const {
  const std::string logs = model::NLQQueryLog::TableName();
  // The rows of one user, or of all.
  const std::string mine = user_id.empty() ? "" : " AND user_id = ?";
  db::Args scoped;
  if (!user_id.empty()) scoped.emplace_back(user_id);
  // Puts the user id behind the query's own arguments, as its placeholder comes last in the SQL:
  // with({"success"}) for user "u1" binds "success", then "u1".
  auto with = [&](db::Args args) {
    args.insert(args.end(), scoped.begin(), scoped.end());
    return args;
  };
  Metrics m;
  VT_TRY(auto totals, db.QueryRow(c,
                                  "SELECT COUNT(*), COALESCE(SUM(CASE WHEN execution_status = ? THEN 1 ELSE 0 END), 0), "
                                  "COALESCE(SUM(CASE WHEN latency_ms > 0 THEN latency_ms ELSE 0 END), 0), "
                                  "COALESCE(SUM(CASE WHEN latency_ms > 0 THEN 1 ELSE 0 END), 0) FROM " + logs +
                                      " WHERE 1 = 1" + mine,
                                  with({"success"})));
  VT_TRY(int64_t count, db::ToInt(totals[0]));
  VT_TRY(int64_t success, db::ToInt(totals[1]));
  VT_TRY(double latency_sum, db::ToReal(totals[2]));
  VT_TRY(int64_t latency_n, db::ToInt(totals[3]));
  m.TotalQueries = count;
  // With no rows the rate keeps its default, which avoids a division by zero.
  if (count > 0) m.SuccessRate = static_cast<double>(success) / static_cast<double>(count);
  // Whatever is not "success" counts as failed, whichever status it has.
  m.FailedQueries = count - success;
  // The average is over rows with a positive latency: 100, 300 and 0 give 200, not 133.
  if (latency_n > 0) m.AvgLatencyMS = latency_sum / static_cast<double>(latency_n);

  VT_TRY(auto intents,
         db.Query(c, "SELECT intent, COUNT(*) FROM " + logs + " WHERE intent <> ''" + mine + " GROUP BY intent", scoped));
  for (const auto& row : intents) {
    VT_TRY(std::string intent, db::ToText(row[0]));
    VT_TRY(int64_t n, db::ToInt(row[1]));
    m.ByIntent[intent] += n;
  }

  VT_TRY(m.P95LatencyMS, p95Latency(c, user_id));

  // The LLM log is optional here: a failed read is noted at debug level and the figures from the
  // query log are still returned.
  auto calls = db.QueryRow(c,
                           "SELECT COUNT(*), COALESCE(SUM(CASE WHEN success = ? THEN 1 ELSE 0 END), 0), "
                           "COALESCE(SUM(total_tokens), 0) FROM " + model::LLMCallLog::TableName() +
                               " WHERE 1 = 1" + mine,
                           with({false}));
  if (calls) {
    auto n = db::ToInt((*calls)[0]);
    auto failed = db::ToInt((*calls)[1]);
    auto tokens = db::ToInt((*calls)[2]);
    if (n && failed && tokens && *n > 0) {
      m.LLMFailureRate = static_cast<double>(*failed) / static_cast<double>(*n);
      m.LLMTokensTotal = *tokens;
    }
  } else {
    logger.Debug(c, "读取 LLM 调用日志失败", {{"error", ErrorText(calls.error())}});
  }
  return m;
}

// The value at index floor(n x 0.95) - 1 (at least 0) of the positive
// latencies in ascending order; found by selection, not a full sort.
Result<double> Service::p95Latency(const ctx::Context& c, const std::string& user_id) const {
  latencySink sink;
  db::Args args;
  if (!user_id.empty()) args.emplace_back(user_id);
  VT_CHECK(db.Scan(c,
                   "SELECT latency_ms FROM " + model::NLQQueryLog::TableName() + " WHERE latency_ms > 0" +
                       (user_id.empty() ? "" : " AND user_id = ?"),
                   args, sink));
  auto& v = sink.values;
  if (v.empty()) return 0.0;
  // Ten values give 9.5, cut to 9, minus 1: index 8, the ninth smallest. A single value gives -1,
  // which is raised to 0.
  auto idx = static_cast<int64_t>(static_cast<double>(v.size()) * 0.95) - 1;
  if (idx < 0) idx = 0;
  // Puts the wanted value at idx and leaves the others only partly ordered, which is enough for
  // one lookup.
  std::nth_element(v.begin(), v.begin() + idx, v.end());
  return static_cast<double>(v[static_cast<size_t>(idx)]);
}

// Returns one point per day, also for days without queries, whose figures keep their defaults.
// Here an empty user_id reads the rows of all users.
Result<std::vector<HistoryPoint>> Service::GetHistory(const ctx::Context& c, std::string_view window,
                                                     const std::string& user_id) const {
  const int days = HistoryDays(window);
  // Read once and used for both the day starts and the dates, so they agree even if midnight
  // passes during the scan.
  const Time today = now();
  historySink sink(text::LocalDayStartsUpTo(today, days));
  // Widens the read by the margin; the sink then drops rows that lie before the first day.
  db::Args args{sink.starts.front() - kOffsetMargin};
  if (!user_id.empty()) args.emplace_back(user_id);
  VT_CHECK(db.Scan(c,
                   "SELECT execution_status, latency_ms, created_at FROM " + model::NLQQueryLog::TableName() +
                       " WHERE created_at >= ?" + (user_id.empty() ? "" : " AND user_id = ?"),
                   args, sink));
  if (sink.err) return Fail(sink.err);
  std::vector<HistoryPoint> out;
  auto dates = text::LocalDatesUpTo(today, days);
  // Dates and sink.days share their index, so both have to be built from the same today and days.
  for (size_t i = 0; i < dates.size(); ++i) {
    HistoryPoint p{.TS = std::move(dates[i])};
    if (const dayAgg& d = sink.days[i]; d.count > 0) {
      p.Queries = d.count;
      p.SuccessRate = static_cast<double>(d.success) / static_cast<double>(d.count);
      if (d.latencyN > 0) p.AvgLatencyMS = d.latencySum / static_cast<double>(d.latencyN);
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::shared_ptr<Service> NewService(db::Database db, std::optional<log::Logger> logger, std::function<Time()> now) {
  return std::make_shared<Service>(std::move(db), logger ? *logger : log::Logger(), std::move(now));
}

Handler::Handler(std::shared_ptr<Service> svc, log::Logger logger, AdminCheck is_admin)
    : svc(std::move(svc)), logger(std::move(logger)), isAdmin(std::move(is_admin)) {}

// An empty result grants the figures of all users and is meant for admins. Without an admin check
// nobody counts as one.
std::string Handler::scope(const http::Context& c) const {
  if (isAdmin && isAdmin(c)) return "";
  const std::any* v = c.Get(ctx::kUserID);
  // The pointer form of any_cast gives null and does not throw when the stored value is not a
  // string.
  const auto* id = v ? std::any_cast<std::string>(v) : nullptr;
  // A caller the guard named no one reads no one's figures.
  return id && !id->empty() ? *id : std::string("\x01");
}

void Handler::RegisterRoutes(http::RouterGroup& group, std::shared_ptr<Handler> h) {
  auto& g = group.Group("/monitoring");
  // Each route holds a share of the handler, which keeps it alive as long as the routes exist.
  g.GET("/metrics", [h](http::Context& c) { h->Metrics(c); });
  g.GET("/history", [h](http::Context& c) { h->History(c); });
}

void Handler::Metrics(http::Context& c) const {
  const std::string user = scope(c);
  // The empty scope must go to GetMetrics: GetUserMetrics would answer it with empty figures.
  auto m = user.empty() ? svc->GetMetrics(c) : svc->GetUserMetrics(c, user);
  if (!m) {
    logger.Error(c, "获取监控指标失败", {{"error", ErrorText(m.error())}});
    return envelope::Fail(c, m.error());
  }
  envelope::Ok(c, ToJson(*m));
}

void Handler::History(http::Context& c) const {
  // The answer repeats this text as the caller gave it, while HistoryDays decides how many days
  // are read.
  const std::string window = c.HasQuery("window") ? c.Query("window") : "7d";
  auto points = svc->GetHistory(c, window, scope(c));
  if (!points) {
    logger.Error(c, "获取监控历史失败", {{"error", ErrorText(points.error())}});
    return envelope::Fail(c, points.error());
  }
  Json items = Json::array();
  for (const auto& p : *points) items.push_back(ToJson(p));
  envelope::Ok(c, Json{{"window", window}, {"items", std::move(items)}});
}

}  // namespace vantri::ostrel::monitoring
