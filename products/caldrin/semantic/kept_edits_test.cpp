// The latest edit values kept in memory give the answers the per-query
// read gives, on every database, however the edits were written and by
// whichever process.
#include "products/caldrin/semantic/kept_edits.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/semantic/service.h"
#include "products/caldrin/semantic/test_util.h"
#include "testing/testdb.h"

namespace vantri::caldrin::semantic {
namespace {

using namespace testing_util;

// Counts the per-query reads and the answers taken from kept values; with
// keep false it keeps nothing, as a reader without a keeper.
class CountingReader final : public EditValueReader {
 public:
  CountingReader(std::shared_ptr<EditValueReader> inner, bool keep) : inner_(std::move(inner)), keep_(keep) {}
  Result<std::vector<ontology::OntologyEdit>> GetLatestEditValues(const ctx::Context& ctx, uint64_t type,
                                                                  const std::vector<std::string>& ids) override {
    // Counted before the call, so a read that fails counts as well.
    ++reads;
    return inner_->GetLatestEditValues(ctx, type, ids);
  }
  Result<bool> HasEdits(const ctx::Context& ctx, uint64_t type) override { return inner_->HasEdits(ctx, type); }
  Result<std::shared_ptr<const KeptEditValues>> KeptValues(const ctx::Context& ctx, uint64_t type) override {
    // Null without an error is how a reader says the values are not kept, so the service goes on
    // to the per-query read.
    if (!keep_) return std::shared_ptr<const KeptEditValues>();
    auto kept = inner_->KeptValues(ctx, type);
    // Both tests are needed: kept alone says there was no error, *kept says there are values.
    if (kept && *kept) ++kept_answers;
    return kept;
  }
  int reads = 0;
  int kept_answers = 0;

 private:
  std::shared_ptr<EditValueReader> inner_;
  bool keep_;
};

// Runs once per database dialect. The tests share two object types over one table and a third with
// a two-column key, and compare services that differ in their edit reader.
class KeptEditsTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be checked
    // here before db is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ontology::AutoMigrate(ctx, db));
    // The row d has a NULL id and so no identity; an edit recorded with an empty object id must
    // not land on it. The table pairs needs both a and b to tell its rows apart.
    for (const char* stmt : {"CREATE TABLE items (id INTEGER, name VARCHAR(16), status VARCHAR(32), qty INTEGER)",
                             "INSERT INTO items VALUES (42, 'a', 'open', 1), (43, 'b', 'open', 2), (44, 'c', 'open', 3), "
                             "(NULL, 'd', 'open', 4)",
                             "CREATE TABLE pairs (a INTEGER, b VARCHAR(8), v VARCHAR(32))",
                             "INSERT INTO pairs VALUES (1, 'x', 'one'), (1, 'y', 'two')"})
      ASSERT_TRUE(db.Exec(ctx, stmt)) << stmt;
    repo = std::make_shared<ontology::OntologyRepository>(db);
    loader->types[1] = D(1, "item", "items", {P("id"), P("name"), P("status"), P("qty")});
    // Type 2 reads the same table as type 1, so an edit that leaks from one type to the other
    // would find a matching row and show.
    loader->types[2] = D(2, "item_copy", "items", {P("id"), P("name"), P("status"), P("qty")});
    loader->types[3] = D(3, "pair", "pairs", {P("ka", "a"), P("kb", "b"), P("v")}, {}, "", R"(["a","b"])");
    perm->levels["item.qty"] = 0;  // for a user; the scheduler reads every property
  }

  // Both services of a comparison use the same loader and permissions, so a difference in their
  // answers can come only from the reader.
  std::shared_ptr<SemanticQueryService> Service(std::shared_ptr<EditValueReader> reader, db::Database on) {
    auto svc = std::make_shared<SemanticQueryService>(loader, nullptr);
    svc->WithRunner(std::make_shared<PlatformDBQueryRunner>(std::move(on)))
        .WithEditReader(std::move(reader))
        .WithPropertyPermission(perm);
    return svc;
  }

  // value is the stored JSON text: a text needs its own quotes, 5 is a number, and nothing at all
  // stands for null. The assertion below ends this helper alone, so the caller has to look for a
  // fatal failure itself.
  static void Edit(ontology::OntologyRepository& r, uint64_t type, std::string object, std::string prop,
                   std::string value) {
    ontology::OntologyEdit e;
    e.ObjectTypeID = type;
    e.ObjectID = std::move(object);
    e.PropertyAPIName = std::move(prop);
    e.NewValue = std::move(value);
    auto st = r.CreateEditRecord(ctx::Background(), e);
    ASSERT_TRUE(st) << ErrorText(st.error());
  }

  // The whole result becomes one text, errors included with a leading "!", so two services can be
  // compared byte for byte.
  std::string Run(const SemanticQueryService& svc, std::vector<std::string> fields, uint64_t type = 1,
                  const Caller& caller = Caller::Scheduler()) {
    QueryRequest q;
    q.ObjectTypeID = type;
    q.Fields = std::move(fields);
    // A fixed order makes the texts comparable. Type 3 has no name property and is sorted by v.
    q.OrderBy = type == 3 ? "v" : "name";
    auto r = svc.Execute(ctx, std::move(q), 1, caller);
    if (!r) return "!" + ErrorText(r.error());
    return domain::ToJson(*r).dump();
  }

  std::shared_ptr<ontology::OntologyRepository> repo;
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
  std::shared_ptr<FakePerm> perm = std::make_shared<FakePerm>();
};

// Each step writes edits (or changes the rows) and gives the answer after
// it; the kept values and the per-query read answer alike, byte for byte.
TEST_P(KeptEditsTest, AnswersAsThePerQueryRead) {
  // One reader serves all steps, so the values kept in one step are still there when the next step
  // writes. A missed version change would show as an old answer.
  auto kept = std::make_shared<CountingReader>(std::make_shared<RepositoryEditReader>(repo), true);
  auto per_query = std::make_shared<CountingReader>(std::make_shared<RepositoryEditReader>(repo), false);
  auto with_kept = Service(kept, db);
  auto without = Service(per_query, db);
  // First the answers taken from kept values, second the per-query reads. read_again is both:
  // values were kept, but the query still had to read. read_only means nothing kept was used.
  constexpr std::pair<int, int> kept_only{1, 0}, read_again{1, 1}, read_only{0, 1};
  // The steps build on each other. The qty of 6.0 for row 43, for example, is written in the
  // second step and expected until the row is deleted, so steps can't be reordered or removed
  // alone.
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> fields;
    std::string want;  // empty: an error
    std::pair<int, int> kept_and_read = kept_only;  // of the second query: kept values taken, per-query reads
    uint64_t type = 1;
    // Set by the hidden-property step alone. u1 may not read qty, so the edit of row 42 to 9 comes
    // out as null and qty is missing from edited_fields.
    Caller caller = Caller::Scheduler();
  } steps[] = {
      {"an edit of a property", [&] { Edit(*repo, 1, "42", "status", "\"closed\""); },
       {"status", "qty"},
       R"({"columns":["status","qty"],"rows":[["closed",1],["open",2],["open",3],["open",4]],"edited_fields":["status"]})"},
      {"the later edit wins",
       [&] {
         // closed was kept in the step before and must give way to this value.
         Edit(*repo, 1, "42", "status", "\"pending\"");
         // Two edits of one cell, of which the second counts. It is expected as 6.0 because edit
         // values are decoded to floats, while the unedited 1 and 3 stay integers.
         Edit(*repo, 1, "43", "qty", "5");
         Edit(*repo, 1, "43", "qty", "6");
       },
       {"status", "qty"},
       R"({"columns":["status","qty"],"rows":[["pending",1],["open",6.0],["open",3],["open",4]],"edited_fields":["qty","status"]})"},
      {"edits of absent rows and of no row",
       [&] {
         // No row has the id 99, so this edit must change neither the rows nor edited_fields.
         Edit(*repo, 1, "99", "status", "\"ghost\"");
         // The row d with its NULL id must keep the status open.
         Edit(*repo, 1, "", "status", "\"keyless\"");
       },
       {"status", "qty"},
       R"({"columns":["status","qty"],"rows":[["pending",1],["open",6.0],["open",3],["open",4]],"edited_fields":["qty","status"]})"},
      {"edits of another type",
       [&] {
         // Rows 44 and 42 exist in the shared table, yet type 1 must still show open for c and the
         // name a for 42.
         Edit(*repo, 2, "44", "status", "\"other type\"");
         Edit(*repo, 2, "42", "name", "\"other name\"");
       },
       {"name", "status"},
       R"({"columns":["name","status"],"rows":[["a","pending"],["b","open"],["c","open"],["d","open"]],"edited_fields":["status"]})"},
      {"a null, a text and a property not selected",
       [&] {
         // An empty stored text is a null, so the qty of row 44 turns from 3 into null.
         Edit(*repo, 1, "44", "qty", "");
         // name is not selected, so it must not appear in edited_fields either.
         Edit(*repo, 1, "44", "name", "\"not selected\"");
         // The backslashes rule out the short path of DecodeEditValue, so this value goes through
         // the full JSON parser.
         Edit(*repo, 1, "42", "status", "\"caf\\u00e9 \\\"x\\\"\"");
       },
       {"id", "status", "qty"},
       R"({"columns":["id","status","qty"],"rows":[[42,"café \"x\"",1],[43,"open",6.0],[44,"open",null],[null,"open",4]],"edited_fields":["qty","status"]})"},
      {"a deleted row", [&] { ASSERT_TRUE(db.Exec(ctx, "DELETE FROM items WHERE id = 43")); },
       {"status", "qty"},
       R"({"columns":["status","qty"],"rows":[["café \"x\"",1],["open",null],["open",4]],"edited_fields":["qty","status"]})"},
      {"a record folded in by migration",
       [&] {
         // Inserted straight into the table, past CreateEditRecord. The kept values of the earlier
         // steps are replaced only if the migration below also moves the edit version.
         ontology::OntologyEdit e{.ObjectTypeID = 1, .ObjectID = "44", .PropertyAPIName = "status",
                                  .NewValue = "\"folded\"", .ObjectVersion = 50};
         ASSERT_TRUE(db::Insert(ctx, db, e));
         ASSERT_TRUE(ontology::AutoMigrate(ctx, db));
       },
       {"status"},
       R"({"columns":["status"],"rows":[["café \"x\""],["folded"],["open"]],"edited_fields":["status"]})"},
      {"a property hidden from the caller", [&] { Edit(*repo, 1, "42", "qty", "9"); },
       {"status", "qty"},
       R"({"columns":["status","qty"],"rows":[["café \"x\"",null],["folded",null],["open",null]],"edited_fields":["status"]})",
       kept_only, 1, Caller{"u1"}},
      // Identities joined by NUL are read per query.
      {"composite keys",
       [&] {
         // The length is given because a plain C string would end at the NUL and leave just "1".
         Edit(*repo, 3, std::string("1\0y", 3), "v", "\"TWO\"");
         // One part of the key is no identity, so neither of the two rows with a = 1 may take this
         // value.
         Edit(*repo, 3, "1", "v", "\"first key only\"");
       },
       {"v"}, R"({"columns":["v"],"rows":[["one"],["TWO"]],"edited_fields":["v"]})", read_only, 3},
      {"a value that is no JSON", [&] { Edit(*repo, 1, "44", "status", "{broken"); }, {"status"}, "", read_again},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // PostgreSQL text holds no NUL byte: an identity joined by one is
    // neither recorded nor looked up there.
    if (step.type == 3 && dialect() == db::Dialect::Postgres) continue;
    step.act();
    // The act may have failed inside a helper or lambda, which does not end this test; without the
    // return, the answers would be compared on half-written data.
    if (HasFatalFailure()) return;
    // The reader that keeps nothing sets the answer for the step, and the keeping one has to match
    // it.
    const std::string before = Run(*without, step.fields, step.type, step.caller);
    if (step.want.empty()) {
      // Just the fact of an error is checked here; the comparisons below hold the kept path to the
      // same error text.
      EXPECT_TRUE(before.starts_with("!")) << before;
    } else {
      EXPECT_EQ(before, step.want);
    }
    // The first query at a new version may read per query; the second
    // answers from the kept values.
    EXPECT_EQ(Run(*with_kept, step.fields, step.type, step.caller), before);
    // Taken after the first query, so the differences below belong to the second one alone. For
    // the value that is no JSON that means one kept answer and one more read.
    const int reads = kept->reads, answers = kept->kept_answers;
    EXPECT_EQ(Run(*with_kept, step.fields, step.type, step.caller), before);
    EXPECT_EQ(kept->kept_answers, answers + step.kept_and_read.first);
    EXPECT_EQ(kept->reads, reads + step.kept_and_read.second);
  }
}

// Another process's edits (another handle, repository and reader on the
// same database) are seen by the next query.
TEST_P(KeptEditsTest, AnotherProcessesEditsAreSeenAtOnce) {
  // A separate handle shares no memory with db, so a change can reach the service through the
  // database alone.
  auto handle = db::Database::Open(test_db().url());
  ASSERT_TRUE(handle) << ErrorText(handle.error());
  ontology::OntologyRepository other(*handle);
  auto kept = std::make_shared<CountingReader>(std::make_shared<RepositoryEditReader>(repo), true);
  auto svc = Service(kept, db);
  // Cuts the status of row 42 out of the dumped answer, which works because id is selected right
  // before status and the status is a text.
  auto status_of_42 = [&] {
    std::string out = Run(*svc, {"id", "status"});
    auto at = out.find("[42,\"");
    // The mark [42," is five characters long, so at + 5 is where the status starts. If the mark is
    // missing, the whole answer is returned and shows up in the failure message.
    return at == std::string::npos ? out : out.substr(at + 5, out.find('"', at + 5) - at - 5);
  };
  Edit(other, 1, "42", "status", "\"closed\"");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(status_of_42(), "closed");
  // The first query met a new version and read per query; the second one loaded the values and
  // kept them.
  EXPECT_EQ(kept->kept_answers, 1);
  Edit(other, 1, "42", "status", "\"reopened\"");
  EXPECT_EQ(status_of_42(), "reopened");
  EXPECT_EQ(status_of_42(), "reopened");
  // Each edit costs one query without kept values, so two queries after each of two edits give two
  // kept answers.
  EXPECT_EQ(kept->kept_answers, 2);
  // A run's edits, written in one transaction with its success mark.
  ontology::ActionRun run{.ActionName = "close", .ObjectTypeID = 1, .IdempotencyKey = "k1"};
  // The run has to be created first, as completing it below needs its ID.
  ASSERT_TRUE(other.CreateActionRun(ctx, run));
  std::vector<ontology::OntologyEdit> edits{{.ObjectTypeID = 1, .ObjectID = "42", .PropertyAPIName = "status",
                                             .NewValue = "\"by run\""}};
  ASSERT_TRUE(other.CompleteActionRun(ctx, run.ID, "{}", edits, nullptr));
  // Edits written through a completed run must move the edit version just as single edits do, or
  // this would still say reopened.
  EXPECT_EQ(status_of_42(), "by run");
  EXPECT_EQ(status_of_42(), "by run");
  EXPECT_EQ(kept->kept_answers, 3);
}

VT_INSTANTIATE_DIALECTS(KeptEditsTest);

// More rows than one statement binds as values on PostgreSQL and MySQL:
// the kept values answer what the per-query read answers (its error there).
TEST_P(KeptEditsTest, ManyRowsAnswerAsThePerQueryRead) {
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE digits (d INTEGER)"));
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO digits VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)"));
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE many (id INTEGER, v VARCHAR(16))"));
  // Five digits form the number, the first limited to 0 to 6, which gives 7 * 10000 = 70000 rows.
  // Adding 1 makes the ids run from 1 to 70000.
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO many SELECT a.d * 10000 + b.d * 1000 + c.d * 100 + e.d * 10 + f.d + 1, 'v' "
                           "FROM digits a, digits b, digits c, digits e, digits f WHERE a.d < 7"));
  // Ordered by id, row 7 is at index 6. The run below shows that row next to the unedited one at
  // index 7.
  Edit(*repo, 4, "7", "v", "\"edited\"");
  loader->types[4] = D(4, "many", "many", {P("id"), P("v")});
  auto kept = std::make_shared<CountingReader>(std::make_shared<RepositoryEditReader>(repo), true);
  auto per_query = std::make_shared<CountingReader>(std::make_shared<RepositoryEditReader>(repo), false);
  auto with_kept = Service(kept, db), without = Service(per_query, db);
  auto run = [&](const SemanticQueryService& svc, int64_t limit) {
    QueryRequest q;
    q.ObjectTypeID = 4;
    q.Fields = {"v"};
    q.OrderBy = "id";
    q.Limit = limit;
    auto r = svc.Execute(ctx, q, 1, Caller::Scheduler());
    if (!r) return "!" + ErrorText(r.error());
    const auto& rows = *r->Rows;
    return std::to_string(rows.size()) + " " + rows[6][0].dump() + " " + rows[7][0].dump();
  };
  // 30000 stays below the 65,535 parameters that one statement can bind on PostgreSQL and MySQL,
  // and 70000 goes past it.
  for (int64_t limit : {30000, 70000}) {
    SCOPED_TRACE(limit);
    const std::string want = run(*without, limit);
    if (limit == 30000 || dialect() == db::Dialect::SQLite) {
      EXPECT_EQ(want, std::to_string(limit) + " \"edited\" \"v\"");
    } else {
      EXPECT_TRUE(want.starts_with("!")) << want;
    }
    // Asked twice, so that both the first query and a repeated one are held to the per-query
    // answer.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(run(*with_kept, limit), want);
  }
  // The edit version is the same for all four queries, yet the two with 70000 rows take no kept
  // answer on any dialect.
  EXPECT_EQ(kept->kept_answers, 1);  // the second query of 30,000 rows
}

// A type over the row limit is never kept; one that takes the kept rows
// over the budget drops the others, which are then read per query.
TEST(EditValueKeeper, LimitsPerTypeAndInAll) {
  auto t = vantri::testing::TempSQLite();
  ASSERT_TRUE(t) << ErrorText(t.error());
  const ctx::Context ctx = ctx::Background();
  ASSERT_TRUE(ontology::AutoMigrate(ctx, t->db()));
  auto repo = std::make_shared<ontology::OntologyRepository>(t->db());
  auto edit = [&](uint64_t type, const char* object) {
    ontology::OntologyEdit e{.ObjectTypeID = type, .ObjectID = object, .PropertyAPIName = "p", .NewValue = "1"};
    ASSERT_TRUE(repo->CreateEditRecord(ctx, e));
  };
  for (const char* o : {"1", "2", "3"}) edit(1, o);
  // The comma makes both edits the loop body, so types 2 and 3 get two values each.
  for (const char* o : {"1", "2"}) edit(2, o), edit(3, o);
  // Small enough to trace by hand: a type may hold two values and all types together three, so
  // types 2 and 3 can't be kept at once.
  EditValueKeeper keeper(repo, {.TypeRows = 2, .TotalRows = 3});
  // An error fails the test and counts as not kept; the pointer is looked at only after a success.
  auto kept = [&](uint64_t type) {
    auto k = keeper.Get(ctx, type);
    EXPECT_TRUE(k) << ErrorText(k.error());
    return k && *k;
  };
  // For each type the first ask just notes the version and the second reads. Type 1 has three
  // rows, over two, and is marked per query. Type 2 is kept with two rows. Loading type 3 would
  // make 2 + 2 = 4, over three, so type 2 is dropped and marked per query until its next edit,
  // while type 3 stays.
  struct Ask {
    uint64_t type;
    bool kept;
  } asks[] = {
      {1, false}, {1, false}, {1, false},  // three values: over the limit
      {2, false}, {2, true},  {2, true},   // kept from the second query on
      {3, false}, {3, true},               // takes the budget: 2 is dropped
      {2, false}, {3, true},
  };
  // The order of the asks matters, since each one can change what the keeper holds for the next.
  for (size_t i = 0; i < std::size(asks); ++i) EXPECT_EQ(kept(asks[i].type), asks[i].kept) << "ask " << i;
  // The new version clears the per-query mark of type 2. The first ask notes the version; the
  // second loads two rows, which with those of type 3 again makes four, so this time type 3 is
  // dropped.
  edit(2, "1");  // a new version: kept again, and 3 makes room
  EXPECT_FALSE(kept(2));
  EXPECT_TRUE(kept(2));
  EXPECT_FALSE(kept(3));
}

TEST(EditValueKeeper, BuildsSortedCellsAndMarksValuesThatAreNoJSON) {
  // Object 1 has b before a, so its cells come out right only if they are sorted. The last record
  // has neither object nor property.
  std::vector<ontology::OntologyEdit> rows = {
      {.ObjectID = "1", .PropertyAPIName = "b", .NewValue = "\"x\""},
      {.ObjectID = "1", .PropertyAPIName = "a", .NewValue = "5"},
      {.ObjectID = "2", .PropertyAPIName = "b", .NewValue = "{bad"},
      {.ObjectID = "", .PropertyAPIName = "", .NewValue = "1"},
  };
  KeptEditValues k = BuildKeptEditValues(rows);
  // The names are collected before the empty record is left out, so the empty name stays in the
  // list and moves a to index 1 and b to 2.
  EXPECT_EQ(k.Properties, (std::vector<std::string>{"", "a", "b"}));
  // The value that is no JSON counts as a row; the record without object and property does not.
  EXPECT_EQ(k.Rows, 3);
  ASSERT_NE(k.Find("1"), nullptr);
  const auto& one = *k.Find("1");
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].Property, 1u);
  // 5 was written as an integer and has to come back as a float.
  EXPECT_TRUE(one[0].Value.is_number_float());
  EXPECT_EQ(one[1].Value, "x");
  ASSERT_NE(k.Find("2"), nullptr);
  // The cell is kept and marked instead of dropped, so a reader of the values can tell a broken
  // edit from no edit.
  EXPECT_FALSE(k.Find("2")->at(0).Decoded);
  // An empty object id is left out here because its property is empty too; with a property name
  // the record would be kept.
  EXPECT_EQ(k.Find(""), nullptr);
}

}  // namespace
}  // namespace vantri::caldrin::semantic
