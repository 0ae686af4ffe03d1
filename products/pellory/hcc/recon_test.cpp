/*
 * Runs Reconcile over in-memory books and compares reports, table text and JSON. Book ties a store
 * to a ledger, and its Post and Run methods let a case open accounts, post lines and reconcile in
 * a few steps. The cases move from an empty book through a real settlement to mismatches,
 * unbalanced currencies and closed accounts. The later ones post while the book is being read and
 * make the inputs or the listing fail.
 */
#include "products/pellory/hcc/recon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "products/pellory/message/message_testing.h"
#include "products/pellory/settlement/engine.h"
#include "products/pellory/settlement/settlement_testing.h"

namespace vantri::pellory::hcc {
namespace {

using settlement::testing::Open;
using Texts = std::vector<std::string>;

const ctx::Context kCtx = ctx::Background();

std::string Sp(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// Spelled out by hand instead of calling the table code. The first column is 18 wide and the
// others 14, so a heading of two characters gets 16 or 12 spaces, and one of three gets 11.
const std::string kHeader = "账户" + Sp(16) + " " + Sp(12) + "期初" + " " + Sp(11) + "期内入" + " " + Sp(11) + "期内出" +
                            " " + Sp(12) + "期末" + " 状态\n";

struct Book {
  // Must be declared before journal, whose initializer uses it; members are initialized in
  // declaration order.
  std::shared_ptr<settlement::MemoryAccountStore> store = settlement::NewMemoryAccountStore();
  std::shared_ptr<settlement::Ledger> journal = settlement::NewLedger(store);

  // Returns void because ASSERT_TRUE leaves the function with a bare return.
  void Post(const char* from, const char* to, std::int64_t amount, const char* ccy = "EUR") {
    settlement::JournalEntry dr, cr;
    dr.TxID = cr.TxID = "T";
    dr.AccountID = from;
    cr.AccountID = to;
    dr.DrCr = "DEBIT";
    cr.DrCr = "CREDIT";
    dr.Amount = cr.Amount = amount;
    dr.Currency = cr.Currency = ccy;
    ASSERT_TRUE(journal->PostDouble(kCtx, &dr, &cr));
  }
  ReconReport Run() {
    auto r = Reconcile(kCtx, journal.get(), store.get());
    EXPECT_TRUE(r);
    // On failure the test is already marked as failed; an empty report lets the caller go on
    // without reading a missing value.
    return r ? *r : ReconReport{};
  }
};

TEST(Reconcile, EmptyBook) {
  Book b;
  ReconReport r = b.Run();
  // An empty book counts as balanced, and the table still prints its heading row.
  EXPECT_EQ(r, (ReconReport{.Balanced = true, .TotalDebit = 0, .TotalCredit = 0, .MatchedCount = 0,
                            .MismatchCount = 0, .DiffList = {}, .Accounts = {}}));
  EXPECT_EQ(String(&r),
            "======== 内部对账报告 ========\n"
            "借贷平衡    : true\n"
            "借方总额    : 0.00\n"
            "贷方总额    : 0.00\n"
            "账户一致    : 0 ｜ 不一致: 0\n"
            "---- 差异清单 ----\n"
            "（无差异）\n"
            "---- 账户日终汇总 ----\n" +
                kHeader);
  EXPECT_EQ(json::Write(ToJson(r)),
            R"({"Balanced":true,"TotalDebit":0,"TotalCredit":0,"MatchedCount":0,"MismatchCount":0,)"
            R"("DiffList":null,"Accounts":null})");
}

TEST(Reconcile, SettledPaymentAgainstContraAccount) {
  Book b;
  Open(*b.store, "P");
  Open(*b.store, "Q");
  Open(*b.store, "QX-FEE-INC");
  // The contra account offsets the 1000.00 given to P below, so all balances add up to zero and
  // the book can balance.
  Open(*b.store, "GL-NET", -100000);
  // Changes the balance without a journal line. P's opening still comes out right, because it is
  // worked back from the first line, posted after this.
  ASSERT_TRUE(b.store->AdjustBalance(kCtx, "P", 100000));
  auto engine = settlement::NewEngine(b.store, b.journal, "QX-FEE-INC");
  message::Pacs008 m = message::testing::ValidPacs008();
  m.Amount = 10000;
  ASSERT_TRUE(engine->SettleInternal(kCtx, &m, "P", "Q"));

  ReconReport r = b.Run();
  EXPECT_TRUE(r.Balanced);
  // The payment of 100.00 plus the fee of 1.00 leaves P as debits; Q and the fee account receive
  // the same sum as credits.
  EXPECT_EQ(r.TotalDebit, 10100);
  EXPECT_EQ(r.TotalCredit, 10100);
  EXPECT_EQ(r.MatchedCount, 4);
  EXPECT_EQ(r.MismatchCount, 0);
  EXPECT_TRUE(r.DiffList.empty());
  // Rows are in id order, not in the order the accounts were opened. For P, 100000 - 10100 =
  // 89900.
  EXPECT_EQ(r.Accounts, (std::vector<AccountDaily>{
                            {"GL-NET", -100000, 0, 0, -100000, true},
                            {"P", 100000, 0, 10100, 89900, true},
                            {"Q", 0, 10000, 0, 10000, true},
                            {"QX-FEE-INC", 0, 100, 0, 100, true},
                        }));
  // Amount cells are 14 wide and right-aligned: -1000.00 has 8 characters and so follows 6 spaces,
  // besides the one that separates the columns.
  EXPECT_EQ(String(&r),
            "======== 内部对账报告 ========\n"
            "借贷平衡    : true\n"
            "借方总额    : 101.00\n"
            "贷方总额    : 101.00\n"
            "账户一致    : 4 ｜ 不一致: 0\n"
            "---- 差异清单 ----\n"
            "（无差异）\n"
            "---- 账户日终汇总 ----\n" +
                kHeader +
                "GL-NET" + Sp(12) + " " + Sp(6) + "-1000.00" + " " + Sp(10) + "0.00" + " " + Sp(10) + "0.00" + " " +
                Sp(6) + "-1000.00 一致\n" +
                "P" + Sp(17) + " " + Sp(7) + "1000.00" + " " + Sp(10) + "0.00" + " " + Sp(8) + "101.00" + " " +
                Sp(8) + "899.00 一致\n" +
                "Q" + Sp(17) + " " + Sp(10) + "0.00" + " " + Sp(8) + "100.00" + " " + Sp(10) + "0.00" + " " + Sp(8) +
                "100.00 一致\n" +
                "QX-FEE-INC" + Sp(8) + " " + Sp(10) + "0.00" + " " + Sp(10) + "1.00" + " " + Sp(10) + "0.00" + " " +
                Sp(10) + "1.00 一致\n");
}

TEST(Reconcile, AdjustmentAfterLastLineIsAMismatch) {
  Book b;
  Open(*b.store, "A", 500);
  Open(*b.store, "B");
  Open(*b.store, "GL", -500);
  b.Post("A", "B", 200);
  ASSERT_TRUE(b.store->AdjustBalance(kCtx, "B", 50));
  // Offsets the extra 50 on B, so the balances still add up to zero (300 + 250 - 550) and the
  // mismatch is the sole difference.
  ASSERT_TRUE(b.store->AdjustBalance(kCtx, "GL", -50));

  ReconReport r = b.Run();
  EXPECT_TRUE(r.Balanced);
  // A agrees with its only line. GL has no lines, so its adjustment cannot count as a mismatch.
  EXPECT_EQ(r.MatchedCount, 2);
  EXPECT_EQ(r.MismatchCount, 1);
  EXPECT_EQ(r.DiffList, Texts{"账户 B 余额与分录链不一致（余额 2.50，分录末余额 2.00）"});
  // B opened at 0, since its first line credited 200 and left 200. The later 50 shows only in the
  // closing balance.
  EXPECT_EQ(r.Accounts[1], (AccountDaily{"B", 0, 200, 0, 250, false}));
  const std::string text = String(&r);
  EXPECT_NE(text.find("  - 账户 B 余额与分录链不一致（余额 2.50，分录末余额 2.00）\n"), std::string::npos);
  EXPECT_NE(text.find(" 2.50 异常\n"), std::string::npos);
}

TEST(Reconcile, UnbalancedBooks) {
  struct Acct {
    const char* id;
    std::int64_t balance;
    const char* ccy;
  };
  struct Case {
    const char* name;
    std::vector<Acct> accounts;
    Texts diffs;
  };
  for (const auto& c : std::vector<Case>{
           {"single account holding 5.00", {{"A", 500, "EUR"}},
            {"账户余额合计不为 0（封闭系统应相抵）: 非零账户 [A]", "借贷不平衡：借方 0.00 vs 贷方 0.00"}},
           {"currencies do not offset each other", {{"E", 100, "EUR"}, {"U", -100, "USD"}},
            {"账户余额合计不为 0（封闭系统应相抵）: 非零账户 [E U]", "借贷不平衡：借方 0.00 vs 贷方 0.00"}},
       }) {
    Book b;
    for (const auto& a : c.accounts) Open(*b.store, a.id, a.balance, a.ccy);
    ReconReport r = b.Run();
    EXPECT_FALSE(r.Balanced) << c.name;
    EXPECT_EQ(r.DiffList, c.diffs) << c.name;
    // Accounts without lines match, so a book can be unbalanced and have no mismatch.
    EXPECT_EQ(r.MatchedCount, static_cast<int>(c.accounts.size())) << c.name;
    EXPECT_EQ(r.MismatchCount, 0) << c.name;
    EXPECT_NE(String(&r).find("借贷平衡    : false\n"), std::string::npos) << c.name;
  }
}

TEST(Reconcile, ClosedAccountsKeepTheirLinesInTheTotals) {
  Book b;
  Open(*b.store, "A", 300);
  Open(*b.store, "B");
  Open(*b.store, "GL", -300);
  b.Post("A", "B", 300);
  ASSERT_TRUE(b.store->CloseAccount(kCtx, "A"));  // balance 0 now
  ReconReport r = b.Run();
  EXPECT_TRUE(r.Balanced);
  // The debit belongs to the closed account. Leaving it out would give 0 against a credit of 300.
  EXPECT_EQ(r.TotalDebit, 300);
  EXPECT_EQ(r.TotalCredit, 300);
  ASSERT_EQ(r.Accounts.size(), 2u);
  EXPECT_EQ(r.Accounts[0].AccountID, "B");
  EXPECT_EQ(r.Accounts[1].AccountID, "GL");
  EXPECT_EQ(r.MatchedCount, 2);
}

// A posting made while the report reads the book falls wholly before or
// after the reads: never lines from before it with balances from after.
TEST(Reconcile, APostingDuringTheReadsIsNoMismatch) {
  auto store = std::make_shared<settlement::testing::FlakyStore>();
  Open(*store, "A", 500);
  Open(*store, "B");
  Open(*store, "GL", -500);
  settlement::Ledger journal(store);
  auto post = [&] {
    settlement::JournalEntry dr, cr;
    dr.TxID = cr.TxID = "T";
    dr.AccountID = "A";
    cr.AccountID = "B";
    dr.DrCr = "DEBIT";
    cr.DrCr = "CREDIT";
    dr.Amount = cr.Amount = 100;
    dr.Currency = cr.Currency = "EUR";
    EXPECT_TRUE(journal.PostDouble(kCtx, &dr, &cr));
  };
  // Gives A and B a line each before the race. An account without lines counts as matched, so a
  // mixed read could otherwise go unnoticed.
  post();
  std::vector<std::future<void>> postings;
  store->on_list = [&] {
    // Posts from another thread, because the posting may have to wait for the reads. The limited
    // wait keeps the two from blocking each other for good.
    postings.push_back(std::async(std::launch::async, post));
    (void)postings.back().wait_for(std::chrono::milliseconds(200));  // lands now unless it waits for the reads
  };
  auto r = Reconcile(kCtx, &journal, store.get());
  // Waits for the postings before the ASSERT below, which may leave the test early.
  for (auto& p : postings) p.get();
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_TRUE(r->Balanced);
  // Both accounts must be read on the same side of the second posting: 400 and 100 before it, or
  // 300 and 200 after it.
  EXPECT_EQ(r->MismatchCount, 0);
  EXPECT_EQ(r->DiffList, Texts{});
}

TEST(Reconcile, LongIdsAreWrittenWhole) {
  Book b;
  Open(*b.store, "QX-CN-0001-BJ-SUBACCOUNT-7");  // 26 characters
  // Exactly fills the column, so no padding is added and just the separating space follows.
  Open(*b.store, "账户账户账户账户账户账户账户账户账户");  // 18 characters, 54 bytes
  ReconReport r = b.Run();
  const std::string text = String(&r);
  EXPECT_NE(text.find("\nQX-CN-0001-BJ-SUBACCOUNT-7 " + Sp(10) + "0.00 "), std::string::npos);
  EXPECT_NE(text.find("\n账户账户账户账户账户账户账户账户账户 " + Sp(10) + "0.00 "), std::string::npos);
}

TEST(Reconcile, Errors) {
  Book b;
  // Either null pointer gives the same message, before the book is touched.
  for (auto r : {Reconcile(kCtx, nullptr, b.store.get()), Reconcile(kCtx, b.journal.get(), nullptr)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error()->Error(), "hcc: 对账失败: 记账本/账户存储为空");
  }
  auto cancelled = kCtx.WithCancel();
  cancelled.Cancel();
  auto r = Reconcile(cancelled, b.journal.get(), b.store.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Error(), "hcc: 对账失败: context canceled");
  // The added prefix must not hide the cause from Is.
  EXPECT_TRUE(Is(r.error(), ctx::ErrCanceled()));

  auto flaky = std::make_shared<settlement::testing::FlakyStore>();
  settlement::Ledger journal(flaky);
  // Makes the account listing fail, which Reconcile meets as the error held in the view's account
  // list.
  flaky->fail_list = true;
  auto failed = Reconcile(kCtx, &journal, flaky.get());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->Error(), "hcc: 对账失败: list down");
  EXPECT_EQ(String(nullptr), "");
}

TEST(AccountDaily, Json) {
  // Four different amounts, so that two swapped fields would change the text.
  EXPECT_EQ(json::Write(ToJson(AccountDaily{"A", 1, 2, 3, 4, true})),
            R"({"AccountID":"A","Opening":1,"In":2,"Out":3,"Closing":4,"Matched":true})");
}

}  // namespace
}  // namespace vantri::pellory::hcc
