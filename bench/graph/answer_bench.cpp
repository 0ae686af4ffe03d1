// The neighbours answer's own work beside serialising the same nodes alone:
// 121 nodes as the store hands them out (the load benchmark's nodes, with a
// classification and a phone number), masked and written into the answer,
// against json::Write of the already masked nodes' JSON array. 3 alternated
// rounds; ratios ours / anchor.
//
//   graph_answer_bench [nodes [reps]]   (default 121 nodes, 2000 calls)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/lib/compare.h"
#include "products/brennic/abac/mask.h"
#include "products/brennic/graph/graph.h"

namespace graph = vantri::brennic::graph;
namespace abac = vantri::brennic::abac;
using vantri::Json;

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 121;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 2000;
  const auto t = vantri::text::ParseRFC3339("2026-01-01T00:00:00Z").value();
  std::vector<graph::GraphNode> stored;
  for (int i = 0; i < count; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "n%06d", i);
    stored.push_back({.ID = id, .Type = "person", .Label = id,
                      .Properties = Json{{"classification", "internal"}, {"phone", "13800000000"}},
                      .CreatedAt = t, .UpdatedAt = t});
  }
  Json plain = Json::array();
  for (auto n : stored) {
    abac::MaskInPlace(n.Properties, abac::DefaultSensitiveFields());
    plain.push_back(graph::ToJson(n));
  }
  size_t bytes = 0, alone = 0;
  vantri::bench::Compare(
      "neighbours answer (copy, mask, write)",
      [&] {
        std::vector<graph::GraphNode> nodes = stored;  // what the store's read copies
        std::string out = R"({"code":0,"data":[)";
        for (size_t i = 0; i < nodes.size(); ++i) {
          abac::MaskInPlace(nodes[i].Properties, abac::DefaultSensitiveFields());
          if (i) out.push_back(',');
          graph::AppendJson(out, nodes[i]);
        }
        out += "]}";
        bytes = out.size();
      },
      [&] { alone = vantri::json::Write(plain).size(); }, reps);
  std::printf("%d nodes, answer %zu bytes, nodes alone %zu bytes\n", count, bytes, alone);
  return 0;
}
