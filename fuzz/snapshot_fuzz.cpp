// The graph store's snapshot file as a person may have edited it. A file
// that loads answers every read, and what the store writes back after a
// change loads again as the same graph.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/ctx/context.h"
#include "products/brennic/graph/disk.h"

using namespace vantri;
using namespace vantri::brennic;

namespace {

std::string SnapshotPath() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/snapshot_fuzz.XXXXXX";
    VT_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    return pattern;
  }();
  return dir + "/graph.json";
}

// The whole graph as sorted JSON texts, nodes first.
std::vector<std::string> Contents(graph::GraphStore& store) {
  auto c = ctx::Background();
  auto nodes = store.ListNodes(c);
  auto edges = store.ListEdges(c);
  VT_FUZZ_CHECK(nodes.has_value() && edges.has_value());
  std::vector<std::string> n, e;
  for (const auto& node : *nodes) n.push_back(json::Write(ToJson(node)));
  for (const auto& edge : *edges) e.push_back(json::Write(ToJson(edge)));
  std::sort(n.begin(), n.end());
  std::sort(e.begin(), e.end());
  n.push_back("--");
  n.insert(n.end(), e.begin(), e.end());
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  const std::string path = SnapshotPath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    VT_FUZZ_CHECK(out.good());
  }
  auto opened = graph::NewDiskGraphStore(path, graph::Logger("fuzz", fuzz::QuietLogger()));
  if (!opened) return 0;
  graph::GraphStore& store = **opened;
  auto c = ctx::Background();

  auto nodes = store.ListNodes(c);
  VT_FUZZ_CHECK(nodes.has_value());
  VT_FUZZ_CHECK(store.Stats(c).has_value());
  for (size_t i = 0; i < nodes->size() && i < 4; ++i) {
    const std::string& id = (*nodes)[i].ID;
    VT_FUZZ_CHECK(store.GetNode(c, id).has_value());
    VT_FUZZ_CHECK(store.GetNeighbors(c, id, 2).has_value());
    VT_FUZZ_CHECK(store.GetNeighborsWithEdges(c, id).has_value());
  }
  graph::SubgraphFilterOptions filter;
  filter.MaxDepth = 2;
  if (!nodes->empty()) filter.RootIDs = {nodes->front().ID};
  (void)store.SubgraphFilter(c, filter);

  // A change makes the store write the file; it must load as what the store holds.
  graph::GraphNode probe;
  probe.ID = "fuzz-probe";
  probe.Type = "probe";
  if (!store.UpsertNode(c, probe)) return 0;
  const auto held = Contents(store);
  VT_FUZZ_CHECK(store.Close().has_value());
  auto reopened = graph::NewDiskGraphStore(path, graph::Logger("fuzz", fuzz::QuietLogger()));
  VT_FUZZ_CHECK(reopened.has_value());
  VT_FUZZ_CHECK(Contents(**reopened) == held);
  return 0;
}
