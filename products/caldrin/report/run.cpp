// Report runs: every block fetched in order, the snapshot rendered and
// stored; reading runs.
#include <algorithm>
#include <chrono>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/report/report.h"

namespace vantri::caldrin::report {
namespace {

// The cause is attached only when there is one, so an internal error without a cause carries no
// null entry.
Error internal(std::string detail, const Error& cause = nullptr) {
  return cause ? ierr::NewInternalServerError(std::move(detail), {cause}) : ierr::NewInternalServerError(std::move(detail));
}

// Fills in an already titled result. Rows may be absent from the query result, in which case r
// keeps its own.
BlockResult withData(BlockResult r, const domain::QueryResult& data, std::string note) {
  r.Columns = data.Columns;
  if (data.Rows) r.Rows = *data.Rows;
  r.Note = std::move(note);
  return r;
}

}  // namespace

// Tries the sources in a fixed order, chart, object query, metric, and the first one set wins: a
// block with both a chart and a metric name shows the chart. Each source is read under run_as, and
// a provider that wasn't supplied gives an error for this block alone, since fetchBlock turns
// errors into notes.
Result<BlockResult> Service::fetchBlockData(const ctx::Context& c, const ReportBlock& b, const std::string& run_as) {
  BlockResult r{.Title = b.Title, .Type = b.Type};
  // Never without someone's access rules.
  if (text::TrimUnicodeSpace(run_as).empty())
    return Fail(ierr::New(ierr::ErrAuthentication, "报表块取数需要已认证用户（不以 system 身份读取数据）"));
  if (b.RefChartID) {
    if (!charts_) return Fail(internal("图表数据提供器未注入（report 依赖 dashboard.GetChartData）"));
    // A block shows no chart its runner could not read through the routes.
    VT_CHECK(charts_->RequireChartAccess(c, *b.RefChartID, run_as));
    VT_TRY(ChartData d, charts_->GetChartData(c, *b.RefChartID, run_as));
    // The chart record is optional; without it the data is still shown, with an empty note.
    std::string note = d.Chart ? "图表 " + d.Chart->Name + "（" + d.Chart->ChartType + "）" : std::string();
    return withData(std::move(r), d.Data, std::move(note));
  }
  if (b.ObjectQuery) {
    if (!ool_) return Fail(internal("OOL 执行器未注入（report 依赖 semantic.TranslateOOL）"));
    VT_TRY(domain::QueryResult d, ool_->ExecuteOOL(c, *b.ObjectQuery, run_as));
    return withData(std::move(r), d, "OOL 对象查询");
  }
  if (text::TrimUnicodeSpace(b.MetricName).empty())
    return Fail(ierr::New(ierr::ErrValidation, "块 " + text::Quote(b.Title) +
                                                   " 未配置取数源（ref_chart_id/object_query/metric_name 至少其一）"));
  if (!metrics_) return Fail(internal("指标查询服务未注入（report 依赖 metric.QueryMetric）"));
  VT_TRY(MetricData d, metrics_->QueryMetric(c, b.MetricName, run_as));
  return withData(std::move(r), d.Data, "指标 " + d.DisplayName);
}

// Can't fail: a fetch error or an unknown type becomes the block's note, and title and type are
// kept, so one bad block doesn't cost the report its others. Text blocks read no data and so work
// without a run_as user.
BlockResult Service::fetchBlock(const ctx::Context& c, const ReportBlock& b, const std::string& run_as) {
  BlockResult r{.Title = b.Title, .Type = b.Type};
  if (b.Type == "text") {
    r.Content = b.Content;
  } else if (b.Type == "chart" || b.Type == "table") {
    auto data = fetchBlockData(c, b, run_as);
    if (!data) {
      r.Note = "取数失败: " + ErrorText(data.error());
    } else {
      r = std::move(*data);
    }
  } else {
    r.Note = "不支持的块类型: " + b.Type;
  }
  return r;
}

// Lineage is a side record. Without a recorder nothing happens, and a failure is only logged, so
// the run goes on.
void Service::recordLineage(const ctx::Context& c, const std::string& metric, const std::string& report) {
  if (!lineage_) return;
  if (auto st = lineage_->RecordMetricToReport(c, metric, report); !st)
    logger_.Warn(c, "报表血缘打点失败（不阻断）", {{"metric", metric}, {"report", report}, {"error", ErrorText(st.error())}});
}

Result<ReportRun> Service::GenerateSnapshot(const ctx::Context& c, const std::string& report_id,
                                            const std::string& run_as) {
  VT_TRY(Report r, GetReport(c, report_id));
  // Blocks that can't be parsed end the run before anything is fetched or stored, unlike a block
  // that fails to load, which still leaves a "success" run with a note.
  auto blocks = ParseBlocks(r);
  if (!blocks) {
    auto q = ierr::AsQuendel(blocks.error());
    return Fail(ierr::New(ierr::ErrValidation,
                          "报表 blocks JSON 非法: " + (q ? q->Detail : ErrorText(blocks.error()))));
  }
  // Cut down to whole microseconds: .1234567 s becomes .123456 s.
  const Time now = std::chrono::floor<std::chrono::microseconds>(text::Now());
  ReportRun run{.ID = util::NewUUID(), .ReportID = r.ID, .Status = "success", .CreatedAt = now, .FinishedAt = now,
                .RunBy = std::string(text::TrimUnicodeSpace(run_as))};
  Snapshot s;
  std::vector<std::string> notes;
  for (const auto& b : *blocks) {
    // Uses the trimmed run.RunBy, so the user stored with the run is exactly the one the data was
    // read as.
    s.Blocks.push_back(fetchBlock(c, b, run.RunBy));
    if (!text::TrimUnicodeSpace(b.MetricName).empty()) recordLineage(c, b.MetricName, r.Name);
    if (!s.Blocks.back().Note.empty()) notes.push_back(s.Blocks.back().Note);
  }
  // The notes, Markdown and HTML are set in this order because both renderers receive the whole
  // snapshot, and all of it must be complete before it is turned into JSON below.
  s.Note = text::Join(notes, "; ");
  s.Markdown = renderMarkdown(s);
  s.HTML = renderHTML(s);
  run.Snapshot = JSON::Of(ToJson(s));
  if (auto st = db::Insert(c, db_, run); !st) return Fail(internal("写入报表运行记录失败", st.error()));
  logger_.Info(c, "报表快照已生成",
               {{"report_id", r.ID}, {"run_id", run.ID}, {"blocks", static_cast<int64_t>(s.Blocks.size())}});
  return run;
}

// Tells a failed query from an absent row: the first is an internal error, the second not-found,
// which the dispatch route relies on. Access isn't checked here; the routes call RunVisible on the
// result.
Result<ReportRun> Service::GetRun(const ctx::Context& c, const std::string& id) {
  auto r = db::First<ReportRun>(c, db_, "id = ?", {id});
  if (!r) return Fail(internal("查询报表运行记录失败", r.error()));
  if (!*r) return Fail(ierr::New(ierr::ErrNotFound, "报表运行记录不存在: " + id));
  return std::move(**r);
}

Result<std::vector<ReportRun>> Service::ListRuns(const ctx::Context& c, const std::string& report_id, int64_t limit,
                                                 const std::optional<std::string>& visible_to) {
  // An unknown report is thus an error and not an empty list.
  VT_TRY(Report r, GetReport(c, report_id));
  // Zero or less means 20, and larger values stop at 200: 0 gives 20, 50 stays 50, 500 gives 200.
  if (limit <= 0) limit = 20;
  limit = std::min<int64_t>(limit, 200);
  std::string where = "report_id = ?";
  db::Args args{r.ID};
  // Without a value, all runs of the report qualify. With one, the user's own runs do, plus those
  // that name no user. The added placeholder comes second, so its argument must follow the report
  // id.
  if (visible_to) {
    where += " AND (run_by = ? OR run_by = '' OR run_by IS NULL)";
    args.emplace_back(*visible_to);
  }
  // The id breaks ties between runs created in the same microsecond, which keeps the order stable
  // from call to call.
  auto runs = db::Find<ReportRun>(c, db_, where, args, {.order_by = "created_at DESC, id", .limit = limit});
  if (!runs) return Fail(internal("查询报表运行记录失败", runs.error()));
  return std::move(*runs);
}

}  // namespace vantri::caldrin::report
