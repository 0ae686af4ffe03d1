/*
 * Checks the in-memory account store through its public operations, plus the JSON form of an
 * account. Make builds a minimal record, OpenAccount puts it in a store local to the test, and
 * later calls read or change it by id. Error texts are compared in full, so rewording a message in
 * the store breaks these tests. Nothing but the constant context is shared between tests.
 */
#include "products/pellory/settlement/account.h"

#include <limits>

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "testing/must.h"

namespace vantri::pellory::settlement {
namespace {

const ctx::Context kCtx = ctx::Background();

// Leaves Type and Status empty, so opening the record exercises the defaults; a test that needs
// other values sets them before OpenAccount.
Account Make(std::string id, std::string ccy = "EUR", std::int64_t balance = 0) {
  Account a;
  a.ID = std::move(id);
  a.Currency = std::move(ccy);
  a.Balance = balance;
  return a;
}

TEST(OpenAccount, Refusals) {
  MemoryAccountStore store;
  Account existing = Make("A");
  ASSERT_TRUE(store.OpenAccount(kCtx, &existing));

  struct Case {
    Account a;
    const char* want;
  };
  Account bad_type = Make("T");
  bad_type.Type = "internal";
  Account negative = Make("N", "EUR", -1);
  for (auto& c : std::vector<Case>{
           {Make(" \t "), "开户失败: 账户 ID 不能为空"},
           {Make("C", "eur"), "开户失败: 币种非法（非 ISO 4217 集合）: \"eur\""},
           {Make("C", "XAU"), "开户失败: 币种非法（非 ISO 4217 集合）: \"XAU\""},
           {negative, "开户失败: 初始余额不能为负: -1"},
           {bad_type, "开户失败: 账户类型非法: \"internal\""},
           {Make("A"), "开户失败: 账户已存在: A"},
       }) {
    auto st = store.OpenAccount(kCtx, &c.a);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error()->Error(), c.want);
  }
  auto st = store.OpenAccount(kCtx, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "开户失败: 账户为空");
  // One account is left, the one opened first: neither the six refused records nor the null
  // pointer stored anything.
  EXPECT_EQ(vantri::testing::Must(store.ListAccounts(kCtx)).size(), 1u);
}

TEST(OpenAccount, FillsDefaultsIntoCallersRecord) {
  MemoryAccountStore store;
  Account a = Make("QX-CN-0001-BJ");
  a.Frozen = true;  // ignored for an ACTIVE account
  ASSERT_TRUE(store.OpenAccount(kCtx, &a));
  EXPECT_EQ(a.Type, "INTERNAL");
  EXPECT_EQ(a.Status, "ACTIVE");
  EXPECT_FALSE(a.Frozen);
  EXPECT_FALSE(text::IsZero(a.CreatedAt));
  // Whole-record equality: the stored copy carries the same defaults, CreatedAt included, as the
  // caller's record.
  EXPECT_EQ(vantri::testing::Must(store.GetAccount(kCtx, "QX-CN-0001-BJ")), a);

  Account frozen = Make("F");
  // Frozen stays false here; the store derives the flag from the status, as the read below shows.
  frozen.Status = "FROZEN";
  frozen.Type = "EXTERNAL";
  ASSERT_TRUE(store.OpenAccount(kCtx, &frozen));
  EXPECT_TRUE(vantri::testing::Must(store.GetAccount(kCtx, "F")).Frozen);
  EXPECT_EQ(vantri::testing::Must(store.GetAccount(kCtx, "F")).Type, "EXTERNAL");

  Account zero = Make("Z", "JPY", 0);
  EXPECT_TRUE(store.OpenAccount(kCtx, &zero));
}

TEST(OpenAccount, IdKeptExactlyAsGiven) {
  MemoryAccountStore store;
  // A blank id is refused, but a leading space in a longer one is part of the key, so " A" and "A"
  // are different accounts.
  Account a = Make(" A");
  ASSERT_TRUE(store.OpenAccount(kCtx, &a));
  EXPECT_TRUE(store.GetAccount(kCtx, " A"));
  auto missing = store.GetAccount(kCtx, "A");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->Error(), "账户不存在: A");
}

TEST(AccountStore, ReadsAreCopies) {
  MemoryAccountStore store;
  Account a = Make("A", "EUR", 10);
  ASSERT_TRUE(store.OpenAccount(kCtx, &a));
  // Three writes try to reach the store's record: through the caller's struct after opening,
  // through a GetAccount result and through a listed element. The balance must still be 10.
  a.Balance = 99;
  auto got = store.GetAccount(kCtx, "A");
  got->Balance = 77;
  (*store.ListAccounts(kCtx))[0].Balance = 55;
  EXPECT_EQ(vantri::testing::Must(store.GetAccount(kCtx, "A")).Balance, 10);
}

// Runs one scenario for freeze, unfreeze and close through a member pointer: unknown id, closed
// account, then an active and a frozen one. Repeating a state is accepted (freezing F, unfreezing
// A), while a closed account refuses all three, closing included.
TEST(AccountStore, StatusOperations) {
  using Op = Status (MemoryAccountStore::*)(const ctx::Context&, std::string_view);
  struct Case {
    Op op;
    const char* unknown;
    const char* closed;
    const char* status_after;
    bool frozen_after;
  };
  for (const auto& c : std::vector<Case>{
           {&MemoryAccountStore::FreezeAccount, "冻结失败: 账户不存在: X", "冻结失败: 账户已关闭: C", "FROZEN", true},
           {&MemoryAccountStore::UnfreezeAccount, "解冻失败: 账户不存在: X", "解冻失败: 账户已关闭: C", "ACTIVE", false},
           {&MemoryAccountStore::CloseAccount, "销户失败: 账户不存在: X", "销户失败: 账户已关闭: C", "CLOSED", true},
       }) {
    MemoryAccountStore store;
    Account active = Make("A", "EUR", 500), frozen = Make("F"), closed = Make("C");
    frozen.Status = "FROZEN";
    ASSERT_TRUE(store.OpenAccount(kCtx, &active));
    ASSERT_TRUE(store.OpenAccount(kCtx, &frozen));
    ASSERT_TRUE(store.OpenAccount(kCtx, &closed));
    ASSERT_TRUE(store.CloseAccount(kCtx, "C"));

    auto st = (store.*c.op)(kCtx, "X");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error()->Error(), c.unknown);
    st = (store.*c.op)(kCtx, "C");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error()->Error(), c.closed);
    EXPECT_EQ(vantri::testing::Must(store.GetAccount(kCtx, "C")).Status, "CLOSED");

    for (const char* id : {"A", "F"}) {
      ASSERT_TRUE((store.*c.op)(kCtx, id)) << c.status_after << " " << id;
      auto a = store.GetAccount(kCtx, id);
      EXPECT_EQ(a->Status, c.status_after);
      EXPECT_EQ(a->Frozen, c.frozen_after);
    }
    EXPECT_EQ(vantri::testing::Must(store.GetAccount(kCtx, "A")).Balance, 500);  // closing keeps the money
  }
}

TEST(AdjustBalance, Cases) {
  MemoryAccountStore store;
  // B sits at the 64-bit maximum, so adding 1 to it must be refused as an overflow.
  Account frozen = Make("F", "EUR", 50), closed = Make("C"), big = Make("B", "EUR", std::numeric_limits<std::int64_t>::max());
  frozen.Status = "FROZEN";
  ASSERT_TRUE(store.OpenAccount(kCtx, &frozen));
  ASSERT_TRUE(store.OpenAccount(kCtx, &closed));
  ASSERT_TRUE(store.OpenAccount(kCtx, &big));
  ASSERT_TRUE(store.CloseAccount(kCtx, "C"));

  // 50 - 100 = -50: neither the freeze nor a balance below zero stops an adjustment.
  EXPECT_EQ(store.AdjustBalance(kCtx, "F", -100), -50);
  EXPECT_EQ(vantri::testing::Must(store.GetAccount(kCtx, "F")).Balance, -50);

  struct Case {
    const char* id;
    std::int64_t delta;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"X", 1, "记账失败: 账户不存在: X"},
           {"C", 1, "记账失败: 账户已关闭: C"},
           {"B", 1, "记账失败: 余额溢出: B"},
       }) {
    auto r = store.AdjustBalance(kCtx, c.id, c.delta);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error()->Error(), c.want);
  }
  EXPECT_EQ(vantri::testing::Must(store.GetAccount(kCtx, "B")).Balance, std::numeric_limits<std::int64_t>::max());
  // Maximum plus minimum is -1, which fits, so even the widest negative delta goes through.
  EXPECT_EQ(store.AdjustBalance(kCtx, "B", std::numeric_limits<std::int64_t>::min()), -1);
}

// The output is compared as text, which pins the key order and the fraction's form (.25, with no
// padding zeros) as well as the values.
TEST(Account, Json) {
  Account a = Make("A", "EUR", 123);
  a.Owner = "Corvine";
  a.Type = "INTERNAL";
  a.Status = "ACTIVE";
  a.CreatedAt = *text::ParseRFC3339("2026-01-02T03:04:05.25Z");
  EXPECT_EQ(json::Write(ToJson(a)),
            R"({"ID":"A","Owner":"Corvine","Type":"INTERNAL","Currency":"EUR","Balance":123,"Frozen":false,)"
            R"("Status":"ACTIVE","CreatedAt":"2026-01-02T03:04:05.25Z"})");
}

}  // namespace
}  // namespace vantri::pellory::settlement
