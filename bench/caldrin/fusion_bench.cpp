// A resolution run over 1,000 objects without blocking (499,500 pairs,
// three fields, one of them Levenshtein) against a bare loop that only
// scores the same pairs on texts prepared beforehand. Goal: within 1.5x.
#include <cstdio>
#include <array>
#include <random>

#include "bench/lib/check.h"
#include "bench/lib/compare.h"
#include "products/caldrin/fusion/matching.h"
#include "products/caldrin/fusion/service.h"
#include "testing/testdb.h"

using namespace vantri;
using bench::Check;
namespace fusion = vantri::caldrin::fusion;

namespace {

// Feeds the fusion service from memory through three small interface classes, so a timed run
// spends its time on matching and on storing results in a temporary SQLite database. The generated
// firms go both to the service and, through buildMembers with the same parsed rules, into prepared
// arrays for the anchor loop. That loop repeats the rule set's scoring by hand and only counts the
// pairs that reach the threshold. The project must exist before the run, because the run is
// started by its id.
constexpr int kObjects = 1000;

// Answers any type name or id with the same firm type. Its property names must agree with the
// columns that rows returns and with the fields in the rules.
class objects final : public fusion::ObjectReader {
 public:
  Result<uint64_t> ResolveObjectTypeID(const ctx::Context&, const std::string&) override { return 1; }
  Result<fusion::ObjectTypeInfo> GetObjectType(const ctx::Context&, uint64_t) override {
    return fusion::ObjectTypeInfo{.Name = "firm", .PkColumn = "id", .Properties = {"id", "name", "city", "phone"}};
  }
};

// Hands back the whole data set whatever type, fields or caller are asked for, so the column order
// here must follow the order in which firms() fills a row.
class rows final : public fusion::QueryExec {
 public:
  explicit rows(std::vector<std::vector<Json>> r) : rows_(std::move(r)) {}
  Result<fusion::ObjectRows> QueryObjectRows(const ctx::Context&, uint64_t, const std::vector<std::string>&,
                                             const fusion::Actor&) override {
    return fusion::ObjectRows{{"id", "name", "city", "phone"}, rows_};
  }

 private:
  std::vector<std::vector<Json>> rows_;
};

// Reports success and stores nothing, which keeps the cost of attribute edits out of the timing.
class edits final : public fusion::EditWriter {
 public:
  Status ModifyAttributes(const ctx::Context&, uint64_t, const std::string&,
                          const std::map<std::string, Json>&) override {
    return {};
  }
};

// 1,000 firms: random names, ten cities, random phones; every 20th a near
// copy of the one before, so that some pairs cluster.
std::vector<std::vector<Json>> firms() {
  // The fixed seed makes repeated runs of one build score the same firms.
  std::mt19937 rng(42);
  auto word = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + rng() % 26));
    return s;
  };
  std::vector<std::vector<Json>> out;
  for (int i = 0; i < kObjects; ++i) {
    std::string name = word(6) + " " + word(5);
    std::string city = "city" + std::to_string(rng() % 10);
    // Gives eleven digits from 13000000000 to 13999999999, so any two phones share at least the
    // leading 13.
    std::string phone = std::to_string(13000000000ULL + rng() % 1000000000ULL);
    // Holds for i = 19, 39 and so on up to 999: 50 near copies. The row before is never a copy
    // itself, so copies do not chain.
    if (i % 20 == 19) {
      auto& prev = out.back();
      name = prev[1].get<std::string>() + "x";
      city = prev[2].get<std::string>();
      phone = prev[3].get<std::string>();
    }
    out.push_back({std::to_string(i + 1), name, city, phone});
  }
  return out;
}

}  // namespace

int main() {
  const ctx::Context c = ctx::Background();
  auto platform = vantri::testing::TempSQLite();
  if (!platform) return 1;
  const db::Database& db = platform->db();
  Check(fusion::AutoMigrate(c, db), "migrate");
  const auto data = firms();
  auto svc = fusion::NewService(db, std::make_shared<objects>(), std::make_shared<rows>(data), nullptr,
                              log::Logger(std::make_shared<log::MemorySink>(), log::Level::Error));
  svc->WithEditWriter(std::make_shared<edits>());
  // The anchor loop repeats these weights (2, 1, 1, sum 4) and the 0.8 threshold as plain numbers;
  // a change here must be made there too.
  const char* rules = R"({"fields":[{"name":"name","weight":2,"comparator":"levenshtein"},
    {"name":"city","weight":1,"comparator":"exact"},{"name":"phone","weight":1,"comparator":"prefix"}],
    "match_threshold":0.8})";
  auto p = svc->CreateProject(c, {.name = "bench", .object_type = "firm", .rule_config = fusion::JSON::FromText(rules)});
  Check(p, "project");
  auto cfg = fusion::ParseRuleConfig(p->RuleConfig);
  Check(cfg, "rules");

  // The anchor's inputs: every field normalised and split into code points once.
  std::vector<std::array<std::string, 3>> norm;
  std::vector<std::array<std::u32string, 3>> runes;
  // Index 0 is the name, 1 the city and 2 the phone, in the order of the rule fields; the anchor
  // loop relies on it.
  for (const auto& m : fusion::buildMembers({"id", "name", "city", "phone"}, data, *cfg, "id")) {
    norm.push_back({m.norm[0], m.norm[1], m.norm[2]});
    runes.push_back({m.runes[0], m.runes[1], m.runes[2]});
  }
  int64_t clusters = 0;
  size_t anchor_pairs = 0;
  auto ours = [&] {
    auto run = svc->RunProject(c, p->ID);
    Check(run, "run");
    clusters = run->Clusters;
  };
  auto anchor = [&] {
    size_t kept = 0;
    for (size_t i = 0; i < norm.size(); ++i) {
      // Starting at i + 1 skips self-pairs and mirrored pairs: 1000 x 999 / 2 = 499,500.
      for (size_t j = i + 1; j < norm.size(); ++j) {
        const auto& a = runes[i];
        const auto& b = runes[j];
        // Edit distance is scaled by the longer name. Generated names are not empty; two empty
        // ones would give 0 / 0.
        const double n0 = static_cast<double>(std::max(a[0].size(), b[0].size()));
        const double lev = 1 - fusion::editDistance(a[0], b[0]) / n0;
        const double exact = norm[i][1] == norm[j][1] ? 1 : 0;
        size_t k = 0;
        while (k < a[2].size() && k < b[2].size() && a[2][k] == b[2][k]) ++k;
        // Shared leading characters over the longer length: 13012345678 and 13098765432 share 130,
        // which gives 3 / 11, about 0.27.
        const double prefix = static_cast<double>(k) / static_cast<double>(std::max(a[2].size(), b[2].size()));
        // A near copy has 12 against 13 characters and one insertion, so lev is about 0.92; with
        // equal city and phone the score is (1.85 + 1 + 1) / 4, about 0.96, and the pair is kept.
        if ((2 * lev + exact + prefix) / 4 >= 0.8) ++kept;
      }
    }
    // Carrying the count out of the lambda to the final print keeps the loop's work from being
    // optimised away.
    anchor_pairs = kept;
  };
  bench::Compare("fusion: run over 1,000 objects vs scoring 499,500 pairs", ours, anchor, 1, bench::kMilliseconds);
  std::printf("clusters %lld, pairs kept by the anchor %zu\n", static_cast<long long>(clusters), anchor_pairs);
  return 0;
}
