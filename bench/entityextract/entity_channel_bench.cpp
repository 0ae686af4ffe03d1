// The entity channel per question over 10,000 and 100,000 stored
// entities: retrieval's MatchEntityHits (the 1000 most confident matched in
// memory, then the chunk texts of the kept ones) and the evidence answers'
// LookupEntities (bound LIKE patterns), each and together, against one
// plain LIKE scan of oie_entities on the same SQLite database.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/lib/compare.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "products/ostrel/decision/service.h"
#include "products/ostrel/entityextract/service.h"
#include "testing/testdb.h"

using namespace vantri;
using namespace vantri::ostrel;

namespace {

// Holds 华为, the word that Fill puts into some names and that the anchor's LIKE pattern looks for.
constexpr const char* kQuestion = "华为 Mate60 在深圳的销量是多少";

// Fills n entities and 1,000 chunk nodes from counters alone, so each run sees the same data.
void Fill(const ctx::Context& c, const db::Database& db, int n) {
  std::vector<entityextract::OieEntity> batch;
  for (int i = 0; i < n; ++i) {
    entityextract::OieEntity e;
    e.ID = "e" + std::to_string(i);
    // Documents run from 1 to 200 and chunks from 0 to 4, the same ranges as the nodes below.
    // Entity 7 points at document 8, chunk 2, whose node is "kdoc.8.2".
    e.DocID = std::to_string(1 + i % 200);
    e.ChunkIndex = i % 5;
    // With n = 10,000 the numbers 0, 997, 1994 up to 9970 get the matching name, 11 in all. Two of
    // them, 0 and 9970, are also rejected by the status rule below; the anchor does not filter on
    // status and still counts them.
    e.Name = i % 997 == 0 ? "华为" + std::to_string(i) : "实体" + std::to_string(i);
    e.Type = "org";
    // The value is JSON text: entity 3 gets ["别名3"], entity 4 an empty list.
    e.Aliases = i % 3 == 0 ? R"(["别名)" + std::to_string(i) + R"("])" : "[]";
    e.Mention = "提及 " + std::to_string(i);
    // Confidence repeats every 100 entities, so many share one value and a limit on the most
    // confident can cut through a group of equals.
    e.Confidence = static_cast<double>(i % 100) / 100.0;
    e.Status = i % 10 == 0 ? "rejected" : "auto";
    batch.push_back(std::move(e));
    if (batch.size() == 2000) {
      (void)db::InsertMany(c, db, batch);
      batch.clear();
    }
  }
  // Writes what is left of an unfinished batch. For 10,000 and 100,000 nothing is left, while the
  // call with 1,000 entities inserts all of them here.
  if (!batch.empty()) (void)db::InsertMany(c, db, batch);
  std::vector<knowledge::DocNode> nodes;
  for (int d = 1; d <= 200; ++d)
    for (int k = 0; k < 5; ++k) {
      knowledge::DocNode node;
      node.ID = "kdoc." + std::to_string(d) + "." + std::to_string(k);
      node.DocID = std::to_string(d);
      node.NodeType = "chunk";
      node.Ord = k;
      node.Content = std::string(400, 'x');
      nodes.push_back(std::move(node));
    }
  (void)db::InsertMany(c, db, nodes);
}

}  // namespace

int main() {
  const auto c = ctx::Background();
  for (int n : {10000, 100000}) {
    // Each size gets its own database; the IDs start at e0 in every Fill and would collide in a
    // shared one.
    auto tdb = vantri::testing::TempSQLite();
    if (!tdb) return 1;
    auto db = tdb->db();
    auto svc = entityextract::NewService(db, nullptr);
    if (!db::Migrate<knowledge::DocNode>(c, db)) return 1;
    Fill(c, db, n);
    auto lookup = decision::NewTableEntityLookup(db, log::Default());
    // The lambdas overwrite these on each call, so the printed counts are those of the last call.
    // A failed query shows up as 0.
    size_t ours_hits = 0, lookup_hits = 0, anchor_rows = 0;
    auto match = [&] {
      auto hits = svc->MatchEntityHits(c, kQuestion, 10);
      ours_hits = hits ? hits->size() : 0;
    };
    auto looked_up = [&] {
      auto hits = lookup->LookupEntities(c, kQuestion, 10);
      lookup_hits = hits ? hits->size() : 0;
    };
    auto anchor = [&] {
      // The pattern starts with a wildcard, so no ordinary index on name can narrow it and each
      // row is examined.
      auto rows = db.Query(c, "SELECT id, name, aliases, mention FROM oie_entities WHERE name LIKE ?", {"%华为%"});
      anchor_rows = rows ? rows->size() : 0;
    };
    // Fewer repetitions for the larger table, where each call reads more.
    const int reps = n >= 100000 ? 10 : 50;
    const std::string count = std::to_string(n);
    bench::Compare(("MatchEntityHits, " + count + " entities").c_str(), match, anchor, reps);
    bench::Compare(("LookupEntities, " + count + " entities").c_str(), looked_up, anchor, reps);
    bench::Compare(("both (one question), " + count + " entities").c_str(), [&] { match(); looked_up(); }, anchor,
                   reps);
    std::printf("  hits %zu and %zu, LIKE rows %zu\n", ours_hits, lookup_hits, anchor_rows);
    // What the matching adds to its read of the 1000 most confident.
    const std::string read = "  its read of 1000 rows alone, " + std::to_string(n);
    bench::Alone(read.c_str(), [&] {
      (void)db::Find<entityextract::OieEntity>(c, db, "status <> ?", {std::string("rejected")},
                                               {.order_by = "confidence DESC", .limit = 1000});
    }, n >= 100000 ? 10 : 50);
  }
  // A question as large as a request body, all separators: tokenizing
  // stays linear in its length.
  {
    auto tdb = vantri::testing::TempSQLite();
    if (!tdb) return 1;
    auto svc = entityextract::NewService(tdb->db(), nullptr);
    // A full-width comma takes 3 bytes in UTF-8, so 349,525 of them after the "a" bring the text
    // to exactly 1 MiB. The closing "b" puts a word at each end of the run of separators.
    std::string question = "a";
    while (question.size() < (size_t{1} << 20)) question += "，";
    question += "b";
    bench::Alone("tokenize, 1 MiB question of full-width commas", [&] {
      (void)entityextract::tokenizeQuestion(question);
    }, 1, bench::kMilliseconds);
    // Words all different, matched against 1000 entities.
    Fill(c, tdb->db(), 1000);
    std::string words;
    // The number in each word rises, giving "w0 w1 w2 " and so on, so no word repeats, and none
    // occurs in the names that Fill writes.
    for (int i = 0; words.size() < (size_t{1} << 20); ++i) words += "w" + std::to_string(i) + " ";
    bench::Alone("MatchEntityHits, 1 MiB question of words", [&] {
      (void)svc->MatchEntityHits(c, words, 10);
    }, 1, bench::kMilliseconds);
  }
  return 0;
}
