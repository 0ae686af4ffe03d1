// Rules on the change-capture bus over every dialect: one delivery per
// (rule, event), the count raised by the database, subscriptions that
// follow the stored rule, write-backs as the stored creator, in-app
// notifications, and the test operation.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/connector/connector_testing.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/notify/notify.h"
#include "products/caldrin/stream/stream.h"
#include "products/caldrin/workflow/model.h"
#include "testing/testdb.h"

namespace vantri::caldrin::stream {
namespace {

// An executor answer with a response of that status.
writepath::Outcome Answer(std::string status, std::string code = "", Error err = nullptr) {
  writepath::ExecuteResponse r;
  r.Status = std::move(status);
  r.ErrorCode = std::move(code);
  writepath::Outcome out;
  // An error can travel beside a filled response, as in the "forbidden" case below, so a test can
  // check which of the two ends up in the delivery's error text.
  out.Response = std::move(r);
  out.Err = std::move(err);
  return out;
}

// Keeps each request and answers with whatever next holds at that moment. The vector has no lock,
// so a test that publishes from several threads must bring its own executor.
class fakeExecutor final : public WritepathExecutor {
 public:
  writepath::Outcome Execute(const ctx::Context&, writepath::ExecuteRequest req) override {
    seen.push_back(req);
    return next;
  }
  std::vector<writepath::ExecuteRequest> seen;
  writepath::Outcome next = Answer("success");
};

// Runs once per database dialect. The bus made in SetUp is built without a database, so it stores
// no events. The tests read the tables directly after Publish returns, so they rely on a delivery
// being finished by then.
class StreamService : public testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skipped or failed base SetUp only returns to here; without this check the migrations would
    // run against a database that was never set up.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    ASSERT_TRUE(workflow::AutoMigrate(ctx, db));
    bus = std::make_shared<cdc::EventBus>();
    svc = std::make_shared<Service>(db, bus, log::Logger(), crypto::DeriveMasterKey("k"));
    svc->SetWritepathExecutor(exec);
    // The creator "gone" stands for a user who no longer exists. Each other creator resolves to a
    // name derived from the id, so "u1" becomes "name-of-u1" and a test can tell the resolver's
    // answer from the raw id.
    svc->SetWritebackIdentityResolver([this](const ctx::Context&, const StreamRule& r) -> Result<WritebackIdentity> {
      if (r.CreatedBy == "gone") return Fail(NewError("流规则创建者 \"gone\" 已不存在"));
      return WritebackIdentity{r.CreatedBy, "name-of-" + r.CreatedBy};
    });
  }

  // A failed creation is recorded without stopping the test, and the caller then gets a rule with
  // an empty ID. Tests that expect a refusal call CreateRule themselves.
  StreamRule Rule(CreateRuleRequest req, const std::string& creator = "u1") {
    auto r = svc->CreateRule(ctx, req, creator);
    EXPECT_TRUE(r) << ErrorText(r.error());
    return r ? *r : StreamRule{};
  }
  // The padded name shows that names are stored trimmed. The qty of 98765432109876543210 is above
  // the largest unsigned 64-bit value, 18446744073709551615, so it survives only where numbers are
  // kept as exact text.
  static CreateRuleRequest Writeback(const std::string& watcher, std::string condition = "") {
    return {.name = " wb ",
            .watcher_id = watcher,
            .condition = std::move(condition),
            .action_type = "writeback",
            .action_config = R"({"action_name":"restock","object_type_id":4,"params":{"qty":98765432109876543210,"product_id":7,"price":12.5}})"};
  }
  // Reads the table instead of calling ListDeliveries, so it also works for a rule that has been
  // deleted.
  std::vector<StreamDelivery> Deliveries(const std::string& rule) {
    auto d = db::Find<StreamDelivery>(ctx, db, "rule_id = ?", {rule});
    EXPECT_TRUE(d);
    return d ? *d : std::vector<StreamDelivery>{};
  }
  // A rule that cannot be read gives -1, which no test can mistake for a rule that has not fired
  // yet.
  int64_t FireCount(const std::string& rule) {
    auto r = svc->GetRule(ctx, rule);
    return r ? r->FireCount : -1;
  }

  std::shared_ptr<cdc::EventBus> bus;
  std::shared_ptr<Service> svc;
  std::shared_ptr<fakeExecutor> exec = std::make_shared<fakeExecutor>();
};

TEST_P(StreamService, OneDeliveryPerRuleAndEvent) {
  auto rule = Rule(Writeback("w1"));
  EXPECT_EQ(rule.Name, "wb");
  cdc::Event e{.ID = "ev-1", .WatcherID = "w1", .PKValue = "3"};
  bus->Publish(e);
  // The pair (rule, event) is already claimed by the first publication, so this one must add no
  // delivery, no count and no executor call.
  bus->Publish(e);
  auto d = Deliveries(rule.ID);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Status, "success");
  EXPECT_EQ(d[0].Error, "");
  EXPECT_EQ(FireCount(rule.ID), 1);
  ASSERT_EQ(exec->seen.size(), 1u);
  // The key is built from the rule and event ids alone, so a repeated run of the same pair would
  // carry the same key to the write path.
  EXPECT_EQ(exec->seen[0].IdempotencyKey, "stream:" + rule.ID + ":ev-1");
  EXPECT_EQ(exec->seen[0].UserID, "u1");
  EXPECT_EQ(exec->seen[0].Username, "name-of-u1");
  EXPECT_EQ(exec->seen[0].ActionName, "restock");
  EXPECT_EQ(exec->seen[0].ObjectTypeID, 4u);
  // Compared as text because a double holds about 17 significant digits and this number has 20; a
  // pass through floating point would change the last ones.
  EXPECT_EQ(json::ExactNumberText(exec->seen[0].Params["qty"]), "98765432109876543210");
  EXPECT_EQ(exec->seen[0].Params["product_id"], 7);
  EXPECT_EQ(exec->seen[0].Params["price"], 12.5);

  // A publication under a new id is a new event.
  bus->Publish({.WatcherID = "w1"});
  // The event published without an id was given a fresh one, so it forms a new pair with the rule
  // and fires again.
  EXPECT_EQ(Deliveries(rule.ID).size(), 2u);
  EXPECT_EQ(FireCount(rule.ID), 2);
}

// A process killed after a poll's publications and before its baseline
// write: the next process (bus, detector and rules built anew from the
// database) polls the same rows again, and the write-back that had run is
// not run again; a row added meanwhile is written back once.
TEST_P(StreamService, APollRunAgainAfterACrashWritesBackOnce) {
  // The detector's watchers and the events of a storing bus live in the change-capture tables,
  // which SetUp does not create.
  ASSERT_TRUE(cdc::AutoMigrate(ctx, db));
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE stock (id integer PRIMARY KEY)"));
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO stock (id) VALUES (1)"));
  // The watched source is the test database itself, so rows inserted through db are what the next
  // poll finds.
  cdc::ConnectorLookup lookup = [this](const std::string&) -> Result<connector::ConnectorPtr> {
    return connector::CreateConnector(connector::SourceForTestURL(test_db().url(), dialect()));
  };
  // Stands for one process start. It replaces the fixture's bus and service, and sets the executor
  // and the resolver before Start subscribes the stored rules. The executor object is kept, so its
  // seen list runs on across the restart and shows a repeated write-back.
  auto start = [&] {
    bus = std::make_shared<cdc::EventBus>(db, log::Logger());
    svc = std::make_shared<Service>(db, bus, log::Logger(), crypto::DeriveMasterKey("k"));
    svc->SetWritepathExecutor(exec);
    svc->SetWritebackIdentityResolver(
        [](const ctx::Context&, const StreamRule& r) { return WritebackIdentity{r.CreatedBy, r.CreatedBy}; });
    EXPECT_TRUE(svc->Start(ctx));
    return std::make_unique<cdc::Detector>(db, bus, lookup, nullptr);
  };
  auto det = start();
  cdc::CDCWatcher w{.Name = "stock", .DatasourceID = "src", .Table = "stock"};
  ASSERT_TRUE(det->CreateWatcher(ctx, w));
  auto rule = Rule(Writeback(w.ID, "{{change_type}} == 'insert'"));
  ASSERT_TRUE(det->Poll(ctx, w.ID));  // the snapshot
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO stock (id) VALUES (2)"));

  // Taken after the snapshot and before the next poll, so this copy of the watcher still has a
  // baseline that knows row 1 only.
  auto kept = det->GetWatcher(ctx, w.ID);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(det->Poll(ctx, w.ID));
  ASSERT_EQ(exec->seen.size(), 1u);
  // Saving the old copy puts the baseline back while the delivery of row 2 stays committed, which
  // is the state a crash between the two would leave.
  ASSERT_TRUE(db::Save(ctx, db, *kept));  // the baseline write never happened

  svc->Stop();
  det = start();
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO stock (id) VALUES (3)"));
  ASSERT_TRUE(det->Poll(ctx, w.ID));
  // The poll finds rows 2 and 3 as new. Row 2 was claimed before the restart and is skipped, so
  // only row 3 adds a call: 1 + 1 = 2. This works only if row 2 gets the same event id in both
  // polls.
  ASSERT_EQ(exec->seen.size(), 2u);
  EXPECT_NE(exec->seen[1].IdempotencyKey, exec->seen[0].IdempotencyKey);
  auto d = Deliveries(rule.ID);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(FireCount(rule.ID), 2);
}

// Publications of one event id racing each other: the database lets one
// claim through, so the action runs once.
TEST_P(StreamService, RacingPublicationsOfOneEventDeliverOnce) {
  // Calls may come from several threads at once, so the count is atomic; the fixture's executor
  // appends to a plain vector and could not be used here.
  struct countingExecutor final : WritepathExecutor {
    writepath::Outcome Execute(const ctx::Context&, writepath::ExecuteRequest) override {
      ++calls;
      return Answer("success");
    }
    std::atomic<int> calls{0};
  };
  auto counting = std::make_shared<countingExecutor>();
  // The setter assigns a plain member without a lock, so it has to run before the racing threads
  // start.
  svc->SetWritepathExecutor(counting);
  auto rule = Rule(Writeback("w1"));
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) racers.emplace_back([&] { bus->Publish({.ID = "race-1", .WatcherID = "w1"}); });
  for (auto& t : racers) t.join();
  EXPECT_EQ(counting->calls.load(), 1);
  EXPECT_EQ(Deliveries(rule.ID).size(), 1u);
  EXPECT_EQ(FireCount(rule.ID), 1);
}

TEST_P(StreamService, FailedActionsAreRecordedAndCounted) {
  // creator picks what the resolver answers, outcome is what the executor would return, and want
  // is the full error text. The "gone" case has a successful outcome on purpose: its delivery must
  // fail on the identity before the executor's answer matters.
  struct Case {
    std::string creator;
    writepath::Outcome outcome;
    std::string want;
  } cases[] = {
      {"gone", Answer("success"), "写回身份无效: 流规则创建者 \"gone\" 已不存在"},
      {"u2",
       Answer("forbidden", "", ierr::New(ierr::ErrAuthorization, "user u2 is not authorized")),
       "写回执行失败: AUTHZ_ERROR: user u2 is not authorized"},
      {"u3",
       Answer("validation_failed", "VALIDATION_FAILED"),
       "写回未成功: validation_failed (VALIDATION_FAILED)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    exec->next = c.outcome;
    // Each case gets its own watcher ("wf0", "wf1", "wf2"). The rules of earlier cases stay
    // enabled and would fire again on a shared one.
    const std::string watcher = "wf" + std::to_string(n++);
    auto rule = Rule(Writeback(watcher), c.creator);
    bus->Publish({.ID = "e-" + watcher, .WatcherID = watcher});
    auto d = Deliveries(rule.ID);
    ASSERT_EQ(d.size(), 1u) << c.creator;
    EXPECT_EQ(d[0].Status, "failed");
    EXPECT_EQ(d[0].Error, c.want);
    // The count is of firings, not of successes, so a failed action raises it too.
    EXPECT_EQ(FireCount(rule.ID), 1);
  }
}

TEST_P(StreamService, SubscriptionsFollowTheStoredRule) {
  auto req = Writeback("w-old");
  req.enabled = false;
  auto rule = Rule(req);
  bus->Publish({.WatcherID = "w-old"});
  EXPECT_TRUE(Deliveries(rule.ID).empty());

  // Moves the rule and enables it in one update, so the subscription has to follow both changes:
  // the old watcher must stay silent and the new one must fire without a restart.
  ASSERT_TRUE(svc->UpdateRule(ctx, rule.ID, {.watcher_id = "w-new", .enabled = true}));
  bus->Publish({.WatcherID = "w-old"});
  EXPECT_TRUE(Deliveries(rule.ID).empty());
  bus->Publish({.WatcherID = "w-new"});
  EXPECT_EQ(Deliveries(rule.ID).size(), 1u);

  // A restart subscribes the enabled rules again.
  svc->Stop();
  bus->Publish({.WatcherID = "w-new"});
  EXPECT_EQ(Deliveries(rule.ID).size(), 1u);
  ASSERT_TRUE(svc->Start(ctx));
  bus->Publish({.WatcherID = "w-new"});
  // Two and not three: the event published while the service was stopped is not made up for by
  // Start, as this bus stores nothing.
  EXPECT_EQ(Deliveries(rule.ID).size(), 2u);

  ASSERT_TRUE(svc->DeleteRule(ctx, rule.ID));
  bus->Publish({.WatcherID = "w-new"});
  // The earlier deliveries stay in the table after the rule is gone, and no new one is added.
  EXPECT_EQ(Deliveries(rule.ID).size(), 2u);
  // Listing checks that the rule exists first, so a deleted rule gives an error even though its
  // deliveries are still stored.
  auto listed = svc->ListDeliveries(ctx, rule.ID, 0);
  ASSERT_FALSE(listed);
  EXPECT_EQ(ierr::AsQuendel(listed.error())->Detail, "流规则不存在: " + rule.ID);
}

TEST_P(StreamService, ConditionsOverExactNumbers) {
  // A payload member can be named directly or through payload. The first event fails on 999.99 >
  // 1000 and the second on its status; only the third meets both sides.
  auto rule = Rule(Writeback("w1", "{{amount}} > 1000 && {{payload.status}} == 'open'"));
  bus->Publish({.WatcherID = "w1", .Payload = R"({"amount":999.99,"status":"open"})"});
  bus->Publish({.WatcherID = "w1", .Payload = R"({"amount":1000.01,"status":"closed"})"});
  EXPECT_TRUE(Deliveries(rule.ID).empty());
  bus->Publish({.WatcherID = "w1", .Payload = R"({"amount":1000.01,"status":"open"})"});
  EXPECT_EQ(Deliveries(rule.ID).size(), 1u);

  // A condition with no right-hand side can be saved, but it counts as not met: the event leaves
  // no delivery, not even a failed one.
  auto broken = Rule(Writeback("w2", "{{amount}} >"));
  bus->Publish({.WatcherID = "w2", .Payload = R"({"amount":1})"});
  EXPECT_TRUE(Deliveries(broken.ID).empty());
}

TEST_P(StreamService, TestRunsAsTheCallerAndReportsReplays) {
  auto req = Writeback("w1");
  // A disabled rule has no subscription, so each executor call below can come only from TestRule,
  // which runs disabled rules as well.
  req.enabled = false;
  auto rule = Rule(req);
  // The rule was created by "u1"; a different id in the context shows that a test runs as its
  // caller and not as the stored creator.
  const ctx::Context caller = ctx.WithValue(std::string(ctx::kUserID), std::string("caller-id"));
  auto first = svc->TestRule(caller, rule.ID, {.ID = "t-1"});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->matched);
  EXPECT_EQ(first->status, "success");
  ASSERT_EQ(exec->seen.size(), 1u);
  EXPECT_EQ(exec->seen[0].UserID, "caller-id");
  // A test claims its pair like a real event, so the same event id is reported as matched but
  // skipped, and the executor is not called again.
  auto again = svc->TestRule(caller, rule.ID, {.ID = "t-1"});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->matched);
  EXPECT_EQ(again->skipped, "该 rule+event 已处理过（幂等重放被跳过）");
  EXPECT_EQ(exec->seen.size(), 1u);

  auto unmatched = Rule(Writeback("w1", "{{table}} == 'x'"));
  auto skip = svc->TestRule(caller, unmatched.ID, {});
  ASSERT_TRUE(skip);
  EXPECT_FALSE(skip->matched);
  EXPECT_EQ(skip->skipped, "条件未命中，未触发动作");
  // The event was passed without an id, and the result names one even though nothing fired.
  EXPECT_FALSE(skip->event_id.empty());
}

TEST_P(StreamService, NotificationsReachTheirChannels) {
  auto hub = notify::NewHub(log::Logger());
  hub->Register(NewInAppChannel(std::make_shared<workflow::WorkflowRepository>(db)));
  svc->SetNotifier(hub);
  auto to_two = Rule({.name = "n",
                      .watcher_id = "w1",
                      .action_type = "notification",
                      .action_config = R"({"title":"new {{table}}","body":"pk {{pk_value}}","recipients":["a","b"]})"});
  // With no configuration there are no recipients, so the notification goes to the rule's creator,
  // "maker".
  auto to_creator = Rule({.name = "n2", .watcher_id = "w1", .action_type = "notification"}, "maker");
  auto to_mail = Rule({.name = "n3", .watcher_id = "w1", .action_type = "notification",
                       .action_config = R"({"channel":"email"})"});
  bus->Publish({.WatcherID = "w1", .TableName = "orders", .PKValue = "9"});
  auto rows = db::Find<workflow::Notification>(ctx, db, "", {}, {.order_by = "id"});
  ASSERT_TRUE(rows);
  // One event reaches all three rules: two rows for the listed recipients, one for the creator,
  // and none for the rule whose channel is not registered with the hub.
  ASSERT_EQ(rows->size(), 3u);
  std::vector<std::string> users;
  for (const auto& r : *rows) users.push_back(r.UserID);
  // Sorted so that the check does not depend on which of the rules fired first.
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"a", "b", "maker"}));
  for (const auto& r : *rows) {
    if (r.UserID == "a") {
      EXPECT_EQ(r.Title + "|" + r.Content, "new orders|pk 9");
    }
  }
  EXPECT_EQ(Deliveries(to_two.ID).at(0).Status, "success");
  EXPECT_EQ(Deliveries(to_creator.ID).at(0).Status, "success");
  EXPECT_TRUE(Deliveries(to_mail.ID).at(0).Error.starts_with("通知发送失败: 通知渠道 \"email\" 未注册"))
      << Deliveries(to_mail.ID).at(0).Error;
}

// A template that names a large value many times fails the firing
// instead of building the text.
TEST_P(StreamService, TemplatesStayWithinTheirBudget) {
  auto hub = notify::NewHub(log::Logger());
  hub->Register(NewInAppChannel(std::make_shared<workflow::WorkflowRepository>(db)));
  svc->SetNotifier(hub);
  std::string refs;
  // Seventeen references to a value of 1 MiB would build 17 MiB of text, just over the 16 MiB of
  // kMaxTemplateText.
  for (int i = 0; i < 17; ++i) refs += "{{v}}";
  auto rule = Rule({.name = "big",
                    .watcher_id = "w1",
                    .action_type = "notification",
                    .action_config = R"({"title":"t","body":")" + refs + R"(","recipients":["a"]})"});
  const std::string payload = Json{{"v", std::string(size_t{1} << 20, 'x')}}.dump();
  auto r = svc->TestRule(ctx, rule.ID, {.ID = "big-1", .Payload = payload});
  // The call itself succeeds; the failed expansion is reported in the result's status and error.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "failed");
  EXPECT_TRUE(r->error.starts_with("通知模板展开失败: ")) << r->error.substr(0, 200);
  auto rows = db::Find<workflow::Notification>(ctx, db, "", {});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// An in-app firing against a Service of its own, as a second process on
// the same database would run it.
struct InApp {
  std::shared_ptr<cdc::EventBus> bus = std::make_shared<cdc::EventBus>();
  std::shared_ptr<Service> svc;
  // stored_events: the bus stores its events in db.
  InApp(const db::Database& db, std::shared_ptr<notify::Channel> channel = nullptr, bool stored_events = false) {
    // The service is given the bus in its constructor, so the bus has to be exchanged before the
    // service is built.
    if (stored_events) bus = std::make_shared<cdc::EventBus>(db, log::Logger());
    svc = std::make_shared<Service>(db, bus, log::Logger(), crypto::DeriveMasterKey("k"));
    auto hub = notify::NewHub(log::Logger());
    hub->Register(channel ? channel : NewInAppChannel(std::make_shared<workflow::WorkflowRepository>(db)));
    svc->SetNotifier(hub);
  }
};

// Publishes e in a forked child whose in-app channel kills it (SIGKILL)
// right after its first send.
void PublishInAChildKilledAtItsFirstSend(const std::string& url, const ctx::Context& c, const cdc::Event& e,
                                         bool stored_events) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's own connections: none of the parent's is used here.
    auto own = db::Database::Open(url);
    // The exit codes tell the parent where the child went wrong: 2 for no connection, 3 for a
    // failed Start, 4 when Publish returned without the kill. _exit also keeps the child from
    // running the exit handlers and destructors it inherited from the parent.
    if (!own) ::_exit(2);
    struct killing final : notify::Channel {
      std::shared_ptr<notify::Channel> inner;
      std::string Name() const override { return inner->Name(); }
      Status Send(const ctx::Context& sc, std::string_view title, std::string_view body,
                  const notify::Metadata& meta) override {
        // The context must be passed on unchanged, since it carries the InAppSession through which
        // the inner channel writes inside the firing's transaction.
        auto st = inner->Send(sc, title, body, meta);
        // SIGKILL cannot be caught, so nothing in the child can commit or roll back; the database
        // drops the open transaction when the connection is lost. A send that failed does not
        // kill, and the child then ends with code 4.
        if (st) ::raise(SIGKILL);
        return st;
      }
    };
    auto k = std::make_shared<killing>();
    k->inner = NewInAppChannel(std::make_shared<workflow::WorkflowRepository>(*own));
    InApp child(*own, k, stored_events);
    // This service did not create the rule, so only Start can subscribe it, from the stored rows.
    if (!child.svc->Start(c)) ::_exit(3);
    child.bus->Publish(e);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Checks for death by SIGKILL in particular, so a child that exited by itself fails here with
  // its status shown.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

// The events of these tests carry an amount of 20, which passes the condition of more than 10, and
// a key of "9", which makes the default title "order 9".
CreateRuleRequest InAppRule(const std::string& watcher, const std::string& title = "order {{pk_value}}") {
  return {.name = "in-app",
          .watcher_id = watcher,
          .condition = "{{amount}} > 10",
          .action_type = "notification",
          .action_config = R"({"title":")" + title + R"(","body":"amount {{amount}}","recipients":["ops"]})"};
}

std::vector<workflow::Notification> Notes(const ctx::Context& c, const db::Database& db) {
  auto rows = db::Find<workflow::Notification>(c, db, "", {}, {.order_by = "id"});
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<workflow::Notification>{};
}

// A rule changed in the database behind a subscription (by another
// process) fires as it is stored now.
TEST_P(StreamService, InAppFiringsFollowTheStoredRule) {
  InApp a(db);
  struct Case {
    std::string column;
    db::Arg value;
    std::string want;  // the title written; empty: nothing fires
  } cases[] = {
      {"action_config", std::string(R"({"title":"Order {{pk_value}}","body":"b","recipients":["ops"]})"), "Order 9"},
      {"condition", std::string("{{amount}} > 1000"), ""},
      {"enabled", false, ""},
      {"name", std::string("renamed"), "order 9"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string watcher = "wc" + std::to_string(n++);
    auto rule = a.svc->CreateRule(ctx, InAppRule(watcher), "u1");
    ASSERT_TRUE(rule);
    a.bus->Publish({.WatcherID = watcher, .PKValue = "9", .Payload = R"({"amount":20})"});
    // Taken after the first firing, because the cases share one notifications table and the rows
    // of earlier cases are still in it.
    const size_t before = Notes(ctx, db).size();
    // Writes past the service and without SyncSubscription, so the subscription still holds the
    // old rule when the next event arrives. The column is quoted because a name such as condition
    // is reserved in some databases.
    ASSERT_TRUE(db.Exec(ctx, "UPDATE cst_rules SET " + db::QuoteIdent(db.GetDialect(), c.column) + " = ? WHERE id = ?",
                        {c.value, rule->ID}));
    a.bus->Publish({.WatcherID = watcher, .PKValue = "9", .Payload = R"({"amount":20})"});
    auto notes = Notes(ctx, db);
    auto fired = svc->GetRule(ctx, rule->ID);
    ASSERT_TRUE(fired);
    // Either the stored condition now fails (20 > 1000) or the rule is disabled. The count must
    // stay at 1 too, so the stale copy may not count a firing before the change is noticed.
    if (c.want.empty()) {
      EXPECT_EQ(notes.size(), before) << c.column;
      EXPECT_EQ(fired->FireCount, 1) << c.column;
      EXPECT_EQ(Deliveries(rule->ID).size(), 1u) << c.column;
    } else {
      ASSERT_EQ(notes.size(), before + 1) << c.column;
      EXPECT_EQ(notes.back().Title, c.want) << c.column;
      EXPECT_EQ(fired->FireCount, 2) << c.column;
      EXPECT_EQ(Deliveries(rule->ID).size(), 2u) << c.column;
    }
  }
}

// A notification that cannot be stored fails its delivery once: the
// rows and the count of the attempt go back with it.
TEST_P(StreamService, AnInAppFiringThatCannotStoreFailsOnce) {
  InApp a(db);
  auto rule = a.svc->CreateRule(ctx, InAppRule("w1"), "u1");
  ASSERT_TRUE(rule);
  // Dropped only after the rule is stored and subscribed, so the firing gets as far as writing its
  // rows.
  ASSERT_TRUE(db.Exec(ctx, "DROP TABLE notifications"));
  a.bus->Publish({.ID = "e-1", .WatcherID = "w1", .PKValue = "9", .Payload = R"({"amount":20})"});
  auto d = Deliveries(rule->ID);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Status, "failed");
  EXPECT_TRUE(d[0].Error.starts_with("通知发送失败: 通知渠道 internal 发送失败: ")) << d[0].Error;
  // The in-app transaction is undone with its count, then the usual path counts and records the
  // failure; a count of 2 would mean the first attempt had left something behind.
  EXPECT_EQ(FireCount(rule->ID), 1);
}

// Two processes on one database publishing the same event at once: one
// delivery, one row per recipient, one count.
TEST_P(StreamService, RacingInAppFiringsOfOneEventDeliverOnce) {
  auto other = db::Database::Open(test_db().url());
  ASSERT_TRUE(other);
  InApp a(db), b(*other);
  auto rule = a.svc->CreateRule(ctx, InAppRule("w1"), "u1");
  ASSERT_TRUE(rule);
  // The rule was created through a, so b has no handler for it until it reads the stored rule
  // here.
  b.svc->SyncSubscription(ctx, rule->ID);
  std::vector<std::thread> racers;
  // Odd turns publish through a and even ones through b, four each, so the claim is contested both
  // within one service and between two connections.
  for (int i = 0; i < 8; ++i)
    racers.emplace_back([&, i] {
      (i % 2 ? a : b).bus->Publish({.ID = "race-1", .WatcherID = "w1", .PKValue = "9", .Payload = R"({"amount":20})"});
    });
  for (auto& t : racers) t.join();
  EXPECT_EQ(Notes(ctx, db).size(), 1u);
  ASSERT_EQ(Deliveries(rule->ID).size(), 1u);
  EXPECT_EQ(Deliveries(rule->ID)[0].Status, "success");
  EXPECT_EQ(FireCount(rule->ID), 1);
}

// The same with buses that store their events, each marking the event in
// its firing's transaction: one delivery, one row, one count, the event
// stored once and marked.
TEST_P(StreamService, RacingInAppFiringsWithStoredEventsDeliverOnce) {
  ASSERT_TRUE(cdc::AutoMigrate(ctx, db));
  auto other = db::Database::Open(test_db().url());
  ASSERT_TRUE(other);
  // Both buses store events in the same database, so the two sides also compete to store the event
  // row and to mark it.
  InApp a(db, nullptr, true), b(*other, nullptr, true);
  auto rule = a.svc->CreateRule(ctx, InAppRule("w1"), "u1");
  ASSERT_TRUE(rule);
  b.svc->SyncSubscription(ctx, rule->ID);
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i)
    racers.emplace_back([&, i] {
      (i % 2 ? a : b).bus->Publish({.ID = "race-2", .WatcherID = "w1", .PKValue = "9", .Payload = R"({"amount":20})"});
    });
  for (auto& t : racers) t.join();
  EXPECT_EQ(Notes(ctx, db).size(), 1u);
  ASSERT_EQ(Deliveries(rule->ID).size(), 1u);
  EXPECT_EQ(Deliveries(rule->ID)[0].Status, "success");
  EXPECT_EQ(FireCount(rule->ID), 1);
  auto events = db::Find<cdc::CDCEvent>(ctx, db, "id = ?", {"race-2"});
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_TRUE((*events)[0].DeliveredAt);
}

// A process killed (SIGKILL) while its in-app rows are written leaves
// neither rows, nor a delivery, nor a count: the event published again
// is delivered once.
TEST_P(StreamService, AnInAppFiringKilledMidwayIsDoneAgain) {
  InApp a(db);
  auto rule = a.svc->CreateRule(ctx, InAppRule("w1"), "u1");
  ASSERT_TRUE(rule);
  const cdc::Event e{.ID = "crash-1", .WatcherID = "w1", .PKValue = "9", .Payload = R"({"amount":20})"};
  // A failed ASSERT inside the helper only leaves the helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(PublishInAChildKilledAtItsFirstSend(test_db().url(), ctx, e, false));
  EXPECT_TRUE(Notes(ctx, db).empty());
  EXPECT_TRUE(Deliveries(rule->ID).empty());
  EXPECT_EQ(FireCount(rule->ID), 0);

  // The same event id can be delivered now because the claim was rolled back with the rows; had it
  // been kept, this publication would be skipped as a duplicate.
  a.bus->Publish(e);
  auto notes = Notes(ctx, db);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Title, "order 9");
  ASSERT_EQ(Deliveries(rule->ID).size(), 1u);
  EXPECT_EQ(Deliveries(rule->ID)[0].Status, "success");
  EXPECT_EQ(FireCount(rule->ID), 1);
}

// The same with the bus storing its events: the event marked delivered
// commits with the in-app rows, so the killed firing leaves it stored and
// unmarked, and it is marked once delivered; a later publication of it
// adds nothing.
TEST_P(StreamService, AnInAppFiringMarksItsEventWithItsRows) {
  ASSERT_TRUE(cdc::AutoMigrate(ctx, db));
  InApp a(db, nullptr, true);
  auto rule = a.svc->CreateRule(ctx, InAppRule("w1"), "u1");
  ASSERT_TRUE(rule);
  const cdc::Event e{.ID = "crash-2", .WatcherID = "w1", .PKValue = "9", .Payload = R"({"amount":20})"};
  // Reads the row afresh on each call. A missing row is recorded as a failure, so the unset
  // DeliveredAt of the fallback cannot pass for a stored, unmarked event.
  auto stored = [&] {
    auto ev = db::First<cdc::CDCEvent>(ctx, db, "id = ?", {e.ID});
    EXPECT_TRUE(ev && *ev);
    return ev && *ev ? **ev : cdc::CDCEvent{};
  };
  ASSERT_NO_FATAL_FAILURE(PublishInAChildKilledAtItsFirstSend(test_db().url(), ctx, e, true));
  EXPECT_TRUE(Notes(ctx, db).empty());
  EXPECT_TRUE(Deliveries(rule->ID).empty());
  // The event's row outlived the kill, so it is committed before the firing's transaction begins,
  // while the mark belongs to that transaction and is lost with it.
  EXPECT_FALSE(stored().DeliveredAt);

  // The first pass delivers the event left over by the child; the second repeats it and must find
  // the same single row, delivery and count.
  for (int i = 0; i < 2; ++i) {
    a.bus->Publish(e);
    EXPECT_EQ(Notes(ctx, db).size(), 1u) << i;
    ASSERT_EQ(Deliveries(rule->ID).size(), 1u) << i;
    EXPECT_EQ(Deliveries(rule->ID)[0].Status, "success") << i;
    EXPECT_EQ(FireCount(rule->ID), 1) << i;
    EXPECT_TRUE(stored().DeliveredAt) << i;
  }
}

TEST_P(StreamService, SaveChecks) {
  // A name of spaces counts as empty, and action types are matched with letter case, so "Webhook"
  // is refused.
  struct Case {
    CreateRuleRequest req;
    std::string want;
  } cases[] = {
      {{.name = " ", .watcher_id = "w", .action_type = "webhook"}, "规则名称 name 不能为空"},
      {{.name = "a", .watcher_id = "", .action_type = "webhook"}, "watcher_id 不能为空"},
      {{.name = "a", .watcher_id = "w", .action_type = "Webhook"},
       "不支持的 action_type Webhook（webhook|notification|sync_run|quality_run|writeback）"},
  };
  for (const auto& c : cases) {
    auto r = svc->CreateRule(ctx, c.req, "u");
    ASSERT_FALSE(r);
    EXPECT_EQ(ierr::AsQuendel(r.error())->Detail, c.want);
  }
  auto rule = Rule(Writeback("w"));
  // An update that names no field leaves the rule as it is, including its UpdatedAt.
  auto same = svc->UpdateRule(ctx, rule.ID, {});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->UpdatedAt, rule.UpdatedAt);
  auto blank = svc->UpdateRule(ctx, rule.ID, {.name = " "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(ierr::AsQuendel(blank.error())->Detail, "规则名称不能为空");
}

// Tests written with TEST_P run only once instantiated; this line creates them for the dialects.
VT_INSTANTIATE_DIALECTS(StreamService);

}  // namespace
}  // namespace vantri::caldrin::stream
