/*
 * Posts debit and credit pairs against an account store and keeps the resulting lines in memory.
 * PostDouble checks the pair's form first, then holds mu_ while it looks up both accounts, moves
 * both balances and appends both lines. Readers copy a pointer to the block list and a count under
 * the same lock, and scan after releasing it. View adds the store's listing to that locked step,
 * and CheckOf then sums up what was taken.
 */
#include "products/pellory/settlement/ledger.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "platform/domain/record_json.h"

namespace vantri::pellory::settlement {

namespace {

using domain::detail::Key;

const auto kEntryFields = std::tuple{
    Key("ID", &JournalEntry::ID),
    Key("TxID", &JournalEntry::TxID),
    Key("AccountID", &JournalEntry::AccountID),
    Key("DrCr", &JournalEntry::DrCr),
    Key("Amount", &JournalEntry::Amount),
    Key("Currency", &JournalEntry::Currency),
    Key("BalanceAfter", &JournalEntry::BalanceAfter),
    Key("Reference", &JournalEntry::Reference),
    Key("CreatedAt", &JournalEntry::CreatedAt),
};

const Error kNoMutator = NewError("记账失败: 账户存储未实现余额调整能力");

Error PostError(const Error& cause) { return Wrap("复式记账失败: ", cause); }

BalanceCheck CheckOf(const std::vector<Account>& accounts, const JournalLines& entries) {
  BalanceCheck out;
  // 128-bit sums: no 64-bit balance or line total can overflow them.
  std::map<std::string, __int128, std::less<>> balances;
  for (const auto& a : accounts) {
    if (a.Status == AccountClosed) continue;
    balances[a.Currency] += a.Balance;
    if (a.Balance != 0) out.NonZeroAccounts.push_back(a.ID);
  }
  std::sort(out.NonZeroAccounts.begin(), out.NonZeroAccounts.end());

  std::map<std::string, __int128, std::less<>> nets;
  // Widened before the minus sign, so that negating cannot overflow. A debit of 250 and a credit
  // of 250 net to 0.
  for (const auto& e : entries) nets[e.Currency] += e.DrCr == DrCrCredit ? e.Amount : -static_cast<__int128>(e.Amount);
  auto all_zero = [](const auto& sums) {
    return std::all_of(sums.begin(), sums.end(), [](const auto& kv) { return kv.second == 0; });
  };
  // A map without entries counts as all zero, so an empty book is balanced.
  out.Balanced = all_zero(balances) && all_zero(nets);
  return out;
}

}  // namespace

Json ToJson(const JournalEntry& e) { return domain::detail::WriteFields(e, kEntryFields); }

Ledger::Ledger(std::shared_ptr<AccountStore> store) : store_(std::move(store)) {}

std::shared_ptr<Ledger> NewLedger(std::shared_ptr<AccountStore> store) {
  return std::make_shared<Ledger>(std::move(store));
}

Status Ledger::PostDouble(const ctx::Context& ctx, JournalEntry* debit, JournalEntry* credit) {
  if (debit == nullptr || credit == nullptr) return Fail(NewError("复式记账失败: 需要借、贷两笔分录"));
  if (debit->DrCr != DrCrDebit || credit->DrCr != DrCrCredit) {
    return Fail(NewError("复式记账失败: 第一笔须为借方（DEBIT）、第二笔须为贷方（CREDIT）"));
  }
  if (debit->Amount != credit->Amount) {
    return Fail(NewError(fmt::format("复式记账失败: 借贷金额不相等（借 {} != 贷 {}）", debit->Amount, credit->Amount)));
  }
  // One check covers both lines, as their amounts are equal by now; it also means that -amount
  // below cannot overflow.
  if (debit->Amount <= 0) return Fail(NewError("复式记账失败: 分录金额必须大于 0"));
  if (debit->Currency.empty() || credit->Currency.empty()) return Fail(NewError("复式记账失败: 分录币种不能为空"));
  if (debit->Currency != credit->Currency) {
    return Fail(NewError(fmt::format("复式记账失败: 借贷币种不一致（{} != {}）", debit->Currency, credit->Currency)));
  }
  if (debit->AccountID.empty() || credit->AccountID.empty()) {
    return Fail(NewError("复式记账失败: 分录账户 ID 不能为空"));
  }

  std::lock_guard lock(mu_);
  // Both lookups come before the first balance change, so an unknown credit account leaves nothing
  // to give back. The account's status is not looked at here.
  if (auto a = store_->GetAccount(ctx, debit->AccountID); !a) return Fail(PostError(a.error()));
  if (auto a = store_->GetAccount(ctx, credit->AccountID); !a) return Fail(PostError(a.error()));

  auto* mutator = dynamic_cast<balanceMutator*>(store_.get());
  if (mutator == nullptr) return Fail(kNoMutator);
  const std::int64_t amount = debit->Amount;
  auto debit_after = mutator->AdjustBalance(ctx, debit->AccountID, -amount);
  if (!debit_after) return Fail(debit_after.error());
  auto credit_after = mutator->AdjustBalance(ctx, credit->AccountID, amount);
  if (!credit_after) {
    // The debit is already applied, so it is given back. If that fails too, the debit stays
    // applied and the error names both failures, with the credit's as its cause.
    if (auto back = mutator->AdjustBalance(ctx, debit->AccountID, amount); !back) {
      return Fail(WrapText("复式记账失败: 贷方调整失败且借方回滚失败: " + ErrorText(back.error()) + " / " +
                               ErrorText(credit_after.error()),
                           credit_after.error()));
    }
    return Fail(PostError(credit_after.error()));
  }

  // Reached only when both balances have moved, so a failed posting uses up no line number.
  AppendLocked(debit, *debit_after);
  AppendLocked(credit, *credit_after);
  return {};
}

void Ledger::AppendLocked(JournalEntry* line, std::int64_t balance_after) {
  // The caller holds mu_. A line that brings its own id is counted as well.
  ++seq_;
  if (line->ID.empty()) line->ID = fmt::format("JE-{:06d}", seq_);
  if (text::IsZero(line->CreatedAt)) line->CreatedAt = text::Now();
  line->BalanceAfter = balance_after;
  // True for the first line (0 == 0) and whenever the last block is full, as at 1024 lines in one
  // block. Only the block pointers are copied, and readers keep the old list.
  if (count_ == blocks_->size() * detail::kLinesPerBlock) {
    auto more = std::make_shared<detail::LineBlocks>(*blocks_);
    more->push_back(std::make_shared<detail::LineBlock>());
    blocks_ = std::move(more);
  }
  (*blocks_)[count_ / detail::kLinesPerBlock]->Lines[count_ % detail::kLinesPerBlock] = *line;
  ++count_;
}

JournalLines Ledger::LinesLocked() const { return JournalLines(blocks_, count_); }

JournalLines Ledger::Lines() const {
  std::lock_guard lock(mu_);
  return LinesLocked();
}

void Ledger::ContinueAfter(std::int64_t last) {
  std::lock_guard lock(mu_);
  seq_ = std::max(seq_, last);
}

// Does not take mu_, so during a posting it can see a debit whose credit is still to come.
Result<std::int64_t> Ledger::AccountBalance(const ctx::Context& ctx, std::string_view account_id) {
  VT_TRY(Account a, store_->GetAccount(ctx, account_id));
  return a.Balance;
}

std::vector<JournalEntry> Ledger::EntriesForTx(const ctx::Context&, std::string_view tx_id) const {
  std::vector<JournalEntry> out;
  for (const auto& e : Lines())
    if (e.TxID == tx_id) out.push_back(e);
  return out;
}

std::vector<JournalEntry> Ledger::AllEntries(const ctx::Context&) const {
  // Held in a named object because the iterators point at it, and both ends must come from the
  // same count.
  const JournalLines lines = Lines();
  return std::vector<JournalEntry>(lines.begin(), lines.end());
}

BalanceCheck Ledger::ValidateBalance(const ctx::Context& ctx) const { return View(ctx).Check; }

BookView Ledger::View(const ctx::Context& ctx) const {
  BookView out;
  {
    // The accounts and the lines of one moment, never a posting half done;
    // the scan comes after the lock.
    std::lock_guard lock(mu_);
    out.Accounts = store_->ListAccounts(ctx);
    out.Entries = LinesLocked();
  }
  // On a listing error Check keeps its defaults, not balanced and no ids, while Entries is still
  // filled.
  if (out.Accounts) out.Check = CheckOf(*out.Accounts, out.Entries);
  return out;
}

}  // namespace vantri::pellory::settlement
