// The program's metric service over the seeded demo warehouse: its answers
// against GROUP BY statements written by hand and run by the sqlite3
// program on the demo file, under the caller's access rules; and the demo
// metric seed run again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/db/crud.h"
#include "platform/model/identity.h"
#include "platform/repository/user_repository.h"
#include "products/caldrin/metric/service.h"
#include "products/caldrin/server/handler_testing.h"
#include "products/caldrin/server/metric_wiring.h"
#include "testing/must.h"

namespace vantri::caldrin::server {
namespace {

using vantri::testing::Must;

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// A number (or the text of one) to six decimals, another text as it stands, null as "null". The demo
// file keeps times as "2026-10-29 11:37:21.5+00:00", which the connector
// answers in RFC 3339: the sqlite3 side is written so too.
std::string cell(const Json& v, bool from_sqlite3 = false) {
  if (auto d = json::NumberAsDouble(v)) return fmt::format("{:.6f}", *d);
  if (!v.is_string()) return json::Write(v);
  std::string t = v.get<std::string>();
  // Connectors answer every value as text.
  if (json::IsNumberText(t)) return fmt::format("{:.6f}", std::strtod(t.c_str(), nullptr));
  if (from_sqlite3 && t.size() > 19 && t[10] == ' ' && t.ends_with("+00:00")) {
    t[10] = 'T';
    t.replace(t.size() - 6, 6, "Z");
  }
  return t;
}

class MetricServiceTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    if (HasFatalFailure()) return;
    auto row = Must(DB().QueryRow(c, "SELECT connection_config FROM data_sources WHERE name = 'caldrin_demo_warehouse'"));
    demo = Must(json::Parse(Must(db::ToText(row[0]))))["database"].get<std::string>();
  }

  // The rows the sqlite3 program prints for a statement on the demo file,
  // each as its cells joined by "|", in the order printed.
  std::vector<std::string> Sqlite3(const std::string& sql) {
    std::string out;
    const std::string cmd = "sqlite3 -readonly -json " + shellQuote(demo) + " " + shellQuote(sql) + " 2>&1";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n = 0;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    std::vector<std::string> rows;
    if (out.find_first_not_of(" \n") == std::string::npos) return rows;
    auto j = json::Parse(out);
    EXPECT_TRUE(j && j->is_array()) << out;
    if (!j || !j->is_array()) return rows;
    for (const auto& r : *j) {
      std::vector<std::string> cells;
      for (const auto& [k, v] : r.items()) cells.push_back(cell(v, true));
      rows.push_back(text::Join(cells, "|"));
    }
    return rows;
  }
  static std::vector<std::string> Rows(const metric::MetricQueryResult& r) {
    std::vector<std::string> out;
    if (!r.Rows) return out;
    for (const auto& row : *r.Rows) {
      std::vector<std::string> cells;
      for (const auto& v : row) cells.push_back(cell(v));
      out.push_back(text::Join(cells, "|"));
    }
    return out;
  }

  // A stored user with a role holding the permissions (and row policies).
  void AddUser(const std::string& id, const std::vector<std::string>& permissions,
               const std::vector<std::pair<std::string, std::string>>& row_policies = {}) {
    model::User u;
    u.ID = id;
    u.Username = id;
    u.HashedPassword = "no-hash";
    ASSERT_TRUE(repository::NewUserRepository(DB())->Create(c, u));
    const uint64_t role = Grant(id, permissions);
    for (const auto& [table, rule] : row_policies) {
      model::RowLevelSecurityPolicy policy;
      policy.PolicyName = id + " " + table;
      policy.TargetTable = table;
      policy.PolicyType = "filter";
      policy.PolicyRule = rule;
      ASSERT_TRUE(db::Insert(c, DB(), policy));
      model::RoleRLSPolicy link;
      link.RoleID = role;
      link.RowLevelSecurityPolicyID = policy.ID;
      ASSERT_TRUE(db::Insert(c, DB(), link));
    }
  }

  Result<metric::MetricQueryResult> Query(metric::QueryMetricRequest r) { return server->metricSvc->QueryMetric(c, r); }

  std::string demo;
};

TEST_F(MetricServiceTest, DemoMetricsAnswerAsTheHandWrittenGroupBy) {
  AddUser("id-reader", {"ontology:order:read"});
  const std::vector<std::string> by_day{"created_at"};
  struct Case {
    metric::QueryMetricRequest req;
    std::string hand;
  } cases[] = {
      {{.Name = "total_gmv", .UserID = "id-boss", .Dimensions = by_day},
       "SELECT SUM(amount), created_at FROM orders GROUP BY created_at"},
      {{.Name = "total_gmv", .UserID = "id-reader"}, "SELECT SUM(amount) FROM orders"},
      {{.Name = "aov", .UserID = "id-reader", .Dimensions = by_day},
       "SELECT SUM(amount) * 1.0 / COUNT(order_id), created_at FROM orders GROUP BY created_at"},
      {{.Name = "cumulative_gmv", .UserID = "id-boss", .Dimensions = by_day},
       "SELECT SUM(SUM(amount)) OVER (ORDER BY created_at ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW), "
       "created_at FROM orders GROUP BY created_at"},
      {{.Name = "total_gmv", .UserID = "id-reader", .Dimensions = by_day,
        .Filters = {{"status", "in", Json::array({"shipped", "pending"})}}, .Limit = 2, .Offset = 1},
       "SELECT SUM(amount), created_at FROM orders WHERE status IN ('shipped', 'pending') GROUP BY created_at "
       "LIMIT 2 OFFSET 1"},
  };
  for (const auto& tc : cases) {
    auto r = Query(tc.req);
    ASSERT_TRUE(r) << tc.req.Name << ": " << ErrorText(r.error());
    const auto want = Sqlite3(tc.hand);
    ASSERT_FALSE(want.empty()) << tc.hand;
    EXPECT_EQ(Rows(*r), want) << tc.req.Name << " as " << tc.req.UserID;
    EXPECT_EQ(r->Columns.front(), "metric");
  }
  // A time range over the primary time dimension: the bounds as the data
  // source compares them.
  // The bounds as stored, so that the text comparison is the database's.
  const auto days = Sqlite3("SELECT DISTINCT replace(created_at, ' ', '_') FROM orders ORDER BY created_at");
  ASSERT_GE(days.size(), 3u);
  auto stored = [&](size_t i) {
    std::string t = days[i];
    std::replace(t.begin(), t.end(), '_', ' ');
    return t;
  };
  const std::string from = stored(1), to = stored(days.size() - 2);
  auto ranged = Must(Query({.Name = "total_gmv", .UserID = "id-reader", .TimeRange = {.Start = from, .End = to}}));
  EXPECT_EQ(Rows(ranged),
            Sqlite3("SELECT SUM(amount) FROM orders WHERE created_at >= '" + from + "' AND created_at <= '" + to + "'"));
  EXPECT_NE(Rows(ranged), Sqlite3("SELECT SUM(amount) FROM orders"));
}

TEST_F(MetricServiceTest, TheCallersAccessRulesApply) {
  AddUser("id-shipped", {"ontology:order:read"}, {{"orders", "status = 'shipped'"}});
  auto r = Must(Query({.Name = "aov", .UserID = "id-shipped", .Dimensions = {"created_at"}}));
  const auto want = Sqlite3("SELECT SUM(amount) * 1.0 / COUNT(order_id), created_at FROM orders "
                            "WHERE status = 'shipped' GROUP BY created_at");
  EXPECT_EQ(Rows(r), want);
  EXPECT_NE(want, Sqlite3("SELECT SUM(amount) * 1.0 / COUNT(order_id), created_at FROM orders GROUP BY created_at"));
  EXPECT_EQ(Rows(Must(Query({.Name = "cumulative_gmv", .UserID = "id-shipped", .Dimensions = {"created_at"}}))),
            Sqlite3("SELECT SUM(SUM(amount)) OVER (ORDER BY created_at ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT "
                    "ROW), created_at FROM orders WHERE status = 'shipped' GROUP BY created_at"));

  struct Refusal {
    std::string user, want;
  } refusals[] = {
      {"id-plain", "AUTHZ_ERROR: 无对象读取权限（ontology:order:read）"},
      {"", "AUTH_ERROR: metric query needs an authenticated user"},
  };
  for (const auto& tc : refusals) {
    auto got = Query({.Name = "total_gmv", .UserID = tc.user});
    ASSERT_FALSE(got) << tc.user;
    EXPECT_EQ(ErrorText(got.error()), tc.want);
  }
}

TEST_F(MetricServiceTest, SeedRunsAgainWithoutDuplicates) {
  auto counts = [&] {
    return Must(db::ToText(Must(DB().QueryRow(
        c, "SELECT (SELECT COUNT(*) FROM metric_entities) || '|' || (SELECT COUNT(*) FROM metric_dimensions) || '|' "
           "|| (SELECT COUNT(*) FROM metric_measures) || '|' || (SELECT COUNT(*) FROM caldrin_metrics)"))[0]));
  };
  EXPECT_EQ(counts(), "1|1|3|3");
  auto& svc = *server->metricSvc;
  struct Want {
    std::string name, stored;  // type|version|status|owner|dimensions|granularity|synonyms
  } wants[] = {
      {"total_gmv", R"(simple|1|active|admin|["created_at"]||销售额,GMV)"},
      {"aov", R"(ratio|1|active|admin|["created_at"]||客单价,平均订单金额)"},
      {"cumulative_gmv", R"(cumulative|1|active|admin|["created_at"]|day|累计GMV,累计销售额)"},
  };
  for (const auto& w : wants) {
    auto m = Must(Must(svc.GetMetricByName(c, w.name)));
    EXPECT_EQ(m.MetricType + "|" + std::to_string(m.Version) + "|" + m.Status + "|" + m.Owner + "|" + m.Dimensions +
                  "|" + m.TimeGranularity + "|" + m.Synonyms,
              w.stored);
  }
  auto entity = Must(svc.GetEntity(c, Must(Must(svc.GetMetricByName(c, "aov"))).EntityID));
  EXPECT_EQ(entity.Entity.Name + "|" + entity.Entity.BaseTable + "|" + entity.Entity.PrimaryTimeDimension,
            "sales|orders|created_at");

  // A user's own "aov" on another entity stays when the demo one is gone.
  ASSERT_TRUE(svc.HardDeleteMetric(c, Must(Must(svc.GetMetricByName(c, "aov"))).ID));
  auto other = Must(svc.CreateEntity(c, {.Name = "mine", .ObjectTypeID = entity.Entity.ObjectTypeID,
                                         .PrimaryTimeDimension = "t"}));
  ASSERT_TRUE(svc.CreateDimension(c, other, {.Name = "t", .SourceProperty = "created_at", .IsTimeDimension = true}));
  auto measure = Must(svc.CreateMeasure(c, other, {.Name = "n", .Expression = "COUNT(*)", .AggType = "count"}));
  ASSERT_TRUE(svc.CreateMetric(c, {.Name = "aov", .MeasureID = measure, .EntityID = other}));

  ASSERT_TRUE(SeedDemoOntology(c, DB(), logger));
  EXPECT_EQ(counts(), "2|2|4|3");
  EXPECT_EQ(Must(Must(svc.GetMetricByName(c, "aov"))).EntityID, other);
  EXPECT_EQ(Must(Must(svc.GetMetricByName(c, "total_gmv"))).Version, 1);
}

}  // namespace
}  // namespace vantri::caldrin::server
