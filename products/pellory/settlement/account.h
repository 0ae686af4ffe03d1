// Accounts of the settlement book, kept in memory.
//
//   auto store = NewMemoryAccountStore();
//   Account a;
//   a.ID = "QX-CN-0001-BJ";
//   a.Currency = "EUR";
//   if (auto st = store->OpenAccount(ctx, &a); !st) ...   // a now holds its defaults
//
// Balances are signed 64-bit counts of minor units. Every read returns a copy;
// the store owns its records. The store's lock is held for the whole of each
// operation and no operation calls another while holding it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::pellory::settlement {

inline constexpr std::string_view AccountInternal = "INTERNAL";
inline constexpr std::string_view AccountExternal = "EXTERNAL";
inline constexpr std::string_view AccountActive = "ACTIVE";
inline constexpr std::string_view AccountFrozen = "FROZEN";
inline constexpr std::string_view AccountClosed = "CLOSED";

struct Account {
  std::string ID;  // kept exactly as given
  std::string Owner;
  std::string Type;      // "INTERNAL" or "EXTERNAL"
  std::string Currency;  // a member of message::ValidCurrencies()
  std::int64_t Balance = 0;  // minor units; adjustments may make it negative
  bool Frozen = false;
  std::string Status;  // "ACTIVE", "FROZEN" or "CLOSED"
  Time CreatedAt{};

  bool operator==(const Account&) const = default;
};

// Keys "ID", "Owner", "Type", "Currency", "Balance", "Frozen", "Status", "CreatedAt".
Json ToJson(const Account& a);

// Reading and administering accounts.
class AccountStore {
 public:
  virtual ~AccountStore() = default;
  virtual Status CloseAccount(const ctx::Context& ctx, std::string_view id) = 0;
  virtual Status FreezeAccount(const ctx::Context& ctx, std::string_view id) = 0;
  virtual Result<Account> GetAccount(const ctx::Context& ctx, std::string_view id) = 0;
  // In no particular order.
  virtual Result<std::vector<Account>> ListAccounts(const ctx::Context& ctx) = 0;
  // Fills the record's defaults into *a on success.
  virtual Status OpenAccount(const ctx::Context& ctx, Account* a) = 0;
  virtual Status UnfreezeAccount(const ctx::Context& ctx, std::string_view id) = 0;
};

// The capability a store needs so that a journal can post to it.
class balanceMutator {
 public:
  virtual ~balanceMutator() = default;
  // Adds delta to the balance and returns the new balance.
  virtual Result<std::int64_t> AdjustBalance(const ctx::Context& ctx, std::string_view id, std::int64_t delta) = 0;
};

class MemoryAccountStore final : public AccountStore, public balanceMutator {
 public:
  MemoryAccountStore() = default;

  Status CloseAccount(const ctx::Context& ctx, std::string_view id) override;
  Status FreezeAccount(const ctx::Context& ctx, std::string_view id) override;
  Result<Account> GetAccount(const ctx::Context& ctx, std::string_view id) override;
  Result<std::vector<Account>> ListAccounts(const ctx::Context& ctx) override;
  Status OpenAccount(const ctx::Context& ctx, Account* a) override;
  Status UnfreezeAccount(const ctx::Context& ctx, std::string_view id) override;
  // Frozen accounts are adjusted like active ones; closed ones refuse. A sum
  // outside the 64-bit range is refused and changes nothing.
  Result<std::int64_t> AdjustBalance(const ctx::Context& ctx, std::string_view id, std::int64_t delta) override;

 private:
  // The record of an account that exists and is not closed, or
  // "<verb>失败: 账户不存在: <id>" / "<verb>失败: 账户已关闭: <id>".
  Result<Account*> OpenRecordLocked(std::string_view id, std::string_view verb);
  Status SetStatus(std::string_view id, std::string_view verb, std::string_view status, bool frozen);

  std::mutex mu_;
  std::map<std::string, Account, std::less<>> accounts_;
};

std::shared_ptr<MemoryAccountStore> NewMemoryAccountStore();

}  // namespace vantri::pellory::settlement
