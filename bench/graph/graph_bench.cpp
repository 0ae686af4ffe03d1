// PageRank, Louvain and sampled betweenness of the analytics against igraph
// on the same generated graphs, in one run. Each measurement runs in a
// child process forked after the graph is built, so that its peak memory
// (getrusage) is its own; the ratio is ours / igraph.
//
//   graph_bench [edges ...]     (default: 100000 1000000)
#include <igraph/igraph.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "products/brennic/analysis/algorithms.h"
#include "products/brennic/analysis/memstore.h"
#include "products/brennic/analysis/partition.h"

namespace {

using vantri::brennic::analysis::MemoryStore;
namespace analysis = vantri::brennic::analysis;

// Planted communities: nodes = edges / 5, blocks of 50 nodes, 80% of the
// edges inside a block, no self-loops, directed.
struct Generated {
  int64_t nodes = 0;
  std::vector<std::pair<int64_t, int64_t>> arcs;
};

Generated Generate(int64_t edges, uint64_t seed) {
  Generated g;
  g.nodes = edges / 5;
  vantri::brennic::analysis::SplitMix64 rng{seed};
  const int64_t block = 50;
  g.arcs.reserve(static_cast<size_t>(edges));
  while (static_cast<int64_t>(g.arcs.size()) < edges) {
    int64_t u = rng.Below(g.nodes), v;
    if (rng.Below(10) < 8) {
      int64_t base = u / block * block;
      v = base + rng.Below(std::min(block, g.nodes - base));
    } else {
      v = rng.Below(g.nodes);
    }
    if (u != v) g.arcs.push_back({u, v});
  }
  return g;
}

std::string NodeID(int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "n%07lld", static_cast<long long>(i));
  return buf;
}

struct Measure {
  double seconds = 0;
  double peak_mb = 0;   // high-water mark of the child
  double extra_mb = 0;  // above what the child started with
  double value = 0;     // a figure of the answer (modularity, top score)
  bool ok = false;
};

double MaxRssMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

double CurrentRssMb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Runs fn in a child; fn returns the figure to report.
Measure InChild(const std::function<double()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Measure m;
    double start_rss = CurrentRssMb();
    auto t0 = std::chrono::steady_clock::now();
    m.value = fn();
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.peak_mb = MaxRssMb();
    m.extra_mb = m.peak_mb - start_rss;
    m.ok = true;
    ssize_t n = write(fds[1], &m, sizeof m);
    _exit(n == static_cast<ssize_t>(sizeof m) ? 0 : 1);
  }
  close(fds[1]);
  Measure m;
  if (read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = {};
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return m;
}

void Row(const char* name, const Measure& ours, const Measure& theirs, const char* figure) {
  std::printf("%-22s %9.3f %9.3f %7.2f %9.0f %9.0f %9.0f %9.0f   %s %.4f / %.4f\n", name, ours.seconds,
              theirs.seconds, theirs.seconds > 0 ? ours.seconds / theirs.seconds : 0.0, ours.peak_mb, ours.extra_mb,
              theirs.peak_mb, theirs.extra_mb, figure, ours.value, theirs.value);
  std::fflush(stdout);
}

void Run(int64_t edges) {
  Generated gen = Generate(edges, 1);
  MemoryStore store;
  for (int64_t i = 0; i < gen.nodes; ++i) store.Node(NodeID(i), "entity", "label" + std::to_string(i % 97));
  for (const auto& [u, v] : gen.arcs) store.Edge(NodeID(u), NodeID(v));

  igraph_vector_int_t ev;
  igraph_vector_int_init(&ev, static_cast<igraph_integer_t>(gen.arcs.size() * 2));
  for (size_t i = 0; i < gen.arcs.size(); ++i) {
    VECTOR(ev)[2 * i] = gen.arcs[i].first;
    VECTOR(ev)[2 * i + 1] = gen.arcs[i].second;
  }
  igraph_t directed, undirected, simple;
  igraph_create(&directed, &ev, gen.nodes, true);
  igraph_create(&undirected, &ev, gen.nodes, false);
  igraph_copy(&simple, &undirected);
  igraph_simplify(&simple, true, true, nullptr);
  igraph_vector_int_destroy(&ev);

  // The same degree-weighted sample of sources for igraph as ours draws.
  std::vector<std::string> ids;
  std::vector<int64_t> weights;
  igraph_vector_int_t deg;
  igraph_vector_int_init(&deg, 0);
  igraph_degree(&simple, &deg, igraph_vss_all(), IGRAPH_ALL, false);
  for (int64_t i = 0; i < gen.nodes; ++i) {
    ids.push_back(std::to_string(i));
    weights.push_back(VECTOR(deg)[i]);
  }
  igraph_vector_int_destroy(&deg);
  auto sample = analysis::sampleByDegree(ids, weights, analysis::kSampleSize);

  const auto c = vantri::ctx::Background();
  std::printf("\n%lld edges, %lld nodes (planted blocks of 50, seed 1); build RSS %.0f MB\n",
              static_cast<long long>(edges), static_cast<long long>(gen.nodes), CurrentRssMb());
  std::printf("%-22s %9s %9s %7s %9s %9s %9s %9s   %s\n", "operation", "ours s", "igraph s", "ratio", "ours MB",
              "+MB", "igraph MB", "+MB", "figure ours / igraph");

  Measure listing = InChild([&] {
    auto n = store.ListNodes(c);
    auto e = store.ListEdges(c);
    return static_cast<double>(n->size() + e->size());
  });
  std::printf("%-22s %9.3f %29s %9.0f %9.0f\n", "(store listing alone)", listing.seconds, "", listing.peak_mb,
              listing.extra_mb);

  auto ours_pagerank = InChild([&] {
    auto r = analysis::PageRank(c, store, 100, 20, 0.85);
    return r ? (*r->Entries)[0].Score : -1;
  });
  auto igraph_pagerank_with = [&](igraph_pagerank_algo_t algo) {
    return InChild([&] {
      igraph_vector_t pr;
      igraph_vector_init(&pr, 0);
      igraph_real_t value;
      igraph_pagerank(&directed, algo, &pr, &value, igraph_vss_all(), true, 0.85, nullptr, nullptr);
      double top = igraph_vector_max(&pr);
      igraph_vector_destroy(&pr);
      return top;
    });
  };
  Row("pagerank vs ARPACK", ours_pagerank, igraph_pagerank_with(IGRAPH_PAGERANK_ALGO_ARPACK), "top score");
  // PRPACK, igraph's default, is much slower on these multigraphs: only the
  // smaller sizes keep the run short.
  if (edges <= 200000)
    Row("pagerank vs PRPACK", ours_pagerank, igraph_pagerank_with(IGRAPH_PAGERANK_ALGO_PRPACK), "top score");

  auto multilevel = InChild([&] {
    igraph_vector_int_t membership;
    igraph_vector_t modularity;
    igraph_vector_int_init(&membership, 0);
    igraph_vector_init(&modularity, 0);
    igraph_community_multilevel(&undirected, nullptr, 1, &membership, nullptr, &modularity);
    double q = igraph_vector_size(&modularity) ? igraph_vector_tail(&modularity) : 0;
    igraph_vector_int_destroy(&membership);
    igraph_vector_destroy(&modularity);
    return q;
  });
  Row("louvain: community", InChild([&] {
        auto r = analysis::DetectCommunity(c, store);
        return r ? r->Modularity : -1;
      }),
      multilevel, "modularity");
  for (int64_t parallel : {4, 1}) {
    std::string name = "louvain: partition x" + std::to_string(parallel);
    Row(name.c_str(), InChild([&] {
          auto r = analysis::DetectPartition(store, {0, 0, parallel});
          return r ? r->Modularity : -1;
        }),
        multilevel, "modularity");
  }

  // Each source costs one walk over the whole graph; above 200,000 edges
  // igraph walks the first 50 of the same sources and its time is scaled to
  // the full sample, which keeps the run short.
  size_t walked = edges > 200000 ? 50 : sample.size();
  Measure ours_betweenness = InChild([&] {
    auto r = analysis::Centrality(c, store, {}, "betweenness");
    return r ? static_cast<double>(r->Sampled) : -1;
  });
  Measure igraph_betweenness = InChild([&] {
    igraph_vector_int_t src;
    igraph_vector_int_init(&src, static_cast<igraph_integer_t>(walked));
    for (size_t i = 0; i < walked; ++i) VECTOR(src)[i] = std::stoll(sample[i]);
    igraph_vector_t res;
    igraph_vector_init(&res, 0);
    igraph_betweenness_subset(&simple, &res, igraph_vss_all(), false, igraph_vss_vector(&src), igraph_vss_all(),
                              nullptr);
    igraph_vector_destroy(&res);
    igraph_vector_int_destroy(&src);
    return static_cast<double>(walked);
  });
  if (walked < sample.size()) {
    igraph_betweenness.seconds *= static_cast<double>(sample.size()) / static_cast<double>(walked);
    igraph_betweenness.value = static_cast<double>(sample.size());
  }
  Row(walked < sample.size() ? "betweenness 500 src*" : "betweenness 500 src", ours_betweenness, igraph_betweenness,
      "sources");
  if (walked < sample.size()) std::printf("  * igraph timed on %zu sources, scaled to %zu\n", walked, sample.size());

  igraph_destroy(&directed);
  igraph_destroy(&undirected);
  igraph_destroy(&simple);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};
  std::printf("ratio = ours / igraph; MB = peak RSS of the measuring child, +MB = above its start\n");
  for (int64_t e : sizes) Run(e);
  return 0;
}
