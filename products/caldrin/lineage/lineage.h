// The lineage graph: typed nodes and directed edges upstream -> downstream in
// data_lineage, one row per (upstream type, upstream id, downstream type,
// downstream id), recorded by the services that move data and walked
// upstream or downstream from one node.
//
//   lineage::LineageService svc(db);
//   VT_CHECK(svc.RecordFieldMapping(ctx, "datasource", "3", "dataset", rid, std::nullopt));
//   VT_TRY(auto g, svc.Trace(ctx, "dataset", rid, "upstream", 0));   // 10 levels
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::caldrin::lineage {

using FieldMap = std::map<std::string, std::string>;

// One stored edge. FieldMap holds the JSON text (empty: none, stored NULL).
struct LineageEdge {
  int64_t ID = 0;
  std::string UpstreamType{};
  std::string UpstreamID{};
  std::string DownstreamType{};
  std::string DownstreamID{};
  std::optional<std::string> FieldMap{};
  std::string CreatedBy = "system";
  Time CreatedAt{};
};
const db::Table<LineageEdge>& DescribeTable(const LineageEdge*);
Json ToJson(const LineageEdge& e);

// data_lineage with its two node indexes and the unique index on the four
// node columns.
Status AutoMigrate(const ctx::Context& ctx, const db::Session& s);

// The node types, compared byte for byte.
inline constexpr std::string_view kNodeTypes[] = {"source", "datasource", "dataset", "pipeline",
                                                  "object", "metric",     "report",  "action"};
bool IsNodeType(std::string_view t);

// Sorted JSON object text; empty for no map or an empty one.
std::string encodeFieldMap(const std::optional<FieldMap>& m);
// No map for empty text or text that is not an object of texts.
std::optional<FieldMap> decodeFieldMap(std::string_view raw);

struct Node {
  std::string Type;
  std::string ID;
  std::string Label;
};
struct Edge {
  Node From;
  Node To;
  std::optional<lineage::FieldMap> FieldMap;
};
struct LineageGraph {
  std::vector<Node> Nodes;
  std::vector<Edge> Edges;
};
Json ToJson(const LineageGraph& g);

// The recorders the pipeline, metric and action services hold.
class LineageRecorder {
 public:
  virtual ~LineageRecorder() = default;
  virtual Status RecordActionWrite(const ctx::Context& ctx, const std::string& object_name,
                                   const std::string& action_name) = 0;
  virtual Status RecordMetricToReport(const ctx::Context& ctx, const std::string& metric_name,
                                      const std::string& report_name) = 0;
  virtual Status RecordObjectToMetric(const ctx::Context& ctx, const std::string& object_name,
                                      const std::string& metric_name, const std::optional<FieldMap>& field_map) = 0;
  virtual Status RecordPipelineToObject(const ctx::Context& ctx, const std::string& pipeline_name,
                                        const std::string& object_name, const std::optional<FieldMap>& field_map) = 0;
  virtual Status RecordSourceToPipeline(const ctx::Context& ctx, const std::string& source_table,
                                        const std::string& pipeline_name,
                                        const std::optional<FieldMap>& field_map) = 0;
};

class LineageService final : public LineageRecorder {
 public:
  explicit LineageService(db::Database db) : db_(std::move(db)) {}

  // Validates the edge and stores it once per four node columns: a repeat
  // replaces the stored field map only when the new edge carries one.
  Status Record(const ctx::Context& ctx, LineageEdge edge) const;

  Status RecordActionWrite(const ctx::Context& ctx, const std::string& object_name,
                           const std::string& action_name) override;
  Status RecordMetricToReport(const ctx::Context& ctx, const std::string& metric_name,
                              const std::string& report_name) override;
  Status RecordObjectToMetric(const ctx::Context& ctx, const std::string& object_name, const std::string& metric_name,
                              const std::optional<FieldMap>& field_map) override;
  Status RecordPipelineToObject(const ctx::Context& ctx, const std::string& pipeline_name,
                                const std::string& object_name, const std::optional<FieldMap>& field_map) override;
  Status RecordSourceToPipeline(const ctx::Context& ctx, const std::string& source_table,
                                const std::string& pipeline_name, const std::optional<FieldMap>& field_map) override;
  Status RecordFieldMapping(const ctx::Context& ctx, const std::string& upstream_type, const std::string& upstream_id,
                            const std::string& downstream_type, const std::string& downstream_id,
                            const std::optional<FieldMap>& field_map) const;

  // The transitive closure upstream / downstream of a node (no depth bound).
  Result<std::vector<LineageEdge>> GetUpstream(const ctx::Context& ctx, const std::string& type,
                                               const std::string& id) const;
  Result<std::vector<LineageEdge>> GetDownstream(const ctx::Context& ctx, const std::string& type,
                                                 const std::string& id) const;
  Result<std::vector<LineageEdge>> QueryByField(const ctx::Context& ctx, const std::string& field) const;
  // direction "" = "downstream", or "upstream"; depth <= 0 means 10.
  Result<LineageGraph> Trace(const ctx::Context& ctx, const std::string& type, const std::string& id,
                             const std::string& direction, int depth) const;
  Result<LineageGraph> TraceField(const ctx::Context& ctx, const std::string& type, const std::string& id,
                                  const std::string& direction, int depth, const std::string& field) const;
  Result<LineageGraph> GetFullLineage(const ctx::Context& ctx, const std::string& object_type_name) const;

 private:
  Result<std::vector<LineageEdge>> directUpstream(const ctx::Context& ctx, const std::string& type,
                                                  const std::string& id) const;
  Result<std::vector<LineageEdge>> directDownstream(const ctx::Context& ctx, const std::string& type,
                                                    const std::string& id) const;
  Result<std::vector<LineageEdge>> collectEdges(const ctx::Context& ctx, const std::string& type,
                                                const std::string& id, std::string_view direction) const;

  db::Database db_;
};

}  // namespace vantri::caldrin::lineage
