// The trigger and condition nodes.
#include <gtest/gtest.h>

#include "products/ostrel/workflow/condition.h"
#include "products/ostrel/workflow/trigger.h"
#include "testing/must.h"

namespace vantri::ostrel::workflow {
namespace {

// Compares the whole JSON text, so the order of the output keys and the way the exact number 1 is
// written are fixed by this test too.
TEST(TriggerNode, PassesTypeAndData) {
  triggerNode node;
  Json data = {{"a", json::ExactNumber("1")}};
  NodeInput in;
  in.TriggerType = "manual";
  in.TriggerData = &data;
  NodeResult r = node.Execute(ctx::Background(), in);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Output->Status, "success");
  EXPECT_EQ(json::Write(r.Output->Data), R"({"trigger_type":"manual","trigger_data":{"a":1}})");
  // With no trigger data the node still writes an object, {}, not null.
  in.TriggerData = nullptr;
  EXPECT_EQ(json::Write(node.Execute(ctx::Background(), in).Output->Data),
            R"({"trigger_type":"manual","trigger_data":{}})");
  EXPECT_TRUE(node.Validate({{"trigger_type", "event"}}));
  // A value that is no text passes, while a text has to match a listed name exactly: "Cron" is
  // refused although "cron" is supported.
  EXPECT_TRUE(node.Validate({{"trigger_type", 5}}));
  EXPECT_EQ(::vantri::testing::MustFail(node.Validate({{"trigger_type", "Cron"}}))->Error(),
            "trigger_type 非法: Cron（支持 manual/cron/webhook/event）");
}

// With n = 5 the first template renders to "5 == 5" and picks true_branch, the second to "5 == 6"
// and picks false_branch. " true " counts as true but keeps its blanks in the expression, "yes" is
// false, and a setting that is no text counts as absent.
TEST(ConditionNode, NamesTheBranchOfTheValue) {
  Json trigger = {{"n", json::ExactNumber("5")}};
  struct Case {
    Json config;
    bool result;
    std::string expression;
    // Empty when the chosen branch has no text setting; the run is a success all the same.
    std::vector<std::string> next;
  } cases[] = {
      {{{"condition_template", "{{.trigger.n}} == 5"}, {"true_branch", "A"}, {"false_branch", "B"}},
       true, "5 == 5", {"A"}},
      {{{"condition_template", "{{.trigger.n}} == 6"}, {"true_branch", "A"}, {"false_branch", "B"}},
       false, "5 == 6", {"B"}},
      {{{"condition_template", " true "}, {"false_branch", "B"}}, true, " true ", {}},
      {{{"condition_template", "yes"}, {"true_branch", "A"}}, false, "yes", {}},
      {{{"true_branch", "A"}, {"false_branch", "B"}}, false, "", {"B"}},
      {{{"condition_template", 1}, {"false_branch", 7}}, false, "", {}},
  };
  conditionNode node;
  for (const auto& c : cases) {
    NodeInput in;
    in.TriggerData = &trigger;
    in.Config = &c.config;
    NodeResult r = node.Execute(ctx::Background(), in);
    ASSERT_FALSE(r.Err) << c.config.dump();
    EXPECT_EQ(r.Output->Status, "success");
    EXPECT_EQ(r.Output->Data["result"], c.result) << c.config.dump();
    EXPECT_EQ(r.Output->Data["expression"], c.expression) << c.config.dump();
    EXPECT_EQ(r.Output->NextNodes, c.next) << c.config.dump();
  }
  // Validate refuses a missing template, which Execute above runs as false; a single blank is
  // enough to pass.
  EXPECT_EQ(::vantri::testing::MustFail(node.Validate(Json::object()))->Error(), "condition 节点缺少 condition_template 配置");
  EXPECT_TRUE(node.Validate({{"condition_template", " "}}));
}

}  // namespace
}  // namespace vantri::ostrel::workflow
