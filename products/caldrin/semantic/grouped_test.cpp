/*
 * Checks grouped translation against fakes for the ontology, the row security and the property
 * permissions, comparing whole statements and whole error texts. GroupedEnv wires a small model in
 * which sales links to customers and sellers, R builds a request on sales, and Outcome flattens a
 * result into one comparable string. Tests steer the service by changing the fakes through shared
 * pointers after it is built. The scheduler caller shows the path without user checks, and the
 * caller u1 the path with them.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/ierr/ierr.h"
#include "products/caldrin/semantic/service.h"
#include "products/caldrin/semantic/test_util.h"
#include "testing/must.h"

namespace vantri::caldrin::semantic {
namespace {

using namespace testing_util;

// The fakes are declared before svc because members are initialized in declaration order and the
// constructor hands them to the service.
struct GroupedEnv {
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
  std::shared_ptr<FakeSecurity> security = std::make_shared<FakeSecurity>();
  std::shared_ptr<FakePerm> perm = std::make_shared<FakePerm>();
  SemanticQueryService svc{loader, nullptr};
  // Without with_security the service gets a null security, so no statement can carry the fake's
  // markers.
  GroupedEnv(bool with_security = false, bool with_perm = true) : svc(loader, with_security ? security : nullptr) {
    auto calc = P("gross", "gross_amt", true, "coalesce(amt, 0)");
    // amount is stored in the column amt and segment in seg, so a test that shows t0.amt proves
    // the property name was mapped. region has the same name on both sides.
    loader->types[1] = D(1, "sales", "sales", {P("amount", "amt"), P("region"), P("year"), P("customer_id"), calc},
                         {L("customer", 2, "customer_id", "id"), L("seller", 3, "seller_id", "id")});
    loader->types[2] = D(2, "customers", "customers", {P("name"), P("id"), P("segment", "seg")});
    loader->types[3] = D(3, "sellers", "sellers", {P("name"), P("id")});
    // Left out, the service has no permission source and perm is not consulted.
    if (with_perm) svc.WithPropertyPermission(perm);
  }
};

QueryRequest R(std::vector<Filter> filters = {}, int64_t limit = 0, int64_t offset = 0, std::string order = "",
               bool desc = false) {
  QueryRequest r;
  r.ObjectTypeID = 1;
  r.Filters = std::move(filters);
  r.Limit = limit;
  r.Offset = offset;
  r.OrderBy = std::move(order);
  r.OrderDesc = desc;
  r.Page = 3;  // ignored, as page_size and fields
  r.PageSize = 7;
  // A grouped query selects from its own field list, so year must not turn up in the expected
  // SELECT parts.
  r.Fields = {"year"};
  return r;
}

// A leading "!" marks a failure, so an error can't be mistaken for a statement. On success the
// arguments follow the SQL as a JSON array, which is why statements without arguments end in [].
std::string Outcome(const Result<Translation>& t) {
  if (!t) return "!" + ErrorText(t.error());
  return t->SQL + " " + Json(t->Args).dump();
}

TEST(TranslateGrouped, Statements) {
  const Filter year{"year", "eq", Json(2024)};
  struct Case {
    QueryRequest req;
    std::vector<GroupedField> fields;
    // The arguments follow the placeholders: year 2024 for WHERE, then 10 for LIMIT. The offset of
    // 10 with limit 0 leaves no trace. Metrics alone give no GROUP BY, and the same property may
    // be aggregated twice, both results then being named amount.
    std::string want;
  } cases[] = {
      {R({year}, 10), {{"region", ""}, {"amount", "SUM"}},
       "SELECT t0.region AS region, SUM(t0.amt) AS amount FROM sales AS t0 WHERE t0.year = ? GROUP BY t0.region "
       "LIMIT ? [2024,10]"},
      {R(), {{"amount", " Sum "}}, "SELECT SUM(t0.amt) AS amount FROM sales AS t0 []"},
      {R(), {{"amount", "sum"}, {"amount", "max"}},
       "SELECT SUM(t0.amt) AS amount, MAX(t0.amt) AS amount FROM sales AS t0 []"},
      {R({}, 0, 10), {{"region", ""}}, "SELECT t0.region AS region FROM sales AS t0 GROUP BY t0.region []"},
      {R({}, 5, 10), {{"region", ""}}, "SELECT t0.region AS region FROM sales AS t0 GROUP BY t0.region LIMIT ? OFFSET ? [5,10]"},
      {R({}, 0, 0, "year", true), {{"region", ""}, {"amount", "count"}},
       "SELECT t0.region AS region, COUNT(t0.amt) AS amount FROM sales AS t0 GROUP BY t0.region ORDER BY t0.year DESC []"},
      // a calculated property is read from its column, never degraded
      {R(), {{"gross", "avg"}}, "SELECT AVG(t0.gross_amt) AS gross FROM sales AS t0 []"},
      {R(), {{"customer.name", ""}, {"amount", "sum"}},
       "SELECT t1.name AS \"customer.name\", SUM(t0.amt) AS amount FROM sales AS t0 LEFT JOIN customers AS t1 "
       "ON t0.customer_id = t1.id GROUP BY t1.name []"},
  };
  for (const auto& c : cases) {
    // A new environment per case, so that no case sees state left in the fakes by an earlier one.
    GroupedEnv env;
    EXPECT_EQ(Outcome(env.svc.TranslateGrouped(ctx::Background(), c.req, c.fields, db::Dialect::SQLite, Caller::Scheduler())),
              c.want);
  }
}

TEST(TranslateGrouped, Refusals) {
  struct Case {
    std::vector<GroupedField> fields;
    uint64_t type;
    // Aggregate names are reported trimmed and in lower case, so " MEDIAN " and "median" give the
    // same text. Type 5 is not registered with the loader.
    std::string want;
  } cases[] = {
      {{}, 1, "!VALIDATION_ERROR: 分组聚合查询至少需要一个字段"},
      {{{"amount", "median"}}, 1, "!VALIDATION_ERROR: unsupported aggregate \"median\""},
      {{{"amount", " MEDIAN "}}, 1, "!VALIDATION_ERROR: unsupported aggregate \"median\""},
      {{{"customer.parent.name", ""}}, 1,
       "!VALIDATION_ERROR: 字段 \"customer.parent.name\" 包含嵌套点号引用（禁止 \"a.b.c\" 形式）；跨对象请使用 traverse "
       "进入相邻对象后再过滤"},
      {{{"region", ""}}, 5, "!NOT_FOUND: object type 5 not found"},
  };
  for (const auto& c : cases) {
    GroupedEnv env;
    QueryRequest req = R();
    // R sets type 1, so the type of the case has to be put in afterwards.
    req.ObjectTypeID = c.type;
    EXPECT_EQ(Outcome(env.svc.TranslateGrouped(ctx::Background(), req, c.fields, db::Dialect::SQLite, Caller::Scheduler())),
              c.want);
  }
}

TEST(TranslateGrouped, MetaListsJoinsOfFiltersAndOrderAndNoFields) {
  GroupedEnv env(true);
  // Neither customer nor seller is among the selected fields; the two joins come from the filter
  // and the order alone.
  QueryRequest req = R({Filter{"customer.segment", "eq", Json("smb")}}, 0, 0, "seller.name");
  req.Params = {{"user_id", "u1"}};  // no identity: the injection is skipped
  auto t = env.svc.TranslateGrouped(ctx::Background(), req, {{"region", ""}, {"amount", "sum"}}, db::Dialect::SQLite,
                                    Caller::Scheduler());
  ASSERT_TRUE(t) << ErrorText(t.error());
  // Aliases follow the order of resolving: the filter is handled before the order, so customers
  // becomes t1 and sellers t2.
  EXPECT_EQ(t->SQL,
            "SELECT t0.region AS region, SUM(t0.amt) AS amount FROM sales AS t0 LEFT JOIN customers AS t1 ON "
            "t0.customer_id = t1.id LEFT JOIN sellers AS t2 ON t0.seller_id = t2.id WHERE t1.seg = ? GROUP BY t0.region "
            "ORDER BY t2.name");
  Json meta = ToJson(t->Meta);
  // The translation leaves the field list of the metadata unset, and it is written as null.
  EXPECT_TRUE(meta["fields"].is_null());
  ASSERT_EQ(meta["joins"].size(), 2u);
  EXPECT_EQ(meta["joins"][1]["target_table"], "sellers");
  EXPECT_EQ(meta["security_note"], "跳过注入（缺少 user_id 参数，内部调度路径）");
  EXPECT_FALSE(meta["rls_injected"].get<bool>());
  // The security fake is attached but was not even asked, so the skip happens before the call.
  EXPECT_EQ(env.security->calls, 0);
  // The same environment with a user: the fake adds its markers to the end of the complete
  // statement and both flags are set.
  auto secured = env.svc.TranslateGrouped(ctx::Background(), R(), {{"amount", "sum"}}, db::Dialect::SQLite,
                                          Caller{"u1", false});
  ASSERT_TRUE(secured);
  EXPECT_EQ(secured->SQL, "SELECT SUM(t0.amt) AS amount FROM sales AS t0 /*rls u1*/ /*cls*/");
  EXPECT_TRUE(secured->Meta.RLSInjected && secured->Meta.CLSInjected);
}

TEST(TranslateGrouped, FieldsWithoutReadPermissionRefuseTheQuery) {
  GroupedEnv env;
  // Levels are keyed by object name and property name, not by table column; level 0 means no read
  // access.
  env.perm->levels["sales.amount"] = 0;
  const std::vector<GroupedField> fields = {{"amount", "sum"}, {"customer.segment", ""}};
  auto t = env.svc.TranslateGrouped(ctx::Background(), R(), fields, db::Dialect::SQLite, Caller{"u1", false});
  EXPECT_EQ(Outcome(t), "!VALIDATION_ERROR: 字段 \"amount\" 无读取权限，禁止聚合");
  // dimensions are checked before the metrics
  EXPECT_EQ(env.perm->asked, (std::vector<std::string>{"u1 customers.segment", "u1 sales.amount"}));
  // The same fields and the same level 0 pass for the scheduler.
  EXPECT_TRUE(env.svc.TranslateGrouped(ctx::Background(), R(), fields, db::Dialect::SQLite, Caller::Scheduler()));
  GroupedEnv no_perm(false, false);
  // This level is set on a fake that was not attached to the service, so the user's query goes
  // through.
  no_perm.perm->levels["sales.amount"] = 0;
  EXPECT_TRUE(no_perm.svc.TranslateGrouped(ctx::Background(), R(), fields, db::Dialect::SQLite, Caller{"u1", false}));
}

// Marked names per object type id.
class TypeMarkings : public MarkingColumnChecker {
 public:
  std::map<uint64_t, std::vector<std::string>> names;
  Result<std::vector<std::string>> ColumnsHiddenByMarking(const ctx::Context&, const std::string&, uint64_t id) override {
    // Indexing the map adds an empty list for a type without an entry, so an unmarked type hides
    // nothing.
    return names[id];
  }
};

// A marked field is neither aggregated nor grouped by, on the queried
// object type or one reached by a link; the scheduler has no user to mark.
TEST(TranslateGrouped, MarkedFieldsRefuseTheQuery) {
  // No permission source here, so the refusals below can come from the markings alone.
  GroupedEnv env(false, false);
  auto marks = std::make_shared<TypeMarkings>();
  env.svc.WithMarkingChecker(marks);
  // Type 2 is customers, and the marking names the property segment, not its column seg.
  marks->names[2] = {"segment"};
  const std::vector<GroupedField> by_segment = {{"amount", "sum"}, {"customer.segment", ""}};
  const std::vector<GroupedField> by_region = {{"amount", "sum"}, {"region", ""}};
  const Caller user{"u1", true};
  // The refusal names the path as the query wrote it, although the marking is kept under the
  // linked type.
  EXPECT_EQ(Outcome(env.svc.TranslateGrouped(ctx::Background(), R(), by_segment, db::Dialect::SQLite, user)),
            "!VALIDATION_ERROR: 字段 \"customer.segment\" 无读取权限，禁止聚合");
  // This query does not reach customers, so the marking there has no effect on it.
  EXPECT_TRUE(env.svc.TranslateGrouped(ctx::Background(), R(), by_region, db::Dialect::SQLite, user));
  // Added to the shared checker while the service is in use; the query that just passed is refused
  // next.
  marks->names[1] = {"amount"};
  EXPECT_EQ(Outcome(env.svc.TranslateGrouped(ctx::Background(), R(), by_region, db::Dialect::SQLite, user)),
            "!VALIDATION_ERROR: 字段 \"amount\" 无读取权限，禁止聚合");
  // The other translation entry must refuse the same marked metric with the same text.
  OOLQuery q{"sum", "amount", 1, {"region"}, {}, ""};
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(env.svc.TranslateOOL(ctx::Background(), q, db::Dialect::SQLite, user))),
            "VALIDATION_ERROR: 字段 \"amount\" 无读取权限，禁止聚合");
  // by_segment touches both marked properties, amount and customer.segment, and still passes
  // without a user.
  EXPECT_TRUE(env.svc.TranslateGrouped(ctx::Background(), R(), by_segment, db::Dialect::SQLite, Caller::Scheduler()));
}

TEST(Grouped, FieldsFromJsonAndMetricFields) {
  // The third field has an agg of one space, which must not make it a metric.
  auto j = json::Parse(R"([{"field":"region"},{"field":"amount","agg":"sum"},{"field":"id","agg":" "}])");
  auto f = GroupedFieldsFromJson(*j);
  ASSERT_TRUE(f);
  EXPECT_EQ(metricFieldsOf(*f), (std::vector<std::string>{"amount"}));
  // An empty agg leaves the key out instead of writing an empty text.
  EXPECT_EQ(ToJson((*f)[0]).dump(), R"({"field":"region"})");
  EXPECT_FALSE(GroupedFieldsFromJson(*json::Parse(R"([{"field":1}])")));
}

}  // namespace
}  // namespace vantri::caldrin::semantic
