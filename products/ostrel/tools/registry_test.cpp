/*
 * Exercises the tool registry, the JSON forms of schemas and results, and the tool user kept in a
 * call context, with FakeTool in place of real tools. Each registry test builds its own registry
 * through NewToolRegistry, then registers fakes, flips flags by name and reads back what List, Get
 * and GetForLLM answer. Error texts are compared whole, so rewording a message fails here.
 */
#include "products/ostrel/tools/registry.h"

#include <gtest/gtest.h>

#include "products/ostrel/tools/tools_testing.h"
#include "testing/at_once.h"

namespace vantri::ostrel::tools {
namespace {

using testing::FakeTool;

// Keeps the order of the list it is given, so comparing its result checks the sorting too.
std::vector<std::string> names(const std::vector<std::shared_ptr<const Tool>>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->Name());
  return out;
}

TEST(Registry, RegisterRefusesEmptyNamesAndDuplicatesKeepingTheFirst) {
  auto r = NewToolRegistry();
  auto first = std::make_shared<FakeTool>("query_data");
  ASSERT_TRUE(r->Register(first));
  // Registering alone switches a tool on; no SetEnabled came before.
  EXPECT_TRUE(r->Enabled("query_data"));

  auto dup = r->Register(std::make_shared<FakeTool>("query_data"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error()->Error(), "tool \"query_data\" 已注册");
  // Both fakes bear the same name, so only the address tells which one was kept.
  EXPECT_EQ(r->Get("query_data").value().get(), first.get());

  // A null pointer gets the same answer as an empty name, so Register has to test the pointer
  // before it asks for Name().
  for (auto bad : {std::shared_ptr<const Tool>(), std::shared_ptr<const Tool>(std::make_shared<FakeTool>(""))}) {
    auto st = r->Register(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error()->Error(), "tool 名称不能为空");
  }
}

// Flags are kept by name, apart from the tools: an unknown name reads as disabled and can be
// switched on, yet that creates nothing to get or to offer to the model.
TEST(Registry, FlagsForNamesWithoutToolAreStoredButGetFails) {
  auto r = NewToolRegistry();
  EXPECT_FALSE(r->Enabled("custom"));
  r->SetEnabled("custom", true);
  EXPECT_TRUE(r->Enabled("custom"));
  auto got = r->Get("custom");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error()->Error(), "tool \"custom\" 不存在");
  EXPECT_TRUE(r->GetForLLM(ctx::Background()).empty());
}

TEST(Registry, ListAndGetForLLMAreByNameAndSkipDisabledTools) {
  auto r = NewToolRegistry();
  // Registered out of name order on purpose, so that the sorted answers below can't come from
  // insertion order.
  for (auto n : {"nlq_to_sql", "get_doc", "query_data"}) ASSERT_TRUE(r->Register(std::make_shared<FakeTool>(n)));
  EXPECT_EQ(names(r->List(ctx::Background())), (std::vector<std::string>{"get_doc", "nlq_to_sql", "query_data"}));

  // Asks the registry anew on each call, so one lambda shows the effect of each flag change.
  auto llm_names = [&] {
    std::vector<std::string> out;
    for (const auto& d : r->GetForLLM(ctx::Background())) out.push_back(d.Function.Name);
    return out;
  };
  r->SetEnabled("nlq_to_sql", false);
  EXPECT_EQ(llm_names(), (std::vector<std::string>{"get_doc", "query_data"}));
  r->SetEnabled("nlq_to_sql", true);
  EXPECT_EQ(llm_names(), (std::vector<std::string>{"get_doc", "nlq_to_sql", "query_data"}));
}

TEST(Registry, FunctionDefinitionCarriesTypesAndDescriptionsOnly) {
  // Sets a Type, a Default and an Enum that must all be missing from the definition: "ignored"
  // comes out as "object", and "mode" keeps nothing but its type.
  ParameterSchema schema{.Type = "ignored",
                         .Properties = {{"mode", {.Type = "string", .Default = Json("RUN"), .Enum = {"RUN", "ASYNC"}}},
                                        {"sql", {.Type = "string", .Description = "语句"}}},
                         .Required = {"sql"}};
  FakeTool with("query_data", schema);
  EXPECT_EQ(ToJson(ToolToFunctionDefinition(with)),
            json::Parse(R"({"type":"function","function":{"name":"query_data","description":"fake query_data",
              "parameters":{"type":"object","properties":{"mode":{"type":"string"},
              "sql":{"type":"string","description":"语句"}},"required":["sql"]}}})")
                .value());

  FakeTool without("bare");
  // A tool whose Parameters() is null still gets an object schema, without a "properties" key.
  EXPECT_EQ(ToolToFunctionDefinition(without).Function.Parameters, Json({{"type", "object"}}));
  FakeTool no_required("opt", ParameterSchema{.Properties = {{"a", {.Type = "integer"}}}});
  EXPECT_FALSE(ToolToFunctionDefinition(no_required).Function.Parameters.contains("required"));
}

TEST(Registry, ConcurrentFlagChangesAndReadsAreSafe) {
  auto r = NewToolRegistry();
  ASSERT_TRUE(r->Register(std::make_shared<FakeTool>("t")));
  // Odd i write the flag while even i read it, both directly and through the definitions.
  vantri::testing::AtOnce(8, [&](int i) {
    for (int k = 0; k < 2000; ++k) {
      if (i % 2) {
        r->SetEnabled("t", k % 2 == 0);
      } else {
        (void)r->Enabled("t");
        (void)r->GetForLLM(ctx::Background());
      }
    }
  });
  // Each writer's last step is k = 1999, which is odd and stores false, so the flag is set again
  // before counting.
  r->SetEnabled("t", true);
  EXPECT_EQ(r->GetForLLM(ctx::Background()).size(), 1u);
}

TEST(ToolJson, SchemaAndResultLeaveEmptyPartsOut) {
  ParameterSchema s{.Properties = {{"b", {.Type = "integer", .Default = Json(100)}}, {"a", {.Type = "string"}}}};
  // Compared as text, so key order counts: "a" precedes "b" although declared second, because
  // Properties is a sorted map, while "type" stays ahead of "default" as inserted.
  EXPECT_EQ(json::Write(ToJson(s)), R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer","default":100}}})");
  EXPECT_EQ(json::Write(ToJson(ToolResult{.Success = true, .Data = Json::array({1}), .Metadata = Json::object()})),
            R"({"success":true,"data":[1]})");
  // "success" is written even when false; the null Data and Metadata are dropped.
  EXPECT_EQ(json::Write(ToJson(ToolResult{.Error = "坏了"})), R"({"success":false,"error":"坏了"})");
}

TEST(ToolUser, OnlyThisPackagesValueIsSeen) {
  // Same key, but the value is a plain string and not the private type, so it reads as no user.
  // Setting a real user on top of it still works.
  auto c = ctx::Background().WithValue("tool_user_id", std::string("intruder"));
  EXPECT_EQ(UserIDFromCtx(c), "");
  EXPECT_EQ(UserIDFromCtx(WithUserID(c, "u-1")), "u-1");
  EXPECT_EQ(UserIDFromCtx(ctx::Background()), "");
}

}  // namespace
}  // namespace vantri::ostrel::tools
