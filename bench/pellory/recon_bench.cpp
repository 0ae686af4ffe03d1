// Settlements while the book is reconciled back to back, on a journal of
// 400,000 lines: how much the reports slow the postings down.
// Ours: 10,000 settlements with one thread running Reconcile (and the
// balance check) in a loop; anchor: the same settlements with no report
// running. Alternated over 3 rounds; min/median ratios of the times.
//   pellory_recon_bench
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "bench/lib/compare.h"
#include "products/pellory/hcc/recon.h"
#include "products/pellory/message/message_testing.h"
#include "products/pellory/settlement/account.h"
#include "products/pellory/settlement/engine.h"
#include "products/pellory/settlement/ledger.h"

namespace vantri::pellory {
namespace {

constexpr int kAccounts = 50;
constexpr int kPrefill = 200000;  // postings, two lines each
constexpr int kSettlements = 10000;

class Book {
 public:
  Book() {
    store_ = settlement::NewMemoryAccountStore();
    for (int i = 0; i <= kAccounts; ++i) {
      settlement::Account a;
      a.ID = i == kAccounts ? "FEE" : "A" + std::to_string(i);
      a.Currency = "EUR";
      (void)store_->OpenAccount(ctx::Background(), &a);
    }
    (void)store_->AdjustBalance(ctx::Background(), "A0", std::int64_t{1} << 60);
    ledger_ = settlement::NewLedger(store_);
    engine_ = settlement::NewEngine(store_, ledger_, "FEE");
    for (int i = 0; i < kPrefill; ++i) {
      settlement::JournalEntry dr, cr;
      dr.TxID = cr.TxID = "PRE-" + std::to_string(i);
      dr.AccountID = "A0";
      cr.AccountID = "A" + std::to_string(1 + i % (kAccounts - 1));
      dr.DrCr = "DEBIT";
      cr.DrCr = "CREDIT";
      dr.Amount = cr.Amount = 1;
      dr.Currency = cr.Currency = "EUR";
      (void)ledger_->PostDouble(ctx::Background(), &dr, &cr);
    }
  }

  // kSettlements settlements from A0 to the others; the failures.
  int Settle() {
    int failed = 0;
    message::Pacs008 p = message::testing::ValidPacs008();
    p.Amount = 100;
    for (int i = 0; i < kSettlements; ++i) {
      p.MsgID = "S-" + std::to_string(++seq_);
      const std::string payee = "A" + std::to_string(1 + i % (kAccounts - 1));
      if (!engine_->SettleInternal(ctx::Background(), &p, "A0", payee)) ++failed;
    }
    return failed;
  }

  // Reports in a loop until stop; the number made.
  int Report(const std::atomic<bool>& stop) {
    int n = 0;
    while (!stop.load()) {
      (void)hcc::Reconcile(ctx::Background(), ledger_.get(), store_.get());
      (void)ledger_->ValidateBalance(ctx::Background());
      ++n;
    }
    return n;
  }

 private:
  std::shared_ptr<settlement::MemoryAccountStore> store_;
  std::shared_ptr<settlement::Ledger> ledger_;
  std::unique_ptr<settlement::Engine> engine_;
  long seq_ = 0;
};

}  // namespace
}  // namespace vantri::pellory

int main() {
  using namespace vantri::pellory;
  Book book;
  int failed = 0, reports = 0;
  auto with_reports = [&] {
    std::atomic<bool> stop{false};
    std::thread reporter([&] { reports += book.Report(stop); });
    failed += book.Settle();
    stop = true;
    reporter.join();
  };
  auto alone = [&] { failed += book.Settle(); };
  vantri::bench::Compare("10,000 settlements, reconciling back to back", with_reports, alone, 1,
                         vantri::bench::kMilliseconds);
  std::printf("reports made while settling: %d; failed settlements: %d\n", reports, failed);
  return failed == 0 ? 0 : 1;
}
