// Datasets: tables the data platform keeps in its own database. A record in
// cd_datasets, published version snapshots in cd_dataset_versions and, once
// rows are written, one row table named after the dataset's resource id.
//
//   auto svc = dataset::NewDatasetService(db, provider, logger);
//   svc->SetLineage(lineage);
//   VT_TRY(auto ds, svc->Create(ctx, {.Name = "orders", .SourceRef = {.DSID = "3", .Query = "SELECT * FROM t"}}));
//   VT_TRY(auto page, svc->Preview(ctx, ds.ID, 20));
//
// Row values are JSON values (null, numbers, booleans, text, objects and
// lists; binary values stand for byte strings). Row-table SQL double-quotes
// every column and table name, so reserved words work as column names.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace vantri::caldrin::dataset {

// ---- records

struct Dataset {
  std::string ID{};
  std::string RID{};
  std::string URI{};
  std::string Name{};
  std::string Description{};
  std::string SourceType{};
  std::string SourceRef{};   // JSON text of a SourceRef, or empty
  std::string SchemaJSON{};  // JSON text of the column list, or empty
  int64_t RowCount = 0;
  int64_t SizeBytes = 0;
  int64_t CurrentVersion = 0;
  std::string Status = "active";
  std::string Owner = "system";
  Time CreatedAt{};
  Time UpdatedAt{};
};
const db::Table<Dataset>& DescribeTable(const Dataset*);
Json ToJson(const Dataset& d);

struct DatasetVersion {
  std::string ID{};
  std::string DatasetID{};
  int64_t Version = 0;
  std::string SchemaJSON{};
  int64_t RowCount = 0;
  std::string Changelog{};
  std::string CreatedBy = "system";
  Time CreatedAt{};
};
const db::Table<DatasetVersion>& DescribeTable(const DatasetVersion*);
Json ToJson(const DatasetVersion& v);

// Migrates cd_datasets and cd_dataset_versions; row tables are never migrated.
Status AutoMigrate(const ctx::Context& ctx, const db::Session& s);

inline constexpr std::string_view SourcePlatformDS = "platform_ds";
inline constexpr std::string_view SourceUpload = "upload";
inline constexpr std::string_view SourcePipelineOutput = "pipeline_output";
inline constexpr std::string_view SourceObjectSnapshot = "object_snapshot";

// Where a dataset came from.
struct SourceRef {
  std::string DSID{};        // "ds_id"
  std::string Query{};       // "query"
  std::string PipelineID{};  // "pipeline_id"
  std::string ObjectID{};    // "object_id"
  std::string Filename{};    // "filename"

  // The JSON object of the non-empty keys in the order above; empty text
  // when every field is empty.
  std::string Encode() const;
  Json ToJsonObject() const;
  bool operator==(const SourceRef&) const = default;
};
// Lenient: blank or non-object text gives every field empty; numbers,
// booleans, objects and lists become their printed forms.
SourceRef ParseSourceRef(std::string_view text);

// One column of a dataset.
struct ColumnDef {
  std::string Name{};
  std::string Type = "text";  // "text", "number", "bool", "date", "json"
  bool Nullable = true;
  bool operator==(const ColumnDef&) const = default;
};
Json ToJson(const ColumnDef& c);

std::vector<ColumnDef> parseColumnsJSON(std::string_view text);
std::string encodeColumnsJSON(const std::vector<ColumnDef>& cols);
// parseColumnsJSON of the dataset's SchemaJSON.
std::vector<ColumnDef> ParseSchema(const Dataset& d);

// SQL type of a column type; TEXT for an unknown type. PostgreSQL's REAL
// is a 4-byte float: numbers take DOUBLE PRECISION there, the 8-byte float
// SQLite's REAL is.
std::string_view colTypeToSQL(std::string_view type);
std::string_view colTypeToSQL(std::string_view type, db::Dialect d);

// VALIDATION_ERROR (422) when the name is empty, longer than 60 bytes or
// not ^[a-z][a-z0-9_]*$.
Status validateColumnName(std::string_view name);
// The characters a dataset's name may hold (its record column's size).
inline constexpr size_t kMaxDatasetNameChars = 128;
// INVALID_REQUEST (400) when the name holds more than 128 characters.
Status validateDatasetName(std::string_view name);
// A candidate column name from a source column name; may be empty.
std::string normalizeColumnName(std::string_view raw);

// "ds_" and the file-safe name of the URI, every byte outside a-z, 0-9 and
// "_" replaced by "_".
std::string RowTableName(std::string_view uri);
// The resource id's file-safe form: bytes outside A-Z a-z 0-9 . _ - become
// "_", trailing dots and blanks trimmed; longer than 80 bytes: the first
// 63, "_" and 16 hex digits of the SHA-256 digest of the input.
std::string FileSafeName(std::string_view uri);
// "dataset://caldrin/<rid>".
std::string DatasetURI(std::string_view rid);


using Row = std::vector<Json>;

// The value bound for a row value: objects and lists as JSON text, binary
// as text, booleans as 1 or 0 (the row table's INTEGER), others unchanged.
db::Value coerceForInsert(const Json& v, std::string_view col_type);
// A value read from a row table for an answer: times as RFC 3339 text,
// byte strings as text.
Json normalizeQueryValue(const db::Value& v);

// The printed form of a value in fixed texts: shortest floats with an
// exponent below 1e-4 and from 1e6 ("1e+06").
std::string PrintValue(const Json& v);

// Row-table primitives, on the platform database or a transaction.
Status createRowTable(const ctx::Context& ctx, const db::Session& s, const std::string& table,
                      const std::vector<ColumnDef>& cols);
struct InsertStats {
  int64_t rows = 0;
  int64_t bytes = 0;
};
// The rows on a session (a transaction of the caller's); insertRows runs
// them in a transaction of its own.
Result<InsertStats> writeRows(const ctx::Context& ctx, const db::Session& s, const std::string& table,
                              const std::vector<ColumnDef>& cols, const std::vector<Row>& rows);
Result<InsertStats> insertRows(const ctx::Context& ctx, const db::Database& database, const std::string& table,
                               const std::vector<ColumnDef>& cols, const std::vector<Row>& rows);
// True when the row table exists.
Result<bool> rowTableExists(const ctx::Context& ctx, const db::Session& s, const std::string& table);

// ---- source queries

// VALIDATION_ERROR (422) unless the text is one read-only SELECT/WITH
// statement without comments or semicolons.
Status EnsureReadOnlySQL(std::string_view query);
// Columns of a query result: normalised names (repeats take the next free
// "_<n>" suffix), types from the values.
Result<std::vector<ColumnDef>> InferColumnsFromResult(const connector::QueryResult* result);
std::string ownerOr(std::string_view owner, std::string_view fallback);

// ---- collaborators

// A connector for a data source id text; the caller closes it.
using ConnectorProvider = std::function<Result<connector::ConnectorPtr>(const ctx::Context&, const std::string&)>;

class LineageRecorder {
 public:
  virtual ~LineageRecorder() = default;
  // One edge upstream -> downstream; field_map may be absent.
  virtual Status RecordFieldMapping(const ctx::Context& ctx, const std::string& upstream_type,
                                    const std::string& upstream_id, const std::string& downstream_type,
                                    const std::string& downstream_id,
                                    const std::optional<std::map<std::string, std::string>>& field_map) = 0;
};

class DataSourceAuthorizer {
 public:
  virtual ~DataSourceAuthorizer() = default;
  // An error when the acting user may not read the data source.
  virtual Status AuthorizeDataSourceRead(const ctx::Context& ctx, const std::string& ds_id) = 0;
};

// ---- requests and answers

struct CreateRequest {
  std::string Name{};
  std::string Description{};
  std::string SourceType{};
  dataset::SourceRef SourceRef{};
  std::string Owner{};
};
// Reads the create route's body; INVALID_REQUEST on wrong member types.
Result<CreateRequest> ParseCreateRequest(const Json& body);

struct UpdateRequest {
  std::optional<std::string> Name{};
  std::optional<std::string> Description{};
};
Result<UpdateRequest> ParseUpdateRequest(const Json& body);

struct ProfileTopItem {
  std::string Value{};
  int64_t Count = 0;
};
struct ProfileColumn {
  std::string Name{};
  std::string Type{};
  int64_t NullCount = 0;
  double NullRate = 0;
  int64_t Distinct = 0;
  std::optional<double> Avg{};
  std::vector<ProfileTopItem> Top5{};
};
struct ProfileResult {
  std::string DatasetID{};
  std::string TableName{};
  int64_t RowCount = 0;
  std::vector<ProfileColumn> Columns{};
  Time GeneratedAt{};
  std::string Note{};
};
Json ToJson(const ProfileResult& p);

struct PreviewResult {
  std::vector<std::string> Columns{};
  std::optional<std::vector<Row>> Rows{};  // absent when nothing was read
};

// The marker of a lost race between two publishers.
const Error& errVersionConflict();

inline constexpr size_t kMaxUploadBytes = size_t{32} << 20;
// Cells (rows times columns) an upload may make: as many as its bytes, so
// short rows or sparse objects under a wide header cannot multiply them.
inline constexpr size_t kMaxUploadCells = kMaxUploadBytes;
// Rows, columns and bytes of one cell an upload may hold; beyond any of
// them the upload fails and nothing is kept.
inline constexpr size_t kMaxUploadRows = 1'000'000;
inline constexpr size_t kMaxUploadColumns = 1024;
inline constexpr size_t kMaxUploadCellBytes = size_t{64} << 10;

// Rows of an upload made and written at a time.
inline constexpr size_t kUploadBatchRows = 1000;

// A checked upload: its columns and row count, and its rows, made batch by
// batch (at most kUploadBatchRows each) as forEachBatch hands them on.
struct parsedTable {
  std::vector<ColumnDef> columns;
  size_t rowCount = 0;
  std::function<Status(const std::function<Status(std::vector<Row>&)>& each)> forEachBatch;
};
Result<parsedTable> parseCSV(std::string_view data);
Result<parsedTable> parseJSON(std::string_view data);
// "bool", "number" or "text" for a trimmed non-empty cell.
std::string_view inferTypeFromString(std::string_view cell);
Json convertStringValue(std::string_view cell, std::string_view type);
// The last path element ("/" and "\" separate; a drive prefix dropped).
std::string BaseFileName(std::string_view name);

// ---- the service

class DatasetService {
 public:
  DatasetService(db::Database db, ConnectorProvider conn_for, log::Logger logger);

  void SetLineage(std::shared_ptr<LineageRecorder> lineage) { lineage_ = std::move(lineage); }
  void SetDataSourceAuthorizer(std::shared_ptr<DataSourceAuthorizer> a) { ds_authorizer_ = std::move(a); }
  void SetDataDir(std::string_view dir);
  // What a source query may bring into a dataset (default 32 MiB of cells,
  // 1 MiB per cell); a larger result fails the creation instead of being cut.
  void SetSourceReadLimits(connector::ReadLimits l) { read_limits_ = l; }
  const std::string& DataDir() const { return data_dir_; }
  const db::Database& DB() const { return db_; }

  Result<Dataset> Create(const ctx::Context& ctx, const CreateRequest& req) const;
  Result<Dataset> Upload(const ctx::Context& ctx, std::string_view name, std::string_view data,
                         std::string_view filename, std::string_view user_id) const;

  // NOT_FOUND "数据集不存在: <id>" when there is none, whatever its status.
  Result<Dataset> Get(const ctx::Context& ctx, const std::string& id) const;
  // status "" = active, "all", or a status; limit 100 when not positive
  // (at most 500); newest first. A non-empty owner keeps only that owner's.
  Result<std::vector<Dataset>> List(const ctx::Context& ctx, std::string_view status, int64_t limit,
                                    int64_t offset, std::string_view owner = {}) const;
  Result<Dataset> Update(const ctx::Context& ctx, const std::string& id, const UpdateRequest& req) const;
  Status Delete(const ctx::Context& ctx, const std::string& id) const;
  Result<PreviewResult> Preview(const ctx::Context& ctx, const std::string& id, int64_t limit) const;
  Result<int64_t> CountRows(const ctx::Context& ctx, const std::string& id) const;
  Result<ProfileResult> Profile(const ctx::Context& ctx, const std::string& id) const;
  Result<int64_t> PublishVersion(const ctx::Context& ctx, const std::string& id, std::string_view changelog,
                                 std::string_view user_id) const;
  Result<std::vector<DatasetVersion>> ListVersions(const ctx::Context& ctx, const std::string& id) const;
  // Empties the row table and resets the counters.
  Status DeleteRows(const ctx::Context& ctx, const std::string& id) const;

  Status saveUploadFile(std::string_view uri, std::string_view base_name, std::string_view data) const;
  // The kept copy's path of an upload.
  std::string UploadPath(std::string_view uri, std::string_view base_name) const;

 private:
  Result<int64_t> tryPublishOnce(const ctx::Context& ctx, const std::string& id, std::string_view changelog,
                                 std::string_view user_id) const;
  void recordLineage(const ctx::Context& ctx, const std::string& up_type, const std::string& up_id,
                     const std::string& rid) const;
  Result<std::optional<std::vector<Row>>> queryRows(const std::string& sql) const;

  db::Database db_;
  ConnectorProvider conn_for_;
  std::shared_ptr<LineageRecorder> lineage_;
  std::shared_ptr<DataSourceAuthorizer> ds_authorizer_;
  log::Logger logger_;
  std::string data_dir_;
  connector::ReadLimits read_limits_{.keep_rows = 0, .max_bytes = size_t{32} << 20, .max_cell_bytes = size_t{1} << 20};
};

std::shared_ptr<DatasetService> NewDatasetService(db::Database db, ConnectorProvider conn_for, log::Logger logger);

}  // namespace vantri::caldrin::dataset
