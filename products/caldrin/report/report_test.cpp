// Report records, block checks, ownership and runs over a SQLite database,
// with fake data sources.
#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/report/report_testing.h"
#include "testing/must.h"

namespace vantri::caldrin::report {
namespace {

using testing::ReportTest;

// Rows are assigned only when some are given, so a result without them keeps whatever QueryResult
// starts with.
domain::QueryResult rows(std::vector<std::string> columns, std::vector<std::vector<Json>> rows = {}) {
  domain::QueryResult out;
  out.Columns = std::move(columns);
  if (!rows.empty()) out.Rows = std::move(rows);
  return out;
}

// Puts code, HTTP status and detail into one string, such as "NOT_FOUND|404|...", so that a single
// comparison checks all three. An error that AsQuendel does not recognise shows as its plain text.
std::string codeAndDetail(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code + "|" + std::to_string(q->Status) + "|" + q->Detail : ErrorText(e);
}

TEST_F(ReportTest, CreateChecksTheNameThenEachBlockInOrder) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;  // "" when created
  };
  // The first body is wrong twice, with a blank name and no blocks, and must be answered for the
  // name. Block numbers in the messages count from 1. Chart 0 is refused in a chart block but
  // passes in a table block, where the key being present is enough.
  const Case cases[] = {
      {"blank name before bad blocks", R"({"name":"  ","blocks":[]})", "VALIDATION_ERROR|422|报表名称 name 必填"},
      {"no blocks", R"({"name":"r"})", "VALIDATION_ERROR|422|报表至少包含一个块（blocks 不能为空）"},
      {"blank text", R"({"name":"r","blocks":[{"type":"text","content":" \n"}]})",
       "VALIDATION_ERROR|422|第 1 块 text 类型正文 content 不能为空"},
      {"chart without chart", R"({"name":"r","blocks":[{"type":"text","content":"x"},{"type":"chart","ref_chart_id":0}]})",
       "VALIDATION_ERROR|422|第 2 块 chart 类型须绑定 ref_chart_id"},
      {"table without source", R"({"name":"r","blocks":[{"type":"table","metric_name":" "}]})",
       "VALIDATION_ERROR|422|第 1 块 table 类型须提供 ref_chart_id/object_query/metric_name 之一"},
      {"type in another case", R"({"name":"r","blocks":[{"type":"Text","content":"x"}]})",
       "VALIDATION_ERROR|422|第 1 块类型非法: Text（chart|text|table）"},
      {"table with chart 0 passes", R"({"name":"r","blocks":[{"type":"table","ref_chart_id":0}]})", ""},
      {"table with an object query", R"({"name":"r","blocks":[{"type":"table","object_query":{"aggregate":"count","metric_field":"id","object_type_id":3}}]})",
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each body must decode, even the one with the type "Text": the refusals under test come from
    // CreateReport and not from the decoder.
    auto req = CreateReportRequestFromJson(*json::Parse(tc.body));
    ASSERT_TRUE(req) << ErrorText(req.error());
    auto r = svc->CreateReport(As("u1"), *req);
    if (*tc.want == '\0') {
      EXPECT_TRUE(r) << ErrorText(r.error());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(codeAndDetail(r.error()), tc.want);
    }
  }
  auto all = svc->ListReports(bg);
  ASSERT_TRUE(all);
  // The two accepted cases are stored; a refused request leaves no record behind.
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(ReportTest, CreateStoresTheCheckedFormOfTheRequest) {
  auto req = CreateReportRequestFromJson(*json::Parse(
      R"({"name":" 周报 ","description":" d ","owner":"mallory","schedule":" @every 1h ","recipients":[],)"
      R"("blocks":[{"type":"chart","ref_chart_id":7,"title":"","extra":1,"content":""},)"
      R"({"type":"table","object_query":{"aggregate":"sum","metric_field":"amount","object_type_id":2,"user_id":"x","dimensions":[]}}]})"));
  ASSERT_TRUE(req);
  // Set after decoding, so the "mallory" of the body cannot decide the outcome; the blank owner is
  // what becomes "system".
  req->Owner = "  ";
  auto r = svc->CreateReport(bg, *req);
  ASSERT_TRUE(r) << ErrorText(r.error());
  // Read back by id, so the checks below see what the database holds and not just what
  // CreateReport returned.
  auto stored = svc->GetReport(bg, r->ID);
  ASSERT_TRUE(stored);
  Json j = ToJson(*stored);
  EXPECT_EQ(j["name"], "周报");
  EXPECT_EQ(j["description"], "d");
  EXPECT_EQ(j["schedule"], "@every 1h");
  EXPECT_EQ(j["owner"], "system");
  EXPECT_EQ(j["enabled"], true);
  // An absent list and an empty one stay apart: channels were not sent and are null, recipients
  // were sent as [] and remain an empty list.
  EXPECT_TRUE(j["channels"].is_null());
  EXPECT_EQ(j["recipients"], Json::array());
  // Comparing the written text also shows that keys are gone rather than null: the empty title and
  // content, the unknown "extra", the query's user_id and its empty dimensions.
  EXPECT_EQ(json::Write(j["blocks"]),
            R"([{"type":"chart","ref_chart_id":7},{"type":"table","object_query":{"aggregate":"sum","metric_field":"amount","object_type_id":2}}])");
  EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
  EXPECT_NE(j["rid"], j["id"]);

  auto off = CreateReportRequestFromJson(*json::Parse(R"({"name":"x","enabled":false,"blocks":[{"type":"text","content":"c"}]})"));
  auto disabled = svc->CreateReport(As("u1"), *off);
  ASSERT_TRUE(disabled);
  // A given false must survive, since an absent value means enabled, as the first report shows.
  EXPECT_FALSE(svc->GetReport(bg, disabled->ID)->Enabled);
}

TEST_F(ReportTest, UpdateWritesOnlyWhatItWasGivenAndNothingOnAnError) {
  auto r = Create("u1", R"({"name":"a","description":"d","blocks":[{"type":"text","content":"c"}]})");
  const Time updated = r.UpdatedAt;

  // A request with no fields writes nothing at all, so even the update time stays.
  auto same = svc->UpdateReport(bg, r.ID, {});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->UpdatedAt, updated);

  // The name is fine and the blocks are not. The whole request is refused, and the name stays "a"
  // although it was valid.
  auto bad = UpdateReportRequestFromJson(*json::Parse(R"({"name":"b","blocks":[]})"));
  auto refused = svc->UpdateReport(bg, r.ID, *bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeAndDetail(refused.error()), "VALIDATION_ERROR|422|报表至少包含一个块（blocks 不能为空）");
  EXPECT_EQ(svc->GetReport(bg, r.ID)->Name, "a");

  auto blank = UpdateReportRequestFromJson(*json::Parse(R"({"name":" "})"));
  // The text for a blank name on update differs from the one CreateReport gives.
  EXPECT_EQ(codeAndDetail(::vantri::testing::MustFail(svc->UpdateReport(bg, r.ID, *blank))), "VALIDATION_ERROR|422|报表名称不能为空");

  // A null description counts as absent, so "d" stays. The name is trimmed, as on creation.
  auto good = UpdateReportRequestFromJson(*json::Parse(R"({"name":" b ","enabled":false,"channels":["email"],"description":null})"));
  auto changed = svc->UpdateReport(bg, r.ID, *good);
  ASSERT_TRUE(changed) << ErrorText(changed.error());
  EXPECT_EQ(changed->Name, "b");
  EXPECT_EQ(changed->Description, "d");
  EXPECT_FALSE(changed->Enabled);
  EXPECT_EQ(decodeList(changed->Channels), std::vector<std::string>{"email"});
  EXPECT_GT(changed->UpdatedAt, updated);

  // An unknown id is an error even when the request would change nothing.
  EXPECT_EQ(codeAndDetail(::vantri::testing::MustFail(svc->UpdateReport(bg, "nope", {}))), "NOT_FOUND|404|报表不存在: nope");
}

TEST_F(ReportTest, DeleteTakesTheRunsAndNotificationsAlong) {
  auto r = Create("u1", R"({"name":"a","blocks":[{"type":"text","content":"c"}],"channels":["internal"]})");
  auto kept = Create("u1", R"({"name":"b","blocks":[{"type":"text","content":"c"}],"channels":["internal"]})");
  // Both reports get one run and one notification, so the second shows that deleting the first
  // touches just its own rows.
  for (const auto* rep : {&r, &kept}) {
    auto run = svc->GenerateSnapshot(bg, rep->ID, "u1");
    ASSERT_TRUE(run);
    ASSERT_TRUE(svc->Dispatch(bg, run->ID, {"internal"}, {}));
  }
  ASSERT_TRUE(svc->DeleteReport(bg, r.ID));
  EXPECT_EQ(Count("cr_report_runs", r.ID), 0);
  EXPECT_EQ(Count("cr_notifications", r.ID), 0);
  EXPECT_EQ(Count("cr_report_runs", kept.ID), 1);
  EXPECT_EQ(Count("cr_notifications", kept.ID), 1);
  EXPECT_EQ(codeAndDetail(::vantri::testing::MustFail(svc->GetReport(bg, r.ID))), "NOT_FOUND|404|报表不存在: " + r.ID);
}

TEST_F(ReportTest, WhoMayReadChangeAndSeeRuns) {
  auto own = Create("u1", R"({"name":"own","blocks":[{"type":"text","content":"c"}]})");
  // The blank owner turns this into a "system" report, which the next line makes sure of before
  // the cases rely on it.
  auto shared = Create("", R"({"name":"shared","blocks":[{"type":"text","content":"c"}]})");
  ASSERT_EQ(shared.Owner, "system");
  struct Case {
    const char* who;
    bool admin;
    const Report* r;
    const char* read;    // "" allowed, else the code
    const char* change;  // the same
  };
  // Being an administrator opens no one else's report: "boss" gets the same NOT_FOUND as "u2" for
  // the one "u1" owns. The right counts for changing the shared report, where "u2" may read but is
  // refused with AUTHZ_ERROR. A caller without an id owns nothing.
  const Case cases[] = {
      {"u1", false, &own, "", ""},
      {"u2", false, &own, "NOT_FOUND", "NOT_FOUND"},
      {"boss", true, &own, "NOT_FOUND", "NOT_FOUND"},
      {"u2", false, &shared, "", "AUTHZ_ERROR"},
      {"boss", true, &shared, "", ""},
      {"", false, &own, "NOT_FOUND", "NOT_FOUND"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.who) + " " + tc.r->Name);
    const auto c = As(tc.who, tc.admin);
    auto read = svc->ReadableReport(c, tc.r->ID);
    auto change = svc->ChangeableReport(c, tc.r->ID);
    // On success the text compared is empty, which matches the "" of an allowed case.
    EXPECT_EQ(read ? "" : ierr::AsQuendel(read.error())->Code, tc.read);
    EXPECT_EQ(change ? "" : ierr::AsQuendel(change.error())->Code, tc.change);
  }
  EXPECT_EQ(codeAndDetail(::vantri::testing::MustFail(svc->ReadableReport(As("u2"), own.ID))), "NOT_FOUND|404|报表不存在: " + own.ID);
  EXPECT_EQ(codeAndDetail(::vantri::testing::MustFail(svc->ChangeableReport(As("u2"), shared.ID))), "AUTHZ_ERROR|403|需要 admin 权限");

  // Runs of a shared report hold what their runner may read.
  auto by_u2 = svc->GenerateSnapshot(bg, shared.ID, "u2");
  auto by_u3 = svc->GenerateSnapshot(bg, shared.ID, "u3");
  auto by_none = svc->GenerateSnapshot(bg, shared.ID, "");
  ASSERT_TRUE(by_u2 && by_u3 && by_none);
  // Lists the runs through RunFilter and puts each one to RunVisible as well, so the two forms of
  // the rule cannot drift apart unnoticed: a listed run that RunVisible refuses fails here. The
  // limit 0 means 20, well above the three runs made.
  auto seen = [&](const ctx::Context& c) {
    std::set<std::string> out;
    auto runs = svc->ListRuns(c, shared.ID, 0, svc->RunFilter(c, shared));
    EXPECT_TRUE(runs);
    for (const auto& run : *runs) {
      EXPECT_TRUE(svc->RunVisible(c, shared, run));
      out.insert(run.ID);
    }
    return out;
  };
  // "u2" sees its own run and the one made under nobody, but not that of "u3"; the administrator
  // sees all three.
  EXPECT_EQ(seen(As("u2")), (std::set<std::string>{by_u2->ID, by_none->ID}));
  EXPECT_EQ(seen(As("boss", true)), (std::set<std::string>{by_u2->ID, by_u3->ID, by_none->ID}));
  // The other direction: a run left out of the listing is refused when asked for directly too.
  EXPECT_FALSE(svc->RunVisible(As("u2"), shared, *by_u3));
  // A run of another report is never this report's.
  auto own_run = svc->GenerateSnapshot(bg, own.ID, "u1");
  EXPECT_FALSE(svc->RunVisible(As("boss", true), shared, *own_run));
}

TEST_F(ReportTest, EachBlockIsFetchedAsTheRunnerAndFailuresBecomeNotes) {
  charts->answers[5] = ChartData{.Data = rows({"region", "n"}, {{"华东", 3}}), .Chart = ChartRef{"分布", "bar"}};
  // Unlike chart 5, this answer carries no chart reference, which is why its block ends up without
  // a note.
  charts->answers[6] = ChartData{.Data = rows({"x"})};
  ool->answer = rows({"metric"}, {{12}});
  metrics->answer = MetricData{.Data = rows({"metric"}, {{99.5}}), .DisplayName = "总额"};
  // The six blocks cover the sources and one failure: chart 999 has no answer. The block "both"
  // names a chart and an object query, to show which is used. The text block names a metric too,
  // which matters for lineage alone.
  auto r = Create("u1", R"({"name":"rep","blocks":[
      {"type":"text","title":"t","content":"hello","metric_name":"m_text"},
      {"type":"chart","title":"c","ref_chart_id":5},
      {"type":"chart","title":"gone","ref_chart_id":999},
      {"type":"table","title":"both","ref_chart_id":6,"object_query":{"aggregate":"count","metric_field":"id","object_type_id":1}},
      {"type":"table","title":"ool","object_query":{"aggregate":"count","metric_field":"id","object_type_id":1}},
      {"type":"table","title":"met","metric_name":"gmv"}]})");
  auto run = svc->GenerateSnapshot(bg, r.ID, "u1");
  ASSERT_TRUE(run) << ErrorText(run.error());
  // The missing chart does not fail the run; its error stays in the note of its own block and the
  // later blocks are still fetched.
  EXPECT_EQ(run->Status, "success");
  EXPECT_EQ(run->RunBy, "u1");
  Snapshot s = ParseSnapshot(&*run);
  ASSERT_EQ(s.Blocks.size(), 6u);
  EXPECT_EQ(s.Blocks[0].Content, "hello");
  EXPECT_EQ(s.Blocks[0].Title, "t");
  EXPECT_EQ(s.Blocks[1].Note, "图表 分布（bar）");
  EXPECT_EQ(s.Blocks[1].Columns, (std::vector<std::string>{"region", "n"}));
  EXPECT_EQ(s.Blocks[2].Note, "取数失败: NOT_FOUND: chart 999 not found");
  EXPECT_TRUE(s.Blocks[2].Columns.empty());
  EXPECT_EQ(s.Blocks[3].Columns, std::vector<std::string>{"x"});  // the chart wins
  EXPECT_EQ(s.Blocks[3].Note, "");
  EXPECT_EQ(s.Blocks[4].Note, "OOL 对象查询");
  EXPECT_EQ(s.Blocks[5].Note, "指标 总额");
  // The snapshot's note joins the block notes in order with "; ". The text block and the one on
  // chart 6 have none and leave no empty piece.
  EXPECT_EQ(s.Note, "图表 分布（bar）; 取数失败: NOT_FOUND: chart 999 not found; OOL 对象查询; 指标 总额");
  // Rendering the parsed blocks again gives the stored text, so the blocks come through storage
  // without losing anything the renderers use.
  EXPECT_EQ(s.Markdown, renderMarkdown(s));
  EXPECT_EQ(s.HTML, renderHTML(s));
  // Three reads for charts 5, 999 and 6: the missing chart was asked for as well.
  EXPECT_EQ(charts->users, (std::vector<std::string>{"u1", "u1", "u1"}));
  // One call although two blocks hold an object query, because the block that also names a chart
  // never gets this far.
  EXPECT_EQ(ool->users, std::vector<std::string>{"u1"});
  EXPECT_EQ(metrics->users, std::vector<std::string>{"u1"});
  // Lineage names the report by its name, for every block naming a metric.
  EXPECT_EQ(lineage->edges, (std::vector<std::string>{"m_text>rep", "gmv>rep"}));
}

TEST_F(ReportTest, AChartBlockShowsNoChartItsRunnerMayNotRead) {
  charts->answers[5] = ChartData{.Data = rows({"region", "n"}, {{"华东", 3}}), .Chart = ChartRef{"分布", "bar"}};
  // Chart 5 exists and has an answer, but "u2" may not read it.
  charts->refused.insert({5, "u2"});
  auto r = Create("", R"({"name":"shared","blocks":[{"type":"chart","title":"c","ref_chart_id":5}]})");
  auto refused = svc->GenerateSnapshot(bg, r.ID, "u2");
  ASSERT_TRUE(refused) << ErrorText(refused.error());
  Snapshot s = ParseSnapshot(&*refused);
  ASSERT_EQ(s.Blocks.size(), 1u);
  // The refusal reads just like that of a chart that does not exist, so the note does not tell the
  // runner that there is one.
  EXPECT_EQ(s.Blocks[0].Note, "取数失败: NOT_FOUND: chart 5 not found");
  EXPECT_TRUE(s.Blocks[0].Columns.empty());
  EXPECT_TRUE(charts->users.empty());  // the data was never read
  // The same report run as "u1" shows the data, so the outcome hangs on the runner and not on the
  // report.
  auto served = svc->GenerateSnapshot(bg, r.ID, "u1");
  ASSERT_TRUE(served);
  EXPECT_EQ(ParseSnapshot(&*served).Blocks[0].Columns, (std::vector<std::string>{"region", "n"}));
}

TEST_F(ReportTest, BlocksOfARunUnderNobodyAreRefusedWithoutAskingTheSources) {
  auto r = Create("", R"({"name":"shared","blocks":[{"type":"chart","ref_chart_id":5},{"type":"table","metric_name":"gmv"},{"type":"text","content":"x"}]})");
  // For a "system" report without a caller RunAs gives a blank user, never "system", and so the
  // run belongs to nobody.
  auto run = svc->GenerateSnapshot(bg, r.ID, Service::RunAs(r, ""));
  ASSERT_TRUE(run);
  Snapshot s = ParseSnapshot(&*run);
  ASSERT_EQ(s.Blocks.size(), 3u);
  // Both data blocks are refused, each in its own note, while the text block needs no source and
  // keeps its content.
  for (int i : {0, 1}) EXPECT_TRUE(s.Blocks[i].Note.starts_with("取数失败: AUTH_ERROR: ")) << s.Blocks[i].Note;
  EXPECT_EQ(s.Blocks[2].Content, "x");
  EXPECT_TRUE(charts->users.empty());
  EXPECT_TRUE(metrics->users.empty());
  // A caller comes first; without one, a report owned by a person falls back to that owner, as the
  // last check shows.
  EXPECT_EQ(Service::RunAs(r, "u7"), "u7");
  auto own = Create("u1", R"({"name":"own","blocks":[{"type":"text","content":"x"}]})");
  EXPECT_EQ(Service::RunAs(own, ""), "u1");
}

TEST_F(ReportTest, StoredBlocksThatNoLongerPassTheChecks) {
  auto r = Create("u1", R"({"name":"r","blocks":[{"type":"text","content":"x"}]})");
  // Written straight to the table, since CreateReport would refuse both blocks: a table without a
  // source and a type it does not know.
  ASSERT_TRUE(DB().Exec(bg, "UPDATE cr_reports SET blocks = ? WHERE id = ?",
                        {R"([{"type":"table","title":"q\"t"},{"type":"pie"}])", r.ID}));
  auto run = svc->GenerateSnapshot(bg, r.ID, "u1");
  ASSERT_TRUE(run);
  Snapshot s = ParseSnapshot(&*run);
  ASSERT_EQ(s.Blocks.size(), 2u);
  // The title q"t is quoted in the message with its inner quote escaped.
  EXPECT_EQ(s.Blocks[0].Note,
            "取数失败: VALIDATION_ERROR: 块 \"q\\\"t\" 未配置取数源（ref_chart_id/object_query/metric_name 至少其一）");
  // An unknown type is reported without the prefix that failed fetches carry.
  EXPECT_EQ(s.Blocks[1].Note, "不支持的块类型: pie");

  // Now the column holds an object where a list belongs. No single block can take the blame, so
  // the run itself fails.
  ASSERT_TRUE(DB().Exec(bg, "UPDATE cr_reports SET blocks = ? WHERE id = ?", {R"({"type":"text"})", r.ID}));
  auto bad = svc->GenerateSnapshot(bg, r.ID, "u1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(codeAndDetail(bad.error()).starts_with("VALIDATION_ERROR|422|报表 blocks JSON 非法: ")) << codeAndDetail(bad.error());
  // The one run counted is the earlier one; the failed attempt stored none.
  EXPECT_EQ(Count("cr_report_runs", r.ID), 1);
}

TEST_F(ReportTest, RunListingsAreBoundedAndNewestFirst) {
  auto r = Create("u1", R"({"name":"r","blocks":[{"type":"text","content":"x"}]})");
  std::vector<ReportRun> rows;
  // 205 runs, five more than the cap, each an hour later than the one before. The ids go from
  // run-1000 to run-1204, so the newest is known by name. They are inserted directly to control
  // their times.
  for (int i = 0; i < 205; ++i)
    rows.push_back({.ID = "run-" + std::to_string(1000 + i), .ReportID = r.ID, .Status = "success",
                    .CreatedAt = Time{} + std::chrono::hours(24 * 365 * 50 + i)});
  ASSERT_TRUE(db::InsertMany(bg, DB(), rows));
  // 0 and -3 fall back to 20, 7 is taken as given and 500 is cut to 200.
  for (auto [limit, want] : {std::pair{0, 20}, {-3, 20}, {7, 7}, {500, 200}}) {
    auto runs = svc->ListRuns(bg, r.ID, limit);
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->size(), static_cast<size_t>(want)) << limit;
    EXPECT_EQ(runs->front().ID, "run-1204");
  }
  // An unknown report is an error and not an empty list.
  EXPECT_EQ(codeAndDetail(::vantri::testing::MustFail(svc->ListRuns(bg, "nope", 1))), "NOT_FOUND|404|报表不存在: nope");
  EXPECT_EQ(codeAndDetail(::vantri::testing::MustFail(svc->GetRun(bg, "nope"))), "NOT_FOUND|404|报表运行记录不存在: nope");
}

TEST(ReportSnapshot, AnUnreadableSnapshotReadsAsAnEmptyOne) {
  ReportRun run;
  // The text lacks its closing brace. Nothing is saved from it, not even the markdown that comes
  // before the break.
  run.Snapshot = JSON::Raw(R"({"markdown":"m","blocks":[{"title":1}])");
  Snapshot s = ParseSnapshot(&run);
  EXPECT_EQ(s.Markdown, "");
  EXPECT_TRUE(s.Blocks.empty());
  run.Snapshot = JSON::Raw(R"({"markdown":"m","html":"h","blocks":[{"title":"t","type":"table","rows":[[1,null]]}]})");
  s = ParseSnapshot(&run);
  EXPECT_EQ(s.HTML, "h");
  ASSERT_EQ(s.Blocks.size(), 1u);
  // Writing it back gives the same text: keys the snapshot lacks, such as the note and the
  // columns, are left out, but a null inside a row is data and stays.
  EXPECT_EQ(json::Write(ToJson(s)), R"({"markdown":"m","html":"h","blocks":[{"title":"t","type":"table","rows":[[1,null]]}]})");
  EXPECT_EQ(ParseSnapshot(nullptr).Markdown, "");
  // One number among the texts empties the whole list; "a" is not kept on its own.
  EXPECT_TRUE(decodeList(JSON::Raw(R"(["a",1])")).empty());
  EXPECT_TRUE(decodeList(JSON::Raw(R"({"a":1})")).empty());
  EXPECT_EQ(decodeList(JSON::Raw(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vantri::caldrin::report
