/*
 * Runs the report service against a migrated test database, once per dialect, and checks results
 * by reading them back through the service or by counting rows. One rule runs through the tests: a
 * report starts at version 0 with no version rows, and each accepted content write raises its
 * counter by one and adds a row with that number. Title edits and status moves leave both alone.
 * Refused calls are checked by error code and exact detail text, often followed by a read showing
 * that the stored report did not change.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/db/crud.h"
#include "products/brennic/report/service.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::brennic::report {
namespace {

using vantri::testing::Must;

// Gives "?" for an error that AsQuendel cannot view, so a wrong error kind fails the comparison
// with a readable value instead of dereferencing null.
std::string Code(const Error& e) { return ierr::AsQuendel(e) ? ierr::AsQuendel(e)->Code : "?"; }
std::string Detail(const Error& e) { return ierr::AsQuendel(e) ? ierr::AsQuendel(e)->Detail : ErrorText(e); }

class ReportServiceTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the
    // migration would still run for a skipped dialect.
    if (IsSkipped()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    // No entity, event or hit readers are passed, so they stay null; the tests here call nothing
    // that generates from investigation data.
    svc = NewReportService(db);
  }
  // The padded title lets callers check trimming. An empty status becomes "draft", and the initial
  // "v0" content is stored without a version row.
  uint64_t Create(std::string status = "", std::vector<Block> content = {ParagraphBlock("v0")}) {
    return Must(svc->CreateReport(ctx, {.Title = " 周报 ", .Content = std::move(content), .Author = "u1",
                                        .Status = std::move(status)}));
  }
  // Content must hold at least one block: at(0) throws on an empty list.
  std::string FirstText(const JSON& content) {
    auto blocks = Must(decodeBlocks(content));
    ParagraphData p;
    EXPECT_TRUE(decodeBlockData(blocks.at(0), p));
    return p.Text;
  }
  std::shared_ptr<ReportService> svc;
};

TEST_P(ReportServiceTest, CreateChecksTitleTypeStatusAndBlocks) {
  // The first title is an ideographic space plus an ASCII one, so the blank check has to know
  // both. A block without data answers INVALID_REQUEST with its zero-based index, unlike the field
  // checks.
  struct Case {
    CreateReportRequest req;
    const char* code;
    const char* detail;
  } cases[] = {
      {{.Title = "　 "}, "VALIDATION_ERROR", "报告 title 不能为空"},
      {{.Title = "t", .ReportType = "weekly"}, "VALIDATION_ERROR",
       "不支持的 report_type \"weekly\"（合法值：incident/entity/analysis/general）"},
      {{.Title = "t", .Status = "gone"}, "VALIDATION_ERROR", "不支持的 status \"gone\"（合法值：draft/published/archived）"},
      {{.Title = "t", .Content = std::vector<Block>{Block{"heading", JSON()}}}, "INVALID_REQUEST",
       "blocks[0]: 内容块 \"heading\" 缺少 data"},
  };
  for (const auto& tc : cases) {
    auto id = svc->CreateReport(ctx, tc.req);
    ASSERT_FALSE(id);
    EXPECT_EQ(Code(id.error()), tc.code);
    EXPECT_EQ(Detail(id.error()), tc.detail);
  }
  // Every refusal must come before the insert; a row left by any case above shows up here.
  EXPECT_EQ(Must(db::Count<IntelligenceReport>(ctx, db, "")), 0);
  auto r = Must(svc->GetReport(ctx, Create()));
  EXPECT_EQ(r.Title, "周报");
  EXPECT_EQ(r.Status, "draft");
  EXPECT_EQ(r.ReportType, "general");
  EXPECT_EQ(r.Version, 0);
  EXPECT_TRUE(Must(svc->ListVersions(ctx, r.ID)).empty());
  auto missing = svc->GetReport(ctx, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(Code(missing.error()), "BRENNIC_REPORT_NOT_FOUND");
  EXPECT_EQ(Detail(missing.error()), "报告 999 不存在");
}

TEST_P(ReportServiceTest, UpdatesVersionContentOnlyAndRestoreAddsAVersion) {
  uint64_t id = Create();
  // Content is absent, which means keep, so the counter stays at 0. Author is written even when
  // empty and replaces "u1", while an empty ReportType still leaves "general".
  ASSERT_TRUE(svc->UpdateReport(ctx, id, {.Title = "新标题", .Author = ""}));
  auto r = Must(svc->GetReport(ctx, id));
  EXPECT_EQ(r.Version, 0);
  EXPECT_EQ(r.Author, "");
  EXPECT_EQ(r.ReportType, "general");
  ASSERT_TRUE(svc->UpdateReport(ctx, id, {.Title = "t", .Content = std::vector<Block>{ParagraphBlock("v1")}}));
  ASSERT_TRUE(svc->UpdateReport(ctx, id, {.Title = "t", .Content = std::vector<Block>{ParagraphBlock("v2")},
                                          .UpdatedBy = "alice"}));
  // An empty but present list is new content, not "keep": it becomes version 3, stored as "[]".
  ASSERT_TRUE(svc->UpdateReport(ctx, id, {.Title = "t", .Content = std::vector<Block>{}}));
  auto versions = Must(svc->ListVersions(ctx, id));
  ASSERT_EQ(versions.size(), 3u);
  // Versions come newest first, so index 2 is version 1, written without UpdatedBy and therefore
  // credited to "system".
  EXPECT_EQ(versions[0].Version, 3);
  EXPECT_EQ(versions[0].Content.String(), "[]");
  EXPECT_EQ(versions[1].CreatedBy, "alice");
  EXPECT_EQ(versions[2].CreatedBy, "system");

  // Restoring does not rewind the counter. With versions 1 to 3 present, it writes the content of
  // version 1 again as version 4, and the older rows stay.
  ASSERT_TRUE(svc->RestoreVersion(ctx, id, 1));
  r = Must(svc->GetReport(ctx, id));
  EXPECT_EQ(r.Version, 4);
  EXPECT_EQ(FirstText(r.Content), "v1");
  versions = Must(svc->ListVersions(ctx, id));
  ASSERT_EQ(versions.size(), 4u);
  EXPECT_EQ(versions[0].CreatedBy, "restore:1");

  auto bad = svc->RestoreVersion(ctx, id, 9);
  ASSERT_FALSE(bad);
  EXPECT_EQ(Code(bad.error()), "BRENNIC_REPORT_VERSION_NOT_FOUND");
  EXPECT_EQ(Detail(bad.error()), "报告 " + std::to_string(id) + " 版本 9 不存在");
  auto invalid = svc->UpdateReport(ctx, id, {.Title = "t", .Content = std::vector<Block>{Block{"x", JSON("{}")}}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(Must(svc->GetReport(ctx, id)).Version, 4);
}

TEST_P(ReportServiceTest, ConcurrentUpdatesGetDistinctVersions) {
  uint64_t id = Create();
  constexpr int kWriters = 6;
  std::vector<std::thread> writers;
  std::vector<bool> ok(kWriters);
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      ok[i] = static_cast<bool>(svc->UpdateReport(
          ctx, id, {.Title = "t", .Content = std::vector<Block>{ParagraphBlock("w" + std::to_string(i))}}));
    });
  for (auto& w : writers) w.join();
  std::set<int64_t> numbers;
  for (const auto& v : Must(svc->ListVersions(ctx, id))) numbers.insert(v.Version);
  int succeeded = static_cast<int>(std::count(ok.begin(), ok.end(), true));
  EXPECT_EQ(succeeded, kWriters);
  // The set collapses repeated numbers, so two writers given the same version would leave fewer
  // than six entries.
  EXPECT_EQ(numbers.size(), static_cast<size_t>(succeeded));
  EXPECT_EQ(Must(svc->GetReport(ctx, id)).Version, static_cast<int64_t>(numbers.size()));
  // The index itself refuses a second row of one number.
  ReportVersion dup{.ReportID = id, .Version = 1};
  EXPECT_FALSE(db::Insert(ctx, db, dup));
}

TEST_P(ReportServiceTest, EditsStatusMovesAndContentVersionsRacingKeepEachOther) {
  uint64_t id = Create();
  constexpr int kRounds = 50;
  std::thread content([&] {
    for (int i = 0; i < kRounds; ++i)
      EXPECT_TRUE(svc->UpdateReport(ctx, id, {.Title = "t", .Content = std::vector<Block>{ParagraphBlock("c" + std::to_string(i))}}));
  });
  std::thread fields([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(svc->UpdateReport(ctx, id, {.Title = "f" + std::to_string(i)}));
  });
  // Publishing a published report succeeds, so all fifty rounds can pass after the first has moved
  // the draft.
  std::thread status([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(svc->PublishReport(ctx, id));
  });
  content.join();
  fields.join();
  status.join();
  auto r = Must(svc->GetReport(ctx, id));
  auto versions = Must(svc->ListVersions(ctx, id));
  ASSERT_EQ(versions.size(), static_cast<size_t>(kRounds));
  // An edit that wrote back a whole row read before the publish would return the status to
  // "draft".
  EXPECT_EQ(r.Status, "published");
  // Likewise, a title edit saving stale content or a stale counter would part the report from its
  // newest version. Which title survives depends on scheduling, so none is compared.
  EXPECT_EQ(r.Version, versions.front().Version);
  EXPECT_EQ(r.Content.String(), versions.front().Content.String());
  // A deleted report stays deleted: an edit or a status move finds it gone.
  ASSERT_TRUE(svc->DeleteReport(ctx, id));
  EXPECT_FALSE(svc->UpdateReport(ctx, id, {.Title = "again"}));
  EXPECT_FALSE(svc->PublishReport(ctx, id));
  EXPECT_FALSE(svc->GetReport(ctx, id));
}

TEST_P(ReportServiceTest, PublishAndArchiveFollowTheStateTable) {
  struct Case {
    const char* from;
    bool publish;
    const char* want_status;
    const char* refusal;  // empty: success
  } cases[] = {
      {"draft", true, "published", ""},
      {"published", true, "published", ""},
      {"archived", true, "archived", "已归档报告不可发布（仅 draft/published 可发布）"},
      {"draft", false, "draft", "草稿报告不可直接归档（需先发布再归档）"},
      {"published", false, "archived", ""},
      {"archived", false, "archived", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.from) + (tc.publish ? " publish" : " archive"));
    // CreateReport accepts any valid starting status, so "archived" is reached without publishing
    // first.
    uint64_t id = Create(tc.from);
    auto st = tc.publish ? svc->PublishReport(ctx, id) : svc->ArchiveReport(ctx, id);
    if (std::string(tc.refusal).empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(Code(st.error()), "BRENNIC_REPORT_INVALID_STATUS");
      EXPECT_EQ(Detail(st.error()), tc.refusal);
    }
    // Read after refusals too, so a move that reports an error but has already changed the row
    // fails.
    EXPECT_EQ(Must(svc->GetReport(ctx, id)).Status, tc.want_status);
  }
}

TEST_P(ReportServiceTest, TemplatesSeedOnceAndCreateAnalysisDrafts) {
  EXPECT_EQ(Must(SeedTemplates(ctx, db)), 3);
  // The result counts inserted templates only, so a second seeding gives 0.
  EXPECT_EQ(Must(SeedTemplates(ctx, db)), 0);
  auto templates = Must(svc->ListTemplates(ctx));
  ASSERT_EQ(templates.size(), 3u);
  EXPECT_EQ(templates[0].Type, "case_brief");
  EXPECT_EQ(templates[1].Type, "intel_brief");
  EXPECT_TRUE(templates[2].BuiltIn);

  uint64_t id = Must(svc->CreateFromTemplate(ctx, {.TemplateID = "intel_brief", .Title = " 竞品 ", .Author = "u2"}));
  auto r = Must(svc->GetReport(ctx, id));
  EXPECT_EQ(r.Title, "竞品");
  EXPECT_EQ(r.Status, "draft");
  EXPECT_EQ(r.ReportType, "analysis");
  EXPECT_EQ(r.TemplateID, "intel_brief");
  EXPECT_EQ(r.Summary, "从模板「情报分析简报」创建（分析报告）");
  EXPECT_EQ(Must(decodeBlocks(r.Content)).size(), 14u);
  EXPECT_EQ(r.Version, 0);

  // The template id is looked up untrimmed: "intel_brief " is not found, though a lone space
  // counts as empty. An unknown template is a VALIDATION_ERROR here, not a not-found code.
  struct Case {
    FromTemplateRequest req;
    const char* detail;
  } refused[] = {
      {{.TemplateID = " ", .Title = "t"}, "template_id 不能为空"},
      {{.TemplateID = "intel_brief", .Title = ""}, "报告 title 不能为空"},
      {{.TemplateID = "intel_brief ", .Title = "t"}, "模板 \"intel_brief \" 不存在"},
  };
  for (const auto& tc : refused) {
    auto bad = svc->CreateFromTemplate(ctx, tc.req);
    ASSERT_FALSE(bad);
    EXPECT_EQ(Code(bad.error()), "VALIDATION_ERROR");
    EXPECT_EQ(Detail(bad.error()), tc.detail);
  }
}

TEST_P(ReportServiceTest, DuplicateCopiesAsDraftAndDeleteLeavesVersions) {
  uint64_t id = Create("published");
  // Brings the published source to version 1, so the copy's "draft" and 0 below show that neither
  // status nor counter is carried over.
  ASSERT_TRUE(svc->UpdateReport(ctx, id, {.Title = "原", .Content = std::vector<Block>{ParagraphBlock("x")}}));
  uint64_t copy = Must(svc->DuplicateReport(ctx, id));
  auto r = Must(svc->GetReport(ctx, copy));
  EXPECT_EQ(r.Title, "原（副本）");
  EXPECT_EQ(r.Status, "draft");
  EXPECT_EQ(r.Version, 0);
  EXPECT_EQ(FirstText(r.Content), "x");
  ASSERT_TRUE(svc->DeleteReport(ctx, id));
  EXPECT_FALSE(svc->GetReport(ctx, id));
  // Counted directly in the table: the one version row outlives its report.
  EXPECT_EQ(Must(db::Count<ReportVersion>(ctx, db, "report_id = ?", {id})), 1);
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->DeleteReport(ctx, id))), "BRENNIC_REPORT_NOT_FOUND");
}

VT_INSTANTIATE_DIALECTS(ReportServiceTest);

}  // namespace
}  // namespace vantri::brennic::report
