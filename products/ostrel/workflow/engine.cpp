/*
 * Walks a workflow document in topological order and runs one node at a time. Both Execute calls
 * check the node count and put one NodeState per id into the context, then run takes over with a
 * RunGraph built on the spot or made by the caller. For each ready node, run merges the data of
 * its parents into a NodeInput, passes it through runWithRetry, stores the output and releases the
 * children that the output chose. One RunScope per run carries the template data and the bounds
 * from node to node. A hard failure ends the loop, while a soft one only marks its node and lets
 * the children go on.
 */
#include "products/ostrel/workflow/engine.h"

#include <algorithm>
#include <span>

#include "platform/confine/redact.h"
#include "products/ostrel/workflow/registry.h"
#include "products/ostrel/workflow/template_data.h"

namespace vantri::ostrel::workflow {
namespace {

int64_t WholeMillis(Time from, Time to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Bytes of the compact JSON text of a value, escapes aside.
size_t JsonSize(const Json& v) {
  // Walks the value instead of writing it out, so the result is an estimate. Numbers, booleans and
  // null count a flat 8: {"k":"one","n":1} gives 2 + (1+4+5) + (1+4+8) = 25, though its text is 17
  // bytes.
  switch (v.type()) {
    case Json::value_t::object: {
      size_t n = 2;
      // The 4 covers two quotes, a colon and a comma; the last member is charged for a comma too.
      for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + 4 + JsonSize(it.value());
      return n;
    }
    case Json::value_t::array: {
      size_t n = 2;
      for (const auto& item : v) n += 1 + JsonSize(item);
      return n;
    }
    case Json::value_t::string:
      return v.get_ref<const std::string&>().size() + 2;
    case Json::value_t::binary:  // an exact number is written as its text
      return json::IsExactNumber(v) ? v.get_binary().size() : v.get_binary().size() * 4 + 2;
    default:
      return 8;
  }
}

// An error's text for the log: the run's secrets masked.
std::string redactedError(const Error& err, const std::vector<std::string>* secrets) {
  if (!secrets || secrets->empty()) return err->Error();
  return confine::Redact(err->Error(), *secrets);
}

std::string LimitMessage(std::string_view what, size_t limit) {
  // The shift turns bytes into whole MiB, so 16777216 prints as 16; a limit below 1 MiB would
  // print as 0.
  return "超过上限: " + std::string(what) + "超过 " + std::to_string(limit >> 20) + " MiB";
}

// The merged output data of the given sources, in their order.
Json MergeData(std::span<const NodeState* const> sources) {
  Json data = Json::object();
  // Room first: the members of an object are a vector of pairs whose keys
  // are const, so growing it copies every value.
  size_t members = 0;
  // A key that two sources share is counted twice, so the sum is an upper bound and the fill below
  // never grows the vector.
  for (const NodeState* src : sources) {
    if (src && src->Output && src->Output->Data.is_object()) members += src->Output->Data.size();
  }
  data.get_ref<Json::object_t&>().reserve(members);
  for (const NodeState* src : sources) {
    if (!src || !src->Output || !src->Output->Data.is_object()) continue;
    // Later sources overwrite earlier ones: with k=two from the first and k=one from the second,
    // the result has k=one.
    for (auto it = src->Output->Data.begin(); it != src->Output->Data.end(); ++it) data[it.key()] = it.value();
  }
  return data;
}

NodeInput MakeInput(const ExecutionContext& ec, const NodeState& state, std::span<const NodeState* const> sources,
                    std::map<std::string, NodeOutputPtr> outputs) {
  // Config, Variables, TriggerData and Secrets are pointers into the state and the context, so
  // both must outlive the input. Only the merged data and the map of outputs belong to it.
  NodeInput in;
  in.NodeOutputs = std::move(outputs);
  in.Data = MergeData(sources);
  in.Config = &state.Config;
  in.Variables = &ec.GlobalVars;
  in.ExecutionID = ec.ExecutionID;
  in.NodeID = state.NodeID;
  in.TriggerType = ec.TriggerType;
  in.TriggerData = &ec.TriggerData;
  in.UserID = ec.UserID;
  in.WorkflowName = ec.WorkflowName;
  in.Secrets = &ec.Secrets;
  return in;
}

}  // namespace

Engine::Engine(std::shared_ptr<const Registry> registry, log::Logger logger)
    : registry_(std::move(registry)), logger_(std::move(logger)) {}

NodeInput Engine::buildInput(const WorkflowSpec& spec, const ExecutionContext& ec, const NodeState& state) const {
  std::vector<const NodeState*> sources;
  // Edges are read in document order because that order decides which parent wins in MergeData. A
  // repeated edge adds its parent twice, which changes nothing in the merge.
  for (const auto& e : spec.Edges) {
    if (e.To != state.NodeID) continue;
    auto it = ec.NodeStates.find(e.From);
    if (it != ec.NodeStates.end()) sources.push_back(&it->second);
  }
  std::map<std::string, NodeOutputPtr> outputs;
  for (const auto& [id, s] : ec.NodeStates) {
    // The states come in key order, so the end is the right hint for each insertion.
    if (s.Output) outputs.emplace_hint(outputs.end(), id, s.Output);
  }
  return MakeInput(ec, state, sources, std::move(outputs));
}

NodeResult Engine::runWithRetry(const ctx::Context& c, const std::string& node_id, NodeState& state,
                                const NodeInput& input) const {
  // One node object serves all three attempts, so whatever it keeps in its members carries over
  // from one attempt to the next. A null registry ends like an unknown type.
  auto node = registry_ ? registry_->Create(state.NodeType) : nullptr;
  if (!node) {
    // Ends the node as any hard failure does.
    auto err = NewError("未注册的节点类型: " + state.NodeType);
    state.Status = std::string(kNodeError);
    state.Error = err->Error();
    return {nullptr, err};
  }
  NodeResult last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    NodeResult r = node->Execute(c, input);
    state.RetryCount = attempt;
    // This comes before the look at r.Err because a node can succeed although a rendering inside
    // it went past a bound: renderTemplateString hands back the raw text on failure.
    if (input.Scope && input.Scope->exceeded) {
      // Past a bound of the run: no further attempt.
      state.Status = std::string(kNodeError);
      state.Error = input.Scope->message;
      return {r.Output ? r.Output : last.Output, NewError(input.Scope->message)};
    }
    // The status is still "running" here; run decides between completed and a soft error.
    if (!r.Err) return r;
    logger_.Warn("节点执行失败，准备重试",
                 {{"node", node_id}, {"attempt", attempt + 1}, {"error", redactedError(r.Err, input.Secrets)}});
    // The latest output outlives a later attempt that has none, so the caller may get the output
    // of attempt 1 with the error of attempt 3.
    if (r.Output) last.Output = r.Output;
    last.Err = r.Err;
  }
  state.Status = std::string(kNodeError);
  state.Error = last.Err->Error();
  return last;
}

Result<RunGraph> MakeRunGraph(const WorkflowSpec& spec) {
  const size_t n = spec.Nodes.size();
  const NodeIndex index(spec.Nodes);
  RunGraph g;
  g.first.assign(n, 0);
  // A repeated id is found at its first position only: ids a, b, a give 1, 1, 0.
  for (size_t i = 0; i < n; ++i) g.first[i] = index.Find(spec.Nodes[i].ID) == i;
  // Edges between known nodes as positions; children (distinct, in edge
  // order) and merge sources (every incoming edge, in document order) as
  // slices of two arrays.
  std::vector<std::pair<size_t, size_t>> edges;
  edges.reserve(spec.Edges.size());
  g.child_start.assign(n + 1, 0);
  g.source_start.assign(n + 1, 0);
  for (const auto& e : spec.Edges) {
    auto from = index.Find(e.From), to = index.Find(e.To);
    // An edge with an unknown end is dropped, so it can't keep its target waiting.
    if (!from || !to) continue;
    edges.emplace_back(*from, *to);
    ++g.child_start[*from + 1];
    ++g.source_start[*to + 1];
  }
  // Each count was stored one place late, so running sums turn counts into slice starts. Edges 0→1
  // and 0→2 over three nodes give child_start {0,2,0,0}, then {0,2,2,2}; the slice of node i runs
  // from entry i to entry i+1.
  for (size_t i = 0; i < n; ++i) {
    g.child_start[i + 1] += g.child_start[i];
    g.source_start[i + 1] += g.source_start[i];
  }
  g.children.assign(edges.size(), 0);
  g.child_count.assign(n, 0);
  g.sources.assign(edges.size(), 0);
  // The next free slot of each target; filling in edge order keeps the sources in document order.
  std::vector<size_t> source_fill(g.source_start.begin(), g.source_start.end() - 1);
  g.waiting.assign(n, 0);  // incoming edges not yet taken (distinct pairs)
  for (const auto& [from, to] : edges) {
    g.sources[source_fill[to]++] = from;
    size_t* first = g.children.data() + g.child_start[from];
    size_t* last = first + g.child_count[from];
    // A pair seen before is not counted again, because run lowers waiting once per distinct child.
    // With a→c twice and a count of 2, c would never become ready. The slots left over at the end
    // of a slice are why child_count exists.
    if (std::find(first, last, to) == last) {
      *last = to;
      ++g.child_count[from];
      ++g.waiting[to];
    }
  }
  VT_TRY(g.order, spec.TopoOrderPositions(index));
  return g;
}

void Engine::addStates(const WorkflowSpec& spec, ExecutionContext& ec) {
  for (const auto& n : spec.Nodes) {
    NodeState st;
    st.NodeID = n.ID;
    st.NodeType = n.Type;
    st.Config = n.Config;
    // A state already in the context under this id is replaced whole, so no output or error of an
    // earlier run stays in it.
    ec.NodeStates.insert_or_assign(n.ID, std::move(st));
  }
}

Status Engine::Execute(const ctx::Context& c, const WorkflowSpec& spec, ExecutionContext& ec) const {
  VT_CHECK(spec.CheckNodeCount());
  // 1. One state per node, by id; 2. and 3. the walk and the order.
  addStates(spec, ec);
  auto graph = MakeRunGraph(spec);
  if (!graph) return Fail(graph.error());
  return run(c, spec, *graph, ec);
}

// The graph holds positions in spec.Nodes, so it must come from this same document with its nodes
// and edges unchanged.
Status Engine::Execute(const ctx::Context& c, const WorkflowSpec& spec, const RunGraph& graph,
                       ExecutionContext& ec) const {
  VT_CHECK(spec.CheckNodeCount());
  addStates(spec, ec);
  return run(c, spec, graph, ec);
}

Status Engine::run(const ctx::Context& c, const WorkflowSpec& spec, const RunGraph& g, ExecutionContext& ec) const {
  const size_t n = spec.Nodes.size();
  // Pointers to map elements stay valid because nothing is added to NodeStates during the walk.
  // Positions that repeat an id stay null.
  std::vector<NodeState*> states(n, nullptr);
  for (size_t i = 0; i < n; ++i) {
    if (g.first[i]) states[i] = &ec.NodeStates.at(spec.Nodes[i].ID);
  }
  std::vector<const NodeState*> sources(g.sources.size());
  for (size_t i = 0; i < sources.size(); ++i) sources[i] = states[g.sources[i]];
  const std::vector<size_t>& child_start = g.child_start;
  const std::vector<size_t>& child_count = g.child_count;
  const std::vector<size_t>& children = g.children;
  const std::vector<size_t>& source_start = g.source_start;
  // Copied because the walk counts it down, while the graph is const and can serve further runs.
  std::vector<size_t> waiting = g.waiting;
  const std::vector<size_t>& order = g.order;
  const size_t m = order.size();

  // Each round runs at most one node, so m + 1 rounds are enough to reach the break.
  size_t rounds = m + 1;
  RunScope scope;
  // Room for every node's entry: growing the object would copy its values.
  scope.template_data = Json::object();
  scope.template_data.get_ref<Json::object_t&>().reserve(n + 2);
  scope.template_data["global"] = ec.GlobalVars.is_null() ? Json::object() : ec.GlobalVars;
  scope.template_data["trigger"] = ec.TriggerData.is_null() ? Json::object() : ec.TriggerData;
  scope.has_template_data = true;
  // Null values count 8 each, so a run without variables or trigger data starts at 16.
  size_t variable_bytes = JsonSize(ec.GlobalVars) + JsonSize(ec.TriggerData);
  std::vector<bool> ran(n, false);
  std::map<std::string, NodeOutputPtr> outputs;
  Error stop;
  if (variable_bytes > kMaxRunVariableBytes) {
    stop = NewError(LimitMessage("工作流变量", kMaxRunVariableBytes));
    // Zero rounds rather than a return, so that the code after the loop still marks the nodes
    // skipped and completes the context.
    rounds = 0;
  }
  // 4. A node that is passed over here never becomes ready later: its
  // parents come before it and have all run or will never run.
  size_t next = 0;
  for (size_t round = 0; round < rounds; ++round) {
    while (next < m && (ran[order[next]] || waiting[order[next]] > 0)) ++next;
    if (next == m) break;
    const size_t k = order[next++];
    NodeState& st = *states[k];
    st.StartedAt = text::Now();
    st.Status = std::string(kNodeRunning);
    st.RetryCount = 0;
    // The outputs so far go into the input and come back after the node.
    NodeInput input = MakeInput(ec, st,
                                std::span<const NodeState* const>(sources.data() + source_start[k],
                                                                  source_start[k + 1] - source_start[k]),
                                std::move(outputs));
    input.Scope = &scope;
    NodeResult r = runWithRetry(c, st.NodeID, st, input);
    // Moving the map in and out spares a copy of it for each node; until this line outputs must
    // not be read.
    outputs = std::move(input.NodeOutputs);
    if (r.Output) outputs.insert_or_assign(st.NodeID, r.Output);
    if (r.Output) st.Output = r.Output;
    st.CompletedAt = text::Now();
    st.DurationMS = WholeMillis(*st.StartedAt, *st.CompletedAt);
    // With an error set, runWithRetry has already written Status and Error. Without one, the
    // output may still report a soft failure.
    if (!r.Err) {
      if (r.Output && r.Output->Status == kNodeError) {
        st.Status = std::string(kNodeError);
        st.Error = r.Output->Error;
      } else {
        st.Status = std::string(kNodeCompleted);
      }
    }
    static const std::vector<std::string> kAll;
    // No output and an empty list both mean that all children are chosen.
    const auto& chosen = r.Output ? r.Output->NextNodes : kAll;
    for (size_t c_i = child_start[k]; c_i < child_start[k] + child_count[k]; ++c_i) {
      const size_t child = children[c_i];
      const std::string& id = states[child]->NodeID;
      // A child that isn't named keeps its count above zero for good, and so do the nodes below
      // it. If a→b, a→c, b→d, c→d and a names only b, then c stays at 1 and d goes from 2 to 1, so
      // both end up skipped.
      if (chosen.empty() || std::find(chosen.begin(), chosen.end(), id) != chosen.end()) --waiting[child];
    }
    ran[k] = true;
    // Reserved keys are left alone, so a node called "trigger" doesn't hide the trigger data from
    // later templates.
    if (r.Output && !isTemplateReservedKey(st.NodeID)) scope.template_data[st.NodeID] = templateEntry(*r.Output);
    if (!r.Err && r.Output) {
      // The size is known only after the node has run, so the node that passes the bound turns
      // from completed to error but keeps its output.
      variable_bytes += JsonSize(r.Output->Data);
      if (variable_bytes > kMaxRunVariableBytes) {
        r.Err = NewError(LimitMessage("工作流变量", kMaxRunVariableBytes));
        st.Status = std::string(kNodeError);
        st.Error = r.Err->Error();
      }
    }
    if (r.Err) {
      logger_.Error("工作流节点执行失败，终止执行",
                    {{"execution_id", ec.ExecutionID}, {"node", st.NodeID}, {"error", redactedError(r.Err, &ec.Secrets)}});
      stop = r.Err;
      break;
    }
  }
  // Nodes that never ran are skipped; then the end and status of the run.
  bool any_error = false;
  for (size_t k = 0; k < n; ++k) {
    if (!states[k]) continue;
    if (!ran[k]) states[k]->Status = std::string(kNodeSkipped);
    if (states[k]->Status == kNodeError) any_error = true;
  }
  ec.CompletedAt = text::Now();
  ec.DurationMS = WholeMillis(ec.StartedAt, *ec.CompletedAt);
  if (stop || any_error) {
    ec.Status = "failed";
    if (stop) return Fail(stop);
    return {};
  }
  ec.Status = "completed";
  return {};
}

std::string renderTemplateString(std::string_view text, const NodeInput& input) {
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  Json scratch;
  // A failure is swallowed here. If a bound was passed, the scope carries that to runWithRetry,
  // which ends the node.
  auto out = renderTemplateForRun(text, templateDataFor(input, scratch), input);
  return out ? std::move(*out) : std::string(text);
}

const Json& templateDataFor(const NodeInput& input, Json& scratch) {
  // The result refers to the scope or to scratch, so the caller must keep scratch alive as long as
  // it uses the result.
  if (input.Scope && input.Scope->has_template_data) return input.Scope->template_data;
  scratch = buildTemplateData(input);
  return scratch;
}

}  // namespace vantri::ostrel::workflow
