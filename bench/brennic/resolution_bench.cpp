// A resolution job run over 1,000 and 5,000 fused entities of one type
// (the claim, the candidates read from fused_entities, every pair of each
// block scored and stored, clusters written to the snapshot graph store and
// back to the entities, the job saved) against scoring the same pairs in
// process on candidates read beforehand. SQLite file in WAL mode, as the
// program opens it. Goal: storage adds under 2x.
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <random>

#include "bench/lib/compare.h"
#include "platform/db/crud.h"
#include "products/brennic/fusion/model.h"
#include "products/brennic/graph/disk.h"
#include "products/brennic/resolution/resolver.h"

using namespace vantri;
namespace resolution = vantri::brennic::resolution;
namespace fusion = vantri::brennic::fusion;

namespace {

template <class R>
void Check(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, ErrorText(r.error()).c_str());
    std::exit(1);
  }
}

// People with Latin names over 26 initials and Chinese names over the
// table's surnames; every 25th a near copy of the one before (same phone),
// every 40th the same external ID as the one before.
std::vector<fusion::FusedEntity> people(int n, uint64_t source) {
  std::mt19937 rng(7);
  const std::u8string surnames = u8"张王李刘陈杨黄赵周吴徐孙马朱胡郭何高林罗";
  const std::vector<std::string> given = {"伟", "芳", "娜", "敏", "静", "丽", "强", "磊", "军", "洋", "勇", "艳"};
  auto letters = [&](int len) {
    std::string s;
    for (int i = 0; i < len; ++i) s.push_back(static_cast<char>('a' + rng() % 26));
    return s;
  };
  std::vector<fusion::FusedEntity> out;
  std::string prev_name, prev_phone, prev_ext;
  for (int i = 0; i < n; ++i) {
    std::string name, phone = "138" + std::to_string(10000000 + rng() % 89999999), ext = "P" + std::to_string(i);
    if (i % 25 == 24) {
      name = prev_name + "s";
      phone = prev_phone;
    } else if (rng() % 10 < 7) {
      name = letters(1 + rng() % 7) + " " + letters(3 + rng() % 6);
      name[0] = static_cast<char>(name[0] - 32);
    } else {
      const size_t k = (rng() % 20) * 3;
      name = std::string(reinterpret_cast<const char*>(surnames.data() + k), 3) + given[rng() % given.size()] +
             given[rng() % given.size()];
    }
    if (i % 40 == 39) ext = prev_ext;
    Json props{{"label", name}, {"phone", phone}, {"org", "org" + std::to_string(rng() % 50)}};
    out.push_back({.SourceID = source, .BatchID = 1, .ExternalID = ext, .EntityType = "person",
                   .Properties = fusion::ToJSONSorted(props), .Fingerprint = std::to_string(i)});
    prev_name = name, prev_phone = phone, prev_ext = ext;
  }
  return out;
}

void run(int n, const std::filesystem::path& dir) {
  const ctx::Context c = ctx::Background();
  auto db = db::Database::Open("sqlite://" + (dir / ("bench" + std::to_string(n) + ".db")).string() +
                               "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)");
  Check(db, "open");
  Check(fusion::AutoMigrate(c, *db), "migrate fusion");
  Check(resolution::AutoMigrate(c, *db), "migrate resolution");
  auto rows = people(n, 1);
  Check(db->Transaction(c, [&](db::Tx& tx) { return db::InsertMany(c, tx, rows); }), "entities");
  auto store = brennic::graph::NewDiskGraphStore((dir / ("graph" + std::to_string(n) + ".json")).string());
  Check(store, "graph");
  auto r = resolution::NewResolver(*db, *store, nullptr, {});
  auto job = r->CreateJob(c, {.Name = "people", .EntityType = "person"});
  Check(job, "job");
  auto cands = r->collectCandidates(c, *job);
  Check(cands, "candidates");

  size_t pairs = 0;
  auto first = r->RunJob(c, *job);
  Check(first, "run");
  auto stored = r->GetPairs(c, job->ID, "");
  Check(stored, "pairs");
  pairs = stored->size();
  std::printf("%d candidates: %zu pairs, %lld merged, %lld for review\n", n, pairs,
              static_cast<long long>(first->AutoMerged), static_cast<long long>(first->PendingReview));

  char name[96];
  std::snprintf(name, sizeof name, "job run, %d candidates", n);
  resolution::ResolutionJob current = *first;
  bench::Compare(
      name,
      [&] {
        auto done = r->RunJob(c, current);
        Check(done, "run");
        current = *done;
      },
      [&] {
        auto out = r->resolveCandidates(c, current, *cands);
        if (out.pairs.size() != pairs) std::exit(2);
      },
      1, bench::kMilliseconds);
}

}  // namespace

// Sizes on the command line replace 1,000 and 5,000.
int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 5000};
  const auto dir = std::filesystem::temp_directory_path() / ("brennic-resolution-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (int n : sizes) run(n, dir);
  std::filesystem::remove_all(dir);
  return 0;
}
