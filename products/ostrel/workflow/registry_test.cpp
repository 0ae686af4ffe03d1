/*
 * Checks the registry's promises on names, order, object sharing and its copy of the dependencies,
 * and holds the node type catalogue to the same nine names. The list kNine is the common
 * yardstick: Types, the ID and Type of each node and the catalogue all have to agree with it,
 * order included.
 */
#include "products/ostrel/workflow/registry.h"

#include <gtest/gtest.h>

#include "products/ostrel/workflow/catalog.h"

namespace vantri::ostrel::workflow {
namespace {

const std::vector<std::string> kNine = {"trigger",          "query_data", "nlq_query",
                                        "ai_analysis",      "ai_generate", "condition",
                                        "send_notification", "call_api",  "execute_caldrin_action"};

// Empty dependencies are enough to create each node; a service is needed at the earliest when a
// node runs.
TEST(Registry, NineTypesInOrderFromEmptyDeps) {
  auto reg = NewRegistry({});
  EXPECT_EQ(reg->Types(), kNine);
  for (const auto& name : kNine) {
    auto node = reg->Create(name);
    ASSERT_TRUE(node) << name;
    EXPECT_EQ(node->ID(), name);
    EXPECT_EQ(node->Type(), name);
  }
  // Names are compared exactly: another case, a part of a name, an empty name or a leading blank
  // all give null.
  for (std::string name : {"Trigger", "ai", "", " trigger"}) EXPECT_FALSE(reg->Create(name)) << name;
}

// Compares pointers. Both nodes of a comparison are alive at the same time, so the two query_data
// nodes cannot share an address by chance.
TEST(Registry, StatelessNodesSharedOthersFresh) {
  auto reg = NewRegistry({});
  EXPECT_EQ(reg->Create("trigger"), reg->Create("trigger"));
  EXPECT_EQ(reg->Create("condition"), reg->Create("condition"));
  EXPECT_NE(reg->Create("query_data"), reg->Create("query_data"));
}

// Its ID differs from the name it is registered under, which makes it easy to tell from the
// built-in trigger node.
class Named final : public WorkflowNode {
 public:
  explicit Named(std::string id) : id_(std::move(id)) {}
  NodeResult Execute(const ctx::Context&, const NodeInput&) override { return Succeed(Json::object()); }
  std::string ID() const override { return id_; }
  std::string Type() const override { return "trigger"; }
  Status Validate(const Json&) const override { return {}; }

 private:
  std::string id_;
};

TEST(Registry, RegisteringAgainKeepsThePlaceAndTakesTheNewFactory) {
  auto reg = NewRegistry({});
  reg->Register("trigger", [] { return std::make_shared<Named>("replacement"); });
  EXPECT_EQ(reg->Types(), kNine);
  EXPECT_EQ(reg->Create("trigger")->ID(), "replacement");
}

TEST(Registry, KeepsItsOwnCopyOfDeps) {
  Deps deps;
  deps.DefaultDataSourceName = "first";
  auto reg = NewRegistry(deps);
  // Changed after the registry was built, so a registry holding a reference would show "changed".
  deps.DefaultDataSourceName = "changed";
  EXPECT_EQ(reg->deps().DefaultDataSourceName, "first");
}

TEST(NodeTypes, CatalogueAsJson) {
  Json all = NodeTypesJson(NodeTypes());
  ASSERT_EQ(all.size(), 9u);
  std::vector<std::string> types;
  size_t fields = 0, defaults = 0;
  for (const auto& t : all) {
    types.push_back(t["type"]);
    for (const auto& f : t["config_fields"]) {
      ++fields;
      EXPECT_TRUE(f.contains("required")) << f.dump();
      if (f.contains("default")) ++defaults;
    }
  }
  EXPECT_EQ(types, kNine);
  // The totals cover all nine types: adding or removing a config field or a default in the
  // catalogue means changing them here.
  EXPECT_EQ(fields, 29u);
  EXPECT_EQ(defaults, 7u);
  // Index 5 is condition and index 3 below is ai_analysis, as in kNine.
  EXPECT_EQ(json::Write(all[5]["config_fields"][0]),
            R"({"name":"condition_template","type":"string","description":"条件模板，如 {{.q.output.row_count}} == 5，支持 == / != / true / false","required":true})");
  EXPECT_EQ(json::Write(all[3]["config_fields"][2]),
            R"({"name":"temperature","type":"number","description":"采样温度（预留给网关路由，可空）","required":false,"default":0.3})");
  // A new list on every call.
  auto mine = NodeTypes();
  // Changes the returned list; the next call must not show it.
  mine[0].Name = "changed";
  EXPECT_EQ(NodeTypes()[0].Name, "触发节点");
}

}  // namespace
}  // namespace vantri::ostrel::workflow
