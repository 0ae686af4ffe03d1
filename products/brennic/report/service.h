// The report service: reports, templates and versions; embedded graph, map
// and timeline snapshots; generation from investigation data; and the HTML,
// PDF and DOCX exports.
//
//   auto svc = report::NewReportService(db, entities, events, hits);
//   svc->SetReaders({.Graph = store, .Geo = geo, .Timeline = timeline});
//   VT_TRY(uint64_t id, svc->CreateFromTemplate(c, {.TemplateID = "intel_brief", .Title = "周报"}));
//   VT_TRY(std::string pdf, svc->ExportPDF(c, id));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "products/brennic/report/model.h"

namespace vantri::brennic::graph {
class GraphStore;
struct GraphNode;
}  // namespace vantri::brennic::graph
namespace vantri::brennic::geo {
class GeoService;
}
namespace vantri::brennic::timeline {
class TimelineService;
}

namespace vantri::brennic::report {

// ---- requests

struct Section {
  std::string Kind{};
  std::string EntityType{};
  std::string EntityID{};
  std::string Metric{};
  std::optional<Time> StartTime{};
  std::optional<Time> EndTime{};
};
Json ToJson(const Section& s);
Result<Section> SectionFromJson(const Json& v);

struct CreateReportRequest {
  std::string Title{};
  std::string Description{};
  std::string ReportType{};
  std::string Summary{};
  std::optional<std::vector<Block>> Content{};
  std::optional<std::vector<Section>> Sections{};
  std::string Author{};
  std::optional<std::string> EntityID{};
  std::string Status{};
};
Result<CreateReportRequest> CreateReportRequestFromJson(const Json& body);

struct UpdateReportRequest {
  std::string Title{};
  std::string Description{};
  std::string ReportType{};
  std::string Summary{};
  std::optional<std::vector<Block>> Content{};  // none: keep
  std::string Author{};
  std::optional<std::string> EntityID{};  // none: keep
  std::string UpdatedBy{};
};
Result<UpdateReportRequest> UpdateReportRequestFromJson(const Json& body);

struct FromTemplateRequest {
  std::string TemplateID{};
  std::string Title{};
  std::optional<std::string> EntityID{};
  std::string Author{};
};
Result<FromTemplateRequest> FromTemplateRequestFromJson(const Json& body);

struct AddObjectRequest {
  std::string ObjectType{};
  std::string Title{};
  Json QueryParams{};  // null: none
};
Result<AddObjectRequest> AddObjectRequestFromJson(const Json& body);

struct GenerateRequest {
  std::string Title{};
  std::string ReportType{};
  std::vector<Section> Sections{};
};
Result<GenerateRequest> GenerateRequestFromJson(const Json& body);

// ---- readers of generation

struct EntityInfo {
  std::string ID{}, Type{}, Label{};
  Json Properties{};  // an object or null
};
struct EventInfo {
  uint64_t ID = 0;
  std::string Title{}, Description{};
  Time EventTime{};
  std::string EventType{}, Location{};
  std::string EntityID{};
};
struct HitInfo {
  uint64_t ID = 0, RuleID = 0;
  std::string TargetEntityID{}, Severity{};
  int64_t Count = 0;
  std::string Status{};
};

class EntityReader {
 public:
  virtual ~EntityReader() = default;
  virtual Result<std::optional<EntityInfo>> GetEntity(const ctx::Context& c, const std::string& id) = 0;
};
class EventReader {
 public:
  virtual ~EventReader() = default;
  // At most `limit` of the events `keep` keeps (all when empty).
  virtual Result<std::vector<EventInfo>> ListEvents(const ctx::Context& c, Time start, Time end,
                                                    const std::string& entity_id, int64_t limit,
                                                    const std::function<bool(const std::string&)>& keep) = 0;
};
class HitReader {
 public:
  virtual ~HitReader() = default;
  // At most `limit` of the hits of the entity (any for an empty one) whose
  // target `keep` keeps (all when empty).
  virtual Result<std::vector<HitInfo>> ListHits(const ctx::Context& c, const std::string& entity_id, int64_t limit,
                                                const std::function<bool(const std::string&)>& keep) = 0;
};

// What one caller may see of graph nodes: the visible ones, masked, in
// order. Empty: every node as stored.
using NodeView = std::function<std::vector<graph::GraphNode>(std::vector<graph::GraphNode>)>;

// What one reader may see: the reports they may open (an embedded object
// shows only from one of them) and, inside snapshots, the graph nodes and
// the entities that map features and timeline events name. Empty members:
// everything.
struct ReaderView {
  ReaderView() = default;
  ReaderView(NodeView n) : nodes(std::move(n)) {}  // NOLINT: a node filter alone is a view
  std::function<bool(const IntelligenceReport&)> report{};
  NodeView nodes{};
  std::function<bool(const std::string& entity_id)> entity{};
};

struct Readers {
  std::shared_ptr<graph::GraphStore> Graph{};
  std::shared_ptr<geo::GeoService> Geo{};
  std::shared_ptr<timeline::TimelineService> Timeline{};
};

// ---- the service

class ReportService {
 public:
  ReportService(db::Database db, std::shared_ptr<EntityReader> entities, std::shared_ptr<EventReader> events,
                std::shared_ptr<HitReader> hits);

  void SetReaders(Readers r) { readers_ = std::move(r); }

  Result<uint64_t> CreateReport(const ctx::Context& c, const CreateReportRequest& req);
  Status UpdateReport(const ctx::Context& c, uint64_t id, const UpdateReportRequest& req);
  // 404 "报告 %d 不存在".
  Result<IntelligenceReport> GetReport(const ctx::Context& c, uint64_t id);
  Result<std::vector<IntelligenceReport>> ListReports(const ctx::Context& c);
  Status DeleteReport(const ctx::Context& c, uint64_t id);
  Status PublishReport(const ctx::Context& c, uint64_t id);
  Status ArchiveReport(const ctx::Context& c, uint64_t id);
  Result<std::vector<ReportTemplate>> ListTemplates(const ctx::Context& c);
  Result<uint64_t> CreateFromTemplate(const ctx::Context& c, const FromTemplateRequest& req);
  // The copy's author is `author` (empty: the source's).
  Result<uint64_t> DuplicateReport(const ctx::Context& c, uint64_t id, const std::string& author = "");
  // The next version of the report's current content, in one transaction
  // with the report's counter.
  Status CreateVersion(const ctx::Context& c, uint64_t report_id, const std::string& user);
  Result<std::vector<ReportVersion>> ListVersions(const ctx::Context& c, uint64_t report_id);
  Status RestoreVersion(const ctx::Context& c, uint64_t report_id, int64_t version);

  // Embedded objects; `view` is the caller's read filter. Snapshots are
  // stored as their maker saw them and answered, listed and exported as the
  // reader sees them.
  Result<uint64_t> AddObject(const ctx::Context& c, uint64_t report_id, const AddObjectRequest& req,
                             const ReaderView& view = {});
  Result<std::vector<ReportEmbeddedObject>> ListObjects(const ctx::Context& c, uint64_t report_id,
                                                        const ReaderView& view = {});
  Result<ReportEmbeddedObject> GetObject(const ctx::Context& c, uint64_t object_id);
  Status DeleteObject(const ctx::Context& c, uint64_t object_id);
  Result<int64_t> SnapshotReportObjects(const ctx::Context& c, uint64_t report_id, const ReaderView& view = {});
  Result<Json> RenderObject(const ctx::Context& c, const std::string& object_type, const Json& params,
                            const ReaderView& view = {});
  // The stored snapshot as the reader may see it: hidden nodes with their
  // edges, and the features and events of hidden entities, left out; node,
  // feature and event properties masked.
  JSON ReaderSnapshot(const ctx::Context& c, const ReportEmbeddedObject& o, const ReaderView& view);

  // Builds a report in memory; stores nothing.
  Result<IntelligenceReport> GenerateFromData(const ctx::Context& c, const GenerateRequest& req,
                                              const ReaderView& view = {});

  Result<std::string> RenderHTML(const ctx::Context& c, uint64_t id, const ReaderView& view = {});
  Result<std::string> ExportPDF(const ctx::Context& c, uint64_t id, const ReaderView& view = {});
  Result<std::string> ExportDocx(const ctx::Context& c, uint64_t id, const ReaderView& view = {});

  // The exporters' pipeline: the report with its embedded objects replaced
  // in memory by the blocks of their stored snapshots as the reader sees
  // them; an object of a report the reader may not open counts as missing.
  Result<IntelligenceReport> loadForExport(const ctx::Context& c, uint64_t id, const ReaderView& view = {});
  Result<std::vector<Block>> resolveEmbeddedBlocks(const ctx::Context& c, uint64_t report_id,
                                                   const std::vector<Block>& blocks, const ReaderView& view = {});

 private:
  Result<std::optional<IntelligenceReport>> getReport(const ctx::Context& c, uint64_t id);
  Result<IntelligenceReport> mustReport(const ctx::Context& c, uint64_t id);
  Result<Json> renderGraph(const ctx::Context& c, const Json& params, const NodeView& view);
  // Leaves out of a rendered or stored snapshot what the view hides.
  void filterSnapshot(const ctx::Context& c, std::string_view object_type, Json& snap, const ReaderView& view);
  Result<Json> renderMap(const ctx::Context& c, const Json& params, const ReaderView& view);
  Result<Json> renderTimeline(const ctx::Context& c, const Json& params, const ReaderView& view);
  std::vector<Block> buildSectionBlocks(const ctx::Context& c, int position, const Section& s, Time now,
                                        const ReaderView& view);
  std::vector<Block> entitySection(const ctx::Context& c, const Section& s, Time now, const ReaderView& view);
  std::vector<Block> incidentSection(const ctx::Context& c, const Section& s, Time now, const ReaderView& view);
  std::vector<Block> hitSection(const ctx::Context& c, const std::string& entity_id, const ReaderView& view);

  db::Database db_;
  std::shared_ptr<EntityReader> entities_;
  std::shared_ptr<EventReader> events_;
  std::shared_ptr<HitReader> hits_;
  Readers readers_{};
};

std::shared_ptr<ReportService> NewReportService(db::Database db, std::shared_ptr<EntityReader> entities = {},
                                                std::shared_ptr<EventReader> events = {},
                                                std::shared_ptr<HitReader> hits = {});

// 404 BRENNIC_REPORT_NOT_FOUND "报告 %d 不存在".
Error notFoundReportErr(uint64_t id);

// Who may open, change and delete a report: its author and administrators
// (no report belongs to a project). A blank user opens none.
bool MayOpenReport(const IntelligenceReport& r, std::string_view user_id, bool admin);

// Inserts each missing built-in template; the number inserted.
Result<int> SeedTemplates(const ctx::Context& c, const db::Session& db);

// ---- snapshots and writers

std::vector<Block> snapshotToBlocks(std::string_view object_type, const JSON& snapshot);
// Number conversions of query parameters: numeric text or a number.
Result<double> toFloat(const Json& v);
Result<int64_t> toInt(const Json& v);
Result<Time> parseTimeParam(std::string_view s);

// "YYYY-MM-DD hh:mm" on the local clock.
std::string DateMinute(Time t);
std::string MetaLine(const IntelligenceReport& r);

Result<std::string> RenderHTMLReport(const IntelligenceReport& r);
Result<std::string> RenderDocxReport(const IntelligenceReport& r);

struct PDFOptions {
  // Font files tried in order; the first that exists and is a file is used.
  std::vector<std::string> FontCandidates = DefaultFontCandidates();
  static std::vector<std::string> DefaultFontCandidates();
};
Result<std::string> RenderPDFReport(const IntelligenceReport& r, const PDFOptions& options = {});
std::string findCJKFont(const std::vector<std::string>& candidates);
std::string asciiOnly(std::string_view s);

}  // namespace vantri::brennic::report
