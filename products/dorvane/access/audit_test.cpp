/*
 * Checks the audit helpers as plain functions and AuditService against a migrated database, with
 * the service tests parameterised by dialect. Each service test builds its own service, records
 * entries and calls Stop, which returns success only once the pending count is zero; row counts
 * taken after it therefore need no further waiting. Two tests hold the database from a second
 * thread, using a promise to say the hold is in place and an atomic flag to end it. Those two
 * depend on one dialect's locking and skip on the others.
 */
#include "products/dorvane/access/audit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "products/dorvane/access/access.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::dorvane::access {
namespace {

using vantri::testing::Must;
using namespace std::chrono_literals;

// Needs no database: these helpers depend on their arguments alone.
TEST(AuditHelpersTest, ResultResourceMessageAndContentType) {
  for (auto [status, want] : {std::pair{401, "denied"}, {403, "denied"}, {404, "failure"}, {422, "failure"},
                              {500, "failure"}, {204, "success"}, {302, "success"}})
    EXPECT_EQ(auditResultForStatus(status), want) << status;
  for (auto [path, want] : {std::pair{"/api/v1/projects/3/members", "projects"}, {"/api/v1/users", "users"},
                            {"/health", "other"}, {"/nowhere", "other"}})
    EXPECT_EQ(auditResourceType(path), want) << path;
  EXPECT_EQ(auditErrorMessageFromBody(404, R"({"code":40401,"message":"  gone  "})"), "gone");
  // An empty message counts as no message, so the status text is used, as it is for a body that is
  // not JSON or a message that is not a string.
  EXPECT_EQ(auditErrorMessageFromBody(404, R"({"message":"" })"), "HTTP 404");
  EXPECT_EQ(auditErrorMessageFromBody(500, "plain text"), "HTTP 500");
  EXPECT_EQ(auditErrorMessageFromBody(500, R"({"message":5})"), "HTTP 500");
  std::string long_message;
  // Each of the 210 characters takes three bytes in UTF-8. The limit counts code points, so the
  // cut falls after 200 of them, at byte 600 of 630, and never inside a character.
  for (int i = 0; i < 210; ++i) long_message += "中";
  const std::string cut = auditErrorMessageFromBody(404, Json{{"message", long_message}}.dump());
  EXPECT_EQ(cut, long_message.substr(0, 600) + "...");
  // The type is lower-cased, cut at the semicolon and matched by prefix, which is why
  // "application/jsonx" passes as "application/json" does.
  for (auto [type, want] : {std::pair{"APPLICATION/JSON; charset=utf-8", true}, {"application/jsonx", true},
                            {"multipart/form-data; boundary=x", false}, {"", false}, {"text/yaml", true}})
    EXPECT_EQ(isAuditableContentType(type), want) << type;
}

class AuditServiceTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip in the base SetUp returns from that function only, so the migration has to be passed
    // over here as well.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::Migrate<DorvaneAuditLog>(ctx, db));
  }
  // Leaves Timestamp at zero, so Record stamps the entry with the current time.
  DorvaneAuditLog Entry(std::string action, std::string result) {
    DorvaneAuditLog e;
    e.Action = std::move(action);
    e.Result = std::move(result);
    e.Method = "GET";
    return e;
  }
};

TEST_P(AuditServiceTest, StopWritesEveryQueuedEntryAndOverlongValuesFit) {
  auto audit = NewAuditService(db, std::nullopt, 2);
  for (int i = 0; i < 1500; ++i) audit->Record(ctx, Entry("GET /a", "success"));  // past the queue: written inline
  DorvaneAuditLog wide = Entry(std::string(100, 'x'), "success");
  wide.Path = std::string(600, 'p');
  wide.Username = std::string(70, 'n');
  for (int i = 0; i < 30; ++i) wide.UserAgent += "浏览器";  // 90 characters, 270 bytes
  audit->Record(ctx, wide);
  ASSERT_TRUE(audit->Stop(ctx.WithTimeout(30s)));
  // The 1500 plain entries and the wide one: the count holds whichever of them were queued and
  // whichever the caller wrote itself.
  EXPECT_EQ(Must(db::Count<DorvaneAuditLog>(ctx, db, "")), 1501);
  // The plain entries have an empty path, so this condition finds the wide one alone.
  auto stored = Must(db::First<DorvaneAuditLog>(ctx, db, "path <> ?", {""}));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Path.size(), 512u);
  EXPECT_EQ(stored->Action.size(), 64u);
  EXPECT_EQ(stored->Username.size(), 64u);
  // The column is 256 wide in characters. At 90 characters the text is kept whole, though its 270
  // bytes would be too long if bytes were counted.
  EXPECT_EQ(stored->UserAgent, wide.UserAgent);
  // Recording after the stop still leaves the row.
  audit->Record(ctx, Entry("GET /late", "success"));
  // No wait is needed: once stopped, Record skips the queue and writes before it returns.
  EXPECT_EQ(Must(db::Count<DorvaneAuditLog>(ctx, db, "action = ?", {"GET /late"})), 1);
}

// A caller that finds the queue full writes the oldest queued entries with
// its own, in one transaction: its row follows a batch of them, where a row
// written alone would come before the whole queue.
TEST_P(AuditServiceTest, AFullQueueIsWrittenByTheCallerInBatches) {
  if (dialect() != db::Dialect::SQLite) GTEST_SKIP() << "holds the one writer connection of SQLite";
  auto audit = NewAuditService(db, std::nullopt, 1);
  std::promise<void> held;
  std::atomic<bool> release{false};
  std::thread holder([&] {
    (void)db.Transaction(ctx, [&](db::Tx&) -> Status {
      // Signalled inside the transaction, so the test goes on only when the writer is already
      // taken.
      held.set_value();
      while (!release.load()) std::this_thread::sleep_for(5ms);
      return {};
    });
  });
  held.get_future().wait();
  // The worker takes the first entry and waits for the writer; the queue
  // fills behind it.
  audit->Record(ctx, Entry("GET /first", "success"));
  // Time for the worker to take the first entry alone. Were it still queued, the loop below would
  // overflow by one and block this thread on the held writer.
  std::this_thread::sleep_for(200ms);
  for (size_t i = 0; i < AuditService::kQueueCapacity; ++i) audit->Record(ctx, Entry("GET /queued", "success"));
  // On a thread of its own, since this call finds the queue full and waits in its insert until the
  // holder lets go.
  std::thread full([&] { audit->Record(ctx, Entry("GET /full", "success")); });
  std::this_thread::sleep_for(300ms);
  release = true;
  holder.join();
  full.join();
  ASSERT_TRUE(audit->Stop(ctx.WithTimeout(30s)));
  // The full queue plus "GET /first" and "GET /full".
  EXPECT_EQ(Must(db::Count<DorvaneAuditLog>(ctx, db, "")), int64_t(AuditService::kQueueCapacity) + 2);
  auto own = Must(db::First<DorvaneAuditLog>(ctx, db, "action = ?", {"GET /full"}));
  ASSERT_TRUE(own.has_value());
  // The caller takes up to kBatch - 1 = 511 queued entries and appends its own last, so at least
  // that many have smaller ids. The worker may get further batches in before it, hence no exact
  // count.
  EXPECT_GE(Must(db::Count<DorvaneAuditLog>(ctx, db, "action = ? AND id < ?", {"GET /queued", own->ID})), 511);
}

// An insert that the database holds up does not hold the stop past its
// deadline: the stop reports what it could not write.
TEST_P(AuditServiceTest, StopKeepsItsDeadlineWhileAnInsertHangs) {
  if (dialect() != db::Dialect::Postgres) GTEST_SKIP() << "needs a table lock that waits without end";
  auto audit = NewAuditService(db, std::nullopt, 1);
  // One row first, so that the worker's statement is prepared and the held
  // insert waits in its run, where a cancel reaches it.
  audit->Record(ctx, Entry("GET /first", "success"));
  // Polls for up to 10 s (1000 times 10 ms) until the worker has written the row.
  for (int i = 0; i < 1000 && Must(db::Count<DorvaneAuditLog>(ctx, db, "")) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Must(db::Count<DorvaneAuditLog>(ctx, db, "")), 1);
  // A second Database, so that the lock belongs to a session other than the worker's.
  auto other = Must(db::Database::Open(test_db().url()));
  std::promise<void> locked;
  std::atomic<bool> release{false}, gave_up{false};
  std::thread holder([&] {
    (void)other.Transaction(ctx, [&](db::Tx& tx) -> Status {
      VT_CHECK(tx.Exec(ctx, "LOCK TABLE dorvane_audit_logs IN ACCESS EXCLUSIVE MODE"));
      locked.set_value();
      // Given up after 20 s, so that a stop without a deadline still ends.
      for (int i = 0; i < 2000 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
      gave_up = !release.load();
      return {};
    });
  });
  locked.get_future().wait();
  audit->Record(ctx, Entry("GET /held", "success"));
  // The held entry stays pending, so Stop runs into its 500 ms limit, cancels the workers' context
  // and joins them before it returns the failure.
  auto st = audit->Stop(ctx.WithTimeout(500ms));
  // False would mean the holder's 20 s ran out first, and then the stop would prove nothing about
  // its deadline.
  const bool lock_still_held = !gave_up.load();
  release = true;
  holder.join();
  EXPECT_FALSE(st);
  EXPECT_TRUE(lock_still_held);
}

// Bytes a database refuses in text (invalid UTF-8, NUL) never cost a row,
// neither its own nor those written in the same batch.
TEST_P(AuditServiceTest, RowsWithBadBytesAreKept) {
  auto audit = NewAuditService(db, std::nullopt, 1);
  for (int i = 0; i < 20; ++i) {
    auto e = Entry("GET /ok", "success");
    if (i == 7) {
      // Length 7 takes in the inner NUL and the literal's closing one; both are dropped later. The
      // literal is split because "b" would otherwise be read as part of the hex escape.
      e.RequestBody = std::string("a\xff\xfe" "b\0c", 7);
      e.UserAgent = "x\xc3";
    }
    audit->Record(ctx, e);
  }
  ASSERT_TRUE(audit->Stop(ctx.WithTimeout(10s)));
  EXPECT_EQ(Must(db::Count<DorvaneAuditLog>(ctx, db, "action = ?", {"GET /ok"})), 20);
  auto odd = Must(db::First<DorvaneAuditLog>(ctx, db, "request_body <> ?", {""}));
  ASSERT_TRUE(odd.has_value());
  // Each of the two bad bytes becomes its own U+FFFD, and "b" and "c" close up where the NUL was.
  EXPECT_EQ(odd->RequestBody, "a\xef\xbf\xbd\xef\xbf\xbd" "bc");
  // A lead byte with nothing after it is replaced in the same way.
  EXPECT_EQ(odd->UserAgent, "x\xef\xbf\xbd");
}

TEST_P(AuditServiceTest, ListAndSummaryUnderAFilter) {
  auto audit = NewAuditService(db, std::nullopt, 1);
  for (const auto& [action, result] : {std::pair{"GET /a", "success"}, {"GET /a", "denied"}, {"POST /b", "success"}}) {
    auto e = Entry(action, result);
    e.ProjectID = 7;
    audit->Record(ctx, e);
  }
  auto old = Entry("GET /a", "success");
  // A timestamp already set is kept by Record, which puts this row outside the last 24 hours. Its
  // project id stays 0, so the filter on project 7 leaves it out too.
  old.Timestamp = std::chrono::system_clock::now() - 48h;
  audit->Record(ctx, old);
  ASSERT_TRUE(audit->Stop(ctx.WithTimeout(10s)));

  auto svc = NewAccessService(db, nullptr);
  auto summary = Must(svc->AuditSummaryOf(ctx, {}));
  EXPECT_EQ(summary.Total, 4);
  EXPECT_EQ(summary.Last24h, 3);
  EXPECT_EQ(summary.ByResult["success"], 3);
  // Two recent rows, one of them denied, and the old one: the action count does not look at result
  // or age.
  EXPECT_EQ(summary.ByAction["GET /a"], 3);
  auto scoped = Must(svc->AuditSummaryOf(ctx, {.ProjectID = 7}));
  EXPECT_EQ(scoped.Total, 3);
  auto none = Must(svc->AuditSummaryOf(ctx, {.Action = "DELETE /x"}));
  EXPECT_EQ(ToJson(none).dump(), R"({"by_action":{},"by_result":{},"last_24h":0,"total":0})");

  auto page = Must(svc->ListAuditLogs(ctx, {.Result = "success"}, 1, 1000));
  EXPECT_EQ(page.total, 3);
  EXPECT_EQ(page.items.size(), 3u);
  // Four rows in pages of three leave one for page 2. It must be the row that ends a single page
  // of four, so the order may not depend on the page size.
  auto second = Must(svc->ListAuditLogs(ctx, {}, 2, 3));
  ASSERT_EQ(second.items.size(), 1u);
  EXPECT_EQ(second.items[0].ID, Must(svc->ListAuditLogs(ctx, {}, 1, 4)).items.back().ID);
}

VT_INSTANTIATE_DIALECTS(AuditServiceTest);

}  // namespace
}  // namespace vantri::dorvane::access
