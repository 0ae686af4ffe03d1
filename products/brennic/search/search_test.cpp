/*
 * Runs the global search against a temporary SQLite database, an in-memory graph store and a fake
 * collaboration source. The fixture migrates the tables and builds the service before each test;
 * the tests then insert rows or fill the fakes, call Search and look at the categories that come
 * back. The service holds the same store and fake objects as the fixture, so data added after
 * SetUp is still found. Two tests leave the service aside: one calls the matching functions
 * directly, the other runs the SQL collaboration source over tables it creates itself.
 */
#include "products/brennic/search/search.h"

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "products/brennic/analysis/memstore.h"
#include "products/brennic/geo/model.h"
#include "products/brennic/report/model.h"
#include "products/brennic/timeline/timeline.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::brennic::search {
namespace {

using vantri::testing::Must;

// The collaboration tables as the collaboration package declares them,
// reduced to the columns the search reads.
constexpr const char* kCollabTables[] = {
    "CREATE TABLE brennic_projects (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, description TEXT, "
    "status TEXT NOT NULL DEFAULT 'active', owner_id TEXT)",
    "CREATE TABLE brennic_project_members (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL, "
    "user_id TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'viewer')",
    "CREATE TABLE brennic_tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL, title TEXT NOT NULL, "
    "description TEXT, status TEXT NOT NULL DEFAULT 'todo', priority TEXT NOT NULL DEFAULT 'medium')",
};

// Answers both scans from vectors the test fills directly. It ignores the limit and filters
// nothing by user, so a cut seen in the tasks or projects of a result was made by the service.
class FakeCollab final : public CollabSearchSource {
 public:
  Result<std::vector<TaskRow>> ScanTasks(const ctx::Context&, const std::string& user, int64_t) override {
    // Kept so that a test can check that the user id given to Search reaches the source; the
    // project scan records nothing.
    users.push_back(user);
    return tasks;
  }
  Result<std::vector<ProjectRow>> ScanProjects(const ctx::Context&, const std::string&, int64_t) override {
    // Fails the way a missing table would, to show that the error costs the search just this one
    // category.
    if (fail_projects) return Fail(NewError("no such table: brennic_projects"));
    return projects;
  }
  std::vector<TaskRow> tasks;
  std::vector<ProjectRow> projects;
  std::vector<std::string> users;
  bool fail_projects = false;
};

// GoogleTest builds a new fixture object for each test, so rows, fakes and the entity counter
// start empty every time.
class SearchTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can rely on a migrated
  // database and a built service. The collaboration tables are not created, because the fake takes
  // their place.
  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb) << ErrorText(tdb.error());
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(fusion::AutoMigrate(c, db()));
    ASSERT_TRUE(timeline::AutoMigrate(c, db()));
    ASSERT_TRUE(geo::AutoMigrate(c, db()));
    ASSERT_TRUE(report::AutoMigrate(c, db()));
    svc = NewSearchService(db(), store, collab);
  }
  // Valid once SetUp has filled tdb_; before that there is no database to refer to.
  const db::Database& db() const { return tdb_->db(); }

  // Ids follow the order of the calls, which is why a test can expect "3" for the third report. A
  // failed ASSERT leaves this helper but not the test that called it.
  void Report(std::string title, std::string summary = "", std::string description = "") {
    report::IntelligenceReport r{.Title = std::move(title), .Description = std::move(description),
                                 .Summary = std::move(summary)};
    ASSERT_TRUE(db::Insert(c, db(), r));
  }
  void Entity(std::string external_id, std::string type, Json props) {
    // Members in a braced initializer are evaluated from left to right, so the fingerprint reads
    // the counter before ResolvedEntityID raises it. The first entity gets "fp:1" and "r-1", the
    // second "fp:2" and "r-2". Swapping the two would make the numbers differ.
    fusion::FusedEntity e{.ExternalID = std::move(external_id), .EntityType = std::move(type),
                          .Properties = fusion::ToJSON(props), .Fingerprint = "fp:" + std::to_string(entity_n + 1),
                          .ResolvedEntityID = "r-" + std::to_string(++entity_n)};
    ASSERT_TRUE(db::Insert(c, db(), e));
  }
  // Null means the category had no hits or failed, since such categories are left out of the
  // result. The pointer leads into r, which has to outlive it.
  const CategoryResult* Category(const SearchResults& r, const std::string& name) {
    for (const auto& cat : r.Categories)
      if (cat.Category == name) return &cat;
    return nullptr;
  }

  ctx::Context c = ctx::Background();
  // Optional because the database is first made in SetUp, where a failure can be reported. Members
  // are destroyed in reverse order, so svc goes before the database it was given.
  std::optional<vantri::testing::TestDB> tdb_;
  std::shared_ptr<analysis::MemoryStore> store = std::make_shared<analysis::MemoryStore>();
  std::shared_ptr<FakeCollab> collab = std::make_shared<FakeCollab>();
  std::shared_ptr<SearchService> svc;
  int entity_n = 0;
};

// Four of the five reports contain the keyword. "ALPHA" equals it apart from case, scores 2 and
// moves to the front although it was inserted third; the other three score 1 and keep their
// insertion order.
TEST_F(SearchTest, ExactTitleFirstThenReadingOrder) {
  Report("关于 Alpha 的分析");
  Report("简报", "alpha 摘要");
  Report("ALPHA");
  Report("其他");
  Report("无关", "", "提到 Alpha");
  // The keyword is trimmed before matching, or the blanks would keep "ALPHA" from being an exact
  // title. The limit 0 is out of range and counts as 10.
  auto r = Must(svc->Search(c, "  alpha ", 0, ""));
  EXPECT_EQ(r.Query, "alpha");
  const auto* reports = Category(r, "reports");
  ASSERT_NE(reports, nullptr);
  std::vector<std::string> titles, summaries;
  for (const auto& i : reports->Items) {
    titles.push_back(i.Title);
    summaries.push_back(i.Summary);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"ALPHA", "关于 Alpha 的分析", "简报", "无关"}));
  // A report shows its summary, or else its description; the two that have neither show "general".
  EXPECT_EQ(summaries, (std::vector<std::string>{"general", "general", "alpha 摘要", "提到 Alpha"}));
  EXPECT_EQ(reports->Items[0].ID, "3");
  EXPECT_EQ(r.Total, 4);
  EXPECT_EQ(r.Categories.size(), 1u) << "categories without items are left out";
}

// Twelve hits in each of the seven kinds, two more than the largest limit, so that every category
// has something to cut.
TEST_F(SearchTest, PerCategoryLimitAndTotalCap) {
  for (int i = 0; i < 12; ++i) {
    const std::string n = "kw" + std::to_string(i);
    Report(n);
    Entity(n, "person", {{"name", n}});
    store->Node(n, "person", n);
    timeline::TimelineEvent e{.Title = n, .EventTime = text::Now(), .Properties = fusion::JSON("{}")};
    ASSERT_TRUE(db::Insert(c, db(), e));
    geo::GeoFeature f{.Name = n, .GeometryType = "point", .Coordinates = fusion::JSON("[1,2]"),
                      .Properties = fusion::JSON("{}")};
    ASSERT_TRUE(db::Insert(c, db(), f));
    collab->tasks.push_back({.ID = static_cast<uint64_t>(i), .Title = n, .Status = "todo", .Priority = "high"});
    collab->projects.push_back({.ID = static_cast<uint64_t>(i), .Name = n, .Status = "active"});
  }
  // Each of these limits lies outside 1..10 and becomes 10. Seven categories of 10 give 70 items,
  // while Total stops at its cap of 40, so Total can be smaller than the number of items returned.
  for (int64_t limit : {int64_t{0}, int64_t{-4}, int64_t{50}}) {
    auto all = Must(svc->Search(c, "KW", limit, "u-1"));
    ASSERT_EQ(all.Categories.size(), 7u);
    size_t items = 0;
    for (const auto& cat : all.Categories) items += cat.Items.size();
    EXPECT_EQ(items, 70u) << limit;
    EXPECT_EQ(all.Total, 40);
  }
  auto three = Must(svc->Search(c, "kw", 3, "u-1"));
  // The order of the categories is fixed and does not depend on scores or on the order of
  // insertion.
  const std::vector<std::string> order = {"entities", "graph_nodes", "timeline_events", "geo_features",
                                          "reports",  "tasks",       "projects"};
  ASSERT_EQ(three.Categories.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(three.Categories[i].Category, order[i]);
    EXPECT_EQ(three.Categories[i].Items.size(), 3u);
  }
  // 7 categories of 3 items make 21, which is below the cap of 40.
  EXPECT_EQ(three.Total, 21);
  EXPECT_EQ(collab->users.back(), "u-1");
  // A failing category is left out; the others stand.
  collab->fail_projects = true;
  EXPECT_EQ(Must(svc->Search(c, "kw", 3, "")).Categories.size(), 6u);
  // Without a store and a collaboration source, graph_nodes, tasks and projects drop out, which
  // leaves the 4 categories read from the database.
  auto bare = NewSearchService(db(), nullptr, nullptr);
  EXPECT_EQ(Must(bare->Search(c, "kw", 3, "")).Categories.size(), 4u);
}

// A keyword of blanks and tabs is empty once trimmed and is refused as a client error instead of
// matching everything.
TEST_F(SearchTest, BlankKeyword) {
  auto r = svc->Search(c, " \t ", 10, "");
  ASSERT_FALSE(r);
  auto q = ierr::AsQuendel(r.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Status, 400);
  EXPECT_EQ(q->Code, "VALIDATION_ERROR");
  EXPECT_EQ(q->Detail, "搜索关键词不能为空");
}

TEST_F(SearchTest, FusedEntityMatches) {
  auto entity = [](std::string external, std::string type, std::string props) {
    return fusion::FusedEntity{.ExternalID = std::move(external), .EntityType = std::move(type),
                               .Properties = fusion::JSON(std::move(props)), .ResolvedEntityID = "r-1"};
  };
  // The rows cover, in order: a title equal apart from case (score 2); a part of the label, with
  // the external id as summary because no other property exists; a hit in a property value, which
  // becomes the summary; a hit on the entity type, which scores 1 even when equal; properties that
  // do not parse, where the title falls back to the resolved id; and no match, which leaves both
  // texts empty. The first row also shows the summary stopping after three pairs, without "more".
  struct Case {
    fusion::FusedEntity e;
    std::string keyword;
    int score;
    std::string title, summary;
  } cases[] = {
      {entity("x1", "person", R"({"name":"Zhang San","age":30,"tags":["a","b"],"city":"杭州","more":1})"), "zhang san",
       2, "Zhang San", "age=30, tags=[a b], city=杭州"},
      {entity("x1", "person", R"({"label":"张三丰"})"), "三丰", 1, "张三丰", "x1"},
      {entity("x2", "person", R"({"label":"L","city":"Hangzhou"})"), "hangzhou", 1, "L", "city=Hangzhou"},
      {entity("x3", "org", R"({"city":"宁波"})"), "ORG", 1, "x3", "实体类型/外部ID命中"},
      {entity("", "org", "not json"), "org", 1, "r-1", "实体类型/外部ID命中"},
      {entity("x4", "org", R"({"name":"甲"})"), "乙", 0, "", ""},
  };
  for (const auto& tc : cases) {
    auto m = matchFusedEntity(tc.e, tc.keyword);
    EXPECT_EQ(m.Score, tc.score) << tc.keyword;
    EXPECT_EQ(m.Title, tc.title) << tc.keyword;
    EXPECT_EQ(m.Summary, tc.summary) << tc.keyword;
  }
  // Three properties, of which the summary takes the first two in the order given; the nested
  // object "x" is left out.
  graph::GraphNode n{.ID = "n", .Properties = Json{{"name", "甲"}, {"n", 2.5}, {"x", Json{{"b", 1}, {"a", true}}}}};
  EXPECT_EQ(graphSummary(n), "name=甲, n=2.5");
}

// The keyword sits somewhere else in each kind: in a property value of the event and the feature,
// in the project's name and in the task's priority.
TEST_F(SearchTest, SummariesOfEventsFeaturesAndProjects) {
  timeline::TimelineEvent e{.Title = "转账事件", .EventTime = text::Now(), .EventType = "transfer",
                            .Location = "", .Properties = fusion::JSON(R"({"channel":"暗网"})")};
  ASSERT_TRUE(db::Insert(c, db(), e));
  geo::GeoFeature f{.Name = "仓库", .Description = "据点", .GeometryType = "point", .Coordinates = fusion::JSON("[1,2]"),
                    .Properties = fusion::JSON(R"({"owner":"暗网"})"), .Region = "华东"};
  ASSERT_TRUE(db::Insert(c, db(), f));
  collab->projects = {{.ID = 5, .Name = "暗网专案", .Status = "active"}};
  collab->tasks = {{.ID = 6, .Title = "核查", .Description = "", .Status = "todo", .Priority = "暗网"}};
  // "channel" matches only a property key of the stored document.
  auto by_key = Must(svc->Search(c, "channel", 10, ""));
  ASSERT_NE(Category(by_key, "timeline_events"), nullptr);
  auto r = Must(svc->Search(c, "暗网", 10, ""));
  ASSERT_EQ(r.Categories.size(), 4u);
  // The location is empty, yet the "@" stays in the summary.
  EXPECT_EQ(Category(r, "timeline_events")->Items[0].Summary, "transfer @");
  const auto& feature = Category(r, "geo_features")->Items[0];
  EXPECT_EQ(feature.Summary, "据点 @华东");
  EXPECT_EQ(feature.Type, "point");
  // A project without a description shows its status instead.
  EXPECT_EQ(Category(r, "projects")->Items[0].Summary, "状态 active");
  EXPECT_EQ(Category(r, "tasks")->Items[0].Summary, "todo/暗网");
}

// Both hidden records contain the keyword in their names, so they would be hits if the filter did
// not run.
TEST_F(SearchTest, ReadFilterHidesAndMasksBeforeMatching) {
  store->Node("n-open", "person", "王五", Json{{"phone", "138****5678"}})
      .Node("n-secret", "person", "王五秘", Json{{"classification", "secret"}});
  Entity("e-open", "person", {{"name", "王五"}});
  Entity("e-secret", "person", {{"name", "王五密"}, {"classification", "secret"}});
  // The entity and report checks stay empty, which leaves events, features and reports unfiltered.
  ReadFilter filter{
      .nodes =
          [](std::vector<graph::GraphNode> nodes) {
            std::erase_if(nodes, [](const auto& n) { return n.Properties.contains("classification"); });
            return nodes;
          },
      .entities =
          [](std::vector<fusion::FusedEntity> all) {
            // A fused entity holds its properties as JSON text, so the check searches that text; a
            // graph node's properties can be asked for the key directly.
            std::erase_if(all, [](const auto& e) { return e.Properties.String().find("secret") != std::string::npos; });
            return all;
          },
  };
  auto r = Must(svc->Search(c, "王五", 10, "", filter));
  ASSERT_EQ(r.Categories.size(), 2u);
  for (const auto& cat : r.Categories) {
    ASSERT_EQ(cat.Items.size(), 1u) << cat.Category;
    EXPECT_EQ(cat.Items[0].Title, "王五");
  }
  EXPECT_EQ(Category(r, "graph_nodes")->Items[0].Summary, "phone=138****5678");
  // The same search without a filter finds both nodes and both entities, 2 + 2 = 4, which proves
  // that the filter removed them above.
  EXPECT_EQ(Must(svc->Search(c, "王五", 10, "")).Total, 4);
}

TEST_F(SearchTest, SQLCollabSourceKeepsToTheCallersProjects) {
  // The SQL source reads real tables, which the fixture does not create.
  for (const char* ddl : kCollabTables) ASSERT_TRUE(db().Exec(c, ddl));
  // The new tables number their rows from 1, so 甲案 is project 1 and 乙案 project 2; the member and
  // task rows below refer to those ids.
  ASSERT_TRUE(db().Exec(c, "INSERT INTO brennic_projects (name, description, status) VALUES ('甲案', '', 'active'), "
                           "('乙案', 'b', 'closed')"));
  ASSERT_TRUE(db().Exec(c, "INSERT INTO brennic_project_members (project_id, user_id, role) VALUES (1, 'u-a', 'viewer'), "
                           "(2, 'u-b', 'owner')"));
  ASSERT_TRUE(db().Exec(c, "INSERT INTO brennic_tasks (project_id, title, description, status, priority) VALUES "
                           "(1, '甲任务', '', 'todo', 'low'), (2, '乙任务', 'x', 'done', 'high')"));
  auto source = NewSQLCollabSource(db());
  // Tasks are listed before projects, and the expected lists below follow that order.
  auto names = [&](const std::string& user) {
    std::vector<std::string> out;
    for (const auto& t : Must(source->ScanTasks(c, user, 2000))) out.push_back(t.Title);
    for (const auto& p : Must(source->ScanProjects(c, user, 2000))) out.push_back(p.Name);
    return out;
  };
  EXPECT_EQ(names("u-a"), (std::vector<std::string>{"甲任务", "甲案"}));
  // A user without any membership gets empty lists, not an error.
  EXPECT_EQ(names("u-c"), std::vector<std::string>{});
  // A user id of blanks counts as no user and lifts the restriction to the user's projects.
  EXPECT_EQ(names(" "), (std::vector<std::string>{"甲任务", "乙任务", "甲案", "乙案"}));
  auto task = Must(source->ScanTasks(c, "u-b", 2000)).at(0);
  EXPECT_EQ(task.ID, 2u);
  EXPECT_EQ(task.Description, "x");
  EXPECT_EQ(task.Status, "done");
  EXPECT_EQ(task.Priority, "high");
}

}  // namespace
}  // namespace vantri::brennic::search
