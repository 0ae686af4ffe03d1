/*
 * Tests scope cleaning and rank fusion as plain functions, and the service against fake searchers
 * with a temporary SQLite database. The fakes record the scope and limit of each call and return
 * prepared answers, errors or exceptions. The tests then compare the hits with those calls and
 * with the rows in the statistics table. The fixture wires one fake per dependency, and the fakes
 * must get their scope names before the first search.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/nexus/nexus.h"
#include "testing/testdb.h"

namespace vantri::caldrin::nexus {
namespace {

Hit hit(std::string type, std::string id, std::string title = "") {
  return {.URI = type + "://caldrin/" + id, .Title = title.empty() ? id : title, .Snippet = "", .Type = type, .Score = 0};
}

// Answers its lists by scope and records what it was asked.
struct FakeSearchers final : SemanticSearcher, DatasetSearcher {
  std::string name;  // the scope of the SemanticSearcher side
  std::map<std::string, Result<std::vector<Hit>>> answers;
  // Needed because the service calls the dataset fake from several threads when more than one of
  // its scopes is searched.
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> asked;
  std::set<std::string> throwing;  // scopes whose search throws
  Result<std::vector<Hit>> answer(const std::string& scope, int64_t limit) {
    std::lock_guard lock(mu);
    // Recorded before the throw, so a call that throws is listed too.
    asked.emplace_back(scope, limit);
    if (throwing.contains(scope)) throw std::runtime_error("boom in " + scope);
    auto it = answers.find(scope);
    // A scope without a prepared answer succeeds with no hits.
    return it == answers.end() ? Result<std::vector<Hit>>(std::vector<Hit>{}) : it->second;
  }
  Result<std::vector<Hit>> Search(const ctx::Context&, const std::string&, int64_t limit) override {
    return answer(name, limit);
  }
  Result<std::vector<Hit>> Search(const ctx::Context&, const std::string&, const std::string& scope,
                                  int64_t limit) override {
    return answer(scope, limit);
  }
};

class NexusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = vantri::testing::TempSQLite();
    ASSERT_TRUE(t);
    tdb.emplace(std::move(*t));
    ASSERT_TRUE(AutoMigrate(c, tdb->db()));
    // The semantic interface passes no scope, so these three fakes need a name to look up their
    // answers. The dataset fake gets its scope with each call.
    objects->name = "objects";
    metrics->name = "metrics";
    docs->name = "docs";
    svc.emplace(tdb->db(), Deps{.Objects = objects, .Metrics = metrics, .Datasets = tables, .Docs = docs});
  }
  std::vector<SearchStat> stats() {
    // The condition is always true, so all rows are returned.
    auto rows = db::Find<SearchStat>(c, tdb->db(), "1 = 1", {});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<SearchStat>{};
  }
  std::vector<std::string> askedScopes() {
    std::vector<std::string> out;
    for (auto* f : {objects.get(), metrics.get(), tables.get(), docs.get()})
      for (const auto& [s, _] : f->asked) out.push_back(s);
    // Threads may reach the dataset fake in any order; sorting makes the result comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  ctx::Context c = ctx::Background();
  std::optional<vantri::testing::TestDB> tdb;
  std::shared_ptr<FakeSearchers> objects = std::make_shared<FakeSearchers>(), metrics = std::make_shared<FakeSearchers>(),
                                 tables = std::make_shared<FakeSearchers>(), docs = std::make_shared<FakeSearchers>();
  std::optional<Service> svc;
};

TEST(Scopes, NormalizedInOrderOfFirstMention) {
  // Covers upper case, outer spaces, a repeated scope and an unknown one in a single call.
  EXPECT_EQ(normalizeScopes({"DOCS", " Objects ", "objects", "nope"}), (std::vector<std::string>{"docs", "objects"}));
  EXPECT_EQ(normalizeScopes({"x", ""}), defaultScopes());
  EXPECT_EQ(defaultScopes(), (std::vector<std::string>{"objects", "metrics", "datasets", "dashboards", "notebooks"}));
}

TEST(Fusion, InterleavesByPositionWithStableTies) {
  std::vector<std::vector<Hit>> lists = {
      {hit("objects", "a"), hit("objects", "b"), hit("objects", "c")},
      {hit("metrics", "z"), {.URI = "", .Title = "gap", .Snippet = "", .Type = "metrics", .Score = 0},
       hit("metrics", "y")},
  };
  std::vector<std::string> got;
  for (const auto& h : fuseRRF(lists, 50)) got.push_back(h.Title + " " + json::FormatNumber(h.Score));
  // The empty uri keeps its place: y scores as third.
  EXPECT_EQ(got, (std::vector<std::string>{"z 0.016", "a 0.016", "b 0.016", "y 0.016", "c 0.016"}));
  auto twice = fuseRRF({{hit("objects", "a")}, {hit("objects", "a", "other")}}, 50);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].Title, "a");  // the first seen is kept
  // Two first places: 2/61 is 0.0328, rounded to 0.033.
  EXPECT_EQ(twice[0].Score, 0.033);
  std::vector<Hit> long_list;
  for (int i = 0; i < 8; ++i) long_list.push_back(hit("objects", std::to_string(i)));
  auto scored = fuseRRF({long_list}, 3);
  ASSERT_EQ(scored.size(), 3u);
  // The fourth hit scores 1/64 = 0.015625, which rounds up to 0.016; the fifth scores 1/65 =
  // 0.01538, which gives 0.015.
  EXPECT_EQ(fuseRRF({long_list}, 50)[3].Score, 0.016);
  EXPECT_EQ(fuseRRF({long_list}, 50)[4].Score, 0.015);
  // Equal scores: type, then title, byte order.
  auto ties = fuseRRF({{hit("objects", "b")}, {hit("metrics", "x")}, {hit("objects", "a")}}, 50);
  EXPECT_EQ(ties[0].URI, "metrics://caldrin/x");
  EXPECT_EQ(ties[1].URI, "objects://caldrin/a");
}

TEST_F(NexusTest, LimitsScopesAndStats) {
  struct Case {
    // Pairs of the limit requested and the limit the searcher must see.
    int64_t limit, asked;
  } cases[] = {{0, 20}, {-1, 20}, {100, 50}, {7, 7}};
  for (const auto& tc : cases) {
    objects->asked.clear();
    ASSERT_TRUE(svc->Search(c, "q", {"objects"}, tc.limit));
    ASSERT_EQ(objects->asked.size(), 1u);
    EXPECT_EQ(objects->asked[0].second, tc.asked) << tc.limit;
  }
  // The loop above asked only this fake, so clearing it leaves just the calls of the next search
  // in askedScopes.
  objects->asked.clear();
  ASSERT_TRUE(svc->Search(c, "q", {"bogus"}, 5));
  // With no valid scope left the five defaults are searched, and docs is not among them.
  EXPECT_EQ(askedScopes(), (std::vector<std::string>{"dashboards", "datasets", "metrics", "notebooks", "objects"}));

  auto blank = svc->Search(c, "  \t", {}, 5);
  ASSERT_FALSE(blank);
  EXPECT_EQ(ierr::AsQuendel(blank.error())->Status, 422);
  EXPECT_EQ(ierr::AsQuendel(blank.error())->Detail, "查询词 q 不能为空");

  // The blank query adds no row, since it is refused before anything is searched.
  const size_t before = stats().size();
  auto none = svc->Search(c, "  docs only  ", {"docs"}, 5);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto rows = stats();
  ASSERT_EQ(rows.size(), before + 1);
  bool found = false;
  // The query is stored trimmed, and a search without hits is counted too. All rows are scanned
  // because their order is not assumed.
  for (const auto& r : rows) found |= r.Query == "docs only" && r.HitCount == 0;
  EXPECT_TRUE(found);
}

TEST_F(NexusTest, FailedScopesAreSkippedUnlessAllFail) {
  objects->answers.emplace("objects", std::vector<Hit>{hit("objects", "a"), hit("objects", "b"), hit("objects", "c")});
  metrics->answers.emplace("metrics", Fail(NewError("down")));
  auto some = svc->Search(c, "q", {"metrics", "objects"}, 2);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 2u);
  auto rows = stats();
  ASSERT_EQ(rows.size(), 1u);
  // Three hits were found, but the limit of 2 applies before the count is stored.
  EXPECT_EQ(rows[0].HitCount, 2);

  // The map's emplace does not replace an existing key, so the old answer has to go first.
  objects->answers.clear();
  objects->answers.emplace("objects", Fail(ierr::New(ierr::ErrNotFound, "gone")));
  auto all = svc->Search(c, "q", {"metrics", "objects"}, 2);
  ASSERT_FALSE(all);
  // Both scopes fail, and metrics was requested first, so its error is the one returned.
  EXPECT_EQ(ErrorText(all.error()), "scope metrics: down");
  EXPECT_FALSE(ierr::AsQuendel(all.error()));
  EXPECT_EQ(stats().size(), 1u);  // nothing counted
}

TEST_F(NexusTest, TheStoredQueryIsCutAtACodePoint) {
  // 255 ASCII letters and a three-byte character, then more.
  const std::string q = std::string(255, 'a') + "订单订单";
  ASSERT_TRUE(svc->Search(c, q, {"docs"}, 5));
  auto rows = stats();
  ASSERT_EQ(rows.size(), 1u);
  // The limit counts characters, not bytes: 255 letters and one three-byte character make 256
  // characters in 258 bytes.
  EXPECT_EQ(rows[0].Query, std::string(255, 'a') + "订");
}


// A search that throws fails as its scope does, as the request's own thread
// would have it answered; the program goes on.
TEST_F(NexusTest, AThrowingScopeFailsAsThatScope) {
  objects->answers.emplace("objects", std::vector<Hit>{hit("objects", "a")});
  // The exception is thrown on a search thread and must arrive as an ordinary failure, which is
  // skipped here because objects answers.
  metrics->throwing.insert("metrics");
  auto some = svc->Search(c, "q", {"metrics", "objects"}, 5);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].URI, "objects://caldrin/a");
  // With the throwing scope alone nothing has answered, so the search itself fails and names the
  // scope.
  auto all = svc->Search(c, "q", {"metrics"}, 5);
  ASSERT_FALSE(all);
  EXPECT_NE(ErrorText(all.error()).find("scope metrics: "), std::string::npos) << ErrorText(all.error());
}

}  // namespace
}  // namespace vantri::caldrin::nexus
