/*
 * Implements the built-in tools and puts them into the tool registry and, when there is a
 * database, into its definition table. Each tool reads its JSON input through the lenient readers
 * further down, which turn missing or mistyped values into defaults, then calls one platform
 * service and packs the answer into a ToolResult. The three data tools first settle on a data
 * source name through the same resolver. Registration runs in a fixed order: registry, checked and
 * upserted rows, enabled switches read back, and last the store handed to the registry.
 */
#include "products/ostrel/tools/builtin.h"

#include <cmath>

#include "platform/auth/security_service.h"
#include "platform/auth/sql_rewrite.h"
#include "platform/datasource/catalog_service.h"
#include "platform/datasource/datasource_service.h"
#include "platform/model/ai_agents.h"
#include "platform/text/text.h"
#include "platform/text/unicase.h"
#include "platform/util/uuid.h"
#include "products/ostrel/docs/catalog.h"
#include "products/ostrel/nlq/rag.h"
#include "products/ostrel/nlq/text2sql.h"
#include "products/ostrel/oag/client.h"
#include "products/ostrel/tools/action_validator.h"
#include "products/ostrel/tools/store.h"

namespace vantri::ostrel::tools {

namespace {

// Packs a failure as an ordinary result with Success false. The tools here return it instead of an
// error Result, so the caller gets the message as the tool's answer.
ToolResult failed(std::string message, Json metadata = nullptr) {
  return ToolResult{.Success = false, .Error = std::move(message), .Metadata = std::move(metadata)};
}

const PropertySchema kDataSourceID{.Type = "string", .Description = "目标数据源 ID，不指定则使用默认数据源"};

// Turns the optional data_source_id into a name. Without one the configured fallback wins, then
// the first active source, then the first of the list. A value that looks like an integer is taken
// as an ID and looked up; other text is taken as a name.
Result<std::string> resolveDataSourceName(const ctx::Context& c, datasource::DataSourceService* svc,
                                          const Json& input, const std::string& fallback) {
  const std::string raw = dataSourceIDFromInput(input);
  // The text "None" counts as no value, just like a missing key. The comparison is exact, so
  // "none" would be taken as a name.
  if (raw.empty() || raw == "None") {
    if (!fallback.empty()) return fallback;
    if (!svc) return Fail(NewError("无可用数据源，请指定 data_source_id"));
    auto all = svc->GetAllDataSources(c, 0, 100);
    if (!all || all->empty()) return Fail(NewError("无可用数据源，请指定 data_source_id"));
    // The list is known not to be empty here, so front() below is valid when no source is active.
    for (const auto& ds : *all)
      if (ds.ConnectionConfig.Active) return ds.Name;
    return all->front().Name;
  }
  // The sign is skipped only for the digit test; the parse uses the full text. "42" is an ID,
  // "sales2" is a name, and so is a lone "-", since no digits remain. A source whose name is all
  // digits can therefore not be picked by name.
  std::string_view digits = raw;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    const auto id = text::ParseInt(raw);
    if (!id || !svc) return Fail(NewError("数据源 ID " + raw + " 不存在"));
    auto ds = svc->GetDataSourceByID(c, static_cast<uint64_t>(*id));
    if (!ds) return Fail(NewError("数据源 ID " + std::to_string(*id) + " 不存在"));
    return ds->Name;
  }
  // The name is not looked up here; an unknown one shows only when the calling tool uses it.
  return raw;
}

// Runs one SQL text through the query executor. That the statement is a SELECT is only told in the
// descriptions; this class does not check it.
class queryDataTool final : public Tool {
 public:
  queryDataTool(std::shared_ptr<nlq::QueryExecutorService> executor,
                std::shared_ptr<datasource::DataSourceService> dataSources, std::string defaultName, log::Logger logger)
      : executor_(std::move(executor)),
        dataSources_(std::move(dataSources)),
        defaultName_(std::move(defaultName)),
        logger_(std::move(logger)) {}
  std::string Name() const override { return "query_data"; }
  std::string Description() const override { return "执行 SQL 查询并返回结构化数据结果，仅支持 SELECT 查询。"; }
  bool IsDangerous() const override { return false; }
  const ParameterSchema* Parameters() const override { return &schema_; }
  Result<ToolResult> Execute(const ctx::Context& c, const Json& input) const override {
    std::string sql(text::TrimSpace(inputString(input, "sql")));
    if (sql.empty()) return failed("参数 sql 不能为空");
    // The user comes from the context, not from the input, so a caller cannot name another user in
    // the arguments. The loop below cuts semicolons and blanks off the end: "SELECT 1; ;" goes on
    // as "SELECT 1".
    const std::string user = UserIDFromCtx(c);
    while (!sql.empty() && std::string_view("; \t\r\n").find(sql.back()) != std::string_view::npos) sql.pop_back();
    auto name = resolveDataSourceName(c, dataSources_.get(), input, defaultName_);
    if (!name) return failed(ErrorText(name.error()));
    // A missing, unreadable, zero or negative value gives 100, and larger ones stop at 10000: 0
    // becomes 100 and 50000 becomes 10000. The cap also keeps the cast to int below from losing
    // digits.
    int64_t maxRows = toInt(input.is_object() && input.contains("max_rows") ? input["max_rows"] : Json(nullptr), 100);
    if (maxRows <= 0) maxRows = 100;
    if (maxRows > 10000) maxRows = 10000;
    auto res = executor_->ExecuteQuery(c, sql, *name, user, 0, static_cast<int>(maxRows), Json::object());
    if (!res) {
      return failed(ErrorText(nlq::QueryDataFailure(res.error())));
    }
    // The resolved name goes back to the caller, who may have given only an ID or nothing.
    return ToolResult{.Success = true, .Data = std::move(*res), .Metadata = Json{{"data_source_name", *name}}};
  }

 private:
  std::shared_ptr<nlq::QueryExecutorService> executor_;
  std::shared_ptr<datasource::DataSourceService> dataSources_;
  // Used when the input names no source; may be empty, and then the data source service is asked.
  std::string defaultName_;
  log::Logger logger_;
  // A member, because Parameters hands out a pointer to it that must stay valid as long as the
  // tool. The default and the limit told here repeat the numbers in Execute and have to change
  // with them.
  ParameterSchema schema_{
      .Properties = {{"sql", {.Type = "string", .Description = "要执行的 SQL 语句（仅支持 SELECT）"}},
                     {"data_source_id", kDataSourceID},
                     {"max_rows", {.Type = "integer", .Description = "最大返回行数，默认 100，最大 10000", .Default = Json(100)}}},
      .Required = {"sql"}};
};

// Finds one table by reading the schemas of the whole data source and searching them by name.
class getTableSchemaTool final : public Tool {
 public:
  getTableSchemaTool(std::shared_ptr<datasource::DataCatalogService> catalog,
                     std::shared_ptr<datasource::DataSourceService> dataSources, std::string defaultName,
                     log::Logger logger)
      : catalog_(std::move(catalog)),
        dataSources_(std::move(dataSources)),
        defaultName_(std::move(defaultName)),
        logger_(std::move(logger)) {}
  std::string Name() const override { return "get_table_schema"; }
  std::string Description() const override {
    return "获取指定数据源中某张表的完整结构信息（列名、类型、描述等）。";
  }
  bool IsDangerous() const override { return false; }
  const ParameterSchema* Parameters() const override { return &schema_; }
  Result<ToolResult> Execute(const ctx::Context& c, const Json& input) const override {
    const std::string table(text::TrimSpace(inputString(input, "table")));
    if (table.empty()) return failed("参数 table 不能为空");
    auto name = resolveDataSourceName(c, dataSources_.get(), input, defaultName_);
    if (!name) return failed(ErrorText(name.error()));
    // The catalog may be null, so it is tested before the call and again first in the next
    // condition. No catalog, a failed lookup and an unknown source end in the same message.
    auto ds = catalog_ ? catalog_->GetDataSourceByName(c, *name) : Result<std::optional<model::DataSource>>{};
    if (!catalog_ || !ds || !*ds) return failed("数据源 " + text::Quote(*name) + " 不存在或未导入元数据");
    auto schemas = catalog_->GetAllSchemasAndMetrics(c, {*name});
    if (!schemas) return failed("获取 schema 失败: " + ErrorText(schemas.error()));
    // Entries without a text table_name are passed over. Case is ignored, so "ORDERS" finds
    // "orders", and the first match wins. Moving the entry out is fine because the list is local
    // and the method returns at once.
    for (auto& t : *schemas) {
      if (t.is_object() && t.contains("table_name") && t["table_name"].is_string() &&
          text::UnicodeEqualFold(t["table_name"].get<std::string>(), table))
        return ToolResult{.Success = true, .Data = std::move(t), .Metadata = Json{{"data_source_name", *name}}};
    }
    return failed("表 " + text::Quote(table) + " 不存在于数据源 " + text::Quote(*name));
  }

 private:
  std::shared_ptr<datasource::DataCatalogService> catalog_;
  std::shared_ptr<datasource::DataSourceService> dataSources_;
  std::string defaultName_;
  log::Logger logger_;
  ParameterSchema schema_{.Properties = {{"data_source_id", kDataSourceID},
                                         {"table", {.Type = "string", .Description = "要查询结构的表名"}}},
                          .Required = {"table"}};
};

// Works in two steps: the RAG service gathers context for the question from the catalog, and the
// text-to-SQL service writes the statement from it. Execute hands the SQL back without running it.
class nlqToSQLTool final : public Tool {
 public:
  nlqToSQLTool(std::shared_ptr<nlq::Text2SQLService> text2sql, std::shared_ptr<nlq::RAGService> rag,
               std::shared_ptr<datasource::DataCatalogService> catalog,
               std::shared_ptr<datasource::DataSourceService> dataSources, std::string defaultName, log::Logger logger)
      : text2sql_(std::move(text2sql)),
        rag_(std::move(rag)),
        catalog_(std::move(catalog)),
        dataSources_(std::move(dataSources)),
        defaultName_(std::move(defaultName)),
        logger_(std::move(logger)) {}
  std::string Name() const override { return "nlq_to_sql"; }
  std::string Description() const override { return "将自然语言问题转换为 SQL 查询语句（内部工具，供 Agent 调用）。"; }
  bool IsDangerous() const override { return false; }
  const ParameterSchema* Parameters() const override { return &schema_; }
  Result<ToolResult> Execute(const ctx::Context& c, const Json& input) const override {
    const std::string question(text::TrimSpace(inputString(input, "question")));
    if (question.empty()) return failed("参数 question 不能为空");
    auto name = resolveDataSourceName(c, dataSources_.get(), input, defaultName_);
    if (!name) return failed(ErrorText(name.error()));
    auto context = rag_->RetrieveContext(c, question, *name, catalog_.get());
    if (!context) return failed("RAG 检索失败: " + ErrorText(context.error()));
    auto sql = text2sql_->GenerateSQL(c, question, *context, *name);
    if (!sql) return failed("SQL 生成失败: " + ErrorText(sql.error()));
    // The source name stands beside the SQL in Data, not in Metadata as in the two tools above, so
    // it belongs to the answer itself.
    return ToolResult{.Success = true,
                      .Data = Json{{"sql", sql->SQL}, {"explanation", sql->Explanation}, {"data_source_name", *name}}};
  }

 private:
  std::shared_ptr<nlq::Text2SQLService> text2sql_;
  std::shared_ptr<nlq::RAGService> rag_;
  std::shared_ptr<datasource::DataCatalogService> catalog_;
  std::shared_ptr<datasource::DataSourceService> dataSources_;
  std::string defaultName_;
  log::Logger logger_;
  ParameterSchema schema_{.Properties = {{"question", {.Type = "string", .Description = "自然语言问题描述"}},
                                         {"data_source_id", kDataSourceID}},
                          .Required = {"question"}};
};

// The one tool here that writes business data, hence IsDangerous. builtinDefinition recognises it
// by its name, so a rename has to be made there too.
class executeCaldrinActionTool final : public Tool {
 public:
  executeCaldrinActionTool(std::shared_ptr<oag::Client> client, log::Logger logger)
      : client_(std::move(client)), logger_(std::move(logger)) {}
  std::string Name() const override { return "execute_caldrin_action"; }
  std::string Description() const override {
    return "执行 Caldrin 本体对象动作（写真实业务数据，带幂等与审计）。对带乐观锁的 modify 动作（如 "
           "update_inventory/update_order_status），执行前先查询目标对象当前 updated_at，并作为 "
           "params.expected_updated_at 传入；若返回 409 ACTION_CONFLICT，表示目标行已被其他操作修改，请重新查询最新 "
           "updated_at 后重试。";
  }
  bool IsDangerous() const override { return true; }
  const ParameterSchema* Parameters() const override { return &schema_; }
  Result<ToolResult> Execute(const ctx::Context& c, const Json& input) const override {
    if (!client_) return failed("OAG 未启用");
    const std::string action(text::TrimSpace(inputString(input, "action_name")));
    if (action.empty()) return failed("参数 action_name 不能为空");
    // Stands in for missing keys. It must outlive each reference that the lambda below returns.
    const Json none(nullptr);
    // Both branches are const Json lvalues, so the result refers to input or to none and never to
    // a temporary. The contains test comes first because a lookup in a const object cannot add a
    // missing key.
    auto at = [&](const char* key) -> const Json& {
      return input.is_object() && input.contains(key) ? input[key] : none;
    };
    // toUint gives 0 for a missing or unreadable value as well, so one test covers these and an
    // explicit 0.
    const uint64_t type = toUint(at("object_type_id"));
    if (type == 0) return failed("参数 object_type_id 不能为空");
    oag::ActionExecuteRequest req;
    req.action_name = action;
    req.object_type_id = type;
    // Anything but an object, such as a list or a text, is replaced by an empty object rather than
    // refused.
    req.params = at("params").is_object() ? at("params") : Json::object();
    req.mode = inputString(input, "mode");
    // Must stay equal to the default that schema_ tells the caller.
    if (req.mode.empty()) req.mode = "VALIDATE_AND_EXECUTE";
    // A key given by the caller is passed on unchanged. Without one each call gets a new UUID, so
    // two such calls carry different keys and do not count as a repeat of each other.
    req.idempotency_key = inputString(input, "idempotency_key");
    if (req.idempotency_key.empty()) req.idempotency_key = util::NewUUID();
    // Built before the call so that a failure returns the key too; the caller can then repeat the
    // action under the same key.
    Json meta{{"idempotency_key", req.idempotency_key}};
    auto res = client_->ExecuteAction(c, action, req);
    if (!res) return failed(ErrorText(res.error()), std::move(meta));
    return ToolResult{.Success = true, .Data = oag::ToJson(*res), .Metadata = std::move(meta)};
  }

 private:
  // May be null when the service is not configured; Execute then refuses before reading the input.
  std::shared_ptr<oag::Client> client_;
  log::Logger logger_;
  ParameterSchema schema_{
      .Properties =
          {{"action_name", {.Type = "string", .Description = "要执行的 Caldrin 本体动作名（如 update_order_status）"}},
           {"object_type_id", {.Type = "integer", .Description = "目标对象类型 ID"}},
           {"params",
            {.Type = "object",
             .Description = "动作参数对象（按动作定义的参数结构传入）。对带乐观锁的 modify 动作（如 "
                            "update_inventory/update_order_status），须先查询目标对象当前 updated_at 作为 "
                            "expected_updated_at 传入，否则可能 409 ACTION_CONFLICT；冲突时重新查询最新 updated_at 后重试。"}},
           {"idempotency_key", {.Type = "string", .Description = "幂等键（缺省自动生成 UUID，用于防止重复执行同一动作）"}},
           {"mode",
            {.Type = "string",
             .Description = "执行模式：VALIDATE 仅校验 / RUN 执行 / ASYNC 异步执行 / VALIDATE_AND_EXECUTE 校验并执行",
             .Default = Json("VALIDATE_AND_EXECUTE"),
             .Enum = {"VALIDATE", "RUN", "ASYNC", "VALIDATE_AND_EXECUTE"}}}},
      .Required = {"action_name", "object_type_id"}};
};

// Built once on first use. It only feeds the schema: docTool passes the product on to the catalog
// without comparing it with this list.
const std::vector<std::string>& productEnum() {
  static const std::vector<std::string> v{"ostrel", "caldrin", "dorvane", "brennic",
                                          "pellory", "cross",   "frontend", "manuals"};
  return v;
}

// Looks up documentation pages. Nothing is required in its input: an empty product or name goes to
// the catalog as it is.
class docTool final : public Tool {
 public:
  docTool(std::string story, std::string manuals, std::string frontend)
      : story_(std::move(story)), manuals_(std::move(manuals)), frontend_(std::move(frontend)) {}
  std::string Name() const override { return "get_doc"; }
  std::string Description() const override {
    return "查询 Vantri Action Platform 的产品文档（场景故事）、角色使用手册与前端页面操作手册，供用户或 Agent "
           "查阅。name 为空时列出该产品所有文档。";
  }
  bool IsDangerous() const override { return false; }
  const ParameterSchema* Parameters() const override { return &schema_; }
  Result<ToolResult> Execute(const ctx::Context&, const Json& input) const override {
    const std::string product(text::TrimSpace(inputString(input, "product")));
    const std::string name(text::TrimSpace(inputString(input, "name")));
    // An unreadable value gives 50, and numbers are pulled into range rather than refused: 5
    // becomes 30 and 500 becomes 100.
    int64_t maxKB = toInt(input.is_object() && input.contains("max_kb") ? input["max_kb"] : Json(nullptr), 50);
    maxKB = std::clamp<int64_t>(maxKB, 30, 100);
    docs::Roots roots{story_, manuals_, frontend_};
    // Roots are searched for only when all three are unset. With just one configured, the other
    // two stay empty and are passed on so.
    if (roots.story.empty() && roots.manuals.empty() && roots.frontend.empty()) {
      auto r = docs::ResolveRoots();
      if (!r) return failed(ErrorText(r.error()));
      roots = *r;
    }
    // Built anew on each call, so the tool holds no catalog state between calls.
    auto cat = docs::NewCatalog(roots.story, roots.manuals, roots.frontend);
    if (!cat) return failed(ErrorText(cat.error()));
    auto page = cat->Find(product, name, maxKB);
    if (!page) return failed(ErrorText(page.error()));
    return ToolResult{.Success = true, .Data = std::move(*page)};
  }

 private:
  std::string story_, manuals_, frontend_;
  ParameterSchema schema_{
      .Properties = {{"name",
                      {.Type = "string",
                       .Description = "文档名（story 主题文件名或中文主题名、manuals 角色名、frontend 前端手册名如 "
                                      "ostrel/chat，支持短名子串匹配）；为空时列出该产品所有文档"}},
                     {"product",
                      {.Type = "string", .Description = "产品/来源名，不传则列出全部来源", .Enum = productEnum()}},
                     {"max_kb",
                      {.Type = "integer",
                       .Description = "正文最大返回长度（KB），默认 50，范围 30~100，超出截断",
                       .Default = Json(50)}}}};
};

}  // namespace

// A value of another type reads as empty, the same as a missing key: {"table": 5} gives "", which
// the tools then report as a missing parameter. The text is not trimmed here.
std::string inputString(const Json& input, const std::string& key) {
  if (!input.is_object() || !input.contains(key) || !input[key].is_string()) return {};
  return input[key].get<std::string>();
}

// Reads an integer from a number or a numeric text: 250 and " 250 " both give 250. Null, booleans,
// lists, objects and text that does not parse give the fallback, so callers need no error path.
int64_t toInt(const Json& v, int64_t fallback) {
  // An exact number is parsed from its own text and not through a double, which could not hold
  // each large integer.
  if (json::IsExactNumber(v)) return text::ParseInt(text::TrimSpace(json::ExactNumberText(v))).value_or(fallback);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  // Fractions are cut towards zero: 12.9 gives 12 and -12.9 gives -12. Infinity and NaN have no
  // integer value and give the fallback.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d >= 9.3e18 || d <= -9.3e18) return fallback;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_string()) return text::ParseInt(text::TrimSpace(v.get<std::string>())).value_or(fallback);
  return fallback;
}

// The unsigned reader for IDs. It has no fallback argument: 0 means "no usable value", so a real
// ID of 0 cannot be told from a missing one.
uint64_t toUint(const Json& v) {
  if (json::IsExactNumber(v)) return text::ParseUint(text::TrimSpace(json::ExactNumberText(v))).value_or(0);
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d >= 1.8e19 || d <= -9.3e18) return 0;
    return d < 0 ? static_cast<uint64_t>(static_cast<int64_t>(std::trunc(d))) : static_cast<uint64_t>(std::trunc(d));
  }
  if (v.is_string()) return text::ParseUint(text::TrimSpace(v.get<std::string>())).value_or(0);
  return 0;
}

// Gives the ID as text, whether it came as a number or a string, so that resolveDataSourceName has
// one form to judge: 7 and "7" both become "7". Other types give an empty text and lead to the
// default source.
std::string dataSourceIDFromInput(const Json& input) {
  if (!input.is_object() || !input.contains("data_source_id")) return {};
  const Json& v = input["data_source_id"];
  if (json::IsExactNumber(v)) return std::string(json::ExactNumberText(v));
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  // Goes through an integer because to_string of a double would give "7.000000" for 7.0, which
  // fails the digit test and would be taken as a name.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && std::fabs(d) < 9.3e18) return std::to_string(static_cast<int64_t>(std::trunc(d)));
  }
  return {};
}

// Builds the database row that describes a built-in tool, with Enabled set to true. ActionRef is
// not filled in.
model::ToolDefinition builtinDefinition(const Tool& tool) {
  model::ToolDefinition row;
  row.Name = tool.Name();
  row.Description = tool.Description();
  // A tool without a schema gets an empty JSON object, so the column holds valid JSON in both
  // cases.
  row.ParametersJSON = tool.Parameters() ? json::Write(ToJson(*tool.Parameters())) : std::string("{}");
  row.IsDangerous = tool.IsDangerous();
  row.Builtin = true;
  row.Enabled = true;
  row.ExecutorType = "function";
  // Decided by name, not by IsDangerous. Another built-in that writes has to be added here, or its
  // row says that it does not.
  row.IsWrite = row.Name == "execute_caldrin_action";
  return row;
}

// Copies the stored switch of each definition row into the registry. If the list cannot be read,
// the error returns before any switch is touched.
Status SyncEnabledFromDB(const ctx::Context& c, const db::Session& db, ToolRegistry& registry) {
  VT_TRY(auto rows, ListDefinitions(c, db));
  for (const auto& row : rows) registry.SetEnabled(row.Name, row.Enabled);
  return {};
}

// Stops at the first failure and names the tool in the error. Tools registered before that point
// stay in the registry.
Status RegisterBuiltins(const Deps& deps, ToolRegistry& registry) {
  const log::Logger logger = deps.Logger ? *deps.Logger : log::Default();
  auto executor = nlq::NewQueryDataExecutor(deps.ConnectorCache, deps.Security, deps.UserStates, deps.Masker, logger,
                                            deps.QueryOptions);
  std::vector<std::shared_ptr<const Tool>> builtins{
      std::make_shared<queryDataTool>(executor, deps.DataSourceSvc, deps.DefaultDataSourceName, logger),
      std::make_shared<getTableSchemaTool>(deps.Catalog, deps.DataSourceSvc, deps.DefaultDataSourceName, logger),
      std::make_shared<nlqToSQLTool>(nlq::NewText2SQLService(deps.LLM, logger), nlq::NewRAGService(logger),
                                     deps.Catalog, deps.DataSourceSvc, deps.DefaultDataSourceName, logger),
      std::make_shared<executeCaldrinActionTool>(deps.OAGClient, logger),
      std::make_shared<docTool>(deps.StoryRoot, deps.ManualsRoot, deps.FrontendRoot),
  };
  for (const auto& tool : builtins) {
    if (auto ok = registry.Register(tool); !ok)
      return Fail(Wrap("注册内置工具 " + tool->Name() + " 失败: ", ok.error()));
    logger.Info("builtin tool registered", {{"tool", tool->Name()}});
  }
  // Without a database the tools live in the registry alone: no rows, no stored switches, and
  // still a success.
  if (!deps.DB) return {};
  const ctx::Context c = ctx::Background();
  // The columns named to UpsertDefinition for refreshing. enabled is left out on purpose:
  // builtinDefinition sets it to true each time, and naming it here would put that over a switch
  // stored as off. A column that should follow the code has to be listed.
  static const std::vector<std::string> kRefreshed{"description", "parameters_json", "is_dangerous", "executor_type"};
  for (const auto& tool : builtins) {
    model::ToolDefinition row = builtinDefinition(*tool);
    // Runs before the upsert so that a refused definition is not stored. The validator may be
    // null; the check then passes.
    if (auto ok = ValidateToolDefinitionActionRef(c, deps.ActionRefValidator.get(), &logger, row.Name, row.IsWrite,
                                                  row.ActionRef);
        !ok)
      return Fail(Wrap("内置工具 " + row.Name + " Action 强一致校验失败: ", ok.error()));
    if (auto ok = UpsertDefinition(c, deps.DB, row, kRefreshed); !ok)
      return Fail(Wrap("upsert tool_definitions " + row.Name + " 失败: ", ok.error()));
  }
  // Comes after the upserts, so that rows added for new tools are in the list that is read.
  if (auto ok = SyncEnabledFromDB(c, deps.DB, registry); !ok) return Fail(Wrap("同步工具启用状态失败: ", ok.error()));
  // Every run reads its tool's row: a switch made on another instance holds.
  registry.UseStore(deps.DB);
  return {};
}

}  // namespace vantri::ostrel::tools
