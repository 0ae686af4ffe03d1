/*
 * Keeps accounts in memory, in a map guarded by one mutex, and hands out copies to readers.
 * Opening validates a record before storing it; later changes to status or balance go through one
 * lookup that refuses unknown and closed accounts, which makes closing final. Failures come back
 * as results with a message.
 */
#include "products/pellory/settlement/account.h"

#include "platform/domain/record_json.h"
#include "products/pellory/message/message.h"

namespace vantri::pellory::settlement {

namespace {

using domain::detail::Key;

// These keys are spelled like the struct's fields, "CreatedAt" for instance, unlike the snake case
// keys of the persisted account row.
const auto kAccountFields = std::tuple{
    Key("ID", &Account::ID),           Key("Owner", &Account::Owner),   Key("Type", &Account::Type),
    Key("Currency", &Account::Currency), Key("Balance", &Account::Balance), Key("Frozen", &Account::Frozen),
    Key("Status", &Account::Status),   Key("CreatedAt", &Account::CreatedAt),
};

// Makes an owned string, since a string_view cannot be joined to a std::string with +.
std::string S(std::string_view v) { return std::string(v); }

}  // namespace

Json ToJson(const Account& a) { return domain::detail::WriteFields(a, kAccountFields); }

std::shared_ptr<MemoryAccountStore> NewMemoryAccountStore() { return std::make_shared<MemoryAccountStore>(); }

// On failure the caller's record is unchanged. On success it receives the defaults filled in
// below, and the store keeps its own copy, so later edits to *a do not reach it.
Status MemoryAccountStore::OpenAccount(const ctx::Context&, Account* a) {
  if (a == nullptr) return Fail(NewError("开户失败: 账户为空"));
  // Trimming serves only this test; the ID is stored as given, surrounding spaces included.
  if (text::TrimUnicodeSpace(a->ID).empty()) return Fail(NewError("开户失败: 账户 ID 不能为空"));
  const auto& currencies = message::ValidCurrencies();
  if (currencies.find(a->Currency) == currencies.end()) {
    return Fail(NewError("开户失败: 币种非法（非 ISO 4217 集合）: " + text::Quote(a->Currency)));
  }
  if (a->Balance < 0) return Fail(NewError("开户失败: 初始余额不能为负: " + std::to_string(a->Balance)));
  if (!a->Type.empty() && a->Type != AccountInternal && a->Type != AccountExternal) {
    return Fail(NewError("开户失败: 账户类型非法: " + text::Quote(a->Type)));
  }

  // The duplicate check and the insertion share one lock, so two openings of the same ID cannot
  // both succeed.
  std::lock_guard lock(mu_);
  if (accounts_.contains(a->ID)) return Fail(NewError("开户失败: 账户已存在: " + a->ID));
  if (text::IsZero(a->CreatedAt)) a->CreatedAt = text::Now();
  if (a->Type.empty()) a->Type = S(AccountInternal);
  if (a->Status.empty()) a->Status = S(AccountActive);
  // Derived from Status, whatever the caller passed: an empty Status with Frozen true is stored as
  // active and not frozen.
  a->Frozen = a->Status == AccountFrozen;
  accounts_.emplace(a->ID, *a);
  return {};
}

// Closed accounts are returned too, as this does not use the lookup for changes.
Result<Account> MemoryAccountStore::GetAccount(const ctx::Context&, std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(id);
  if (it == accounts_.end()) return Fail(NewError("账户不存在: " + S(id)));
  return it->second;
}

Result<std::vector<Account>> MemoryAccountStore::ListAccounts(const ctx::Context&) {
  std::lock_guard lock(mu_);
  std::vector<Account> out;
  out.reserve(accounts_.size());
  for (const auto& [id, a] : accounts_) out.push_back(a);
  return out;
}

// The caller must hold mu_ and keep it while using the pointer, which leads into the map. The verb
// only opens the error text: "冻结" gives "冻结失败: ...".
Result<Account*> MemoryAccountStore::OpenRecordLocked(std::string_view id, std::string_view verb) {
  auto it = accounts_.find(id);
  if (it == accounts_.end()) return Fail(NewError(S(verb) + "失败: 账户不存在: " + S(id)));
  if (it->second.Status == AccountClosed) return Fail(NewError(S(verb) + "失败: 账户已关闭: " + S(id)));
  return &it->second;
}

// Writes both fields under one lock, so no reader sees a new Status with the old Frozen.
Status MemoryAccountStore::SetStatus(std::string_view id, std::string_view verb, std::string_view status,
                                     bool frozen) {
  std::lock_guard lock(mu_);
  VT_TRY(Account * a, OpenRecordLocked(id, verb));
  a->Frozen = frozen;
  a->Status = S(status);
  return {};
}

Status MemoryAccountStore::FreezeAccount(const ctx::Context&, std::string_view id) {
  return SetStatus(id, "冻结", AccountFrozen, true);
}

// Also succeeds on an account that was not frozen, leaving it active.
Status MemoryAccountStore::UnfreezeAccount(const ctx::Context&, std::string_view id) {
  return SetStatus(id, "解冻", AccountActive, false);
}

// The balance is not looked at: an account with money on it can be closed.
Status MemoryAccountStore::CloseAccount(const ctx::Context&, std::string_view id) {
  // A second closing fails, because the lookup already refuses the closed account.
  return SetStatus(id, "销户", AccountClosed, true);
}

Result<std::int64_t> MemoryAccountStore::AdjustBalance(const ctx::Context&, std::string_view id, std::int64_t delta) {
  std::lock_guard lock(mu_);
  VT_TRY(Account * a, OpenRecordLocked(id, "记账"));
  std::int64_t next = 0;
  // The sum goes to next first, so an overflow leaves the balance as it was. A balance of 1000000
  // with delta -50000 stores and returns 950000.
  if (__builtin_add_overflow(a->Balance, delta, &next)) return Fail(NewError("记账失败: 余额溢出: " + S(id)));
  a->Balance = next;
  return next;
}

}  // namespace vantri::pellory::settlement
