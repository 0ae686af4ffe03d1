/*
 * Checks how SemanticQueryService turns JSON object queries into SQL, bound arguments, metadata
 * and refusals, using in-memory fakes and no database. Env builds a two-type model and hooks the
 * fakes into one service; RunQuery parses a request and translates it for SQLite. RunQuery acts as
 * the scheduler unless given a caller, and hiding does not apply to the scheduler, so permission
 * tests must pass a user. The fakes hold mutable state that the service reads on later calls,
 * which is why table-driven loops build a fresh Env for each case.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/semantic/service.h"
#include "products/caldrin/semantic/test_util.h"

namespace vantri::caldrin::semantic {
namespace {

using namespace testing_util;

// Returns the SQL untouched, so the expected strings in the tests are the translator's own output
// with no row or column rules mixed in.
class PassSecurity : public SecurityEnforcer {
 public:
  Result<std::string> ApplyRLS(const ctx::Context&, const std::string& sql, const std::string&, db::Dialect) override {
    return sql;
  }
  Result<std::string> ApplyCLS(const ctx::Context&, const std::string& sql, const std::string&, db::Dialect) override {
    return sql;
  }
};

// Grants read on everything except the listed pairs, so a test names only what it wants hidden.
class DenyPerm : public PropertyPermissionEnforcer {
 public:
  std::set<std::string> denied;  // object.property
  Result<auth::PropertyPermissionLevel> PropertyPermissionLevel(const ctx::Context&, const std::string&,
                                                                const std::string& object, const std::string& prop,
                                                                bool) override {
    // The object half of the key is the type's name, not the link's: a request for "customer.name"
    // through the link "customer" is denied by the entry "customers.name".
    return denied.contains(object + "." + prop) ? auth::PropertyPermissionNone : auth::PropertyPermissionRead;
  }
};

// Marked names per object type id.
class Marking : public MarkingColumnChecker {
 public:
  std::map<uint64_t, std::vector<std::string>> names;
  Result<std::vector<std::string>> ColumnsHiddenByMarking(const ctx::Context&, const std::string&,
                                                          uint64_t id) override {
    // operator[] adds an empty list for an id that has no entry, so an unmarked type hides nothing
    // and needs no setup.
    return names[id];
  }
};

// The model under test: sales (type 1) links to customers (type 2), and customers links to itself
// through "parent". The fakes stay reachable as members so that a test can change what is denied
// or marked after the service is built.
struct Env {
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
  std::shared_ptr<DenyPerm> perm = std::make_shared<DenyPerm>();
  std::shared_ptr<Marking> marking = std::make_shared<Marking>();
  // Must stay below loader: members are initialized in declaration order, and this initializer
  // reads loader.
  SemanticQueryService svc{loader, std::make_shared<PassSecurity>()};
  Env() {
    // "amount" is stored in column amt, so the expected SQL shows whether names were mapped to
    // columns. "gross" has a formula that calls a function, which the translator answers with
    // NULL.
    loader->types[1] = D(1, "sales", "sales",
                         {P("amount", "amt"), P("region"), P("customer_id"), P("gross", "", true, "coalesce(amt, 0)")},
                         {L("customer", 2, "customer_id", "id")});
    // "parent" points back to type 2, so traversals can be nested to any depth. "ghost" points to
    // type 8, which is never loaded, to provoke the missing-target refusal.
    loader->types[2] = D(2, "customers", "customers", {P("name"), P("id"), P("segment", "seg"), P("parent_id")},
                         {L("parent", 2, "parent_id", "id"), L("ghost", 8, "id", "id")});
    svc.WithPropertyPermission(perm).WithMarkingChecker(marking);
  }
};

// A failure in parsing, in building the request or in translation comes back through the same
// Result, so a test that expects a refusal should also check its code or text to know which step
// refused.
Result<Translation> RunQuery(Env& env, std::string_view request, const Caller& caller = Caller::Scheduler()) {
  auto j = json::Parse(request);
  if (!j) return Fail(j.error());
  VT_TRY(QueryRequest req, QueryRequestFromJson(*j));
  return env.svc.Translate(ctx::Background(), req, db::Dialect::SQLite, caller);
}

// Paging by the numbers: no paging at all gives LIMIT 1000; page 2 without a size gives 20 rows
// from (2-1)*20 = 20; a page_size of 900 is cut to 500, while an explicit limit of 5000 is kept. A
// negative page counts as the first, and a zero or negative offset leaves out the OFFSET clause.
TEST(Translate, Statements) {
  // Without "fields" the properties come in their declared order. Aliases of NULL columns and
  // dotted names are quoted, plain column aliases are not.
  const std::string all = "SELECT t0.amt AS amount, t0.region AS region, t0.customer_id AS customer_id, NULL AS \"gross\" "
                          "FROM sales AS t0";
  // In the last two cases joins matter. A dotted name used in both fields and filters shares one
  // join (t1). A traversal gets its own: ordering by customer.segment joins customers as t3, ahead
  // of the traversal's t1 and t2, although t1 follows the same link. The blank entry in "select"
  // is dropped, and a nested step labels its columns with its own link only, "parent.name".
  struct Case {
    std::string request, sql, args;
  } cases[] = {
      {R"({"object_type_id":1})", all + " LIMIT ?", "[1000]"},
      {R"({"object_type_id":1,"page":2})", all + " LIMIT ? OFFSET ?", "[20,20]"},
      {R"({"object_type_id":1,"page_size":900})", all + " LIMIT ?", "[500]"},
      {R"({"object_type_id":1,"page":-3,"page_size":10})", all + " LIMIT ?", "[10]"},
      {R"({"object_type_id":1,"limit":5000,"offset":7})", all + " LIMIT ? OFFSET ?", "[5000,7]"},
      {R"({"object_type_id":1,"limit":10,"offset":-5})", all + " LIMIT ?", "[10]"},
      // An offset beyond the signed range saturates instead of wrapping to the first page.
      {R"({"object_type_id":1,"page":9223372036854775807,"page_size":500})", all + " LIMIT ? OFFSET ?",
       "[500,9223372036854775807]"},
      {R"({"object_type_id":1,"fields":["amount","customer.name"],"filters":[{"field":"region","op":"eq","value":"n"},{"op":"or","value":[{"field":"customer.segment","op":"starts_with","value":"sm"},{"field":"amount","op":"gt","value":5}]}],"order_by":"amount","order_desc":true,"limit":10})",
       "SELECT t0.amt AS amount, t1.name AS \"customer.name\" FROM sales AS t0 LEFT JOIN customers AS t1 ON "
       "t0.customer_id = t1.id WHERE t0.region = ? AND (t1.seg LIKE ? OR t0.amt > ?) ORDER BY t0.amt DESC LIMIT ?",
       R"(["n","sm%",5,10])"},
      {R"({"object_type_id":1,"fields":["amount"],"traverse":[{"link":"customer","select":["name"," "],"then_filters":[{"field":"segment","op":"eq","value":"smb"}],"traverse":[{"link":"parent","select":["name"]}]}],"order_by":"customer.segment"})",
       "SELECT t0.amt AS amount, t1.name AS \"customer.name\", t2.name AS \"parent.name\" FROM sales AS t0 "
       "LEFT JOIN customers AS t3 ON t0.customer_id = t3.id LEFT JOIN customers AS t1 ON t0.customer_id = t1.id "
       "LEFT JOIN customers AS t2 ON t1.parent_id = t2.id WHERE t1.seg = ? ORDER BY t3.seg LIMIT ?",
       R"(["smb",1000])"},
  };
  for (const auto& c : cases) {
    Env env;
    auto r = RunQuery(env, c.request);
    ASSERT_TRUE(r) << c.request << ": " << ErrorText(r.error());
    EXPECT_EQ(r->SQL, c.sql) << c.request;
    // Comparing the dumped JSON checks order and type together: arguments must follow the
    // placeholders, and the number 5 must not become the string "5".
    EXPECT_EQ(Json(r->Args).dump(), c.args) << c.request;
  }
}

TEST(Translate, MetaAndNotes) {
  Env env;
  // Names the link "customer" twice, once as a dotted field and once as a traversal, to show that
  // the two are joined separately.
  auto r = RunQuery(env, R"({"object_type_id":1,"fields":["amount","customer.name"],"traverse":[{"link":"customer","select":["segment"]}]})");
  ASSERT_TRUE(r) << ErrorText(r.error());
  // The requested fields come first, then the traversal's selections prefixed with the link name.
  EXPECT_EQ(Json(r->Meta.Fields).dump(), R"(["amount","customer.name","customer.segment"])");
  ASSERT_EQ(r->Meta.Joins.size(), 2u);
  EXPECT_EQ(r->Meta.Joins[0].TargetAlias, "t1");
  EXPECT_EQ(r->Meta.Joins[1].TargetAlias, "t2");
  // RunQuery's default caller is the scheduler, and the note records that security injection was
  // skipped for it.
  EXPECT_EQ(r->Meta.SecurityNote, "跳过注入（缺少 user_id 参数，内部调度路径）");

  // The user is the caller's; a user named in params is ignored.
  struct Case {
    // Only the start of the SQL is compared, since these cases are about which columns turn into
    // NULL.
    std::string request, user, sql_prefix, note;
  } cases[] = {
      {R"({"object_type_id":1,"fields":["amount","region"]})", "u1",
       "SELECT t0.amt AS amount, NULL AS \"region\" FROM", "属性级安全隐藏属性: region"},
      {R"({"object_type_id":1,"fields":["amount","customer_id"],"params":{"user_id":"other"}})", "u1",
       "SELECT NULL AS \"amount\", NULL AS \"customer_id\" FROM", "属性级安全隐藏属性: amount, customer_id"},
      {R"({"object_type_id":1,"fields":["amount","region"],"params":{"user_id":"u1"}})", "",
       "SELECT t0.amt AS amount, t0.region AS region FROM", "跳过注入（缺少 user_id 参数，内部调度路径）"},
      {R"({"object_type_id":1,"fields":["gross"]})", "u1", "SELECT NULL AS \"gross\" FROM",
       "计算属性函数引用降级 NULL: 计算属性 \"gross\" 公式引用函数，SQL 翻译层降级为 NULL"
       "（用户函数仅在工作流条件/校验/编辑态派生值中执行，P0 不做 SQL 翻译）"},
      {R"({"object_type_id":1,"fields":["amount"],"traverse":[{"link":"customer","select":["name"]}]})", "u1",
       "SELECT t0.amt AS amount, NULL AS \"customer.name\" FROM", "属性级安全隐藏属性: customer.name"},
  };
  for (const auto& c : cases) {
    Env e;
    // Start with everything hidden, then narrow it by what the request mentions. "customers.name"
    // stays denied in every case.
    e.perm->denied = {"sales.region", "customers.name"};
    e.marking->names[1] = {"amount", "customer_id"};
    if (c.request.find("\"region\"") == std::string::npos) e.perm->denied.erase("sales.region");
    // Without this the first case would fail: its "amount" would be marked too and come out as
    // NULL, while it expects only region to be hidden.
    if (c.request.find("customer_id") == std::string::npos) e.marking->names.clear();
    // The third member marks the scheduler. The case without a user therefore runs as the
    // scheduler and sees region although it is denied, and the "u1" in its params changes nothing.
    auto t = RunQuery(e, c.request, Caller{c.user, false, c.user.empty()});
    ASSERT_TRUE(t) << c.request << ": " << ErrorText(t.error());
    EXPECT_TRUE(t->SQL.starts_with(c.sql_prefix)) << t->SQL;
    EXPECT_EQ(t->Meta.SecurityNote, c.note) << c.request;
  }
}

TEST(Translate, TraverseRefusals) {
  // Wraps one traverse step in a request that is otherwise valid, so a refusal can only come from
  // the step.
  auto step = [](std::string s) { return R"({"object_type_id":1,"fields":["amount"],"traverse":[)" + s + "]}"; };
  // Names in a step are checked against the step's target type: "amount" belongs to sales, so it
  // is refused under "customer", even inside a "not" filter. The last case nests four links,
  // customer and three times parent, one over the limit of 3.
  struct Case {
    std::string request, code, msg;
  } cases[] = {
      {step(R"({"link":" "})"), "VALIDATION_ERROR", "traverse 必须指定 link 名称"},
      {step(R"({"link":"nope"})"), "VALIDATION_ERROR",
       "traverse link \"nope\" 未定义在对象类型 \"sales\" 的链接集合中（可用 link: customer）"},
      {step(R"({"link":"customer","traverse":[{"link":"ghost"}]})"), "NOT_FOUND",
       "traverse link \"ghost\" 的目标对象类型 8 不存在"},
      {step(R"({"link":"customer","select":["parent.name"]})"), "VALIDATION_ERROR",
       "traverse 选择字段 \"parent.name\" 禁止点号引用（OOL 单对象遍历式，不支持 related.field，请直接写相邻对象属性名）"},
      {step(R"({"link":"customer","select":["amount"]})"), "VALIDATION_ERROR",
       "traverse 选择字段 \"amount\" 不在目标对象类型 \"customers\" 的属性集合中"},
      {step(R"({"link":"customer","then_filters":[{"field":" ","op":"eq","value":1}]})"), "VALIDATION_ERROR",
       "traverse 过滤字段不能为空"},
      {step(R"({"link":"customer","then_filters":[{"field":"parent.name","op":"eq","value":1}]})"), "VALIDATION_ERROR",
       "traverse 过滤字段 \"parent.name\" 禁止点号引用（OOL 单对象遍历式，不支持 related.field；请直接在相邻对象 "
       "\"customers\" 属性上过滤）"},
      {step(R"({"link":"customer","then_filters":[{"op":"not","value":{"field":"amount","op":"eq","value":1}}]})"),
       "VALIDATION_ERROR", "traverse 过滤字段 \"amount\" 不在相邻对象类型 \"customers\" 的属性集合中（link \"customer\"）"},
      {step(R"({"link":"customer","traverse":[{"link":"parent","traverse":[{"link":"parent","traverse":[{"link":"parent"}]}]}]})"),
       "VALIDATION_ERROR", "traverse 层深超过最大限制 3 层（查询最多 3 层深，跨对象请用嵌套 traverse 控制在限制内）"},
  };
  for (const auto& c : cases) {
    Env env;
    auto r = RunQuery(env, c.request);
    ASSERT_FALSE(r) << c.request;
    auto q = ierr::AsQuendel(r.error());
    // Stops here if the error is not a structured one, because the next lines dereference q.
    ASSERT_TRUE(q) << ErrorText(r.error());
    EXPECT_EQ(q->Code, c.code) << c.request;
    EXPECT_EQ(q->Detail, c.msg) << c.request;
  }
  // Three levels are accepted.
  Env env;
  // The counterpart of the four-level case: customer, parent, parent is exactly at the limit.
  EXPECT_TRUE(RunQuery(env, step(R"({"link":"customer","traverse":[{"link":"parent","traverse":[{"link":"parent"}]}]})")));
}

// Counts above the signed 64-bit range are refused, not wrapped to negative ones.
TEST(Translate, CountsBeyondTheSignedRangeAreRefused) {
  // The value is 2^64-1, which would become -1 if squeezed into a signed 64-bit integer. All four
  // count fields must refuse it.
  for (const char* key : {"limit", "offset", "page", "page_size"}) {
    auto j = json::Parse(std::string(R"({"object_type_id":1,")") + key + R"(":18446744073709551615})");
    // The number is valid JSON, so the refusal has to come from QueryRequestFromJson and not from
    // the parser.
    ASSERT_TRUE(j);
    auto r = QueryRequestFromJson(*j);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(ierr::AsQuendel(r.error())->Detail, std::string(key) + " is out of range");
  }
}

// Only the scheduler's explicit context runs without a user.
TEST(Translate, ACallerWithoutUserIsRefused) {
  Env env;
  QueryRequest req;
  req.ObjectTypeID = 1;
  // A user named in the params must not stand in for the missing caller; the OOL query below names
  // one as well.
  req.Params = {{"user_id", "u1"}};
  // No user and not the scheduler. The second member is true to show that it does not admit the
  // caller either.
  const Caller none{"", true, false};
  // The five calls return different Result types; this reduces each to an Error. A call that
  // wrongly succeeds yields an empty Error, which the loop's first assertion catches.
  auto err = [](const auto& r) { return r ? Error() : r.error(); };
  const std::vector<Error> got = {
      err(env.svc.Translate(ctx::Background(), req, db::Dialect::SQLite, none)),
      err(env.svc.TranslateOOL(ctx::Background(), OOLQuery{"sum", "amount", 1, {}, {}, "u1"}, db::Dialect::SQLite, none)),
      err(env.svc.TranslateGrouped(ctx::Background(), req, {{"amount", "sum"}}, db::Dialect::SQLite, none)),
      err(env.svc.Execute(ctx::Background(), req, 1, none)),
      err(env.svc.ExecuteGrouped(ctx::Background(), req, {{"amount", "sum"}}, 1, none)),
  };
  for (const auto& e : got) {
    ASSERT_TRUE(e);
    EXPECT_EQ(ierr::AsQuendel(e)->Status, 401);
    EXPECT_EQ(ierr::AsQuendel(e)->Detail, "object queries need an authenticated caller");
  }
  // The refusal comes before any type definition is loaded.
  EXPECT_EQ(env.loader->calls[1], 0);
  // The same request passes for the scheduler, so nothing but the caller caused the refusals.
  EXPECT_TRUE(env.svc.Translate(ctx::Background(), req, db::Dialect::SQLite, Caller::Scheduler()));
}

// A property hidden from the caller answers no questions about its values:
// filtering or ordering on it is refused wherever the field is used.
TEST(Translate, HiddenPropertiesCannotBeFilteredOrOrdered) {
  // Selecting a hidden property merely yields NULL, but filtering on it would reveal its value
  // through the rows that match. The last case shows both: region in "fields" is no obstacle, the
  // filter on customer_id is.
  const std::string refusal = "无读取权限，禁止用于过滤或排序";
  struct Case {
    std::string request, field;
  } cases[] = {
      {R"({"object_type_id":1,"fields":["amount"],"filters":[{"field":"region","op":"eq","value":"n"}]})", "region"},
      {R"({"object_type_id":1,"fields":["amount"],"filters":[{"op":"or","value":[{"field":"amount","op":"gt","value":1},{"op":"not","value":{"field":"region","op":"starts_with","value":"n"}}]}]})", "region"},
      {R"({"object_type_id":1,"fields":["amount"],"order_by":"region"})", "region"},
      {R"({"object_type_id":1,"fields":["amount"],"filters":[{"field":"customer.segment","op":"eq","value":"smb"}]})", "customer.segment"},
      {R"({"object_type_id":1,"fields":["amount"],"traverse":[{"link":"customer","then_filters":[{"field":"segment","op":"eq","value":"smb"}]}]})", "segment"},
      {R"({"object_type_id":1,"fields":["region"],"filters":[{"field":"customer_id","op":"gt","value":3}]})", "customer_id"},
  };
  for (const auto& c : cases) {
    Env env;
    // Hides properties by both means, denied permission and marking; the refusal reads the same
    // for either.
    env.perm->denied = {"sales.region", "customers.segment"};
    env.marking->names[1] = {"customer_id"};
    auto r = RunQuery(env, c.request, Caller{"u1", false});
    ASSERT_FALSE(r) << c.request;
    EXPECT_EQ(ierr::AsQuendel(r.error())->Code, "VALIDATION_ERROR") << c.request;
    EXPECT_EQ(ierr::AsQuendel(r.error())->Detail, "字段 " + text::Quote(c.field) + " " + refusal) << c.request;
    // Same Env with the same denials, so the rule is tied to the caller and not to the request.
    EXPECT_TRUE(RunQuery(env, c.request)) << "the scheduler is not hidden from: " << c.request;
  }
  Env env;
  env.perm->denied = {"sales.region"};
  QueryRequest req;
  req.ObjectTypeID = 1;
  // The grouped and OOL translations take filters by their own entry points and must apply the
  // same check.
  req.Filters = {Filter{"region", "eq", Json("n")}};
  auto grouped = env.svc.TranslateGrouped(ctx::Background(), req, {{"amount", "sum"}}, db::Dialect::SQLite, Caller{"u1"});
  ASSERT_FALSE(grouped);
  EXPECT_EQ(ierr::AsQuendel(grouped.error())->Detail, "字段 \"region\" " + refusal);
  auto ool = env.svc.TranslateOOL(ctx::Background(), OOLQuery{"sum", "amount", 1, {}, req.Filters, ""},
                                  db::Dialect::SQLite, Caller{"u1"});
  ASSERT_FALSE(ool);
  EXPECT_EQ(ierr::AsQuendel(ool.error())->Detail, "字段 \"region\" " + refusal);
}

// A marked property is hidden however the request names it: with blanks
// around the name, or through a link of the queried object type.
TEST(Translate, MarkedPropertiesAreHiddenHoweverTheyAreNamed) {
  // Names are trimmed before the check, so " amount" is reported as "amount". An order_by may also
  // use the target type's name, "customers.segment", and the refusal then repeats that spelling.
  const std::string refusal = "无读取权限，禁止用于过滤或排序";
  struct Case {
    std::string request, sql_prefix, refused;
  } cases[] = {
      {R"({"object_type_id":1,"fields":[" amount","region"]})", "SELECT NULL AS \"amount\", t0.region AS region FROM", ""},
      {R"({"object_type_id":1,"fields":["region","customer.segment"]})",
       "SELECT t0.region AS region, NULL AS \"customer.segment\" FROM", ""},
      {R"({"object_type_id":1,"fields":["region"],"filters":[{"field":"customer.segment","op":"eq","value":"smb"}]})",
       "", "customer.segment"},
      {R"({"object_type_id":1,"fields":["region"],"order_by":"customers.segment"})", "", "customers.segment"},
      {R"({"object_type_id":1,"fields":["region"],"order_by":" amount"})", "", "amount"},
  };
  for (const auto& c : cases) {
    Env env;
    env.marking->names[1] = {"amount"};
    env.marking->names[2] = {"segment"};
    // The second member is true here and false in the neighbouring tests; marked properties stay
    // hidden either way.
    auto r = RunQuery(env, c.request, Caller{"u1", true});
    // A case without a refused field must translate, with NULL in place of the marked column; the
    // others must fail.
    if (c.refused.empty()) {
      ASSERT_TRUE(r) << c.request << ": " << ErrorText(r.error());
      EXPECT_TRUE(r->SQL.starts_with(c.sql_prefix)) << r->SQL;
      continue;
    }
    ASSERT_FALSE(r) << c.request << ": " << r->SQL;
    EXPECT_EQ(ierr::AsQuendel(r.error())->Detail, "字段 " + text::Quote(c.refused) + " " + refusal) << c.request;
  }
}

// A link whose key column a marking hides (on the queried type or the
// target) is not followed for that caller: the joined rows would tell the
// key's values (the target's key equals the hidden one), however the link
// is named.
TEST(Translate, ALinkOverAMarkedKeyIsNotFollowed) {
  // The third request touches only customer.name, which is not marked. It is refused all the same,
  // because reaching it needs the join over the marked key.
  const std::string refusal = "链接 \"customer\" 的关联键被数据打标隐藏，无读取权限，禁止经该链接查询";
  const char* requests[] = {
      R"({"object_type_id":1,"fields":["region","customer.id"]})",
      R"({"object_type_id":1,"fields":["region"],"traverse":[{"link":"customer","select":["id"]}]})",
      R"({"object_type_id":1,"fields":["region"],"filters":[{"field":"customer.name","op":"eq","value":"x"}]})",
  };
  for (const uint64_t marked_type : {1, 2}) {
    for (const char* request : requests) {
      Env env;
      // The two ends of the same join, sales.customer_id and customers.id; marking either one must
      // block the link.
      if (marked_type == 1) env.marking->names[1] = {"customer_id"};
      else env.marking->names[2] = {"id"};
      auto r = RunQuery(env, request, Caller{"u1", false});
      ASSERT_FALSE(r) << request << ": " << r->SQL;
      EXPECT_EQ(ierr::AsQuendel(r.error())->Detail, refusal) << request;
      EXPECT_TRUE(RunQuery(env, request)) << "the scheduler is not hidden from: " << request;
      // Lifting the marking lets the same caller run the same request, which proves that the
      // marking alone blocked it and that the service asks the checker again on each query.
      env.marking->names.clear();
      EXPECT_TRUE(RunQuery(env, request, Caller{"u1", false})) << request;
    }
  }
}

TEST(Translate, ObjectReadCheckCoversTraversalTargets) {
  Env env;
  std::vector<uint64_t> asked;
  // Refuses only customers (type 2) and records every id asked about.
  env.svc.WithObjectAuthorizer([&](const ctx::Context&, uint64_t id) -> Result<bool> {
    asked.push_back(id);
    return id != 2;
  });
  auto r = RunQuery(env, R"({"object_type_id":1,"fields":["amount"],"traverse":[{"link":"customer"}]})", Caller{"u1", false});
  ASSERT_FALSE(r);
  EXPECT_EQ(ierr::AsQuendel(r.error())->Code, "AUTHZ_ERROR");
  EXPECT_EQ(ierr::AsQuendel(r.error())->Detail, "无对象读取权限（ontology:customers:read）");
  // The queried type is checked first and then the traversal's target, each once. This has to be
  // compared before the queries below add more ids.
  EXPECT_EQ(asked, (std::vector<uint64_t>{1, 2}));
  // A linked object's property named through the link, in any place a field
  // is named, needs the same read permission as the traversal.
  for (const char* request :
       {R"({"object_type_id":1,"fields":["amount","customer.name"]})",
        R"({"object_type_id":1,"fields":["amount"],"filters":[{"field":"customer.segment","op":"eq","value":"smb"}]})",
        R"({"object_type_id":1,"fields":["amount"],"order_by":"customer.name"})"}) {
    auto linked = RunQuery(env, request, Caller{"u1", false});
    ASSERT_FALSE(linked) << request;
    EXPECT_EQ(ierr::AsQuendel(linked.error())->Detail, "无对象读取权限（ontology:customers:read）") << request;
  }
  QueryRequest req;
  req.ObjectTypeID = 1;
  // Here the linked property is a grouping key rather than a selected field, which needs the same
  // read permission.
  auto grouped = env.svc.TranslateGrouped(ctx::Background(), req, {{"customer.segment", ""}, {"amount", "sum"}},
                                          db::Dialect::SQLite, Caller{"u1"});
  ASSERT_FALSE(grouped);
  EXPECT_EQ(ierr::AsQuendel(grouped.error())->Code, "AUTHZ_ERROR");
  auto ool = env.svc.TranslateOOL(ctx::Background(), OOLQuery{"sum", "amount", 1, {"customer.segment"}, {}, ""},
                                  db::Dialect::SQLite, Caller{"u1"});
  ASSERT_FALSE(ool);
  EXPECT_EQ(ierr::AsQuendel(ool.error())->Code, "AUTHZ_ERROR");
  // The scheduler is not held to the authorizer, which would still refuse type 2.
  EXPECT_TRUE(RunQuery(env, R"({"object_type_id":1,"fields":["amount","customer.name"]})"));
  // An unknown root type is reported as not found by its id, in contrast to the traversal message
  // for a missing target.
  auto missing = RunQuery(env, R"({"object_type_id":5})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ierr::AsQuendel(missing.error())->Detail, "object type 5 not found");
}

}  // namespace
}  // namespace vantri::caldrin::semantic
