// The double-entry journal over an account store.
//
//   auto journal = NewLedger(store);
//   JournalEntry dr, cr;   // TxID, AccountID, DrCr "DEBIT" / "CREDIT", Amount, Currency
//   journal->PostDouble(ctx, &dr, &cr);   // dr.ID == "JE-000001", dr.BalanceAfter filled in
//
// A debit lowers the account's balance, a credit raises it. Postings run one
// at a time under the journal's lock, which is taken before the store's lock
// and never the other way round. Lines are only appended; reads return copies.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/pellory/settlement/account.h"

namespace vantri::pellory::settlement {

inline constexpr std::string_view DrCrDebit = "DEBIT";
inline constexpr std::string_view DrCrCredit = "CREDIT";

// One journal line.
struct JournalEntry {
  std::string ID;  // "JE-%06d" of the journal's sequence when empty
  std::string TxID;
  std::string AccountID;
  std::string DrCr;  // "DEBIT" or "CREDIT"
  std::int64_t Amount = 0;  // minor units, greater than zero
  std::string Currency;
  std::int64_t BalanceAfter = 0;  // the account's balance right after this line
  std::string Reference;
  Time CreatedAt{};  // the posting time when zero

  bool operator==(const JournalEntry&) const = default;
};

// Keys "ID", "TxID", "AccountID", "DrCr", "Amount", "Currency", "BalanceAfter",
// "Reference", "CreatedAt".
Json ToJson(const JournalEntry& e);

// The closed-system check of the book.
struct BalanceCheck {
  // For every currency on its own: the balances of the accounts that are not
  // closed add up to zero, and the journal's credits equal its debits.
  bool Balanced = false;
  // Sorted ids of the open accounts whose balance is not zero; empty when none.
  std::vector<std::string> NonZeroAccounts;
};

// The book at one moment, read under the posting lock.
struct BookView {
  Result<std::vector<Account>> Accounts;  // the store's listing, or its error
  std::vector<JournalEntry> Entries;      // in posting order
  BalanceCheck Check;                     // ValidateBalance of the same moment
};

class Ledger {
 public:
  explicit Ledger(std::shared_ptr<AccountStore> store);

  // Moves debit->Amount from the debit account to the credit account and
  // appends both lines; the caller's lines receive their id, time and balance.
  // The store must also be a balanceMutator.
  Status PostDouble(const ctx::Context& ctx, JournalEntry* debit, JournalEntry* credit);
  // The account's current balance from the store.
  Result<std::int64_t> AccountBalance(const ctx::Context& ctx, std::string_view account_id);
  // Lines of one transaction in posting order.
  std::vector<JournalEntry> EntriesForTx(const ctx::Context& ctx, std::string_view tx_id) const;
  std::vector<JournalEntry> AllEntries(const ctx::Context& ctx) const;
  // Reads the store, then the journal, under the posting lock: one view of
  // both, never a posting half done.
  BalanceCheck ValidateBalance(const ctx::Context& ctx) const;
  // The store's accounts, the lines and their balance check together, so
  // that no posting falls between the reads.
  BookView View(const ctx::Context& ctx) const;
  // Later line ids number after `last` (lines already stored elsewhere);
  // the sequence never goes back.
  void ContinueAfter(std::int64_t last);

 private:
  void AppendLocked(JournalEntry* line, std::int64_t balance_after);

  mutable std::mutex mu_;
  std::shared_ptr<AccountStore> store_;
  std::vector<JournalEntry> entries_;
  std::int64_t seq_ = 0;
};

std::shared_ptr<Ledger> NewLedger(std::shared_ptr<AccountStore> store);

}  // namespace vantri::pellory::settlement
