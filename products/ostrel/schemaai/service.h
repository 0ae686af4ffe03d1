// Schema inference: for one catalogued data source, relationships between
// its tables (naming rules weighed by sampled values, judged by the model)
// and a semantic type with a description for every column, stored as
// suggestions that users confirm or reject. A re-run never changes a row
// a user has decided on.
//
//   auto svc = schemaai::NewSchemaAIService(db, nullptr, guarded_llm, connFor, tasks, logger);
//   svc->SetAudit(audit);
//   schemaai::RegisterRoutes(authed, admin, svc);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/llm/textgen.h"
#include "platform/log/log.h"
#include "platform/task/manager.h"
#include "products/ostrel/schemaai/records.h"

namespace vantri::ostrel::schemaai {

class MetaReader {
 public:
  virtual ~MetaReader() = default;
  virtual Result<std::vector<TableMeta>> ListTables(const ctx::Context& c, const std::string& datasource_id) = 0;
};

// The catalogue of the metadata import (table_schemas, column_schemas).
std::shared_ptr<MetaReader> catalogMetaReader(db::Database db);

using ConnectorProvider =
    std::function<Result<connector::ConnectorPtr>(const ctx::Context&, const std::string& datasource_id)>;

class AuditRecorder {
 public:
  virtual ~AuditRecorder() = default;
  virtual Status LogEventRef(const ctx::Context& c, const std::string& user_id, const std::string& event_type,
                             const std::string& ref_type, const std::string& ref_id, const std::string& step_type,
                             const Json& details, const std::string& result) = 0;
};

// Table name -> sampled rows (column -> value text), tables with rows only.
using SampleSet = std::map<std::string, std::vector<std::map<std::string, std::string>>>;

struct relCandidate {
  std::string FromTable{}, FromColumn{}, ToTable{}, ToColumn{}, MatchRule{};
  double Confidence = 0;
  std::string Reason{};
  double Overlap = 0;
  bool Sampled = false;
  int SampleSize = 0;
};

// Rows, their source ("llm" or "rule_only") and the number of second model calls.
template <class Row>
struct inferred {
  std::vector<Row> rows{};
  std::string source = "rule_only";
  int retries = 0;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(db::Database db, std::shared_ptr<MetaReader> meta, std::shared_ptr<llm::LLMService> llm,
          ConnectorProvider conn_for, std::shared_ptr<task::Manager> tasks, log::Logger logger);

  void SetAudit(std::shared_ptr<AuditRecorder> audit) { audit_ = std::move(audit); }

  Result<InferResult> InferDataSource(const ctx::Context& c, const std::string& datasource_id,
                                      const std::string& user_id);
  Result<std::vector<InferredRelationship>> ListRelationships(const ctx::Context& c, const std::string& datasource_id,
                                                              const std::string& status,
                                                              const std::string& relation_type, int limit) const;
  Result<InferredRelationship> ConfirmRelationship(const ctx::Context& c, const std::string& id) const;
  Result<InferredRelationship> RejectRelationship(const ctx::Context& c, const std::string& id) const;
  Result<std::vector<ColumnAnnotation>> ListAnnotations(const ctx::Context& c, const std::string& datasource_id,
                                                        const std::string& status, const std::string& semantic_type,
                                                        int limit) const;
  Result<ColumnAnnotation> ConfirmAnnotation(const ctx::Context& c, const std::string& id) const;

  // ---- steps of a run
  // The catalogued tables of the data source; none (or a failed read) is
  // audited as the failed step "read_metadata" of the run.
  Result<std::vector<TableMeta>> readTables(const ctx::Context& c, const std::string& datasource_id,
                                            const std::string& user_id, const std::string& run_id) const;
  Result<InferRun> runInference(const ctx::Context& c, const std::string& datasource_id, const std::string& user_id,
                                const task::ReportFunc& progress) const;
  SampleSet sampleTables(const ctx::Context& c, const std::string& datasource_id,
                         const std::vector<TableMeta>& tables) const;
  inferred<InferredRelationship> inferRelationships(const ctx::Context& c, const std::vector<TableMeta>& tables,
                                                    const std::vector<relCandidate>& candidates,
                                                    const SampleSet& samples) const;
  Result<int> saveRelationships(const db::Session& s, const ctx::Context& c, const std::string& datasource_id,
                                const std::vector<InferredRelationship>& rows) const;
  inferred<ColumnAnnotation> inferAnnotations(const ctx::Context& c, const std::vector<TableMeta>& tables,
                                              const SampleSet& samples) const;
  Result<int> saveAnnotations(const db::Session& s, const ctx::Context& c, const std::string& datasource_id,
                              const std::vector<ColumnAnnotation>& rows) const;

 private:
  Result<InferredRelationship> transitionRelationship(const ctx::Context& c, const std::string& id,
                                                      const std::string& target) const;
  void auditInfer(const ctx::Context& c, const std::string& user_id, const std::string& run_id,
                  const std::string& datasource_id, const std::string& step, const Error& err) const;

  db::Database db_;
  std::shared_ptr<MetaReader> meta_;
  std::shared_ptr<llm::LLMService> llm_;
  ConnectorProvider connFor_;
  std::shared_ptr<task::Manager> tasks_;
  std::shared_ptr<AuditRecorder> audit_;
  log::Logger logger_;
};

// Makes or completes the tables of inferred relationships and column notes.
Status AutoMigrate(const ctx::Context& c, const db::Session& s);

// Its tables are migrated first (a failure is logged).
std::shared_ptr<Service> NewSchemaAIService(db::Database db, std::shared_ptr<MetaReader> meta,
                                            std::shared_ptr<llm::LLMService> llm, ConnectorProvider conn_for,
                                            std::shared_ptr<task::Manager> tasks, log::Logger logger);

// The six routes: inference runs on the administrator group, the lists and
// transitions on the authenticated one.
void RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin, std::shared_ptr<Service> svc);

// ---- rules and helpers of the steps
std::string singular(const std::string& lower_name);
std::vector<relCandidate> ruleCandidates(const std::vector<TableMeta>& tables);
void annotateOverlap(std::vector<relCandidate>& candidates, const SampleSet& samples);
std::vector<InferredRelationship> ruleRelationships(const std::vector<relCandidate>& candidates);
std::string extractJSON(const std::string& reply);
// The JSON text, cut to max_bytes (at a code-point boundary) with " ...（已截断）" appended when longer.
std::string marshalTruncated(const Json& value, size_t max_bytes = 24576);
std::string buildRelationshipPrompt(const std::vector<TableMeta>& tables, const std::vector<relCandidate>& candidates,
                                    const SampleSet& samples);
std::string buildAnnotationPrompt(const std::vector<TableMeta>& group, const SampleSet& samples);
std::vector<InferredRelationship> validateRelationships(const Json& answer, const std::vector<TableMeta>& tables,
                                                        const std::vector<relCandidate>& candidates);
std::vector<ColumnAnnotation> validateAnnotations(const Json& answer, const std::vector<TableMeta>& group);
// Type and confidence of one column by its data type and name.
std::pair<std::string, double> heuristicSemanticType(const ColumnMeta& col);
std::vector<ColumnAnnotation> heuristicAnnotations(const std::vector<TableMeta>& tables);
// The first n code points of s.
std::string firstCodePoints(std::string_view s, size_t n);
// Rounded to two decimals, halves away from zero, after clamping to [0, 1].
double clampRound(double v);

}  // namespace vantri::ostrel::schemaai
