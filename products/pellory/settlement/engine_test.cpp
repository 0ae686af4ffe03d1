/*
 * Checks the fee formula by table and the engine together with a ledger and an account store. Book
 * opens a payer, a payee and a fee account, wires them to an engine and collects what the hook
 * receives; Msg builds the payments. Rejection tests send the same message a second time to read
 * the stored record, since the first call returns just an error. A store whose adjustments fail on
 * demand drives the posting failures and the reversal.
 */
#include "products/pellory/settlement/engine.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "products/pellory/message/message_testing.h"
#include "products/pellory/settlement/settlement_testing.h"
#include "testing/must.h"

namespace vantri::pellory::settlement {
namespace {

using testing::Open;

const ctx::Context kCtx = ctx::Background();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Starts from a message expected to pass validation, so a test can make it invalid through the
// fields it sets itself. Payer and payee are passed to SettleInternal and not taken from here.
message::Pacs008 Msg(std::string id, std::int64_t amount, std::string ccy = "EUR") {
  message::Pacs008 p = message::testing::ValidPacs008();
  p.MsgID = std::move(id);
  p.Amount = amount;
  p.Ccy = std::move(ccy);
  return p;
}

// Payer P, payee Q and fee account FEE, all ACTIVE in EUR.
struct Book {
  // The store can be supplied, which lets the failure tests pass one that refuses chosen
  // adjustments. The hook captures this, so a Book has to stay at the address where it was built.
  explicit Book(std::int64_t payer_balance, std::shared_ptr<AccountStore> s = NewMemoryAccountStore())
      : store(std::move(s)), journal(NewLedger(store)) {
    Open(*store, "P", payer_balance);
    Open(*store, "Q");
    Open(*store, "FEE");
    // The hook runs outside the engine's lock, for concurrent settlements at once.
    engine = NewEngine(store, journal, "FEE", {WithSettlementHook([this](const Settlement& s) {
                         std::lock_guard lock(hooked_mu);
                         hooked.push_back(s);
                       })});
  }
  std::int64_t Balance(const char* id) { return *journal->AccountBalance(kCtx, id); }

  // Has to come before journal, because members are initialised in declaration order and the
  // ledger is built from the store.
  std::shared_ptr<AccountStore> store;
  std::shared_ptr<Ledger> journal;
  std::unique_ptr<Engine> engine;
  std::mutex hooked_mu;
  std::vector<Settlement> hooked;
};

// Returns a plain word on success, so an unexpected settlement shows up as a text mismatch instead
// of a read of a missing error.
std::string RejectText(Book& b, const message::Pacs008& m) {
  auto r = b.engine->SettleInternal(kCtx, &m, "P", "Q");
  return r ? "settled" : r.error()->Error();
}

TEST(CalcFee, Table) {
  struct Case {
    std::int64_t amount;
    FeeRule rule;
    std::int64_t want;
  };
  // Minimum above maximum: an amount of 1 is raised to 300, then cut to 200.
  const FeeRule floor_over_ceiling{.RateBasisPoints = 2, .MinFee = 300, .MaxFee = 200, .FeeCurrency = ""};
  // 20000 basis points is 200%, so the largest amount would double and is held at the 64-bit
  // maximum, while a quarter of it still doubles exactly.
  const FeeRule steep{.RateBasisPoints = 20000, .MinFee = 0, .MaxFee = 0, .FeeCurrency = ""};
  const FeeRule steep_capped{.RateBasisPoints = 20000, .MinFee = 0, .MaxFee = 7, .FeeCurrency = ""};
  // At the lower edge, 500001 * 2 / 10000 is 100 after truncation; 600000 gives 120, above the
  // minimum. 2500000000 is the amount at which the rate itself reaches the cap.
  for (const auto& c : std::vector<Case>{
           {1, DefaultInternalFeeRule, 100},
           {499999, DefaultInternalFeeRule, 100},
           {500000, DefaultInternalFeeRule, 100},
           {500001, DefaultInternalFeeRule, 100},
           {600000, DefaultInternalFeeRule, 120},
           {600049, DefaultInternalFeeRule, 120},  // truncated, not rounded
           {1000000, DefaultInternalFeeRule, 200},
           {2500000000, DefaultInternalFeeRule, 500000},
           {9000000000, DefaultInternalFeeRule, 500000},
           {kMax, DefaultInternalFeeRule, 500000},  // amount * rate needs more than 64 bits
           {0, DefaultInternalFeeRule, 0},
           {-5, DefaultInternalFeeRule, 0},
           {1, floor_over_ceiling, 200},
           {kMax, floor_over_ceiling, 200},
           {kMax, steep, kMax},
           {kMax / 4, steep, kMax / 4 * 2},
           {kMax, steep_capped, 7},
       }) {
    EXPECT_EQ(CalcFee(c.amount, c.rule), c.want) << c.amount;
  }
}

TEST(SettleInternal, SettlesPrincipalAndFee) {
  Book b(1000000);
  // 2 basis points of 100000 is 20, so the minimum fee of 100 applies. The payer ends at 1000000 -
  // 100000 - 100 = 899900.
  auto m = Msg("MSG-1", 100000);
  auto r = b.engine->SettleInternal(kCtx, &m, "P", "Q");
  ASSERT_TRUE(r) << r.error()->Error();
  EXPECT_EQ(r->ID, "STL-000001");
  EXPECT_EQ(r->Status, "SETTLED");
  EXPECT_EQ(r->MsgID, "MSG-1");
  EXPECT_EQ(r->DebitAccountID, "P");
  EXPECT_EQ(r->CreditAccountID, "Q");
  EXPECT_EQ(r->DebitCcy, "EUR");
  EXPECT_EQ(r->CreditCcy, "EUR");
  EXPECT_EQ(r->Amount, 100000);
  EXPECT_EQ(r->FeeAmount, 100);
  EXPECT_EQ(r->FeeAccountID, "FEE");
  EXPECT_EQ(r->DebitBalanceAfter, 899900);
  EXPECT_EQ(r->CreditBalanceAfter, 100000);
  EXPECT_EQ(r->FeeBalanceAfter, 100);
  EXPECT_EQ(r->Reason, "");
  EXPECT_FALSE(r->IdempotentReplay);
  EXPECT_LE(r->CreatedAt, r->UpdatedAt);

  struct Want {
    const char* id;
    const char* account;
    const char* side;
    std::int64_t amount;
    std::int64_t after;
  };
  // Two pairs in posting order, principal then fee. The payer's balance after each shows that they
  // are separate postings: 900000, then 899900.
  auto lines = b.journal->AllEntries(kCtx);
  const std::vector<Want> want{{"JE-000001", "P", "DEBIT", 100000, 900000},
                               {"JE-000002", "Q", "CREDIT", 100000, 100000},
                               {"JE-000003", "P", "DEBIT", 100, 899900},
                               {"JE-000004", "FEE", "CREDIT", 100, 100}};
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lines[i].ID, want[i].id);
    EXPECT_EQ(lines[i].AccountID, want[i].account);
    EXPECT_EQ(lines[i].DrCr, want[i].side);
    EXPECT_EQ(lines[i].Amount, want[i].amount);
    EXPECT_EQ(lines[i].BalanceAfter, want[i].after);
    EXPECT_EQ(lines[i].TxID, "STL-000001");
    EXPECT_EQ(lines[i].Reference, "MSG-1");
    EXPECT_EQ(lines[i].Currency, "EUR");
  }
  ASSERT_EQ(b.hooked.size(), 1u);
  EXPECT_EQ(b.hooked[0], *r);
}

// The hook runs once the engine's lock is released: a hook that waits or
// settles again (a synchronous write, a follow-up) does not deadlock.
TEST(SettleInternal, HookRunsOutsideTheEngineLock) {
  auto store = NewMemoryAccountStore();
  auto journal = NewLedger(store);
  Open(*store, "P", 1000000);
  Open(*store, "Q");
  Open(*store, "FEE");
  // Declared before the hook, which captures it by reference; by the time a settlement runs the
  // hook, it has been assigned.
  std::unique_ptr<Engine> engine;
  std::vector<std::string> replays;
  engine = NewEngine(store, journal, "FEE", {WithSettlementHook([&](const Settlement& s) {
                       // Same message id as the settlement being reported. Its record is already
                       // stored, so the inner call is a replay, and replays do not run the hook,
                       // which ends the recursion.
                       auto again = Msg(s.MsgID, s.Amount);
                       auto r = engine->SettleInternal(kCtx, &again, "P", "Q");
                       replays.push_back(r && r->IdempotentReplay ? "replay" : "other");
                     })});
  auto m = Msg("MSG-H", 100000);
  ASSERT_TRUE(engine->SettleInternal(kCtx, &m, "P", "Q"));
  EXPECT_EQ(replays, std::vector<std::string>{"replay"});
}

TEST(SettleInternal, ReplayReturnsTheRecordedResult) {
  Book b(1000000);
  auto m = Msg("MSG-1", 100000);
  auto first = b.engine->SettleInternal(kCtx, &m, "P", "Q");
  ASSERT_TRUE(first);
  auto again = b.engine->SettleInternal(kCtx, &m, "P", "Q");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->IdempotentReplay);
  Settlement same = *again;
  same.IdempotentReplay = false;
  EXPECT_EQ(same, *first);
  // Four lines and one hook call: the second send posted nothing and reported nothing.
  EXPECT_EQ(b.journal->AllEntries(kCtx).size(), 4u);
  EXPECT_EQ(b.hooked.size(), 1u);
  EXPECT_EQ(b.Balance("P"), 899900);

  auto next = Msg("MSG-2", 1000);
  auto second = b.engine->SettleInternal(kCtx, &next, "P", "Q");
  ASSERT_TRUE(second);
  // Number 2, not 3: a replay does not advance the sequence.
  EXPECT_EQ(second->ID, "STL-000002");
}

TEST(SettleInternal, BalanceMustCoverAmountPlusFee) {
  {
    // 100000 plus the minimum fee of 100 is exactly the balance, which is enough.
    Book b(100100);
    auto m = Msg("EXACT", 100000);
    auto r = b.engine->SettleInternal(kCtx, &m, "P", "Q");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->DebitBalanceAfter, 0);
  }
  Book b(100099);
  auto m = Msg("SHORT", 100000);
  EXPECT_EQ(RejectText(b, m), "结算失败: 付款方余额不足（余额 100099 < 需扣 100100）");
  EXPECT_TRUE(b.journal->AllEntries(kCtx).empty());
  EXPECT_TRUE(b.hooked.empty());

  // Funding afterwards does not help: the rejection is final for that id.
  ASSERT_TRUE(dynamic_cast<balanceMutator&>(*b.store).AdjustBalance(kCtx, "P", 1000));
  // The balance is now 101099, above the 100100 required, but the stored rejection is returned
  // without checking again.
  auto replay = b.engine->SettleInternal(kCtx, &m, "P", "Q");
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->IdempotentReplay);
  EXPECT_EQ(replay->Status, "REJECTED");
  EXPECT_EQ(replay->Reason, "付款方余额不足");
  EXPECT_EQ(replay->ID, "STL-000001");
  EXPECT_EQ(replay->FeeAmount, 0);
  EXPECT_EQ(replay->DebitBalanceAfter, 0);
  EXPECT_TRUE(b.journal->AllEntries(kCtx).empty());
}

TEST(SettleInternal, AmountPlusFeeBeyond64BitsIsShort) {
  Book b(kMax);
  // The fee is capped at 500000, so the total is 499990 above the 64-bit maximum. In 64 bits the
  // sum would overflow; the message must show the true figure.
  auto m = Msg("HUGE", kMax - 10);
  EXPECT_EQ(RejectText(b, m), "结算失败: 付款方余额不足（余额 9223372036854775807 < 需扣 9223372036855275797）");
  EXPECT_EQ(b.Balance("P"), kMax);
}

// Each row leaves the checks before the expected one passing, so the reason shows which check
// stopped the message. All of these happen before the first posting: no ledger lines, no hook
// call, no change to P's balance.
TEST(SettleInternal, Rejections) {
  struct Case {
    const char* name;
    void (*prepare)(Book&);
    message::Pacs008 msg;
    const char* payer;
    const char* payee;
    const char* reason;
    const char* error;
  };
  auto none = [](Book&) {};
  for (const auto& c : std::vector<Case>{
           {"invalid message", none, Msg("BAD", 0), "P", "Q", "报文校验失败",
            "结算失败: 报文校验失败: [Amount 必须大于 0]"},
           {"unknown payer", none, Msg("M", 100), "X", "Q", "付款方账户异常", "结算失败: 账户不存在: X"},
           {"frozen payer", [](Book& b) { (void)b.store->FreezeAccount(kCtx, "P"); }, Msg("M", 100), "P", "Q",
            "付款方账户不可用", "结算失败: 付款方账户 P 不可用（status=FROZEN frozen=true）"},
           {"closed payer", [](Book& b) { (void)b.store->CloseAccount(kCtx, "P"); }, Msg("M", 100), "P", "Q",
            "付款方账户不可用", "结算失败: 付款方账户 P 不可用（status=CLOSED frozen=true）"},
           {"payer currency", none, Msg("M", 100, "USD"), "P", "Q", "付款方币种不一致",
            "结算失败: 付款方币种 EUR 与报文 USD 不一致"},
           {"unknown payee", none, Msg("M", 100), "P", "Y", "收款方账户异常", "结算失败: 账户不存在: Y"},
           {"frozen payee", [](Book& b) { (void)b.store->FreezeAccount(kCtx, "Q"); }, Msg("M", 100), "P", "Q",
            "收款方账户不可用", "结算失败: 收款方账户 Q 不可用（status=FROZEN frozen=true）"},
           {"payee currency", [](Book& b) { Open(*b.store, "P2", 1000, "USD"); }, Msg("M", 100, "USD"), "P2", "Q",
            "收款方币种不一致", "结算失败: 收款方币种 EUR 与报文 USD 不一致"},
           {"closed fee account", [](Book& b) { (void)b.store->CloseAccount(kCtx, "FEE"); }, Msg("M", 100), "P",
            "Q", "费用账户不可用", "结算失败: 费用账户 FEE 不可用（status=CLOSED frozen=true）"},
           {"unknown fee account", [](Book& b) { b.engine = NewEngine(b.store, b.journal, "NOFEE"); }, Msg("M", 100),
            "P", "Q", "费用账户异常", "结算失败: 账户不存在: NOFEE"},
           {"fee account currency",
            [](Book& b) {
              // Payer and payee are both in USD so that their own currency checks pass and the fee
              // account in EUR is the first mismatch.
              Open(*b.store, "P2", 1000, "USD");
              Open(*b.store, "Q2", 0, "USD");
            },
            Msg("M", 100, "USD"), "P2", "Q2", "费用账户币种不一致", "结算失败: 费用账户币种 EUR 与交易币种 USD 不一致"},
       }) {
    // A new Book per row: prepare may freeze or close accounts or replace the engine, and the rows
    // reuse the message id M.
    Book b(1000000);
    c.prepare(b);
    auto r = b.engine->SettleInternal(kCtx, &c.msg, c.payer, c.payee);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error()->Error(), c.error) << c.name;
    // The rejection itself comes back as an error; sending the message again returns its record as
    // a value, where the reason can be read.
    auto replay = b.engine->SettleInternal(kCtx, &c.msg, c.payer, c.payee);
    ASSERT_TRUE(replay) << c.name;
    EXPECT_TRUE(replay->IdempotentReplay) << c.name;
    EXPECT_EQ(replay->Status, "REJECTED") << c.name;
    EXPECT_EQ(replay->Reason, c.reason) << c.name;
    EXPECT_EQ(replay->FeeAmount, 0) << c.name;
    EXPECT_TRUE(b.journal->AllEntries(kCtx).empty()) << c.name;
    EXPECT_TRUE(b.hooked.empty()) << c.name;
    EXPECT_EQ(b.Balance("P"), 1000000) << c.name;
  }
}

TEST(SettleInternal, NoMessage) {
  Book b(1000);
  auto r = b.engine->SettleInternal(kCtx, nullptr, "P", "Q");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Error(), "结算失败: 报文为空");
  // A null message is refused before a number is taken, so this one still gets the first.
  auto m = Msg("M", 100);
  EXPECT_EQ(vantri::testing::Must(b.engine->SettleInternal(kCtx, &m, "P", "Q")).ID, "STL-000001");  // no id was used
}

TEST(SettleInternal, FailedPrincipalPostingChangesNothing) {
  auto store = std::make_shared<testing::FlakyStore>();
  Book b(1000000, store);
  // The payee's adjustment is the credit half of the principal. P's unchanged balance below shows
  // that the debit half does not outlast the failure.
  store->fail_adjust = [](std::string_view id, std::int64_t) { return id == "Q"; };
  auto m = Msg("M", 1000);
  EXPECT_EQ(RejectText(b, m), "结算失败: 复式记账失败: adjust down: Q");
  EXPECT_EQ(vantri::testing::Must(b.engine->SettleInternal(kCtx, &m, "P", "Q")).Reason, "复式记账失败");
  EXPECT_EQ(b.Balance("P"), 1000000);
  EXPECT_TRUE(b.journal->AllEntries(kCtx).empty());
}

TEST(SettleInternal, FailedFeePostingReversesThePrincipal) {
  auto store = std::make_shared<testing::FlakyStore>();
  Book b(1000000, store);
  // The principal goes through and the fee's credit fails, which sends the engine into its
  // reversal.
  store->fail_adjust = [](std::string_view id, std::int64_t) { return id == "FEE"; };
  auto m = Msg("M", 1000);
  auto r = b.engine->SettleInternal(kCtx, &m, "P", "Q");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Error(), "结算失败: 手续费记账失败（本金已冲正，余额未变）: 复式记账失败: adjust down: FEE");
  EXPECT_EQ(b.Balance("P"), 1000000);
  EXPECT_EQ(b.Balance("Q"), 0);
  auto lines = b.journal->AllEntries(kCtx);
  // Two principal lines and two reversal lines; the failed fee pair leaves none.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].AccountID + " " + lines[2].DrCr + " " + lines[2].Reference, "Q DEBIT M/REVERSAL");
  EXPECT_EQ(lines[3].AccountID + " " + lines[3].DrCr + " " + lines[3].Reference, "P CREDIT M/REVERSAL");
  EXPECT_EQ(lines[3].TxID, "STL-000001");
  EXPECT_TRUE(b.journal->ValidateBalance(kCtx).Balanced == false);  // P's funding has no contra account
  EXPECT_TRUE(b.hooked.empty());
  EXPECT_EQ(vantri::testing::Must(b.engine->SettleInternal(kCtx, &m, "P", "Q")).Reason, "复式记账失败");
}

TEST(SettleInternal, FailedReversalNamesTheAccounts) {
  auto store = std::make_shared<testing::FlakyStore>();
  Book b(1000000, store);
  // The fee cannot be credited and the payee cannot be debited back.
  store->fail_adjust = [](std::string_view id, std::int64_t delta) { return id == "FEE" || (id == "Q" && delta < 0); };
  // The principal credits Q with a positive delta, which passes; the reversal needs a negative
  // one, which fails.
  auto m = Msg("M", 1000);
  auto r = b.engine->SettleInternal(kCtx, &m, "P", "Q");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Error(),
            "结算失败: 手续费记账失败: 复式记账失败: adjust down: FEE；本金冲正亦失败（账户 P/Q 余额不一致），"
            "账目需人工核查: adjust down: Q");
  EXPECT_EQ(r.error()->Unwrap()->Error(), "复式记账失败: adjust down: FEE");
  // The principal of 1000 stays moved, while the fee of 100 was not taken.
  EXPECT_EQ(b.Balance("P"), 999000);
  EXPECT_EQ(b.Balance("Q"), 1000);
  EXPECT_EQ(b.journal->AllEntries(kCtx).size(), 2u);
}

TEST(SettleInternal, ConcurrentCallersSettleEachMessageOnce) {
  Book b(1000000000);
  constexpr int kThreads = 6, kMessages = 40;
  std::atomic<int> settled{0}, replays{0};
  {
    // The threads join when this vector leaves the inner block, so the counters and the Book are
    // read after all of them have finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kMessages; ++i) {
          auto m = Msg("M-" + std::to_string(i), 100000);
          auto r = b.engine->SettleInternal(kCtx, &m, "P", "Q");
          ASSERT_TRUE(r);
          (r->IdempotentReplay ? replays : settled)++;
        }
      });
    }
  }
  // For each of the 40 ids one thread settles and the other five get replays: 40 and 200. Each
  // settlement posts four lines, 160 in all.
  EXPECT_EQ(settled.load(), kMessages);
  EXPECT_EQ(replays.load(), (kThreads - 1) * kMessages);
  EXPECT_EQ(b.hooked.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(b.journal->AllEntries(kCtx).size(), 4u * kMessages);
  EXPECT_EQ(b.Balance("Q"), 100000 * kMessages);
  EXPECT_EQ(b.Balance("FEE"), 100 * kMessages);
  EXPECT_EQ(b.Balance("P"), 1000000000 - 100100 * kMessages);
}

TEST(Settlement, Json) {
  Settlement s;
  s.ID = "STL-000001";
  s.Status = "SETTLED";
  s.Amount = 5;
  s.CreatedAt = s.UpdatedAt = *text::ParseRFC3339("2026-01-02T03:04:05.5Z");
  Json j = ToJson(s);
  // Collected in iteration order, so the comparison covers the order of the keys and not just
  // their presence.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(text::Join(keys, ","),
            "ID,MsgID,Status,DebitAccountID,CreditAccountID,DebitCcy,CreditCcy,Amount,FeeAmount,FeeAccountID,Reason,"
            "ExternalRef,DebitBalanceAfter,CreditBalanceAfter,FeeBalanceAfter,IdempotentReplay,CreatedAt,UpdatedAt");
  EXPECT_EQ(j["Amount"], 5);
  EXPECT_EQ(j["IdempotentReplay"], false);
  EXPECT_EQ(j["UpdatedAt"], "2026-01-02T03:04:05.5Z");
}

}  // namespace
}  // namespace vantri::pellory::settlement
