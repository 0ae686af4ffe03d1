#include "products/ostrel/workflow/node_query.h"

#include <algorithm>
#include <cmath>

#include "platform/datasource/datasource_service.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/ostrel/nlq/executor.h"
#include "products/ostrel/nlq/orchestrator.h"
#include "products/ostrel/workflow/engine.h"
#include "products/ostrel/workflow/sql_template.h"

namespace vantri::ostrel::workflow {

namespace {

constexpr int kMaxRows = 100;

// An optional sign and digits only.
bool decimalInteger(std::string_view s) {
  if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string dataSourceSetting(const Json& config) {
  if (!config.is_object()) return {};
  auto it = config.find("data_source_id");
  if (it == config.end()) return {};
  const Json& v = *it;
  if (json::IsExactNumber(v)) {
    const std::string_view digits = json::ExactNumberText(v);
    if (decimalInteger(digits))
      if (auto i = text::ParseInt(digits)) return std::to_string(*i);
    return std::string(digits);
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return std::to_string(static_cast<int64_t>(d));
    return text::FormatFloat(d);
  }
  return {};
}

Result<std::optional<std::string>> namedDataSource(const ctx::Context& c, datasource::DataSourceService* svc,
                                                   const Json& config) {
  const std::string raw = dataSourceSetting(config);
  if (raw.empty() || raw == "None") return std::optional<std::string>();
  const auto id = decimalInteger(raw) ? text::ParseInt(raw) : std::nullopt;
  if (!id) return std::optional<std::string>(raw);
  if (!svc) return Fail(NewError("数据源服务未注入"));
  const std::string missing = "数据源 ID " + std::to_string(*id) + " 不存在";
  if (*id < 0) return Fail(NewError(missing));
  auto ds = svc->GetDataSourceByID(c, static_cast<uint64_t>(*id));
  // Only a missing row is a missing data source; any other failure says why.
  if (!ds) {
    auto coded = ierr::AsQuendel(ds.error());
    if (coded && coded->Code == ierr::ErrNotFound->Code) return Fail(NewError(missing));
    return Fail(Wrap("读取数据源 ID " + std::to_string(*id) + " 失败: ", ds.error()));
  }
  return std::optional<std::string>(ds->Name);
}

Result<std::string> resolveDSName(const ctx::Context& c, datasource::DataSourceService* svc, const Json& config,
                                  const std::string& default_name) {
  VT_TRY(auto named, namedDataSource(c, svc, config));
  if (named) return *named;
  if (!default_name.empty()) return default_name;
  if (svc) {
    auto all = svc->GetAllDataSources(c, 0, 100);
    if (all && !all->empty()) {
      for (const auto& ds : *all)
        if (ds.ConnectionConfig.Active) return ds.Name;
      return all->front().Name;
    }
  }
  return Fail(NewError("无可用数据源，请指定 data_source_id"));
}

queryDataNode::queryDataNode(const Deps& deps)
    : executor_(deps.Executor), dataSources_(deps.DataSourceSvc), defaultName_(deps.DefaultDataSourceName) {}

Status queryDataNode::Validate(const Json& config) const {
  if (ConfigString(config, "sql_template").empty()) return Fail(NewError("query_data 节点缺少 sql_template 配置"));
  return {};
}

NodeResult queryDataNode::Execute(const ctx::Context& c, const NodeInput& in) {
  auto bound = bindSQLTemplate(ConfigString(in.config(), "sql_template"), in);
  if (!bound) return HardFailure(bound.error());
  if (text::TrimSpace(bound->text).empty()) return HardFailure(NewError("query_data 渲染后 SQL 为空"));
  std::string sql(text::TrimSpace(bound->sql));
  while (!sql.empty() && std::string_view("; \t\r\n").find(sql.back()) != std::string_view::npos) sql.pop_back();
  auto name = resolveDSName(c, dataSources_.get(), in.config(), defaultName_);
  if (!name) return HardFailure(name.error());
  if (!executor_) return HardFailure(NewError("query_data 节点未注入查询执行服务"));
  // The executor checks the statement and applies the user's row and column
  // policies on the data source; the values stay bound throughout.
  auto res = executor_->ExecuteQuery(c, sql, *name, in.UserID, 0, kMaxRows, bound->params);
  if (!res) return HardFailure(nlq::QueryDataFailure(res.error()));
  Json columns = Json::array(), rows = Json::array();
  if (auto it = res->find("columns"); it != res->end() && it->is_array() &&
                                      std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_string(); }))
    columns = std::move(*it);
  if (auto it = res->find("rows"); it != res->end() && it->is_array() &&
                                   std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_array(); }))
    rows = std::move(*it);
  if (rows.size() > static_cast<size_t>(kMaxRows)) rows.erase(rows.begin() + kMaxRows, rows.end());
  const int64_t count = static_cast<int64_t>(rows.size());
  return Succeed({{"columns", std::move(columns)},
                  {"rows", std::move(rows)},
                  {"row_count", count},
                  {"data_source", *name},
                  {"sql", sql}});
}

nlqQueryNode::nlqQueryNode(const Deps& deps) : orchestrator_(deps.Orchestrator), dataSources_(deps.DataSourceSvc) {}

Status nlqQueryNode::Validate(const Json& config) const {
  if (ConfigString(config, "question_template").empty())
    return Fail(NewError("nlq_query 节点缺少 question_template 配置"));
  return {};
}

NodeResult nlqQueryNode::Execute(const ctx::Context& c, const NodeInput& in) {
  std::string question(text::TrimSpace(renderTemplateString(ConfigString(in.config(), "question_template"), in)));
  if (question.empty()) return HardFailure(NewError("nlq_query 渲染后问题为空"));
  if (!orchestrator_) return HardFailure(NewError("nlq_query 节点未注入 NLQ 编排服务"));
  auto named = namedDataSource(c, dataSources_.get(), in.config());
  if (!named) return HardFailure(named.error());
  Result<nlq::SystemResponse> answer;
  if (*named) {
    // A named data source goes to the pipeline's operation that takes one.
    auto* runner = dynamic_cast<nlq::nlqForcedDataSourceRunner*>(orchestrator_.get());
    if (!runner) return HardFailure(NewError("nlq_query 的 NLQ 编排服务不支持指定数据源"));
    answer = runner->HandleQueryOnDataSource(c, question, in.UserID, **named);
  } else {
    answer = orchestrator_->HandleQuery(c, question, in.UserID);
  }
  if (!answer) return HardFailure(Wrap("NLQ 查询失败: ", answer.error()));
  Json data = {{"sql", answer->SQLQuery},
               {"message", answer->Message},
               {"intent", answer->Intent},
               {"result", answer->Message}};
  if (answer->QueryResult) {
    Json rows = Json::array();
    if (answer->QueryResult->Rows)
      for (const auto& r : *answer->QueryResult->Rows) rows.push_back(Json(r));
    data["columns"] = answer->QueryResult->Columns;
    data["row_count"] = static_cast<int64_t>(rows.size());
    data["rows"] = std::move(rows);
  }
  return Succeed(std::move(data));
}

}  // namespace vantri::ostrel::workflow
