// The payment tables, the administrator, the seed, the settlement writer and
// the backup on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include "platform/audit/audit_service.h"
#include "platform/config/testenv.h"
#include "platform/db/crud.h"
#include "products/pellory/gac/payment.h"
#include "products/pellory/message/message_testing.h"
#include "products/pellory/security/ca.h"
#include "products/pellory/server/bootstrap.h"
#include "products/pellory/server/entry.h"
#include "products/pellory/server/seed.h"
#include "products/pellory/server/server.h"
#include "products/pellory/server/tables.h"
#include "products/pellory/settlement/account.h"
#include "products/pellory/settlement/ledger.h"
#include "testing/testdb.h"

namespace vantri::pellory::server {
namespace {

const ctx::Context kCtx = ctx::Background();

class PaymentTables : public ::testing::TestWithParam<db::Dialect> {};

TEST_P(PaymentTables, BootstrapSeedPersistAndBackup) {
  VT_TEST_DB(tdb, GetParam());
  config::testing::EnvGuard env;
  const db::Database& database = tdb.db();
  auto logger = log::Logger(std::make_shared<log::MemorySink>());
  ASSERT_TRUE(AutoMigrate(kCtx, database));
  ASSERT_TRUE(AutoMigrate(kCtx, database));  // a second start migrates again
  ASSERT_TRUE(ensureDefaultAdmin(kCtx, database, logger));
  ASSERT_TRUE(ensureDefaultAdmin(kCtx, database, logger));

  auto store = settlement::NewMemoryAccountStore();
  auto pki = security::DefaultPKI();
  ASSERT_TRUE(pki);
  auto seeded = DemoSeed(kCtx, database, logger, *store, pki->get());
  ASSERT_TRUE(seeded) << ErrorText(seeded.error());

  Server s;
  s.logger = logger;
  s.db = database;
  s.store = store;
  s.ledger = settlement::NewLedger(store);
  s.auditService = std::make_shared<audit::RecordingAuditService>();
  settlement::Settlement st;
  st.ID = "STL-000001";
  st.MsgID = "MSG-1";
  st.Status = "SETTLED";
  st.Reason = std::string(300, 'x');  // longer than its column
  st.Amount = 500;
  st.IdempotentReplay = true;
  st.CreatedAt = st.UpdatedAt = text::Now();
  s.persistSettlement(st);
  s.persistSettlement(st);

  auto doc = backupDocument(kCtx, database, logger);
  ASSERT_TRUE(doc) << ErrorText(doc.error());
  ASSERT_EQ((*doc)["accounts"].size(), 5u);
  EXPECT_EQ((*doc)["accounts"][0]["id"], "GL-NET");
  EXPECT_EQ((*doc)["accounts"][0]["balance"], -100000000);
  EXPECT_EQ((*doc)["accounts"][0]["frozen"], false);
  ASSERT_EQ((*doc)["settlements"].size(), 1u);
  EXPECT_EQ((*doc)["settlements"][0]["idempotent_replay"], true);
  EXPECT_EQ((*doc)["settlements"][0]["reason"].get<std::string>().size(), 255u);
}

// Each step of a payment moves its row only from the state the step leaves:
// a copy taken before a receipt never puts the row back, whoever writes it,
// and answers the invalid transition from the state stored. A new payment
// under the same id (a re-used MsgID) still replaces the row, and a step of
// the payment it replaced then finds another payment there.
TEST_P(PaymentTables, AFinalPaymentRowIsNotReplacedByAnEarlierState) {
  VT_TEST_DB(tdb, GetParam());
  ASSERT_TRUE(AutoMigrate(kCtx, tdb.db()));
  Server s;
  s.logger = log::Logger(std::make_shared<log::MemorySink>());
  s.db = tdb.db();
  auto status_of = [&](const std::string& id) {
    auto row = db::First<PelloryPayment>(kCtx, tdb.db(), "id = ?", {id});
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->Status : "";
  };
  // A payment stored as its creation stores it, up to SENT.
  auto sent = [&](const std::string& id) {
    auto p = gac::NewPayment(id, std::make_shared<const message::Pacs008>(message::testing::ValidPacs008()));
    auto claimed = s.claimPaymentRow(kCtx, *p, "", true);
    EXPECT_TRUE(claimed && *claimed);
    bool stored = true;
    EXPECT_TRUE(p->Transition(gac::PaySigned, ""));
    EXPECT_TRUE(s.storePaymentStep(kCtx, *p, gac::PayDraft, stored));
    EXPECT_TRUE(p->Transition(gac::PaySent, ""));
    EXPECT_TRUE(s.storePaymentStep(kCtx, *p, gac::PaySigned, stored));
    EXPECT_TRUE(stored);
    return p;
  };
  for (const auto final_status : {gac::PayAcked, gac::PayRejected}) {
    const std::string id = "PAY-" + std::string(final_status);
    auto live = sent(id);
    auto before_receipt = live->Snapshot();
    ASSERT_TRUE(live->Transition(final_status, "receipt"));
    bool stored = true;
    ASSERT_TRUE(s.storePaymentStep(kCtx, *live, gac::PaySent, stored));
    EXPECT_EQ(status_of(id), final_status);
    // The copy from before the receipt, stored again as the step to SENT.
    auto stale = s.storePaymentStep(kCtx, *before_receipt, gac::PaySigned, stored);
    ASSERT_FALSE(stale);
    EXPECT_EQ(ErrorText(stale.error()), "VALIDATION_ERROR: gac: 非法支付状态转换: " + std::string(final_status) + " → SENT");
    EXPECT_EQ(status_of(id), final_status);

    auto again = sent(id);
    EXPECT_EQ(status_of(id), gac::PaySent);
    auto replaced = s.storePaymentStep(kCtx, *before_receipt, gac::PaySent, stored);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(ErrorText(replaced.error()), "DUPLICATE_ENTRY: 支付已存在: " + id);
    EXPECT_EQ(status_of(id), gac::PaySent);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, PaymentTables, ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres),
                         ::vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::pellory::server
