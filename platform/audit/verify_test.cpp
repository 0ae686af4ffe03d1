/*
 * Builds small audit tables in temporary SQLite databases and checks what VerifyChain answers for
 * them. Chain links rows correctly in memory, a case's edit then damages them, and only after that
 * are they inserted, so the verifier meets the damage as stored data. A second test separates an
 * error, where there is no verdict, from a verdict of false.
 */
#include "platform/audit/verify.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/audit/audit_testing.h"

namespace vantri::audit {
namespace {

using testing::kTable;
using testing::ProductTable;

// Rows 1..n; chained[i] false writes row i+1 without links.
std::vector<model::AuditLog> Chain(const std::vector<bool>& chained) {
  std::vector<model::AuditLog> rows;
  std::string prev;
  for (size_t i = 0; i < chained.size(); ++i) {
    model::AuditLog r;
    r.ID = i + 1;
    r.UserID = "u" + std::to_string(i);
    r.Timestamp = text::Now();
    r.EventType = "graph.write";
    r.Result = "success";
    if (chained[i]) {
      r.PrevHash = prev;
      // Comes after the other fields are set, because VerifyChain repeats this call on the row as
      // stored.
      r.Hash = ComputeHash(prev, r);
      prev = r.Hash;
    } else {
      // Mirrors the reset in VerifyChain: for {true, false, true, true}, row 3 starts a new chain
      // with an empty PrevHash and row 4 links to row 3.
      prev.clear();
    }
    rows.push_back(r);
  }
  return rows;
}

TEST(VerifyChainTest, Cases) {
  struct Case {
    std::string name;
    std::vector<bool> chained;
    std::function<void(std::vector<model::AuditLog>&)> edit;
    // A bound of 2 fails even on an intact chain: row 2 names row 1's hash, while the expected
    // value starts empty.
    uint64_t first = 0;
    bool want = true;
  } cases[] = {
      {"empty table", {}, nullptr, 0, true},
      {"intact chain", {true, true, true}, nullptr, 0, true},
      {"unchained rows only", {false, false}, nullptr, 0, true},
      {"chain resumes after unchained rows", {true, false, true, true}, nullptr, 0, true},
      {"tampered result", {true, true, true}, [](auto& r) { r[1].Result = "failure"; }, 0, false},
      {"edited hash", {true, true}, [](auto& r) { r[1].Hash[0] = r[1].Hash[0] == 'a' ? 'b' : 'a'; }, 0, false},
      {"row deleted from the middle", {true, true, true}, [](auto& r) { r.erase(r.begin() + 1); }, 0, false},
      {"linked row right after an unchained one",
       {true, true, true},
       [](auto& r) { r[1].PrevHash.clear(), r[1].Hash.clear(); },
       0,
       false},
      {"range beginning inside the chain", {true, true, true}, nullptr, 2, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case needs its own database, since the ids start at 1 again.
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb);
    ctx::Context c;
    ASSERT_TRUE(testing::MigrateAuditTables(c, tdb->db()));
    auto rows = Chain(tc.chained);
    if (tc.edit) tc.edit(rows);
    for (auto& r : rows) ASSERT_TRUE(db::Insert(c, tdb->db(), r, ProductTable()));
    auto valid = VerifyChain(c, tdb->db(), kTable, tc.first, 0);
    ASSERT_TRUE(valid) << ErrorText(valid.error());
    EXPECT_EQ(*valid, tc.want);
  }
}

TEST(VerifyChainTest, ErrorsMeanTheCheckDidNotRun) {
  ctx::Context c;
  auto none = VerifyChain(c, db::Database(), kTable, 0, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(ErrorText(none.error()), "审计校验需要非空数据库句柄");
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  // A usable handle with an unknown table passes the null check and fails in the query instead.
  auto missing = VerifyChain(c, tdb->db(), "no_such_table", 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(ErrorText(missing.error()).starts_with("查询审计日志失败: ")) << ErrorText(missing.error());
}

}  // namespace
}  // namespace vantri::audit
