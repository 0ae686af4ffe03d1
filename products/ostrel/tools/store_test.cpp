/*
 * Runs the store functions against a real table, once for each dialect the fixture is instantiated
 * with. SetUp creates the table, and the test then writes through the store and reads back through
 * it, comparing rows before and after each change.
 */
#include "products/ostrel/tools/store.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/db/migrate.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::ostrel::tools {
namespace {

using vantri::testing::Must;

class StoreTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is tested
    // here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db::Migrate<model::ToolDefinition>(ctx, db));
  }
  // The inner Must unwraps the Result, the outer one the optional, so this is for rows that have
  // to exist; absence is tested with a single Must.
  model::ToolDefinition row(const std::string& name) { return Must(Must(FindDefinition(ctx, db, name))); }
};

// A saved definition overwrites exactly its columns: the built-in flag and
// both times of an existing row stay; the enable switch refreshes updated_at.
TEST_P(StoreTest, UpsertKeepsBuiltinAndTimesAndEnableRefreshesUpdatedAt) {
  model::ToolDefinition first{.Name = "query_data", .Description = "old", .ParametersJSON = "{}", .Enabled = true};
  // No row exists yet, so the whole row is inserted although only "description" is listed.
  ASSERT_TRUE(UpsertDefinition(ctx, db, first, {"description"}));
  const auto stored = row("query_data");
  // Never set on first, so true is the model's default.
  EXPECT_TRUE(stored.Builtin);

  // Lets the clock move on, so that a refreshed updated_at would differ from the stored one.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Builtin = false is the bait: it is not among the saved columns, so the row must stay true.
  model::ToolDefinition saved{.Name = "query_data",
                              .Description = "new",
                              .ParametersJSON = R"({"type":"object"})",
                              .IsDangerous = true,
                              .Builtin = false,
                              .Enabled = false,
                              .ExecutorType = "http",
                              .ExecutorConfigJSON = "{}",
                              .IsWrite = true,
                              .ActionRef = "orders.update_status",
                              .Permission = "p",
                              .Sandbox = true};
  ASSERT_TRUE(UpsertDefinition(ctx, db, saved, kSavedDefinitionColumns()));
  auto after = row("query_data");
  // The same ID shows that the row was updated in place, not replaced.
  EXPECT_EQ(after.ID, stored.ID);
  EXPECT_EQ(after.Description, "new");
  EXPECT_EQ(after.ParametersJSON, R"({"type":"object"})");
  EXPECT_TRUE(after.IsDangerous && after.IsWrite && after.Sandbox);
  EXPECT_FALSE(after.Enabled);
  EXPECT_EQ(after.ExecutorType, "http");
  EXPECT_EQ(after.ActionRef, "orders.update_status");
  EXPECT_TRUE(after.Builtin);
  EXPECT_EQ(after.CreatedAt, stored.CreatedAt);
  EXPECT_EQ(after.UpdatedAt, stored.UpdatedAt);

  EXPECT_EQ(Must(SetDefinitionEnabled(ctx, db, "query_data", true)), 1);
  EXPECT_TRUE(row("query_data").Enabled);
  EXPECT_GT(row("query_data").UpdatedAt, stored.UpdatedAt);
  EXPECT_EQ(Must(SetDefinitionEnabled(ctx, db, "ghost", true)), 0);

  // On an insert Builtin = false does take effect, though the column is not listed.
  model::ToolDefinition other{.Name = "a_custom", .Description = "", .ParametersJSON = "{}", .Builtin = false};
  ASSERT_TRUE(UpsertDefinition(ctx, db, other, kSavedDefinitionColumns()));
  std::vector<std::string> names;
  for (const auto& d : Must(ListDefinitions(ctx, db))) names.push_back(d.Name);
  // Inserted last but listed first: the order is by name.
  EXPECT_EQ(names, (std::vector<std::string>{"a_custom", "query_data"}));
  EXPECT_FALSE(row("a_custom").Builtin);
  EXPECT_FALSE(Must(FindDefinition(ctx, db, "ghost")));
}

// TEST_P bodies run only through an instantiation such as this one.
VT_INSTANTIATE_DIALECTS(StoreTest);

}  // namespace
}  // namespace vantri::ostrel::tools
