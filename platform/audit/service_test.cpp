/*
 * Tests the audit service's bounded queue, writer threads, caller-side writes and hash chain, then
 * its listing, summary and export calls. A typical write test logs events, calls Stop so that
 * queued records reach the table, then reads the rows in id order and recomputes the chain;
 * reading before Stop would race with the writers. HookedRepo sits between service and table,
 * counting calls and injecting failures or delays through its hooks. A service built with zero
 * writers leaves records queued until Stop runs or the queue fills, which makes batch counts
 * exact.
 */
#include "platform/audit/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "platform/audit/audit_testing.h"
#include "platform/audit/verify.h"
#include "platform/ierr/ierr.h"
#include "testing/must.h"

namespace vantri::audit {
namespace {

using namespace std::chrono_literals;
using testing::ExpectChainVerifies;
using testing::HookedRepo;
using testing::RowsByID;

// The root context. Tests that need a cancelled or expiring one derive it with WithCancel or
// WithTimeout and leave this one untouched.
const ctx::Context kCtx = ctx::Background();


// Waits (bounded) until pred holds; the test's own asserts decide.
template <class Pred>
void WaitUntil(Pred pred) {
  // The limit counts sleeps, not time: up to 5000 naps of at least 1 ms, so about five seconds or
  // more. Reaching it is not reported, so a caller has to assert something that depends on the
  // condition.
  for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
}

// Runs each chain test once per database dialect, since both the row refusals and the way
// concurrent writers are serialised depend on the database.
class ChainTest : public ::testing::TestWithParam<db::Dialect> {};

// 16 producers, 4 writers, a queue that overflows into synchronous writes:
// every event is stored once and the chain verifies from the stored rows.
TEST_P(ChainTest, VerifiesAfterTenThousandEventsFromSixteenThreads) {
  AT_AUDIT_DB(tdb, GetParam());
  auto sink = std::make_shared<log::MemorySink>();
  // 16 * 625 = 10000 events go through four writers. The queue takes 1000 records, so producers
  // that outrun the writers have to write in their own threads, and both paths must extend the
  // same chain.
  auto svc = NewAuditServiceForProduct(repository::NewAuditLogRepository(tdb.db()), log::Logger(sink), 4,
                                       testing::kProduct, "");
  constexpr int kThreads = 16, kPerThread = 625;
  // Holds every producer until the last has started, so that they contend for the queue from the
  // first event instead of running nearly one after another.
  std::latch start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        // The thread number as ref id and the loop index as step type identify an event uniquely;
        // the duplicate check after Stop relies on this pair.
        auto st = svc->LogEventRef(kCtx, "user-" + std::to_string(t), "TOOL_RUN", "thread", std::to_string(t),
                                   std::to_string(i), Json{{"i", i}, {"t", t}}, "SUCCESS");
        if (!st) ++failures;
      }
    });
  }
  for (auto& p : producers) p.join();
  // Stop comes after the joins, so no producer is still logging, and before the table is read,
  // because an accepted event may still be only in the queue.
  AT_ASSERT_OK(svc->Stop(kCtx));
  EXPECT_EQ(failures.load(), 0);

  auto rows = RowsByID(kCtx, tdb.db());
  ASSERT_EQ(rows.size(), size_t{kThreads * kPerThread});
  ExpectChainVerifies(rows);
  std::set<std::string> seen;
  // The row count alone would miss one event stored twice while another was lost. Distinct pairs
  // equal to the row count rule that out. The optionals are set because both texts are non-empty
  // numbers.
  for (const auto& r : rows) seen.insert(*r.RefID + "/" + *r.StepType);
  EXPECT_EQ(seen.size(), rows.size());
}

// A handle of its own on the test database, as another process has.
db::Database OwnHandle(const vantri::testing::TestDB& tdb) {
  auto own = db::Database::Open(tdb.url());
  // A fatal assertion cannot be used in a function that returns a value, so a failed open is
  // recorded here and a default handle returned. The streamed text is evaluated only on failure,
  // when there is an error to read.
  EXPECT_TRUE(own) << ErrorText(own.error());
  return own ? *own : db::Database();
}

// The event types of the rows, in id order.
std::vector<std::string> Types(const std::vector<model::AuditLog>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.EventType);
  return out;
}

// The database refuses some rows partway through a batch: the batch rolls
// back, its records are written one by one, and only the refused are lost.
TEST_P(ChainTest, RefusedRowsInsideABatchLoseOnlyThemselves) {
  if (GetParam() == db::Dialect::MySQL) GTEST_SKIP() << "RefusePoisonRows has no MySQL form";
  AT_AUDIT_DB(tdb, GetParam());
  AT_ASSERT_OK(testing::RefusePoisonRows(kCtx, tdb));
  // The hooks stay unset here; the wrapper serves for its batch counters.
  auto repo = std::make_shared<HookedRepo>(
      std::make_shared<repository::auditLogRepositoryImpl>(tdb.db(), testing::kTable));
  auto sink = std::make_shared<log::MemorySink>();
  // No writers: the records wait in the queue until Stop writes them, 500
  // to a transaction.
  auto svc = std::make_shared<auditService>(repo, log::Logger(sink), 0, testing::kProduct, "");
  std::vector<std::string> want;
  for (int i = 0; i < 600; ++i) {
    // Poisons 50, 150, 250, 350, 450 and 550. With 500 records to a transaction, the first batch
    // holds five of them and the second, records 500 to 599, holds one, so both batches fail.
    const bool poison = i % 100 == 50;
    AT_ASSERT_OK(svc->LogEvent(kCtx, poison ? "poison" : "u", "E" + std::to_string(i), nullptr, "SUCCESS"));
    if (!poison) want.push_back("E" + std::to_string(i));
  }
  AT_ASSERT_OK(svc->Stop(kCtx));
  // Only whole-batch attempts count here. The one-by-one writes after a rollback do not go through
  // the batch call, so the number stays at two.
  EXPECT_EQ(repo->batches.load(), 2);
  EXPECT_EQ(repo->failed_batches.load(), 2);
  // One message for each poisoned record and none for the batch failures themselves, whose other
  // records are still saved.
  EXPECT_EQ(testing::CountMessage(*sink, "Failed to save audit log"), 6);
  auto rows = RowsByID(kCtx, tdb.db());
  // Comparing the full list also checks the order: the one-by-one writes must keep queue order,
  // with E49 followed directly by E51.
  EXPECT_EQ(Types(rows), want);
  ExpectChainVerifies(rows);
}

// The same over the database's chain: the batch rolls back, each record of
// it is linked and written in a transaction of its own.
TEST_P(ChainTest, RefusedRowsInsideASharedChainsBatchLoseOnlyThemselves) {
  if (GetParam() == db::Dialect::MySQL) GTEST_SKIP() << "RefusePoisonRows has no MySQL form";
  AT_AUDIT_DB(tdb, GetParam());
  AT_ASSERT_OK(testing::RefusePoisonRows(kCtx, tdb));
  auto sink = std::make_shared<log::MemorySink>();
  // Given a database handle instead of a repository, the service takes the chain's end from the
  // database. There is no HookedRepo on this path, so the result is judged by log messages and
  // rows alone.
  auto svc = NewAuditServiceForProduct(OwnHandle(tdb), log::Logger(sink), 0, testing::kProduct, "");
  std::vector<std::string> want;
  for (int i = 0; i < 600; ++i) {
    const bool poison = i % 100 == 50;
    AT_ASSERT_OK(svc->LogEvent(kCtx, poison ? "poison" : "u", "E" + std::to_string(i), nullptr, "SUCCESS"));
    if (!poison) want.push_back("E" + std::to_string(i));
  }
  AT_ASSERT_OK(svc->Stop(kCtx));
  EXPECT_EQ(testing::CountMessage(*sink, "Failed to save audit log"), 6);
  auto rows = RowsByID(kCtx, tdb.db());
  EXPECT_EQ(Types(rows), want);
  ExpectChainVerifies(rows);
}

// Many producers, four writers, the queue overflowing into the callers, and
// refused rows among the others: every other record is stored once and the
// chain verifies.
TEST_P(ChainTest, RefusedRowsAmongManyProducers) {
  if (GetParam() == db::Dialect::MySQL) GTEST_SKIP() << "RefusePoisonRows has no MySQL form";
  AT_AUDIT_DB(tdb, GetParam());
  AT_ASSERT_OK(testing::RefusePoisonRows(kCtx, tdb));
  auto sink = std::make_shared<log::MemorySink>();
  auto svc = NewAuditServiceForProduct(repository::NewAuditLogRepository(tdb.db()), log::Logger(sink), 4,
                                       testing::kProduct, "");
  constexpr int kThreads = 16, kPerThread = 300;
  std::latch start(kThreads);
  // Failures surface in two ways: a caller writing its own record gets the error back, while a
  // record that was already queued can only be reported in the log. Both are needed to account for
  // each refusal.
  std::atomic<int> returned_failures{0}, poisoned{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        // Numbers the events 0 to 4799 across threads and poisons the multiples of 97: 0, 97, ...
        // 4753, 50 in all. They fall at different places in each thread's run, so refusals mix
        // with good records on both write paths.
        const bool poison = (t * kPerThread + i) % 97 == 0;
        if (poison) ++poisoned;
        auto st = svc->LogEventRef(kCtx, poison ? "poison" : "u", "E", "thread", std::to_string(t),
                                   std::to_string(i), nullptr, "SUCCESS");
        if (!st) ++returned_failures;
      }
    });
  }
  for (auto& p : producers) p.join();
  AT_ASSERT_OK(svc->Stop(kCtx));
  // Which path a poisoned record takes depends on timing, but the sum does not. A refusal both
  // returned and logged, or a good record reported as failed, would break the equality.
  EXPECT_EQ(returned_failures.load() + testing::CountMessage(*sink, "Failed to save audit log"), poisoned.load());
  auto rows = RowsByID(kCtx, tdb.db());
  ASSERT_EQ(rows.size(), size_t(kThreads * kPerThread - poisoned.load()));
  ExpectChainVerifies(rows);
  std::set<std::string> seen;
  for (const auto& r : rows) {
    // With the row count already checked, this shows that the missing rows are the refused ones
    // and not good records lost beside them.
    EXPECT_EQ(r.UserID, "u");
    seen.insert(*r.RefID + "/" + *r.StepType);
  }
  EXPECT_EQ(seen.size(), rows.size());
}

// The chain check of the stored table itself, beside ExpectChainVerifies.
void ExpectTableVerifies(const db::Database& db) {
  // A fatal failure here leaves only this helper, so the calling test goes on. The result has two
  // levels: whether the check could run, and whether the chain was valid.
  auto valid = VerifyChain(kCtx, db, testing::kTable, 0, 0);
  ASSERT_TRUE(valid) << ErrorText(valid.error());
  EXPECT_TRUE(*valid);
}

// Two instances over one database, each on its own connections, write at
// once, from several producers and writers each: one chain, every event
// stored once.
TEST_P(ChainTest, TwoInstancesWritingAtOnceKeepOneChain) {
  AT_AUDIT_DB(tdb, GetParam());
  // One sink serves both instances, so the message count below covers the writers of each.
  auto sink = std::make_shared<log::MemorySink>();
  std::vector<std::shared_ptr<auditService>> instances;
  for (int n = 0; n < 2; ++n)
    instances.push_back(NewAuditServiceForProduct(OwnHandle(tdb), log::Logger(sink), 2, testing::kProduct, ""));
  constexpr int kThreadsEach = 4, kPerThread = 250;
  std::latch start(2 * kThreadsEach);
  std::atomic<int> failures{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 2 * kThreadsEach; ++t) {
    producers.emplace_back([&, t] {
      // Even thread numbers use the first instance and odd ones the second, four producers each.
      // In all 8 * 250 = 2000 events are expected.
      auto& svc = instances[t % 2];
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        if (!svc->LogEventRef(kCtx, "u", "E", "thread", std::to_string(t), std::to_string(i), nullptr, "SUCCESS"))
          ++failures;
      }
    });
  }
  for (auto& p : producers) p.join();
  // Both instances must be drained before the table is read, since either may still hold queued
  // records that belong to the common chain.
  for (auto& svc : instances) AT_ASSERT_OK(svc->Stop(kCtx));
  EXPECT_EQ(failures.load(), 0);
  // An event that was queued reports success to its caller even if its later write fails. The
  // returned statuses therefore prove nothing about the writers, and the log has to be checked as
  // well.
  EXPECT_EQ(testing::CountMessage(*sink, "Failed to save audit log"), 0);

  auto rows = RowsByID(kCtx, tdb.db());
  ASSERT_EQ(rows.size(), size_t{2 * kThreadsEach * kPerThread});
  ExpectChainVerifies(rows);
  ExpectTableVerifies(tdb.db());
  std::set<std::string> seen;
  for (const auto& r : rows) seen.insert(*r.RefID + "/" + *r.StepType);
  EXPECT_EQ(seen.size(), rows.size());
}

// After rows the service over the repository alone left (as the earlier
// release wrote them), two instances write in turn, each record by its
// caller: every row links to the one stored before it, whichever instance
// wrote that.
TEST_P(ChainTest, TwoInstancesWritingInTurnKeepOneChain) {
  AT_AUDIT_DB(tdb, GetParam());
  {
    // Stopped inside its own block, so its three rows are complete before the two instances start.
    auto earlier = NewAuditServiceForProduct(repository::NewAuditLogRepository(tdb.db()), {}, 1, testing::kProduct, "");
    for (int i = 0; i < 3; ++i) AT_ASSERT_OK(earlier->LogEvent(kCtx, "u", "OLD", Json{{"i", i}}, "SUCCESS"));
    AT_ASSERT_OK(earlier->Stop(kCtx));
  }
  // Keeps the hashes as they were before the instances ran, for comparing with the first new row's
  // link.
  auto old_rows = RowsByID(kCtx, tdb.db());
  ASSERT_EQ(old_rows.size(), 3u);
  std::vector<std::shared_ptr<auditService>> instances;
  for (int n = 0; n < 2; ++n) {
    instances.push_back(NewAuditServiceForProduct(OwnHandle(tdb), {}, 0, testing::kProduct, ""));
    // Stopped: each later record is written by its caller before it returns.
    AT_ASSERT_OK(instances.back()->Stop(kCtx));
  }
  std::vector<std::string> want = {"OLD", "OLD", "OLD"};
  for (int i = 0; i < 12; ++i) {
    const std::string type = (i % 2 ? "B" : "A") + std::to_string(i);
    // Alternating instances means that neither may rely on the last hash it wrote itself: when A2
    // is written, the row before it is B1 from the other instance. A remembered hash would fork
    // the chain at A0.
    AT_ASSERT_OK(instances[i % 2]->LogEvent(kCtx, "u", type, Json{{"i", i}}, "SUCCESS"));
    want.push_back(type);
  }
  auto rows = RowsByID(kCtx, tdb.db());
  EXPECT_EQ(Types(rows), want);
  ASSERT_EQ(rows.size(), want.size());
  // Index 3 is A0, the first row written by the new instances. It must continue from the last OLD
  // row and not begin a second chain.
  EXPECT_EQ(rows[3].PrevHash, old_rows[2].Hash);
  ExpectChainVerifies(rows);
  ExpectTableVerifies(tdb.db());
}

INSTANTIATE_TEST_SUITE_P(Dialects, ChainTest,
                         ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres, db::Dialect::MySQL),
                         ::vantri::testing::DialectParamName);

// The fixture's SQLite database is enough for the tests below, which depend on the service's own
// queueing and retrying rather than on a dialect.
class AuditServiceTest : public testing::SQLiteAuditTest {
 protected:
  // Each call makes a new wrapper with counters of its own. A test has to set hooks and read
  // counters on the same object that it gave to the service.
  std::shared_ptr<HookedRepo> Hooked() const { return std::make_shared<HookedRepo>(Repo()); }
};

TEST_F(AuditServiceTest, StoredFormsAndTheFirstLink) {
  // A single writer keeps the stored order equal to the call order, so rows[n] below belongs to
  // the n-th call.
  auto svc = NewAuditServiceForProduct(repository::NewAuditLogRepository(db()), logger, 1,
                                       testing::kProduct, "");
  const Time before = text::Now();
  AT_ASSERT_OK(svc->LogEvent(kCtx, "admin", "USER_LOGIN", nullptr, "FAILURE"));
  AT_ASSERT_OK(svc->LogEvent(kCtx, "admin", "ROLE_UPDATE", Json{{"tag", "<b>"}, {"name", "R&D"}}, "SUCCESS"));
  AT_ASSERT_OK(svc->CreateLog(kCtx, "sys", "RAW", "", "SUCCESS"));
  AT_ASSERT_OK(svc->CreateLog(kCtx, "sys", "RAW", R"({"k":"v"})", "SUCCESS"));
  AT_ASSERT_OK(svc->LogEventRef(kCtx, "bot", "AI_STEP", "", "", "", Json::object(), "SUCCESS"));
  AT_ASSERT_OK(svc->LogEventRef(kCtx, "bot", "AI_STEP", "ai_decision", "trace-1", "plan", nullptr, "SUCCESS"));
  AT_ASSERT_OK(svc->Stop(kCtx));

  auto rows = RowsByID(kCtx, db());
  ASSERT_EQ(rows.size(), 6u);
  ExpectChainVerifies(rows);
  // The first row links to nothing: SHA-256 of a zero byte and its payload.
  EXPECT_EQ(rows[0].PrevHash, "");
  EXPECT_EQ(rows[0].Hash, ComputeHash("", rows[0]));
  // The lower bound is rounded down to microseconds because a stored time may carry no finer
  // digits: a start of .1234567 s against a stored .123456 s would otherwise fail.
  EXPECT_GE(rows[0].Timestamp, std::chrono::floor<std::chrono::microseconds>(before));

  EXPECT_EQ(rows[0].ActionDetails, "null");
  // Keys in byte order, <, > and & escaped; the payload escapes the escape.
  EXPECT_EQ(rows[1].ActionDetails, R"({"name":"R\u0026D","tag":"\u003cb\u003e"})");
  EXPECT_TRUE(hashPayload(rows[1]).starts_with(R"({"action_details":"{\"name\":\"R\\u0026D\")"))
      << hashPayload(rows[1]);
  // Absent details and the text null are different stored forms: CreateLog given no text leaves
  // the column unset, while LogEvent given a null value stores the four letters.
  EXPECT_FALSE(rows[2].ActionDetails);
  EXPECT_EQ(rows[3].ActionDetails, R"({"k":"v"})");
  EXPECT_EQ(rows[4].ActionDetails, "{}");
  EXPECT_FALSE(rows[4].RefType);
  EXPECT_FALSE(rows[4].RefID);
  EXPECT_FALSE(rows[4].StepType);
  EXPECT_EQ(rows[5].RefType, "ai_decision");
  EXPECT_EQ(rows[5].RefID, "trace-1");
  EXPECT_EQ(rows[5].StepType, "plan");
}

// A caller that finds the queue full writes the oldest queued records with
// its own in one transaction, which makes room for the callers after it.
TEST_F(AuditServiceTest, FullQueueWritesInTheCallerWithTheOldestQueued) {
  auto repo = Hooked();
  std::atomic<bool> fail_writes{false};
  // Called once per record, inside batches too, as the creates counter is. Turning the flag on
  // makes each insert fail until it is turned off.
  repo->on_create = [&](const ctx::Context&) -> Status {
    if (fail_writes) return Fail(NewError("disk full"));
    return {};
  };
  // No writers: the queue only fills.
  auto svc = std::make_shared<auditService>(repo, logger, 0, testing::kProduct, "");
  auto fill = [&](int n, const char* type) {
    for (int i = 0; i < n; ++i) AT_ASSERT_OK(svc->LogEvent(kCtx, "u", type, nullptr, "SUCCESS"));
  };
  // Exactly 1000 records fit: no insert and no message yet, so the next event is the first to find
  // the queue full.
  fill(1000, "QUEUED");
  EXPECT_EQ(repo->creates.load(), 0);
  EXPECT_EQ(testing::CountMessage(*sink, "Audit log channel is full, saving synchronously."), 0);

  // The batch holds the oldest kMaxBatchRecords - 1 queued records followed by the caller's own.
  // Older records go first, so the caller's event does not overtake them in the chain.
  AT_ASSERT_OK(svc->LogEvent(kCtx, "u", "SYNC", nullptr, "SUCCESS"));
  EXPECT_EQ(repo->batches.load(), 1);
  EXPECT_EQ(repo->creates.load(), int{kMaxBatchRecords});
  EXPECT_EQ(testing::CountMessage(*sink, "Audit log channel is full, saving synchronously."), 1);
  // The room it made is the queue's again: no write for the next ones.
  fill(int{kMaxBatchRecords} - 1, "QUEUED");
  EXPECT_EQ(repo->creates.load(), int{kMaxBatchRecords});

  fail_writes = true;
  // The queue is full again, so the caller writes and gets the error. The queued records taken
  // along are not put back, which is why the later fill needs kMaxBatchRecords - 1 new ones to
  // reach 1000.
  auto failed = svc->LogEvent(kCtx, "u", "SYNC", nullptr, "SUCCESS");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->Error(), "disk full");
  fail_writes = false;

  // Full and cancelled: the context's error, nothing written.
  fill(int{kMaxBatchRecords} - 1, "QUEUED");
  // The counter includes failed attempts, so its value after the disk-full step is noted here and
  // compared, rather than worked out.
  const int before = repo->creates.load();
  auto cancelled = kCtx.WithCancel();
  cancelled.Cancel();
  auto dropped = svc->LogEvent(cancelled, "u", "DROPPED", nullptr, "SUCCESS");
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(Is(dropped.error(), ctx::ErrCanceled()));
  EXPECT_EQ(repo->creates.load(), before);

  // Stop writes the queued records, then callers write their own.
  AT_ASSERT_OK(svc->Stop(kCtx));
  AT_ASSERT_OK(svc->LogEvent(kCtx, "u", "AFTER_STOP", nullptr, "SUCCESS"));
  auto rows = RowsByID(kCtx, db());
  // The first fallback stored kMaxBatchRecords rows, the failed one none and the cancelled one
  // none. Stop added the 1000 still queued and the last caller one.
  ASSERT_EQ(rows.size(), kMaxBatchRecords + 1000 + 1);
  EXPECT_EQ(rows.front().EventType, "QUEUED");
  EXPECT_EQ(rows[kMaxBatchRecords - 1].EventType, "SYNC");
  EXPECT_EQ(rows.back().EventType, "AFTER_STOP");
  ExpectChainVerifies(rows);
}

// Writer threads held at their first insert until a caller falls back to
// its own write: four writers and the synchronous path share one chain.
TEST_F(AuditServiceTest, OrderingKeptUnderFourWritersAndTheSynchronousFallback) {
  // Acts as log sink and gate at once: the service's own message about a full queue opens it, so
  // the writers go on only after a caller has taken the fallback path.
  struct GateSink final : log::Sink {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Write(const log::Record& r) override {
      if (r.message != "Audit log channel is full, saving synchronously.") return;
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    }
    void Wait() {
      // The predicate makes a late waiter pass at once, since the gate stays open after the first
      // message. The time limit ends a wait even if no caller ever falls back.
      std::unique_lock lock(mu);
      cv.wait_for(lock, 30s, [&] { return open; });
    }
  };
  auto gate = std::make_shared<GateSink>();
  auto repo = Hooked();
  repo->on_create = [&](const ctx::Context&) -> Status {
    gate->Wait();
    return {};
  };
  auto svc = std::make_shared<auditService>(repo, log::Logger(gate), 4, testing::kProduct, "");
  // 2000 events against a queue of 1000 records, so that it can overflow while the writers are
  // held at their inserts.
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> producers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (!svc->LogEvent(kCtx, "p" + std::to_string(t), "E" + std::to_string(i), nullptr, "SUCCESS")) ++failures;
      }
    });
  }
  for (auto& p : producers) p.join();
  AT_ASSERT_OK(svc->Stop(kCtx));
  // Shows that the fallback really ran; without this the test could pass on writer threads alone.
  EXPECT_TRUE(gate->open);
  EXPECT_EQ(failures.load(), 0);
  auto rows = RowsByID(kCtx, db());
  ASSERT_EQ(rows.size(), size_t{kThreads * kPerThread});
  ExpectChainVerifies(rows);
}

// A writer's wait for more records holds no lock: a caller that finds the
// queue full writes its record while the writer still waits.
TEST_F(AuditServiceTest, ACallerWritingItsOwnRecordIsNotHeldByAWritersGatheringWait) {
  auto svc = std::make_shared<auditService>(Repo(), logger, 1, testing::kProduct, "");
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false, released = false;
  std::atomic<int> waits{0};
  // Replaces the writer's wait for further records with one the test controls, so the writer can
  // be kept in that state for as long as needed.
  svc->SetGatherWaitForTest([&] {
    if (waits++ > 0) return;  // only the first wait is held
    std::unique_lock lock(mu);
    waiting = true;
    cv.notify_all();
    // The limit is longer than the 30 s given to the caller below. A caller stuck behind the
    // writer is thus seen as unfinished before the writer lets go by itself.
    cv.wait_for(lock, 60s, [&] { return released; });
  });
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  AT_ASSERT_OK(svc->LogEvent(kCtx, "u", "GATHERED", nullptr, "SUCCESS"));
  {
    // The block ends the lock's life. Kept any longer, it would deadlock with release(), which
    // locks the same mutex from this thread.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return waiting; })) << "the writer never waited";
  }
  // The writer holds one record and waits: the queue fills, and the next
  // caller writes its own record.
  for (int i = 0; i < 1000; ++i) AT_ASSERT_OK(svc->LogEvent(kCtx, "u", "QUEUED", nullptr, "SUCCESS"));
  // Runs in another thread so that a blocked caller shows up as a timeout and does not hang the
  // test.
  auto own = std::async(std::launch::async, [&] { return svc->LogEvent(kCtx, "u", "OWN", nullptr, "SUCCESS"); });
  const bool finished = own.wait_for(30s) == std::future_status::ready;
  // Must come before own.get(): if the caller is in fact waiting for the writer, only the release
  // lets it finish. The outcome is saved first and asserted afterwards.
  release();
  EXPECT_TRUE(finished) << "the caller waited for the writer's gathering wait";
  AT_ASSERT_OK(own.get());
  AT_ASSERT_OK(svc->Stop(kCtx));
  auto rows = RowsByID(kCtx, db());
  // One gathered, 1000 queued and one written by its caller.
  EXPECT_EQ(rows.size(), 1002u);
  ExpectChainVerifies(rows);
}

// The last hash is read before the first write and after a failed one.
TEST_F(AuditServiceTest, UnreadablePreviousHashFailsTheWriteAndRetries) {
  auto repo = Hooked();
  std::atomic<int> failures_left{0};
  std::atomic<bool> fail_write{false};
  repo->on_get_last = [&](const ctx::Context&) -> Status {
    // fetch_sub returns the old value, so a setting of 2 fails exactly two reads. At zero or below
    // reads succeed, though the counter keeps falling.
    if (failures_left.fetch_sub(1) > 0) return Fail(NewError("connection reset"));
    return {};
  };
  repo->on_create = [&](const ctx::Context&) -> Status {
    if (fail_write.exchange(false)) return Fail(NewError("disk full"));
    return {};
  };
  auto svc = std::make_shared<auditService>(repo, logger, 1, testing::kProduct, "");
  AT_ASSERT_OK(svc->LogEvent(kCtx, "u", "FIRST", nullptr, "SUCCESS"));
  AT_ASSERT_OK(svc->LogEvent(kCtx, "u", "KEPT", nullptr, "SUCCESS"));
  // Waits for both inserts so that the read count is final, and so that the failure armed next
  // hits LOST and not an earlier event.
  WaitUntil([&] { return repo->creates.load() == 2; });
  EXPECT_EQ(repo->get_lasts.load(), 1);  // once, before the first write
  fail_write = true;
  AT_ASSERT_OK(svc->LogEvent(kCtx, "u", "LOST", nullptr, "SUCCESS"));
  // LOST must reach its insert before the read failures are armed; all the reads that follow then
  // belong to SECOND.
  WaitUntil([&] { return repo->creates.load() == 3; });
  failures_left = 2;
  AT_ASSERT_OK(svc->LogEvent(kCtx, "u", "SECOND", nullptr, "SUCCESS"));
  AT_ASSERT_OK(svc->Stop(kCtx));
  // After the failed write: two failed reads, then one that worked; the
  // next row links to the last stored one.
  EXPECT_EQ(repo->get_lasts.load(), 4);
  // Four attempts for three rows: a failed insert of a single record is not tried again, unlike a
  // failed read of the last hash.
  EXPECT_EQ(repo->creates.load(), 4);
  auto rows = RowsByID(kCtx, db());
  ASSERT_EQ(rows.size(), 3u);
  ExpectChainVerifies(rows);
  EXPECT_EQ(rows[2].EventType, "SECOND");
  EXPECT_EQ(rows[2].PrevHash, rows[1].Hash);
  EXPECT_EQ(testing::CountMessage(*sink, "Failed to save audit log"), 1);
}

// When the end of the chain cannot be read, the record is given up and reported. Storing it with a
// made-up or empty link would break verification for the rows after it.
TEST_F(AuditServiceTest, LinkNeverGuessedWhenTheLastRowStaysUnreadable) {
  auto repo = Hooked();
  std::atomic<bool> broken{false};
  std::atomic<int> failed_reads{0};
  std::atomic<bool> fail_write{false};
  repo->on_get_last = [&](const ctx::Context&) -> Status {
    if (!broken) return {};
    ++failed_reads;
    return Fail(NewError("connection reset"));
  };
  repo->on_create = [&](const ctx::Context&) -> Status {
    if (fail_write.exchange(false)) return Fail(NewError("disk full"));
    return {};
  };
  auto svc = std::make_shared<auditService>(repo, logger, 1, testing::kProduct, "");
  AT_ASSERT_OK(svc->LogEvent(kCtx, "u", "FIRST", nullptr, "SUCCESS"));
  WaitUntil([&] { return repo->creates.load() == 1; });
  // A failed write forgets the last hash; the table cannot tell it now.
  fail_write = true;
  // Set before LOST is logged, yet LOST still reaches its insert, because the hash kept from FIRST
  // makes a read unnecessary. Only the record after the failed insert needs one.
  broken = true;
  AT_ASSERT_OK(svc->LogEvent(kCtx, "u", "LOST", nullptr, "SUCCESS"));
  WaitUntil([&] { return repo->creates.load() == 2; });
  AT_ASSERT_OK(svc->LogEvent(kCtx, "u", "SECOND", nullptr, "SUCCESS"));
  AT_ASSERT_OK(svc->Stop(kCtx));
  // Reading is tried five times for SECOND, then the service stops trying, so Stop can return even
  // if the table never becomes readable.
  EXPECT_EQ(failed_reads.load(), 5);
  // Only FIRST and LOST reached an insert; SECOND failed before that. The two messages below are
  // for LOST and SECOND.
  EXPECT_EQ(repo->creates.load(), 2);
  EXPECT_EQ(testing::CountMessage(*sink, "Failed to save audit log"), 2);
  auto rows = RowsByID(kCtx, db());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].EventType, "FIRST");
}

// A batch that fails as a whole once: its records are written one by one
// after the last hash is read again, nothing is lost.
TEST_F(AuditServiceTest, FailedBatchIsWrittenOneByOne) {
  auto repo = Hooked();
  std::atomic<bool> fail_batch{true};
  repo->on_batch = [&](const ctx::Context&, const std::vector<model::AuditLog>& batch) -> Status {
    EXPECT_EQ(batch.size(), 10u);
    // exchange clears the flag as it reads it, so just the first batch fails and no reset is
    // needed.
    if (fail_batch.exchange(false)) return Fail(NewError("connection reset"));
    return {};
  };
  auto svc = std::make_shared<auditService>(repo, logger, 0, testing::kProduct, "");
  for (int i = 0; i < 10; ++i) AT_ASSERT_OK(svc->LogEvent(kCtx, "u", "E" + std::to_string(i), nullptr, "SUCCESS"));
  AT_ASSERT_OK(svc->Stop(kCtx));
  EXPECT_EQ(repo->batches.load(), 1);
  // A failed batch leaves the remembered hash in doubt, so one more read precedes the single
  // writes. Each of those then continues from the row just written, without a further read.
  EXPECT_EQ(repo->get_lasts.load(), 2);  // before the batch and after its failure
  EXPECT_EQ(testing::CountMessage(*sink, "Failed to save audit log"), 0);
  auto rows = RowsByID(kCtx, db());
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[9].EventType, "E9");
  ExpectChainVerifies(rows);
}

// Batches without the last-row capability: no row links to another.
TEST_F(AuditServiceTest, BatchesWithoutTheLastRowStayUnlinked) {
  struct BatchOnly final : testing::ForwardingRepo, repository::batchCreator {
    // The base is initialised before the member, so it copies the parameter before the move
    // empties it. In the initialisers the name means the parameter, not the member.
    explicit BatchOnly(std::shared_ptr<repository::auditLogRepositoryImpl> impl)
        : ForwardingRepo(impl), impl(std::move(impl)) {}
    Status CreateBatchTx(const ctx::Context& c, std::vector<model::AuditLog>& logs) override {
      return impl->CreateBatchTx(c, logs);
    }
    std::shared_ptr<repository::auditLogRepositoryImpl> impl;
  };
  auto svc = std::make_shared<auditService>(std::make_shared<BatchOnly>(Repo()), logger, 0, testing::kProduct, "");
  for (int i = 0; i < 3; ++i) AT_ASSERT_OK(svc->LogEvent(kCtx, "u", "E", nullptr, "SUCCESS"));
  AT_ASSERT_OK(svc->Stop(kCtx));
  auto rows = RowsByID(kCtx, db());
  ASSERT_EQ(rows.size(), 3u);
  // Each hash is computed as for a first row, so a row still proves its own content but says
  // nothing about its neighbours.
  for (const auto& r : rows) {
    EXPECT_EQ(r.PrevHash, "");
    EXPECT_EQ(r.Hash, ComputeHash("", r));
  }
}

TEST(BoundDetailText, CutsLongTextsAtACodePointAndSaysSo) {
  // A text of exactly the limit must come back unchanged. One more byte, 8193, is cut to 8192 and
  // gets a suffix that gives the length before the cut.
  const std::string limit(kMaxDetailValueBytes, 'a');
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"short", "short"},
      {limit, limit},
      {limit + "b", limit + "...[truncated, 8193 bytes]"},
      // A three-byte character across the limit is left out whole.
      {std::string(kMaxDetailValueBytes - 1, 'a') + "\xE4\xB8\xAD" + "z",
       std::string(kMaxDetailValueBytes - 1, 'a') + "...[truncated, 8195 bytes]"},
      {std::string(1 << 20, 'x'), std::string(kMaxDetailValueBytes, 'x') + "...[truncated, 1048576 bytes]"},
  };
  // In the multi-byte case the limit falls after the first byte of the character, so the cut moves
  // back to 8191 bytes. The suffix still reports the whole input: 8191 + 3 + 1 = 8195.
  for (const Case& c : cases) EXPECT_EQ(BoundDetailText(c.in), c.want) << c.in.size();
}

TEST_F(AuditServiceTest, LongDetailValuesAreCutBeforeTheyAreQueued) {
  auto svc = NewAuditServiceForProduct(repository::NewAuditLogRepository(db()), logger, 1, testing::kProduct, "");
  const std::string name(1 << 20, 'n');
  const std::string cut = std::string(kMaxDetailValueBytes, 'n') + "...[truncated, 1048576 bytes]";
  // The limit applies to each string value at any depth, including inside arrays. Numbers and
  // short strings pass through unchanged, so the details stay valid JSON.
  AT_ASSERT_OK(svc->LogEvent(kCtx, "system", "USER_LOGIN",
                             Json{{"username", name}, {"n", 5}, {"deep", Json{{"list", Json::array({name, "x"})}}}},
                             "FAILURE"));
  // Text that does not parse as JSON is cut as one string. The next call passes valid JSON, where
  // the value inside is cut and the object written again, so it still parses.
  AT_ASSERT_OK(svc->CreateLog(kCtx, "sys", "RAW", "not json " + name, "SUCCESS"));
  AT_ASSERT_OK(svc->CreateLog(kCtx, "sys", "RAW", json::Write(Json{{"v", name}}), "SUCCESS"));
  AT_ASSERT_OK(svc->LogEventRef(kCtx, "bot", "AI_STEP", "ai_decision", std::string(300, 'r'), "plan", nullptr,
                                "SUCCESS"));
  AT_ASSERT_OK(svc->Stop(kCtx));
  auto rows = RowsByID(kCtx, db());
  ASSERT_EQ(rows.size(), 4u);
  ExpectChainVerifies(rows);
  auto details = json::Parse(*rows[0].ActionDetails);
  ASSERT_TRUE(details);
  EXPECT_EQ((*details)["username"], cut);
  EXPECT_EQ((*details)["n"], 5);
  EXPECT_EQ((*details)["deep"]["list"], Json::array({cut, "x"}));
  EXPECT_EQ(*rows[1].ActionDetails, BoundDetailText("not json " + name));
  EXPECT_EQ(*rows[2].ActionDetails, json::Write(Json{{"v", cut}}));
  // Reference ids have a limit of their own, 255 bytes, and are cut without a suffix.
  EXPECT_EQ(*rows[3].RefID, std::string(255, 'r'));
}

// Records of 32 KiB fill the queue's bytes long before its 1000 records.
TEST_F(AuditServiceTest, QueueIsBoundedInBytes) {
  auto repo = Hooked();
  auto svc = std::make_shared<auditService>(repo, logger, 0, testing::kProduct, "");
  // Exactly at the limit, so the values are queued at full length and the size of a record can be
  // worked out.
  const std::string value(kMaxDetailValueBytes, 'v');
  const Json details{{"a", value}, {"b", value}, {"c", value}, {"d", value}};
  int queued = 0;
  // Ends at the first event that causes an insert, which is not counted in queued. If the byte
  // limit never took effect, the loop would stop at 1000 with no inserts and the next check would
  // fail.
  while (queued < 1000 && repo->creates.load() == 0) {
    AT_ASSERT_OK(svc->LogEvent(kCtx, "u", "BIG", details, "SUCCESS"));
    if (repo->creates.load() == 0) ++queued;
  }
  // The first that did not fit, written by its caller after the queued ones.
  EXPECT_EQ(repo->creates.load(), std::min(queued, int{kMaxBatchRecords} - 1) + 1);
  // Each record holds its four values and less than 1 KiB besides.
  const size_t values = 4 * kMaxDetailValueBytes;
  // The two bounds enclose the accepted count without fixing the overhead per record: if only the
  // values were counted, the upper one would be reached, and with a full 1 KiB more on each, the
  // lower one.
  EXPECT_LE(size_t(queued), kQueueMaxBytes / values);
  EXPECT_GE(size_t(queued), kQueueMaxBytes / (values + 1024));
  AT_ASSERT_OK(svc->Stop(kCtx));
  EXPECT_EQ(RowsByID(kCtx, db()).size(), size_t(queued + 1));
}

TEST_F(AuditServiceTest, StopPastItsDeadlineCancelsAndCountsTheDropped) {
  auto repo = Hooked();
  // Keeps the insert busy until the context it was given is cancelled, so it finishes early only
  // if Stop's deadline reaches the write in progress.
  repo->on_create = [&](const ctx::Context& c) -> Status {
    if (!c.Sleep(30s)) return Fail(c.Err());
    return {};
  };
  auto svc = std::make_shared<auditService>(repo, logger, 1, testing::kProduct, "");
  // One write in progress, nine records queued behind it.
  AT_ASSERT_OK(svc->LogEvent(kCtx, "u", "E", nullptr, "SUCCESS"));
  // The first record must be off the queue and in its insert before the others are logged.
  // Otherwise the writer could take several together and the dropped count would not be nine.
  WaitUntil([&] { return repo->creates.load() == 1; });
  for (int i = 0; i < 9; ++i) AT_ASSERT_OK(svc->LogEvent(kCtx, "u", "E", nullptr, "SUCCESS"));
  auto st = svc->Stop(kCtx.WithTimeout(50ms));
  ASSERT_FALSE(st);
  // Counts the records still queued at the deadline; the one whose insert was cancelled is not
  // among them.
  EXPECT_EQ(st.error()->Error(), "audit queue not drained: 9 records dropped");
  EXPECT_EQ(testing::CountMessage(*sink, "Audit service worker shutting down."), 1);
  EXPECT_TRUE(svc->Stop(kCtx));  // once only
}

class AuditReadingTest : public AuditServiceTest {
 protected:
  void SetUp() override {
    AuditServiceTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before the database is used.
    if (HasFatalFailure()) return;
    repo = Hooked();
    svc = std::make_shared<auditService>(repo, logger, 1, testing::kProduct, "");
    // Inserts straight through the repository, which lets each row have a chosen timestamp and
    // details that do not parse. Empty reference arguments leave the optional columns unset.
    auto put = [&](std::string user, std::string type, std::string result, int minute,
                   std::optional<std::string> details, std::string ref_type = "", std::string ref_id = "") {
      model::AuditLog r;
      r.UserID = std::move(user);
      r.EventType = std::move(type);
      r.Result = std::move(result);
      r.Timestamp = t0 + std::chrono::minutes(minute);
      r.ActionDetails = std::move(details);
      if (!ref_type.empty()) r.RefType = ref_type;
      if (!ref_id.empty()) r.RefID = ref_id;
      AT_ASSERT_OK(repo->Create(kCtx, r));
    };
    // Ids follow insertion order, 1 to 4, and the times rise with them, so newest first means id 4
    // down to 1. The tests below rely on both.
    put("alice", "USER_LOGIN", "SUCCESS", 0, R"({"ip":"10.0.0.1"})");
    put("bob", "USER_LOGIN", "FAILURE", 1, "not json");
    put("bot", "AI_STEP", "SUCCESS", 2, "null", "ai_decision", "trace-1");
    put("bot", "AI_STEP", "SUCCESS", 3, std::nullopt, "ai_decision", "trace-2");
  }

  const Time t0 = *text::ParseRFC3339("2024-05-01T08:00:00Z");
  std::shared_ptr<HookedRepo> repo;
  std::shared_ptr<auditService> svc;
};

TEST_F(AuditReadingTest, ListsNewestFirstWithParsedDetails) {
  AT_ASSERT_OK_AND_ASSIGN(auto all, svc->GetAuditLogs(kCtx, {}, {}, std::nullopt, std::nullopt, 0, 0));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].ID, "4");
  EXPECT_EQ(all[3].ID, "1");
  EXPECT_EQ(all[3].ActionDetails, Json({{"ip", "10.0.0.1"}}));
  // Details that do not parse become null with a warning; one bad row does not fail the whole
  // listing. The text null gives the same result but no warning.
  EXPECT_TRUE(all[2].ActionDetails.is_null());  // unparsable
  EXPECT_TRUE(all[1].ActionDetails.is_null());  // the text null
  EXPECT_EQ(all[1].RefType, "ai_decision");
  EXPECT_EQ(all[3].RefType, "");
  auto warnings = sink->Records();
  // Fatal, because the loop below would pass without checking anything if no such message had been
  // logged.
  ASSERT_EQ(testing::CountMessage(*sink, "Failed to unmarshal action details"), 1);
  for (const auto& w : warnings) {
    if (w.message != "Failed to unmarshal action details") continue;
    ASSERT_EQ(w.attrs.size(), 2u);
    EXPECT_EQ(w.attrs[1].key, "log_id");
    EXPECT_EQ(std::get<int64_t>(w.attrs[1].value), 2);
  }

  // Alice has the same event type and lies in the same time range, so a single row shows that the
  // filters are combined and not alternatives.
  AT_ASSERT_OK_AND_ASSIGN(auto logins, svc->GetAuditLogs(kCtx, {"bob"}, {"USER_LOGIN"}, t0, t0 + 5min, 0, 0));
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].UserID, "bob");

  // Without a trace id, all rows with the ai_decision reference type come back, newest first; with
  // one, only the rows of that trace.
  AT_ASSERT_OK_AND_ASSIGN(auto steps, svc->GetAIDecisions(kCtx, "", 0, 0));
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].RefID, "trace-2");
  AT_ASSERT_OK_AND_ASSIGN(auto one, svc->GetAIDecisions(kCtx, "trace-1", 0, 0));
  ASSERT_EQ(one.size(), 1u);

  auto cancelled = kCtx.WithCancel();
  cancelled.Cancel();
  auto failed = svc->GetAuditLogs(cancelled, {}, {}, std::nullopt, std::nullopt, 0, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->Error(), "failed to get audit logs with filters: context canceled");
  EXPECT_EQ(testing::CountMessage(*sink, "Failed to get audit logs"), 1);
}

TEST_F(AuditReadingTest, SummaryAndExports) {
  // The start is inclusive: Bob's row at exactly t0 + 1min is counted with the two later ones, and
  // only Alice's is left out.
  AT_ASSERT_OK_AND_ASSIGN(auto s, svc->Summary(kCtx, t0 + 1min, std::nullopt));
  EXPECT_EQ(s.Total, 3);
  EXPECT_EQ(s.ByCategory, (std::map<std::string, int64_t>{{"AI_STEP", 2}, {"USER_LOGIN", 1}}));
  // Category and action are both grouped by event type, so the two maps are equal.
  EXPECT_EQ(s.ByAction, s.ByCategory);
  EXPECT_EQ(s.ByStatus, (std::map<std::string, int64_t>{{"FAILURE", 1}, {"SUCCESS", 2}}));
  EXPECT_EQ(json::Write(ToJson(s)),
            R"({"total":3,"by_category":{"AI_STEP":2,"USER_LOGIN":1},"by_action":{"AI_STEP":2,"USER_LOGIN":1},)"
            R"("by_status":{"FAILURE":1,"SUCCESS":2}})");
  AT_ASSERT_OK_AND_ASSIGN(auto none, svc->Summary(kCtx, t0 + 1h, std::nullopt));
  EXPECT_EQ(json::Write(ToJson(none)), R"({"total":0,"by_category":{},"by_action":{},"by_status":{}})");

  auto cancelled = kCtx.WithCancel();
  cancelled.Cancel();
  auto failed = svc->Summary(cancelled, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  // The failure carries a code, a status and a detail text for the client and still wraps its
  // cause, so the check for cancellation below works through it.
  auto q = ierr::AsQuendel(failed.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Code, "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(q->Status, 500);
  EXPECT_EQ(q->Detail, "统计审计事件总数失败");
  EXPECT_TRUE(Is(failed.error(), ctx::ErrCanceled()));

  domain::AuditExportFilter filter;
  filter.Action = "USER_LOGIN";
  AT_ASSERT_OK_AND_ASSIGN(auto csv, svc->ExportCSV(kCtx, filter));
  // The leading newline anchors the match at the start of a row and leaves the header out. Quotes
  // inside a field are doubled, as CSV requires, and details that do not parse are exported as
  // stored.
  EXPECT_TRUE(csv.ends_with("\n2,bob,2024-05-01T08:01:00Z,USER_LOGIN,not json,FAILURE,,,\n"
                            "1,alice,2024-05-01T08:00:00Z,USER_LOGIN,\"{\"\"ip\"\":\"\"10.0.0.1\"\"}\",SUCCESS,,,\n"))
      << csv;
  filter.Limit = 1;
  // The limit keeps the newest match, Bob's. His details do not parse, so the JSON object has no
  // details key, where the CSV shows the raw text; unset references are left out too.
  AT_ASSERT_OK_AND_ASSIGN(auto js, svc->ExportJSON(kCtx, filter));
  EXPECT_EQ(js, "[\n  {\n    \"id\": \"2\",\n    \"user_id\": \"bob\",\n    \"timestamp\": \"2024-05-01T08:01:00Z\",\n"
                "    \"event_type\": \"USER_LOGIN\",\n    \"result\": \"FAILURE\"\n  }\n]");
  auto export_failed = svc->ExportJSON(cancelled, filter);
  ASSERT_FALSE(export_failed);
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(export_failed.error())).Detail, "查询审计事件失败");
}

TEST_F(AuditServiceTest, ProductTableChoice) {
  // Creates the model's default table, which the second and third cases write to.
  AT_ASSERT_OK(db::Migrate<model::AuditLog>(kCtx, db()));
  auto base = repository::NewAuditLogRepository(db());
  // Each case pairs a product and a repository with the table expected to receive the row, and
  // says whether a fallback warning is due. The last repository only forwards calls and cannot
  // switch tables, so its product name has no effect.
  struct Case {
    std::string product;
    std::shared_ptr<repository::AuditLogRepository> repo;
    std::string table;
    bool warned;
  };
  std::vector<Case> cases = {
      {"ostrel", base, "ostrel_audit_log", false},
      {"", base, "audit_log", false},
      {"ostrel", std::make_shared<testing::ForwardingRepo>(base), "audit_log", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product + " -> " + c.table);
    auto l = std::make_shared<log::MemorySink>();
    auto svc = NewAuditServiceForProduct(c.repo, log::Logger(l), 1, c.product, "");
    EXPECT_EQ(svc->ArchiveDir(), "data/archives");
    auto count = [&] { return *db::Count(kCtx, db(), "", {}, {}, db::TableOf<model::AuditLog>().WithName(c.table)); };
    // Two cases write to audit_log, so the check is on the increase and not on a fixed count.
    int64_t before = count();
    AT_ASSERT_OK(svc->LogEvent(kCtx, "u", "E", nullptr, "SUCCESS"));
    AT_ASSERT_OK(svc->Stop(kCtx));
    EXPECT_EQ(count(), before + 1);
    EXPECT_EQ(testing::CountMessage(*l, "审计仓库不支持按产品切换表名，回退默认 audit_log 表"), c.warned ? 1 : 0);
  }
  // Without the last-row capability the row is not linked.
  auto rows = db::Find<model::AuditLog>(kCtx, db(), "", {}, {.order_by = "id"}, db::TableOf<model::AuditLog>());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The first row has a hash that a linked successor would carry, so the empty link in the second
  // shows that it was left unlinked rather than linked to an empty hash.
  EXPECT_NE((*rows)[0].Hash, "");
  EXPECT_EQ((*rows)[1].PrevHash, "");
}

}  // namespace
}  // namespace vantri::audit
