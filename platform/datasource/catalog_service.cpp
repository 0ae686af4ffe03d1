/*
 * Reads data sources, tables and columns through three repositories and turns them into JSON, and
 * from there into indented plain text. GetAllSchemasAndMetrics does the gathering, and
 * GetAllSchemasAndMetricsAsStr hands its result to SchemaText, so the two agree on the JSON key
 * names. Repository failures come back as catalog errors with their cause attached, except that a
 * data source which cannot be looked up by name is logged and skipped.
 */
#include "platform/datasource/catalog_service.h"

#include <fmt/format.h>

#include "platform/ierr/ierr.h"

namespace vantri::datasource {

namespace {

vantri::Error catalogError(std::string detail, vantri::Error cause) {
  return ierr::New(ierr::ErrDataCatalogService, std::move(detail), std::move(cause));
}

// A missing key and a value that is not a string both give the empty string, so callers need only
// one test to leave a part out.
std::string textOf(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

dataCatalogServiceImpl::dataCatalogServiceImpl(std::shared_ptr<repository::TableSchemaRepository> tables,
                                               std::shared_ptr<repository::ColumnSchemaRepository> columns,
                                               std::shared_ptr<repository::DataSourceRepository> data_sources,
                                               log::Logger logger)
    : tables_(std::move(tables)),
      columns_(std::move(columns)),
      data_sources_(std::move(data_sources)),
      logger_(std::move(logger)) {}

std::shared_ptr<dataCatalogServiceImpl> NewDataCatalogService(db::Database db) {
  return std::make_shared<dataCatalogServiceImpl>(repository::NewTableSchemaRepository(db),
                                                  repository::NewColumnSchemaRepository(db),
                                                  repository::NewDataSourceRepository(db), log::Default());
}

// There are two ways to come back without a row: an error when the lookup failed, and success with
// an empty optional, which GetAllSchemasAndMetrics treats as an unknown name.
Result<std::optional<model::DataSource>> dataCatalogServiceImpl::GetDataSourceByName(const ctx::Context& ctx,
                                                                                     const std::string& name) {
  auto row = data_sources_->GetByName(ctx, name);
  if (!row) {
    return Fail(catalogError(fmt::format("failed to get data source by name {}: {}", name, ErrorText(row.error())),
                             row.error()));
  }
  return std::move(*row);
}

// An empty list of names selects every table, but a list in which no name is found gives an empty
// result, not every table. Tables follow the order of the names, and a name given twice
// contributes its tables twice.
Result<std::vector<Json>> dataCatalogServiceImpl::GetAllSchemasAndMetrics(const ctx::Context& ctx,
                                                                          const std::vector<std::string>& names) {
  std::vector<model::TableSchema> tables;
  if (names.empty()) {
    auto all = tables_->GetAll(ctx);
    if (!all) return Fail(catalogError("failed to get all table schemas", all.error()));
    tables = std::move(*all);
  } else {
    for (const auto& name : names) {
      auto ds = GetDataSourceByName(ctx, name);
      // The result is tested before its optional, since *ds may be read only on success. The
      // logged error is empty when the lookup worked but found no row.
      if (!ds || !*ds) {
        logger_.Warn(ctx, "Skip data source not found in catalog",
                     {{"name", name}, {"error", ds ? std::string() : ErrorText(ds.error())}});
        continue;
      }
      auto mine = tables_->GetByDataSourceID(ctx, (*ds)->ID);
      // Unlike a failed name lookup, this ends the whole call, so a source that was found is never
      // returned without its tables.
      if (!mine) return Fail(catalogError("failed to get tables for data source " + name, mine.error()));
      for (auto& t : *mine) tables.push_back(std::move(t));
    }
  }

  std::vector<Json> out;
  out.reserve(tables.size());
  for (const auto& t : tables) {
    // One query per table, so 40 tables cost 40 column queries. A failure in any of them discards
    // the entries built so far.
    auto cols = columns_->GetByTableSchemaID(ctx, t.ID);
    if (!cols) return Fail(catalogError("failed to get columns for table " + t.TableName, cols.error()));
    Json col_maps = Json::array();
    for (const auto& c : *cols) {
      // Description and synonyms fall back to "", but a missing default stays null, so a reader
      // can tell no default from a default that is an empty string.
      col_maps.push_back(Json{{"type", "column"},
                              {"column_name", c.ColumnName},
                              {"data_type", c.DataType},
                              {"description", c.Description.value_or("")},
                              {"synonyms", c.Synonyms.value_or("")},
                              {"is_nullable", c.IsNullable},
                              {"primary_key", c.IsPrimaryKey},
                              {"default_value", c.DefaultValue ? Json(*c.DefaultValue) : Json(nullptr)}});
    }
    // SchemaText reads these keys by name. Renaming one here only would raise no error there: the
    // text would just lose that part.
    out.push_back(Json{{"type", "table"},
                       {"table_name", t.TableName},
                       {"description", t.Description.value_or("")},
                       {"selection_logic", t.SelectionLogic},
                       {"columns", std::move(col_maps)}});
  }
  return out;
}

Result<std::string> dataCatalogServiceImpl::GetAllSchemasAndMetricsAsStr(const ctx::Context& ctx,
                                                                         const std::vector<std::string>& names) {
  VT_TRY(auto tables, GetAllSchemasAndMetrics(ctx, names));
  return SchemaText(tables);
}

// A table "orders" with one column "id" of type "bigint" and synonyms "order no", and no
// descriptions, gives "Table: orders" and then "  - id (bigint) [synonyms: order no]".
// Nullability, primary key and default value are in the JSON but are not printed.
std::string SchemaText(const std::vector<Json>& tables) {
  std::string out;
  for (const auto& t : tables) {
    out += "Table: " + textOf(t, "table_name") + "\n";
    if (auto d = textOf(t, "description"); !d.empty()) out += "  Description: " + d + "\n";
    if (auto s = textOf(t, "selection_logic"); !s.empty()) out += "  Selection Logic: " + s + "\n";
    auto cols = t.find("columns");
    // A table without a column array keeps the header lines already written, and the loop moves on
    // to the next table.
    if (cols == t.end() || !cols->is_array()) continue;
    for (const auto& c : *cols) {
      out += "  - " + textOf(c, "column_name") + " (" + textOf(c, "data_type") + ")";
      if (auto d = textOf(c, "description"); !d.empty()) out += ": " + d;
      if (auto s = textOf(c, "synonyms"); !s.empty()) out += " [synonyms: " + s + "]";
      out += "\n";
    }
  }
  return out;
}

// The names are listed as given, without asking the catalog whether they exist. "a" and "b" end
// the text with "a, b"; an empty list leaves it ending at the colon.
std::string dataCatalogServiceImpl::GetProjectInfo(const ctx::Context&, const std::vector<std::string>& names) {
  std::string out =
      "Vantri Lumeth 是一个面向业务人员的数据分析伙伴，支持通过自然语言进行数据查询、深度分析与知识问答。\n"
      "当前可用的数据源包括：";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace vantri::datasource
