/*
 * Drives GenerateFromData with in-memory readers and compares the produced blocks as short text
 * lines. The fixture shares its fakes with the service through shared pointers, so a test can
 * change the stored data between two calls and the next report reflects it. Positions in the line
 * list matter: the title and type line come first, then each section's heading followed by its
 * body. Other cases cover the order of validation, the caller's node view and a service built
 * without readers.
 */
#include <gtest/gtest.h>

#include "products/brennic/graph/graph.h"
#include "products/brennic/report/service.h"
#include "testing/must.h"

namespace vantri::brennic::report {
namespace {

using vantri::testing::Must;

// An unknown id is an error here and not an empty optional, so it leads to the 读取实体 … 失败 paragraph
// rather than 不存在.
struct FakeEntities : EntityReader {
  std::map<std::string, EntityInfo> entities;
  Result<std::optional<EntityInfo>> GetEntity(const ctx::Context&, const std::string& id) override {
    auto it = entities.find(id);
    if (it == entities.end()) return Fail(ierr::New(ierr::ErrNotFound, "节点不存在"));
    return std::optional<EntityInfo>(it->second);
  }
};
// Returns its whole list whatever the window, entity or predicate, so the tests control exactly
// which events reach the report. Only a reversed time range is refused.
struct FakeEvents : EventReader {
  std::vector<EventInfo> events;
  std::vector<std::string> asked;  // entity ids
  Result<std::vector<EventInfo>> ListEvents(const ctx::Context&, Time start, Time end, const std::string& entity,
                                            int64_t limit, const std::function<bool(const std::string&)>&) override {
    // Recorded before the range check, so refused calls count too. The limit is part of the entry,
    // which lets a test tell the 20 of an entity section from the 50 of an incident section.
    asked.push_back(entity + "/" + std::to_string(limit));
    if (end < start) return Fail(ierr::New(ierr::ErrValidation, "时间范围非法：start 需早于等于 end"));
    return events;
  }
};
// Has a single hit, for p1; any other id, the empty one included, gets an empty list and so the
// 命中为空 paragraph.
struct FakeHits : HitReader {
  Result<std::vector<HitInfo>> ListHits(const ctx::Context&, const std::string& entity, int64_t,
                                        const std::function<bool(const std::string&)>&) override {
    if (entity != "p1") return std::vector<HitInfo>{};
    return std::vector<HitInfo>{{.ID = 5, .RuleID = 2, .TargetEntityID = "p1", .Severity = "高", .Count = 4, .Status = "open"}};
  }
};

// The blocks as "type text|items|rows" lines.
std::vector<std::string> Lines(const IntelligenceReport& r) {
  // Only text, pairs and rows are copied, so table headers do not show up in a line. A block with
  // none of the three leaves its type and a space.
  std::vector<std::string> out;
  for (const auto& b : Must(decodeBlocks(r.Content))) {
    Json d = Must(b.Data.Parse());
    std::string line = b.Type + " ";
    if (d.contains("text")) line += d["text"].get<std::string>();
    if (d.contains("pairs")) line += json::Write(d["pairs"]);
    if (d.contains("rows")) line += json::Write(d["rows"]);
    out.push_back(line);
  }
  return out;
}

class GenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    entities = std::make_shared<FakeEntities>();
    events = std::make_shared<FakeEvents>();
    // The keys are listed as b before a, with one number among them, to exercise sorting and text
    // conversion; phone is the value that the masking test replaces.
    entities->entities["p1"] = {.ID = "p1", .Type = "person", .Label = "张伟", .Properties = Json{{"b", 2}, {"a", "x"}, {"phone", "13812345678"}}};
    svc = NewReportService({}, entities, events, std::make_shared<FakeHits>());
  }
  ctx::Context ctx = ctx::Background();
  std::shared_ptr<FakeEntities> entities;
  std::shared_ptr<FakeEvents> events;
  std::shared_ptr<ReportService> svc;
};

// The cases pin the order as well as the messages: the weekly request has no sections either, yet
// the type error is the one reported. The first title is a single full-width space, which trimming
// reduces to nothing.
TEST_F(GenerateTest, ValidationInOrder) {
  struct Case {
    GenerateRequest req;
    const char* code;
    const char* detail;
  } cases[] = {
      {{.Title = "　", .Sections = {{.Kind = "general"}}}, "VALIDATION_ERROR", "报告标题不能为空"},
      {{.Title = "t", .ReportType = "weekly"}, "VALIDATION_ERROR",
       "不支持的 report_type \"weekly\"（合法值：incident/entity/analysis/general）"},
      {{.Title = "t"}, "VALIDATION_ERROR", "GenerateFromData 至少需要一个数据节（sections）"},
      {{.Title = "t", .Sections = {{.Kind = "general"}, {.Kind = "entity"}, {.Kind = "trend"}}},
       "BRENNIC_REPORT_SECTION_INVALID", "sections[2]: 未知节类型 \"trend\"（合法值：entity/incident/analysis/general）"},
  };
  for (const auto& tc : cases) {
    auto r = svc->GenerateFromData(ctx, tc.req);
    ASSERT_FALSE(r);
    auto q = ierr::AsQuendel(r.error());
    // Both error codes share status 422, so the code and detail are what tell them apart.
    EXPECT_EQ(q->Status, 422);
    EXPECT_EQ(q->Code, tc.code);
    EXPECT_EQ(q->Detail, tc.detail);
  }
}

TEST_F(GenerateTest, GeneralAndAnalysisSections) {
  // No report type is given, which makes it general, and the blanks around the title are trimmed.
  auto r = Must(svc->GenerateFromData(ctx, {.Title = "  周报 ", .Sections = {{.Kind = "general"}, {.Kind = "analysis", .Metric = "转账"}}}));
  EXPECT_EQ(r.Title, "周报");
  EXPECT_EQ(r.Status, "draft");
  EXPECT_EQ(r.ReportType, "general");
  EXPECT_EQ(r.Summary, "周报（通用简报）：由 2 个数据节自动生成。");
  auto lines = Lines(r);
  // Six blocks: the title, the type line, and a heading plus one paragraph for each of the two
  // sections.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "heading 周报");
  // The line goes on with the current time, so only its beginning can be compared.
  EXPECT_TRUE(lines[1].starts_with("paragraph 报告类型：通用简报；生成时间：")) << lines[1];
  EXPECT_EQ(lines[2], "heading 第 1 节：通用简报");
  EXPECT_EQ(lines[3], "paragraph 本报告为通用简报节。当前为结构化占位内容，可替换为简报正文。");
  EXPECT_EQ(lines[4], "heading 第 2 节：专项分析");
  EXPECT_EQ(lines[5], "paragraph 本报告为分析型节（指标：转账）。当前为结构化占位内容，可替换为分析结论。");
  // Fields that were not set are absent from the stored sections, so the general one holds its
  // kind alone.
  EXPECT_EQ(r.Sections.String(), R"([{"kind":"general"},{"kind":"analysis","metric":"转账"}])");
  EXPECT_TRUE(svc->GenerateFromData(ctx, {.Title = "t", .Sections = {{.Kind = "general"}}}));
}

TEST_F(GenerateTest, EntitySectionReadsAllThreeParts) {
  events->events = {{.ID = 1, .Title = "会面", .EventTime = Must(text::ParseRFC3339("2025-03-07T09:05:00Z")),
                     .EventType = "meeting", .Location = "上海"}};
  auto lines = Lines(Must(svc->GenerateFromData(
      ctx, {.Title = "t", .ReportType = "entity", .Sections = {{.Kind = "entity", .EntityType = "人物", .EntityID = "p1"}}})));
  // Nine blocks: title, type line and section heading, then a heading and a body for each of the
  // three parts.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[2], "heading 第 1 节：实体情报（人物）");
  EXPECT_EQ(lines[3], "heading 实体信息");
  EXPECT_EQ(lines[4], R"(kv [["实体 ID","p1"],["实体类型","person"],["实体标签","张伟"],["a","x"],["b","2"],["phone","13812345678"]])");
  EXPECT_EQ(lines[5], "heading 时间轴事件摘要");
  EXPECT_EQ(lines[6], "table [[\"" + DateMinute(events->events[0].EventTime) + "\",\"meeting\",\"会面\",\"上海\"]]");
  EXPECT_EQ(lines[7], "heading 模式命中");
  EXPECT_EQ(lines[8], R"(table [["5","2","高","4","open"]])");
  // One entry means the events were read once, for p1, with a limit of 20.
  EXPECT_EQ(events->asked, (std::vector<std::string>{"p1/20"}));

  events->events.clear();
  lines = Lines(Must(svc->GenerateFromData(ctx, {.Title = "t", .Sections = {{.Kind = "entity"}, {.Kind = "entity", .EntityID = "zz"}}})));
  EXPECT_EQ(lines[3], "paragraph 本节能缺少 EntityID，无法读取实体信息。");
  EXPECT_EQ(lines[4], "paragraph 该实体在近一年时间窗口内暂无关联事件。");
  EXPECT_EQ(lines[5], "paragraph 相关模式识别命中为空。");
  EXPECT_EQ(lines[7], "paragraph 读取实体 zz 失败：NOT_FOUND: 节点不存在。");
}

// The reader still returns p1 in both runs; the differences come only from the view passed as the
// last argument.
TEST_F(GenerateTest, EntitySectionSeesWhatTheCallerSees) {
  NodeView hide_all = [](std::vector<graph::GraphNode>) { return std::vector<graph::GraphNode>{}; };
  auto lines = Lines(Must(svc->GenerateFromData(ctx, {.Title = "t", .Sections = {{.Kind = "entity", .EntityID = "p1"}}}, hide_all)));
  EXPECT_EQ(lines[3], "paragraph 实体 p1 不存在。");
  NodeView mask = [](std::vector<graph::GraphNode> nodes) {
    for (auto& n : nodes) n.Properties["phone"] = "138****5678";
    return nodes;
  };
  lines = Lines(Must(svc->GenerateFromData(ctx, {.Title = "t", .Sections = {{.Kind = "entity", .EntityID = "p1"}}}, mask)));
  // The masked number must be present and the full one absent: the second check alone would also
  // pass if the row had been dropped.
  EXPECT_NE(lines[4].find("138****5678"), std::string::npos) << lines[4];
  EXPECT_EQ(lines[4].find("13812345678"), std::string::npos);
}

TEST_F(GenerateTest, IncidentSectionCountsLocationsAndStopsOnReaderErrors) {
  Time t = Must(text::ParseRFC3339("2025-03-07T09:05:00Z"));
  // The fourth event has no location, so it appears in the table but not in the counts per place.
  events->events = {{.ID = 1, .EventTime = t, .Location = "上海"}, {.ID = 2, .EventTime = t, .Location = "北京"},
                    {.ID = 3, .EventTime = t, .Location = "上海"}, {.ID = 4, .EventTime = t}};
  auto lines = Lines(Must(svc->GenerateFromData(ctx, {.Title = "t", .Sections = {{.Kind = "incident", .EntityID = "p1"}}})));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[2], "heading 第 1 节：事件态势");
  EXPECT_EQ(lines[3], "heading 事件明细");
  // One bracket opens the outer array and one opens each row, so five brackets mean four rows.
  EXPECT_EQ(std::count(lines[4].begin(), lines[4].end(), '['), 5);  // four rows
  EXPECT_EQ(lines[5], "heading 空间聚合");
  EXPECT_EQ(lines[6], R"(kv [["上海","2 起"],["北京","1 起"]])");
  EXPECT_EQ(lines[7], "heading 模式命中");
  EXPECT_EQ(events->asked, (std::vector<std::string>{"p1/50"}));

  // The end lies an hour before the start, which the fake refuses. Four blocks remain because the
  // section stops at the failed read and adds no hits notice.
  lines = Lines(Must(svc->GenerateFromData(
      ctx, {.Title = "t", .Sections = {{.Kind = "incident", .StartTime = t, .EndTime = t - std::chrono::hours(1)}}})));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "paragraph 读取时间范围事件失败：VALIDATION_ERROR: 时间范围非法：start 需早于等于 end。");

  auto bare = NewReportService({});
  lines = Lines(Must(bare->GenerateFromData(ctx, {.Title = "t", .Sections = {{.Kind = "entity"}, {.Kind = "incident"}}})));
  EXPECT_EQ(lines[3], "paragraph 实体信息读取器未注入，跳过实体信息块。");
  EXPECT_EQ(lines[4], "paragraph 事件读取器未注入，跳过时间轴事件块。");
  EXPECT_EQ(lines[5], "paragraph 命中读取器未注入，跳过模式命中块。");
  EXPECT_EQ(lines[7], "paragraph 事件读取器未注入，跳过事件节数据块。");
}

}  // namespace
}  // namespace vantri::brennic::report
