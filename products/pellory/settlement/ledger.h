// The double-entry journal over an account store.
//
//   auto journal = NewLedger(store);
//   JournalEntry dr, cr;   // TxID, AccountID, DrCr "DEBIT" / "CREDIT", Amount, Currency
//   journal->PostDouble(ctx, &dr, &cr);   // dr.ID == "JE-000001", dr.BalanceAfter filled in
//
// A debit lowers the account's balance, a credit raises it. Postings run one
// at a time under the journal's lock, which is taken before the store's lock
// and never the other way round. Lines are only appended, in blocks that
// never move: a read takes the lines written so far under the lock in
// constant time and scans them after it, while postings go on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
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

namespace detail {
inline constexpr std::size_t kLinesPerBlock = 1024;
struct LineBlock {
  std::array<JournalEntry, kLinesPerBlock> Lines;
};
using LineBlocks = std::vector<std::shared_ptr<LineBlock>>;
}  // namespace detail

// The journal's first size() lines, in posting order, shared with the
// journal: later postings never change them.
class JournalLines {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = JournalEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const JournalEntry*;
    using reference = const JournalEntry&;
    Iterator() = default;
    Iterator(const JournalLines* lines, std::size_t i) : lines_(lines), i_(i) {}
    const JournalEntry& operator*() const { return (*lines_)[i_]; }
    const JournalEntry* operator->() const { return &(*lines_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const JournalLines* lines_ = nullptr;
    std::size_t i_ = 0;
  };

  JournalLines() = default;
  JournalLines(std::shared_ptr<const detail::LineBlocks> blocks, std::size_t n) : blocks_(std::move(blocks)), n_(n) {}

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const JournalEntry& operator[](std::size_t i) const {
    return (*blocks_)[i / detail::kLinesPerBlock]->Lines[i % detail::kLinesPerBlock];
  }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, n_); }

 private:
  std::shared_ptr<const detail::LineBlocks> blocks_;
  std::size_t n_ = 0;
};

// The book at one moment: no posting falls between the accounts and the
// lines.
struct BookView {
  Result<std::vector<Account>> Accounts;  // the store's listing, or its error
  JournalLines Entries;                   // in posting order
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
  // The lines written so far, without a copy.
  JournalLines Lines() const;
  // The store and the journal of one moment (taken under the posting lock,
  // so never a posting half done), checked after the lock is released.
  BalanceCheck ValidateBalance(const ctx::Context& ctx) const;
  // The store's accounts, the lines and their balance check together, so
  // that no posting falls between the reads.
  BookView View(const ctx::Context& ctx) const;
  // Later line ids number after `last` (lines already stored elsewhere);
  // the sequence never goes back.
  void ContinueAfter(std::int64_t last);

 private:
  void AppendLocked(JournalEntry* line, std::int64_t balance_after);
  JournalLines LinesLocked() const;

  mutable std::mutex mu_;
  std::shared_ptr<AccountStore> store_;
  // Replaced (never changed) when a block is added, so that a reader's list
  // of blocks stays valid; lines past a reader's count are written in place.
  std::shared_ptr<const detail::LineBlocks> blocks_ = std::make_shared<const detail::LineBlocks>();
  std::size_t count_ = 0;
  std::int64_t seq_ = 0;
};

std::shared_ptr<Ledger> NewLedger(std::shared_ptr<AccountStore> store);

}  // namespace vantri::pellory::settlement
