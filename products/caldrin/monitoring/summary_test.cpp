/*
 * Runs BootstrapSummary against temporary SQLite databases and against each dialect of the shared
 * fixture, and compares the items with the exact text expected. The first test also inspects the
 * log record through a memory sink, the second leaves the tables out to provoke failed counts, and
 * the last covers the differences between dialects. The scheduler and task migrations must run
 * before a count of their tables can succeed.
 */
#include <gtest/gtest.h>

#include "platform/scheduler/scheduler.h"
#include "platform/task/task.h"
#include "products/caldrin/monitoring/monitoring.h"
#include "testing/testdb.h"

namespace vantri::caldrin::monitoring {
namespace {

class listReader final : public GatewayStateReader {
 public:
  explicit listReader(std::vector<std::string> p) : p_(std::move(p)) {}
  std::string CircuitState(const std::string&) const override { return "closed"; }
  std::vector<std::string> Providers() const override { return p_; }

 private:
  std::vector<std::string> p_;
};

// Joins the items into one line each, so that a single comparison covers their order, names,
// statuses and details.
std::string Line(const std::vector<CheckItem>& items) {
  std::string out;
  for (const auto& i : items) out += i.Name + " " + i.Status + " " + i.Detail + "\n";
  return out;
}

TEST(BootstrapSummary, ChecksInOrderAndOneRecord) {
  auto t = vantri::testing::TempSQLite();
  ASSERT_TRUE(t) << ErrorText(t.error());
  const ctx::Context c = ctx::Background();
  const db::Database& migrated = t->db();
  ASSERT_TRUE(scheduler::AutoMigrate(c, migrated));
  ASSERT_TRUE(task::AutoMigrate(c, migrated));
  // The expected number is read from the migrated database instead of being written down, so a
  // migration that adds a table does not break the test.
  auto tables = migrated.QueryRow(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
  ASSERT_TRUE(tables);
  const std::string table_count = std::to_string(*db::ToInt((*tables)[0]));
  ASSERT_TRUE(migrated.Exec(c, "INSERT INTO scheduler_jobs (id, name) VALUES ('j1', 'a'), ('j2', 'b')"));
  // One queued and one failed task: the expected count of 1 shows that the status filter is
  // applied.
  ASSERT_TRUE(migrated.Exec(c, "INSERT INTO tasks (id, type, status) VALUES ('1', 't', 'queued'), ('2', 't', 'failed')"));
  listReader none({}), two({"local_rule", "qwen"});
  struct Case {
    const char* name;
    const db::Database* db;
    const GatewayStateReader* gw;
    int64_t jobs;
    std::string want;
  };
  // The job count of -1 makes the summary read the two inserted rows, while 7 must be reported as
  // it is although the table still holds two.
  const std::vector<Case> cases = {
      {"nothing", nullptr, nullptr, -1,
       "tables_migrated warn db 为空，未统计\n"
       "llm_routes warn LLM 网关未装配（fusion 未注入）\n"
       "scheduler_jobs warn db 为空，未统计\n"
       "task_queue warn db 为空，未统计\n"},
      {"migrated", &migrated, &two, -1,
       "tables_migrated ok " + table_count + " 张表\n"
       "llm_routes ok 2 个 Provider: local_rule,qwen\n"
       "scheduler_jobs ok 2 个调度任务\n"
       "task_queue ok 1 个排队任务\n"},
      {"given job count, no providers", &migrated, &none, 7,
       "tables_migrated ok " + table_count + " 张表\n"
       "llm_routes warn LLM 网关已创建但未配置任何 Provider（缺 API key），本地规则降级可用\n"
       "scheduler_jobs ok 7 个调度任务\n"
       "task_queue ok 1 个排队任务\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new sink for each case, so the check for exactly one record is not disturbed by earlier
    // cases.
    auto sink = std::make_shared<log::MemorySink>();
    auto items = BootstrapSummary(log::Logger(sink), tc.db, tc.gw, tc.jobs);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(Line(items), tc.want);
    const auto records = sink->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].message, "bootstrap_summary");
    ASSERT_EQ(records[0].attrs.size(), 5u);
    EXPECT_EQ(records[0].attrs[0].key, "items");
    // Rebuilds the JSON from the returned items, which ties the logged list to what the caller
    // receives.
    Json list = Json::array();
    for (const auto& i : items) list.push_back(ToJson(i));
    EXPECT_EQ(std::get<std::string>(records[0].attrs[0].value), json::Write(list));
    for (size_t i = 0; i < 4; ++i) {
      // Attribute 0 is the list, so item i sits at i + 1.
      EXPECT_EQ(records[0].attrs[i + 1].key, items[i].Name);
      EXPECT_EQ(std::get<std::string>(records[0].attrs[i + 1].value), items[i].Detail);
    }
  }
}

// A database whose tables are missing: every failed count is a warning item
// with the database's reason.
TEST(BootstrapSummary, FailedCountsAreWarnings) {
  auto empty = vantri::testing::TempSQLite();
  ASSERT_TRUE(empty);
  auto items = BootstrapSummary(log::Logger(std::make_shared<log::MemorySink>()), &empty->db(), nullptr, -1);
  ASSERT_EQ(items.size(), 4u);
  // sqlite_master exists even in an empty SQLite database, so this count succeeds with 0 while the
  // two counts on named tables fail.
  EXPECT_EQ(items[0].Status, "ok");
  EXPECT_EQ(items[0].Detail, "0 张表");
  // Items 2 and 3 are the scheduler and queue checks. The detail must hold both the check's own
  // prefix and the database's reason.
  for (auto [i, prefix] : std::vector<std::pair<size_t, std::string>>{{2, "统计调度任务失败: "}, {3, "统计任务队列失败: "}}) {
    EXPECT_EQ(items[i].Status, "warn");
    EXPECT_TRUE(items[i].Detail.starts_with(prefix) && items[i].Detail.find("no such table") != std::string::npos)
        << items[i].Detail;
  }
}

// The counts run on the shared databases too; MySQL has no table count of
// its own (the SQLite statement fails there, a warning).
class BootstrapSummaryDB : public vantri::testing::DialectTest {};
VT_INSTANTIATE_DIALECTS(BootstrapSummaryDB);

TEST_P(BootstrapSummaryDB, CountsOnEveryDatabase) {
  ASSERT_TRUE(scheduler::AutoMigrate(ctx, db));
  ASSERT_TRUE(task::AutoMigrate(ctx, db));
  auto items = BootstrapSummary(log::Logger(std::make_shared<log::MemorySink>()), &db, nullptr, -1);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].Status, dialect() == db::Dialect::MySQL ? "warn" : "ok") << items[0].Detail;
  if (dialect() != db::Dialect::MySQL) {
    // Only the ending is compared, since the number of tables may differ between databases.
    EXPECT_TRUE(items[0].Detail.ends_with(" 张表")) << items[0].Detail;
  }
  // Freshly migrated tables hold no rows, and a count of 0 is ok, not a warning.
  EXPECT_EQ(Line({items[2], items[3]}), "scheduler_jobs ok 0 个调度任务\ntask_queue ok 0 个排队任务\n");
}

}  // namespace
}  // namespace vantri::caldrin::monitoring
