// Internal reconciliation of the settlement book: whether the book balances
// (each currency on its own), whether every account's balance agrees with its
// journal lines, a per-account summary, and the report as a text table.
//
//   auto report = Reconcile(ctx, journal.get(), store.get());
//   std::cout << String(&*report);
//
// The accounts, the lines and the balance check are one view of the book
// (no posting falls between them), scanned without holding up postings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/pellory/settlement/account.h"
#include "products/pellory/settlement/ledger.h"

namespace vantri::pellory::hcc {

// One account's line; amounts in minor units.
struct AccountDaily {
  std::string AccountID;
  std::int64_t Opening = 0;  // balance before the account's first line
  std::int64_t In = 0;       // sum of its credit lines
  std::int64_t Out = 0;      // sum of its other lines
  std::int64_t Closing = 0;  // current balance
  bool Matched = false;      // the balance equals the balance after its last line

  bool operator==(const AccountDaily&) const = default;
};

struct ReconReport {
  bool Balanced = false;  // the journal's ValidateBalance
  std::int64_t TotalDebit = 0;
  std::int64_t TotalCredit = 0;
  int MatchedCount = 0;
  int MismatchCount = 0;
  std::vector<std::string> DiffList;  // null in JSON when empty
  std::vector<AccountDaily> Accounts;  // accounts not closed, by id; null in JSON when empty

  bool operator==(const ReconReport&) const = default;
};

Json ToJson(const AccountDaily& a);
Json ToJson(const ReconReport& r);

// journal and store must post to each other; the accounts are read through
// the journal. Sums beyond the 64-bit range are held at its limits.
Result<ReconReport> Reconcile(const ctx::Context& ctx, const settlement::Ledger* journal,
                              settlement::AccountStore* store);

// The report as a fixed-width table (widths count code points); "" for null.
std::string String(const ReconReport* r);

}  // namespace vantri::pellory::hcc
