/*
 * Runs the gateway repository against a real database of each dialect, with tables made by the
 * shared fixture. The tests cover the upsert's choice between inserting and updating, listing
 * order, seeding that stops midway, and the difference between a missing row and a failed query.
 * They read rows back through the repository, so what is checked is the stored state and not just
 * the caller's object.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/repository/repository.h"
#include "platform/repository/repository_testing.h"

namespace vantri::repository {
namespace {

class LlmGatewayRepositoryTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it is tested
    // here before db is used.
    if (IsSkipped() || HasFatalFailure()) return;
    repo = NewLlmGatewayRepository(db);
  }

  std::shared_ptr<LlmGatewayRepository> repo;
};

model::LlmRoute Route(std::string task, std::string alias, std::string providers) {
  model::LlmRoute r;
  r.TaskType = std::move(task);
  r.ModelAlias = std::move(alias);
  r.ProviderOrder = std::move(providers);
  return r;
}

TEST_P(LlmGatewayRepositoryTest, UpsertRouteInsertsThenUpdatesTheSameRow) {
  auto r = Route("sql", "", "a,b");
  r.CostLimitCents = 7;
  RT_ASSERT_OK(repo->UpsertRoute(ctx, r));
  EXPECT_EQ(r.ModelAlias, "sql");
  ASSERT_NE(r.ID, 0u);
  RT_ASSERT_OK_AND_ASSIGN(auto first, repo->GetRouteByID(ctx, r.ID));
  EXPECT_EQ(first.ModelAlias, "sql");
  // Route() leaves Enabled alone, so this is the model's default of true.
  EXPECT_TRUE(first.Enabled);

  // An administrator disables the route; a later upsert changes its
  // providers but leaves it disabled.
  first.Enabled = false;
  RT_ASSERT_OK(repo->UpdateRoute(ctx, first));

  // This route carries no id, so the stored row can be found only by its task type and alias; the
  // upsert then writes the existing id back.
  auto again = Route("sql", "sql", "c");
  again.Description = "new";
  RT_ASSERT_OK(repo->UpsertRoute(ctx, again));
  EXPECT_EQ(again.ID, r.ID);
  RT_ASSERT_OK_AND_ASSIGN(auto routes, repo->ListRoutes(ctx));
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].ID, r.ID);
  EXPECT_EQ(routes[0].ProviderOrder, "c");
  EXPECT_EQ(routes[0].Description, "new");
  // cost_limit_cents is among the updated columns, so the 0 of the second route replaces the
  // earlier 7.
  EXPECT_EQ(routes[0].CostLimitCents, 0);
  EXPECT_EQ(routes[0].CreatedAt, first.CreatedAt);
  // Equality is allowed because two quick writes can get the same timestamp.
  EXPECT_GE(routes[0].UpdatedAt, first.UpdatedAt);
  // The second route carried Enabled as true, yet the row keeps the false written by UpdateRoute.
  EXPECT_FALSE(routes[0].Enabled);

  // A new route stores the enabled flag the caller gave.
  auto off = Route("chat", "fast", "a");
  off.Enabled = false;
  RT_ASSERT_OK(repo->UpsertRoute(ctx, off));
  RT_ASSERT_OK_AND_ASSIGN(auto stored_off, repo->GetRouteByID(ctx, off.ID));
  EXPECT_FALSE(stored_off.Enabled);
}

TEST_P(LlmGatewayRepositoryTest, ConcurrentUpsertsOfOneRouteLeaveOneRow) {
  std::vector<Status> results(8);
  {
    // The jthreads join when this scope closes, so the results are complete before they are read.
    // Each worker writes its own slot, which needs no lock.
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < results.size(); ++i) {
      workers.emplace_back([&, i] {
        auto r = Route("sql", "sql", "p" + std::to_string(i));
        results[i] = repo->UpsertRoute(ctx, r);
      });
    }
  }
  for (const auto& st : results) EXPECT_TRUE(st) << ErrorText(st.error());
  EXPECT_EQ(CountRows<model::LlmRoute>(), 1);
}

TEST_P(LlmGatewayRepositoryTest, RoutesAreListedByTaskTypeThenId) {
  // Alias "b" is seeded before "a" and so gets the smaller id. Listing "b" first shows that ties
  // on task type are broken by id, not by alias.
  std::vector<model::LlmRoute> seed{Route("sql", "b", "x"), Route("chat", "", "x"), Route("sql", "a", "x")};
  RT_ASSERT_OK(repo->SeedDefaultRoutes(ctx, seed));
  RT_ASSERT_OK_AND_ASSIGN(auto routes, repo->ListRoutes(ctx));
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].TaskType, "chat");
  EXPECT_EQ(routes[1].ModelAlias, "b");
  EXPECT_EQ(routes[2].ModelAlias, "a");
  EXPECT_LT(routes[1].ID, routes[2].ID);

  RT_ASSERT_OK(repo->DeleteRouteByID(ctx, routes[0].ID));
  // The second delete finds no row and still succeeds.
  RT_ASSERT_OK(repo->DeleteRouteByID(ctx, routes[0].ID));
  auto gone = repo->GetRouteByID(ctx, routes[0].ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNotFound()));
  EXPECT_EQ(gone.error()->Error(), "record not found");
}

TEST_P(LlmGatewayRepositoryTest, SeedStopsAtTheFirstFailingRoute) {
  // The store refuses the third route: a CHECK where it can be added, on
  // SQLite a unique index that the route breaks.
  ExecFor("CREATE UNIQUE INDEX no_broken ON llm_routes (provider_order)",
          "ALTER TABLE llm_routes ADD CONSTRAINT no_broken CHECK (task_type <> 'broken')",
          "ALTER TABLE llm_routes ADD CONSTRAINT no_broken CHECK (task_type <> 'broken')");
  // On SQLite the third route repeats "p1" from the first and breaks the unique index; on the
  // other dialects its task type breaks the CHECK. The fourth is valid, so its absence below shows
  // that the loop stopped.
  std::vector<model::LlmRoute> seed{Route("a", "", "p1"), Route("b", "", "p2"), Route("broken", "", "p1"),
                                    Route("d", "", "p4")};
  auto st = repo->SeedDefaultRoutes(ctx, seed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(As<db::DatabaseError>(st.error())) << st.error()->Error();
  RT_ASSERT_OK_AND_ASSIGN(auto routes, repo->ListRoutes(ctx));
  // The two routes before the failure remain, as the seeding is not rolled back.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].TaskType, "a");
  EXPECT_EQ(routes[1].TaskType, "b");
}

TEST_P(LlmGatewayRepositoryTest, ProvidersKeepWhatTheCallerGave) {
  model::LlmProvider p;
  p.Name = "local";
  // Weight 0 and an inactive flag differ from the defaults of 1 and true checked further down, so
  // they show that an insert keeps explicit zero values. The empty Kind alone is replaced.
  p.Kind = "";
  p.Weight = 0;
  p.IsActive = false;
  p.CostPer1K = 0.25;
  RT_ASSERT_OK(repo->CreateProvider(ctx, p));
  EXPECT_EQ(p.Kind, "openai_compatible");
  RT_ASSERT_OK_AND_ASSIGN(auto stored, repo->GetProviderByName(ctx, "local"));
  EXPECT_EQ(stored.ID, p.ID);
  EXPECT_EQ(stored.Kind, "openai_compatible");
  EXPECT_EQ(stored.Weight, 0);
  EXPECT_FALSE(stored.IsActive);
  EXPECT_DOUBLE_EQ(stored.CostPer1K, 0.25);

  model::LlmProvider defaults;
  defaults.Name = "remote";
  defaults.Kind = "anthropic";
  RT_ASSERT_OK(repo->CreateProvider(ctx, defaults));
  RT_ASSERT_OK_AND_ASSIGN(auto remote, repo->GetProviderByID(ctx, defaults.ID));
  EXPECT_EQ(remote.Kind, "anthropic");
  EXPECT_EQ(remote.Weight, 1);
  EXPECT_TRUE(remote.IsActive);

  remote.Weight = 0;
  remote.IsActive = false;
  RT_ASSERT_OK(repo->UpdateProvider(ctx, remote));
  RT_ASSERT_OK_AND_ASSIGN(auto updated, repo->GetProviderByID(ctx, remote.ID));
  EXPECT_EQ(updated.Weight, 0);
  EXPECT_FALSE(updated.IsActive);

  // The name is already stored, so the insert must fail with the database's error.
  model::LlmProvider dup;
  dup.Name = "local";
  auto st = repo->CreateProvider(ctx, dup);
  ASSERT_FALSE(st);
  EXPECT_TRUE(As<db::DatabaseError>(st.error()));
}

TEST_P(LlmGatewayRepositoryTest, MissingProvidersAreTheNotFoundError) {
  for (auto r : {repo->GetProviderByName(ctx, "nobody"), repo->GetProviderByID(ctx, 9)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrNotFound()));
  }
  // The lookup is exact.
  model::LlmProvider p;
  // The names differ in case alone, so a comparison that ignores case would wrongly find this row.
  p.Name = "Local";
  RT_ASSERT_OK(repo->CreateProvider(ctx, p));
  auto r = repo->GetProviderByName(ctx, "local");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotFound()));

  // The row "Local" exists, so the failure comes from the cancelled context and must not be
  // reported as a missing row.
  auto cancelled = ctx.WithCancel();
  cancelled.Cancel();
  auto failed = repo->GetProviderByName(cancelled, "Local");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(Is(failed.error(), ErrNotFound()));
}

// Test bodies written with TEST_P run only once the suite is instantiated.
VT_INSTANTIATE_DIALECTS(LlmGatewayRepositoryTest);

}  // namespace
}  // namespace vantri::repository
