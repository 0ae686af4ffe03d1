/*
 * Tests the adapters that join the server to its notification channels, stored data sources,
 * column masking and the decision module's query channel. The outside world is replaced by
 * recording fakes, temporary SQLite databases and loopback sockets, so what an adapter passes on
 * can be read back afterwards. The fixtures own that state: one log sink is shared with the server
 * under test, and one database is shared by a service and the rows it reads. In the masking tests
 * a statement is first prepared into a plan and the plan is then applied to rows. Error texts are
 * mostly compared in full, which makes wording part of the tested behaviour.
 */
#include "products/ostrel/server/adapters.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "platform/config/config.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/secret.h"
#include "platform/datasource/connector_cache.h"
#include "platform/datasource/datasource_service.h"
#include "platform/ierr/ierr.h"
#include "platform/llm/config.h"
#include "platform/llm/gateway.h"
#include "platform/mailer/fake_smtp.h"
#include "platform/mailer/mailer.h"
#include "platform/model/migrate.h"
#include "platform/repository/catalog_repository.h"
#include "platform/db/migrate.h"
#include "platform/model/ai_retrieval.h"
#include "products/ostrel/monitoring/health.h"
#include "products/ostrel/nlq/executor.h"
#include "products/ostrel/decision/service.h"
#include "products/ostrel/nlq/orchestrator.h"
#include "products/ostrel/nlq/rag.h"
#include "products/ostrel/oag/service.h"
#include "products/ostrel/security/masking.h"
#include "products/ostrel/security/service.h"
#include "products/ostrel/server/server.h"
#include "products/ostrel/workflow/notification.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::ostrel::server {
namespace {

// Records the pushes; the open ids in `failing` fail.
class FakeBot final : public FeishuEngine {
 public:
  // The failing ids are fixed at construction, so one bot can accept some recipients and refuse
  // others within a single call.
  explicit FakeBot(std::set<std::string> failing = {}) : failing_(std::move(failing)) {}
  Json EngineStatus() const override { return Json::object(); }
  Status PushToChat(const ctx::Context&, const std::string&, const std::string&) override { return {}; }
  Status PushToUser(const ctx::Context&, const std::string& open_id, const std::string& text) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so a refused push is counted as well: two failing ids and
    // one good one leave three entries.
    pushes.emplace_back(open_id, text);
    if (failing_.contains(open_id)) return Fail(NewError("push to " + open_id + " failed"));
    return {};
  }
  Status Stop() override { return {}; }

  // PushToUser appends under the mutex, while the tests read the vector without it, after the
  // notifier has returned.
  std::vector<std::pair<std::string, std::string>> pushes;

 private:
  std::mutex mu_;
  std::set<std::string> failing_;
};

// Holds a default-built Server whose logger writes to a sink the test keeps. A test installs just
// the bot or the mailer it needs, and the first assertion on a missing one relies on both starting
// out unset.
class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { srv.logger = log::Logger(sink); }
  // Success becomes the empty string, so comparing with a message checks in one step that the call
  // failed and why.
  std::string Error(const Status& st) { return st ? "" : ErrorText(st.error()); }

  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  Server srv;
  ctx::Context c = ctx::Background();
};

TEST_F(NotifyTest, FeishuNeedsARunningBotAndRecipients) {
  // A recipient is given here, so only the missing bot can cause the error. The second call
  // reverses this, with a bot present and the list empty.
  EXPECT_EQ(Error(srv.notifyViaFeishu(c, {"ou_1"}, "s", "b")), "飞书机器人未启用");
  srv.feishuEngine = std::make_shared<FakeBot>();
  EXPECT_EQ(Error(srv.notifyViaFeishu(c, {}, "s", "b")), "飞书通知 recipients 为空（需填用户 open_id）");
}

TEST_F(NotifyTest, FeishuSendsToEachTrimmedRecipient) {
  auto bot = std::make_shared<FakeBot>();
  srv.feishuEngine = bot;
  // The padded id arrives as "ou_1" and the empty entry is skipped, so three inputs give two
  // pushes in input order. Subject and body are joined by one blank line.
  EXPECT_TRUE(srv.notifyViaFeishu(c, {"  ou_1 ", "", "ou_2"}, "Title", "Body"));
  EXPECT_EQ(bot->pushes, (std::vector<std::pair<std::string, std::string>>{{"ou_1", "Title\n\nBody"},
                                                                          {"ou_2", "Title\n\nBody"}}));
  bot->pushes.clear();
  // With an empty body the text is the subject alone, with no trailing line breaks.
  EXPECT_TRUE(srv.notifyViaFeishu(c, {"ou_3"}, "Only subject", ""));
  EXPECT_EQ(bot->pushes.at(0).second, "Only subject");
}

TEST_F(NotifyTest, FeishuGoesOnAfterAFailureAndReturnsTheFirst) {
  auto bot = std::make_shared<FakeBot>(std::set<std::string>{"bad_1", "bad_2"});
  srv.feishuEngine = bot;
  // The failure of "bad_1" is returned, yet "ok" and "bad_2" are still tried. The second failure
  // shows up only in the log, which is why the warnings are counted below.
  EXPECT_EQ(Error(srv.notifyViaFeishu(c, {"bad_1", "ok", "bad_2"}, "s", "")), "push to bad_1 failed");
  EXPECT_EQ(bot->pushes.size(), 3u);
  size_t warnings = 0;
  for (const auto& r : sink->Records()) warnings += r.message == "飞书通知推送失败" ? 1 : 0;
  EXPECT_EQ(warnings, 2u);
}

TEST_F(NotifyTest, ChannelSplitsTheRecipientsMetadata) {
  // A channel built without a callback can still give its name, but Send fails with a message of
  // its own.
  feishuNotifyChannel unset;
  EXPECT_EQ(unset.Name(), "feishu");
  EXPECT_EQ(Error(unset.Send(c, "t", "b", {})), "飞书通知回调未注入");

  std::vector<std::string> got;
  // The callback stands in for the server and keeps the list it was given. The channel's title
  // must arrive as the subject.
  feishuNotifyChannel ch([&](const ctx::Context&, const std::vector<std::string>& to, const std::string& subject,
                             const std::string& body) -> Status {
    got = to;
    EXPECT_EQ(subject, "t");
    EXPECT_EQ(body, "b");
    return {};
  });
  // Splitting at the commas gives " a", " ", "b " and "". Trimming and dropping the blank pieces
  // leaves "a" and "b".
  EXPECT_TRUE(ch.Send(c, "t", "b", {{"recipients", " a, ,b ,"}}));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  // Missing recipients metadata is no error to the channel itself: the callback still runs and
  // replaces the earlier list with an empty one.
  EXPECT_TRUE(ch.Send(c, "t", "b", {}));
  EXPECT_TRUE(got.empty());

  // Over the server's notifier, no recipients is the notifier's failure.
  srv.feishuEngine = std::make_shared<FakeBot>();
  feishuNotifyChannel wired([this](const ctx::Context& cc, const std::vector<std::string>& to, const std::string& s,
                                   const std::string& b) { return srv.notifyViaFeishu(cc, to, s, b); });
  EXPECT_EQ(Error(wired.Send(c, "t", "b", {})), "飞书通知 recipients 为空（需填用户 open_id）");
}

TEST_F(NotifyTest, EmailNeedsAMailerAndRecipientsAndReportsSendFailures) {
  // No mailer is installed yet, so this message must come before any attempt to send.
  EXPECT_EQ(Error(srv.notifyViaEmail(c, {"a@example.com"}, "s", "b", {})), "邮件服务未配置");
  // A port nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address asks for port 0, which lets the kernel choose a free one. getsockname reads
  // the choice back, and since the socket never listens and is then closed, a connection to that
  // port should be refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // sin_port is in network byte order, so it is converted before it goes into the config. The
  // timeout bounds the wait should the connection hang instead of being refused.
  mailer::Config mc{.Enabled = true,
                    .Server = "127.0.0.1",
                    .Port = ntohs(addr.sin_port),
                    .Username = "u",
                    .Password = "p",
                    .Timeout = std::chrono::seconds(2)};
  srv.mailer = mailer::New(&mc);
  ASSERT_TRUE(srv.mailer);
  // The mailer now exists, so the empty list is the only thing left to complain about.
  EXPECT_EQ(Error(srv.notifyViaEmail(c, {}, "s", "b", {})), "邮件通知 recipients 为空（需填邮箱地址）");
  EXPECT_FALSE(srv.notifyViaEmail(c, {"a@example.com", "b@example.com"}, "Report", "plain", {}));
  bool warned = false;
  // The sink may hold other records too, so only those with the expected message are examined, and
  // the flag proves that at least one was found.
  for (const auto& r : sink->Records()) {
    if (r.message != "邮件通知发送失败") continue;
    warned = true;
    // A fatal check, because the lines below index the attributes by position and would read past
    // the end of a shorter list.
    ASSERT_EQ(r.attrs.size(), 3u);
    EXPECT_EQ(r.attrs[0].key, "recipients");
    // The list is logged as one string, in brackets and separated by spaces, not as one attribute
    // for each address.
    EXPECT_EQ(std::get<std::string>(r.attrs[0].value), "[a@example.com b@example.com]");
    EXPECT_EQ(r.attrs[1].key, "subject");
    EXPECT_EQ(r.attrs[2].key, "error");
  }
  EXPECT_TRUE(warned);
}

// A workflow notification whose subject reads a secret: the mail and the
// push carry it as rendered, every log line of the node and of the
// server's notifiers holds it masked (a delivery error that echoes the
// text too).
TEST_F(NotifyTest, AWorkflowNotificationsSecretReachesTheLogMasked) {
  // The test certificates are made for the loopback address the mailer dials, and mail_to passes
  // their CA file on in the config.
  mailer::testing::TestPKI pki("IP:127.0.0.1");
  ASSERT_TRUE(pki.ok());
  mailer::testing::FakeSMTP smtp(pki, {});
  ASSERT_TRUE(smtp.ok());
  // Only the port varies, so the same settings serve the fake server and the dead port, and a
  // difference in outcome comes from the connection.
  auto mail_to = [&](int port) {
    mailer::Config mc{.Enabled = true,
                      .Server = "127.0.0.1",
                      .Port = port,
                      .Username = "mailer",
                      .Password = "s3cret",
                      .From = "noreply@vantri.test",
                      .Timeout = std::chrono::seconds(5),
                      .CAFile = pki.ca_file()};
    return mailer::New(&mc);
  };
  // A push failure that repeats the text it was given.
  class EchoingBot final : public FeishuEngine {
   public:
    Json EngineStatus() const override { return Json::object(); }
    Status PushToChat(const ctx::Context&, const std::string&, const std::string&) override { return {}; }
    Status PushToUser(const ctx::Context&, const std::string&, const std::string& text) override {
      return Fail(NewError("rejected: " + text));
    }
    Status Stop() override { return {}; }
  };
  srv.feishuEngine = std::make_shared<EchoingBot>();
  workflow::Deps deps;
  // The node logs to the same sink as the server's notifiers, so the search below covers the lines
  // of both.
  deps.Logger = log::Logger(sink);
  deps.EmailNotify = [this](const ctx::Context& cc, const std::vector<std::string>& to, const std::string& s,
                            const std::string& b, const std::map<std::string, std::string>& m) {
    return srv.notifyViaEmail(cc, to, s, b, m);
  };
  deps.FeishuNotify = [this](const ctx::Context& cc, const std::vector<std::string>& to, const std::string& s,
                             const std::string& b) { return srv.notifyViaFeishu(cc, to, s, b); };
  workflow::notificationNode node(deps);
  // The log lines are searched for the middle piece of this value, so a line that leaks just that
  // part fails the test too.
  const std::string secret = "mail-Qx7v-secret";
  const std::vector<std::string> secrets = {secret};
  // The same value plays two roles: the templates read it as the variable "pw", and the node
  // receives it in the list of secrets to mask.
  const Json variables = {{"pw", secret}};
  const Json trigger = Json::object();
  auto run = [&](const Json& config) {
    workflow::NodeInput in;
    // NodeInput holds pointers, so the config and the locals captured here must outlive Execute.
    // They do, since the call ends before any of them goes out of scope.
    in.Config = &config;
    in.Variables = &variables;
    in.TriggerData = &trigger;
    in.ExecutionID = "e1";
    in.Secrets = &secrets;
    return node.Execute(c, in);
  };
  // A port nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // One case for each way out: a delivered mail, a mail that fails to connect, and a push whose
  // error repeats the text. The line is the log message that case has to produce.
  const struct {
    const char* channel;
    int port;  // 0: none
    const char* line;
    bool sent;
  } cases[] = {
      {"email", smtp.port(), "邮件通知已发送", true},
      {"email", ntohs(addr.sin_port), "邮件通知发送失败", false},
      {"feishu", 0, "飞书通知推送失败", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    // Cleared for each case, so a record left by an earlier one cannot satisfy the check for the
    // expected line.
    sink->Clear();
    // The push case has port 0 and leaves the previous mailer in place, which does not matter
    // because its channel is not email.
    if (tc.port) srv.mailer = mail_to(tc.port);
    const Json config = {{"channel", tc.channel},
                         {"recipients", {std::string(tc.channel) == "email" ? "a@example.com" : "ou_1"}},
                         {"subject_template", "pw {{.global.pw}}"},
                         {"body_template", "hi"}};
    auto r = run(config);
    EXPECT_EQ(!r.Err, tc.sent);
    bool logged = false;
    for (const auto& rec : sink->Records()) {
      // The whole formatted record is searched, attributes included, and this applies to every
      // record of the run, not just the one with the expected message.
      const std::string line = log::FormatRecord(rec);
      EXPECT_EQ(line.find("Qx7v"), std::string::npos) << line;
      if (rec.message != tc.line) continue;
      logged = true;
      for (const auto& a : rec.attrs) {
        if (a.key == "subject") {
          // The prefix survives and the secret becomes four stars. Masking the whole subject would
          // fail here.
          EXPECT_EQ(std::get<std::string>(a.value), "pw ****");
        }
      }
    }
    EXPECT_TRUE(logged);
  }
  // The mail itself carries the rendered subject.
  auto sessions = smtp.Sessions();
  // Only the first case reaches the fake server: the second dials the dead port and the third
  // sends no mail.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].data.find("pw " + secret), std::string::npos) << sessions[0].data;
}

TEST(ResolveDefaultDataSourceName, DemoSourceForTheConfigurationDefault) {
  log::Logger quiet(std::make_shared<log::MemorySink>());
  // An empty name and the name "sales_data_warehouse" both give the demo source. Surrounding
  // spaces and tabs are trimmed before the comparison, and another name such as " finance " is
  // returned trimmed.
  const std::pair<std::string, std::string> cases[] = {
      {"", "ostrel_demo_warehouse"},
      {"  sales_data_warehouse\t", "ostrel_demo_warehouse"},
      {" finance ", "finance"},
  };
  for (const auto& [configured, want] : cases) {
    config::Config cfg;
    cfg.App.DefaultDataSourceName = configured;
    EXPECT_EQ(resolveDefaultDataSourceName(cfg, quiet), want) << configured;
  }
}

TEST(HealthChecks, FourChecksAndTheGatewayPassesWithoutKeys) {
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  log::Logger quiet(std::make_shared<log::MemorySink>());
  config::Config cfg;
  auto gw = llm::NewGatewayFromConfig(cfg, {.Logger = quiet});
  auto checker = monitoring::NewChecker(quiet);
  // The null argument does not drop a check: "vector" is still among the registered names. The
  // gateway comes from a default config with no keys set, and its check must still report "ok".
  registerHealthChecks(*checker, tdb->db(), nullptr, gw);
  auto res = checker->RunAll(ctx::Background());
  std::vector<std::string> names;
  for (const auto& [name, r] : res.Checks) names.push_back(name);
  // The vector comparison depends on order, and the names are expected alphabetically. The
  // statuses of "disk_space" and "vector" are left unasserted.
  EXPECT_EQ(names, (std::vector<std::string>{"database", "disk_space", "llm_gateway", "vector"}));
  EXPECT_EQ(res.Checks["database"].Status, "ok");
  EXPECT_EQ(res.Checks["llm_gateway"].Status, "ok");
}

// Sets up a data source service over a migrated temporary database. The key the tests use is
// derived from the same config secret the service is given, so passwords encrypted by Store can be
// read back.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so db() is never called on an
    // empty optional.
    ASSERT_TRUE(tdb);
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(model::MigratePlatformTables(c, db(), {.audit_table = "ostrel_audit_log"}));
    // The secret has to be set before the key is derived from it on the next line, or the key
    // would belong to an empty secret.
    cfg->Security.SecretKey = "connection-test-key";
    key = crypto::DeriveMasterKey(cfg->Security.SecretKey);
    auto cache = std::make_shared<datasource::ConnectorCacheService>(db(), datasource::kDefaultCacheExpiry);
    svc = datasource::NewDataSourceServiceWithCache(db(), nullptr, cfg, cache);
  }
  const db::Database& db() const { return tdb_->db(); }

  // A stored source with an encrypted password; its id.
  uint64_t Store(const std::string& name, const std::string& password) {
    auto stored = datasource::encryptPasswordForStore(password, key);
    EXPECT_TRUE(stored);
    model::DataSource row;
    row.Name = name;
    row.Type = "postgresql";
    row.ConnectionConfig =
        json::Write(Json{{"host", "db.example"}, {"port", 5432}, {"user", "ro"}, {"password", *stored},
                         {"database", "sales"}, {"active", true}});
    repository::dataSourceRepositoryImpl repo(db());
    EXPECT_TRUE(repo.Create(c, row));
    // Create has filled in the id by now. Tests pass it on as decimal text, the form in which the
    // adapter takes it.
    return row.ID;
  }

  ctx::Context c = ctx::Background();
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  crypto::Bytes key;
  std::shared_ptr<datasource::DataSourceService> svc;

 private:
  std::optional<vantri::testing::TestDB> tdb_;
};

TEST_F(ConnectionTest, ConnectorGetsTheStoredPasswordNotTheMaskedOne) {
  const uint64_t id = Store("sales", "s3cret!");
  // The spaces around the id must be tolerated. The plain password expected below shows that the
  // stored text was decrypted with the key.
  auto ds = dataSourceForConnection(c, *svc, db(), key, " " + std::to_string(id) + " ");
  ASSERT_TRUE(ds) << ErrorText(ds.error());
  EXPECT_EQ(ds->Name, "sales");
  EXPECT_EQ(ds->Type, "postgresql");
  EXPECT_EQ(ds->ConnectionConfig.Host, "db.example");
  EXPECT_EQ(ds->ConnectionConfig.Password, "s3cret!");
  // The returned function keeps the service, database and key and needs just a context and an id
  // for each call. No database server is started in this test, so success means a connector was
  // built, not that a query could run.
  auto connect = newDataSourceConnection(svc, db(), key);
  auto conn = connect(c, std::to_string(id));
  ASSERT_TRUE(conn) << ErrorText(conn.error());
  EXPECT_TRUE(*conn);
}

TEST_F(ConnectionTest, RefusesIdsThatAreNotPositiveIntegers) {
  // "0" and "-3" are whole numbers but not positive, while "1.5" and "7x" begin with digits and
  // must not be cut to 1 or 7. The detail repeats the id as it was sent.
  for (const std::string id : {"", "abc", "0", "-3", "1.5", "7x"}) {
    auto ds = dataSourceForConnection(c, *svc, db(), key, id);
    ASSERT_FALSE(ds) << id;
    auto q = ierr::AsQuendel(ds.error());
    ASSERT_TRUE(q) << id;
    EXPECT_EQ(q->Code, "INVALID_REQUEST");
    EXPECT_EQ(q->Status, 400);
    EXPECT_EQ(q->Detail, "数据源 ID 须为正整数: " + id);
  }
  // A well-formed id without a row is a different error from a malformed one, so callers can tell
  // the two apart.
  auto missing = dataSourceForConnection(c, *svc, db(), key, "999");
  ASSERT_FALSE(missing);
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(missing.error())).Code, "NOT_FOUND");
}

// Keeps the sensitive column definitions and the table being queried in one temporary database.
// Tests register columns through the service and then build a masker over that same service.
class SensitiveMaskerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb);
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(db::Migrate<model::SensitiveColumn>(c, tdb_->db()));
    // The tables the statements read, on the same database.
    ASSERT_TRUE(tdb_->db().Exec(c, "CREATE TABLE customers (phone text, email text, city text)"));
    svc = ostrel::security::NewService(tdb_->db(), nullptr, nullptr, log::Logger());
  }
  // ASSERT leaves only this helper when it fails: the calling test is marked as failed but keeps
  // running.
  void Register(const std::string& table, const std::string& column, const std::string& method) {
    model::SensitiveColumn r{.Table = table, .ColumnName = column, .MaskingMethod = method};
    ASSERT_TRUE(svc->CreateSensitiveColumn(c, r));
  }

  ctx::Context c = ctx::Background();
  std::shared_ptr<ostrel::security::Service> svc;
  std::optional<vantri::testing::TestDB> tdb_;
};

TEST_F(SensitiveMaskerTest, MasksByNameOrByTheColumnsOrigin) {
  const crypto::Bytes master(32, 1);
  auto masker = newSensitiveColumnMasker(svc, master);
  ASSERT_TRUE(masker);
  // The second row has a null phone, to show that null is passed through and not turned into
  // stars.
  std::vector<std::vector<Json>> rows{{"13812345678", "lisi@example.com", "上海"}, {nullptr, "a@b.cn", "北京"}};
  // Nothing registered yet: nothing changes.
  const std::string sql = "SELECT phone, email AS contact, city FROM customers";
  auto none_plan = masker->Prepare(c, sql, db::Dialect::SQLite, tdb_->db());
  ASSERT_TRUE(none_plan) << ErrorText(none_plan.error());
  // The first list holds the result's column names and the second the columns they come from.
  // "contact" is an alias, so only its origin "email" links it to a definition.
  auto none = masker->MaskRows(c, *none_plan, {"phone", "contact", "city"}, {"phone", "email", "city"}, rows);
  ASSERT_TRUE(none) << ErrorText(none.error());
  EXPECT_FALSE(none->masked);
  EXPECT_EQ(rows[0][1], "lisi@example.com");

  Register("customers", "phone", "partial_mask");
  Register("customers", "email", "full_mask");
  // Prepared again because the first plan was made before any column was registered.
  auto plan = masker->Prepare(c, sql, db::Dialect::SQLite, tdb_->db());
  ASSERT_TRUE(plan) << ErrorText(plan.error());
  // Plain column references need no rewriting. The statement stays as it was, and the flag says
  // that masking is still due on the rows.
  EXPECT_EQ(plan->sql, sql);
  EXPECT_TRUE(plan->touches);
  auto got = masker->MaskRows(c, *plan, {"phone", "contact", "city"}, {"phone", "email", "city"}, rows);
  ASSERT_TRUE(got) << ErrorText(got.error());
  EXPECT_TRUE(got->masked);
  // Counts rows, not cells: three cells change here, one phone and two emails, but they lie in two
  // rows.
  EXPECT_EQ(got->masked_records, 2);
  // The partial mask keeps the first three and last four of the eleven digits, while the full mask
  // gives four stars whatever the length.
  EXPECT_EQ(rows, (std::vector<std::vector<Json>>{{"138****5678", "****", "上海"}, {nullptr, "****", "北京"}}));

  // Without origins (a lookup that failed) the statement's own items still
  // tell which column is which.
  std::vector<std::vector<Json>> plain{{"13812345678", "lisi@example.com", "上海"}};
  ASSERT_TRUE(masker->MaskRows(c, *plan, {"phone", "contact", "city"}, {}, plain));
  EXPECT_EQ(plain[0], (std::vector<Json>{"138****5678", "****", "上海"}));
  // Only where the result has the statement's items: otherwise by name.
  std::vector<std::vector<Json>> fewer{{"13812345678", "lisi@example.com"}};
  // Two result columns against three statement items rule out matching by position. "phone" is
  // still found by its name, but "contact" is not a registered name and stays readable.
  ASSERT_TRUE(masker->MaskRows(c, *plan, {"phone", "contact"}, {}, fewer));
  EXPECT_EQ(fewer[0], (std::vector<Json>{"138****5678", "lisi@example.com"}));

  // An expression over a sensitive column is masked in the statement; one
  // the method cannot mask is refused.
  auto expr = masker->Prepare(c, "SELECT lower(email) FROM customers", db::Dialect::SQLite, tdb_->db());
  ASSERT_TRUE(expr) << ErrorText(expr.error());
  // The full mask does not depend on the value, so the expression can be replaced by a constant.
  // The alias gives the result column the name "email".
  EXPECT_EQ(expr->sql, R"(SELECT '****' AS "email" FROM customers)");
  std::vector<std::vector<Json>> two{{"****"}, {"****"}};
  // The cells arrive already masked and the computed column has no origin, yet both rows must
  // still be counted as masked.
  auto items = masker->MaskRows(c, *expr, {"email"}, {""}, two);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->masked_records, 2);
  // "phone" uses the partial mask, which needs the whole value to choose the digits it keeps, so a
  // piece of it is refused where lower(email) was not.
  auto refused = masker->Prepare(c, "SELECT substr(phone, 1, 4) FROM customers", db::Dialect::SQLite, tdb_->db());
  ASSERT_FALSE(refused);
  EXPECT_EQ(ierr::AsQuendel(refused.error())->Code, "SECURITY_SERVICE_ERROR");
}

// The hash is keyed by the master key: the same at every start, another
// under another key, never the bare SHA-256 of the value.
TEST_F(SensitiveMaskerTest, TheHashIsKeyedByTheMasterKey) {
  Register("customers", "phone", "hash");
  // Builds a new masker on each call, so equal hashes show that the result does not depend on
  // state kept inside one masker.
  auto hashOf = [&](const crypto::Bytes& master) {
    auto masker = newSensitiveColumnMasker(svc, master);
    auto plan = masker->Prepare(c, "SELECT phone FROM customers", db::Dialect::SQLite, tdb_->db());
    EXPECT_TRUE(plan);
    std::vector<std::vector<Json>> rows{{"13812345678"}};
    EXPECT_TRUE(masker->MaskRows(c, *plan, {"phone"}, {"phone"}, rows));
    return rows[0][0].get<std::string>();
  };
  const crypto::Bytes a(32, 1), b(32, 2);
  const std::string h = hashOf(a);
  // Thirty-two bytes of SHA-256 output written as hex digits.
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h, hashOf(crypto::Bytes(32, 1)));
  EXPECT_NE(h, hashOf(b));
  EXPECT_NE(h, crypto::Sha256Hex("13812345678"));
  // Pins the exact recipe: HMAC-SHA-256 under a subkey derived from the master key for this
  // purpose. Changing either step would change the hashes for the same key and value.
  EXPECT_EQ(h, crypto::HmacSha256Hex(crypto::DeriveSubkey(a, ostrel::security::kMaskHashKeyPurpose), "13812345678"));
}

TEST_F(SensitiveMaskerTest, UnreadableDefinitionsAreAnErrorAndLeaveTheRows) {
  // This database is never migrated, so the definitions table does not exist and reading it fails.
  // Prepare must report that instead of going on as if nothing were sensitive.
  auto other = vantri::testing::TempSQLite();
  ASSERT_TRUE(other);
  auto masker = newSensitiveColumnMasker(ostrel::security::NewService(other->db(), nullptr, nullptr, log::Logger()),
                                         crypto::Bytes(32, 1));
  auto plan = masker->Prepare(c, "SELECT email FROM t", db::Dialect::SQLite, tdb_->db());
  ASSERT_FALSE(plan);
  // Told apart from a refusal of the statement.
  EXPECT_NE(vantri::testing::Must(ierr::AsQuendel(plan.error())).Code, "SECURITY_SERVICE_ERROR");
  // Without a service no masker is built, and the result tests false.
  EXPECT_FALSE(newSensitiveColumnMasker(nullptr, crypto::Bytes(32, 1)));
}

// The orchestrator as the evidence answers' query channel sees it.
class FakeForcedRunner final : public nlq::nlqForcedDataSourceRunner {
 public:
  Result<nlq::SystemResponse> reply = nlq::SystemResponse{};
  std::vector<std::vector<std::string>> calls;  // question, user, data source
  Result<nlq::SystemResponse> HandleQueryOnDataSource(const ctx::Context&, const std::string& q,
                                                      const std::string& user, const std::string& ds) override {
    // Recorded before the reply is returned, so an empty list proves that the adapter refused the
    // request without reaching the runner.
    calls.push_back({q, user, ds});
    return reply;
  }
};

TEST(DecisionNLQAdapterTest, RunsAsTheAskingUserOnTheNamedDataSource) {
  auto runner = std::make_shared<FakeForcedRunner>();
  auto sink = std::make_shared<log::MemorySink>();
  auto adapter = newDecisionNLQAdapter(runner, log::Logger(sink));
  // The asker travels in the context, not as an argument, so the adapter has to look it up there.
  const auto asker = ctx::Background().WithValue(std::string(ctx::kUserID), std::string("u-7"));
  nlq::SystemResponse ok;
  // The request below names " wh ", so the match between the requested and the answering source
  // must ignore case as well as surrounding spaces.
  ok.DataSourceName = "WH";
  ok.SQLQuery = "  SELECT a FROM t  ";
  ok.QueryResult = domain::QueryResult{};
  ok.QueryResult->Columns = {"a"};
  ok.QueryResult->Rows = std::vector<std::vector<Json>>{};
  // More rows than the adapter passes on: 57 go in and 20 come out. Row 19 holding the value 19
  // shows that the first ones are kept, in order.
  for (int i = 0; i < 57; ++i) ok.QueryResult->Rows->push_back({Json(i)});
  runner->reply = ok;
  auto out = adapter->RunNLQ(asker, "  销售额  ", " wh ");
  ASSERT_TRUE(out) << ErrorText(out.error());
  EXPECT_EQ(runner->calls.back(), (std::vector<std::string>{"销售额", "u-7", "wh"}));
  EXPECT_EQ(out->SQL, "SELECT a FROM t");
  EXPECT_EQ(out->Columns, (std::vector<std::string>{"a"}));
  ASSERT_EQ(out->Rows.size(), 20u);
  EXPECT_EQ(out->Rows[19][0], 19);
  bool logged = false;
  // The completion line must report the number of rows after the cut, 20 and not 57, and the data
  // source as requested, not as the reply spelled it.
  for (const auto& line : sink->Lines())
    if (line.find("决策结构化通道完成") != std::string::npos)
      logged = line.find("rows=20") != std::string::npos && line.find("columns=1") != std::string::npos &&
               line.find("data_source=wh") != std::string::npos;
  EXPECT_TRUE(logged);
  // The retrieval user of the pipeline counts as the asker too.
  ASSERT_TRUE(adapter->RunNLQ(nlq::WithRAGUser(ctx::Background(), "u-8"), "q", "wh"));
  EXPECT_EQ(runner->calls.back()[1], "u-8");
}

TEST(DecisionNLQAdapterTest, RefusalsAndMismatchesAreErrors) {
  auto runner = std::make_shared<FakeForcedRunner>();
  auto adapter = newDecisionNLQAdapter(runner, log::Logger(std::make_shared<log::MemorySink>()));
  const auto asker = ctx::Background().WithValue(std::string(ctx::kUserID), std::string("u-7"));
  nlq::SystemResponse rejected;
  rejected.Rejected = true;
  std::string long_message;
  // Each character takes three bytes in UTF-8, so the expected 200 copies show that the limit
  // counts characters and that none is split. An ellipsis marks the cut.
  for (int i = 0; i < 250; ++i) long_message += "拒";
  rejected.Message = long_message;
  nlq::SystemResponse other;
  other.DataSourceName = "other";
  other.QueryResult = domain::QueryResult{};
  // Has no result, no source name and a blank message. It must be reported as lacking a result,
  // not as a source mismatch, and the blanks are trimmed off the end of the error.
  nlq::SystemResponse no_result;
  no_result.Message = "  ";
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "拒";
  // The last field says whether the runner may be reached: a blank question, a blank source and a
  // missing user are all refused beforehand.
  struct Case {
    std::string question, ds;
    ctx::Context c;
    Result<nlq::SystemResponse> reply;
    std::string error;
    bool called;
  } cases[] = {
      {" ", "wh", asker, nlq::SystemResponse{}, "决策结构化通道：问题为空，拒绝执行", false},
      {"q", " ", asker, nlq::SystemResponse{}, "决策结构化通道：未指定数据源", false},
      // No user: refused, never run under a fixed name.
      {"q", "wh", ctx::Background(), nlq::SystemResponse{}, "决策结构化通道：缺少用户身份", false},
      {"q", "wh", asker, Fail(NewError("boom")), "受控 NLQ 执行失败: boom", true},
      {"q", "wh", asker, rejected, "受控 NLQ 诚实拒答: " + cut + "…", true},
      {"q", "wh", asker, other, "受控 NLQ 数据源不一致: 请求 wh，实际 other", true},
      {"q", "wh", asker, no_result, "受控 NLQ 无结果集: ", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The runner is shared by the cases, so its record of calls has to be emptied before each one.
    runner->calls.clear();
    runner->reply = c.reply;
    auto out = adapter->RunNLQ(c.c, c.question, c.ds);
    ASSERT_FALSE(out);
    EXPECT_EQ(ErrorText(out.error()), c.error);
    EXPECT_EQ(runner->calls.empty(), !c.called);
  }
}

}  // namespace
}  // namespace vantri::ostrel::server
