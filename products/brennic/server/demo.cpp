/*
 * Fills a database with the demonstration case and returns how much each domain holds. DemoSeed
 * seeds the graph through the caller's store, then fusion, geo, patterns and access policies over
 * the same database. The graph, fusion and policy helpers here look for a marker of their own (a
 * node, a source name, a policy name) before they create anything, which is what makes a repeated
 * run harmless. A failed seeding step ends the run, and nothing here undoes the steps before it.
 */
#include "products/brennic/server/demo.h"

#include "products/brennic/abac/abac.h"
#include "products/brennic/fusion/service.h"
#include "products/brennic/graph/graph.h"
#include "products/brennic/server/geo_wiring.h"
#include "products/brennic/server/pattern_wiring.h"

namespace vantri::brennic::server {

namespace {

// One row of the node table in seedGraph. The name is kept out of props because the loop there
// stores it twice, as the label and as the "name" property.
struct castNode {
  const char* id;
  const char* type;
  const char* name;
  Json props;
};

Status seedGraph(const ctx::Context& c, graph::GraphStore& store) {
  // This one node stands for the whole graph: once it exists, no node or edge below is written
  // again, so later edits to the demonstration graph survive a restart. It must stay in the table
  // below, or each start would write the graph anew.
  if (store.GetNode(c, kDemoGuardNode)) return {};
  const char* o1 = "华辰集团";
  const char* o2 = "远航贸易有限公司";
  const char* o3 = "南海航运有限公司";
  // The organization property holds a company's display name, while the edges further down use
  // node IDs; o1 to o3 keep the names the same in both places. The company o1 is the only node
  // classified secret, the value that the analyst deny policy in seedAbac names.
  const castNode nodes[] = {
      {kDemoGuardNode, "person", "张伟", {{"region", "华北"}, {"organization", o1}, {"classification", "internal"}}},
      {"graph:person:lina", "person", "李娜", {{"region", "华东"}, {"organization", o1}, {"classification", "internal"}}},
      {"graph:person:wangqiang", "person", "王强", {{"region", "华南"}, {"classification", "internal"}}},
      {"graph:person:chenjun", "person", "陈军", {{"region", "华南"}, {"organization", o3}, {"classification", "internal"}}},
      {"graph:person:liumin", "person", "刘敏", {{"region", "华东"}, {"organization", o2}, {"classification", "internal"}}},
      {"graph:org:huachen", "org", o1, {{"region", "华北"}, {"classification", "secret"}}},
      {"graph:org:yuanhang", "org", o2, {{"region", "华东"}, {"classification", "internal"}}},
      {"graph:org:nanhai", "org", o3, {{"region", "华南"}, {"classification", "internal"}}},
      {"graph:ship:haixing", "ship", "海星号", {{"region", "华东"}, {"vessel_type", "cargo"}}},
      {"graph:ship:yufeng", "ship", "渔丰号", {{"region", "华北"}, {"vessel_type", "fishing"}}},
  };
  for (const auto& n : nodes) {
    // The table is const, so the name is added to a copy of the properties.
    Json props = n.props;
    props["name"] = n.name;
    VT_CHECK(store.UpsertNode(c, graph::GraphNode{.ID = n.id, .Type = n.type, .Label = n.name, .Properties = props}));
  }
  // One row of the edge table; from and to are IDs out of the node table above.
  struct castEdge {
    const char* type;
    const char* from;
    const char* to;
    const char* direction;
    Json props;
  };
  const castEdge edges[] = {
      {"member_of", kDemoGuardNode, "graph:org:huachen", "directed", {{"weight", 1}}},
      {"member_of", "graph:person:lina", "graph:org:huachen", "directed", {{"weight", 1}}},
      {"member_of", "graph:person:chenjun", "graph:org:nanhai", "directed", {{"weight", 1}}},
      {"member_of", "graph:person:liumin", "graph:org:yuanhang", "directed", {{"weight", 1}}},
      {"transferred_to", "graph:org:huachen", "graph:org:yuanhang", "directed", {{"weight", 3}, {"amount", 500000}}},
      {"shipped_to", "graph:org:yuanhang", "graph:ship:haixing", "directed", {{"weight", 2}}},
      {"operates", "graph:org:nanhai", "graph:ship:yufeng", "directed", {{"weight", 1}}},
      {"associated_with", kDemoGuardNode, "graph:person:lina", "bidirectional", {{"weight", 2}}},
  };
  // Edges are written after the nodes so that both ends exist by then.
  for (const auto& e : edges) {
    VT_CHECK(store.UpsertEdge(c, graph::GraphEdge{.Type = e.type, .SourceID = e.from, .TargetID = e.to,
                                                  .Direction = e.direction, .Properties = e.props}));
  }
  return {};
}

constexpr const char* kDemoSourceName = "brennic_demo_personnel";

// The demonstration manual source, ingested once: the source ID and its
// fused-entity count.
Result<std::pair<uint64_t, int64_t>> seedFusion(const ctx::Context& c, fusion::FusionService& svc) {
  // There are three ways through: a source with a finished batch is only counted, a source without
  // one is ingested again, and a missing source is created and then ingested.
  VT_TRY(auto sources, svc.ListSources(c));
  for (const auto& src : sources) {
    if (src.Name != kDemoSourceName) continue;
    VT_TRY(auto batches, svc.ListBatches(c, src.ID));
    for (const auto& b : batches) {
      // A partial batch counts as finished, so some rejected records do not cause a new ingestion
      // at each start. Batches with any other status are passed over.
      if (b.Status != "success" && b.Status != "partial") continue;
      // The count is taken from the fused entities stored now, not from what the batch once
      // imported; the two paths that ingest return the batch's own figure instead.
      VT_TRY(auto entities, svc.ListFusedEntities(c, {.SourceID = src.ID}));
      return std::pair{src.ID, static_cast<int64_t>(entities.size())};
    }
    // Reached when the source exists but none of its batches finished, for example when a first
    // run created the source and its ingestion then failed. The source is reused, as creating it
    // again would add a second one of the same name.
    VT_TRY(auto batch, svc.Ingest(c, src.ID, "bootstrap-seed"));
    return std::pair{src.ID, batch.ImportedRecords};
  }
  const char* o1 = "华辰集团";
  const char* o2 = "远航贸易有限公司";
  const char* o3 = "南海航运有限公司";
  // The five records travel inside the source's connection settings, so ingesting this source
  // needs no outside system.
  fusion::ConnectionConfig conn;
  conn.Records = {
      Json{{"entity_id", "brennic_p_001"}, {"name", "张伟"}, {"org", o1}, {"role", "核心人物"}, {"amount", 200000}},
      Json{{"entity_id", "brennic_p_002"}, {"name", "李娜"}, {"org", o1}, {"role", "联络人"}, {"amount", 50000}},
      Json{{"entity_id", "brennic_p_003"}, {"name", "王强"}, {"org", o3}, {"role", "船务"}, {"amount", 80000}},
      Json{{"entity_id", "brennic_p_004"}, {"name", "陈军"}, {"org", o3}, {"role", "船长"}, {"amount", 30000}},
      Json{{"entity_id", "brennic_p_005"}, {"name", "刘敏"}, {"org", o2}, {"role", "财务"}, {"amount", 120000}},
  };
  fusion::CreateSourceRequest req;
  // The loop at the top finds the source by this name, so both must use kDemoSourceName.
  req.Name = kDemoSourceName;
  req.DisplayName = "Brennic 演示人员情报源";
  req.Description = "演示多源接入：手工预置 5 条人员情报记录";
  req.SourceType = std::string(fusion::kSourceManual);
  req.Connection = std::move(conn);
  // The field names must match the keys of the records above. The first record gives the ID
  // brennic_p_001, the label 张伟 and the properties org, role and amount.
  req.Mapping = fusion::MappingConfig{
      .NodeType = "person", .IDField = "entity_id", .LabelField = "name", .PropertyFields = {"org", "role", "amount"}};
  req.Enabled = true;
  VT_TRY(uint64_t id, svc.CreateSource(c, req));
  VT_TRY(auto batch, svc.Ingest(c, id, "bootstrap-seed"));
  return std::pair{id, batch.ImportedRecords};
}

Status seedAbac(const ctx::Context& c, abac::AccessControlService& svc) {
  // The name of the first policy guards all three. The same text stands in the table below, and
  // changing it in one place only would make each start create the policies again.
  VT_TRY(auto list, svc.ListPolicies(c));
  for (const auto& p : list)
    if (p.Name == "分析师禁读机密") return {};
  // An analyst is denied secret resources at priority 100 and allowed internal ones at 80, both
  // for the action "read" only. The administrator's policy names no resource attributes and takes
  // the action "*".
  const abac::PolicyCreateRequest policies[] = {
      {.Name = "分析师禁读机密", .Description = "机密资源对分析师拒绝（deny 优先）", .Effect = "deny", .Priority = 100,
       .SubjectAttrs = Json{{"role", "analyst"}}, .ResourceAttrs = Json{{"classification", "secret"}}, .Action = "read"},
      {.Name = "分析师可读内部数据", .Description = "分析师可读内部资源", .Effect = "allow", .Priority = 80,
       .SubjectAttrs = Json{{"role", "analyst"}}, .ResourceAttrs = Json{{"classification", "internal"}}, .Action = "read"},
      {.Name = "管理员全量放行", .Description = "admin 角色全部放行", .Effect = "allow", .Priority = 10,
       .SubjectAttrs = Json{{"role", "admin"}}, .Action = "*"},
  };
  for (const auto& p : policies) {
    // Enabled is set here on a copy, once for the three rows, so a policy added to the table is
    // switched on as well.
    auto req = p;
    req.Enabled = true;
    VT_CHECK(svc.CreatePolicy(c, req));
  }
  return {};
}

}  // namespace

// Errors from fusion, geo and patterns are wrapped with the name of their step; those from the
// graph and the policies are passed on as they are.
Result<Json> DemoSeed(const ctx::Context& c, const db::Database& db, const log::Logger& logger,
                      graph::GraphStore& store) {
  VT_CHECK(seedGraph(c, store));
  // These are totals of the whole store, not of the seed. An empty store shows 10 nodes and 8
  // edges after the first run, and a store with other data shows more.
  const auto counts = store.Count(c);
  // The seed's own ingestion service: no events, no passwords to seal.
  int64_t sources = 0, fused = 0;
  {
    auto fusion_svc = fusion::NewFusionService(db, nullptr, {.logger = logger});
    auto seeded = seedFusion(c, *fusion_svc);
    if (!seeded) return Fail(Wrap("seed fusion: ", seeded.error()));
    // The count stays 0 for a source ID of 0; otherwise the demonstration source counts as one,
    // whether it was found or just created.
    if (seeded->first != 0) {
      sources = 1;
      fused = seeded->second;
    }
  }
  auto geo_svc = geo::NewGeoService(db);
  auto geo_features = seedGeo(c, *geo_svc, db);
  if (!geo_features) return Fail(Wrap("seed geo: ", geo_features.error()));
  if (auto st = seedPattern(c, db); !st) return Fail(Wrap("seed pattern: ", st.error()));
  auto abac_svc = abac::NewAccessControlService(db);
  VT_CHECK(seedAbac(c, *abac_svc));
  auto list = abac_svc->ListPolicies(c);
  // From here on only figures for the report are gathered, so a failed listing gives 0 instead of
  // failing a seed that is already written.
  const int64_t policies = list ? static_cast<int64_t>(list->size()) : 0;
  // A table name cannot be a bound parameter, so it is joined into the SQL text; pass only
  // literals, as the two calls below do. A failed query or an unreadable count gives 0.
  const auto rows = [&](const char* table) -> int64_t {
    auto row = db.QueryRow(c, std::string("SELECT COUNT(*) FROM ") + table);
    if (!row) return 0;
    auto n = db::ToInt((*row)[0]);
    return n ? *n : 0;
  };
  const int64_t timeline = rows("timeline_events"), pattern_rules = rows("pattern_rules");
  Json result{{"graph_nodes", counts.Nodes}, {"graph_edges", counts.Edges}, {"ingestion_sources", sources},
              {"fused_entities", fused},         {"geo_features", *geo_features},           {"timeline_events", timeline},
              {"pattern_rules", pattern_rules}, {"reports", 0},                {"policies", policies}};
  // The log uses shorter keys than the result for the same figures: sources, fused and geo stand
  // for ingestion_sources, fused_entities and geo_features. A change to one set does not carry
  // over to the other.
  logger.Info(c, "Brennic demo seed completed",
              {{"graph_nodes", counts.Nodes}, {"graph_edges", counts.Edges}, {"sources", sources}, {"fused", fused}, {"geo", *geo_features},
               {"timeline", timeline}, {"pattern_rules", pattern_rules}, {"reports", 0}, {"policies", policies}});
  return result;
}

}  // namespace vantri::brennic::server
