// Stores for tests: a memory store whose adjustments or listing can be made
// to fail, and one that can be read but not posted to.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "products/pellory/settlement/account.h"

namespace vantri::pellory::settlement::testing {

// Opens an ACTIVE account and sets its balance; the account must be new.
inline void Open(AccountStore& store, std::string id, std::int64_t balance = 0, std::string ccy = "EUR") {
  Account a;
  a.ID = std::move(id);
  a.Currency = std::move(ccy);
  a.Balance = balance < 0 ? 0 : balance;
  (void)store.OpenAccount(ctx::Background(), &a);
  if (balance < 0) (void)dynamic_cast<balanceMutator&>(store).AdjustBalance(ctx::Background(), a.ID, balance);
}

// Reads and writes go to an inner memory store; an adjustment for which
// fail_adjust answers true and a listing while fail_list is set fail instead.
// on_list, when set, runs at the start of every listing.
class FlakyStore final : public AccountStore, public balanceMutator {
 public:
  std::function<bool(std::string_view id, std::int64_t delta)> fail_adjust;
  bool fail_list = false;
  std::function<void()> on_list;
  MemoryAccountStore inner;

  Status CloseAccount(const ctx::Context& c, std::string_view id) override { return inner.CloseAccount(c, id); }
  Status FreezeAccount(const ctx::Context& c, std::string_view id) override { return inner.FreezeAccount(c, id); }
  Result<Account> GetAccount(const ctx::Context& c, std::string_view id) override { return inner.GetAccount(c, id); }
  Result<std::vector<Account>> ListAccounts(const ctx::Context& c) override {
    if (on_list) on_list();
    if (fail_list) return Fail(NewError("list down"));
    return inner.ListAccounts(c);
  }
  Status OpenAccount(const ctx::Context& c, Account* a) override { return inner.OpenAccount(c, a); }
  Status UnfreezeAccount(const ctx::Context& c, std::string_view id) override { return inner.UnfreezeAccount(c, id); }
  Result<std::int64_t> AdjustBalance(const ctx::Context& c, std::string_view id, std::int64_t delta) override {
    if (fail_adjust && fail_adjust(id, delta)) return Fail(NewError("adjust down: " + std::string(id)));
    return inner.AdjustBalance(c, id, delta);
  }
};

// A store without the balance adjustment capability.
class ReadOnlyStore final : public AccountStore {
 public:
  MemoryAccountStore inner;

  Status CloseAccount(const ctx::Context& c, std::string_view id) override { return inner.CloseAccount(c, id); }
  Status FreezeAccount(const ctx::Context& c, std::string_view id) override { return inner.FreezeAccount(c, id); }
  Result<Account> GetAccount(const ctx::Context& c, std::string_view id) override { return inner.GetAccount(c, id); }
  Result<std::vector<Account>> ListAccounts(const ctx::Context& c) override { return inner.ListAccounts(c); }
  Status OpenAccount(const ctx::Context& c, Account* a) override { return inner.OpenAccount(c, a); }
  Status UnfreezeAccount(const ctx::Context& c, std::string_view id) override { return inner.UnfreezeAccount(c, id); }
};

}  // namespace vantri::pellory::settlement::testing
