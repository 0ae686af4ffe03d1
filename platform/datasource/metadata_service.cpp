/*
 * Imports the tables and columns of a connected data source into the stored catalogue, with
 * descriptions from a language model on request. GenerateMetadataFromDataSource reads the live
 * schema through a cached connector and hands it to ImportMetadataFromDataSource, which can also
 * be called directly with a schema. That method gathers samples and asks the model, one prompt per
 * table, and only then opens a transaction, so the data-source row is not locked while the model
 * answers. Inside it, storedCatalogue holds the stored rows, new columns are inserted, and pruning
 * comes last. DeleteAllMetadataForDataSource is separate and goes through the repositories.
 */
#include "platform/datasource/metadata_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "platform/datasource/errors.h"
#include "platform/db/columns.h"
#include "platform/db/crud.h"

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

// A missing key, a null and a value of another type all give the empty string. Where an absent
// value must be told from an empty one, use textMember.
std::string textOf(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool boolOf(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

// The pointer leads into m, so it is valid only while m lives and is not changed. Null means that
// there is no text to take over; an empty string is still a text.
const Json* textMember(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? &*it : nullptr;
}

// Returns a reference, either into the table or to one shared empty array, so that callers can
// loop without a check. Do not pass a temporary: the reference would outlive it.
const Json& columnsOf(const Json& table) {
  static const Json kEmpty = Json::array();
  auto it = table.find("columns");
  return it != table.end() && it->is_array() ? *it : kEmpty;
}

// The name quoted for the dialect, a quote inside doubled.
std::string quoteIdent(const std::string& dialect, const std::string& name) {
  // MySQL quotes names with a backtick, the other dialects with a double quote. Example for the
  // latter: the name a"b comes out as "a""b", so the inner quote does not end the identifier.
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
    // The textMember test is needed beside the comparison: textOf gives an empty string for a
    // missing name, which would otherwise match a live table whose name is empty too.
    if (t.is_object() && textOf(t, "table_name") == name && textMember(t, "table_name")) return &t;
  }
  return nullptr;
}

// Takes the result of findTableInLLMResponse as it is: with a null table there is no column
// either, so the caller need not check. As for tables, the first entry with the exact name wins.
const Json* findColumnInLLMResponse(const Json* model_table, const std::string& name) {
  if (!model_table) return nullptr;
  for (const auto& c : columnsOf(*model_table)) {
    if (c.is_object() && textMember(c, "column_name") && c["column_name"].get<std::string>() == name) return &c;
  }
  return nullptr;
}

// A stored empty string counts as no text, so a later import may still fill it.
bool emptyOpt(const std::optional<std::string>& v) { return !v || v->empty(); }

// The model's texts of a table taken over: where none is stored, or all of
// them with regenerate_all.
void applyModelTable(const Json* model_table, bool regenerate_all, model::TableSchema& table) {
  // Null means that the model was not asked or gave no entry of this name; the row then stays as
  // it is, even with regenerate_all.
  if (!model_table) return;
  // With regenerate_all the model's text replaces the stored one even if it is empty. Without it,
  // a stored "Orders by day" stays and only a missing or empty description is filled.
  if (const Json* d = textMember(*model_table, "description"); d && (regenerate_all || emptyOpt(table.Description)))
    table.Description = d->get<std::string>();
  if (const Json* s = textMember(*model_table, "selection_logic");
      s && (regenerate_all || table.SelectionLogic.empty()))
    table.SelectionLogic = s->get<std::string>();
}

// As applyModelTable for a column; its type only over "DIMENSION".
void applyModelColumn(const Json* model_col, bool regenerate_all, model::ColumnSchema& col) {
  if (!model_col) return;
  if (const Json* d = textMember(*model_col, "description"); d && (regenerate_all || emptyOpt(col.Description)))
    col.Description = d->get<std::string>();
  if (const Json* s = textMember(*model_col, "synonyms"); s && (regenerate_all || emptyOpt(col.Synonyms)))
    col.Synonyms = s->get<std::string>();
  // DIMENSION is the value new columns start with, so it is treated as not yet decided. Without
  // regenerate_all a stored METRIC stays, whatever the model says, and so does a column without a
  // type.
  if (const Json* t = textMember(*model_col, "column_type");
      t && (regenerate_all || (col.ColumnType && *col.ColumnType == "DIMENSION")))
    col.ColumnType = t->get<std::string>();
}

// Writes what the import changed of a stored row (and its update time).
template <class T>
Status updateChanged(const ctx::Context& ctx, const db::Tx& tx, const T& before, T& after) {
  VT_TRY(auto n, db::UpdateChanged(ctx, tx, before, after));
  // An update that reached no row becomes an error, so the import rolls back instead of counting a
  // row that is no longer there.
  if (n == 0) return Fail(db::ErrNoRows());
  return {};
}

}  // namespace

// The stored catalogue of one data source as the import's transaction sees
// it, kept in step with the import's own writes, so that each row is read
// once and the new columns go in together. A name matches the stored row of
// exactly that name; on MySQL, whose comparisons ignore letter case, a name
// without one is also looked up in the database, which may find a row under
// another spelling.
class metadataGenerationServiceImpl::storedCatalogue {
 public:
  // The catalogue hands out pointers to these entries and to their columns. Both are kept in
  // deques, whose elements stay at their address when more are added at the end; a vector would
  // move them and leave the pointers dangling.
  struct table {
    model::TableSchema row;
    bool columns_read = false;  // a table stored before the import: its columns are read when first needed
    std::deque<model::ColumnSchema> columns;  // in ID order
    // Points into columns, so an entry of columns must not be removed or moved while this map is
    // in use.
    std::unordered_map<std::string, model::ColumnSchema*> by_name;
  };

  // The context and the transaction are held by reference, so the catalogue must not outlive the
  // transaction it was made in. exact_ is false on MySQL only and switches on the extra lookups
  // there.
  storedCatalogue(const ctx::Context& ctx, const db::Tx& tx, uint64_t data_source_id)
      : ctx_(ctx), tx_(tx), data_source_id_(data_source_id), exact_(tx.GetDialect() != db::Dialect::MySQL) {}

  // Has to run once, before the first FindTable. Without it, stored tables would look new where
  // lookups are exact, and the import would insert them again.
  Status ReadTables() {
    auto rows = db::Find<model::TableSchema>(ctx_, tx_, "data_source_id = ?", {data_source_id_}, {.order_by = "id"});
    if (!rows) return Fail(InternalError("Failed to query table schema", rows.error()));
    for (auto& row : *rows) addTable(std::move(row), false);
    return {};
  }

  // The stored table of that name, or null.
  Result<table*> FindTable(const std::string& name) {
    // The map knows exact spellings only. If Orders is stored and orders is asked for, the map has
    // no entry: the other dialects answer null and the caller creates a second table, while MySQL
    // goes on to the query below.
    if (auto it = tables_by_name_.find(name); it != tables_by_name_.end()) return it->second;
    if (exact_) return nullptr;
    auto found = db::First<model::TableSchema>(ctx_, tx_, "data_source_id = ? AND table_name = ?",
                                               {data_source_id_, name});
    if (!found) return Fail(InternalError("Failed to query table schema", found.error()));
    if (!*found) return nullptr;
    // The row found is usually held already under its other spelling. Returning that entry keeps
    // one copy per row, so later changes build on earlier ones.
    for (auto& t : tables_) {
      if (t.row.ID == (*found)->ID) return &t;
    }
    return &addTable(std::move(**found), false);
  }

  // A table the import has just inserted: it has no columns yet.
  table& AddTable(model::TableSchema row) { return addTable(std::move(row), true); }

  Status ReadColumns(table& t, const char* failure) {
    // The flag keeps rows from being added twice. It is true from the start for a table the import
    // inserted, which therefore costs no query. The failure text is a parameter because the import
    // and the pruning report this error differently.
    if (t.columns_read) return {};
    auto rows = db::Find<model::ColumnSchema>(ctx_, tx_, "table_schema_id = ?", {t.row.ID}, {.order_by = "id"});
    if (!rows) return Fail(InternalError(failure, rows.error()));
    for (auto& row : *rows) addColumn(t, std::move(row));
    t.columns_read = true;
    return {};
  }

  // The column of that name in the table (ID 0 while not inserted), or null.
  Result<model::ColumnSchema*> FindColumn(table& t, const std::string& name) {
    // Must come before the lookup: with the columns unread, by_name is empty and each stored
    // column would look new.
    VT_CHECK(ReadColumns(t, "Failed to query column schema"));
    if (auto it = t.by_name.find(name); it != t.by_name.end()) return it->second;
    if (exact_) return nullptr;
    auto found = db::First<model::ColumnSchema>(ctx_, tx_, "table_schema_id = ? AND column_name = ?",
                                                {t.row.ID, name});
    if (!found) return Fail(InternalError("Failed to query column schema", found.error()));
    if (!*found) return nullptr;
    for (auto& c : t.columns) {
      if (c.ID == (*found)->ID) return &c;
    }
    return &addColumn(t, std::move(**found));
  }

  // A new column of the table; it is inserted with the others by
  // InsertNewColumns, at once where names are looked up in the database.
  Status AddColumn(table& t, model::ColumnSchema row) {
    // Only a pointer is queued. If the live schema names the same column again before the insert,
    // FindColumn returns this entry, and changes made to it still go into the insert.
    new_columns_.push_back(&addColumn(t, std::move(row)));
    // On MySQL the next lookup may ask the database, which cannot find a row that is still waiting
    // here; hence the insert at once.
    return exact_ ? Status() : InsertNewColumns();
  }

  // Inserts the new columns, in as few statements as the database allows.
  Status InsertNewColumns() {
    if (new_columns_.empty()) return {};
    std::vector<model::ColumnSchema> rows;
    rows.reserve(new_columns_.size());
    // InsertMany gets copies in the order of the queue, so that rows[i] belongs to new_columns_[i]
    // afterwards.
    for (const auto* c : new_columns_) rows.push_back(*c);
    if (auto s = db::InsertMany(ctx_, tx_, rows); !s)
      return Fail(InternalError("Failed to create column schema", s.error()));
    // The rows are written back in place, so the cached columns take on what the insert filled in,
    // while the pointers in by_name stay valid. Clearing the queue afterwards keeps a second call
    // from inserting them again.
    for (size_t i = 0; i < rows.size(); ++i) *new_columns_[i] = std::move(rows[i]);
    new_columns_.clear();
    return {};
  }

  // Every table, in ID order.
  std::vector<table*> TablesByID() {
    std::vector<table*> out;
    for (auto& t : tables_) out.push_back(&t);
    // Tables created by the import, or found later by a lookup, are appended to those read by ID,
    // so the order is made here and not taken for granted.
    std::stable_sort(out.begin(), out.end(), [](const table* a, const table* b) { return a->row.ID < b->row.ID; });
    return out;
  }

 private:
  table& addTable(model::TableSchema row, bool columns_read) {
    auto& t = tables_.emplace_back();
    t.row = std::move(row);
    t.columns_read = columns_read;
    // emplace does not replace an entry. If two stored rows have the same name, the first one
    // added stays the one that is found, which after ReadTables is the one with the lower ID.
    tables_by_name_.emplace(t.row.TableName, &t);
    return t;
  }
  model::ColumnSchema& addColumn(table& t, model::ColumnSchema row) {
    auto& c = t.columns.emplace_back(std::move(row));
    t.by_name.emplace(c.ColumnName, &c);
    return c;
  }

  const ctx::Context& ctx_;
  const db::Tx& tx_;
  uint64_t data_source_id_;
  bool exact_;
  std::deque<table> tables_;
  std::unordered_map<std::string, table*> tables_by_name_;
  // Its entries must be inserted before the transaction ends, as nothing else writes them.
  std::vector<model::ColumnSchema*> new_columns_;  // not inserted yet (ID 0)
};

// Models often wrap JSON in a Markdown code fence, which the parser would reject. The outer trim
// lets the fences be found at the very ends, and the last one removes the line breaks next to
// them. A fenced block holding {"tables":[]} comes out as just that object, and text without
// fences is only trimmed.
std::string stripJSONFences(std::string_view text) {
  auto trim = [](std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    // Text of white space only gives an empty view; without this check the substr below would
    // start out of range.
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
  // Sorted keys make the prompt the same for the same input, whatever order the keys were added
  // in.
  const json::WriteOptions indented{.sort_keys = true, .indent = 2};
  // The keys shown to the model are those the import later looks up: table_name, description,
  // selection_logic, columns, column_name, column_type and synonyms. Renaming one here alone would
  // lose its text without an error. data_type is only shown for context; the stored type comes
  // from the live schema.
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
  // Parts are joined by single line breaks, with none at the end.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

metadataGenerationServiceImpl::metadataGenerationServiceImpl(
    db::Database db, std::shared_ptr<TextGenerationService> llm, std::shared_ptr<DataSourceService> data_sources,
    std::shared_ptr<config::Config> cfg, log::Logger logger, std::shared_ptr<ConnectorCacheService> cache)
    : db_(db),
      tables_(repository::NewTableSchemaRepository(db)),
      columns_(repository::NewColumnSchemaRepository(db)),
      llm_(std::move(llm)),
      data_sources_(std::move(data_sources)),
      cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      cache_(std::move(cache)) {}

// Uses the default logger. The sample guard is not among the arguments, so none is passed on here.
std::shared_ptr<metadataGenerationServiceImpl> NewMetadataGenerationService(
    db::Database db, std::shared_ptr<TextGenerationService> llm, std::shared_ptr<DataSourceService> data_sources,
    std::shared_ptr<config::Config> cfg, std::shared_ptr<ConnectorCacheService> cache) {
  return std::make_shared<metadataGenerationServiceImpl>(std::move(db), std::move(llm), std::move(data_sources),
                                                         std::move(cfg), log::Default(), std::move(cache));
}

Result<Json> metadataGenerationServiceImpl::GenerateMetadataFromDataSource(const ctx::Context& ctx, uint64_t id,
                                                                           bool regenerate_all,
                                                                           bool ai_generate_descriptions,
                                                                           bool prune_stale) {
  // Checked first, so that a request that cannot be met fails before a connection is opened.
  if (ai_generate_descriptions && !llm_) return Fail(notConfigured(logger_, ctx));
  logger_.Info(ctx, "Starting metadata generation for data source", {{"id", id}, {"regenerate_all", regenerate_all}});
  VT_TRY(auto ds, data_sources_->GetDataSourceByID(ctx, id));
  auto conn = cache_->GetConnector(ctx, ds.Name);
  if (!conn) {
    logger_.Error(ctx, "Failed to create connector for metadata generation", {{"error", ErrorText(conn.error())}});
    // The inner cause, if there is one, is taken for the text so that the caller reads the plain
    // reason without the wrapper's words. The search below runs on a lower-case copy, while the
    // message keeps its original letters.
    vantri::Error cause = conn.error()->Unwrap() ? conn.error()->Unwrap() : conn.error();
    std::string cause_text = ErrorText(cause);
    std::string lower = cause_text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("unsupported data source type") != std::string::npos)
      return Fail(ierr::New(ierr::ErrInvalidRequest, cause_text));
    // The whole error goes along as the cause here, not just the inner one, so no context is lost.
    return Fail(InternalError("Failed to generate metadata", conn.error()));
  }
  // A connector may come from the cache, so getting one does not show that the server answers now.
  // An unreachable server is reported as an invalid request with its reason, while a schema that
  // cannot be read after this test is an internal error.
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
  // The two flags change places: this method takes regenerate_all before ai_generate_descriptions,
  // the import takes them the other way round. Both are bool, so the compiler would not notice a
  // mix-up.
  return ImportMetadataFromDataSource(ctx, id, ai_generate_descriptions, regenerate_all, prune_stale,
                                      modelSchemasToMaps(*live));
}

Result<std::vector<Json>> metadataGenerationServiceImpl::collectLLMInputData(const ctx::Context& ctx,
                                                                             connector::Connector& conn,
                                                                             const std::vector<Json>& live_tables) {
  std::vector<Json> out;
  // Counts the sample text kept so far, over all tables of this import, although each table later
  // gets its own prompt.
  size_t total = 0;
  const std::string dialect = conn.Dialect();
  for (const auto& t : live_tables) {
    const std::string name = textOf(t, "table_name");
    Json samples = Json::array();
    // Ten rows are enough as examples. A table that cannot be read, for instance for lack of
    // rights, only costs its samples: it still goes to the model with its columns and an empty
    // list.
    auto res = conn.ExecuteSQL(ctx, "SELECT * FROM " + quoteIdent(dialect, name) + " LIMIT 10");
    if (!res) {
      logger_.Warn(ctx, "Could not fetch sample data for table", {{"table_name", name}, {"error", ErrorText(res.error())}});
    } else if (res->Rows) {
      // The guard gets the whole result and returns the rows to use in its place. Columns are not
      // replaced, so its rows must keep the same column order. Unlike a failed query, a failing
      // guard ends the import, since the rows must not go to the model as they were read.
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
        // Stops at the shorter of row and column list, so a row of uneven length cannot read past
        // the end. If two columns have the same name, the later value stays.
        for (size_t i = 0; i < row.size() && i < res->Columns.size(); ++i) obj[res->Columns[i]] = row[i];
        samples.push_back(std::move(obj));
      }
    }
    const size_t len = json::Write(samples).size();
    // Samples are kept or dropped as a whole per table. Dropped ones are not added to the total,
    // so a smaller table may still fit: with a budget of 100 and sizes 60, 50 and 30, the second
    // is dropped and the third brings the total to 90.
    if (total + len > kSampleDataBudget) {
      logger_.Warn(ctx, "Skipping sample data for table due to size limit", {{"table_name", name}});
      samples = Json::array();
    } else {
      total += len;
    }
    // Tables without samples stay in the list, since the caller sends one prompt per entry.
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
  // Repeated here because this method can be called without GenerateMetadataFromDataSource.
  if (ai_generate_descriptions && !llm_) return Fail(notConfigured(logger_, ctx));
  VT_TRY(auto ds, data_sources_->GetDataSourceByID(ctx, id));
  // Needed even without descriptions: an import fails here if no connector can be had for the
  // source.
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
      // One table per prompt keeps prompt and answer small, and a retry repeats only that table.
      const std::string prompt = constructJsonLlmPrompt(ds.Name, {input});
      std::optional<Json> answer;
      std::string last_error;
      // Two attempts at most, with the same prompt. A failed call and an unusable answer both use
      // one up, and last_error keeps the reason of the latest.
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
        // Valid JSON is not enough: an array or a bare string counts as a failed attempt, since
        // the code below looks for the member tables.
        if (parsed && parsed->is_object()) {
          answer = std::move(*parsed);
          break;
        }
        const std::string why = parsed ? "not a JSON object" : ErrorText(parsed.error());
        logger_.Error(ctx, "LLM response was not valid JSON", {{"table_name", table}, {"error", why}});
        logger_.Warn(ctx, "LLM raw response head", {{"table_name", table}, {"head", raw->substr(0, 300)}});
        last_error = "LLM response was not valid JSON: " + why;
      }
      // One table without a usable answer fails the whole import. No catalogue row has been
      // written at this point, so nothing is left half done.
      if (!answer) return Fail(ierr::New(ierr::ErrInvalidRequest, fmt::format("table {}: {}", table, last_error)));
      // An object without a tables array is accepted and adds no texts; the table is then imported
      // with its live columns only.
      if (auto it = answer->find("tables"); it != answer->end() && it->is_array()) {
        for (const auto& t : *it) {
          // The answers of all prompts go into one list that is later searched by name. If two of
          // them describe the same table, the earlier one is used.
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
  // The extra sentence appears only when something was deleted, but both counts are in the result
  // either way, as 0 if need be.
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
  // Counted apart from st, which is set only after the transaction has succeeded, so a rolled-back
  // import does not report rows it did not keep.
  stats counted;
  VT_CHECK(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // One import of a source at a time, and none beside its deletion or
    // update: the catalogue read next is the one written over.
    if (auto s = db::LockRow(ctx, tx, "data_sources", id); !s)
      return Fail(InternalError("Failed to import metadata", s.error()));
    // The source was looked up before the model calls and outside this transaction, so it may have
    // been deleted since. Counting it again under the lock keeps the import from writing tables
    // for a source that is gone.
    auto source = db::Count<model::DataSource>(ctx, tx, "id = ?", {id});
    if (!source) return Fail(InternalError("Failed to import metadata", source.error()));
    if (*source == 0) return Fail(ierr::New(ierr::ErrNotFound, fmt::format("Data source with ID {} not found", id)));
    storedCatalogue stored(ctx, tx, id);
    VT_CHECK(stored.ReadTables());
    for (const auto& live : live_tables) {
      const std::string name = textOf(live, "table_name");
      // Null means a new table. A name that occurs twice in the live list finds the entry made the
      // first time, so it is not inserted twice.
      VT_TRY(storedCatalogue::table* table, stored.FindTable(name));
      const Json* model_table = ai_generate_descriptions ? findTableInLLMResponse(model_tables, name) : nullptr;
      if (table) {
        // A copy is needed because the model's texts are applied to the catalogue's own row;
        // updateChanged compares the two.
        const model::TableSchema before = table->row;
        applyModelTable(model_table, regenerate_all, table->row);
        if (auto s = updateChanged(ctx, tx, before, table->row); !s)
          return Fail(InternalError("Failed to update table schema", s.error()));
      } else {
        // Created with its final values: updating it at once would write the same row.
        model::TableSchema row;
        row.DataSourceID = id;
        row.TableName = name;
        applyModelTable(model_table, regenerate_all, row);
        if (auto s = db::Insert(ctx, tx, row); !s)
          return Fail(InternalError("Failed to create table schema", s.error()));
        // Added after the insert, because the columns below take their TableSchemaID from
        // table->row.ID.
        table = &stored.AddTable(std::move(row));
        ++counted.createdTables;
      }
      // Counts created tables as well: a first import of 2 tables reports 2 created and 2 updated.
      ++counted.updatedTables;

      for (const auto& live_col : columnsOf(live)) {
        if (!live_col.is_object()) continue;
        const std::string col_name = textOf(live_col, "column_name");
        VT_TRY(auto* col, stored.FindColumn(*table, col_name));
        // Searched by the live spelling of the name, not by that of the stored row.
        const Json* model_col = findColumnInLLMResponse(model_table, col_name);
        if (col) {
          const model::ColumnSchema before = *col;
          applyModelColumn(model_col, regenerate_all, *col);
          // One still to be inserted goes in with these values.
          if (col->ID != 0) {
            if (auto s = updateChanged(ctx, tx, before, *col); !s)
              return Fail(InternalError("Failed to update column schema", s.error()));
          }
        } else {
          model::ColumnSchema row;
          row.TableSchemaID = table->row.ID;
          row.ColumnName = col_name;
          row.DataType = textOf(live_col, "data_type");
          row.IsNullable = boolOf(live_col, "is_nullable");
          row.IsPrimaryKey = boolOf(live_col, "primary_key");
          if (const Json* dv = textMember(live_col, "default_value")) row.DefaultValue = dv->get<std::string>();
          // Set before the model's values are applied, because applyModelColumn replaces exactly
          // this value. If it were set afterwards, a METRIC from the model would be lost.
          row.ColumnType = "DIMENSION";
          applyModelColumn(model_col, regenerate_all, row);
          // The row may only be queued at this point, so a failed insert can surface here or at
          // InsertNewColumns below.
          VT_CHECK(stored.AddColumn(*table, std::move(row)));
          ++counted.createdColumns;
        }
        ++counted.updatedColumns;
      }
    }
    // Except on MySQL, this is where new columns reach the database; without it they would be
    // counted but never stored.
    VT_CHECK(stored.InsertNewColumns());
    // Runs in the same transaction, so a failure while pruning also undoes the rows written above.
    if (prune_stale) VT_CHECK(pruneStaleMetadata(ctx, tx, id, live_tables, stored, counted));
    return {};
  }));
  st = counted;
  return {};
}

Status metadataGenerationServiceImpl::pruneStaleMetadata(const ctx::Context& ctx, const db::Tx& tx, uint64_t id,
                                                         const std::vector<Json>& live_tables,
                                                         storedCatalogue& stored, stats& st) {
  std::map<std::string, std::set<std::string>> live_set;
  for (const auto& t : live_tables) {
    // The entry is made even if the table has no columns, which marks the table itself as live. A
    // table listed twice gets the columns of both entries.
    auto& cols = live_set[textOf(t, "table_name")];
    for (const auto& c : columnsOf(t)) {
      if (c.is_object()) cols.insert(textOf(c, "column_name"));
    }
  }
  // Deletions go to the database only and the catalogue keeps the deleted rows. That lets the loop
  // over table->columns run undisturbed, but the catalogue must not be used for imports
  // afterwards.
  for (auto* table : stored.TablesByID()) {
    auto live = live_set.find(table->row.TableName);
    if (live != live_set.end()) {
      // Needed for a live table whose columns were never looked up, such as one listed without
      // columns; otherwise its stale columns would go unnoticed.
      VT_CHECK(stored.ReadColumns(*table, "Failed to get columns for table during prune"));
      for (const auto& c : table->columns) {
        if (live->second.contains(c.ColumnName)) continue;
        if (auto s = db::Delete<model::ColumnSchema>(ctx, tx, "id = ?", {c.ID}); !s)
          return Fail(InternalError("Failed to delete stale column schema", s.error()));
        logger_.Info(ctx, "Pruned stale column metadata",
                     {{"data_source_id", id}, {"table_name", table->row.TableName}, {"column_name", c.ColumnName}});
        ++st.deletedColumns;
      }
      continue;
    }
    // Columns are deleted before their table, so no column row is left pointing at a missing
    // table. The statement returns how many rows went: a stale table with 5 columns adds 5 to
    // deletedColumns and 1 to deletedTables.
    auto cols = db::Delete<model::ColumnSchema>(ctx, tx, "table_schema_id = ?", {table->row.ID});
    if (!cols) return Fail(InternalError("Failed to delete stale column schema", cols.error()));
    st.deletedColumns += *cols;
    if (auto s = db::Delete<model::TableSchema>(ctx, tx, "id = ?", {table->row.ID}); !s)
      return Fail(InternalError("Failed to delete stale table schema", s.error()));
    logger_.Info(ctx, "Pruned stale table metadata",
                 {{"data_source_id", id}, {"table_name", table->row.TableName}, {"columns", *cols}});
    ++st.deletedTables;
  }
  return {};
}

// Goes table by table, columns first, and stops at the first error. A source without stored tables
// is a success that reports 0 tables and 0 columns.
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
