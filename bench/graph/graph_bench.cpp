// PageRank, Louvain and sampled betweenness of the analytics against igraph
// on the same generated graphs, in one run. Every measurement runs in a
// child process forked after the graph is built, so that its peak memory
// (the high-water mark of its resident size, reset at its start) is its own; ours and igraph alternate, 3 rounds, and the
// ratios (ours / igraph) are printed as min / median over the rounds.
//
//   graph_bench [--only TEXT] [edges ...]     (default: 100000 1000000)
//
// --only keeps the comparisons whose name holds TEXT.
#include <igraph/igraph.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "products/brennic/analysis/algorithms.h"
#include "products/brennic/analysis/memstore.h"
#include "products/brennic/analysis/partition.h"
#include "products/brennic/graph/compact.h"

namespace {

using vantri::brennic::analysis::MemoryStore;
namespace analysis = vantri::brennic::analysis;

constexpr int kRounds = 3;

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
  double extra_mb = 0;   // peak RSS of the child above what it started with
  double answer_mb = 0;  // RSS held with the answer alive, above the start
  double value = 0;     // a figure of the answer (modularity, top score)
  bool ok = false;
};

// A field of /proc/self/status in MB ("VmRSS", "VmHWM").
double StatusMb(const char* field) {
  double kb = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, field, len) == 0 && line[len] == ':') kb = std::atof(line + len + 1);
    std::fclose(f);
  }
  return kb / 1024.0;
}

double CurrentRssMb() { return StatusMb("VmRSS"); }

// Starts a new high-water mark of the resident size at the current one.
void ResetPeakRss() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Set by the measured function while its answer is still alive; the time
// is taken before the freed memory is handed back.
double answer_rss = 0;
std::chrono::steady_clock::time_point answer_time{};
void HoldingAnswer() {
  answer_time = std::chrono::steady_clock::now();
  malloc_trim(0);
  answer_rss = CurrentRssMb();
}

// Runs fn in a child; fn returns the figure to report.
Measure InChild(const std::function<double()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Measure m;
    // Freed memory of the parent goes back first, so that what the child
    // allocates shows in its resident size.
    malloc_trim(0);
    ResetPeakRss();
    double start_rss = CurrentRssMb();
    auto t0 = std::chrono::steady_clock::now();
    m.value = fn();
    auto t1 = answer_rss > 0 ? answer_time : std::chrono::steady_clock::now();
    m.seconds = std::chrono::duration<double>(t1 - t0).count();
    m.extra_mb = StatusMb("VmHWM") - start_rss;
    m.answer_mb = answer_rss > 0 ? answer_rss - start_rss : 0;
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Min(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// One comparison: ours and the anchor, measured alternately.
struct Pair {
  std::string name;
  std::string figure;
  std::function<Measure()> ours, theirs;
  double theirs_scale = 1;  // igraph timed on a part of the work
  std::vector<Measure> ours_runs, theirs_runs;
};

void Print(const Pair& p) {
  std::vector<double> ot, tt, ratio, om, oa, tm;
  for (size_t i = 0; i < p.ours_runs.size(); ++i) {
    ot.push_back(p.ours_runs[i].seconds);
    tt.push_back(p.theirs_runs[i].seconds * p.theirs_scale);
    ratio.push_back(tt.back() > 0 ? ot.back() / tt.back() : 0);
    om.push_back(p.ours_runs[i].extra_mb);
    oa.push_back(p.ours_runs[i].answer_mb);
    tm.push_back(p.theirs_runs[i].extra_mb);
  }
  std::printf("%-24s %8.3f %8.3f %8.3f %8.3f %6.2f %6.2f %8.1f %8.1f %8.1f   %s %.4f / %.4f\n", p.name.c_str(),
              Min(ot), Median(ot), Min(tt), Median(tt), Min(ratio), Median(ratio), Median(om), Median(oa), Median(tm),
              p.figure.c_str(), p.ours_runs.back().value, p.theirs_runs.back().value);
  std::fflush(stdout);
}

void Run(int64_t edges, const std::string& only) {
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
  std::printf("\n%lld edges, %lld nodes (planted blocks of 50, seed 1); RSS after building %.0f MB\n",
              static_cast<long long>(edges), static_cast<long long>(gen.nodes), CurrentRssMb());

  // The compact form is built once per revision of the store and kept by
  // it; the analyses below run over the kept form.
  Measure build = InChild([&] { return static_cast<double>(store.Compact(c)->Bytes()) / (1024.0 * 1024.0); });
  auto compact = store.Compact(c);
  double compact_mb = static_cast<double>(compact->Bytes()) / (1024.0 * 1024.0);
  std::printf("compact form: %.1f MB, built in %.3f s with %.1f MB above the store; 2x its size = %.1f MB\n",
              compact_mb, build.seconds, build.extra_mb, 2 * compact_mb);
  std::printf("%-24s %8s %8s %8s %8s %6s %6s %8s %8s %8s   %s\n", "operation", "ours min", "med", "igraph", "med",
              "ratio", "med", "+MB", "answer", "igr +MB", "figure ours / igraph");

  auto pagerank = [&] {
    return InChild([&] {
      auto r = analysis::PageRank(c, store, 100, 20, 0.85);
      HoldingAnswer();
      return r ? (*r->Entries)[0].Score : -1;
    });
  };
  auto igraph_pagerank_with = [&](igraph_pagerank_algo_t algo) {
    return InChild([&, algo] {
      igraph_vector_t pr;
      igraph_vector_init(&pr, 0);
      igraph_real_t value;
      igraph_pagerank(&directed, algo, &pr, &value, igraph_vss_all(), true, 0.85, nullptr, nullptr);
      double top = igraph_vector_max(&pr);
      igraph_vector_destroy(&pr);
      return top;
    });
  };
  auto multilevel = [&] {
    return InChild([&] {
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
  };
  auto partition = [&](int64_t parallel) {
    return [&, parallel] {
      return InChild([&] {
        auto r = analysis::DetectPartition(store, {0, 0, parallel});
        HoldingAnswer();
        return r ? r->Modularity : -1;
      });
    };
  };

  // Each source costs one walk over the whole graph; above 200,000 edges
  // igraph walks the first 50 of the same sources and its time is scaled to
  // the full sample, which keeps the run short.
  size_t walked = edges > 200000 ? 50 : sample.size();
  std::vector<Pair> pairs;
  auto add = [&](std::string name, std::string figure, std::function<Measure()> ours, std::function<Measure()> theirs,
                 double theirs_scale = 1) {
    Pair p;
    p.name = std::move(name);
    p.figure = std::move(figure);
    p.ours = std::move(ours);
    p.theirs = std::move(theirs);
    p.theirs_scale = theirs_scale;
    pairs.push_back(std::move(p));
  };
  add("pagerank vs PRPACK", "top score", pagerank,
                   [&] { return igraph_pagerank_with(IGRAPH_PAGERANK_ALGO_PRPACK); });
  add("pagerank vs ARPACK", "top score", pagerank,
                   [&] { return igraph_pagerank_with(IGRAPH_PAGERANK_ALGO_ARPACK); });
  add("louvain: community", "modularity",
                   [&] {
                     return InChild([&] {
                       auto r = analysis::DetectCommunity(c, store);
                       HoldingAnswer();
                       return r ? r->Modularity : -1;
                     });
                   },
                   multilevel);
  add("louvain: partition x4", "modularity", partition(4), multilevel);
  add("louvain: partition x1", "modularity", partition(1), multilevel);
  add(walked < sample.size() ? "betweenness 500 src*" : "betweenness 500 src", "sources",
                   [&] {
                     return InChild([&] {
                       auto r = analysis::Centrality(c, store, {}, "betweenness");
                       HoldingAnswer();
                       return r ? static_cast<double>(r->Sampled) : -1;
                     });
                   },
                   [&] {
                     return InChild([&] {
                       igraph_vector_int_t src;
                       igraph_vector_int_init(&src, static_cast<igraph_integer_t>(walked));
                       for (size_t i = 0; i < walked; ++i) VECTOR(src)[i] = std::stoll(sample[i]);
                       igraph_vector_t res;
                       igraph_vector_init(&res, 0);
                       igraph_betweenness_subset(&simple, &res, igraph_vss_all(), false, igraph_vss_vector(&src),
                                                 igraph_vss_all(), nullptr);
                       igraph_vector_destroy(&res);
                       igraph_vector_int_destroy(&src);
                       return static_cast<double>(sample.size());
                     });
                   },
                   static_cast<double>(sample.size()) / static_cast<double>(walked));

  std::erase_if(pairs, [&](const Pair& p) { return p.name.find(only) == std::string::npos; });
  for (int round = 0; round < kRounds; ++round) {
    for (auto& p : pairs) {
      // Alternate which side goes first from one round to the next.
      if (round % 2 == 0) {
        p.ours_runs.push_back(p.ours());
        p.theirs_runs.push_back(p.theirs());
      } else {
        p.theirs_runs.push_back(p.theirs());
        p.ours_runs.push_back(p.ours());
      }
    }
  }
  for (const auto& p : pairs) Print(p);
  bool walks = std::any_of(pairs.begin(), pairs.end(), [](const Pair& p) { return p.figure == "sources"; });
  if (walks && walked < sample.size())
    std::printf("  * igraph timed on %zu sources, scaled to %zu\n", walked, sample.size());

  igraph_destroy(&directed);
  igraph_destroy(&undirected);
  igraph_destroy(&simple);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      sizes.push_back(std::atoll(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {100000, 1000000};
  std::printf("%d rounds, ours and igraph alternated; times in s (min, median), ratio = ours / igraph (min, median);\n"
              "+MB = median peak RSS of the measuring child above its start (the loaded store with its compact form);\n"
              "answer = RSS still held with our answer alive (above the start)\n",
              kRounds);
  for (int64_t e : sizes) Run(e, only);
  return 0;
}
