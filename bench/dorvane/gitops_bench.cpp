// A GitOps sync of a large repository folder against `sha256sum` over the
// same tree, alternated over 3 rounds; min and median of ours / anchor are
// printed, then the peak memory of each.
//
//   dorvane_gitops_bench            (SQLite and the tree in temp folders)
//
// The tree: 5,000 files of 40,000 bytes (200 MB) in 50 folders, ten of them
// declarations. Ours: Sync of an "auto" target over the whole tree (the
// snapshot reads and hashes every file, discovery, the hub's look-ups and
// the history rows; the declarations are reused after the first run).
// Anchor: find | xargs sha256sum over the same files, page cache warm for
// both. Peak memory: VmHWM of this process, and time(1)'s maximum resident
// size of the anchor's pipeline.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/lib/compare.h"
#include "products/dorvane/gitops/engine.h"
#include "testing/testdb.h"

using namespace vantri;
using namespace vantri::dorvane;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::exit(1);
  }
}

constexpr int kFiles = 5000;
constexpr int kDeclarations = 10;
constexpr size_t kFileBytes = 40000;

void MakeTree(const std::filesystem::path& root) {
  std::mt19937_64 rng(59);
  std::string block(kFileBytes, '\0');
  for (int i = 0; i < kFiles; ++i) {
    const auto dir = root / ("d" + std::to_string(i % 50));
    std::filesystem::create_directories(dir);
    for (auto& ch : block) ch = static_cast<char>(rng());
    if (i < kDeclarations) {
      // A declaration padded with a comment to the same size.
      std::string decl = "kind: DesiredState\nname: app" + std::to_string(i) + "\napp: app" + std::to_string(i) +
                         "\nversion: \"1.0\"\ncomponents:\n  - name: web\n#";
      decl.resize(kFileBytes, 'x');
      std::ofstream(dir / ("declaration-" + std::to_string(i) + ".yaml"), std::ios::binary) << decl;
    } else {
      std::ofstream(dir / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << block;
    }
  }
}

// VmHWM of this process, in KiB.
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main() {
  auto ctx = ctx::Background();
  std::string tmpl = (std::filesystem::temp_directory_path() / "gitops-bench-XXXXXX").string();
  Check(::mkdtemp(tmpl.data()) != nullptr, "temp folder");
  const std::filesystem::path root = tmpl;
  MakeTree(root);

  auto tdb = vantri::testing::TempSQLite();
  Check(bool(tdb), "temp SQLite");
  const auto& db = tdb->db();
  Check(hub::AutoMigrate(ctx, db) && gitops::AutoMigrate(ctx, db), "migrate");
  auto states = hub::NewDesiredStateRepository(db);
  auto ds = hub::NewDesiredStateService(db, states, hub::NewChannelRepository(db));
  auto repos = gitops::NewGitRepositoryRepository(db);
  auto targets = gitops::NewSyncTargetRepository(db);
  auto history = gitops::NewSyncHistoryRepository(db);
  auto engine = gitops::NewSyncEngine(ds, states, repos, targets, history, nullptr,
                                      log::Logger(log::NewStderrSink(), log::Level::Warn));
  gitops::GitRepository repo{.ProjectID = 1, .Name = "bench", .URL = root.string()};
  Check(bool(repos->Create(ctx, repo)), "repository");
  gitops::SyncTarget target{.ProjectID = 1, .GitRepoID = repo.ID, .GitPath = ""};
  Check(bool(targets->Create(ctx, target)), "target");

  const std::string anchor = "cd '" + root.string() + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null";
  // Warm the page cache and register the declarations once.
  Check(std::system(anchor.c_str()) == 0, "sha256sum");
  const long before = PeakKiB();
  auto first = engine->Sync(ctx, target.ID, "manual", "bench");
  Check(bool(first), "first sync");

  bench::Compare(
      "sync, 5,000 files / 200 MB vs sha256sum",
      [&] { Check(bool(engine->Sync(ctx, target.ID, "manual", "bench")), "sync"); },
      [&] { Check(std::system(anchor.c_str()) == 0, "sha256sum"); }, 1, bench::kMilliseconds);

  // The anchor's peak, measured by time(1) over the whole pipeline (a fork
  // of this process would count our pages).
  const auto peak_file = root.parent_path() / (root.filename().string() + ".rss");
  const std::string timed = "/usr/bin/time -f %M -o '" + peak_file.string() + "' sh -c \"cd '" + root.string() +
                            "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null\"";
  long anchor_kib = -1;
  if (std::system(timed.c_str()) == 0) std::ifstream(peak_file) >> anchor_kib;
  std::filesystem::remove(peak_file);
  std::printf("peak memory: ours %ld KiB (%ld KiB before the first sync), anchor %ld KiB\n", PeakKiB(), before,
              anchor_kib);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
