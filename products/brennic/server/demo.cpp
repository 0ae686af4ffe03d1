#include "products/brennic/server/demo.h"

#include "products/brennic/abac/abac.h"
#include "products/brennic/graph/graph.h"

namespace vantri::brennic::server {

namespace {

struct castNode {
  const char* id;
  const char* type;
  const char* name;
  Json props;
};

Status seedGraph(const ctx::Context& c, graph::GraphStore& store) {
  if (store.GetNode(c, kDemoGuardNode)) return {};
  const char* o1 = "华辰集团";
  const char* o2 = "远航贸易有限公司";
  const char* o3 = "南海航运有限公司";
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
    Json props = n.props;
    props["name"] = n.name;
    VT_CHECK(store.UpsertNode(c, graph::GraphNode{.ID = n.id, .Type = n.type, .Label = n.name, .Properties = props}));
  }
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
  for (const auto& e : edges) {
    VT_CHECK(store.UpsertEdge(c, graph::GraphEdge{.Type = e.type, .SourceID = e.from, .TargetID = e.to,
                                                  .Direction = e.direction, .Properties = e.props}));
  }
  return {};
}

Status seedAbac(const ctx::Context& c, abac::AccessControlService& svc) {
  VT_TRY(auto list, svc.ListPolicies(c));
  for (const auto& p : list)
    if (p.Name == "分析师禁读机密") return {};
  const abac::PolicyCreateRequest policies[] = {
      {.Name = "分析师禁读机密", .Description = "机密资源对分析师拒绝（deny 优先）", .Effect = "deny", .Priority = 100,
       .SubjectAttrs = Json{{"role", "analyst"}}, .ResourceAttrs = Json{{"classification", "secret"}}, .Action = "read"},
      {.Name = "分析师可读内部数据", .Description = "分析师可读内部资源", .Effect = "allow", .Priority = 80,
       .SubjectAttrs = Json{{"role", "analyst"}}, .ResourceAttrs = Json{{"classification", "internal"}}, .Action = "read"},
      {.Name = "管理员全量放行", .Description = "admin 角色全部放行", .Effect = "allow", .Priority = 10,
       .SubjectAttrs = Json{{"role", "admin"}}, .Action = "*"},
  };
  for (const auto& p : policies) {
    auto req = p;
    req.Enabled = true;
    VT_CHECK(svc.CreatePolicy(c, req));
  }
  return {};
}

}  // namespace

Result<Json> DemoSeed(const ctx::Context& c, const db::Database& db, const log::Logger& logger,
                      graph::GraphStore& store) {
  VT_CHECK(seedGraph(c, store));
  const auto counts = store.Count(c);
  auto abac_svc = abac::NewAccessControlService(db);
  VT_CHECK(seedAbac(c, *abac_svc));
  auto list = abac_svc->ListPolicies(c);
  const int64_t policies = list ? static_cast<int64_t>(list->size()) : 0;
  Json result{{"graph_nodes", counts.Nodes}, {"graph_edges", counts.Edges}, {"ingestion_sources", 0},
              {"fused_entities", 0},         {"geo_features", 0},           {"timeline_events", 0},
              {"pattern_rules", 0},          {"reports", 0},                {"policies", policies}};
  logger.Info(c, "Brennic demo seed completed",
              {{"graph_nodes", counts.Nodes}, {"graph_edges", counts.Edges}, {"sources", 0}, {"fused", 0}, {"geo", 0},
               {"timeline", 0}, {"pattern_rules", 0}, {"reports", 0}, {"policies", policies}});
  return result;
}

}  // namespace vantri::brennic::server
