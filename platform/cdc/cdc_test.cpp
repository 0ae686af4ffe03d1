/*
 * Checks change capture from the bottom up: first the pure helpers (name patterns, watcher
 * defaults, value and watermark rules, event ids), then the event bus, then the migration of the
 * two tables. The bus tests publish events and compare three traces: what subscribers received,
 * the rows stored in cdc_events and the records in a memory log sink. The delivery tests add a
 * `work` table and fork children that are killed during a publication, so the parent can see which
 * of work and delivered mark committed. The fixtures that use a bus run AutoMigrate first, because
 * Publish stores into cdc_events.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/cdc/cdc.h"
#include "platform/db/crud.h"
#include "platform/util/uuid.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::cdc {
namespace {

using namespace std::chrono_literals;

// Empty when the error carries no coded record, so a comparison with an expected code fails
// cleanly instead of dereferencing nothing.
std::string Code(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code : "";
}
std::string Detail(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Detail : "";
}

// The two patterns differ in a single dot: "public.orders" passes as a table but not as a column.
// A second dot, or an empty word on either side of the dot, is refused by both.
TEST(Identifiers, MatchThePatterns) {
  struct Case {
    std::string s;
    bool col, table;
  };
  for (const auto& c : std::vector<Case>{{"id", true, true},
                                         {"_a9", true, true},
                                         {"public.orders", false, true},
                                         {"a.b.c", false, false},
                                         {"9abc", false, false},
                                         {"a;drop", false, false},
                                         {"a b", false, false},
                                         {".a", false, false},
                                         {"a.", false, false},
                                         {"", false, false}}) {
    EXPECT_EQ(MatchColIdent(c.s), c.col) << c.s;
    EXPECT_EQ(MatchTableIdent(c.s), c.table) << c.s;
  }
}

// Zero and negative intervals count as unset and become 30, while a positive one below the minimum
// is raised to it: 3 gives 5, but -7 gives 30, not 5. The blank PKCol is trimmed to empty first
// and then becomes "id".
TEST(NormalizeWatcher, FillsDefaultsAndBoundsTheInterval) {
  struct Case {
    int64_t in, out;
  };
  for (auto c : std::vector<Case>{{3, 5}, {0, 30}, {-7, 30}, {5, 5}, {86400, 86400}}) {
    CDCWatcher w{.Name = " n ", .DatasourceID = " 1 ", .Table = " t ", .PKCol = " ", .IntervalSeconds = c.in};
    ASSERT_TRUE(normalizeWatcher(w));
    EXPECT_EQ(w.IntervalSeconds, c.out) << c.in;
    EXPECT_EQ(w.Name, "n");
    EXPECT_EQ(w.DatasourceID, "1");
    EXPECT_EQ(w.Table, "t");
    EXPECT_EQ(w.PKCol, "id");
  }
}

// Each refusal is checked by its full text, since the detail reaches API clients and ends with the
// offending value. The name of three blanks shows that trimming comes before the emptiness check,
// and "s.t" that a watermark column may not take the schema prefix a table may.
TEST(NormalizeWatcher, RefusesBadFields) {
  struct Case {
    CDCWatcher w;
    std::string detail;
  };
  const std::string empty = "name/datasource_id/table_name 均不能为空";
  const std::string table = "table_name 仅允许 [A-Za-z_][A-Za-z0-9_]*（可含 schema. 前缀）: ";
  for (const auto& c : std::vector<Case>{
           {{.Name = "   ", .DatasourceID = "1", .Table = "t"}, empty},
           {{.Name = "n", .DatasourceID = "1", .Table = ""}, empty},
           {{.Name = "n", .DatasourceID = "", .Table = "t"}, empty},
           {{.Name = "n", .DatasourceID = "1", .Table = "a.b.c"}, table + "a.b.c"},
           {{.Name = "n", .DatasourceID = "1", .Table = "1t"}, table + "1t"},
           {{.Name = "n", .DatasourceID = "1", .Table = "t;x"}, table + "t;x"},
           {{.Name = "n", .DatasourceID = "1", .Table = "t", .PKCol = "a-b"}, "pk_col 仅允许 [A-Za-z_][A-Za-z0-9_]*: a-b"},
           {{.Name = "n", .DatasourceID = "1", .Table = "t", .WatermarkCol = "s.t"},
            "watermark_col 仅允许 [A-Za-z_][A-Za-z0-9_]*: s.t"},
       }) {
    // normalizeWatcher edits its argument in place, so it needs a copy of the const table entry.
    CDCWatcher w = c.w;
    auto st = normalizeWatcher(w);
    ASSERT_FALSE(st) << c.detail;
    EXPECT_EQ(Code(st.error()), "CDC_WATCHER_INVALID");
    EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(st.error())).Status, 400);
    EXPECT_EQ(Detail(st.error()), c.detail);
  }
}

// The two conversions are independent: " 42 " keeps its blanks as text yet reads as 42. Decimals
// are cut toward zero, so "-3.9" gives -3 and not -4. Hexadecimal and "Infinity" are not accepted
// as numbers and give 0. The largest uint64 prints in full but reads as -1, the same bits taken as
// signed.
TEST(Values, TextAndIntegerForms) {
  struct Case {
    Json v;
    std::string text;
    int64_t i;
  };
  for (const auto& c : std::vector<Case>{{nullptr, "", 0},
                                         {"abc", "abc", 0},
                                         {" 42 ", " 42 ", 42},
                                         {"3.9", "3.9", 3},
                                         {"-3.9", "-3.9", -3},
                                         {true, "true", 0},
                                         {int64_t{-7}, "-7", -7},
                                         {uint64_t{18446744073709551615ull}, "18446744073709551615", -1},
                                         {2.5, "2.5", 2},
                                         {1e21, "1000000000000000000000", 0},
                                         {-1e19, "-10000000000000000000", 0},
                                         {"1e300", "1e300", 0},
                                         {"-1e19", "-1e19", 0},
                                         {"0x10", "0x10", 0},
                                         {"Infinity", "Infinity", 0}}) {
    EXPECT_EQ(valueToString(c.v), c.text) << c.v.dump();
    // Past the int64 range is 0, never an undefined cast.
    EXPECT_EQ(toInt64(c.v), c.i) << c.v.dump();
  }
}

// In the first case the folded match at position 0 must lose to the exact one at position 1; a
// single pass that ignored letter case would return 0.
TEST(Values, ColumnIndexPrefersExactThenFoldedNames) {
  EXPECT_EQ(columnIndex({"CDC_CNT", "cdc_cnt"}, "cdc_cnt"), 1u);
  EXPECT_EQ(columnIndex({"x", "CDC_CNT"}, "cdc_cnt"), 1u);
  EXPECT_EQ(columnIndex({"x"}, "cdc_cnt"), std::nullopt);
}

// Each pair separates one comparison rule from the next. Byte order would put "10" before "9", and
// would put the 10:00+08:00 text after 03:00Z although it is the earlier instant. A time with a
// blank instead of "T" is not RFC 3339, so it falls to bytes, as does "9" against "a", where just
// one side is a number.
TEST(Watermark, AdvanceIsComparedByType) {
  struct Case {
    std::string saved, cur;
    bool advanced;
  };
  for (const auto& c : std::vector<Case>{
           {"9", "10", true},    // numbers, not texts
           {"10", "9", false},
           {"2.5", "10", true},
           {"10", "10", false},
           {"2024-01-01T10:00:00+08:00", "2024-01-01T03:00:00Z", true},  // 02:00Z vs 03:00Z
           {"2024-01-01T03:00:00Z", "2024-01-01T10:00:00+08:00", false},
           {"2024-01-01 10:00:00", "2024-01-01 10:00:01", true},  // bytes
           {"b", "a", false},
           {"9", "a", true},
       }) {
    EXPECT_EQ(watermarkAdvanced(c.saved, c.cur), c.advanced) << c.saved << " -> " << c.cur;
  }
}

// Text that is not JSON comes back as a JSON string, so a listing can still show it.
TEST(EventPayload, RendersStoredText) {
  EXPECT_EQ(eventPayloadJSON("  "), Json(nullptr));
  EXPECT_EQ(eventPayloadJSON(R"( {"count":3} )"), Json({{"count", 3}}));
  EXPECT_EQ(eventPayloadJSON("not json"), Json("not json"));

  CDCEvent e{.ID = "e", .WatcherID = "w", .ChangeType = "insert", .PKValue = "7", .Payload = ""};
  // The .75 is there to show that the listing drops fractions of a second.
  e.OccurredAt = *text::ParseRFC3339("2024-05-01T10:00:00.75Z");
  Json r = newEventResponse(e);
  EXPECT_EQ(r["occurred_at"], "2024-05-01T10:00:00Z");
  // Two kinds of missing time render differently: an unset optional is null, while the zero
  // CreatedAt is an empty string.
  EXPECT_EQ(r["delivered_at"], nullptr);
  EXPECT_EQ(r["created_at"], "");
  EXPECT_EQ(r["payload"], nullptr);
  e.DeliveredAt = e.OccurredAt;
  EXPECT_EQ(newEventResponse(e)["delivered_at"], "2024-05-01T10:00:00Z");
}

// The leading :: is needed: inside vantri, plain `testing` means vantri::testing, where TempSQLite
// lives. `sink` must stay declared before `logger`, whose initializer copies it.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = testing::TempSQLite();
    ASSERT_TRUE(t);
    tdb.emplace(std::move(*t));
    ASSERT_TRUE(AutoMigrate(ctx, tdb->db()));
  }
  // An empty condition selects all rows. A failed query is recorded as a test failure and yields
  // an empty list, so callers can go on to their own checks.
  std::vector<CDCEvent> Stored() {
    auto evs = db::Find<CDCEvent>(ctx, tdb->db(), "");
    EXPECT_TRUE(evs);
    return evs ? *evs : std::vector<CDCEvent>{};
  }
  ctx::Context ctx = ctx::Background();
  std::optional<testing::TestDB> tdb;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{sink};
};

// Publish fills in what the caller left out: a 36-character id, the type "snapshot" and the time.
// With nobody subscribed the row keeps a null DeliveredAt, which tells it apart from an event that
// was handed to someone.
TEST_F(BusTest, CompletesAndStoresAnEventWithoutSubscribers) {
  EventBus bus(tdb->db(), logger);
  Time before = text::Now();
  bus.Publish({.WatcherID = "w1", .PKValue = "5", .Payload = "{}"});
  auto evs = Stored();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].ID.size(), 36u);
  EXPECT_EQ(evs[0].ChangeType, "snapshot");
  EXPECT_EQ(evs[0].WatcherID, "w1");
  EXPECT_EQ(evs[0].PKValue, "5");
  // The millisecond of slack accepts a stored time that lost its finer digits and so reads
  // slightly earlier than `before`.
  EXPECT_GE(evs[0].OccurredAt, before - 1ms);
  EXPECT_FALSE(evs[0].DeliveredAt);
  EXPECT_FALSE(text::IsZero(evs[0].CreatedAt));
}

// The throwing subscriber is registered first, so the second one is reached only if the bus
// catches the exception. Delivered means that the subscribers were called, not that they
// succeeded: A's event is marked in spite of the throw.
TEST_F(BusTest, AnAbortingSubscriberIsLoggedAndTheNextStillCalled) {
  EventBus bus(tdb->db(), logger);
  std::vector<std::string> seen_a, seen_b;
  bus.Subscribe("A", [](const Event&) { throw std::runtime_error("boom"); });
  auto cancel = bus.Subscribe("A", [&](const Event& e) { seen_a.push_back(e.PKValue); });
  bus.Subscribe("B", [&](const Event& e) { seen_b.push_back(e.PKValue); });
  bus.Publish({.ID = "e1", .WatcherID = "A", .ChangeType = "insert", .PKValue = "1"});
  bus.Publish({.ID = "e2", .WatcherID = "B", .ChangeType = "insert", .PKValue = "2"});
  EXPECT_EQ(seen_a, std::vector<std::string>{"1"});
  EXPECT_EQ(seen_b, std::vector<std::string>{"2"});
  for (const auto& e : Stored()) EXPECT_TRUE(e.DeliveredAt) << e.ID;
  bool logged = false;
  for (const auto& r : sink->Records())
    if (r.message == "CDC 订阅回调 panic" && log::FormatRecord(r).find("panic=boom") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);

  cancel();
  // The throwing subscriber is still registered for A, so the next event does go out; seen_a stays
  // at one entry because its own registration is gone.
  cancel();  // a second call removes nothing more
  bus.Publish({.WatcherID = "A", .PKValue = "3"});
  EXPECT_EQ(seen_a.size(), 1u);
}

// Calling an empty std::function throws std::bad_function_call, which would be logged like other
// exceptions; the empty log shows that it is never called. It still counts as a subscriber, so the
// event is marked delivered.
TEST_F(BusTest, ASubscriberWithoutAFunctionReceivesAndDoesNothing) {
  EventBus bus(tdb->db(), logger);
  bus.Subscribe("A", nullptr);
  bus.Publish({.ID = "e1", .WatcherID = "A", .PKValue = "1"});
  auto evs = Stored();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_TRUE(evs[0].DeliveredAt);
  // Lines()[0] is evaluated only when the expectation fails, that is, when there is at least one
  // record to index.
  EXPECT_TRUE(sink->Records().empty()) << sink->Lines()[0];
}

// Dropping the table makes the insert fail while the database itself stays usable. The subscriber
// must still get the event, at the price of no stored trace of it.
TEST_F(BusTest, AFailedInsertIsLoggedAndDeliveryGoesOn) {
  ASSERT_TRUE(tdb->db().Exec(ctx, "DROP TABLE cdc_events"));
  EventBus bus(tdb->db(), logger);
  int calls = 0;
  bus.Subscribe("A", [&](const Event&) { ++calls; });
  bus.Publish({.WatcherID = "A"});
  EXPECT_EQ(calls, 1);
  bool logged = false;
  for (const auto& r : sink->Records()) logged |= r.message == "CDC 事件落表失败";
  EXPECT_TRUE(logged);
}

// This is what a poll repeated after a crash looks like to the bus. The duplicate key is expected
// there, so it must not show up as an error in the log.
TEST_F(BusTest, AnIdPublishedAgainIsDeliveredAgainAndStoredOnce) {
  EventBus bus(tdb->db(), logger);
  int calls = 0;
  bus.Subscribe("A", [&](const Event&) { ++calls; });
  bus.Publish({.ID = "e1", .WatcherID = "A", .ChangeType = "insert", .PKValue = "1"});
  bus.Publish({.ID = "e1", .WatcherID = "A", .ChangeType = "insert", .PKValue = "1"});
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Stored().size(), 1u);
  for (const auto& r : sink->Records()) EXPECT_NE(r.level, log::Level::Error) << log::FormatRecord(r);
}

// Equal parts must give equal ids, or a repeated poll could not be recognised. The pair "1","10"
// against "11","0" joins to the same "110", so the parts have to be kept apart before they are
// hashed.
TEST(EventIDs, DependOnEveryPart) {
  const std::string base = EventID("w", 3, "t", "update", "1", "10");
  EXPECT_EQ(base, EventID("w", 3, "t", "update", "1", "10"));
  EXPECT_TRUE(util::ParseUUID(base)) << base;
  for (const auto& other :
       {EventID("w2", 3, "t", "update", "1", "10"), EventID("w", 4, "t", "update", "1", "10"),
        EventID("w", 3, "t2", "update", "1", "10"), EventID("w", 3, "t", "insert", "1", "10"),
        EventID("w", 3, "t", "update", "2", "10"), EventID("w", 3, "t", "update", "1", "11"),
        EventID("w", 3, "t", "update", "11", "0"), EventID("w", 3, "t", "update", "1", "")})
    EXPECT_NE(other, base);
}

// Defaults are filled in before delivery and do not depend on storage, so a subscriber sees a
// complete event here too.
TEST(Bus, WithoutADatabaseDeliversOnly) {
  EventBus bus;
  Event got;
  bus.Subscribe("A", [&](const Event& e) { got = e; });
  bus.Publish({.WatcherID = "A", .WatcherName = "n", .TableName = "t"});
  EXPECT_EQ(got.ChangeType, "snapshot");
  EXPECT_FALSE(got.ID.empty());
  EXPECT_FALSE(text::IsZero(got.OccurredAt));
  EXPECT_EQ(got.WatcherName, "n");
}

// Subscribers whose work is one transaction, over every dialect: the
// delivered mark commits with the last subscriber's work and with nothing
// else, so a process killed (SIGKILL) anywhere leaves the mark exactly where
// the work committed.
class DeliveryTest : public testing::DialectTest {
 protected:
  // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
  // checked here before `db` is used.
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE work (id varchar(64) PRIMARY KEY)"));
  }
  // Takes a Session, so the insert joins whatever transaction it is handed. The event id is the
  // primary key, so doing the work twice for one event would fail.
  static Status Work(const ctx::Context& c, const db::Session& s, const Event& e) {
    VT_CHECK(s.Exec(c, "INSERT INTO work (id) VALUES (?)", {e.ID}));
    return {};
  }
  // Compares the count as text, which spares the test from knowing the type each dialect returns
  // for COUNT.
  bool WorkDone(const std::string& id) {
    auto r = db.QueryRow(ctx, "SELECT COUNT(*) FROM work WHERE id = ?", {id});
    EXPECT_TRUE(r);
    return r && db::ToText((*r)[0]).value_or("") == "1";
  }
  std::optional<CDCEvent> Stored(const std::string& id) {
    auto e = db::First<CDCEvent>(ctx, db, "id = ?", {id});
    EXPECT_TRUE(e);
    return e ? *e : std::nullopt;
  }
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_{sink_};
};

TEST_P(DeliveryTest, AKilledProcessLeavesTheMarkWithTheWork) {
  // Subscribes on the child's bus; `own` is the bus's database, `other` a
  // second handle on the same database.
  using Setup = std::function<void(EventBus&, const db::Database& own, const db::Database& other)>;
  // SIGKILL cannot be caught, so no destructor, rollback or later bus step runs in the child; the
  // database keeps just what had committed.
  auto kill = [] { ::raise(SIGKILL); };
  struct Case {
    std::string name;
    Setup setup;
    bool work, delivered;
  } cases[] = {
      {"killed after its transaction",
       [&](EventBus& bus, const db::Database& own, const db::Database&) {
         // The sole subscriber is also the last one, on the bus's own handle, so the mark goes in
         // with the work. The kill fires only if the commit succeeded; otherwise the child runs on
         // to exit code 3.
         bus.SubscribeDelivery("w", [&](const Event& e, Delivery& d) {
           if (d.Transaction(ctx, own, [&](db::Tx& tx) { return Work(ctx, tx, e); })) kill();
         });
       },
       true, true},
      {"killed inside its transaction",
       [&](EventBus& bus, const db::Database& own, const db::Database&) {
         bus.SubscribeDelivery("w", [&](const Event& e, Delivery& d) {
           (void)d.Transaction(ctx, own, [&](db::Tx& tx) -> Status {
             // The insert has run but not committed, so the database discards it when the
             // connection dies, and the mark with it.
             if (Work(ctx, tx, e)) kill();
             return {};
           });
         });
       },
       false, false},
      {"killed in a later subscriber",
       [&](EventBus& bus, const db::Database& own, const db::Database&) {
         // Registered first, this one is not the last called, so its Transaction is a plain one.
         // The bus would mark the event after the second subscriber, which dies before that.
         bus.SubscribeDelivery("w", [&](const Event& e, Delivery& d) {
           (void)d.Transaction(ctx, own, [&](db::Tx& tx) { return Work(ctx, tx, e); });
         });
         bus.Subscribe("w", [&](const Event&) { kill(); });
       },
       true, false},
      {"killed after a transaction on another handle",
       [&](EventBus& bus, const db::Database&, const db::Database& other) {
         // Same database but another handle and pool, so the mark stays out of this transaction.
         // The child dies after the work commits and before the bus writes its own mark.
         bus.SubscribeDelivery("w", [&](const Event& e, Delivery& d) {
           if (d.Transaction(ctx, other, [&](db::Tx& tx) { return Work(ctx, tx, e); })) kill();
         });
       },
       true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "e-" + std::to_string(n++);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which skips exit handlers and static destructors inherited
    // from the parent; those could disturb connections both processes share. Code 2 means that a
    // handle did not open, 3 that Publish returned without the kill.
    if (pid == 0) {
      // The child's own connections: none of the parent's is used here.
      auto own = db::Database::Open(test_db().url());
      auto other = db::Database::Open(test_db().url());
      if (!own || !other) ::_exit(2);
      EventBus bus(*own);
      c.setup(bus, *own, *other);
      bus.Publish({.ID = id, .WatcherID = "w", .ChangeType = "insert", .PKValue = "1"});
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid) << c.name;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name << ": status " << status;
    // The row is inserted before any subscriber is called, so it exists in every case, whatever
    // happened to the work.
    auto e = Stored(id);
    ASSERT_TRUE(e) << c.name;  // the event itself is never lost
    EXPECT_EQ(WorkDone(id), c.work) << c.name;
    EXPECT_EQ(e->DeliveredAt.has_value(), c.delivered) << c.name;
  }
}

// The callback swallows the failure, so the bus sees an ordinary return and marks the event
// itself. `marked` starts out as the opposite of the expected value, so a callback that never ran
// would be noticed.
TEST_P(DeliveryTest, WorkThatDoesNotCommitIsMarkedByTheBus) {
  EventBus bus(db, logger_);
  bool marked = true;
  bus.SubscribeDelivery("w", [&](const Event& e, Delivery& d) {
    auto st = d.Transaction(ctx, db, [&](db::Tx& tx) -> Status {
      VT_CHECK(Work(ctx, tx, e));
      return Fail(NewError("changed"));
    });
    EXPECT_FALSE(st);
    marked = d.Marked();
  });
  bus.Publish({.ID = "e-1", .WatcherID = "w"});
  EXPECT_FALSE(marked);
  EXPECT_FALSE(WorkDone("e-1"));
  auto e = Stored("e-1");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->DeliveredAt);

  // Marked in the work's transaction: once, and nothing logged.
  bus.SubscribeDelivery("w2", [&](const Event& e, Delivery& d) {
    EXPECT_TRUE(d.Transaction(ctx, db, [&](db::Tx& tx) { return Work(ctx, tx, e); }));
    marked = d.Marked();
  });
  bus.Publish({.ID = "e-2", .WatcherID = "w2"});
  EXPECT_TRUE(marked);
  EXPECT_TRUE(WorkDone("e-2"));
  e = Stored("e-2");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->DeliveredAt);
  for (const auto& r : sink_->Records()) EXPECT_NE(r.level, log::Level::Error) << log::FormatRecord(r);
}

// TEST_P bodies run only when instantiated; this line repeats them for the dialects.
VT_INSTANTIATE_DIALECTS(DeliveryTest);

class MigrateTest : public testing::DialectTest {};

// The second AutoMigrate runs over finished tables and has to succeed without changing them, as at
// every restart.
TEST_P(MigrateTest, CreatesBothTablesTwice) {
  ASSERT_TRUE(AutoMigrate(ctx, db));
  ASSERT_TRUE(AutoMigrate(ctx, db));
  CDCWatcher w{.ID = "w1", .Name = "n", .DatasourceID = "1", .Table = "t"};
  ASSERT_TRUE(db::Insert(ctx, db, w));
  // A different id with the same name, so the refusal can come only from the unique name.
  CDCWatcher dup{.ID = "w2", .Name = "n", .DatasourceID = "1", .Table = "t"};
  EXPECT_FALSE(db::Insert(ctx, db, dup));  // unique name
  auto got = db::First<CDCWatcher>(ctx, db, "id = ?", {"w1"});
  ASSERT_TRUE(got && *got);
  Json j = ToJson(**got);
  EXPECT_EQ(j["last_count"], nullptr);
  EXPECT_EQ(j["last_watermark"], nullptr);
  EXPECT_EQ(j["pk_col"], "id");
  EXPECT_EQ(j["interval_seconds"], 30);
  EXPECT_EQ(j["enabled"], true);
  // Checks the keys in the order they were written, which clients see. poll_generation is absent
  // on purpose: it is internal to the poller.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(text::Join(keys, ","),
            "id,name,datasource_id,table_name,watermark_col,pk_col,interval_seconds,last_count,last_watermark,"
            "enabled,created_at,updated_at");
}

// Dropping the column rebuilds the older layout around a row that already has a baseline.
// Migrating again must add the column with 0 for that row and keep its LastCount of 4, or the next
// poll would start from no baseline.
TEST_P(MigrateTest, AnEarlierWatcherTableGainsThePollGeneration) {
  ASSERT_TRUE(AutoMigrate(ctx, db));
  CDCWatcher w{.ID = "w1", .Name = "n", .DatasourceID = "1", .Table = "t", .LastCount = 4};
  ASSERT_TRUE(db::Insert(ctx, db, w));
  ASSERT_TRUE(db.Exec(ctx, "ALTER TABLE cdc_watchers DROP COLUMN poll_generation"));
  ASSERT_TRUE(AutoMigrate(ctx, db));
  auto got = db::First<CDCWatcher>(ctx, db, "id = ?", {"w1"});
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->PollGeneration, 0);
  EXPECT_EQ((*got)->LastCount, 4);
}

VT_INSTANTIATE_DIALECTS(MigrateTest);

}  // namespace
}  // namespace vantri::cdc
