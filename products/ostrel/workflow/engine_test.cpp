/*
 * Runs the engine over small documents and checks node statuses, retries, logs and merged data.
 * Most tests fill a Script, build a document with Chain and call the Execute helper, whose
 * stepNode reads its outcome from the script and writes back what it saw. The tests of the
 * template bounds use renderNode instead, and the last two take the nodes of NewRegistry. Except
 * in the rendering test that calls no engine, the checks read the returned status together with
 * the ExecutionContext, since a run can fail in one and not in the other.
 */
#include "products/ostrel/workflow/engine.h"

#include <gtest/gtest.h>

#include "products/ostrel/workflow/registry.h"

namespace vantri::ostrel::workflow {
namespace {

// One attempt of a scripted node: "ok", "soft" or "hard", its data and the
// successors it names.
struct Attempt {
  // The defaults describe a node that succeeds with empty data and names no successor, which the
  // engine takes as choosing all of them.
  std::string outcome = "ok";
  Json data = Json::object();
  std::vector<std::string> next = {};
};

// Nodes of type "step" follow the script of their node id (every attempt
// "ok" when there is none) and record what they were given.
struct Script {
  // The script outlives the nodes, so the counts carry on if a test runs twice with it. calls and
  // ran grow with each attempt, not with each node: a node that fails three times appears three
  // times in ran. data_seen keeps the input of the last attempt.
  std::map<std::string, std::vector<Attempt>> attempts;
  std::map<std::string, int> calls;
  std::map<std::string, Json> data_seen;
  std::vector<std::string> ran;
};

// Keeps nothing but a pointer to the script, which must outlive the node; its progress from
// attempt to attempt is in Script::calls.
class stepNode final : public WorkflowNode {
 public:
  explicit stepNode(Script* s) : s_(s) {}
  NodeResult Execute(const ctx::Context&, const NodeInput& in) override {
    int n = s_->calls[in.NodeID]++;
    s_->data_seen[in.NodeID] = in.Data;
    s_->ran.push_back(in.NodeID);
    Attempt a;
    if (auto it = s_->attempts.find(in.NodeID); it != s_->attempts.end() && !it->second.empty()) {
      // The last entry repeats once the script runs out, so a single "hard" entry fails all three
      // attempts.
      a = it->second[std::min<size_t>(n, it->second.size() - 1)];
    }
    auto out = std::make_shared<NodeOutput>();
    out->Data = a.data;
    out->NextNodes = a.next;
    out->Status = "success";
    // A hard failure drops the output built above and puts the attempt, counted from 1, into the
    // text. That lets a test tell which attempt's error came back, such as "b failed 3".
    if (a.outcome == "hard") return HardFailure(NewError(in.NodeID + " failed " + std::to_string(n + 1)));
    if (a.outcome == "soft") {
      // The error stays in the output and the result carries none, which is what makes the failure
      // soft.
      out->Status = "error";
      out->Error = in.NodeID + " soft";
    }
    return {out, nullptr};
  }
  std::string ID() const override { return "step"; }
  std::string Type() const override { return "step"; }
  Status Validate(const Json&) const override { return {}; }

 private:
  Script* s_;
};

struct Run {
  Status status;
  ExecutionContext ec;
};

// Builds any graph, not just a chain. Node and edge order are kept as given, and the merge order
// depends on the edges.
WorkflowSpec Chain(std::vector<std::string> ids, std::vector<std::pair<std::string, std::string>> edges,
                   std::string type = "step") {
  WorkflowSpec s;
  for (auto& id : ids) s.Nodes.push_back({id, type, Json::object()});
  for (auto& [f, t] : edges) s.Edges.push_back({f, t});
  return s;
}

// Registers only the type "step", so any other type in the document is unknown to the engine. The
// factory holds the script by reference, which works because the engine is gone when this returns.
Run Execute(Script& script, const WorkflowSpec& spec, log::Logger logger = {}) {
  auto reg = std::make_shared<Registry>();
  reg->Register("step", [&script] { return std::make_shared<stepNode>(&script); });
  Engine engine(reg, logger);
  Run r;
  r.ec.ExecutionID = "e1";
  r.ec.StartedAt = text::Now();
  r.status = engine.Execute(ctx::Background(), spec, r.ec);
  return r;
}

// Reduces the context to id and status, so one comparison covers the whole document and also shows
// a state too many or too few.
std::map<std::string, std::string> Statuses(const ExecutionContext& ec) {
  std::map<std::string, std::string> out;
  for (const auto& [id, st] : ec.NodeStates) out[id] = st.Status;
  return out;
}

TEST(Engine, OneNodeCompletes) {
  Script s;
  auto r = Execute(s, Chain({"a"}, {}));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.ec.Status, "completed");
  EXPECT_EQ(s.calls["a"], 1);
  const auto& a = r.ec.NodeStates.at("a");
  EXPECT_EQ(a.Status, "completed");
  // RetryCount is the index of the last attempt, so a first success leaves 0.
  EXPECT_EQ(a.RetryCount, 0);
  EXPECT_TRUE(a.StartedAt && a.CompletedAt && r.ec.CompletedAt);
}

// All cases use the diamond a→b, a→c, b→d, c→d. Since d waits for both parents, skipping c alone
// is enough to skip d.
TEST(Engine, ChosenSuccessorsAndSpreadingSkips) {
  struct Case {
    const char* name;
    std::vector<std::string> next;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"names b", {"b"}, {{"a", "completed"}, {"b", "completed"}, {"c", "skipped"}, {"d", "skipped"}}},
      {"names none", {}, {{"a", "completed"}, {"b", "completed"}, {"c", "completed"}, {"d", "completed"}}},
      {"names a stranger", {"d"}, {{"a", "completed"}, {"b", "skipped"}, {"c", "skipped"}, {"d", "skipped"}}},
  };
  for (const auto& c : cases) {
    Script s;
    s.attempts["a"] = {{.next = c.next}};
    auto r = Execute(s, Chain({"a", "b", "c", "d"}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}));
    ASSERT_TRUE(r.status) << c.name;
    EXPECT_EQ(Statuses(r.ec), c.want) << c.name;
    // Skipped nodes are no failure, so the run completes in all three cases.
    EXPECT_EQ(r.ec.Status, "completed") << c.name;
  }
}

TEST(Engine, RetriesUntilTheThirdAttempt) {
  Script s;
  // The third entry is used on the last attempt the engine allows.
  s.attempts["a"] = {{"hard"}, {"hard"}, {"ok"}};
  auto sink = std::make_shared<log::MemorySink>();
  auto r = Execute(s, Chain({"a", "b"}, {{"a", "b"}}), log::Logger(sink));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.ec.Status, "completed");
  EXPECT_EQ(r.ec.NodeStates.at("a").RetryCount, 2);
  EXPECT_EQ(r.ec.NodeStates.at("a").Status, "completed");
  EXPECT_EQ(s.calls["a"], 3);
  auto lines = sink->Lines();
  // Two failed attempts give two warnings; the success adds no line.
  ASSERT_EQ(lines.size(), 2u);
  // The log counts attempts from 1, while RetryCount counts from 0.
  EXPECT_NE(lines[1].find("节点执行失败，准备重试 node=a attempt=2 error=\"a failed 2\""), std::string::npos) << lines[1];
}

TEST(Engine, HardFailureStopsTheRunAndSkipsTheRest) {
  Script s;
  // One entry stands for three failures, because stepNode repeats the last one.
  s.attempts["b"] = {{"hard"}};
  auto sink = std::make_shared<log::MemorySink>();
  // z depends on nothing but comes after b in the order.
  auto spec = Chain({"a", "b", "c", "z"}, {{"a", "b"}, {"b", "c"}, {"b", "z"}});
  auto r = Execute(s, spec, log::Logger(sink));
  ASSERT_FALSE(r.status);
  // The error of the last attempt is returned, not that of the first.
  EXPECT_EQ(r.status.error()->Error(), "b failed 3");
  EXPECT_EQ(r.ec.Status, "failed");
  const auto& b = r.ec.NodeStates.at("b");
  EXPECT_EQ(b.Status, "error");
  EXPECT_EQ(b.Error, "b failed 3");
  EXPECT_EQ(b.RetryCount, 2);
  EXPECT_EQ(Statuses(r.ec), (std::map<std::string, std::string>{
                                {"a", "completed"}, {"b", "error"}, {"c", "skipped"}, {"z", "skipped"}}));
  auto lines = sink->Lines();
  // Three warnings from the attempts and one error line for the end of the run.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("工作流节点执行失败，终止执行 execution_id=e1 node=b"), std::string::npos) << lines[3];
}

TEST(Engine, IndependentNodesAfterAHardFailureAreSkipped) {
  Script s;
  s.attempts["a"] = {{"hard"}};
  auto r = Execute(s, Chain({"a", "b"}, {}));
  ASSERT_FALSE(r.status);
  // The three entries are the attempts of a. With no edges b was ready from the start, but the
  // loop ends at the first hard failure.
  EXPECT_EQ(s.ran, (std::vector<std::string>{"a", "a", "a"}));
  EXPECT_EQ(r.ec.NodeStates.at("b").Status, "skipped");
}

TEST(Engine, SoftFailureLetsTheChainRun) {
  Script s;
  s.attempts["b"] = {{"soft"}};
  auto r = Execute(s, Chain({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}));
  // Soft failures alone leave the returned status good, so only ec.Status tells that the run
  // failed.
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.ec.Status, "failed");
  // A soft failure isn't retried, because the engine repeats an attempt only when the result has
  // an error.
  EXPECT_EQ(s.calls["b"], 1);
  EXPECT_EQ(r.ec.NodeStates.at("b").Status, "error");
  EXPECT_EQ(r.ec.NodeStates.at("b").Error, "b soft");
  EXPECT_EQ(r.ec.NodeStates.at("c").Status, "completed");
}

TEST(Engine, MergesParentDataInEdgeOrder) {
  Script s;
  s.attempts["p1"] = {{.data = {{"k", "one"}, {"only1", 1}}}};
  s.attempts["p2"] = {{.data = {{"k", "two"}}}};
  // The edge from p2 comes first in the document, so p1's value wins.
  auto r = Execute(s, Chain({"p1", "p2", "c"}, {{"p2", "c"}, {"p1", "c"}}));
  ASSERT_TRUE(r.status);
  // First p2 gives k=two, then p1 overwrites it with one and adds only1.
  EXPECT_EQ(json::Write(s.data_seen["c"]), R"({"k":"one","only1":1})");
}

// The pair must add 1 to what c waits for, because a releases c once. A count of 2 would leave c
// skipped.
TEST(Engine, DuplicateEdgesCountOnce) {
  Script s;
  s.attempts["a"] = {{.next = {"c"}}};
  auto r = Execute(s, Chain({"a", "c"}, {{"a", "c"}, {"a", "c"}}));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.ec.NodeStates.at("c").Status, "completed");
}

TEST(Engine, UnregisteredTypeEndsTheNodeInError) {
  Script s;
  auto spec = Chain({"a"}, {});
  // Added by hand because Chain gives all its nodes one type.
  spec.Nodes.push_back({"x", "nope", nullptr});
  spec.Edges.push_back({"a", "x"});
  auto r = Execute(s, spec);
  ASSERT_FALSE(r.status);
  // The text comes from runWithRetry before any attempt, so nothing is executed for x.
  EXPECT_EQ(r.status.error()->Error(), "未注册的节点类型: nope");
  EXPECT_EQ(r.ec.NodeStates.at("x").Status, "error");
  EXPECT_EQ(r.ec.Status, "failed");
}

TEST(Engine, CycleReturnsBeforeAnythingRuns) {
  Script s;
  auto r = Execute(s, Chain({"a", "b"}, {{"a", "b"}, {"b", "a"}}));
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error()->Error().starts_with("工作流定义存在环")) << r.status.error()->Error();
  EXPECT_TRUE(s.ran.empty());
  // The cycle is found while the graph is made, before run is reached, so the status keeps the
  // value it was given.
  EXPECT_EQ(r.ec.Status, "running");
}

TEST(Engine, MoreNodesThanTheBoundRunNothing) {
  Script s;
  std::vector<std::string> ids;
  // The loop includes kMaxNodes itself and so makes one id too many; the pop_back below lands
  // exactly on the bound, which is still allowed.
  for (size_t i = 0; i <= kMaxNodes; ++i) ids.push_back("n" + std::to_string(i));
  auto r = Execute(s, Chain(ids, {}));
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error()->Error().starts_with("超过上限")) << r.status.error()->Error();
  EXPECT_TRUE(s.ran.empty());
  ids.pop_back();
  EXPECT_TRUE(Execute(s, Chain(ids, {})).status);
  EXPECT_EQ(s.ran.size(), kMaxNodes);
}

TEST(Engine, OutputsPastTheVariableBoundFailTheRun) {
  Script s;
  // Half the bound is 8 MiB. Each output counts 9 bytes more for braces, key and quotes, and the
  // null variables count 16, so a fits and b brings the total to 34 bytes past the bound.
  std::string half(kMaxRunVariableBytes / 2, 'x');
  s.attempts["a"] = {{.data = {{"v", half}}}};
  s.attempts["b"] = {{.data = {{"v", half}}}};
  auto r = Execute(s, Chain({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}));
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error()->Error().starts_with("超过上限")) << r.status.error()->Error();
  // b ran without failing and is turned to error by the size check that follows it; c is never
  // reached.
  EXPECT_EQ(Statuses(r.ec), (std::map<std::string, std::string>{
                                {"a", "completed"}, {"b", "error"}, {"c", "skipped"}}));

  // Trigger data that is already past the bound: nothing runs.
  auto reg = std::make_shared<Registry>();
  reg->Register("step", [&s] { return std::make_shared<stepNode>(&s); });
  ExecutionContext ec;
  ec.TriggerData = {{"v", half}};
  // Trigger data counts half + 9 and these variables half + 17, together 26 bytes over the bound
  // before the first node.
  ec.GlobalVars = {{"v", half}, {"w", "x"}};
  // The nodes of the first run are still listed, and the check below needs an empty list.
  s.ran.clear();
  Status st = Engine(reg).Execute(ctx::Background(), Chain({"a"}, {}), ec);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error()->Error().starts_with("超过上限")) << st.error()->Error();
  EXPECT_TRUE(s.ran.empty());
  EXPECT_EQ(ec.Status, "failed");
  // The walk has zero rounds, yet the states exist and get their final status.
  EXPECT_EQ(ec.NodeStates.at("a").Status, "skipped");
}

// Renders its "text" setting; used to see the run's template budget.
class renderNode final : public WorkflowNode {
 public:
  NodeResult Execute(const ctx::Context&, const NodeInput& in) override {
    // This succeeds even when the rendering fails, since the text then comes back unchanged. The
    // error in the tests below can therefore only come from the engine's look at the scope.
    return Succeed({{"text", renderTemplateString(ConfigString(in.config(), "text"), in)}});
  }
  std::string ID() const override { return "render"; }
  std::string Type() const override { return "render"; }
  Status Validate(const Json&) const override { return {}; }
};

// The totals after a, b and c are 6, 12 and 18 MiB. The outputs of a and b keep about 12 MiB as
// variables, under that bound, so the template bound is the one that c hits.
TEST(Engine, TemplateTextPastTheRunBoundFailsTheRun) {
  auto reg = std::make_shared<Registry>();
  reg->Register("render", [] { return std::make_shared<renderNode>(); });
  Engine engine(reg);
  // Each node prints 6 MiB: the third passes 16 MiB for the run.
  std::string six_mib = "{{range .trigger.list}}" + std::string(1 << 20, 'y') + "{{end}}";
  Json trigger = {{"list", Json::array({1, 2, 3, 4, 5, 6})}};
  WorkflowSpec spec;
  for (const char* id : {"a", "b", "c", "d"}) spec.Nodes.push_back({id, "render", {{"text", six_mib}}});
  spec.Edges = {{"a", "b"}, {"b", "c"}, {"c", "d"}};
  ExecutionContext ec;
  ec.TriggerData = trigger;
  ec.StartedAt = text::Now();
  Status st = engine.Execute(ctx::Background(), spec, ec);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error()->Error().starts_with("超过上限")) << st.error()->Error();
  EXPECT_EQ(Statuses(ec), (std::map<std::string, std::string>{
                              {"a", "completed"}, {"b", "completed"}, {"c", "error"}, {"d", "skipped"}}));
  // Still the first attempt: the text already rendered counts for the run, so a retry could not
  // succeed.
  EXPECT_EQ(ec.NodeStates.at("c").RetryCount, 0);
}

// A template whose work grows with the trigger data (a range in a range
// over a list of the caller's) fails the run at the engine's step bound,
// without a second attempt.
TEST(Engine, TemplateWorkPastTheStepBoundFailsTheRun) {
  auto reg = std::make_shared<Registry>();
  reg->Register("render", [] { return std::make_shared<renderNode>(); });
  Json trigger = {{"a", Json::array()}};
  // 5000 items looped over 5000 times are 25 million turns, past the 10 million steps, while
  // printing nothing. The bound on text would not catch this.
  for (int i = 0; i < 5000; ++i) trigger["a"].push_back(i);
  WorkflowSpec spec;
  spec.Nodes.push_back({"a", "render", {{"text", "{{range .trigger.a}}{{range $.trigger.a}}{{end}}{{end}}"}}});
  spec.Nodes.push_back({"b", "render", {{"text", "x"}}});
  spec.Edges = {{"a", "b"}};
  ExecutionContext ec;
  ec.TriggerData = trigger;
  ec.StartedAt = text::Now();
  Status st = Engine(reg).Execute(ctx::Background(), spec, ec);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "超过上限: 模板执行超过 " + std::to_string(kMaxRunTemplateSteps) + " 步");
  EXPECT_EQ(Statuses(ec), (std::map<std::string, std::string>{{"a", "error"}, {"b", "skipped"}}));
  EXPECT_EQ(ec.NodeStates.at("a").RetryCount, 0);
}

// The steps are the run's, like its text: nodes that each stay just below
// the bound of one rendering still end the run once together past it.
TEST(Engine, TemplateWorkOfTheWholeRunIsBounded) {
  // Two nodes take about 8 million steps and stay below 10 million, and the third would reach
  // about 12 million. If each node had a count of its own, all four would complete.
  auto reg = std::make_shared<Registry>();
  reg->Register("render", [] { return std::make_shared<renderNode>(); });
  Json trigger = {{"a", Json::array()}};
  for (int i = 0; i < 2000; ++i) trigger["a"].push_back(i);  // 4 million turns a node
  WorkflowSpec spec;
  for (const char* id : {"a", "b", "c", "d"}) {
    spec.Nodes.push_back({id, "render", {{"text", "{{range .trigger.a}}{{range $.trigger.a}}{{end}}{{end}}"}}});
  }
  spec.Edges = {{"a", "b"}, {"b", "c"}, {"c", "d"}};
  ExecutionContext ec;
  ec.TriggerData = trigger;
  ec.StartedAt = text::Now();
  Status st = Engine(reg).Execute(ctx::Background(), spec, ec);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "超过上限: 模板执行超过 " + std::to_string(kMaxRunTemplateSteps) + " 步");
  EXPECT_EQ(Statuses(ec), (std::map<std::string, std::string>{
                              {"a", "completed"}, {"b", "completed"}, {"c", "error"}, {"d", "skipped"}}));
}

TEST(RenderTemplateString, LeavesTextWithoutTemplatesOrThatFails) {
  Json trigger = {{"a", 1}};
  // No scope is set, so the template data is built from this input on each call and no run's
  // bounds apply.
  NodeInput in;
  in.TriggerData = &trigger;
  EXPECT_EQ(renderTemplateString("plain {text}", in), "plain {text}");
  // An action that is never closed fails to parse, and in the next check a number has no field b,
  // so rendering fails. Both give the text back unchanged.
  EXPECT_EQ(renderTemplateString("{{.trigger.a", in), "{{.trigger.a");
  EXPECT_EQ(renderTemplateString("{{.trigger.a.b}}", in), "{{.trigger.a.b}}");
  EXPECT_EQ(renderTemplateString("a={{.trigger.a}}", in), "a=1");
}

}  // namespace
}  // namespace vantri::ostrel::workflow

namespace vantri::ostrel::workflow {
namespace {

// Here c stands before c0 in the document but needs its result, so the edges and not the list must
// set the order. Its template renders to "A/true == a/TRUE", which holds because the comparison
// ignores case, so c names yes. That leaves no without a release, and after, whose only parent is
// no, is skipped with it.
TEST(Engine, BranchingOverTheNineTypeRegistry) {
  auto spec = ParseDefinition(R"({"nodes":[
      {"id":"trigger","type":"trigger"},
      {"id":"c","type":"condition","config":{"condition_template":
         "{{.trigger.kind}}/{{.c0.output.result}} == {{.trigger.expect}}","true_branch":"yes","false_branch":"no"}},
      {"id":"c0","type":"condition","config":{"condition_template":"true"}},
      {"id":"yes","type":"condition","config":{"condition_template":"{{.c.output.expression}}"}},
      {"id":"no","type":"query_data"},
      {"id":"after","type":"condition"}],
    "edges":[{"from":"trigger","to":"c0"},{"from":"c0","to":"c"},{"from":"c","to":"yes"},{"from":"c","to":"no"},
             {"from":"no","to":"after"}]})");
  ASSERT_TRUE(spec) << spec.error()->Error();
  auto reg = NewRegistry({});
  ASSERT_TRUE(spec->Validate(reg.get()));
  Engine engine(reg);
  ExecutionContext ec;
  ec.TriggerType = "manual";
  ec.TriggerData = {{"kind", "A"}, {"expect", "a/TRUE"}};
  ec.GlobalVars = ec.TriggerData;
  ec.StartedAt = text::Now();
  ASSERT_TRUE(engine.Execute(ctx::Background(), *spec, ec));
  EXPECT_EQ(ec.Status, "completed");
  EXPECT_EQ(Statuses(ec), (std::map<std::string, std::string>{{"trigger", "completed"},
                                                              {"c0", "completed"},
                                                              {"c", "completed"},
                                                              {"yes", "completed"},
                                                              {"no", "skipped"},
                                                              {"after", "skipped"}}));
  // The node named trigger hides nothing: .trigger stays the trigger data.
  EXPECT_EQ(ec.NodeStates.at("c").Output->Data["expression"], "A/true == a/TRUE");
  // The template of yes is the expression c rendered, so it compares the same two texts again and
  // also shows that a later node can read an earlier output.
  EXPECT_EQ(ec.NodeStates.at("yes").Output->Data["result"], true);
}

}  // namespace
}  // namespace vantri::ostrel::workflow

namespace vantri::ostrel::workflow {
namespace {

// Each condition prints everything before it, so the text doubles from node
// to node; the run's bounds end it instead of the memory.
TEST(Engine, TextThatDoublesFromNodeToNodeHitsABound) {
  WorkflowSpec spec;
  for (int i = 0; i < 40; ++i) {
    // The dot is the whole template data, so each node prints the trigger data and the outputs of
    // the nodes before it.
    spec.Nodes.push_back({"n" + std::to_string(i), "condition", {{"condition_template", "{{json .}}"}}});
    if (i > 0) spec.Edges.push_back({"n" + std::to_string(i - 1), "n" + std::to_string(i)});
  }
  Engine engine(NewRegistry({}));
  ExecutionContext ec;
  // From 64 KiB, doubling gives at least 64 KiB × 2^8 = 16 MiB at n8, so a bound is reached long
  // before n39.
  ec.TriggerData = {{"blob", std::string(64 << 10, 'z')}};
  ec.StartedAt = text::Now();
  Status st = engine.Execute(ctx::Background(), spec, ec);
  ASSERT_FALSE(st);
  // Only the start of the message is compared, because the text bound and the variable bound both
  // begin this way and either may be hit first.
  EXPECT_TRUE(st.error()->Error().starts_with("超过上限")) << st.error()->Error();
  EXPECT_EQ(ec.Status, "failed");
  EXPECT_EQ(ec.NodeStates.at("n39").Status, "skipped");
}

}  // namespace
}  // namespace vantri::ostrel::workflow
