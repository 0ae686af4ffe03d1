/*
 * Runs the data source service against a database and reads the rows back past the service, so
 * that what is stored can be compared with what is answered. Fake connectors stand in for the
 * business databases: one factory feeds the connector cache, another the connection tests, which
 * keeps their effects apart. Audit events, log lines, cache statistics and the registry of active
 * sources show the side effects. The tests of conflicting changes put a wrapper around the row
 * repository that runs a callback between the service's read and its write, while one test uses
 * real threads. The last two tests check free functions and need no database.
 */
#include "platform/datasource/datasource_service.h"

#include <gtest/gtest.h>

#include "platform/datasource/datasource_testing.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/catalog_repository.h"
#include "testing/at_once.h"
#include "testing/must.h"

namespace vantri::datasource {
namespace {

using namespace std::chrono_literals;
using testing::FakeFactory;

// The rows of the database; `after_read` runs once after the next row read
// by id: another administrator's change between the service's read and its
// write.
class ReadHook final : public repository::DataSourceRepository {
 public:
  // Wraps the ordinary repository. GetByID alone adds behaviour; the other methods forward
  // unchanged, so a change made through the hook reaches the same table.
  explicit ReadHook(db::Database db) : in_(repository::NewDataSourceRepository(std::move(db))) {}
  // While empty, reads simply pass through. A test that wants a second change must arm it again.
  std::function<void()> after_read;

  Status Create(const ctx::Context& c, model::DataSource& s) override { return in_->Create(c, s); }
  Status Delete(const ctx::Context& c, uint64_t id) override { return in_->Delete(c, id); }
  Result<std::vector<model::DataSource>> GetAll(const ctx::Context& c) override { return in_->GetAll(c); }
  Result<std::optional<model::DataSource>> GetByID(const ctx::Context& c, uint64_t id) override {
    // The row is read before the callback runs, so the caller holds the state from before the
    // other change. In the opposite order it would see that change at once and there would be no
    // conflict to handle.
    auto read = in_->GetByID(c, id);
    // The member is emptied before the call because the callback usually goes through the service,
    // which reads by id through this same object and would otherwise call it again without end. It
    // also means that a callback armed during the call survives it.
    if (auto f = std::exchange(after_read, nullptr)) f();
    return read;
  }
  Result<std::optional<model::DataSource>> GetByName(const ctx::Context& c, const std::string& n) override {
    return in_->GetByName(c, n);
  }
  Status Update(const ctx::Context& c, model::DataSource& s) override { return in_->Update(c, s); }

 private:
  std::shared_ptr<repository::DataSourceRepository> in_;
};

// Gives each test its own configuration, audit recorder, fakes, cache and service. The base
// fixture supplies the context, the database, the log sink and the helpers that write rows
// directly.
class DataSourceServiceTest : public testing::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be checked here before its database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Set before the service is built, because building it hands the configuration's master key to
    // the cache.
    cfg->Security.SecretKey = "service-test-key";
    // Five minutes is far longer than a test should take, so an entry that disappears was dropped
    // by the service and did not expire.
    cache = std::make_shared<ConnectorCacheService>(
        db, 300s, ConnectorCacheService::Options{.factory = fakes.Factory(), .clock = {}, .logger = logger});
    svc = NewDataSourceServiceWithCache(db, audit, cfg, cache);
    // Connection tests bypass the cache and have their own factory. Without it, the count and the
    // last connector in `tests` would say nothing about them.
    svc->SetConnectorFactory(tests.Factory());
    svc->SetLogger(logger);
  }

  // A complete SQLite request whose only required argument is the name. Sources are inactive
  // unless the test asks otherwise.
  static domain::DataSourceCreate Req(std::string name, std::string password = "pw", bool active = false) {
    domain::DataSourceCreate r;
    r.Name = std::move(name);
    r.Type = "sqlite";
    r.ConnectionConfig.Host = "h";
    r.ConnectionConfig.Database = "d.db";
    r.ConnectionConfig.Password = std::move(password);
    r.ConnectionConfig.Active = active;
    return r;
  }

  // Reads the settings straight from the table, so the password comes back as stored, not as
  // "****". The id must belong to an existing row: the check before the dereference does not stop
  // the test.
  domain::ConnectionConfigSchema Stored(uint64_t id) {
    auto row = db::First<model::DataSource>(ctx, db, "id = ?", {id});
    EXPECT_TRUE(row && *row);
    domain::ConnectionConfigSchema out;
    EXPECT_TRUE(domain::FromJson(vantri::testing::Must(json::Parse((*row)->ConnectionConfig)), out));
    return out;
  }

  // Derives the key from the configuration at each call, so after a test changes the secret it
  // decrypts with the new one. A failure becomes a marker text, which then shows up in the failed
  // comparison.
  std::string Decrypted(const std::string& stored) {
    auto p = crypto::DecryptSecret(stored, crypto::DeriveMasterKey(cfg->Security.SecretKey));
    return p ? *p : "<not decryptable>";
  }

  // The assertion leaves this helper only; the calling test carries on after a failure here.
  static void ExpectCode(const vantri::Error& err, std::string_view code, int status, std::string_view detail) {
    auto q = ierr::AsQuendel(err);
    ASSERT_TRUE(q) << ErrorText(err);
    EXPECT_EQ(q->Code, code);
    EXPECT_EQ(q->Status, status);
    EXPECT_EQ(q->Detail, detail);
  }

  // Shared with the service, so a test can change the secret or the active list after SetUp and
  // the service works with the new value.
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::shared_ptr<audit::RecordingAuditService> audit = std::make_shared<audit::RecordingAuditService>();
  FakeFactory fakes;  // the cache's connectors
  FakeFactory tests;  // connectors of connection tests
  // The same object the service uses, so its statistics show whether the service kept or dropped a
  // connector.
  std::shared_ptr<ConnectorCacheService> cache;
  std::shared_ptr<dataSourceServiceImpl> svc;
};

TEST_P(DataSourceServiceTest, CreateEncryptsAndMasks) {
  DS_ASSERT_OK_AND_ASSIGN(auto a, svc->CreateDataSource(ctx, Req("a", "s3cret"), "u1"));
  EXPECT_EQ(a.ConnectionConfig.Password, "****");
  EXPECT_EQ(a.ConnectionConfig.Description, "Data source connection to a");
  auto stored = Stored(a.ID);
  // Both checks are needed: the stored text differs from the password, and it decrypts back to it.
  EXPECT_NE(stored.Password, "s3cret");
  EXPECT_EQ(Decrypted(stored.Password), "s3cret");
  EXPECT_EQ(stored.Description, "Data source connection to a");

  // An empty password is stored empty instead of being encrypted, and is answered empty instead of
  // masked, so "none set" stays distinguishable from "hidden".
  DS_ASSERT_OK_AND_ASSIGN(auto b, svc->CreateDataSource(ctx, Req("b", ""), "u1"));
  EXPECT_EQ(b.ConnectionConfig.Password, "");
  EXPECT_EQ(Stored(b.ID).Password, "");

  DS_ASSERT_OK_AND_ASSIGN(auto again, svc->GetDataSourceByID(ctx, a.ID));
  EXPECT_EQ(again.ConnectionConfig.Password, "****");
  // The ciphertext must stay out of the answer as well, not just the plain password. The search
  // means something because this source has a non-empty stored password.
  EXPECT_EQ(json::Write(domain::ToJson(again)).find(stored.Password), std::string::npos);

  auto events = audit->Events();
  // Two creations make two events; the read by id in between records none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_type, "DATA_SOURCE_CREATED");
  EXPECT_EQ(events[0].user_id, "u1");
  // Compared as exact text, so an additional detail, such as a connection setting, would fail the
  // test.
  EXPECT_EQ(json::Write(events[0].details), R"({"data_source_id":)" + std::to_string(a.ID) + R"(,"name":"a"})");
  EXPECT_EQ(events[0].result, "success");
  // The source was created with Active false and is still in the registry: the registry holds
  // inactive sources too, unlike the configuration's active list.
  EXPECT_TRUE(ActiveDataSources().contains("a"));
}

// The same clash is answered differently by the two operations: creation names the duplicate with
// 409, while a rename onto a taken name gives a general 500. Callers that tell them apart depend
// on this.
TEST_P(DataSourceServiceTest, NameClashes) {
  DS_ASSERT_OK(svc->CreateDataSource(ctx, Req("a"), "u"));
  DS_ASSERT_OK_AND_ASSIGN(auto b, svc->CreateDataSource(ctx, Req("b"), "u"));
  auto dup = svc->CreateDataSource(ctx, Req("a"), "u");
  ASSERT_FALSE(dup);
  ExpectCode(dup.error(), "DUPLICATE_ENTRY", 409, "Data source with name 'a' already exists");

  domain::DataSourceUpdate rename;
  rename.Name = "a";
  auto r = svc->UpdateDataSource(ctx, b.ID, rename, "u");
  ASSERT_FALSE(r);
  ExpectCode(r.error(), "INTERNAL_SERVER_ERROR", 500, "Failed to update data source");
}

// No source is created here, so 99 matches no row. The connection test answers with its own code,
// DATA_SOURCE_NOT_FOUND, where the other operations use NOT_FOUND. The update is empty and is
// refused all the same.
TEST_P(DataSourceServiceTest, MissingRows) {
  auto get = svc->GetDataSourceByID(ctx, 99);
  ASSERT_FALSE(get);
  ExpectCode(get.error(), "NOT_FOUND", 404, "Data source with ID 99 not found");
  auto del = svc->DeleteDataSource(ctx, 99, "u");
  ASSERT_FALSE(del);
  ExpectCode(del.error(), "NOT_FOUND", 404, "Data source with ID 99 not found");
  auto upd = svc->UpdateDataSource(ctx, 99, {}, "u");
  ASSERT_FALSE(upd);
  ExpectCode(upd.error(), "NOT_FOUND", 404, "Data source with ID 99 not found");
  auto test = svc->TestDataSourceConnectionByID(ctx, 99, std::nullopt);
  ASSERT_FALSE(test);
  ExpectCode(test.error(), "DATA_SOURCE_NOT_FOUND", 404, "Data source with ID 99 not found");
}

TEST_P(DataSourceServiceTest, GetAllPages) {
  for (int i = 1; i <= 5; ++i) DS_ASSERT_OK(svc->CreateDataSource(ctx, Req("s" + std::to_string(i)), "u"));
  // A negative skip counts as 0 and a limit of 0 means no limit, so -5/0 gives all five. 3/2
  // passes over s1 to s3 and gives s4 and s5; 4/10 reaches past the end and gives just s5. A skip
  // at the end (5/1) or beyond it (7/0) gives an empty list, not an error.
  struct Case {
    int64_t skip, limit;
    std::vector<std::string> want;
  } cases[] = {
      {-5, 0, {"s1", "s2", "s3", "s4", "s5"}},
      {3, 2, {"s4", "s5"}},
      {1, 2, {"s2", "s3"}},
      {4, 10, {"s5"}},
      {7, 0, {}},
      {5, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.skip) + "/" + std::to_string(c.limit));
    DS_ASSERT_OK_AND_ASSIGN(auto got, svc->GetAllDataSources(ctx, c.skip, c.limit));
    std::vector<std::string> names;
    for (auto& g : got) names.push_back(g.Name);
    EXPECT_EQ(names, c.want);
  }
}

TEST_P(DataSourceServiceTest, UpdateOverlaysConnectionSettings) {
  DS_ASSERT_OK_AND_ASSIGN(auto a, svc->CreateDataSource(ctx, Req("a", "old", true), "u"));
  // Puts one entry into the cache, so that the statistics below show which update drops it.
  DS_ASSERT_OK(cache->GetConnector(ctx, "a"));
  // Keeps the raw column text, ciphertext included, so that any rewrite that alters it shows.
  const std::string before = vantri::testing::Must(vantri::testing::Must(db::First<model::DataSource>(ctx, db, "id = ?", {a.ID}))).ConnectionConfig;

  // Only `active` (and "****") set: connection_config stays as it was, and
  // the cached connector stays.
  domain::DataSourceUpdate none;
  none.ConnectionConfig.Password = "****";
  // The source was created active, so this differs from the stored value, yet it does not count as
  // a connection change on its own.
  none.ConnectionConfig.Active = false;
  DS_ASSERT_OK(svc->UpdateDataSource(ctx, a.ID, none, "u"));
  EXPECT_EQ(vantri::testing::Must(vantri::testing::Must(db::First<model::DataSource>(ctx, db, "id = ?", {a.ID}))).ConnectionConfig, before);
  EXPECT_EQ(cache->GetCacheStats(ctx)["total_entries"], 1);

  domain::DataSourceUpdate host;
  host.ConnectionConfig.Host = "new-host";
  host.ConnectionConfig.Password = "****";
  // Here the flag comes along with a new host, which is a connection change, so this time it is
  // written.
  host.ConnectionConfig.Active = false;
  DS_ASSERT_OK_AND_ASSIGN(auto updated, svc->UpdateDataSource(ctx, a.ID, host, "u2"));
  auto stored = Stored(a.ID);
  EXPECT_EQ(stored.Host, "new-host");
  // The update left the database empty, and an empty field keeps the stored value.
  EXPECT_EQ(stored.Database, "d.db");
  EXPECT_FALSE(stored.Active);
  // "****" means "keep the stored password": the row still decrypts to the old one and the mask
  // itself was not encrypted in its place.
  EXPECT_EQ(Decrypted(stored.Password), "old");
  EXPECT_EQ(updated.ConnectionConfig.Password, "****");
  EXPECT_EQ(cache->GetCacheStats(ctx)["total_entries"], 0);  // invalidated

  // A rename and a new password in one update: the registry must drop the old name as well as take
  // up the new one.
  domain::DataSourceUpdate pw;
  pw.Name = "renamed";
  pw.ConnectionConfig.Password = "fresh";
  DS_ASSERT_OK(svc->UpdateDataSource(ctx, a.ID, pw, "u2"));
  EXPECT_EQ(Decrypted(Stored(a.ID).Password), "fresh");
  EXPECT_FALSE(ActiveDataSources().contains("a"));
  EXPECT_TRUE(ActiveDataSources().contains("renamed"));
  EXPECT_EQ(audit->Events().back().event_type, "DATA_SOURCE_UPDATED");
  EXPECT_EQ(audit->Events().back().details["name"], "renamed");
}

TEST_P(DataSourceServiceTest, StoredPasswordThatDoesNotDecryptIsRefused) {
  DS_ASSERT_OK_AND_ASSIGN(auto a, svc->CreateDataSource(ctx, Req("a", "old"), "u"));
  // Reads the row anew at each call, so the text before and after a refused update can be
  // compared.
  const auto row_text = [&] {
    return vantri::testing::Must(vantri::testing::Must(db::First<model::DataSource>(ctx, db, "id = ?", {a.ID})))
        .ConnectionConfig;
  };
  const std::string before = row_text();
  const std::string ciphertext = Stored(a.ID).Password;
  cfg->Security.SecretKey = "a-rotated-signing-key";  // the stored password no longer decrypts

  // Keeping the stored password ("****") on another host, or testing with it.
  domain::DataSourceUpdate keep;
  keep.ConnectionConfig.Host = "new-host";
  keep.ConnectionConfig.Password = "****";
  auto updated = svc->UpdateDataSource(ctx, a.ID, keep, "u");
  ASSERT_FALSE(updated);
  ExpectCode(updated.error(), "INTERNAL_SERVER_ERROR", 500, "Stored data source password cannot be decrypted; set it again");
  // The refusal comes before anything is written, so the row keeps its old host and its
  // ciphertext.
  EXPECT_EQ(row_text(), before);
  auto tested = svc->TestDataSourceConnectionByID(ctx, a.ID, std::nullopt);
  ASSERT_FALSE(tested);
  ExpectCode(tested.error(), "INTERNAL_SERVER_ERROR", 500, "Stored data source password cannot be decrypted; set it again");
  // No connector was even created: the test stops before it could connect with an undecrypted
  // password.
  EXPECT_EQ(tests.Count(), 0u);
  // The failure may be logged, but not together with the stored ciphertext.
  for (const auto& line : sink->Lines()) EXPECT_EQ(line.find(ciphertext), std::string::npos) << line;

  // A new password replaces it without reading the old one.
  domain::DataSourceCreate given;
  // Only the password is given; the type and the other settings come from the stored row.
  given.ConnectionConfig.Password = "given";
  DS_ASSERT_OK(svc->TestDataSourceConnectionByID(ctx, a.ID, given));
  EXPECT_EQ(tests.Last()->source.ConnectionConfig.Password, "given");
  domain::DataSourceUpdate fresh;
  fresh.ConnectionConfig.Password = "fresh";
  DS_ASSERT_OK(svc->UpdateDataSource(ctx, a.ID, fresh, "u"));
  EXPECT_EQ(Decrypted(Stored(a.ID).Password), "fresh");
}

TEST_P(DataSourceServiceTest, DeleteRemovesCatalogueAndRow) {
  DS_ASSERT_OK_AND_ASSIGN(auto a, svc->CreateDataSource(ctx, Req("a"), "u"));
  DS_ASSERT_OK_AND_ASSIGN(auto keep, svc->CreateDataSource(ctx, Req("keep"), "u"));
  // The counts are chosen so that the remainder tells whose rows went: the deleted source has two
  // tables of three columns, the kept one a single table of two. One table and two columns must be
  // left.
  PutTable(a.ID, "t1", 3);
  PutTable(a.ID, "t2", 3);
  PutTable(keep.ID, "other", 2);
  DS_ASSERT_OK(cache->GetConnector(ctx, "a"));

  DS_ASSERT_OK_AND_ASSIGN(bool ok, svc->DeleteDataSource(ctx, a.ID, "u"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(CountRows<model::DataSource>(), 1);
  EXPECT_EQ(CountRows<model::TableSchema>(), 1);
  EXPECT_EQ(CountRows<model::ColumnSchema>(), 2);
  auto logged = Logged("Cascade-deleted metadata before removing data source");
  ASSERT_EQ(logged.size(), 1u);
  // The second attribute is the number of tables removed: t1 and t2 make 2, whereas their columns
  // would make 6.
  EXPECT_EQ(log::FormatValue(logged[0].attrs[1].value), "2");
  EXPECT_EQ(audit->Events().back().event_type, "DATA_SOURCE_DELETED");
  EXPECT_FALSE(ActiveDataSources().contains("a"));
  EXPECT_EQ(cache->GetCacheStats(ctx)["total_entries"], 0);
}

TEST_P(DataSourceServiceTest, FailedDeleteLeavesEverythingInPlace) {
  DS_ASSERT_OK_AND_ASSIGN(auto a, svc->CreateDataSource(ctx, Req("a"), "u"));
  PutTable(a.ID, "t1", 3);
  // The row deletion fails after the catalogue rows were deleted: another
  // table still points at the row.
  DS_ASSERT_OK(db.Exec(ctx, "CREATE TABLE ds_refs (ds_id INTEGER NOT NULL REFERENCES data_sources(id))"));
  DS_ASSERT_OK(db.Exec(ctx, "INSERT INTO ds_refs (ds_id) VALUES (?)", {a.ID}));
  auto r = svc->DeleteDataSource(ctx, a.ID, "u");
  ASSERT_FALSE(r);
  ExpectCode(r.error(), "INTERNAL_SERVER_ERROR", 500, "Failed to delete data source");
  // The deletion is all or nothing. The catalogue rows that had already gone are back with the
  // source, because the failed step undoes the whole transaction.
  EXPECT_EQ(CountRows<model::DataSource>(), 1);
  EXPECT_EQ(CountRows<model::TableSchema>(), 1);
  EXPECT_EQ(CountRows<model::ColumnSchema>(), 3);
  // The latest event is still the creation, so a failed deletion is not recorded as one.
  EXPECT_EQ(audit->Events().back().event_type, "DATA_SOURCE_CREATED");
}

TEST_P(DataSourceServiceTest, ConnectionTests) {
  DS_ASSERT_OK_AND_ASSIGN(auto a, svc->CreateDataSource(ctx, Req("a", "stored-pw"), "u"));
  const auto a_id = static_cast<uint64_t>(a.ID);
  // A row whose password predates encryption connects with it as stored.
  auto legacy = PutSource("legacy", "sqlite", R"({"password":"plain"})");

  struct Case {
    std::string name;
    uint64_t id;
    // Without a value the row is tested as stored; otherwise the fields given here are laid over
    // it.
    std::optional<domain::DataSourceCreate> override_req;
    std::string want_password, want_host, want_type;
  };
  domain::DataSourceCreate masked;
  masked.ConnectionConfig.Password = "****";
  masked.ConnectionConfig.Host = "other-host";
  domain::DataSourceCreate typed;
  typed.Type = "postgresql";
  typed.ConnectionConfig.Password = "given";
  // In "masked override" the mask stands for the stored password, so the connector gets the
  // decrypted "stored-pw" on other-host, and the type stays sqlite. In "typed override" the type
  // and password are replaced, while the host, left empty, stays "h". The legacy row has no host,
  // so none is expected.
  const Case cases[] = {
      {"stored", a_id, std::nullopt, "stored-pw", "h", "sqlite"},
      {"masked override", a_id, masked, "stored-pw", "other-host", "sqlite"},
      {"typed override", a_id, typed, "given", "h", "postgresql"},
      {"plain stored", legacy.ID, std::nullopt, "plain", "", "sqlite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DS_ASSERT_OK_AND_ASSIGN(auto res, svc->TestDataSourceConnectionByID(ctx, c.id, c.override_req));
    EXPECT_EQ(json::Write(res), R"({"success":true,"message":"Connection successful."})");
    auto made = tests.Last();
    EXPECT_EQ(made->source.ConnectionConfig.Password, c.want_password);
    EXPECT_EQ(made->source.ConnectionConfig.Host, c.want_host);
    EXPECT_EQ(made->source.Type, c.want_type);
    // Exactly one close per test: the connector is neither left open nor closed twice.
    EXPECT_EQ(made->closes.load(), 1);
  }

  // Affects connectors made from here on. The call itself still succeeds and carries the failure
  // in its answer, and the connector is closed on this path too.
  tests.setup = [](testing::FakeConnector& f) { f.test_error = NewError("dial tcp: refused"); };
  DS_ASSERT_OK_AND_ASSIGN(auto failed, svc->TestDataSourceConnection(ctx, Req("x")));
  EXPECT_EQ(json::Write(failed), R"({"success":false,"message":"Connection failed: dial tcp: refused"})");
  EXPECT_EQ(tests.Last()->closes.load(), 1);

  // Here it already fails while the connector is being created, which is also an answer with
  // success false, but under a different message prefix.
  auto unknown = Req("x");
  unknown.Type = "unknown";
  DS_ASSERT_OK_AND_ASSIGN(auto bad, svc->TestDataSourceConnection(ctx, unknown));
  EXPECT_EQ(bad["success"], false);
  EXPECT_EQ(bad["message"], "Failed to create connector: unsupported data source type: unknown");
}

TEST_P(DataSourceServiceTest, RefreshBuildsRegistryAndActiveList) {
  // These rows are written past the service, so nothing but the refresh below can bring them into
  // the registry.
  PutSource("A", "sqlite", R"({"active":true})");
  PutSource("B", "sqlite", R"({"active":false})");
  // The text "yes" is not a boolean. Such a row does not fail the refresh: it still enters the
  // registry but stays off the active list.
  PutSource("C", "sqlite", R"({"active":"yes"})");  // does not read
  // The refresh must replace the list, not add to it, so this entry has to be gone afterwards.
  cfg->App.DataSourceActiveList = {"stale"};
  DS_ASSERT_OK(svc->RefreshActiveDataSources(ctx));
  auto reg = ActiveDataSources();
  EXPECT_EQ(reg.size(), 3u);
  EXPECT_TRUE(reg.contains("A") && reg.contains("B") && reg.contains("C"));
  EXPECT_EQ(cfg->App.DataSourceActiveList, std::vector<std::string>{"A"});
}

TEST_P(DataSourceServiceTest, LiveTableSchemasAsFlatList) {
  DS_ASSERT_OK_AND_ASSIGN(auto a, svc->CreateDataSource(ctx, Req("a"), "u"));
  // Set on the cache's factory, because the table list is read through a cached connector, not
  // through one made for a connection test.
  fakes.setup = [](testing::FakeConnector& f) {
    model::TableSchema t;
    t.TableName = "orders";
    t.Description = "all orders";
    model::ColumnSchema id;
    id.ColumnName = "id";
    id.DataType = "INTEGER";
    id.IsPrimaryKey = true;
    model::ColumnSchema status;
    status.ColumnName = "status";
    status.DataType = "TEXT";
    status.IsNullable = true;
    status.DefaultValue = "new";
    t.Columns = {id, status};
    f.schemas = {t};
  };
  DS_ASSERT_OK_AND_ASSIGN(auto list, svc->GetTableSchemasFromDataSource(ctx, a.ID));
  // One entry for the table and one for each of its two columns, in that order, so index 2 is the
  // status column.
  ASSERT_EQ(list.size(), 3u);
  // Optional fields are written as a pair of String and Valid: the unset schema gives an empty
  // text with Valid false, the description its text with Valid true. The comparison is on exact
  // text, so the order of keys counts too.
  EXPECT_EQ(json::Write(list[0]),
            R"({"type":"table","table_name":"orders","schema":{"String":"","Valid":false},)"
            R"("description":{"String":"all orders","Valid":true},"selection_logic":""})");
  EXPECT_EQ(json::Write(list[2]),
            R"({"type":"column","column_name":"status","data_type":"TEXT","is_nullable":true,)"
            R"("primary_key":false,"default_value":{"String":"new","Valid":true}})");
}

// Another administrator changes the source between the service's read and
// its write: each update writes what it changes over the row as stored, so
// both changes stay, and "****" keeps the password stored now.
TEST_P(DataSourceServiceTest, UpdateKeepsWhatAnotherAdministratorChangedMeanwhile) {
  auto hook = std::make_shared<ReadHook>(db);
  svc->SetDataSourceRepository(hook);
  // The mask is set first so that `set` can replace it with a new password; changes that leave it
  // alone ask to keep the stored one.
  auto update = [](std::function<void(domain::DataSourceUpdate&)> set) {
    domain::DataSourceUpdate u;
    u.ConnectionConfig.Password = "****";
    set(u);
    return u;
  };
  struct Case {
    std::string name;
    // `first` is the update under test; `meanwhile` is saved after `first` has read the row and
    // before it writes.
    domain::DataSourceUpdate first, meanwhile;
    std::function<void(const model::DataSource&, const domain::ConnectionConfigSchema&)> check;
  };
  // The two updates of a case touch different fields, so writing back the row as first read would
  // undo the second. In the first case the row is read without port 6543, the port is then saved,
  // and the write of "h2" must leave both in place. In the second the mask must resolve to
  // "changed", not to the "pw" that was read.
  const std::vector<Case> cases = {
      {"host, port meanwhile", update([](auto& u) { u.ConnectionConfig.Host = "h2"; }),
       update([](auto& u) { u.ConnectionConfig.Port = 6543; }),
       [&](const model::DataSource&, const domain::ConnectionConfigSchema& c) {
         EXPECT_EQ(c.Host, "h2");
         EXPECT_EQ(c.Port, 6543);
         EXPECT_EQ(Decrypted(c.Password), "pw");
       }},
      {"host, password meanwhile", update([](auto& u) { u.ConnectionConfig.Host = "h2"; }),
       update([](auto& u) { u.ConnectionConfig.Password = "changed"; }),
       [&](const model::DataSource&, const domain::ConnectionConfigSchema& c) {
         EXPECT_EQ(c.Host, "h2");
         EXPECT_EQ(Decrypted(c.Password), "changed");
       }},
      {"password, rename meanwhile", update([](auto& u) { u.ConnectionConfig.Password = "fresh"; }),
       update([](auto& u) { u.Name = "renamed"; }),
       [&](const model::DataSource& row, const domain::ConnectionConfigSchema& c) {
         EXPECT_EQ(row.Name, "renamed");
         EXPECT_EQ(Decrypted(c.Password), "fresh");
       }},
      {"rename, user meanwhile", update([](auto& u) { u.Name = "renamed"; }),
       update([](auto& u) { u.ConnectionConfig.User = "reader"; }),
       [&](const model::DataSource& row, const domain::ConnectionConfigSchema& c) {
         EXPECT_EQ(row.Name, "renamed");
         EXPECT_EQ(c.User, "reader");
       }},
      {"type, description meanwhile", update([](auto& u) { u.Type = "postgresql"; }),
       update([](auto& u) { u.ConnectionConfig.Description = "orders"; }),
       [&](const model::DataSource& row, const domain::ConnectionConfigSchema& c) {
         EXPECT_EQ(row.Type, "postgresql");
         EXPECT_EQ(c.Description, "orders");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Frees the name "a" for the next case, which starts from a newly created row.
    DS_ASSERT_OK(db.Exec(ctx, "DELETE FROM data_sources"));
    DS_ASSERT_OK_AND_ASSIGN(auto a, svc->CreateDataSource(ctx, Req("a"), "u1"));
    hook->after_read = [&] { DS_ASSERT_OK(svc->UpdateDataSource(ctx, a.ID, c.meanwhile, "u2")); };
    DS_ASSERT_OK_AND_ASSIGN(auto answered, svc->UpdateDataSource(ctx, a.ID, c.first, "u1"));
    // An armed hook would mean that the other change never happened, and the checks below would
    // then prove nothing about a conflict.
    ASSERT_EQ(hook->after_read, nullptr);
    auto row = vantri::testing::Must(vantri::testing::Must(db::First<model::DataSource>(ctx, db, "id = ?", {a.ID})));
    c.check(row, Stored(a.ID));
    // The answer shows the row as stored.
    EXPECT_EQ(answered.Name, row.Name);
    // Compares the whole answer with the row, so settings saved by the other administrator must
    // appear in it too, not just in the table.
    EXPECT_EQ(json::Write(domain::ToJson(answered)),
              json::Write(domain::ToJson(vantri::testing::Must(convertModelToSchema(row)))));
    EXPECT_TRUE(ActiveDataSources().contains(row.Name));
  }
}

// A row changed after every read: the last attempt plans the change under
// the row's lock, and every change stays.
TEST_P(DataSourceServiceTest, UpdateOfARowChangedAfterEveryReadKeepsEveryChange) {
  auto hook = std::make_shared<ReadHook>(db);
  svc->SetDataSourceRepository(hook);
  DS_ASSERT_OK_AND_ASSIGN(auto a, svc->CreateDataSource(ctx, Req("a"), "u1"));
  const std::vector<std::string> users = {"r1", "r2", "r3"};
  size_t reads = 0;
  // Held in a named std::function so that its body can put itself back into the hook. Its rounds
  // write r1 with 7000, r2 with 7001 and r3 with 7002, so the last pair is the one that must
  // remain.
  std::function<void()> meanwhile = [&] {
    domain::DataSourceUpdate u;
    u.ConnectionConfig.Password = "****";
    u.ConnectionConfig.User = users[reads];
    u.ConnectionConfig.Port = static_cast<int64_t>(7000 + reads);
    ++reads;
    // This update reads too: the hook is armed again after it.
    auto r = svc->UpdateDataSource(ctx, a.ID, u, "u2");
    ASSERT_TRUE(r) << ErrorText(r.error());
    // Armed only after the inner update has returned, so the next read to trigger it is the outer
    // update's. It stops after the third round, which also keeps the index into `users` in range.
    if (reads < users.size()) hook->after_read = meanwhile;
  };
  hook->after_read = meanwhile;
  domain::DataSourceUpdate host;
  host.ConnectionConfig.Password = "****";
  host.ConnectionConfig.Host = "h2";
  DS_ASSERT_OK(svc->UpdateDataSource(ctx, a.ID, host, "u1"));
  // All three changes ran, so the outer update read the row through the hook at least three times
  // and met a changed row after each of them.
  EXPECT_EQ(reads, users.size());
  auto c = Stored(a.ID);
  EXPECT_EQ(c.Host, "h2");
  EXPECT_EQ(c.User, "r3");
  EXPECT_EQ(c.Port, 7002);
  EXPECT_EQ(Decrypted(c.Password), "pw");
}

// A source deleted between the update's read and its write is NOT_FOUND
// and stays deleted.
TEST_P(DataSourceServiceTest, UpdateOfASourceDeletedMeanwhileIsNotFound) {
  auto hook = std::make_shared<ReadHook>(db);
  svc->SetDataSourceRepository(hook);
  // The "nothing" case matters as much as the others: an update with nothing to write must still
  // notice that the row has gone.
  const std::vector<std::pair<std::string, std::function<void(domain::DataSourceUpdate&)>>> updates = {
      {"host", [](auto& u) { u.ConnectionConfig.Host = "h2"; }},
      {"password", [](auto& u) { u.ConnectionConfig.Password = "fresh"; }},
      {"rename", [](auto& u) { u.Name = "renamed"; }},
      {"nothing", [](auto&) {}},
  };
  for (const auto& [name, set] : updates) {
    SCOPED_TRACE(name);
    DS_ASSERT_OK_AND_ASSIGN(auto a, svc->CreateDataSource(ctx, Req("a"), "u1"));
    domain::DataSourceUpdate u;
    set(u);
    const size_t events = audit->Events().size();
    hook->after_read = [&] { DS_ASSERT_OK(svc->DeleteDataSource(ctx, a.ID, "u2")); };
    auto r = svc->UpdateDataSource(ctx, a.ID, u, "u1");
    ASSERT_FALSE(r);
    ExpectCode(r.error(), "NOT_FOUND", 404, "Data source with ID " + std::to_string(a.ID) + " not found");
    EXPECT_EQ(CountRows<model::DataSource>(), 0);
    // Exactly one event is added, the other administrator's deletion; the update that found no row
    // records nothing.
    ASSERT_EQ(audit->Events().size(), events + 1);
    EXPECT_EQ(audit->Events().back().event_type, "DATA_SOURCE_DELETED");
    EXPECT_FALSE(ActiveDataSources().contains("a"));
    // Matters for the rename case: the planned name must not reach the registry when the row no
    // longer exists.
    EXPECT_FALSE(ActiveDataSources().contains("renamed"));
  }
}

// Administrators changing different settings of one source at once: every
// change stays.
TEST_P(DataSourceServiceTest, UpdatesAtOnceKeepEveryChange) {
  // Each change sets a different field, so the expected end state is the same in whatever order
  // the updates are applied.
  const std::vector<std::function<void(domain::DataSourceUpdate&)>> changes = {
      [](auto& u) { u.ConnectionConfig.Host = "h2"; },
      [](auto& u) { u.ConnectionConfig.Port = 6543; },
      [](auto& u) { u.ConnectionConfig.User = "reader"; },
      [](auto& u) { u.ConnectionConfig.Database = "other.db"; },
      [](auto& u) { u.ConnectionConfig.Description = "orders"; },
      [](auto& u) { u.ConnectionConfig.Password = "fresh"; },
      [](auto& u) { u.Name = "renamed"; },
  };
  // How the updates interleave varies from run to run; repeating them gives a lost change more
  // chances to show.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    DS_ASSERT_OK(db.Exec(ctx, "DELETE FROM data_sources"));
    DS_ASSERT_OK_AND_ASSIGN(auto a, svc->CreateDataSource(ctx, Req("a"), "u1"));
    // One slot per update, allocated beforehand, so the threads write to separate elements and
    // need no lock. The results are asserted after all have finished.
    std::vector<Status> results(changes.size());
    vantri::testing::AtOnce(static_cast<int>(changes.size()), [&](int i) {
      domain::DataSourceUpdate u;
      // Six of the seven updates keep the password. If one carried over the value it had read
      // earlier, it would undo "fresh".
      u.ConnectionConfig.Password = "****";
      changes[static_cast<size_t>(i)](u);
      auto r = svc->UpdateDataSource(ctx, a.ID, u, "u" + std::to_string(i));
      results[static_cast<size_t>(i)] = r ? Status{} : Status(Fail(r.error()));
    });
    for (const auto& r : results) ASSERT_TRUE(r) << ErrorText(r.error());
    auto row = vantri::testing::Must(vantri::testing::Must(db::First<model::DataSource>(ctx, db, "id = ?", {a.ID})));
    EXPECT_EQ(row.Name, "renamed");
    auto c = Stored(a.ID);
    EXPECT_EQ(c.Host, "h2");
    EXPECT_EQ(c.Port, 6543);
    EXPECT_EQ(c.User, "reader");
    EXPECT_EQ(c.Database, "other.db");
    EXPECT_EQ(c.Description, "orders");
    EXPECT_EQ(Decrypted(c.Password), "fresh");
  }
}

// A deletion deletes the row as it is when it deletes it: one renamed
// meanwhile leaves the registry under its new name, and one deleted
// meanwhile is NOT_FOUND with one deletion recorded.
TEST_P(DataSourceServiceTest, DeleteTakesTheRowAsItIsNow) {
  auto hook = std::make_shared<ReadHook>(db);
  svc->SetDataSourceRepository(hook);
  DS_ASSERT_OK_AND_ASSIGN(auto a, svc->CreateDataSource(ctx, Req("a"), "u1"));
  domain::DataSourceUpdate rename;
  rename.Name = "renamed";
  // The rename lands after the deletion has read the row under its old name.
  hook->after_read = [&] { DS_ASSERT_OK(svc->UpdateDataSource(ctx, a.ID, rename, "u2")); };
  DS_ASSERT_OK(svc->DeleteDataSource(ctx, a.ID, "u1"));
  EXPECT_EQ(CountRows<model::DataSource>(), 0);
  EXPECT_FALSE(ActiveDataSources().contains("renamed"));
  // The recorded name comes from the row as it was deleted, not from the earlier read, which still
  // said "a".
  EXPECT_EQ(audit->Events().back().details["name"], "renamed");

  DS_ASSERT_OK_AND_ASSIGN(auto b, svc->CreateDataSource(ctx, Req("b"), "u1"));
  // The other administrator's deletion completes first, so the outer one finds no row left to
  // delete.
  hook->after_read = [&] { DS_ASSERT_OK(svc->DeleteDataSource(ctx, b.ID, "u2")); };
  auto again = svc->DeleteDataSource(ctx, b.ID, "u1");
  ASSERT_FALSE(again);
  ExpectCode(again.error(), "NOT_FOUND", 404, "Data source with ID " + std::to_string(b.ID) + " not found");
  size_t deletions = 0;
  // A matching event adds 1. The name filter leaves out the earlier deletion, which was recorded
  // under "renamed".
  for (const auto& e : audit->Events()) deletions += e.event_type == "DATA_SOURCE_DELETED" && e.details["name"] == "b";
  EXPECT_EQ(deletions, 1u);
}

TEST(UniqueConstraintTest, Recognises) {
  // A null error is simply not a constraint error. The code 23505 is found inside a wrapped error
  // as well as in plain text, and the upper-case "UNIQUE" of SQLite's message matches, so case
  // does not matter.
  struct Case {
    vantri::Error err;
    bool want;
  } cases[] = {
      {nullptr, false},
      {std::make_shared<db::DatabaseError>(db::Dialect::Postgres, "23505", "duplicate key"), true},
      {Wrap("insert: ", std::make_shared<db::DatabaseError>(db::Dialect::Postgres, "23505", "dup")), true},
      {NewError("UNIQUE constraint failed: data_sources.name"), true},
      {NewError("pq: error 23505"), true},
      {NewError("disk full"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUniqueConstraintError(c.err), c.want) << ErrorText(c.err);
}

TEST(ConvertModelToSchemaTest, UnreadableConfigFails) {
  model::DataSource row;
  row.Name = "x";
  row.ConnectionConfig = "{nope";
  auto r = convertModelToSchema(row);
  ASSERT_FALSE(r);
  EXPECT_TRUE(ErrorText(r.error()).starts_with("failed to unmarshal connection config: "));
  // This is a plain error without a code or HTTP status, so a caller that needs one has to supply
  // it.
  EXPECT_FALSE(ierr::AsQuendel(r.error()));
  // An empty column is not a parse failure: it reads as settings without values, and the
  // description is filled in from the name.
  row.ConnectionConfig = "";
  DS_ASSERT_OK_AND_ASSIGN(auto empty, convertModelToSchema(row));
  EXPECT_EQ(empty.ConnectionConfig.Description, "Data source connection to x");
}

// The parameterised tests above run only through this instantiation; the two plain tests do not
// depend on it.
DS_INSTANTIATE_PLATFORM_DIALECTS(DataSourceServiceTest);

}  // namespace
}  // namespace vantri::datasource
