/*
 * Checks the role tables, the text helpers, the parsing of model replies, the ordering of
 * sub-tasks, the YAML rendering and the seeding of agents. Several tests walk a table of cases and
 * stream the input into the failure message, so that a broken row names itself. The seeding test
 * uses a fixture that brings up a migrated temporary SQLite database; the other tests call free
 * functions directly.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "platform/db/crud.h"
#include "platform/log/log.h"
#include "platform/db/migrate.h"
#include "products/ostrel/orchestration/orchestration.h"
#include "testing/testdb.h"

namespace vantri::ostrel::orchestration {
namespace {

// The scores follow from the entries in roleKeywords, so a change to that table can shift them.
// Revenue stands under both finance and sales and gives each of them 1; the last case gets its 3
// from 库存, 物流 and the upper-case INVENTORY.
TEST(RoleKeywordScore, CountsEachEntryOnceAndDuplicatesTwice) {
  struct Case {
    const char* role;
    const char* description;
    int64_t score;
  } cases[] = {
      // 销售 twice through the duplicate entry, 销售额 once.
      {"sales", "本季度销售额", 3},
      {"finance", "本季度销售额", 0},
      {"finance", "Revenue fell", 1},
      {"sales", "Revenue fell", 1},
      {"general", "利润 销售 库存", 0},
      {"unknown", "利润", 0},
      // No word boundary; an entry counts once however often it occurs.
      {"finance", "costing costs cost", 1},
      {"supply_chain", "库存与物流，INVENTORY", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roleKeywordScore(c.role, c.description), c.score) << c.role << " / " << c.description;
  }
}

TEST(Roles, TablesAndDefaults) {
  // Sales reaches 13 only with its repeated entry; 12 would mean that the duplicate was lost and
  // that its weight in the score had changed.
  EXPECT_EQ(roleKeywords().at("sales").size(), 13u);
  EXPECT_EQ(roleKeywords().at("finance").size(), 13u);
  EXPECT_EQ(roleKeywords().at("supply_chain").size(), 11u);
  EXPECT_FALSE(roleKeywords().contains("general"));
  EXPECT_EQ(defaultCapabilities("general"), R"(["analysis","summary","report","integration"])");
  // No table knows the role legal, so this goes through the fallback.
  EXPECT_EQ(defaultCapabilities("legal"), defaultCapabilities("general"));
  // The indexes below rely on the order of the default rows: finance, sales, supply_chain,
  // general.
  auto a = defaultAgents(), b = defaultAgents();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_NE(a[0].ID, b[0].ID);
  EXPECT_EQ(a[0].Name, "finance_agent");
  EXPECT_EQ(a[3].Name, "general_agent");
  EXPECT_EQ(a[3].Priority, 5);
  EXPECT_EQ(a[2].DisplayName, "供应链分析 Agent");
  EXPECT_TRUE(a[1].SystemPrompt.starts_with("你是资深销售数据分析助手。"));
  EXPECT_EQ(a[1].ModelID, "deepseek-v4-flash");
}

// Four Chinese characters take twelve bytes in UTF-8, so the first case fails if the limit is ever
// counted in bytes.
TEST(Texts, TruncateOutputAndReport) {
  EXPECT_EQ(truncate("一二三四", 4), "一二三四");
  EXPECT_EQ(truncate("一二三四五", 4), "一二三四…（已截断）");
  struct Case {
    const char* in;
    const char* output;
    const char* report;
  } cases[] = {
      {"", "", ""},
      {"plain text", "", "plain text"},
      {R"({"output":"o","report":"r"})", "o", "r"},
      {R"({"output":3,"report":{"a":1}})", R"({"output":3,"report":{"a":1}})", R"({"output":3,"report":{"a":1}})"},
      {R"(["x"])", "", R"(["x"])"},
  };
  // Plain text and the JSON list tell the two helpers apart: outputOf drops them, reportTextOf
  // keeps them. A member that is present but not a string makes both return the whole input.
  for (const auto& c : cases) {
    EXPECT_EQ(outputOf(c.in), c.output) << c.in;
    EXPECT_EQ(reportTextOf(c.in), c.report) << c.in;
  }
}

// One wrongly typed member is enough to refuse the whole reply, and so is an empty list. The reply
// with prose around it passes on the second attempt, which reads from the first opening brace to
// the last closing one.
TEST(ParseSubTasks, FencesProseAndStrictTypes) {
  struct Case {
    std::string reply;
    size_t count;  // 0: refused
  } cases[] = {
      {R"({"sub_tasks":[{"id":"a","description":"d","required_role":"finance","priority":1,"depends_on":[]}]})", 1},
      {"```json\n{\"sub_tasks\":[{\"id\":\"a\"},{\"id\":\"b\",\"depends_on\":[\"a\"]}]}\n```", 2},
      {"```\n{\"sub_tasks\":[{\"id\":\"a\"}]}\n```", 1},
      {"好的，分解如下：\n{\"sub_tasks\":[{\"id\":\"a\"}]}\n以上。", 1},
      {R"({"sub_tasks":[]})", 0},
      {"not json at all", 0},
      {R"({"sub_tasks":[{"id":"a","priority":"1"}]})", 0},
      {R"({"sub_tasks":[{"id":7}]})", 0},
      {R"({"sub_tasks":[{"id":"a","priority":1.5}]})", 0},
      {R"({"sub_tasks":[{"id":"a","depends_on":[1]}]})", 0},
      {R"({"sub_tasks":[{"id":"a","extra":{"x":1}}],"note":"ignored"})", 1},
  };
  for (const auto& c : cases) {
    auto got = parseSubTasksJSON(c.reply);
    if (c.count == 0) {
      ASSERT_FALSE(got) << c.reply;
      // The message is the same for every refusal; the inner reason, such as a wrong type, is not
      // passed on.
      EXPECT_EQ(ErrorText(got.error()), "无法解析子任务 JSON");
    } else {
      ASSERT_TRUE(got) << c.reply;
      EXPECT_EQ(got->size(), c.count) << c.reply;
    }
  }
  // Looks at the content and not just the count: the dependency still carries the id from the
  // reply, because new ids are given out later by the service.
  auto two = parseSubTasksJSON("```json\n{\"sub_tasks\":[{\"id\":\"a\"},{\"id\":\"b\",\"depends_on\":[\"a\"]}]}\n```");
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[1].DependsOn, std::vector<std::string>{"a"});
}

// The opening fence is indented and still goes. No newline is left at the end, since the kept
// lines are joined with separators between them.
TEST(StripFence, DropsFenceLinesKeepsOthersUntrimmed) {
  EXPECT_EQ(stripFence("  ```json\n  a\nb  \n```"), "  a\nb  ");
}

TEST(TopoSort, ChainsCyclesAndSelfDependencies) {
  // Without dependencies the column stays an empty string, not an empty JSON list, as it does in
  // sub-tasks built by the service.
  auto make = [](const char* id, std::vector<std::string> deps) {
    OrchestrationSubTask st;
    st.ID = id;
    if (!deps.empty()) st.DependsOn = jsonArrayStr(deps);
    return st;
  };
  struct Case {
    std::vector<OrchestrationSubTask> subs;
    std::string order;
  };
  // The ids are single letters, so the resulting order can be written as one string.
  std::vector<Case> cases = {
      {{make("c", {"b"}), make("b", {"a"}), make("a", {})}, "abc"},
      // a and b wait on each other: c first, then the cycle in list order.
      {{make("a", {"b"}), make("b", {"a"}), make("c", {})}, "cab"},
      {{make("s", {"s"}), make("t", {})}, "ts"},
      // An unknown id is no dependency; a repeated one counts twice.
      {{make("x", {"ghost"}), make("y", {"x", "x"})}, "xy"},
  };
  // topoSort returns pointers into the list it is given, so the case is taken by reference and
  // outlives them.
  for (auto& c : cases) {
    std::string got;
    for (auto* st : topoSort(c.subs)) got += st->ID;
    EXPECT_EQ(got, c.order);
  }
}

// Each text is written as a description, a system prompt and a list entry, then read back with
// yaml-cpp. The test thus pins the meaning and leaves the quoting style open. The texts are ones
// that plain YAML would change or refuse, such as a leading dash, a bare null, outer spaces and
// control characters.
TEST(RenderYAML, EveryTextReadsBackUnchanged) {
  // The literals after \x01 and \xbf are split because a hex escape takes in all hex digits that
  // follow, and c and b are such digits.
  const std::vector<std::string> texts = {
      "你是资深财务数据分析助手。\n第二行\t制表",
      "quote \" and backslash \\ and colon: # hash",
      "- leading dash",
      "yes",
      "null",
      "  padded  ",
      "line\u2028sep\u2029para\u0085nel",
      std::string("nul\x01" "ctl\x7f") + "\xef\xbb\xbf" "bom",
      "{[&*!|>'%@`]}",
      "",
      "😀 emoji",
  };
  std::vector<AgentDefinitionDTO> defs;
  for (size_t i = 0; i < texts.size(); ++i) {
    AgentDefinitionDTO d{.Name = "a" + std::to_string(i), .Version = "v1", .Description = texts[i], .Kind = "role",
                         .Strategy = "parallel", .SystemPrompt = texts[i], .Capabilities = {texts[i], "x"}, .MemoryPolicy = "", .EvalSuiteRef = ""};
    defs.push_back(d);
  }
  // Only the first definition gets a policy, so the loop below can also check that an empty one
  // leaves its key out.
  defs[0].MemoryPolicy = "short\nterm";
  auto y = RenderYAML(defs);
  ASSERT_TRUE(y);
  YAML::Node doc = YAML::Load(*y);
  EXPECT_EQ(doc["api_version"].as<std::string>(), "v1");
  EXPECT_EQ(doc["kind"].as<std::string>(), "AgentDefinitionBundle");
  EXPECT_EQ(doc["product"].as<std::string>(), "ostrel");
  EXPECT_EQ(doc["generated_at"].as<std::string>().size(), 20u);
  ASSERT_EQ(doc["agents"].size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto a = doc["agents"][i];
    EXPECT_EQ(a["system_prompt"].as<std::string>(), texts[i]) << i;
    EXPECT_EQ(a["description"].as<std::string>(), texts[i]) << i;
    EXPECT_EQ(a["capabilities"][0].as<std::string>(), texts[i]) << i;
    EXPECT_EQ(a["memory_policy"].IsDefined(), i == 0) << i;
    EXPECT_FALSE(a["eval_suite_ref"].IsDefined());
  }
  EXPECT_EQ(doc["agents"][0]["memory_policy"].as<std::string>(), "short\nterm");
  // Keys in the order of the record.
  std::vector<std::string> keys;
  // yaml-cpp walks a map in document order, so this sees the order in which the keys were written.
  // The second agent has no policy, hence the list ends with capabilities.
  for (const auto& kv : doc["agents"][1]) keys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "description", "kind", "strategy", "system_prompt",
                                             "capabilities"}));

  // With no definitions the agents key must still hold a list and not null.
  auto empty = RenderYAML({});
  ASSERT_TRUE(empty);
  YAML::Node e = YAML::Load(*empty);
  EXPECT_TRUE(e["agents"].IsSequence());
  EXPECT_EQ(e["agents"].size(), 0u);
}

// The database sits in an optional because it is opened in SetUp, where a failed ASSERT keeps the
// test body from running.
class AgentSeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = vantri::testing::TempSQLite();
    ASSERT_TRUE(t);
    tdb.emplace(std::move(*t));
    ASSERT_TRUE(db::Migrate<model::OrchestrationAgent>(ctx::Background(), tdb->db()));
  }
  std::optional<vantri::testing::TestDB> tdb;
  log::Logger quiet{std::make_shared<log::MemorySink>()};
};

TEST_F(AgentSeedTest, SeedingTwiceKeepsOneRowPerNameAndAnAdministratorsChange) {
  const auto c = ctx::Background();
  ASSERT_TRUE(SeedAgents(c, tdb->db(), quiet));
  ASSERT_TRUE(tdb->db().Exec(c, "UPDATE orchestration_agents SET is_enabled = ?, display_name = ? WHERE name = ?",
                             {false, "改过的", "finance_agent"}));
  // Deleting the row frees its name, so the second seeding writes this agent again with its
  // default values, while the edited finance row is left alone.
  ASSERT_TRUE(tdb->db().Exec(c, "DELETE FROM orchestration_agents WHERE name = ?", {"sales_agent"}));
  ASSERT_TRUE(SeedAgents(c, tdb->db(), quiet));
  // By name the order is finance, general, sales, supply_chain, which puts the sales agent at
  // index 2.
  auto rows = db::Find<model::OrchestrationAgent>(c, tdb->db(), "", {}, {.order_by = "name"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0].Name, "finance_agent");
  EXPECT_FALSE((*rows)[0].IsEnabled);
  EXPECT_EQ((*rows)[0].DisplayName, "改过的");
  EXPECT_EQ((*rows)[2].Name, "sales_agent");
  EXPECT_TRUE((*rows)[2].IsEnabled);
}

}  // namespace
}  // namespace vantri::ostrel::orchestration
