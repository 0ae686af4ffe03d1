/*
 * Checks the journal's refusals, numbering, give-back, balance check and JSON, mostly against an
 * in-memory account store. Tests that post open their own accounts and build their own Ledger, so
 * line ids start again at JE-000001. Line supplies an entry with only the caller's fields set;
 * PostDouble writes the rest back into it, and the assertions read it there. FlakyStore is used
 * where an adjustment or a listing has to fail or be watched from inside. The later tests run
 * postings and reads on several threads.
 */
#include "products/pellory/settlement/ledger.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "products/pellory/settlement/settlement_testing.h"
#include "testing/must.h"

namespace vantri::pellory::settlement {
namespace {

using testing::Open;

const ctx::Context kCtx = ctx::Background();

// Leaves ID, CreatedAt and BalanceAfter unset for the journal to fill in. The transaction is T1
// unless a test overwrites it.
JournalEntry Line(std::string account, std::string side, std::int64_t amount, std::string ccy = "EUR") {
  JournalEntry e;
  e.TxID = "T1";
  e.AccountID = std::move(account);
  e.DrCr = std::move(side);
  e.Amount = amount;
  e.Currency = std::move(ccy);
  return e;
}

using Texts = std::vector<std::string>;

// Builds the expected id without the journal's own formatting code: 3000 gives "JE-003000". The
// buffer has room for the prefix and the 20 digits of the largest 64-bit number.
std::string fmt_id(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "JE-%06zu", n);
  return buf;
}

// The rows share one journal and one store, so the checks at the end show that none of the
// refusals moved a balance or left a line. The X and Y rows are well formed and fail only at the
// account lookup; the Y row also shows that the credit account is looked up before the debit is
// applied, since A still holds 1000.
TEST(PostDouble, RefusesMalformedPairs) {
  auto store = NewMemoryAccountStore();
  Open(*store, "A", 1000);
  Open(*store, "B");
  Ledger journal(store);

  struct Case {
    JournalEntry dr, cr;
    const char* want;
  };
  // The rows are taken by non-const reference because PostDouble needs pointers it can write
  // through.
  for (auto& c : std::vector<Case>{
           {Line("A", "CREDIT", 1), Line("B", "CREDIT", 1), "复式记账失败: 第一笔须为借方（DEBIT）、第二笔须为贷方（CREDIT）"},
           {Line("A", "DEBIT", 1), Line("B", "credit", 1), "复式记账失败: 第一笔须为借方（DEBIT）、第二笔须为贷方（CREDIT）"},
           {Line("A", "DEBIT", 5), Line("B", "CREDIT", 6), "复式记账失败: 借贷金额不相等（借 5 != 贷 6）"},
           {Line("A", "DEBIT", 0), Line("B", "CREDIT", 0), "复式记账失败: 分录金额必须大于 0"},
           {Line("A", "DEBIT", -3), Line("B", "CREDIT", -3), "复式记账失败: 分录金额必须大于 0"},
           {Line("A", "DEBIT", 1, ""), Line("B", "CREDIT", 1), "复式记账失败: 分录币种不能为空"},
           {Line("A", "DEBIT", 1), Line("B", "CREDIT", 1, "USD"), "复式记账失败: 借贷币种不一致（EUR != USD）"},
           {Line("", "DEBIT", 1), Line("B", "CREDIT", 1), "复式记账失败: 分录账户 ID 不能为空"},
           {Line("X", "DEBIT", 1), Line("B", "CREDIT", 1), "复式记账失败: 账户不存在: X"},
           {Line("A", "DEBIT", 1), Line("Y", "CREDIT", 1), "复式记账失败: 账户不存在: Y"},
       }) {
    auto st = journal.PostDouble(kCtx, &c.dr, &c.cr);
    // Stops here if the posting went through, as there would be no error to read on the next line.
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error()->Error(), c.want);
  }
  JournalEntry one = Line("A", "DEBIT", 1);
  auto st = journal.PostDouble(kCtx, &one, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "复式记账失败: 需要借、贷两笔分录");

  EXPECT_TRUE(journal.AllEntries(kCtx).empty());
  EXPECT_EQ(vantri::testing::Must(store->GetAccount(kCtx, "A")).Balance, 1000);
  EXPECT_EQ(vantri::testing::Must(store->GetAccount(kCtx, "B")).Balance, 0);
}

TEST(PostDouble, MovesMoneyAndNumbersLines) {
  auto store = NewMemoryAccountStore();
  Open(*store, "A", 1000);
  Open(*store, "B");
  Ledger journal(store);

  // A goes from 1000 to 700 and B from 0 to 300; each line records its own account's balance.
  JournalEntry dr = Line("A", "DEBIT", 300), cr = Line("B", "CREDIT", 300);
  ASSERT_TRUE(journal.PostDouble(kCtx, &dr, &cr));
  EXPECT_EQ(dr.ID, "JE-000001");
  EXPECT_EQ(cr.ID, "JE-000002");
  EXPECT_EQ(dr.BalanceAfter, 700);
  EXPECT_EQ(cr.BalanceAfter, 300);
  EXPECT_FALSE(text::IsZero(dr.CreatedAt));

  // A line that brings its own id keeps it but still advances the numbering.
  JournalEntry dr2 = Line("B", "DEBIT", 100), cr2 = Line("A", "CREDIT", 100);
  dr2.ID = "OWN";
  dr2.TxID = cr2.TxID = "T2";
  const Time fixed = *text::ParseRFC3339("2026-01-01T00:00:00Z");
  cr2.CreatedAt = fixed;
  ASSERT_TRUE(journal.PostDouble(kCtx, &dr2, &cr2));
  EXPECT_EQ(dr2.ID, "OWN");
  // Number 3 went to the line that kept "OWN", so this one is number 4.
  EXPECT_EQ(cr2.ID, "JE-000004");
  EXPECT_EQ(cr2.CreatedAt, fixed);

  auto all = journal.AllEntries(kCtx);
  ASSERT_EQ(all.size(), 4u);
  // Equality compares all fields, so the stored line must match the caller's, including the id,
  // time and balance filled in by the posting.
  EXPECT_EQ(all[0], dr);
  EXPECT_EQ(all[3], cr2);
  EXPECT_EQ(journal.EntriesForTx(kCtx, "T2"), (std::vector<JournalEntry>{dr2, cr2}));
  EXPECT_TRUE(journal.EntriesForTx(kCtx, "nope").empty());
  // A: 1000 - 300 + 100 = 800. B: 300 - 100 = 200.
  EXPECT_EQ(journal.AccountBalance(kCtx, "A"), 800);
  EXPECT_EQ(journal.AccountBalance(kCtx, "B"), 200);
  auto missing = journal.AccountBalance(kCtx, "X");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->Error(), "账户不存在: X");
}

// The two adjustments run one after the other on the same account: 50 - 80 = -30, then -30 + 80 =
// 50. Each line keeps the balance of its own step, so the debit line shows the negative balance in
// between.
TEST(PostDouble, SameAccountOnBothSides) {
  auto store = NewMemoryAccountStore();
  Open(*store, "A", 50);
  Ledger journal(store);
  JournalEntry dr = Line("A", "DEBIT", 80), cr = Line("A", "CREDIT", 80);
  ASSERT_TRUE(journal.PostDouble(kCtx, &dr, &cr));
  EXPECT_EQ(dr.BalanceAfter, -30);
  EXPECT_EQ(cr.BalanceAfter, 50);
}

// A closed account is still found by the lookup, so the refusal comes from the credit adjustment,
// when A is already down to 900. The give-back brings A to 1000 again.
TEST(PostDouble, ClosedCreditAccountGivesTheDebitBack) {
  auto store = NewMemoryAccountStore();
  Open(*store, "A", 1000);
  Open(*store, "B");
  ASSERT_TRUE(store->CloseAccount(kCtx, "B"));
  Ledger journal(store);

  JournalEntry dr = Line("A", "DEBIT", 100), cr = Line("B", "CREDIT", 100);
  auto st = journal.PostDouble(kCtx, &dr, &cr);
  ASSERT_FALSE(st);
  // The journal's prefix stands in front of the store's text, which has a prefix of its own;
  // Unwrap gives back the store's error alone.
  EXPECT_EQ(st.error()->Error(), "复式记账失败: 记账失败: 账户已关闭: B");
  ASSERT_TRUE(st.error()->Unwrap());
  EXPECT_EQ(st.error()->Unwrap()->Error(), "记账失败: 账户已关闭: B");
  EXPECT_EQ(vantri::testing::Must(store->GetAccount(kCtx, "A")).Balance, 1000);
  EXPECT_TRUE(journal.AllEntries(kCtx).empty());

  // The numbering did not move.
  Open(*store, "C");
  JournalEntry dr2 = Line("A", "DEBIT", 1), cr2 = Line("C", "CREDIT", 1);
  ASSERT_TRUE(journal.PostDouble(kCtx, &dr2, &cr2));
  EXPECT_EQ(dr2.ID, "JE-000001");
}

// The debit is the first adjustment, so its failure leaves nothing to give back and the store's
// error is returned without the journal's prefix. The credit is not tried, and B stays at 0.
TEST(PostDouble, ClosedDebitAccountReturnsTheStoreErrorItself) {
  auto store = NewMemoryAccountStore();
  Open(*store, "A", 1000);
  Open(*store, "B");
  ASSERT_TRUE(store->CloseAccount(kCtx, "A"));
  Ledger journal(store);
  JournalEntry dr = Line("A", "DEBIT", 100), cr = Line("B", "CREDIT", 100);
  auto st = journal.PostDouble(kCtx, &dr, &cr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "记账失败: 账户已关闭: A");
  EXPECT_EQ(vantri::testing::Must(store->GetAccount(kCtx, "B")).Balance, 0);
}

TEST(PostDouble, FailedGiveBackLeavesDebitLowered) {
  auto store = std::make_shared<testing::FlakyStore>();
  Open(*store, "A", 1000);
  Open(*store, "B");
  // Every adjustment after the first fails: the credit and the give-back.
  int calls = 0;
  // Call 1 is the debit, which takes A to 900; call 2, the credit, and call 3, the give-back,
  // fail. The counter is captured by reference and has to outlive the posting.
  store->fail_adjust = [&](std::string_view, std::int64_t) { return ++calls > 1; };
  Ledger journal(store);
  JournalEntry dr = Line("A", "DEBIT", 100), cr = Line("B", "CREDIT", 100);
  auto st = journal.PostDouble(kCtx, &dr, &cr);
  ASSERT_FALSE(st);
  // The give-back error on A comes first in the text, then the credit error on B; the cause to
  // unwrap is the credit's.
  EXPECT_EQ(st.error()->Error(), "复式记账失败: 贷方调整失败且借方回滚失败: adjust down: A / adjust down: B");
  EXPECT_EQ(st.error()->Unwrap()->Error(), "adjust down: B");
  EXPECT_EQ(vantri::testing::Must(store->GetAccount(kCtx, "A")).Balance, 900);
  EXPECT_TRUE(journal.AllEntries(kCtx).empty());
}

// The accounts are found, so the refusal comes from the missing balanceMutator, before a balance
// is touched. Reading a balance needs only the store's lookup and goes on working.
TEST(PostDouble, StoreWithoutAdjustmentCannotBePostedTo) {
  auto store = std::make_shared<testing::ReadOnlyStore>();
  Open(*store, "A", 1000);
  Open(*store, "B");
  Ledger journal(store);
  JournalEntry dr = Line("A", "DEBIT", 100), cr = Line("B", "CREDIT", 100);
  auto st = journal.PostDouble(kCtx, &dr, &cr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "记账失败: 账户存储未实现余额调整能力");
  EXPECT_EQ(journal.AccountBalance(kCtx, "A"), 1000);
}

// Nothing is posted here, so the journal's side nets to zero and the accounts alone decide the
// result. Balanced and the id list are separate answers: the offsetting pair is balanced, yet both
// its accounts are listed. In the cross-currency row -100 and 100 would cancel if added together,
// but USD and EUR each miss zero. In the extreme row two maximum balances add up to more than 64
// bits can hold before the negative ones bring the sum back to 0.
TEST(ValidateBalance, ClosedSystemPerCurrency) {
  struct Acct {
    const char* id;
    std::int64_t balance;
    const char* ccy;
    bool closed;
  };
  struct Case {
    const char* name;
    std::vector<Acct> accounts;
    bool balanced;
    Texts nonzero;
  };
  for (const auto& c : std::vector<Case>{
           {"empty book", {}, true, {}},
           {"offsetting pair", {{"A", 100, "EUR", false}, {"B", -100, "EUR", false}}, true, {"A", "B"}},
           {"one open account", {{"A", 100, "EUR", false}}, false, {"A"}},
           {"closed account left out", {{"C", 500, "EUR", true}, {"Z", 0, "EUR", false}}, true, {}},
           {"sum across currencies is not enough",
            {{"U", -100, "USD", false}, {"E", 100, "EUR", false}},
            false,
            {"E", "U"}},
           {"each currency nets to zero",
            {{"E1", 100, "EUR", false}, {"E2", -100, "EUR", false}, {"U1", 7, "USD", false}, {"U2", -7, "USD", false}},
            true,
            {"E1", "E2", "U1", "U2"}},
           {"extreme balances do not overflow",
            {{"M1", std::numeric_limits<std::int64_t>::max(), "EUR", false},
             {"M2", std::numeric_limits<std::int64_t>::max(), "EUR", false},
             {"N1", -std::numeric_limits<std::int64_t>::max(), "EUR", false},
             {"N2", -std::numeric_limits<std::int64_t>::max(), "EUR", false}},
            true,
            {"M1", "M2", "N1", "N2"}},
       }) {
    auto store = NewMemoryAccountStore();
    for (const auto& a : c.accounts) {
      Open(*store, a.id, a.balance, a.ccy);
      // Closed after opening, so that the account carries its balance into the closed state: C
      // keeps 500 and is still left out.
      if (a.closed) {
        ASSERT_TRUE(store->CloseAccount(kCtx, a.id));
      }
    }
    Ledger journal(store);
    auto got = journal.ValidateBalance(kCtx);
    EXPECT_EQ(got.Balanced, c.balanced) << c.name;
    EXPECT_EQ(got.NonZeroAccounts, c.nonzero) << c.name;
  }
}

// The opening balances 1000, -1000 and 0 add up to zero. The posting turns them into 750, -1000
// and 250, which is zero again.
TEST(ValidateBalance, PostingsKeepTheBookBalanced) {
  auto store = NewMemoryAccountStore();
  Open(*store, "A", 1000);
  Open(*store, "GL", -1000);
  Open(*store, "B");
  Ledger journal(store);
  JournalEntry dr = Line("A", "DEBIT", 250), cr = Line("B", "CREDIT", 250);
  ASSERT_TRUE(journal.PostDouble(kCtx, &dr, &cr));
  EXPECT_TRUE(journal.ValidateBalance(kCtx).Balanced);

  // A direct adjustment outside the journal breaks the closed system.
  ASSERT_TRUE(store->AdjustBalance(kCtx, "B", 1));
  // B is now 251 and the accounts add up to 1. The journal's lines still net to zero, so it is the
  // accounts' side that reports the break.
  auto got = journal.ValidateBalance(kCtx);
  EXPECT_FALSE(got.Balanced);
  EXPECT_EQ(got.NonZeroAccounts, (Texts{"A", "B", "GL"}));
}

// A holds 100 but is not listed: without a listing the check does not run, and the result keeps
// its defaults. An empty id list therefore proves nothing unless Balanced is true.
TEST(ValidateBalance, ListingFailureDoesNotBalance) {
  auto store = std::make_shared<testing::FlakyStore>();
  Open(*store, "A", 100);
  store->fail_list = true;
  Ledger journal(store);
  auto got = journal.ValidateBalance(kCtx);
  EXPECT_FALSE(got.Balanced);
  EXPECT_TRUE(got.NonZeroAccounts.empty());
}

TEST(Ledger, ConcurrentPostingsStayDoubleEntry) {
  auto store = NewMemoryAccountStore();
  const std::vector<std::string> ids{"A", "B", "C", "D"};
  for (const auto& id : ids) Open(*store, id);
  Ledger journal(store);

  constexpr int kThreads = 4, kPerThread = 200;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed per thread repeats the same accounts and amounts in every run; only the
      // interleaving varies. Both draws can pick the same account.
      std::mt19937 rng(t);
      for (int i = 0; i < kPerThread; ++i) {
        JournalEntry dr = Line(ids[rng() % 4], "DEBIT", 1 + rng() % 50);
        JournalEntry cr = Line(ids[rng() % 4], "CREDIT", dr.Amount);
        ASSERT_TRUE(journal.PostDouble(kCtx, &dr, &cr));
      }
    });
  }
  // Destroying a jthread joins it, so all postings are finished before the lines are read.
  threads.clear();

  auto all = journal.AllEntries(kCtx);
  // Two lines for each of the 4 * 200 postings, 1600 in all.
  ASSERT_EQ(all.size(), 2u * kThreads * kPerThread);
  std::map<std::string, const JournalEntry*> last;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Ids without a gap or a repeat, in the order of the lines, show that numbering and appending
    // happen in one locked step.
    EXPECT_EQ(all[i].ID, fmt_id(i + 1));
    // Later lines overwrite earlier ones, which leaves the newest line of each account. The
    // pointers stay valid because the vector does not change after this.
    last[all[i].AccountID] = &all[i];
  }
  // Holds only if lines are appended in the order in which the balances were adjusted.
  for (const auto& [id, line] : last) EXPECT_EQ(vantri::testing::Must(store->GetAccount(kCtx, id)).Balance, line->BalanceAfter) << id;
  EXPECT_TRUE(journal.ValidateBalance(kCtx).Balanced);
}

// A check made while a posting is half done (the debit applied, the credit
// not yet) waits for it: it never reports the half.
TEST(Ledger, BalanceCheckNeverSeesHalfAPosting) {
  auto store = std::make_shared<testing::FlakyStore>();
  Open(*store, "A");
  Open(*store, "B");
  Ledger journal(store);
  // Declared after the journal and so destroyed before it: a future from std::async waits for its
  // task on destruction, and the task uses the journal.
  std::future<BalanceCheck> during;
  // The hook runs inside AdjustBalance, while the posting holds the journal's lock.
  store->fail_adjust = [&](std::string_view, std::int64_t delta) {
    if (delta > 0 && !during.valid()) {  // the credit, once the debit is applied
      // Needs a thread of its own, since this one already holds the lock that ValidateBalance
      // takes. The wait is bounded because the check can finish only after the hook returns;
      // waiting without a limit would block both for good.
      during = std::async(std::launch::async, [&] { return journal.ValidateBalance(kCtx); });
      (void)during.wait_for(std::chrono::milliseconds(200));  // it answers now unless it waits for the posting
    }
    return false;
  };
  JournalEntry dr = Line("A", "DEBIT", 40), cr = Line("B", "CREDIT", 40);
  ASSERT_TRUE(journal.PostDouble(kCtx, &dr, &cr));
  ASSERT_TRUE(during.valid());
  auto seen = during.get();
  // A is -40 and B is 40. A check that saw the half would have found A at -40 and B at 0, which is
  // not balanced.
  EXPECT_TRUE(seen.Balanced);
  EXPECT_EQ(seen.NonZeroAccounts, (std::vector<std::string>{"A", "B"}));
}

// A view shares the journal's lines instead of copying them under the
// posting lock, and postings after it leave it as it was.
TEST(Ledger, ViewsShareTheLinesAndKeepTheirMoment) {
  auto store = NewMemoryAccountStore();
  Open(*store, "A", 0);
  Open(*store, "B", 0);
  Ledger journal(store);
  auto post = [&](int n) {
    for (int i = 0; i < n; ++i) {
      JournalEntry dr = Line("A", "DEBIT", 1), cr = Line("B", "CREDIT", 1);
      ASSERT_TRUE(journal.PostDouble(kCtx, &dr, &cr));
    }
  };
  post(1500);  // past one block of lines
  // Taken at 3000 lines, with the third block only partly filled. The next 1400 lines fill the
  // rest of that block in place and then add two more, so both ways of growing happen behind this
  // view.
  const BookView first = journal.View(kCtx);
  post(700);
  const BookView second = journal.View(kCtx);

  ASSERT_EQ(first.Entries.size(), 3000u);
  ASSERT_EQ(second.Entries.size(), 4400u);
  // Equal addresses mean that both views read the same stored line. 1023 and 1024 lie on either
  // side of the first block boundary, and 2999 is the last line of the first view.
  for (std::size_t i : {std::size_t{0}, std::size_t{1023}, std::size_t{1024}, std::size_t{2999}})
    EXPECT_EQ(&first.Entries[i], &second.Entries[i]) << i;  // one copy of each line
  EXPECT_EQ(first.Entries[2999].ID, fmt_id(3000));
  // Debits have even indexes and credits odd ones, so this is B's line from posting 1500. Index
  // 4399 is B's line from posting 2200.
  EXPECT_EQ(first.Entries[2999].BalanceAfter, 1500);
  EXPECT_EQ(second.Entries[4399].BalanceAfter, 2200);
  // The accounts of each view are those of its own moment.
  auto balance_of = [](const BookView& v, const char* id) {
    // Reads the listing without checking for an error; -1 stands for an id that is not found,
    // which B's balance here cannot be.
    for (const auto& a : *v.Accounts)
      if (a.ID == id) return a.Balance;
    return std::int64_t{-1};
  };
  // The store already holds 2200 for B, but the first view keeps the listing it was taken with.
  EXPECT_EQ(balance_of(first, "B"), 1500);
  EXPECT_EQ(balance_of(second, "B"), 2200);
  EXPECT_TRUE(first.Check.Balanced);
  EXPECT_EQ(journal.AllEntries(kCtx).size(), 4400u);
  EXPECT_EQ(journal.EntriesForTx(kCtx, "T1").size(), 4400u);
}

// Views taken while postings run are each of one moment: every account's
// balance is the balance after its last line in the view.
TEST(Ledger, ViewsDuringPostingsAreConsistent) {
  auto store = NewMemoryAccountStore();
  const std::vector<std::string> ids{"A", "B", "C"};
  for (const auto& id : ids) Open(*store, id);
  Ledger journal(store);
  std::atomic<bool> done{false};
  std::vector<std::jthread> posters;
  for (int t = 0; t < 2; ++t) {
    posters.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 1500; ++i) {
        JournalEntry dr = Line(ids[rng() % 3], "DEBIT", 1 + rng() % 9);
        JournalEntry cr = Line(ids[rng() % 3], "CREDIT", dr.Amount);
        ASSERT_TRUE(journal.PostDouble(kCtx, &dr, &cr));
      }
    });
  }
  std::jthread reader([&] {
    int views = 0;
    // At least three views are checked even if the posters finish before the reader gets going.
    while (!done.load() || views < 3) {
      const BookView v = journal.View(kCtx);
      ++views;
      ASSERT_TRUE(v.Accounts);
      EXPECT_TRUE(v.Check.Balanced);
      std::map<std::string, std::int64_t> last;
      // Lines come in posting order, so the last assignment for an account is its newest balance.
      for (const auto& e : v.Entries) last[e.AccountID] = e.BalanceAfter;
      for (const auto& a : *v.Accounts) {
        // An early view may hold accounts that have no line yet, and there is nothing to compare
        // them with.
        if (last.contains(a.ID)) {
          EXPECT_EQ(a.Balance, last[a.ID]) << a.ID << " in a view of " << v.Entries.size();
        }
      }
    }
  });
  // The posters are joined before the flag is set, so the reader keeps taking views for as long as
  // postings run. The flag has to be set before the reader is joined, or its loop would not end.
  posters.clear();
  done = true;
  reader.join();
  // Two threads with 1500 postings of two lines each.
  EXPECT_EQ(journal.Lines().size(), 6000u);
}

// The entry does not pass through a journal, so the fields that a posting would fill in are set by
// hand. The exact text pins the order of the keys, the negative balance written as a number and
// all nine decimals of the time.
TEST(JournalEntry, Json) {
  JournalEntry e = Line("A", "DEBIT", 100);
  e.ID = "JE-000001";
  e.BalanceAfter = -5;
  e.Reference = "M1";
  e.CreatedAt = *text::ParseRFC3339("2026-01-02T03:04:05.123456789Z");
  EXPECT_EQ(json::Write(ToJson(e)),
            R"({"ID":"JE-000001","TxID":"T1","AccountID":"A","DrCr":"DEBIT","Amount":100,"Currency":"EUR",)"
            R"("BalanceAfter":-5,"Reference":"M1","CreatedAt":"2026-01-02T03:04:05.123456789Z"})");
}

}  // namespace
}  // namespace vantri::pellory::settlement
