// Community detection, label propagation and strongly connected components.
#include <algorithm>

#include "products/brennic/analysis/algorithms.h"
#include "products/brennic/analysis/indexed.h"
#include "products/brennic/analysis/weighted.h"

namespace vantri::brennic::analysis {

namespace {

std::string CommunityID(size_t k) { return "c" + std::to_string(k); }

}  // namespace

// Splits the graph into connected components, runs Louvain in each and folds the result down to at
// most kMaxCommunities groups. A graph without listed nodes returns with Communities unset, which
// serialises as null rather than as an empty list.
Result<CommunityResult> DetectCommunity(const ctx::Context& c, GraphStore& store) {
  CommunityResult r;
  r.Method = "connected-components+louvain";
  VT_TRY(auto compact, CompactOf(c, store));
  if (compact->listed == 0) return r;
  WeightedGraph g = buildWeightedAdj(std::move(compact));
  const size_t n = g.ids.size();

  // Every edge once, at its source, in ascending order of its ends.
  unionFind uf(n);
  for (size_t u = 0; u < n; ++u) uf.Add(static_cast<int32_t>(u));
  for (size_t u = 0; u < n; ++u) {
    auto out = g.graph->Out(static_cast<int32_t>(u));
    // OutBack is asked by position in the flat link array, so the offset k within the row is added
    // to the row's start. Ends numbered n or above are unlisted nodes, which take no part here.
    uint32_t at = g.graph->out_start[u];
    for (size_t k = 0; k < out.size(); ++k)
      if (!g.graph->OutBack(at + k) && static_cast<size_t>(out[k]) < n) uf.Union(static_cast<int32_t>(u), out[k]);
  }

  std::vector<Community> communities;
  auto add = [&](std::vector<std::string> members) {
    int64_t size = static_cast<int64_t>(members.size());
    communities.push_back({CommunityID(communities.size()), std::move(members), size});
  };
  // Each component is optimised on its own, read in place.
  std::vector<int32_t> local(n, -1);
  for (const auto& component : uf.Components()) {
    if (component.size() == 1) {
      add({std::string(g.ids[component[0]])});
      continue;
    }
    // local is not reset between components: they share no node, and a link between listed nodes
    // never leaves its component, so entries of an earlier one are not read. With component {2, 5,
    // 9}, local[5] becomes 1, and a group entry of 1 leads back to 5 through component.
    for (size_t i = 0; i < component.size(); ++i) local[component[i]] = static_cast<int32_t>(i);
    CompactAdj sub{g.graph.get(), &component, &local};
    for (const auto& group : simplifiedLouvain(sub)) {
      std::vector<std::string> members;
      members.reserve(group.size());
      for (int32_t at : group) members.emplace_back(g.ids[component[at]]);
      add(std::move(members));
    }
  }
  if (communities.size() > kMaxCommunities) communities = shrinkCommunities(g, std::move(communities), kMaxCommunities);
  r.Modularity = RoundTo(modularityOf(g, communities), 4);
  r.Communities = std::move(communities);
  return r;
}

// Every node starts with its own number as label and then takes the label most frequent among its
// distinct neighbours, the smaller one on a tie. Labels change in place, so later nodes of the
// same round already see them: on the path A-B, A takes 1 and B keeps 1, which joins them in one
// round.
Result<CommunityResult> LabelPropagation(const ctx::Context& c, GraphStore& store, int64_t max_iter) {
  CommunityResult r;
  r.Method = "label-propagation";
  VT_TRY(auto compact, CompactOf(c, store));
  if (compact->listed == 0) return r;
  // Nodes are numbered in ascending id order, so the visiting order is
  // 0..n-1 and the smaller label is the smaller number.
  WeightedGraph g = buildWeightedAdj(std::move(compact));
  const size_t n = g.ids.size();
  std::vector<int32_t> label(n);
  for (size_t u = 0; u < n; ++u) label[u] = static_cast<int32_t>(u);

  int64_t rounds = max_iter >= 1 ? max_iter : 20;
  std::vector<int32_t> count(n, 0), touched;
  for (int64_t it = 0; it < rounds; ++it) {
    bool changed = false;
    for (size_t u = 0; u < n; ++u) {
      // Each distinct neighbour once: parallel links come one after the
      // other.
      int32_t last = -1;
      g.adj.ForEach(static_cast<int32_t>(u), [&](int32_t v, int64_t) {
        if (v == last) return;
        last = v;
        if (count[label[v]]++ == 0) touched.push_back(label[v]);
      });
      if (touched.empty()) continue;
      int32_t pick = touched[0];
      for (int32_t l : touched)
        if (count[l] > count[pick] || (count[l] == count[pick] && l < pick)) pick = l;
      // Only the entries used are cleared: count must be all zero for the next node, and clearing
      // all n each time would make a round quadratic.
      for (int32_t l : touched) count[l] = 0;
      touched.clear();
      if (pick != label[u]) {
        label[u] = pick;
        changed = true;
      }
    }
    if (!changed) break;
  }

  // Groups numbered by ascending label.
  std::vector<int32_t> number(n, -1), comm_of(n);
  std::vector<Community> communities;
  std::vector<int32_t> labels(label);
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  // Closes the gaps left by vanished labels: with labels 2 and 3 surviving, number[2] is 0 and
  // number[3] is 1, giving c0 and c1.
  for (size_t i = 0; i < labels.size(); ++i) {
    number[labels[i]] = static_cast<int32_t>(i);
    communities.push_back({CommunityID(i), {}, 0});
  }
  for (size_t u = 0; u < n; ++u) {
    comm_of[u] = number[label[u]];
    auto& com = communities[comm_of[u]];
    com.Members.emplace_back(g.ids[u]);
    ++com.Size;
  }
  r.Modularity = RoundTo(computeWeightedModularity(g.adj, comm_of), 4);
  r.Communities = std::move(communities);
  return r;
}

Result<SCCResult> StronglyConnectedComponents(const ctx::Context& c, GraphStore& store) {
  SCCResult r;
  VT_TRY(auto g, CompactOf(c, store));
  if (g->listed == 0) return r;
  const size_t n = g->size();

  // Tarjan's visit with an explicit stack of (node, next successor).
  std::vector<int32_t> idx(n, -1), low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<int32_t> stack;
  std::vector<std::pair<int32_t, size_t>> calls;
  std::vector<std::vector<std::string>> components;
  int32_t counter = 0;
  auto enter = [&](int32_t v) {
    idx[v] = low[v] = counter++;
    stack.push_back(v);
    on_stack[v] = true;
    calls.push_back({v, 0});
  };
  // Only listed nodes start a visit; an unlisted end of an edge has a number too and joins a
  // component when a visit reaches it.
  for (size_t root = 0; root < g->listed; ++root) {
    if (idx[root] >= 0) continue;
    enter(static_cast<int32_t>(root));
    while (!calls.empty()) {
      auto& [v, next] = calls.back();
      if (auto succ = g->Out(v); next < succ.size()) {
        // Advance next before enter: enter grows calls, which may reallocate and leave v and next
        // dangling, so neither is touched after it.
        int32_t w = succ[next++];
        if (idx[w] < 0) {
          enter(w);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], idx[w]);
        }
        continue;
      }
      int32_t done = v;
      calls.pop_back();
      // Equality means that nothing below done reached further back, so done is the first visited
      // node of its component; the component is then everything above it on stack, itself
      // included.
      if (low[done] == idx[done]) {
        std::vector<std::string> members;
        int32_t w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          members.emplace_back(g->ID(w));
        } while (w != done);
        std::sort(members.begin(), members.end());
        components.push_back(std::move(members));
      }
      if (!calls.empty()) {
        // This is what a recursive call would hand back to its caller. When done has just closed
        // its own component, its low is above the parent's index and changes nothing.
        int32_t parent = calls.back().first;
        low[parent] = std::min(low[parent], low[done]);
      }
    }
  }
  std::sort(components.begin(), components.end(),
            [](const auto& a, const auto& b) { return a.front() < b.front(); });
  std::vector<SCC> out;
  out.reserve(components.size());
  for (auto& m : components) {
    int64_t size = static_cast<int64_t>(m.size());
    out.push_back({"scc" + std::to_string(out.size()), std::move(m), size});
  }
  r.Count = static_cast<int64_t>(out.size());
  r.Components = std::move(out);
  return r;
}

}  // namespace vantri::brennic::analysis
