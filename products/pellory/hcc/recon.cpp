/*
 * Reconciles the settlement book and renders the outcome as JSON or a text table. Reconcile takes
 * one view of the book, groups its journal lines by account, and sums debits and credits. It then
 * walks the accounts in id order, derives each opening balance from the first line, and compares
 * the current balance with the last. The balance verdict comes from the view's own check, while
 * differences are collected as text in DiffList. String lays out the finished report through Row
 * and Pad, which count code points.
 */
#include "products/pellory/hcc/recon.h"

#include <algorithm>
#include <limits>
#include <map>

#include "platform/domain/record_json.h"
#include "platform/text/text.h"
#include "products/pellory/message/message.h"

namespace vantri::pellory::hcc {

namespace {

using domain::detail::Key;
using settlement::JournalEntry;

const auto kDailyFields = std::tuple{
    Key("AccountID", &AccountDaily::AccountID), Key("Opening", &AccountDaily::Opening),
    Key("In", &AccountDaily::In),               Key("Out", &AccountDaily::Out),
    Key("Closing", &AccountDaily::Closing),     Key("Matched", &AccountDaily::Matched),
};

const auto kReportFields = std::tuple{
    Key("Balanced", &ReconReport::Balanced),       Key("TotalDebit", &ReconReport::TotalDebit),
    Key("TotalCredit", &ReconReport::TotalCredit), Key("MatchedCount", &ReconReport::MatchedCount),
    Key("MismatchCount", &ReconReport::MismatchCount), Key("DiffList", &ReconReport::DiffList),
    Key("Accounts", &ReconReport::Accounts),
};

// Sums are taken in 128 bits and held at the 64-bit limits.
std::int64_t Clamp(__int128 v) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  return v < lo ? lo : v > hi ? hi : static_cast<std::int64_t>(v);
}

// Wraps the cause rather than copying its text, so callers can still test for it with Is, for
// example for cancellation.
Error ReconError(const Error& cause) { return Wrap("hcc: 对账失败: ", cause); }

std::size_t Runes(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): 账户 is 6 bytes but counts as
  // 2.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// %-18s / %14s by code points; a longer text is written whole.
std::string Pad(std::string_view s, std::size_t width, bool left_align) {
  const std::size_t n = Runes(s);
  // Must come before the subtraction, which is unsigned and would wrap to a huge width.
  if (n >= width) return std::string(s);
  std::string fill(width - n, ' ');
  return left_align ? std::string(s) + fill : fill + std::string(s);
}

std::string Row(std::string_view id, std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                std::string_view state) {
  return Pad(id, 18, true) + " " + Pad(a, 14, false) + " " + Pad(b, 14, false) + " " + Pad(c, 14, false) + " " +
         Pad(d, 14, false) + " " + std::string(state) + "\n";
}

}  // namespace

Json ToJson(const AccountDaily& a) { return domain::detail::WriteFields(a, kDailyFields); }

Json ToJson(const ReconReport& r) {
  Json j = domain::detail::WriteFields(r, kReportFields);
  // An empty vector would be written as []; these two lists become null instead.
  if (r.DiffList.empty()) j["DiffList"] = nullptr;
  if (r.Accounts.empty()) j["Accounts"] = nullptr;
  return j;
}

Result<ReconReport> Reconcile(const ctx::Context& ctx, const settlement::Ledger* journal,
                              settlement::AccountStore* store) {
  if (journal == nullptr || store == nullptr) return Fail(NewError("hcc: 对账失败: 记账本/账户存储为空"));
  if (ctx.Done()) return Fail(ReconError(ctx.Err()));

  ReconReport r;
  // One read of the book: a settlement between separate reads would show
  // balances that its lines do not explain.
  auto book = journal->View(ctx);
  const auto& check = book.Check;
  r.Balanced = check.Balanced;
  const auto& lines = book.Entries;

  // Holds pointers into book.Entries, so the view must outlive this map and its lines must stay in
  // place. Lines keep the view's order, which the first and last line lookups below depend on.
  std::map<std::string, std::vector<const JournalEntry*>, std::less<>> by_account;
  __int128 debit = 0, credit = 0;
  for (const auto& e : lines) {
    by_account[e.AccountID].push_back(&e);
    (e.DrCr == settlement::DrCrDebit ? debit : credit) += e.Amount;
  }
  r.TotalDebit = Clamp(debit);
  r.TotalCredit = Clamp(credit);

  if (!r.Balanced) {
    if (!check.NonZeroAccounts.empty()) {
      r.DiffList.push_back("账户余额合计不为 0（封闭系统应相抵）: 非零账户 " + text::FormatList(check.NonZeroAccounts));
    }
    // The two totals can be equal here: an account holding 5.00 with no lines at all gives 0.00
    // against 0.00.
    r.DiffList.push_back("借贷不平衡：借方 " + message::AmountStr(r.TotalDebit) + " vs 贷方 " +
                         message::AmountStr(r.TotalCredit));
  }

  auto& accounts = book.Accounts;
  // A failed account listing ends the run with an error, and the partial report is dropped.
  if (!accounts) return Fail(ReconError(accounts.error()));
  std::sort(accounts->begin(), accounts->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });

  for (const auto& a : *accounts) {
    // Closed accounts get no row and no match count, but their lines are already in the totals
    // above.
    if (a.Status == settlement::AccountClosed) continue;
    AccountDaily d;
    d.AccountID = a.ID;
    d.Closing = a.Balance;
    __int128 chain_end = a.Balance;
    auto it = by_account.find(a.ID);
    if (it == by_account.end()) {
      // With no lines there is nothing to compare with, so the balance stands as both opening and
      // closing and counts as matched.
      d.Opening = a.Balance;
      d.Matched = true;
    } else {
      const auto& own = it->second;
      const JournalEntry& first = *own.front();
      // Widened before the sign is flipped, because negating the lowest 64-bit value would
      // overflow.
      const __int128 signed_first = first.DrCr == settlement::DrCrDebit ? -static_cast<__int128>(first.Amount)
                                                                         : static_cast<__int128>(first.Amount);
      // Undoes the first line: a debit of 200 that left 300 gives 300 - (-200) = 500.
      const __int128 opening = first.BalanceAfter - signed_first;
      __int128 in = 0, out = 0;
      for (const auto* e : own) (e->DrCr == settlement::DrCrCredit ? in : out) += e->Amount;
      d.Opening = Clamp(opening);
      d.In = Clamp(in);
      d.Out = Clamp(out);
      // A balance changed without a journal line shows up here: 250 now against 200 after the last
      // line is a mismatch.
      d.Matched = a.Balance == own.back()->BalanceAfter;
      // Kept in 128 bits and clamped only for the message, so limits applied to the row's figures
      // do not distort it.
      chain_end = opening + in - out;
    }
    if (d.Matched) {
      ++r.MatchedCount;
    } else {
      ++r.MismatchCount;
      r.DiffList.push_back("账户 " + a.ID + " 余额与分录链不一致（余额 " + message::AmountStr(a.Balance) +
                           "，分录末余额 " + message::AmountStr(Clamp(chain_end)) + "）");
    }
    r.Accounts.push_back(std::move(d));
  }
  return r;
}

std::string String(const ReconReport* r) {
  if (r == nullptr) return "";
  std::string out = "======== 内部对账报告 ========\n";
  out += std::string("借贷平衡    : ") + (r->Balanced ? "true" : "false") + "\n";
  out += "借方总额    : " + message::AmountStr(r->TotalDebit) + "\n";
  out += "贷方总额    : " + message::AmountStr(r->TotalCredit) + "\n";
  out += "账户一致    : " + std::to_string(r->MatchedCount) + " ｜ 不一致: " + std::to_string(r->MismatchCount) + "\n";
  out += "---- 差异清单 ----\n";
  if (r->DiffList.empty()) {
    out += "（无差异）\n";
  } else {
    for (const auto& d : r->DiffList) out += "  - " + d + "\n";
  }
  out += "---- 账户日终汇总 ----\n";
  // The headings pass through Row like the accounts, so both share the same column widths.
  out += Row("账户", "期初", "期内入", "期内出", "期末", "状态");
  for (const auto& a : r->Accounts) {
    out += Row(a.AccountID, message::AmountStr(a.Opening), message::AmountStr(a.In), message::AmountStr(a.Out),
               message::AmountStr(a.Closing), a.Matched ? "一致" : "异常");
  }
  return out;
}

}  // namespace vantri::pellory::hcc
