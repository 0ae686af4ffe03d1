#include "platform/datasource/metadata_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/datasource/errors.h"

namespace vantri::datasource {

using detail::InternalError;

namespace {

constexpr const char* kNotConfigured =
    "LLM 服务未配置，无法 AI 生成表/列描述；请先配置 llm（config.yaml 或环境变量）并重启服务，或不勾选「AI "
    "生成描述」后重新导入";

vantri::Error notConfigured(const log::Logger& logger, const ctx::Context& ctx) {
  logger.Error(ctx, "AI 生成描述被请求但 LLM 服务未装配（nil），元数据导入降级为明确报错");
  return ierr::New(ierr::ErrInvalidRequest, kNotConfigured);
}

std::string textOf(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool boolOf(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

const Json* textMember(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? &*it : nullptr;
}

const Json& columnsOf(const Json& table) {
  static const Json kEmpty = Json::array();
  auto it = table.find("columns");
  return it != table.end() && it->is_array() ? *it : kEmpty;
}

// The name quoted for the dialect, a quote inside doubled.
std::string quoteIdent(const std::string& dialect, const std::string& name) {
  const char q = dialect == "mysql" ? '`' : '"';
  std::string out(1, q);
  for (char c : name) {
    out += c;
    if (c == q) out += q;
  }
  out += q;
  return out;
}

// The first model table of exactly that name.
const Json* findTableInLLMResponse(const std::vector<Json>& model_tables, const std::string& name) {
  for (const auto& t : model_tables) {
    if (t.is_object() && textOf(t, "table_name") == name && textMember(t, "table_name")) return &t;
  }
  return nullptr;
}

const Json* findColumnInLLMResponse(const Json* model_table, const std::string& name) {
  if (!model_table) return nullptr;
  for (const auto& c : columnsOf(*model_table)) {
    if (c.is_object() && textMember(c, "column_name") && c["column_name"].get<std::string>() == name) return &c;
  }
  return nullptr;
}

bool emptyOpt(const std::optional<std::string>& v) { return !v || v->empty(); }

}  // namespace

std::string stripJSONFences(std::string_view text) {
  auto trim = [](std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return std::string_view();
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
  };
  std::string_view s = trim(text);
  if (s.starts_with("```json")) s.remove_prefix(7);
  if (s.ends_with("```")) s.remove_suffix(3);
  return std::string(trim(s));
}

std::string constructJsonLlmPrompt(const std::string& source_name, const std::vector<Json>& table_inputs) {
  const json::WriteOptions indented{.sort_keys = true, .indent = 2};
  Json example = Json{
      {"tables",
       Json::array({Json{
           {"table_name", "example_table_name"},
           {"description", "A concise description of what this table represents and its main purpose."},
           {"selection_logic", "Explain when this table should be used in a query."},
           {"columns", Json::array({Json{{"column_name", "example_column_name"},
                                         {"data_type", "VARCHAR"},
                                         {"column_type", "DIMENSION | METRIC"},
                                         {"description", "A clear description of the column's content and meaning."},
                                         {"synonyms", "comma,separated,list,of,alternative,names"}}})}}})}};
  Json inputs = Json::array();
  for (const auto& t : table_inputs) inputs.push_back(t);
  const std::vector<std::string> parts = {
      fmt::format("You are an expert data analyst assistant. Your task is to generate comprehensive metadata "
                  "(descriptions, selection logic, synonyms) for tables and columns in the '{}' database.",
                  source_name),
      "Analyze the provided table schemas, column details, and sample data. For each table and column, provide a "
      "clear, concise, and business-friendly description.",
      "For tables, also provide 'selection_logic' which explains when this table should be used in a query.",
      "For columns, suggest a 'column_type' (either 'DIMENSION' for categorical/descriptive data or 'METRIC' for "
      "numerical/aggregatable data) and a comma-separated list of 'synonyms'.",
      "Your output MUST be a JSON object, strictly following this structure:",
      "```json\n" + json::Write(example, indented) + "\n```",
      "Here is the database schema and sample data:",
      "<schema_data>\n" + json::Write(inputs, indented) + "\n</schema_data>",
      "Please generate the metadata in the specified JSON format. Ensure all fields are populated accurately based "
      "on the provided information.",
  };
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

metadataGenerationServiceImpl::metadataGenerationServiceImpl(
    std::shared_ptr<repository::TableSchemaRepository> tables,
    std::shared_ptr<repository::ColumnSchemaRepository> columns, std::shared_ptr<TextGenerationService> llm,
    std::shared_ptr<DataSourceService> data_sources, std::shared_ptr<config::Config> cfg, log::Logger logger,
    std::shared_ptr<ConnectorCacheService> cache)
    : tables_(std::move(tables)),
      columns_(std::move(columns)),
      llm_(std::move(llm)),
      data_sources_(std::move(data_sources)),
      cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      cache_(std::move(cache)) {}

std::shared_ptr<metadataGenerationServiceImpl> NewMetadataGenerationService(
    db::Database db, std::shared_ptr<TextGenerationService> llm, std::shared_ptr<DataSourceService> data_sources,
    std::shared_ptr<config::Config> cfg, std::shared_ptr<ConnectorCacheService> cache) {
  return std::make_shared<metadataGenerationServiceImpl>(
      repository::NewTableSchemaRepository(db), repository::NewColumnSchemaRepository(db), std::move(llm),
      std::move(data_sources), std::move(cfg), log::Default(), std::move(cache));
}

Result<Json> metadataGenerationServiceImpl::GenerateMetadataFromDataSource(const ctx::Context& ctx, uint64_t id,
                                                                           bool regenerate_all,
                                                                           bool ai_generate_descriptions,
                                                                           bool prune_stale) {
  if (ai_generate_descriptions && !llm_) return Fail(notConfigured(logger_, ctx));
  logger_.Info(ctx, "Starting metadata generation for data source", {{"id", id}, {"regenerate_all", regenerate_all}});
  VT_TRY(auto ds, data_sources_->GetDataSourceByID(ctx, id));
  auto conn = cache_->GetConnector(ctx, ds.Name);
  if (!conn) {
    logger_.Error(ctx, "Failed to create connector for metadata generation", {{"error", ErrorText(conn.error())}});
    vantri::Error cause = conn.error()->Unwrap() ? conn.error()->Unwrap() : conn.error();
    std::string cause_text = ErrorText(cause);
    std::string lower = cause_text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("unsupported data source type") != std::string::npos)
      return Fail(ierr::New(ierr::ErrInvalidRequest, cause_text));
    return Fail(InternalError("Failed to generate metadata", conn.error()));
  }
  if (auto s = (*conn)->TestConnection(ctx); !s) {
    logger_.Error(ctx, "Failed to connect to data source for metadata generation",
                  {{"error", ErrorText(s.error())}, {"name", ds.Name}});
    return Fail(ierr::New(ierr::ErrInvalidRequest, "Failed to connect to data source: " + ErrorText(s.error())));
  }
  auto live = (*conn)->GetTableSchemas(ctx);
  if (!live) {
    logger_.Error(ctx, "Failed to get external table schemas", {{"error", ErrorText(live.error())}});
    return Fail(InternalError("Failed to generate metadata", live.error()));
  }
  return ImportMetadataFromDataSource(ctx, id, ai_generate_descriptions, regenerate_all, prune_stale,
                                      modelSchemasToMaps(*live));
}

Result<std::vector<Json>> metadataGenerationServiceImpl::collectLLMInputData(const ctx::Context& ctx,
                                                                             connector::Connector& conn,
                                                                             const std::vector<Json>& live_tables) {
  std::vector<Json> out;
  size_t total = 0;
  const std::string dialect = conn.Dialect();
  for (const auto& t : live_tables) {
    const std::string name = textOf(t, "table_name");
    Json samples = Json::array();
    auto res = conn.ExecuteSQL(ctx, "SELECT * FROM " + quoteIdent(dialect, name) + " LIMIT 10");
    if (!res) {
      logger_.Warn(ctx, "Could not fetch sample data for table", {{"table_name", name}, {"error", ErrorText(res.error())}});
    } else if (res->Rows) {
      if (sample_guard_) {
        auto guarded = sample_guard_(ctx, name, *res);
        if (!guarded) {
          logger_.Error(ctx, "Sample data could not be guarded", {{"table_name", name}, {"error", ErrorText(guarded.error())}});
          return Fail(InternalError("Failed to prepare sample data for table " + name, guarded.error()));
        }
        res->Rows = std::move(*guarded);
      }
      for (const auto& row : *res->Rows) {
        Json obj = Json::object();
        for (size_t i = 0; i < row.size() && i < res->Columns.size(); ++i) obj[res->Columns[i]] = row[i];
        samples.push_back(std::move(obj));
      }
    }
    const size_t len = json::Write(samples).size();
    if (total + len > kSampleDataBudget) {
      logger_.Warn(ctx, "Skipping sample data for table due to size limit", {{"table_name", name}});
      samples = Json::array();
    } else {
      total += len;
    }
    out.push_back(Json{{"table_name", name}, {"sample_data", std::move(samples)}, {"columns", columnsOf(t)}});
  }
  return out;
}

Result<Json> metadataGenerationServiceImpl::ImportMetadataFromDataSource(const ctx::Context& ctx, uint64_t id,
                                                                         bool ai_generate_descriptions,
                                                                         bool regenerate_all, bool prune_stale,
                                                                         const std::vector<Json>& live_tables) {
  logger_.Info(ctx, "Starting metadata import", {{"data_source_id", id},
                                                 {"ai_generate_descriptions", ai_generate_descriptions},
                                                 {"regenerate_all", regenerate_all}});
  if (ai_generate_descriptions && !llm_) return Fail(notConfigured(logger_, ctx));
  VT_TRY(auto ds, data_sources_->GetDataSourceByID(ctx, id));
  auto conn = cache_->GetConnector(ctx, ds.Name);
  if (!conn) {
    logger_.Error(ctx, "Failed to create connector for import", {{"error", ErrorText(conn.error())}});
    return Fail(InternalError("Failed to import metadata", conn.error()));
  }

  std::vector<Json> model_tables;
  if (ai_generate_descriptions) {
    VT_TRY(const auto inputs, collectLLMInputData(ctx, **conn, live_tables));
    for (const auto& input : inputs) {
      const std::string table = textOf(input, "table_name");
      const std::string prompt = constructJsonLlmPrompt(ds.Name, {input});
      std::optional<Json> answer;
      std::string last_error;
      for (int attempt = 1; attempt <= 2 && !answer; ++attempt) {
        logger_.Info(ctx, "Sending prompt to LLM",
                     {{"table_name", table}, {"prompt_len", prompt.size()}, {"attempt", attempt}});
        auto raw = llm_->GenerateText(ctx, prompt, "metadata_generation");
        if (!raw) {
          logger_.Error(ctx, "Error calling LLM for metadata generation",
                        {{"table_name", table}, {"error", ErrorText(raw.error())}});
          last_error = "Error calling LLM: " + ErrorText(raw.error());
          continue;
        }
        auto parsed = json::Parse(stripJSONFences(*raw));
        if (parsed && parsed->is_object()) {
          answer = std::move(*parsed);
          break;
        }
        const std::string why = parsed ? "not a JSON object" : ErrorText(parsed.error());
        logger_.Error(ctx, "LLM response was not valid JSON", {{"table_name", table}, {"error", why}});
        logger_.Warn(ctx, "LLM raw response head", {{"table_name", table}, {"head", raw->substr(0, 300)}});
        last_error = "LLM response was not valid JSON: " + why;
      }
      if (!answer) return Fail(ierr::New(ierr::ErrInvalidRequest, fmt::format("table {}: {}", table, last_error)));
      if (auto it = answer->find("tables"); it != answer->end() && it->is_array()) {
        for (const auto& t : *it) {
          if (t.is_object()) model_tables.push_back(t);
        }
      }
    }
  }

  stats st;
  VT_CHECK(updateDatabaseMetadata(ctx, id, live_tables, model_tables, ai_generate_descriptions, regenerate_all,
                                  prune_stale, st));
  std::string message = fmt::format(
      "Metadata import complete. Created {} tables and {} columns. Updated {} tables and {} columns.",
      st.createdTables, st.createdColumns, st.updatedTables, st.updatedColumns);
  if (st.deletedTables > 0 || st.deletedColumns > 0) {
    message += fmt::format(" Deleted {} stale tables and {} stale columns.", st.deletedTables, st.deletedColumns);
  }
  logger_.Info(ctx, message);
  return Json{{"status", "success"},
              {"message", message},
              {"deletedTables", st.deletedTables},
              {"deletedColumns", st.deletedColumns}};
}

Status metadataGenerationServiceImpl::updateDatabaseMetadata(const ctx::Context& ctx, uint64_t id,
                                                             const std::vector<Json>& live_tables,
                                                             const std::vector<Json>& model_tables,
                                                             bool ai_generate_descriptions, bool regenerate_all,
                                                             bool prune_stale, stats& st) {
  for (const auto& live : live_tables) {
    const std::string name = textOf(live, "table_name");
    auto found = tables_->GetByNameAndDataSourceID(ctx, id, name);
    if (!found) return Fail(InternalError("Failed to query table schema", found.error()));
    model::TableSchema table;
    if (*found) {
      table = std::move(**found);
    } else {
      table.DataSourceID = id;
      table.TableName = name;
      if (auto s = tables_->Create(ctx, table); !s) return Fail(InternalError("Failed to create table schema", s.error()));
      ++st.createdTables;
    }

    const Json* model_table = ai_generate_descriptions ? findTableInLLMResponse(model_tables, name) : nullptr;
    if (model_table) {
      if (const Json* d = textMember(*model_table, "description"); d && (regenerate_all || emptyOpt(table.Description)))
        table.Description = d->get<std::string>();
      if (const Json* s = textMember(*model_table, "selection_logic");
          s && (regenerate_all || table.SelectionLogic.empty()))
        table.SelectionLogic = s->get<std::string>();
    }
    if (auto s = tables_->Update(ctx, table); !s) return Fail(InternalError("Failed to update table schema", s.error()));
    ++st.updatedTables;

    for (const auto& live_col : columnsOf(live)) {
      if (!live_col.is_object()) continue;
      const std::string col_name = textOf(live_col, "column_name");
      auto col_found = columns_->GetByNameAndTableSchemaID(ctx, table.ID, col_name);
      if (!col_found) return Fail(InternalError("Failed to query column schema", col_found.error()));
      model::ColumnSchema col;
      if (*col_found) {
        col = std::move(**col_found);
      } else {
        col.TableSchemaID = table.ID;
        col.ColumnName = col_name;
        col.DataType = textOf(live_col, "data_type");
        col.IsNullable = boolOf(live_col, "is_nullable");
        col.IsPrimaryKey = boolOf(live_col, "primary_key");
        if (const Json* dv = textMember(live_col, "default_value")) col.DefaultValue = dv->get<std::string>();
        col.ColumnType = "DIMENSION";
        if (auto s = columns_->Create(ctx, col); !s)
          return Fail(InternalError("Failed to create column schema", s.error()));
        ++st.createdColumns;
      }
      if (const Json* m = findColumnInLLMResponse(model_table, col_name)) {
        if (const Json* d = textMember(*m, "description"); d && (regenerate_all || emptyOpt(col.Description)))
          col.Description = d->get<std::string>();
        if (const Json* s = textMember(*m, "synonyms"); s && (regenerate_all || emptyOpt(col.Synonyms)))
          col.Synonyms = s->get<std::string>();
        if (const Json* t = textMember(*m, "column_type");
            t && (regenerate_all || (col.ColumnType && *col.ColumnType == "DIMENSION")))
          col.ColumnType = t->get<std::string>();
      }
      if (auto s = columns_->Update(ctx, col); !s)
        return Fail(InternalError("Failed to update column schema", s.error()));
      ++st.updatedColumns;
    }
  }
  if (prune_stale) VT_CHECK(pruneStaleMetadata(ctx, id, live_tables, st));
  return {};
}

Status metadataGenerationServiceImpl::pruneStaleMetadata(const ctx::Context& ctx, uint64_t id,
                                                         const std::vector<Json>& live_tables, stats& st) {
  std::map<std::string, std::set<std::string>> live_set;
  for (const auto& t : live_tables) {
    auto& cols = live_set[textOf(t, "table_name")];
    for (const auto& c : columnsOf(t)) {
      if (c.is_object()) cols.insert(textOf(c, "column_name"));
    }
  }
  auto stored = tables_->GetByDataSourceID(ctx, id);
  if (!stored) return Fail(InternalError("Failed to retrieve table schemas", stored.error()));
  for (const auto& table : *stored) {
    auto cols = columns_->GetByTableSchemaID(ctx, table.ID);
    if (!cols) return Fail(InternalError("Failed to get columns for table during prune", cols.error()));
    auto live = live_set.find(table.TableName);
    if (live != live_set.end()) {
      for (const auto& c : *cols) {
        if (live->second.contains(c.ColumnName)) continue;
        if (auto s = columns_->Delete(ctx, c.ID); !s)
          return Fail(InternalError("Failed to delete stale column schema", s.error()));
        logger_.Info(ctx, "Pruned stale column metadata",
                     {{"data_source_id", id}, {"table_name", table.TableName}, {"column_name", c.ColumnName}});
        ++st.deletedColumns;
      }
      continue;
    }
    for (const auto& c : *cols) {
      if (auto s = columns_->Delete(ctx, c.ID); !s)
        return Fail(InternalError("Failed to delete stale column schema", s.error()));
      ++st.deletedColumns;
    }
    if (auto s = tables_->Delete(ctx, table.ID); !s)
      return Fail(InternalError("Failed to delete stale table schema", s.error()));
    logger_.Info(ctx, "Pruned stale table metadata",
                 {{"data_source_id", id}, {"table_name", table.TableName}, {"columns", cols->size()}});
    ++st.deletedTables;
  }
  return {};
}

Result<Json> metadataGenerationServiceImpl::DeleteAllMetadataForDataSource(const ctx::Context& ctx, uint64_t id) {
  logger_.Info(ctx, "Starting to delete all metadata for data source", {{"id", id}});
  auto tables = tables_->GetByDataSourceID(ctx, id);
  if (!tables) return Fail(InternalError("Failed to retrieve table schemas", tables.error()));
  int64_t n_tables = 0, n_columns = 0;
  for (const auto& t : *tables) {
    auto cols = columns_->GetByTableSchemaID(ctx, t.ID);
    if (!cols) return Fail(InternalError("Failed to get columns for table during deletion", cols.error()));
    for (const auto& c : *cols) {
      if (auto s = columns_->Delete(ctx, c.ID); !s) return Fail(InternalError("Failed to delete column schema", s.error()));
      ++n_columns;
    }
    if (auto s = tables_->Delete(ctx, t.ID); !s) return Fail(InternalError("Failed to delete table schema", s.error()));
    ++n_tables;
  }
  std::string message = fmt::format("Deleted {} tables and {} columns for data source ID {}.", n_tables, n_columns, id);
  logger_.Info(ctx, message);
  return Json{{"status", "success"}, {"message", message}};
}

}  // namespace vantri::datasource
