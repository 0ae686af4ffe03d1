// Settlement persistence and the transaction tally of the server record.
#include "products/pellory/server/server.h"

#include <gtest/gtest.h>

#include "platform/audit/audit_service.h"
#include "platform/config/config.h"
#include "platform/db/crud.h"
#include "products/pellory/message/message_testing.h"
#include "products/pellory/server/bootstrap.h"
#include "products/pellory/server/tables.h"
#include "products/pellory/settlement/account.h"
#include "products/pellory/settlement/ledger.h"
#include "products/pellory/settlement/settlement_testing.h"
#include "testing/testdb.h"

namespace vantri::pellory::server {
namespace {

const ctx::Context kCtx = ctx::Background();

// A server record with only what the persistence uses; no task started.
struct Record {
  explicit Record(bool migrate = true) {
    auto tdb = vantri::testing::TempSQLite();
    EXPECT_TRUE(tdb);
    test_db.emplace(std::move(*tdb));
    if (migrate) {
      EXPECT_TRUE(AutoMigrate(kCtx, test_db->db()));
    }
    s.logger = log::Logger(sink);
    s.db = test_db->db();
    s.store = settlement::NewMemoryAccountStore();
    s.ledger = settlement::NewLedger(s.store);
    s.auditService = events;
  }
  std::int64_t Rows(const char* table) {
    auto row = test_db->db().QueryRow(kCtx, std::string("SELECT COUNT(*) FROM ") + table);
    EXPECT_TRUE(row);
    return row ? db::ToInt((*row)[0]).value_or(-1) : -1;
  }

  std::optional<vantri::testing::TestDB> test_db;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<audit::RecordingAuditService> events = std::make_shared<audit::RecordingAuditService>();
  Server s;
};

settlement::Settlement Settled(int i, std::string status = "SETTLED") {
  settlement::Settlement st;
  st.ID = "STL-" + std::to_string(i);
  st.MsgID = "MSG-" + std::to_string(i);
  st.Status = std::move(status);
  st.Amount = 100;
  st.DebitCcy = st.CreditCcy = "EUR";
  st.CreatedAt = st.UpdatedAt = text::Now();
  return st;
}

// No record is dropped: a full queue writes at once, and Stop drains the
// queue; after Stop a settlement is still written.
TEST(SettlementPersistence, FullQueueWritesAtOnceAndStopDrains) {
  Record r;
  const int queued = static_cast<int>(kSettleQueueCapacity);
  for (int i = 0; i < queued; ++i) r.s.onSettlement(Settled(i));
  EXPECT_EQ(r.Rows("settlements"), 0);
  r.s.onSettlement(Settled(queued));
  EXPECT_EQ(r.Rows("settlements"), 1);

  r.s.startPersistence();
  r.s.Stop();
  EXPECT_EQ(r.Rows("settlements"), queued + 1);
  r.s.onSettlement(Settled(queued + 1));
  EXPECT_EQ(r.Rows("settlements"), queued + 2);

  const auto events = r.events->Events();
  ASSERT_EQ(events.size(), static_cast<size_t>(queued + 2));
  EXPECT_EQ(events[0].event_type, "pellory.settlement.settled");
  EXPECT_EQ(events[0].result, "success");
  EXPECT_EQ(events[0].details["amount_cents"], 100);
  const auto tally = r.s.currentTxStats();
  EXPECT_EQ(tally.TxCount, queued + 2);
  EXPECT_EQ(tally.SettledCount, queued + 2);
  EXPECT_EQ(tally.PendingCount, 0);
}

// The settlement and its journal lines land together; saving twice keeps
// one row per id.
TEST(SettlementPersistence, WritesTheJournalLinesOfAnEngineSettlement) {
  Record r;
  settlement::testing::Open(*r.s.store, "P", 1000000);
  settlement::testing::Open(*r.s.store, "Q");
  settlement::testing::Open(*r.s.store, "QX-FEE-INC");
  Server* self = &r.s;
  r.s.engine = settlement::NewEngine(r.s.store, r.s.ledger, "QX-FEE-INC",
                                     {settlement::WithSettlementHook([self](const settlement::Settlement& st) {
                                       self->onSettlement(st);
                                     })});
  r.s.startPersistence();
  auto msg = message::testing::ValidPacs008();
  msg.Amount = 50000;
  auto done = r.s.engine->SettleInternal(kCtx, &msg, "P", "Q");
  ASSERT_TRUE(done) << ErrorText(done.error());
  r.s.Stop();
  EXPECT_EQ(r.Rows("settlements"), 1);
  const auto lines = r.s.ledger->EntriesForTx(kCtx, done->ID);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(r.Rows("journal_entries"), static_cast<std::int64_t>(lines.size()));
  r.s.persistSettlement(*done);
  EXPECT_EQ(r.Rows("settlements"), 1);
  EXPECT_EQ(r.Rows("journal_entries"), static_cast<std::int64_t>(lines.size()));
  auto row = db::First<PellorySettlement>(kCtx, r.test_db->db(), "id = ?", {done->ID});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->DebitBalanceAfter, done->DebitBalanceAfter);
}

TEST(SettlementPersistence, AFailedWriteIsAuditedAsAFailure) {
  Record r(/*migrate=*/false);
  r.s.persistSettlement(Settled(1, "REJECTED"));
  const auto events = r.events->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result, "failure");
  bool warned = false;
  for (const auto& line : r.sink->Lines()) warned = warned || line.find("结算落库失败") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(SettlementPersistence, OnlySettledCountsAsSettled) {
  Record r;
  r.s.startPersistence();
  r.s.onSettlement(Settled(1, "REJECTED"));
  r.s.onSettlement(Settled(2));
  r.s.Stop();
  const auto tally = r.s.currentTxStats();
  EXPECT_EQ(tally.TxCount, 2);
  EXPECT_EQ(tally.TxAmount, 200);
  EXPECT_EQ(tally.SettledCount, 1);
  EXPECT_EQ(r.Rows("settlements"), 2);
}

}  // namespace
}  // namespace vantri::pellory::server

namespace vantri::pellory::server {
namespace {

// Stop keeps its deadline: what is still queued when it passes is written
// as failed (logged and audited), never silently left behind.
TEST(SettlementPersistence, StopKeepsItsDeadline) {
  Record r;
  // Holds the database: every write waits for the lock until cancelled.
  auto blocker = db::Database::Open(r.test_db->url());
  ASSERT_TRUE(blocker);
  auto tx = blocker->Begin(kCtx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(kCtx, "INSERT INTO settlements (id) VALUES ('LOCK')"));
  for (int i = 0; i < 3; ++i) r.s.onSettlement(Settled(i));
  r.s.startPersistence();
  r.s.Stop(std::chrono::milliseconds(300));
  (void)tx->Rollback();
  // The write in progress is cancelled in its wait for the lock, not left
  // to SQLite's busy time-out; the ones behind it are cancelled too.
  int cancelled = 0;
  for (const auto& line : r.sink->Lines())
    if (line.find("结算落库失败") != std::string::npos && line.find("context canceled") != std::string::npos) ++cancelled;
  EXPECT_EQ(cancelled, 3);
  const auto events = r.events->Events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.result, "failure");
}

}  // namespace
}  // namespace vantri::pellory::server

namespace vantri::pellory::server {
namespace {

// A server built over the database, with payer P and payee Q, settles one
// message through its engine and stops.
settlement::Settlement SettleInNewServer(const db::Database& d, const std::string& msg_id) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Security.SecretKey = "pellory-server-test-signing-key-01";
  auto built = NewServer(cfg, log::Logger(std::make_shared<log::MemorySink>()), d);
  EXPECT_TRUE(built) << ErrorText(built.error());
  if (!built) return {};
  auto& s = **built;
  settlement::testing::Open(*s.store, "P", 1000000);
  settlement::testing::Open(*s.store, "Q");
  auto msg = message::testing::ValidPacs008();
  msg.MsgID = msg_id;
  msg.Amount = 50000;
  auto done = s.engine->SettleInternal(kCtx, &msg, "P", "Q");
  EXPECT_TRUE(done) << ErrorText(done.error());
  s.Stop();
  return done ? *done : settlement::Settlement{};
}

// A process started again on the same database numbers its settlements and
// journal lines after the stored ones: no earlier row is overwritten.
class StoredIds : public ::testing::TestWithParam<db::Dialect> {};

TEST_P(StoredIds, ContinueAfterARestart) {
  VT_TEST_DB(tdb, GetParam());
  ASSERT_TRUE(AutoMigrate(kCtx, tdb.db()));
  EXPECT_EQ(SettleInNewServer(tdb.db(), "MSG-FIRST").ID, "STL-000001");
  EXPECT_EQ(SettleInNewServer(tdb.db(), "MSG-SECOND").ID, "STL-000002");

  auto settlements = db::Find<PellorySettlement>(kCtx, tdb.db(), "", {}, {.order_by = "id"});
  ASSERT_TRUE(settlements);
  ASSERT_EQ(settlements->size(), 2u);
  EXPECT_EQ((*settlements)[0].MsgID, "MSG-FIRST");
  EXPECT_EQ((*settlements)[1].MsgID, "MSG-SECOND");
  auto lines = db::Find<PelloryJournalEntry>(kCtx, tdb.db(), "", {}, {.order_by = "id"});
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 8u);  // principal and fee, two lines each, per settlement
  EXPECT_EQ(lines->front().ID, "JE-000001");
  EXPECT_EQ(lines->front().TxID, "STL-000001");
  EXPECT_EQ(lines->back().ID, "JE-000008");
  EXPECT_EQ(lines->back().TxID, "STL-000002");
}

// Past six digits the numbers grow longer: the next id follows the largest
// number, not the largest text.
TEST_P(StoredIds, ContinueAfterTheLargestNumber) {
  VT_TEST_DB(tdb, GetParam());
  ASSERT_TRUE(AutoMigrate(kCtx, tdb.db()));
  for (const char* id : {"STL-999999", "STL-1000000"}) {
    PellorySettlement row;
    row.ID = id;
    ASSERT_TRUE(db::Insert(kCtx, tdb.db(), row));
  }
  for (const char* id : {"JE-000009", "JE-000010"}) {
    PelloryJournalEntry row;
    row.ID = id;
    ASSERT_TRUE(db::Insert(kCtx, tdb.db(), row));
  }
  EXPECT_EQ(SettleInNewServer(tdb.db(), "MSG-NEXT").ID, "STL-1000001");
  auto lines = db::Find<PelloryJournalEntry>(kCtx, tdb.db(), "tx_id = ?", {"STL-1000001"}, {.order_by = "id"});
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 4u);
  EXPECT_EQ(lines->front().ID, "JE-000011");
}

INSTANTIATE_TEST_SUITE_P(Dialects, StoredIds, ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres),
                         ::vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::pellory::server
