/*
 * Runs the metadata import against a real catalogue database, with a fake connector standing in
 * for the live source and a fake language model for the generated texts. The fixture wires one
 * cache, one data source service and one import service over the same database; tests script the
 * fakes, call the service, then read the stored rows back through repositories or raw queries.
 * Expectations cover the counts in the result message, which stored values a model answer may
 * replace, pruning, sample rows and their guard, and rollback when the database refuses a row.
 * Fakes have to be scripted before the call that uses them, since they are consulted while it
 * runs. Two plain tests at the end check the fence stripping and the prompt text without a
 * database.
 */
#include "platform/datasource/metadata_service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/datasource/datasource_testing.h"
#include "platform/ierr/ierr.h"
#include "testing/at_once.h"
#include "testing/must.h"

namespace vantri::datasource {
namespace {

using namespace std::chrono_literals;
using testing::FakeFactory;
using testing::FakeLLM;

// Live tables of `n` columns c0..c{n-1}.
Json LiveTable(const std::string& name, int n) {
  Json cols = Json::array();
  for (int i = 0; i < n; ++i) {
    // The index decides the flags, so tests can pick a column by what it shows: c0 is the primary
    // key and not nullable, c1 carries the default "7", and c2 onwards are plain nullable columns
    // with a null default.
    cols.push_back(Json{{"type", "column"},
                        {"column_name", "c" + std::to_string(i)},
                        {"data_type", "INTEGER"},
                        {"is_nullable", i > 0},
                        {"primary_key", i == 0},
                        {"default_value", i == 1 ? Json("7") : Json(nullptr)}});
  }
  // With n = 0 the table still has a "columns" key, holding an empty array; the pruning test
  // relies on that to describe a live table without columns.
  return Json{{"type", "table"}, {"table_name", name}, {"schema", ""}, {"description", ""},
              {"selection_logic", ""}, {"columns", cols}};
}

// Parameterised by database dialect. A test starts with one stored source, "shop", and an empty
// fake model; whatever else it needs in the catalogue it puts there itself.
class MetadataServiceTest : public testing::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    cache = std::make_shared<ConnectorCacheService>(
        db, 300s, ConnectorCacheService::Options{.factory = fakes.Factory(), .clock = {}, .logger = logger});
    // The data source service and the import service share this cache, so the connectors behind
    // both come from the scripted fake factory.
    sources = NewDataSourceServiceWithCache(db, std::make_shared<audit::RecordingAuditService>(), cfg, cache);
    sources->SetLogger(logger);
    source = PutSource("shop");
    svc = Service(llm);
  }

  // Builds a second service over the same database, sources and cache that differs only in its
  // model; null stands for no model configured.
  std::shared_ptr<metadataGenerationServiceImpl> Service(std::shared_ptr<TextGenerationService> with) {
    return std::make_shared<metadataGenerationServiceImpl>(db, with, sources, cfg, logger, cache);
  }

  // Looks up by table and column name alone, without the source, so a test that stores the same
  // table name under two sources could not tell them apart. A missing row gives nullopt without
  // failing the test; only a repository error is reported.
  std::optional<model::ColumnSchema> Column(const std::string& table, const std::string& column) {
    auto c = repository::NewColumnSchemaRepository(db)->GetByNameAndTableName(ctx, table, column);
    EXPECT_TRUE(c);
    return c ? *c : std::nullopt;
  }
  // Restricted to the fixture's source, unlike Column. Here too a missing table is nullopt, which
  // the pruning tests use as proof of deletion.
  std::optional<model::TableSchema> Table(const std::string& table) {
    auto t = repository::NewTableSchemaRepository(db)->GetByNameAndDataSourceID(ctx, source.ID, table);
    EXPECT_TRUE(t);
    return t ? *t : std::nullopt;
  }

  // Every stored catalogue row, field by field.
  std::vector<std::string> Catalogue() {
    std::vector<std::string> out;
    // Ordering by id makes two snapshots comparable line by line. SELECT * also takes in ids and
    // timestamps, so equal snapshots show that rows were neither rewritten with the same texts nor
    // deleted and created again.
    for (const char* sql : {"SELECT * FROM table_schemas ORDER BY id", "SELECT * FROM column_schemas ORDER BY id"}) {
      auto rows = db.Query(ctx, sql);
      EXPECT_TRUE(rows) << ErrorText(rows.error());
      if (!rows) continue;
      for (const auto& row : *rows) {
        std::string line;
        // NULL is spelled out so that a column going from NULL to an empty string shows up as a
        // difference.
        for (size_t i = 0; i < row.size(); ++i) line += (row.IsNull(i) ? "NULL" : std::string(row.Text(i))) + "|";
        out.push_back(line);
      }
    }
    return out;
  }

  // The database refuses a row: `event` ("INSERT ON t") fails where `condition` holds.
  void Refuse(const std::string& event, const std::string& condition) {
    // RAISE(ABORT) undoes only the failing statement and leaves the SQLite transaction open, so
    // earlier writes of the import vanish only if the import itself rolls back.
    if (dialect() == db::Dialect::SQLite) {
      // A trigger body holds statements of its own: written through the library.
      std::string file = test_db().url().substr(test_db().url().find("://") + 3);
      // The file path is what follows "://" in the test database's URL, cut at the "?" that starts
      // the options.
      if (auto q = file.find('?'); q != std::string::npos) file.resize(q);
      sqlite3* conn = nullptr;
      ASSERT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
      const std::string sql = "CREATE TRIGGER refuse BEFORE " + event + " WHEN " + condition +
                              " BEGIN SELECT RAISE(ABORT, 'refused'); END";
      // EXPECT rather than ASSERT: a failure here is reported but the function goes on, so the
      // connection is still closed.
      EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(conn);
      return;
    }
    // A BEFORE row trigger that returns NULL silently skips the row. NEW is null on DELETE, so the
    // function has to return OLD there; otherwise permitted deletes would be dropped without an
    // error.
    DS_ASSERT_OK(db.Exec(ctx, "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF " +
                                  condition + " THEN RAISE EXCEPTION 'refused'; END IF; "
                                  "IF TG_OP = 'DELETE' THEN RETURN OLD; END IF; RETURN NEW; END $$"));
    DS_ASSERT_OK(db.Exec(ctx, "CREATE TRIGGER refuse BEFORE " + event + " FOR EACH ROW EXECUTE FUNCTION refuse()"));
  }
  // `table` has to be the one named in the event given to Refuse: outside SQLite a trigger name
  // belongs to its table, and DROP TRIGGER needs both.
  void StopRefusing(const std::string& table) {
    if (dialect() == db::Dialect::SQLite) {
      DS_ASSERT_OK(db.Exec(ctx, "DROP TRIGGER refuse"));
      return;
    }
    DS_ASSERT_OK(db.Exec(ctx, "DROP TRIGGER refuse ON " + table));
    // The function goes last, because the trigger depends on it and the drop would be refused
    // while the trigger exists.
    DS_ASSERT_OK(db.Exec(ctx, "DROP FUNCTION refuse()"));
  }

  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  // Declared before the cache and the services, and so destroyed after them: the factory it handed
  // out is released while the fake still exists.
  FakeFactory fakes;
  std::shared_ptr<ConnectorCacheService> cache;
  std::shared_ptr<dataSourceServiceImpl> sources;
  std::shared_ptr<FakeLLM> llm = std::make_shared<FakeLLM>();
  std::shared_ptr<metadataGenerationServiceImpl> svc;
  model::DataSource source;
};

TEST_P(MetadataServiceTest, FirstAndSecondImport) {
  const std::vector<Json> live = {LiveTable("t1", 3), LiveTable("t2", 3)};
  // The "updated" counts take in rows created by the same import: 2 new tables with 3 columns each
  // are reported as 2 and 6 created and again as 2 and 6 updated.
  DS_ASSERT_OK_AND_ASSIGN(auto first, svc->ImportMetadataFromDataSource(ctx, source.ID, false, false, false, live));
  EXPECT_EQ(json::Write(first),
            R"({"status":"success","message":"Metadata import complete. Created 2 tables and 6 columns. )"
            R"(Updated 2 tables and 6 columns.","deletedTables":0,"deletedColumns":0})");
  // Without a model answer a new column is stored as DIMENSION.
  EXPECT_EQ(CountRows<model::ColumnSchema>("column_type = ?", {"DIMENSION"}), 6);
  auto c1 = Column("t1", "c1");
  ASSERT_TRUE(c1);
  // The default is stored as the bare text 7, without JSON quotes, and a JSON null, as for c0
  // below, is stored as no value rather than as the word "null".
  EXPECT_EQ(c1->DefaultValue, "7");
  EXPECT_TRUE(c1->IsNullable);
  EXPECT_FALSE(vantri::testing::Must(Column("t1", "c0")).DefaultValue);
  EXPECT_TRUE(vantri::testing::Must(Column("t1", "c0")).IsPrimaryKey);
  // A new row is written once, with its final values.
  EXPECT_EQ(c1->UpdatedAt, c1->CreatedAt);
  EXPECT_EQ(vantri::testing::Must(Table("t1")).UpdatedAt, vantri::testing::Must(Table("t1")).CreatedAt);

  // Stored texts and types survive an import without descriptions; a
  // changed live type is not taken over.
  auto c = *Column("t2", "c2");
  c.Description = "kept";
  c.ColumnType = "METRIC";
  DS_ASSERT_OK(db::Save(ctx, db, c));
  std::vector<Json> changed = live;
  changed[1]["columns"][2]["data_type"] = "TEXT";
  DS_ASSERT_OK_AND_ASSIGN(auto second, svc->ImportMetadataFromDataSource(ctx, source.ID, false, false, false, changed));
  // Nothing is created this time, yet the updated counts are the same as before: they count the
  // live tables and columns matched, not the values that changed.
  EXPECT_EQ(second["message"], "Metadata import complete. Created 0 tables and 0 columns. Updated 2 tables and 6 columns.");
  auto after = *Column("t2", "c2");
  EXPECT_EQ(after.Description, "kept");
  EXPECT_EQ(after.ColumnType, "METRIC");
  EXPECT_EQ(after.DataType, "INTEGER");
  // With descriptions switched off the model is not asked at all.
  EXPECT_TRUE(llm->prompts.empty());
}

TEST_P(MetadataServiceTest, ModelAnswersFollowTheOverwriteRules) {
  // Created with no columns, so that the two added below, with chosen types and texts, are its
  // only ones.
  auto t = PutTable(source.ID, "orders", 0);
  t.Description = "stored table text";
  DS_ASSERT_OK(db::Save(ctx, db, t));
  auto put_col = [&](const std::string& name, std::optional<std::string> type, std::optional<std::string> desc) {
    model::ColumnSchema c;
    c.TableSchemaID = t.ID;
    c.ColumnName = name;
    c.DataType = "INTEGER";
    c.ColumnType = std::move(type);
    c.Description = std::move(desc);
    ASSERT_TRUE(db::Insert(ctx, db, c));
  };
  // The two columns are opposites: "amount" has a type other than the default and a text, "status"
  // has the default type and an empty text. Without regenerate_all the first keeps its values and
  // the second takes the model's.
  put_col("amount", "METRIC", "stored");
  put_col("status", "DIMENSION", "");
  Json live_orders = LiveTable("orders", 0);
  // Both entries are copies of c0 that are then renamed, so the live columns match the stored ones
  // by name.
  live_orders["columns"] = Json::array({LiveTable("x", 1)["columns"][0], LiveTable("x", 1)["columns"][0]});
  live_orders["columns"][0]["column_name"] = "amount";
  live_orders["columns"][1]["column_name"] = "status";
  const std::vector<Json> live = {live_orders, LiveTable("Users", 1)};

  const std::string orders_answer = R"(```json
{"tables":[{"table_name":"orders","description":"model table text","selection_logic":"when orders",
  "columns":[{"column_name":"amount","column_type":"DIMENSION","description":"model amount","synonyms":"sum"},
             {"column_name":"status","column_type":"STATE","description":"model status","synonyms":""}]}]}
```)";
  // A name that differs only in letter case does not match.
  const std::string users_answer = R"({"tables":[{"table_name":"users","description":"nope"}]})";

  struct Case {
    bool regenerate_all;
    std::string table_desc, amount_type, amount_desc, status_type, status_desc;
  } cases[] = {
      {false, "stored table text", "METRIC", "stored", "STATE", "model status"},
      {true, "model table text", "DIMENSION", "model amount", "STATE", "model status"},
  };
  // The order of the cases matters, because the second runs over the rows the first left. With
  // regenerate_all off, "stored table text" and METRIC survive; with it on, they give way to
  // "model table text" and DIMENSION. Run the other way round, the stored values would be gone
  // before the first rule was checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.regenerate_all);
    llm->prompts.clear();
    llm->answers = {orders_answer, users_answer};
    DS_ASSERT_OK(svc->ImportMetadataFromDataSource(ctx, source.ID, true, c.regenerate_all, false, live));
    ASSERT_EQ(llm->prompts.size(), 2u);
    EXPECT_EQ(llm->task_types[0], "metadata_generation");
    auto orders = *Table("orders");
    EXPECT_EQ(orders.Description, c.table_desc);
    // The selection logic and the synonyms are filled in even with regenerate_all off, while the
    // table's stored description stays.
    EXPECT_EQ(orders.SelectionLogic, "when orders");
    auto amount = *Column("orders", "amount");
    EXPECT_EQ(amount.ColumnType, c.amount_type);
    EXPECT_EQ(amount.Description, c.amount_desc);
    EXPECT_EQ(amount.Synonyms, "sum");
    auto status = *Column("orders", "status");
    EXPECT_EQ(status.ColumnType, c.status_type);
    EXPECT_EQ(status.Description, c.status_desc);
    EXPECT_EQ(status.Synonyms, "");
    // The live table is "Users" and the answer says "users", so the answer is dropped without an
    // error and the description stays unset.
    EXPECT_FALSE(vantri::testing::Must(Table("Users")).Description);
  }
}

TEST_P(MetadataServiceTest, ModelFailuresWriteNothing) {
  const std::vector<Json> live = {LiveTable("t1", 2)};
  struct Case {
    std::string name;
    std::vector<Result<std::string>> answers;
    std::string detail_prefix;
    size_t calls;
  } cases[] = {
      {"bare fence", {std::string("```\n{\"tables\":[]}\n```")}, "table t1: LLM response was not valid JSON: ", 2},
      {"call fails", {Result<std::string>(Fail(NewError("timeout")))}, "table t1: Error calling LLM: timeout", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    llm->prompts.clear();
    llm->answers = c.answers;
    auto r = svc->ImportMetadataFromDataSource(ctx, source.ID, true, false, false, live);
    ASSERT_FALSE(r);
    auto q = ierr::AsQuendel(r.error());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Code, "INVALID_REQUEST");
    EXPECT_EQ(q->Status, 400);
    EXPECT_TRUE(q->Detail.starts_with(c.detail_prefix)) << q->Detail;
    EXPECT_EQ(llm->prompts.size(), c.calls);
    // The model is asked before the catalogue is written, so not even the table row of t1 is left
    // behind.
    EXPECT_EQ(CountRows<model::TableSchema>(), 0);
  }
  // A second attempt that parses saves the import.
  llm->prompts.clear();
  // An answer with an empty table list is valid JSON: the import goes through, only without model
  // texts.
  llm->answers = {std::string("not json"), std::string(R"({"tables":[]})")};
  DS_ASSERT_OK(svc->ImportMetadataFromDataSource(ctx, source.ID, true, false, false, live));
  EXPECT_EQ(llm->prompts.size(), 2u);
}

TEST_P(MetadataServiceTest, NoModelConfigured) {
  auto without = Service(nullptr);
  auto a = without->ImportMetadataFromDataSource(ctx, source.ID, true, false, false, {LiveTable("t", 1)});
  // Both calls ask for descriptions with regenerate_all off. The literals are swapped because the
  // two methods take these flags in opposite order.
  auto b = without->GenerateMetadataFromDataSource(ctx, source.ID, false, true, false);
  for (auto* r : {&a, &b}) {
    ASSERT_FALSE(*r);
    auto q = ierr::AsQuendel(r->error());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Code, "INVALID_REQUEST");
    EXPECT_TRUE(q->Detail.starts_with("LLM 服务未配置"));
  }
  EXPECT_EQ(CountRows<model::TableSchema>(), 0);
}

TEST_P(MetadataServiceTest, PruneStaleRows) {
  PutTable(source.ID, "gone", 4);
  PutTable(source.ID, "empty_now", 2);
  PutTable(source.ID, "kept", 3);  // c0..c2; live has c0 only
  const std::vector<Json> live = {LiveTable("kept", 1), LiveTable("empty_now", 0)};
  // The 8 deleted columns are 4 of "gone", 2 of "empty_now" and 2 of "kept" (c1 and c2). A live
  // table without columns loses its stored columns but keeps its own row.
  DS_ASSERT_OK_AND_ASSIGN(auto r, svc->ImportMetadataFromDataSource(ctx, source.ID, false, false, true, live));
  EXPECT_EQ(r["deletedTables"], 1);
  EXPECT_EQ(r["deletedColumns"], 8);
  EXPECT_TRUE(r["message"].get<std::string>().ends_with(" Deleted 1 stale tables and 8 stale columns."));
  EXPECT_FALSE(Table("gone"));
  EXPECT_TRUE(Table("empty_now"));
  EXPECT_EQ(CountRows<model::ColumnSchema>(), 1);
  EXPECT_EQ(Logged("Pruned stale table metadata").size(), 1u);
  // Columns removed along with their stale table are counted but not logged one by one: of the 8,
  // only the 2 of "empty_now" and the 2 of "kept" have an entry.
  EXPECT_EQ(Logged("Pruned stale column metadata").size(), 4u);
}

// An import the database refuses partway writes nothing: the stored
// catalogue stays as it was, and the same import goes through once the
// database takes it.
TEST_P(MetadataServiceTest, RefusedImportKeepsTheStoredCatalogue) {
  struct Case {
    std::string name, event, condition, table, detail;
  } cases[] = {
      {"a new column", "INSERT ON column_schemas", "NEW.column_name = 'boom'", "column_schemas",
       "Failed to create column schema"},
      {"a stale table", "DELETE ON table_schemas", "OLD.table_name = 'gone'", "table_schemas",
       "Failed to delete stale table schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so both cases start from the same catalogue.
    DS_ASSERT_OK(svc->DeleteAllMetadataForDataSource(ctx, source.ID));
    PutTable(source.ID, "gone", 2);
    DS_ASSERT_OK(svc->ImportMetadataFromDataSource(ctx, source.ID, false, false, false, {LiveTable("t1", 2)}));
    const auto before = Catalogue();
    // Two table rows, "gone" and "t1", plus two column rows for each make 6.
    ASSERT_EQ(before.size(), 6u);

    // Updates t1 and adds a column to it, adds t2 with a refused column or
    // prunes a refused table.
    Json t2 = LiveTable("t2", 2);
    t2["columns"][1]["column_name"] = "boom";
    const std::vector<Json> live = {LiveTable("t1", 3), t2};
    llm->answers = {std::string(R"({"tables":[{"table_name":"t1","description":"model text",)"
                                R"("columns":[{"column_name":"c0","description":"model column"}]}]})")};
    // The refusal is set up only after the snapshot, so the preparing import is not affected. The
    // refused row comes late on purpose: work on t1 should already have been done, giving the
    // rollback something to undo.
    Refuse(c.event, c.condition);
    auto r = svc->ImportMetadataFromDataSource(ctx, source.ID, true, true, true, live);
    ASSERT_FALSE(r);
    auto q = ierr::AsQuendel(r.error());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Code, "INTERNAL_SERVER_ERROR");
    EXPECT_EQ(q->Detail, c.detail);
    EXPECT_EQ(Catalogue(), before);

    StopRefusing(c.table);
    // The same arguments now go through. Created are t2 and the columns t1.c2, t2.c0 and t2.boom;
    // the 5 updated columns are 3 of t1 and 2 of t2; "gone" is pruned with its 2 columns.
    DS_ASSERT_OK_AND_ASSIGN(auto done, svc->ImportMetadataFromDataSource(ctx, source.ID, true, true, true, live));
    EXPECT_EQ(done["message"],
              "Metadata import complete. Created 1 tables and 3 columns. Updated 2 tables and 5 columns. "
              "Deleted 1 stale tables and 2 stale columns.");
    EXPECT_EQ(vantri::testing::Must(Table("t1")).Description, "model text");
    EXPECT_EQ(vantri::testing::Must(Column("t1", "c0")).Description, "model column");
    EXPECT_TRUE(Column("t2", "boom"));
    EXPECT_FALSE(Table("gone"));
  }
}

TEST_P(MetadataServiceTest, SampleRowsWithinTheBudget) {
  // Sample JSON of 150000, 60000 and 40000 bytes: [{"v":"..."}] adds 10.
  const std::vector<std::pair<std::string, size_t>> sizes = {{"a", 150000}, {"b", 60000}, {"c", 40000}};
  fakes.setup = [&](testing::FakeConnector& f) {
    f.dialect = "mysql";
    for (const auto& [name, size] : sizes) {
      domain::QueryResult res;
      // The row has one cell for two column names, so the sample also covers a row shorter than
      // its header.
      res.Columns = {"v", "extra"};
      res.Rows = std::vector<std::vector<Json>>{{Json(std::string(size - 10, 'x'))}};
      f.results["SELECT * FROM `" + name + "` LIMIT 10"] = res;
    }
  };
  std::vector<Json> live;
  for (const auto& [name, size] : sizes) live.push_back(LiveTable(name, 1));
  // No result is scripted for this table, so reading its sample fails. That costs it only its
  // sample rows: the failure is logged and its prompt still goes out.
  live.push_back(LiveTable("we`ird", 1));
  llm->answers = {std::string(R"({"tables":[]})")};
  DS_ASSERT_OK(svc->ImportMetadataFromDataSource(ctx, source.ID, true, false, false, live));
  ASSERT_EQ(llm->prompts.size(), 4u);
  // Against the budget of 204800 bytes, "a" takes 150000. Adding "b" would make 210000, so it is
  // skipped and not counted; "c" then brings the total to 190000 and fits. One table that is too
  // large does not end sampling for the later ones.
  const bool has_samples[] = {true, false, true, false};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(llm->prompts[i].find("\"sample_data\": []") == std::string::npos, has_samples[i]) << i;
  }
  EXPECT_EQ(Logged("Skipping sample data for table due to size limit").size(), 1u);
  // The backtick inside the name is doubled, as MySQL quoting requires; left single, it would end
  // the identifier early.
  EXPECT_EQ(fakes.Last()->statements.back(), "SELECT * FROM `we``ird` LIMIT 10");
  EXPECT_EQ(Logged("Could not fetch sample data for table").size(), 1u);
}

// Sample rows reach the prompt only as the guard returns them; a guard
// that fails stops the import before anything is sent or written.
TEST_P(MetadataServiceTest, SampleRowsPassTheGuard) {
  fakes.setup = [](testing::FakeConnector& f) {
    f.dialect = "sqlite";
    domain::QueryResult res;
    res.Columns = {"email"};
    res.Rows = std::vector<std::vector<Json>>{{Json("ann@example.com")}};
    f.results["SELECT * FROM \"people\" LIMIT 10"] = res;
  };
  const std::vector<Json> live = {LiveTable("people", 1)};
  llm->answers = {std::string(R"({"tables":[]})")};
  std::vector<std::string> seen;
  // The guard receives the table name and the sample as read, column names included, and returns
  // rows whose cells go into the prompt in place of the originals.
  svc->SetSampleGuard([&](const ctx::Context&, const std::string& table, const domain::QueryResult& sample)
                          -> Result<std::vector<std::vector<Json>>> {
    seen.push_back(table + ":" + sample.Columns[0]);
    return std::vector<std::vector<Json>>{{Json("[EMAIL_0]")}};
  });
  DS_ASSERT_OK(svc->ImportMetadataFromDataSource(ctx, source.ID, true, false, false, live));
  EXPECT_EQ(seen, (std::vector<std::string>{"people:email"}));
  ASSERT_EQ(llm->prompts.size(), 1u);
  EXPECT_EQ(llm->prompts[0].find("ann@example.com"), std::string::npos);
  EXPECT_NE(llm->prompts[0].find("[EMAIL_0]"), std::string::npos);

  llm->prompts.clear();
  // The model answer scripted above is still in place, so an empty prompt list can only come from
  // the guard. Its error ends the import, unlike a sample that cannot be read, which is merely
  // logged.
  svc->SetSampleGuard([](const ctx::Context&, const std::string&, const domain::QueryResult&)
                          -> Result<std::vector<std::vector<Json>>> { return Fail(NewError("sanitiser down")); });
  auto r = svc->ImportMetadataFromDataSource(ctx, source.ID, true, false, false, {LiveTable("people", 1), LiveTable("x", 1)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(llm->prompts.empty());
}

TEST_P(MetadataServiceTest, GenerateReadsTheLiveSchema) {
  fakes.setup = [](testing::FakeConnector& f) {
    model::TableSchema t;
    t.TableName = "live";
    model::ColumnSchema c;
    c.ColumnName = "id";
    c.DataType = "INTEGER";
    t.Columns = {c};
    f.schemas = {t};
  };
  DS_ASSERT_OK_AND_ASSIGN(auto r, svc->GenerateMetadataFromDataSource(ctx, source.ID, false, false, true));
  // Pruning was requested but nothing was stale, so the message has no "Deleted" sentence.
  EXPECT_EQ(r["message"], "Metadata import complete. Created 1 tables and 1 columns. Updated 1 tables and 1 columns.");
  EXPECT_TRUE(Column("live", "id"));

  // New sources are used for the failures because a connector for "shop" has already been opened
  // through the cache; the setup replaced below has to apply to a connector that is still to be
  // created.
  auto bad = PutSource("bad", "unknown");
  auto down = PutSource("down");
  fakes.setup = [](testing::FakeConnector& f) { f.test_error = NewError("refused"); };
  struct Case {
    uint64_t id;
    std::string code, detail;
  } cases[] = {
      {bad.ID, "INVALID_REQUEST", "unsupported data source type: unknown"},
      {down.ID, "INVALID_REQUEST", "Failed to connect to data source: refused"},
      {999, "NOT_FOUND", "Data source with ID 999 not found"},
  };
  for (const auto& c : cases) {
    auto e = svc->GenerateMetadataFromDataSource(ctx, c.id, false, false, true);
    ASSERT_FALSE(e);
    auto q = ierr::AsQuendel(e.error());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Code, c.code);
    EXPECT_EQ(q->Detail, c.detail);
  }
}

// Two imports of one source at once: each runs over the catalogue as the
// other left it, so both succeed and every table and column is stored once.
TEST_P(MetadataServiceTest, ImportsAtOnceBothSucceed) {
  const std::vector<Json> live = {LiveTable("t1", 3), LiveTable("t2", 3)};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Both tables are emptied in each round so that the imports compete to create the rows; over a
    // filled catalogue they would only update them.
    DS_ASSERT_OK(db.Exec(ctx, "DELETE FROM column_schemas"));
    DS_ASSERT_OK(db.Exec(ctx, "DELETE FROM table_schemas"));
    std::vector<std::string> failures(3);
    // Each call writes only to its own slot of a vector sized beforehand, so the calls need no
    // lock, and the expectations are checked after they have finished.
    vantri::testing::AtOnce(3, [&](int i) {
      auto r = svc->ImportMetadataFromDataSource(ctx, source.ID, false, false, false, live);
      if (!r) failures[static_cast<size_t>(i)] = ErrorText(r.error());
    });
    for (const auto& f : failures) EXPECT_EQ(f, "");
    EXPECT_EQ(CountRows<model::TableSchema>(), 2);
    EXPECT_EQ(CountRows<model::ColumnSchema>(), 6);
  }
}

TEST_P(MetadataServiceTest, DeleteAllMetadata) {
  PutTable(source.ID, "t1", 2);
  PutTable(source.ID, "t2", 1);
  DS_ASSERT_OK_AND_ASSIGN(auto r, svc->DeleteAllMetadataForDataSource(ctx, source.ID));
  EXPECT_EQ(json::Write(r), R"({"status":"success","message":"Deleted 2 tables and 3 columns for data source ID )" +
                                std::to_string(source.ID) + R"(."})");
  EXPECT_EQ(CountRows<model::ColumnSchema>(), 0);
  // An unknown id is a success with zero counts here, whereas generating metadata for one is
  // NOT_FOUND.
  DS_ASSERT_OK_AND_ASSIGN(auto none, svc->DeleteAllMetadataForDataSource(ctx, 12345));
  EXPECT_EQ(none["message"], "Deleted 0 tables and 0 columns for data source ID 12345.");
}

// The two fences are stripped independently. Outer blanks go first; a bare "```" opening stays
// while its closing fence is removed, and "```json" is removed even with no line break or closing
// fence after it.
TEST(StripJSONFencesTest, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  ```json\n{\"a\":1}\n```  ", "{\"a\":1}"},
      {"```\n{}\n```", "```\n{}"},
      {"{}", "{}"},
      {"```json{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripJSONFences(c.in), c.want) << c.in;
}

TEST(PromptTest, OneTableIndentedAndSorted) {
  // The keys are given with table_name first, but the prompt is expected to list columns,
  // sample_data, table_name: sorting keeps its text independent of the order in which an input was
  // built.
  const std::string p = constructJsonLlmPrompt("shop", {Json{{"table_name", "t"}, {"sample_data", Json::array()},
                                                               {"columns", Json::array()}}});
  EXPECT_TRUE(p.starts_with("You are an expert data analyst assistant. Your task is to generate comprehensive "
                            "metadata (descriptions, selection logic, synonyms) for tables and columns in the "
                            "'shop' database.\nAnalyze the provided"));
  // Matches line breaks and indentation exactly, so a change to the prompt's layout, not only to
  // its wording, has to be made here as well.
  EXPECT_NE(p.find("structure:\n```json\n{\n  \"tables\": [\n    {\n      \"columns\": [\n        {\n"
                   "          \"column_name\": \"example_column_name\",\n          \"column_type\": \"DIMENSION | METRIC\","),
            std::string::npos);
  EXPECT_NE(p.find("\n```\nHere is the database schema and sample data:\n<schema_data>\n[\n  {\n    \"columns\": [],\n"
                   "    \"sample_data\": [],\n    \"table_name\": \"t\"\n  }\n]\n</schema_data>\nPlease generate"),
            std::string::npos);
  EXPECT_TRUE(p.ends_with("based on the provided information."));
}

// TEST_P bodies run only through an instantiation like this one, which repeats them for the
// platform's database dialects; the plain TEST cases above run without it.
DS_INSTANTIATE_PLATFORM_DIALECTS(MetadataServiceTest);

}  // namespace
}  // namespace vantri::datasource
