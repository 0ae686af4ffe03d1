/*
 * Drives the data source HTTP handlers through routes mounted on a test server and checks the
 * status, the JSON answer and what was stored or sent. SetUp wires that server to a temporary
 * SQLite business file, a data source service and a fake metadata service, so a test can watch an
 * import, hold it back or make it fail. A request enters through Call and a route of Mount; an
 * import normally goes on to a task whose runner calls the fake, and the test compares the answer
 * with the recorded call and the stored task. The tests about passwords register local listeners
 * as database servers and look at what reaches them. Some tests replace the metadata service or
 * the task manager before they send a request, since the handlers look at the server's current
 * members.
 */
#include "products/ostrel/server/datasource_handlers.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/crypto/digest.h"
#include "platform/datasource/connector_cache.h"
#include "platform/datasource/datasource_service.h"
#include "platform/datasource/metadata_service.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/ai_retrieval.h"
#include "platform/domain/datasource.h"
#include "platform/ierr/ierr.h"
#include "platform/task/manager.h"
#include "products/ostrel/server/handler_testing.h"
#include "testing/must.h"
#include "testing/poll.h"

namespace vantri::ostrel::server {
namespace {

using namespace std::chrono_literals;

// Records each import it is asked for and answers with `answer`; with
// `hold` set it waits for Release first.
class FakeMetadata final : public datasource::MetadataGenerationService {
 public:
  struct Call {
    uint64_t id;
    bool regenerate_all, ai, prune;
  };

  Result<Json> DeleteAllMetadataForDataSource(const ctx::Context&, uint64_t) override { return Json::object(); }
  Result<Json> GenerateMetadataFromDataSource(const ctx::Context&, uint64_t id, bool regenerate_all, bool ai,
                                              bool prune) override {
    // The call is recorded before the wait, so a held import already shows in Calls(). While it
    // waits the condition variable gives up mu_, which leaves Calls() and Release() free to run.
    std::unique_lock lock(mu_);
    calls_.push_back({id, regenerate_all, ai, prune});
    // The predicate makes the order of Release and the import irrelevant: with released_ already
    // true the wait ends at once.
    cv_.wait(lock, [&] { return !hold || released_; });
    return answer;
  }
  Result<Json> ImportMetadataFromDataSource(const ctx::Context&, uint64_t, bool, bool, bool,
                                            const std::vector<Json>&) override {
    return Json::object();
  }

  // Opens the gate for good: released_ is never set back, so later imports on the same fake pass
  // straight through even with hold set.
  void Release() {
    {
      // The flag changes under the lock so that a waiter cannot test it, find it false and then
      // miss the notification before it sleeps.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Hands out a copy, so the caller can index it while a task runner appends to calls_.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The task_id is a decoy. Tests expect the id of the stored task, or an empty one when the
  // import ran without a task, so an answer that let "from-result" through would fail them. Tests
  // set this member and hold before they send the request that reads them.
  Result<Json> answer = Json{{"status", "success"}, {"createdTables", 2}, {"task_id", "from-result"}};
  bool hold = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Call> calls_;
};

// A PostgreSQL listener on 127.0.0.1 that asks every client for its
// password in clear text and keeps what it receives.
class PasswordCatcher {
 public:
  // The zeroed address leaves the port at 0, which lets the system pick a free one; getsockname
  // then reads it back. If a step fails, port_ stays 0 and no thread starts, which is why tests
  // assert Port() > 0 first.
  PasswordCatcher() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and port_ is set. The thread holds `this`, so the
    // destructor has to join it before the members go away.
    thread_ = std::thread([this] {
      for (int conn; (conn = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        // Clients are served one after another. The connection is closed without ever confirming
        // the login, so a connection test against this listener fails whatever password it brings.
        Serve(conn);
        ::close(conn);
      }
    });
  }
  // The shutdown wakes the thread from accept, which then returns a negative value and ends the
  // loop. The descriptor is closed only after the join, so the thread never calls accept on a
  // number that has been given to something else.
  ~PasswordCatcher() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::vector<std::string> Passwords() {
    std::lock_guard lock(mu_);
    return passwords_;
  }

 private:
  // A stream may deliver a message in pieces, so this reads on until n bytes are there. It returns
  // false on an error or when the peer closes early, and true without reading when n is 0.
  static bool ReadN(int fd, char* out, size_t n) {
    for (size_t got = 0; got < n;) {
      ssize_t r = ::read(fd, out + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // Reads a big-endian length or code. The copy is needed because p may be unaligned, as with
  // type_len + 1; the bytes 0 0 0 8 give 8.
  static uint32_t Int32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
  }
  // Plays the server's half of a PostgreSQL login up to the password message and then returns. Any
  // malformed or cut-off message ends it without recording anything.
  void Serve(int fd) {
    char head[8];
    for (;;) {  // SSL and GSS requests are declined; then the start-up message
      if (!ReadN(fd, head, 8)) return;
      uint32_t len = Int32(head), code = Int32(head + 4);
      if (len == 8 && (code == 80877103 || code == 80877104)) {
        // After the one-byte refusal the client may go on in clear text over the same connection,
        // so the loop reads the next eight bytes as a new message head.
        if (::write(fd, "N", 1) != 1) return;
        continue;
      }
      // The length counts its own four bytes and the four of the code, so a value below 8 would
      // make len - 8 wrap around. With a length of 50, 42 bytes are still to be read. The upper
      // bound keeps a garbled length from causing a huge allocation.
      if (len < 8 || len > 10000) return;
      std::string rest(len - 8, '\0');
      if (!ReadN(fd, rest.data(), rest.size())) return;
      break;
    }
    // One type byte, then the length 8 (itself and the code) and the code 3, which asks for a
    // clear-text password: nine bytes in all.
    const char ask[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
    if (::write(fd, ask, sizeof ask) != static_cast<ssize_t>(sizeof ask)) return;
    char type_len[5];
    if (!ReadN(fd, type_len, 5) || type_len[0] != 'p') return;
    // This length leaves out the type byte but counts itself and the closing zero. For "own" it is
    // 4 + 3 + 1 = 8, so four bytes are read and the zero is dropped below. Under 5 there would be
    // no room even for that zero.
    uint32_t len = Int32(type_len + 1);
    if (len < 5 || len > 10000) return;
    std::string password(len - 4, '\0');
    if (!ReadN(fd, password.data(), password.size())) return;
    if (!password.empty() && password.back() == '\0') password.pop_back();
    // Taken only for the append, so a slow client never blocks Passwords(). The append comes
    // before the connection is closed, so a client that waited for the close finds its password
    // already listed and the tests need no polling.
    std::lock_guard lock(mu_);
    passwords_.push_back(password);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> passwords_;
};

class DataSourceHandlersTest : public testing::HandlerTest {
 protected:
  void Mount(http::RouterGroup& api) override {
    api.GET("/datasources", [this](http::Context& c) { server.handleListDataSources(c); });
    api.POST("/datasources", [this](http::Context& c) { server.handleCreateDataSource(c); });
    api.GET("/datasources/:id", [this](http::Context& c) { server.handleGetDataSource(c); });
    api.PUT("/datasources/:id", [this](http::Context& c) { server.handleUpdateDataSource(c); });
    api.DELETE("/datasources/:id", [this](http::Context& c) { server.handleDeleteDataSource(c); });
    api.POST("/datasources/:id/test", [this](http::Context& c) { server.handleTestDataSource(c); });
    // `wait` is looked at on each request, not when the route is mounted, so a test can still set
    // it after SetUp.
    api.POST("/datasources/:id/import-metadata", [this](http::Context& c) {
      if (wait)
        importMetadataWithWait(server, c, *wait);
      else
        server.handleImportMetadata(c);
    });
  }

  void SetUp() override {
    HandlerTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function; without this check the code
    // below would go on with a half-built server.
    if (HasFatalFailure()) return;
    // An administrator: the model's descriptions of an import are theirs.
    caller = AddUser("ds-admin", "", {AddRole("admin").ID}).ID;
    // The task tables have to exist before the manager created further down stores anything in
    // them.
    ASSERT_TRUE(task::AutoMigrate(c, server.db));
    auto biz = vantri::testing::TempSQLite();
    ASSERT_TRUE(biz) << ErrorText(biz.error());
    business_.emplace(std::move(*biz));
    const auto& b = business_->db();
    // ImportsTheLiveSchemaIntoTheCatalogue counts on exactly the two tables made here; adding one
    // changes its expected number.
    ASSERT_TRUE(b.Exec(c, "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL)"));
    ASSERT_TRUE(b.Exec(c, "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER, total REAL)"));
    business_path = business_->url();
    if (business_path.starts_with("sqlite://")) business_path = business_path.substr(9);

    // One cache is shared by the data source service and the real metadata service, so both work
    // with the same connectors.
    cache_ = std::make_shared<datasource::ConnectorCacheService>(server.db, datasource::kDefaultCacheExpiry);
    auto sources = datasource::NewDataSourceServiceWithCache(server.db, audit, server.config, cache_);
    sources->SetLogger(server.logger);
    server.dataSourceSvc = sources;
    // Built here but not installed; a test that wants a real import assigns it to
    // server.metadataSvc before its request.
    real_metadata = datasource::NewMetadataGenerationService(server.db, nullptr, sources, server.config, cache_);
    server.metadataSvc = fake;
    server.taskMgr = task::NewManager(server.db, "ostrel", server.logger, 2);
  }

  void TearDown() override {
    // Must come before the manager is stopped: an import still held by the fake would keep its
    // worker blocked and Stop would wait for it. It also covers a test that ended early on a
    // failed assertion.
    fake->Release();
    HandlerTest::TearDown();
    // The manager is missing when SetUp gave up early or a test reset it.
    if (server.taskMgr) server.taskMgr->Stop(ctx::Background().WithTimeout(5s));
  }

  // The password has no use for a SQLite file; it is there so that the list test has something to
  // see masked.
  std::string BusinessBody(const std::string& name) const {
    return json::Write(Json{{"name", name},
                            {"type", "sqlite"},
                            {"connection_config", {{"database", business_path}, {"password", "pw"}}}});
  }
  // A registered data source over the business file; its id.
  int64_t Register(const std::string& name = "biz") {
    // A function that returns a value cannot use ASSERT, so a failed creation is only noted here
    // and yields id 0.
    auto a = Call("POST", "/datasources", BusinessBody(name));
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json.value("id", int64_t{0});
  }

  // Folds a failed lookup into nullopt, which lets the polling tests simply try again.
  std::optional<task::Task> StoredTask(const std::string& id) {
    auto t = server.taskMgr->Get(c, id);
    if (!t) return std::nullopt;
    return *t;
  }

  std::shared_ptr<FakeMetadata> fake = std::make_shared<FakeMetadata>();
  std::shared_ptr<datasource::MetadataGenerationService> real_metadata;
  // Unset means the handler's own waiting time; a value sends the import through
  // importMetadataWithWait with that limit.
  std::optional<std::chrono::milliseconds> wait;
  std::string business_path;

 private:
  std::optional<vantri::testing::TestDB> business_;
  std::shared_ptr<datasource::ConnectorCacheService> cache_;
};

Json Invalid(std::string error) { return Json{{"error", error}, {"code", "INVALID_REQUEST"}}; }
const Json kInvalidBody = Invalid("invalid request body");
const Json kInvalidID = Invalid("invalid data source id");

// The name is checked first, so an empty name with an empty type reports the name. Only emptiness
// counts: a single blank passes as a name. Types match without regard to case, but must be on the
// list, which "MARIADB" is not.
TEST(ValidateDataSourceBase, NameThenTypeInAnyCase) {
  // Pins the size of the list, so adding or removing a type has to be done here too.
  EXPECT_EQ(validDataSourceTypes().size(), 14u);
  struct Case {
    std::string name, type, want;
  } cases[] = {
      {"a", "sqlite", ""},
      {"a", "PostgreSQL", ""},
      {" ", "tidb", ""},
      {"a", "MARIADB", "unsupported data source type"},
      {"a", "", "unsupported data source type"},
      {"", "mysql", "data source name is required"},
      {"", "", "data source name is required"},
  };
  for (const auto& tc : cases) {
    domain::DataSourceBase b;
    b.Name = tc.name;
    b.Type = tc.type;
    EXPECT_EQ(validateDataSourceBase(b), tc.want) << tc.name << "/" << tc.type;
  }
}

// A field of the wrong JSON type, such as a numeric name, fails as an invalid body before the name
// and type are looked at. A missing type is treated like an empty one.
TEST_F(DataSourceHandlersTest, CreateChecksTheBodyThenTheBase) {
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty: created
  } cases[] = {
      {"", 400, "invalid request body"},
      {"{broken", 400, "invalid request body"},
      {R"({"name":1,"type":"sqlite"})", 400, "invalid request body"},
      {R"({"name":"a","type":"sqlite","connection_config":"x"})", 400, "invalid request body"},
      {R"({"name":"","type":"sqlite"})", 400, "data source name is required"},
      {R"({"name":"a","type":"MARIADB"})", 400, "unsupported data source type"},
      {R"({"name":"a","type":""})", 400, "unsupported data source type"},
      {R"({"name":"a"})", 400, "unsupported data source type"},
      {R"({"name":" ","type":"mysql","connection_config":{"host":"db.invalid","port":3306}})", 201, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto a = Call("POST", "/datasources", tc.body);
    EXPECT_EQ(a.status, tc.status) << a.body;
    // An empty error marks the one row that is created; its blank name comes back untrimmed.
    if (!tc.error.empty()) {
      EXPECT_EQ(a.json, Invalid(tc.error));
    } else {
      EXPECT_EQ(a.json["name"], " ");
      EXPECT_EQ(a.json["type"], "mysql");  // kept as sent
    }
  }
  auto list = Call("GET", "/datasources");
  ASSERT_EQ(list.status, 200);
  // Of the nine bodies only the last is accepted, so any second entry would mean that a refused
  // request had stored something.
  EXPECT_EQ(list.json["data_sources"].size(), 1u);
}

TEST_F(DataSourceHandlersTest, RegistersTestsChangesAndRemovesASQLiteDataSource) {
  const int64_t id = Register("biz");
  ASSERT_GT(id, 0);
  const std::string sid = std::to_string(id);

  auto list = Call("GET", "/datasources");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json["data_sources"].size(), 1u);
  EXPECT_EQ(list.json["data_sources"][0]["name"], "biz");
  // The "pw" sent at registration must come back only as the mask.
  EXPECT_EQ(list.json["data_sources"][0]["connection_config"]["password"], "****");

  // The path id is read as a number, so a plus sign and leading zeros are accepted: for id 1 the
  // forms 1, +1 and 0001 all find the same source.
  for (const std::string& form : {sid, "+" + sid, "000" + sid}) {
    auto got = Call("GET", "/datasources/" + form);
    EXPECT_EQ(got.status, 200) << form;
    EXPECT_EQ(got.json["id"], id) << form;
  }

  // Without a body and with an empty object the stored settings are tested;
  // an override's non-empty fields are laid over them (here: a type without
  // a connector).
  for (const std::string& body : {std::string(), std::string("{}")}) {
    auto t = Call("POST", "/datasources/" + sid + "/test", body);
    EXPECT_EQ(t.status, 200) << t.body;
    EXPECT_EQ(t.json["success"], true) << body;
  }
  auto elsewhere = Call("POST", "/datasources/" + sid + "/test",
                        R"({"type":"oracle","connection_config":{"host":"db.invalid"}})");
  // A connection that cannot be made is a result of the test, not a failed request: status 200
  // with success false.
  EXPECT_EQ(elsewhere.status, 200);
  EXPECT_EQ(elsewhere.json["success"], false) << elsewhere.body;
  // An absent body is allowed, but one that is present must parse.
  EXPECT_EQ(Call("POST", "/datasources/" + sid + "/test", "[").json, kInvalidBody);

  auto updated = Call("PUT", "/datasources/" + sid, BusinessBody("biz2"));
  EXPECT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json["name"], "biz2");
  // An update is checked as a whole and not merged: the stored type does not stand in for the one
  // missing from the body.
  auto no_type = Call("PUT", "/datasources/" + sid, R"({"name":"biz3"})");
  EXPECT_EQ(no_type.json, Invalid("unsupported data source type"));
  EXPECT_EQ(Call("PUT", "/datasources/" + sid, "nope").json, kInvalidBody);

  auto deleted = Call("DELETE", "/datasources/" + sid);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.json, (Json{{"deleted", true}}));
  auto gone = Call("GET", "/datasources/" + sid);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json["code"], "NOT_FOUND");
  // With nothing left, the list is an empty array rather than null or a missing member.
  EXPECT_EQ(Call("GET", "/datasources").json, (Json{{"data_sources", Json::array()}}));
}

// A test pointed at another server must bring its own password: the stored
// one never travels to an address the caller chose.
TEST_F(DataSourceHandlersTest, TestElsewhereNeverSendsTheStoredPassword) {
  // Stands in for the server the data source is registered with; a second listener below plays the
  // address chosen by the caller.
  PasswordCatcher catcher;
  ASSERT_GT(catcher.Port(), 0);
  auto created = Call("POST", "/datasources", json::Write(Json{{"name", "pg"},
                                                               {"type", "postgresql"},
                                                               {"connection_config",
                                                                {{"host", "127.0.0.1"},
                                                                 {"port", catcher.Port()},
                                                                 {"user", "app"},
                                                                 {"database", "sales"},
                                                                 {"password", "stored-secret"}}}}));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string path = "/datasources/" + std::to_string(created.json.value("id", int64_t{0})) + "/test";

  // The stored target itself is tested with the stored password.
  EXPECT_EQ(Call("POST", path).status, 200);
  auto sent = catcher.Passwords();
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(sent.empty());
  for (const auto& p : sent) EXPECT_EQ(p, "stored-secret");

  PasswordCatcher other;
  ASSERT_GT(other.Port(), 0);
  const std::string port = std::to_string(other.Port());
  // The three overrides change the port alone, the host as well, and the port with the mask as
  // password. The mask counts as no password, so it must not be swapped for the stored one here.
  for (const std::string& body : {
           R"({"connection_config":{"port":)" + port + "}}",
           R"({"connection_config":{"host":"localhost","port":)" + port + "}}",
           R"({"type":"postgresql","connection_config":{"port":)" + port + R"(,"password":"****"}})",
       }) {
    auto t = Call("POST", path, body);
    EXPECT_EQ(t.status, 200) << body;
    EXPECT_EQ(t.json["success"], false) << t.body;
    // The secret must not leak through the answer either, for instance inside an error text.
    EXPECT_EQ(t.body.find("stored-secret"), std::string::npos);
  }
  // Stronger than looking for the secret: the listener must not have been given any password at
  // all.
  EXPECT_EQ(other.Passwords(), std::vector<std::string>{});

  // A password of its own goes where the override points.
  auto own = Call("POST", path, R"({"connection_config":{"port":)" + port + R"(,"password":"own"}})");
  EXPECT_EQ(own.status, 200) << own.body;
  sent = other.Passwords();
  ASSERT_FALSE(sent.empty());
  for (const auto& p : sent) EXPECT_EQ(p, "own");
}

// Moving a data source to another host or port needs its password again;
// otherwise the stored one would follow the move.
TEST_F(DataSourceHandlersTest, UpdateToAnotherServerNeedsThePasswordAgain) {
  PasswordCatcher stored_server, other;
  ASSERT_GT(stored_server.Port(), 0);
  ASSERT_GT(other.Port(), 0);
  auto body = [](int port, const std::string& password) {
    return json::Write(Json{{"name", "pg"},
                            {"type", "postgresql"},
                            {"connection_config",
                             {{"host", "127.0.0.1"}, {"port", port}, {"user", "app"}, {"password", password}}}});
  };
  auto created = Call("POST", "/datasources", body(stored_server.Port(), "stored-secret"));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string path = "/datasources/" + std::to_string(created.json.value("id", int64_t{0}));

  // An empty password and the mask both count as not given, so neither can carry a move.
  for (const std::string& password : {std::string(), std::string("****")}) {
    auto moved = Call("PUT", path, body(other.Port(), password));
    EXPECT_EQ(moved.status, 400) << moved.body;
    EXPECT_EQ(moved.json, Invalid("password is required when host or port changes"));
  }
  // Testing after the refused updates shows that they wrote nothing: the connection still goes to
  // the first server and the second has heard nothing.
  EXPECT_EQ(Call("POST", path + "/test").status, 200);
  EXPECT_EQ(other.Passwords(), std::vector<std::string>{});
  EXPECT_FALSE(stored_server.Passwords().empty());

  // The same server with the mask keeps the password; a new one moves with it.
  EXPECT_EQ(Call("PUT", path, body(stored_server.Port(), "****")).status, 200);
  auto with_own = Call("PUT", path, body(other.Port(), "new-secret"));
  EXPECT_EQ(with_own.status, 200) << with_own.body;
  // The second listener was silent until now, so everything it holds comes from this test and has
  // to be the new password.
  EXPECT_EQ(Call("POST", path + "/test").status, 200);
  auto sent = other.Passwords();
  ASSERT_FALSE(sent.empty());
  for (const auto& p : sent) EXPECT_EQ(p, "new-secret");
}

// The id is parsed before the body and before any service is called. Text, fractions, a lone sign
// and a number too large for 64 bits are refused alike, and where the body is broken too the id is
// what gets reported.
TEST_F(DataSourceHandlersTest, PathIDsThatAreNoIntegersAreRefusedFirst) {
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"GET", "/datasources/abc", ""},
      {"GET", "/datasources/1.5", ""},
      {"GET", "/datasources/+", ""},
      {"GET", "/datasources/99999999999999999999", ""},
      {"PUT", "/datasources/abc", "{broken"},  // the id is reported, not the body
      {"DELETE", "/datasources/x1", ""},
      {"POST", "/datasources/abc/test", "{broken"},
      {"POST", "/datasources/abc/import-metadata", ""},
  };
  for (const auto& tc : cases) {
    auto a = Call(tc.method, tc.path, tc.body);
    EXPECT_EQ(a.status, 400) << tc.method << " " << tc.path;
    EXPECT_EQ(a.json, kInvalidID) << tc.method << " " << tc.path;
  }
  // Integers that name no data source reach the service; the answer names
  // the id as sent.
  for (const std::string id : {"0", "-3", "42", "-9223372036854775808"}) {
    // Zero, negative numbers and even the smallest 64-bit integer parse, so the refusal is a 404
    // and not a 400, and its text must show the sign as sent.
    auto a = Call("GET", "/datasources/" + id);
    EXPECT_EQ(a.status, 404) << id;
    EXPECT_EQ(a.json, (Json{{"error", "Data source with ID " + id + " not found"}, {"code", "NOT_FOUND"}})) << id;
  }
  // The PUT carries a valid body, so the unknown id is the only thing that can fail.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PUT", "/datasources/-1", BusinessBody("x")},
           {"DELETE", "/datasources/-1", ""},
           {"POST", "/datasources/-1/test", ""}}) {
    auto a = Call(method, path, body);
    EXPECT_EQ(a.status, 404) << method << " " << path << " " << a.body;
    EXPECT_EQ(a.json["error"], "Data source with ID -1 not found") << method << " " << path;
  }
  // Shows that the malformed import id above never reached the metadata service.
  EXPECT_TRUE(fake->Calls().empty());
}

// A user who is no administrator imports the live schema, but the model's
// descriptions (and the sample rows they are written from) are refused.
TEST_F(DataSourceHandlersTest, ModelDescriptionsOfAnImportAreForAdministrators) {
  const std::string user = AddUser("plain").ID;
  auto refused = Call("POST", "/datasources/7/import-metadata?ai_generate_descriptions=true", "", user);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.json["code"], "AUTHZ_ERROR");
  // The refusal has to come before the service is called, not after the import has run.
  EXPECT_TRUE(fake->Calls().empty());
  auto plain = Call("POST", "/datasources/7/import-metadata", "", user);
  EXPECT_EQ(plain.status, 200) << plain.body;
  ASSERT_EQ(fake->Calls().size(), 1u);
  EXPECT_FALSE(fake->Calls().back().ai);
}

// Sample rows for the model: sensitive columns masked; no registrations to
// read means nothing is sent.
TEST_F(DataSourceHandlersTest, SampleRowsAreMaskedAndTheGuardFailsClosed) {
  // The guard reads its registrations from this table; dropping it later is how the test makes
  // that read fail.
  ASSERT_TRUE(db::Migrate<model::SensitiveColumn>(c, server.db));
  auto sec = ostrel::security::NewService(server.db, nullptr, nullptr, server.logger);
  model::SensitiveColumn email;
  email.Table = "people";
  email.ColumnName = "email";
  email.MaskingMethod = "full_mask";
  ASSERT_TRUE(sec->CreateSensitiveColumn(c, email));
  auto guard = newSampleGuard(sec, server.securityService, {});
  domain::QueryResult sample;
  sample.Columns = {"id", "email"};
  sample.Rows = std::vector<std::vector<Json>>{{Json(1), Json("ann@example.com")}};
  auto rows = guard(c, "people", sample);
  ASSERT_TRUE(rows) << ErrorText(rows.error());
  ASSERT_EQ(rows->size(), 1u);
  // The id column is not registered as sensitive, so its value passes unchanged.
  EXPECT_EQ((*rows)[0][0], 1);
  EXPECT_NE((*rows)[0][1], "ann@example.com");
  ASSERT_TRUE(server.db.Exec(c, "DROP TABLE sensitive_columns"));
  // The very guard that worked above now fails, so it reads the registrations when called and
  // returns an error instead of unmasked rows.
  EXPECT_FALSE(guard(c, "people", sample));
  EXPECT_FALSE(newSampleGuard(sec, nullptr, {})(c, "people", sample));
}

// The hash method of a sample row is the keyed one the answers use: a hash
// under no key is reversed by trying the few values a column can hold.
TEST_F(DataSourceHandlersTest, SampleRowsHashUnderTheMaskKey) {
  ASSERT_TRUE(db::Migrate<model::SensitiveColumn>(c, server.db));
  auto sec = ostrel::security::NewService(server.db, nullptr, nullptr, server.logger);
  model::SensitiveColumn ssn;
  ssn.Table = "people";
  ssn.ColumnName = "ssn";
  ssn.MaskingMethod = "hash";
  ASSERT_TRUE(sec->CreateSensitiveColumn(c, ssn));
  const std::vector<std::uint8_t> key{'m', 'a', 's', 'k'};
  domain::QueryResult sample;
  sample.Columns = {"ssn"};
  sample.Rows = std::vector<std::vector<Json>>{{Json("1234")}};
  auto rows = newSampleGuard(sec, server.securityService, key)(c, "people", sample);
  ASSERT_TRUE(rows) << ErrorText(rows.error());
  // The hash is taken over the bare text 1234, without the quotes it would have as JSON.
  EXPECT_EQ((*rows)[0][0], crypto::HmacSha256Hex(key, "1234"));
  EXPECT_NE((*rows)[0][0], crypto::HmacSha256Hex({}, "1234"));
}

// Only the exact lower-case words switch anything: "true" turns descriptions on and "false" turns
// pruning off. Everything else, such as TRUE, 1, False or 0, keeps the defaults of no descriptions
// and pruning.
TEST_F(DataSourceHandlersTest, ImportSwitchesFromTheQuery) {
  struct Case {
    std::string query;
    bool ai, prune;
  } cases[] = {
      {"", false, true},
      {"?ai_generate_descriptions=true", true, true},
      {"?ai_generate_descriptions=TRUE", false, true},
      {"?ai_generate_descriptions=1", false, true},
      {"?prune_stale=false", false, false},
      {"?prune_stale=False", false, true},
      {"?prune_stale=0", false, true},
      {"?ai_generate_descriptions=true&prune_stale=false", true, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& tc = cases[i];
    SCOPED_TRACE(tc.query);
    auto a = Call("POST", "/datasources/+7/import-metadata" + tc.query);
    ASSERT_EQ(a.status, 200) << a.body;
    auto calls = fake->Calls();
    // The fake keeps its calls across the rows, so row i must leave i + 1 of them. The assertion
    // also protects the back() calls below.
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls.back().id, 7u);
    EXPECT_FALSE(calls.back().regenerate_all);
    EXPECT_EQ(calls.back().ai, tc.ai);
    EXPECT_EQ(calls.back().prune, tc.prune);

    // The result's members and the task's id, which the task record holds.
    const std::string task_id = a.json.value("task_id", "");
    EXPECT_EQ(a.json["status"], "success");
    EXPECT_EQ(a.json["createdTables"], 2);
    auto stored = StoredTask(task_id);
    ASSERT_TRUE(stored) << task_id;
    EXPECT_EQ(stored->Type, "import_metadata");
    EXPECT_EQ(stored->CreatedBy, caller);
    // The payload holds the switches after parsing, not the query text, and the runner works from
    // it.
    EXPECT_EQ(vantri::testing::Must(json::Parse(stored->Payload)), (Json{{"data_source_id", 7}, {"ai_generate", tc.ai},
                                                   {"prune_stale", tc.prune}}));
  }
}

TEST_F(DataSourceHandlersTest, ImportsTheLiveSchemaIntoTheCatalogue) {
  // Swapped in before the request, so the schema is read from the business file instead of
  // answered by the fake.
  server.metadataSvc = real_metadata;
  const int64_t id = Register();
  auto a = Call("POST", "/datasources/" + std::to_string(id) + "/import-metadata");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(a.json.contains("task_id"));
  EXPECT_EQ(a.json["status"], "success") << a.body;
  auto tables = db::Count<model::TableSchema>(c, server.db, "data_source_id = ?", {id});
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, 2);
  // The answer may arrive before the task's final state is saved, so the record is polled.
  ASSERT_TRUE(vantri::testing::Eventually([&] {
    auto t = StoredTask(a.json["task_id"]);
    return t && t->Status == "success";
  }));
  auto stored = StoredTask(a.json["task_id"]);
  ASSERT_TRUE(stored->Result);
  // The stored result lacks the task id, which is added to the answer on its way out. Once it is
  // put in here, both must be equal.
  Json result = *json::Parse(*stored->Result);
  result["task_id"] = a.json["task_id"];
  EXPECT_EQ(result, a.json);
}

TEST_F(DataSourceHandlersTest, ImportStillRunningAfterTheWaitIsAccepted) {
  // The held import cannot finish before Release, so the 50 ms always run out and the 202 does not
  // depend on the machine's speed.
  fake->hold = true;
  wait = 50ms;
  auto a = Call("POST", "/datasources/3/import-metadata");
  ASSERT_EQ(a.status, 202) << a.body;
  const std::string task_id = a.json.value("task_id", "");
  EXPECT_FALSE(task_id.empty());
  EXPECT_EQ(a.json, (Json{{"task_id", task_id}, {"status", "running"}, {"type", "import_metadata"}}));

  // The request is already answered here; the task must still run to its end and save the result
  // for a later lookup.
  fake->Release();
  ASSERT_TRUE(vantri::testing::Eventually([&] {
    auto t = StoredTask(task_id);
    return t && t->Status == "success";
  }));
  auto stored = StoredTask(task_id);
  ASSERT_TRUE(stored->Result);
  EXPECT_EQ(vantri::testing::Must(json::Parse(*stored->Result)).value("status", ""), "success");
}

// A coded error keeps its own status and code, while a plain one becomes a 500 that carries its
// text.
TEST_F(DataSourceHandlersTest, ImportFailuresWithinTheWaitAreAnswered) {
  struct Case {
    Error err;
    int status;
    Json body;
  } cases[] = {
      {ierr::New(ierr::ErrNotFound, "Data source with ID 5 not found"), 404,
       {{"error", "Data source with ID 5 not found"}, {"code", "NOT_FOUND"}}},
      {NewError("disk full"), 500, {{"code", "INTERNAL_SERVER_ERROR"}, {"error", "disk full"}}},
  };
  for (const auto& tc : cases) {
    fake->answer = Fail(tc.err);
    auto a = Call("POST", "/datasources/5/import-metadata");
    EXPECT_EQ(a.status, tc.status) << a.body;
    EXPECT_EQ(a.json, tc.body);
  }
  // A payload that does not decode fails the runner with a coded error.
  task::Task t;
  t.Type = "import_metadata";
  t.Payload = "{broken";
  // Called directly, without a request or the manager, to see the error itself before a handler
  // turns it into an answer.
  auto out = server.runImportMetadataTask(c, t, [](double, std::string_view) {});
  ASSERT_FALSE(out);
  auto q = ierr::AsQuendel(out.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Status, 400);
  EXPECT_EQ(q->Code, "INVALID_REQUEST");
  // Only the prefix is compared, since the rest depends on the parser's message.
  EXPECT_TRUE(q->Detail.starts_with("import_metadata payload 非法: ")) << q->Detail;
}

// An empty payload is not an error but gives id 0, no descriptions and pruning on, the same
// switches as a request without a query.
TEST_F(DataSourceHandlersTest, RunnerReportsProgressAndReadsAnEmptyPayloadAsDefaults) {
  task::Task t;
  std::vector<std::pair<double, std::string>> reports;
  // The callback copies each message because a string_view need not outlive the call.
  auto out = server.runImportMetadataTask(
      c, t, [&](double p, std::string_view m) { reports.emplace_back(p, std::string(m)); });
  ASSERT_TRUE(out) << ErrorText(out.error());
  // The result wraps an optional value, so success and the presence of a value are checked
  // separately before the double dereference.
  ASSERT_TRUE(*out);
  EXPECT_EQ((**out)["status"], "success");
  ASSERT_EQ(fake->Calls().size(), 1u);
  EXPECT_EQ(fake->Calls()[0].id, 0u);
  EXPECT_FALSE(fake->Calls()[0].ai);
  EXPECT_TRUE(fake->Calls()[0].prune);
  EXPECT_EQ(reports, (std::vector<std::pair<double, std::string>>{{0.1, "开始导入元数据"}, {1.0, "元数据导入完成"}}));
}

// Both rows must import within the request and answer with an empty task_id. They differ in the
// log: a refused submission leaves one warning, while having no manager is a normal setup and
// stays quiet.
TEST_F(DataSourceHandlersTest, WithoutATaskManagerOrWhenItRefusesTheImportRunsInTheRequest) {
  struct Case {
    bool stopped;  // else no manager at all
    bool warned;
  } cases[] = {{false, false}, {true, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stopped ? "stopped manager" : "no manager");
    // Cleared for each row so that the count of warnings below belongs to this request alone.
    log_sink->Clear();
    if (tc.stopped) {
      // The first row removed the manager, so a new one is made and stopped at once, which leaves
      // it present but refusing tasks. TearDown stops it a second time.
      server.taskMgr = task::NewManager(server.db, "ostrel", server.logger, 1);
      server.taskMgr->Stop(ctx::Background().WithTimeout(5s));
    } else {
      server.taskMgr->Stop(ctx::Background().WithTimeout(5s));
      server.taskMgr.reset();
    }
    const size_t before = fake->Calls().size();
    auto a = Call("POST", "/datasources/9/import-metadata?prune_stale=false");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json["task_id"], "");
    EXPECT_EQ(a.json["status"], "success");
    auto calls = fake->Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().id, 9u);
    EXPECT_FALSE(calls.back().prune);

    size_t warnings = 0;
    for (const auto& r : log_sink->Records()) {
      if (r.message != "异步任务提交失败，降级同步执行") continue;
      ++warnings;
      EXPECT_EQ(r.level, log::Level::Warn);
      EXPECT_EQ(std::get<std::string>(r.attrs.at(0).value), "import_metadata");
    }
    EXPECT_EQ(warnings, tc.warned ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vantri::ostrel::server
