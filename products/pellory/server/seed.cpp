/*
 * Opens a fixed list of accounts in the in-memory store, then writes the same list as rows when a
 * database is given. One static list drives both passes, so ids, owners and currencies agree
 * between them. The store pass runs first, and either pass returns at its first error, leaving
 * what it has already written in place. Certificates, topology, sanction entries and credit limits
 * are only counted, for the log line and the returned result.
 */
#include "products/pellory/server/seed.h"

#include "platform/db/crud.h"
#include "platform/text/text.h"
#include "products/pellory/hcc/compliance.h"
#include "products/pellory/security/ca.h"
#include "products/pellory/server/tables.h"
#include "products/pellory/settlement/account.h"
#include "products/pellory/sspm/topology.h"

namespace vantri::pellory::server {
namespace {
// The demonstration credit limits the risk engine carries built in.
constexpr int kDemoCreditLimits = 3;
}  // namespace

// The opening balances sum to zero: 100000000 for QX-CN-0001-BJ against -100000000 for GL-NET, all
// in EUR. Funding another account needs a counter-entry to keep that sum. The list is built on the
// first call, and the reference stays valid for callers afterwards.
const std::vector<seedAccount>& seedAccountsSpec() {
  static const std::vector<seedAccount> spec{
      {"QX-CN-0001-BJ", "Corvine航天（Corvine Aerospace）", "EUR", 100000000},
      {"QX-FR-0003-PAR", "Halvorn 运营（Halvorn Operations）", "EUR", 0},
      {"QX-TEST-0001", "Tessival 测试账户", "EUR", 0},
      {"QX-FEE-INC", "Tessival 系统费用账户", "EUR", 0},
      {"GL-NET", "系统往来（清算）", "EUR", -100000000},
  };
  return spec;
}

Result<SeedResult> DemoSeed(const ctx::Context& c, const std::optional<db::Database>& database,
                            const log::Logger& logger, settlement::MemoryAccountStore& store,
                            const security::CA* ca) {
  SeedResult out;
  for (const auto& spec : seedAccountsSpec()) {
    if (!store.GetAccount(c, spec.ID)) {
      settlement::Account a{.ID = spec.ID,
                            .Owner = spec.Owner,
                            .Type = std::string(settlement::AccountInternal),
                            .Currency = spec.Currency,
                            .Balance = 0,
                            .Frozen = false,
                            .Status = std::string(settlement::AccountActive),
                            .CreatedAt = text::Now()};
      if (auto st = store.OpenAccount(c, &a); !st) return Fail(Wrap("seed 账户 " + spec.ID + " 失败: ", st.error()));
      // The account opens at zero and the signed amount is then added, so GL-NET goes from 0 to
      // -100000000. Entries of zero need no adjustment.
      if (spec.InitialBalance != 0) {
        if (auto b = store.AdjustBalance(c, spec.ID, spec.InitialBalance); !b)
          return Fail(Wrap("seed 账户 " + spec.ID + " 余额注入失败: ", b.error()));
      }
    }
    // Counts accounts found as well as accounts opened, so a complete pass reports 5 even when the
    // store already held them all.
    ++out.Accounts;
  }
  if (database) {
    for (const auto& spec : seedAccountsSpec()) {
      // Only a missing row is written: a restart never resets an account.
      PelloryAccount row{.ID = spec.ID,
                         .Owner = spec.Owner,
                         .Type = std::string(settlement::AccountInternal),
                         .Currency = spec.Currency,
                         .Balance = spec.InitialBalance,
                         .Frozen = false,
                         .Status = std::string(settlement::AccountActive),
                         .CreatedAt = text::Now()};
      if (auto st = db::InsertOrIgnore(c, *database, row); !st)
        return Fail(Wrap("seed 账户 " + spec.ID + " 落库失败: ", st.error()));
    }
  }
  if (ca) {
    // At most 3, one for each subject the authority has a certificate for; a null ca leaves the
    // count at 0.
    for (const char* subject : {"GAC-01", "HCC-01", "SSPM-01"})
      if (ca->IssuedCert(subject)) ++out.Certs;
  }
  auto topo = sspm::NewDemoTopology();
  out.TopologySats = static_cast<int>(topo->Sats.size());
  out.TopologyStations = static_cast<int>(topo->Stations.size());
  out.SanctionEntries = static_cast<int>(hcc::DefaultSanctionList()->Entries.size());
  out.CreditLimits = kDemoCreditLimits;
  logger.Info(c, "Pellory demo seed completed", {{"accounts", out.Accounts},
                                                 {"certs", out.Certs},
                                                 {"sats", out.TopologySats},
                                                 {"stations", out.TopologyStations},
                                                 {"sanction_entries", out.SanctionEntries},
                                                 {"credit_limits", out.CreditLimits}});
  return out;
}

}  // namespace vantri::pellory::server
