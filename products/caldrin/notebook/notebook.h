// Notebooks: ordered cells of markdown, ontology SQL and charts over the
// rows of a SQL cell of the same notebook. A cell runs alone (its result is
// answered, not stored) or the whole notebook runs in order and stores every
// result as one run.
//
//   auto svc = std::make_shared<notebook::Service>(db, std::make_shared<notebook::OntologySQLAdapter>(sql), logger);
//   svc->WithChangeCheck(owner_or_admin);
//   VT_TRY(auto nb, svc->CreateNotebook(ctx, "sales", "", user_id));
//   VT_TRY(auto sql, svc->AddCell(ctx, nb.ID, "sql", "SELECT region, amount FROM order", {}));
//   VT_TRY(auto run, svc->RunAll(ctx, nb.ID, user_id));
//
// SQL cells run with the running user's security. Notebooks and their cells
// are changed and deleted only by those the change check admits for the
// notebook's owner (403 AUTHZ_ERROR "需要 admin 权限" otherwise); reading and
// running stay open to every signed-in user. Stored rows were read under
// their runner's security, so a chart cell run alone reuses only a run of
// the same user, and the run listing shows everyone but the owner and
// administrators only their own runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/domain/query.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/caldrin/rawjson/rawjson.h"

namespace vantri::caldrin::query {
class OntologySQLService;
}

namespace vantri::caldrin::notebook {

using rawjson::JSON;

// Table cn_notebooks.
struct Notebook {
  std::string ID{};
  std::string RID{};
  std::string Name{};
  std::string Description{};
  std::string Owner{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table cn_cells; Ord is the position, 1 for the first cell.
struct Cell {
  std::string ID{};
  std::string NotebookID{};
  int64_t Ord = 0;
  std::string CellType{};
  std::string Content{};
  JSON ChartConfig{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// The result of running one cell.
struct CellResult {
  std::string Status{};
  int64_t ElapsedMS = 0;
  std::string Error{};
  int64_t RowCount = 0;
  std::vector<std::string> Columns{};
  std::vector<std::vector<Json>> Rows{};
  std::string ChartType{};
  std::string SourceCell{};
};
Json ToJson(const CellResult& r);
Result<CellResult> CellResultFromJson(const Json& j);

// Table cn_notebook_runs: one run of a whole notebook; CellResults is a
// JSON object from cell id to CellResult.
struct NotebookRun {
  std::string ID{};
  std::string NotebookID{};
  JSON CellResults{};
  std::string CreatedBy{};
  Time CreatedAt{};
  // The stored results; empty when there are none or they do not decode.
  std::map<std::string, CellResult> Results() const;
};

// A chart cell's configuration: the SQL cell whose rows it shows.
struct ChartConfig {
  std::string CellID{};
  std::string ChartType{};
};
// The configuration read from a JSON object; a blank cell_id is refused.
Result<ChartConfig> parseChartConfig(const JSON& raw);

const db::Table<Notebook>& DescribeTable(const Notebook*);
const db::Table<Cell>& DescribeTable(const Cell*);
const db::Table<NotebookRun>& DescribeTable(const NotebookRun*);
Json ToJson(const Notebook& n);
Json ToJson(const Cell& c);
Json ToJson(const NotebookRun& r);

// Creates or migrates cn_notebooks, cn_cells and cn_notebook_runs.
Status AutoMigrate(const ctx::Context& c, const db::Session& s);

// Runs one SQL cell's ontology SQL for a user (limit 0: the service's default).
class SQLExecutor {
 public:
  virtual ~SQLExecutor() = default;
  virtual Result<domain::QueryResult> Execute(const ctx::Context& c, const std::string& sql,
                                              const std::string& user_id, int limit) = 0;
};

// The ontology SQL service as executor; its translation notes are dropped.
class OntologySQLAdapter final : public SQLExecutor {
 public:
  explicit OntologySQLAdapter(std::shared_ptr<const query::OntologySQLService> svc) : svc_(std::move(svc)) {}
  Result<domain::QueryResult> Execute(const ctx::Context& c, const std::string& sql, const std::string& user_id,
                                      int limit) override;

 private:
  std::shared_ptr<const query::OntologySQLService> svc_;
};

// Whether the caller of `ctx` may change what `owner` owns.
using ChangeCheck = std::function<bool(const ctx::Context& ctx, const std::string& owner)>;

// Run listings return at most this many runs, kDefaultRuns when no limit is given.
inline constexpr int64_t kMaxRuns = 200;
inline constexpr int64_t kDefaultRuns = 20;

class Service {
 public:
  Service(db::Database db, std::shared_ptr<SQLExecutor> exec, log::Logger logger);

  // Without one: the context's user id must equal the owner.
  Service& WithChangeCheck(ChangeCheck check);

  // A blank owner becomes "system".
  Result<Notebook> CreateNotebook(const ctx::Context& c, const std::string& name, const std::string& description,
                                  const std::string& owner);
  Result<Notebook> GetNotebook(const ctx::Context& c, const std::string& id);
  // Newest first.
  Result<std::vector<Notebook>> ListNotebooks(const ctx::Context& c);
  Result<Notebook> UpdateNotebook(const ctx::Context& c, const std::string& id,
                                  const std::optional<std::string>& name,
                                  const std::optional<std::string>& description);
  // The notebook with its cells and runs, in one transaction.
  Status DeleteNotebook(const ctx::Context& c, const std::string& id);

  // Placed after the notebook's last cell; concurrent additions get
  // distinct positions.
  Result<Cell> AddCell(const ctx::Context& c, const std::string& notebook_id, const std::string& cell_type,
                       const std::string& content, const JSON& chart_config);
  // By position.
  Result<std::vector<Cell>> ListCells(const ctx::Context& c, const std::string& notebook_id);
  Result<Cell> GetCell(const ctx::Context& c, const std::string& notebook_id, const std::string& cell_id);
  Result<Cell> UpdateCell(const ctx::Context& c, const std::string& notebook_id, const std::string& cell_id,
                          const std::optional<std::string>& cell_type, const std::optional<std::string>& content,
                          const std::optional<JSON>& chart_config);
  // The later cells move up one position.
  Status DeleteCell(const ctx::Context& c, const std::string& notebook_id, const std::string& cell_id);

  // One cell for the user; a chart cell takes its rows from the user's own
  // latest run when that holds a success for its SQL cell. Nothing is stored.
  Result<CellResult> RunCell(const ctx::Context& c, const std::string& notebook_id, const std::string& cell_id,
                             const std::string& user_id);
  // Every cell in order, stored as one run.
  Result<NotebookRun> RunAll(const ctx::Context& c, const std::string& notebook_id, const std::string& user_id);
  // Newest first; every run for the owner and administrators (the change
  // check), the viewer's own runs for anyone else.
  Result<std::vector<NotebookRun>> ListRuns(const ctx::Context& c, const std::string& notebook_id, int64_t limit,
                                            const std::string& viewer);

 private:
  using resultTable = std::map<std::string, CellResult>;
  Status authorizeChange(const ctx::Context& c, const std::string& owner) const;
  CellResult runCell(const ctx::Context& c, const Cell& cell, const std::string& user, const resultTable& earlier);
  CellResult runSQLCell(const ctx::Context& c, const Cell& cell, const std::string& user,
                        std::chrono::steady_clock::time_point start);
  CellResult runChartCell(const ctx::Context& c, const Cell& cell, const std::string& user,
                          std::chrono::steady_clock::time_point start, const resultTable& earlier);
  // The newest run of the notebook by that user; empty when none reads.
  resultTable latestRunResults(const ctx::Context& c, const std::string& notebook_id, const std::string& user);

  db::Database db_;
  std::shared_ptr<SQLExecutor> exec_;
  log::Logger logger_;
  ChangeCheck change_;
};

// The twelve "/notebooks" routes on `g`.
void RegisterRoutes(http::RouterGroup& g, std::shared_ptr<Service> svc);

}  // namespace vantri::caldrin::notebook
