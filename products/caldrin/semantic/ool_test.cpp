/*
 * Tests the path from an aggregate query to its SQL: resolved fields, joins, conditions,
 * permission checks and the security rewrite. Env wires a service to fakes that record how they
 * were called, so a test can check not only the statement but also that a refused or internal
 * query never reached a later stage. Q and OOL shorten the building and running of a query.
 */
#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"
#include "products/caldrin/semantic/service.h"
#include "products/caldrin/semantic/test_util.h"

namespace vantri::caldrin::semantic {
namespace {

using namespace testing_util;

// The fakes are shared with the services made from them, so a test can set a permission level or
// an error first and read the recorded calls afterwards.
struct Env {
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
  std::shared_ptr<FakeSecurity> security = std::make_shared<FakeSecurity>();
  std::shared_ptr<FakePerm> perm = std::make_shared<FakePerm>();
  Env() {
    // The column policy on secret makes the permission question carry the policy mark that a later
    // test looks for.
    auto secret = P("secret");
    secret.ColumnSecurity = R"({"cls":true})";
    loader->types[1] = D(1, "sales", "sales", {P("amount", "amt"), P("region"), P("customer_id"), secret},
                         {L("customer", 2, "customer_id", "id")});
    loader->types[2] = D(2, "customers", "customers", {P("segment"), P("name"), P("id")});
  }
  // Without security the service gets a null enforcer, which is a valid setup that skips the
  // rewrite and says so in the note.
  SemanticQueryService Service(bool with_security = true) {
    SemanticQueryService s(loader, with_security ? security : nullptr);
    s.WithPropertyPermission(perm);
    return s;
  }
};

// The object type is fixed to 1, the sales type of Env. A case that needs another type builds its
// OOLQuery by hand.
OOLQuery Q(std::string agg, std::string metric, std::vector<std::string> dims = {}, std::vector<Filter> filters = {},
           std::string user = "") {
  return OOLQuery{std::move(agg), std::move(metric), 1, std::move(dims), std::move(filters), std::move(user)};
}

// The query's UserID names the caller of these cases; the service takes
// the caller only from its Caller argument.
Result<Translation> OOL(const SemanticQueryService& s, const ctx::Context& c, const OOLQuery& q) {
  return s.TranslateOOL(c, q, db::Dialect::SQLite, Caller{q.UserID, false, q.UserID.empty()});
}

// No case here names a user, so the statements are shown without any rewrite and neither the
// security fake nor the permission fake is asked. A dimension given twice stays twice in the
// select list, in GROUP BY and in the field list.
TEST(TranslateOOL, Statements) {
  struct Case {
    std::string name;
    OOLQuery q;
    std::string sql, args, fields;
    size_t joins;
  } cases[] = {
      {"example", Q("sum", "amount", {"region", "customer.segment"}),
       "SELECT SUM(t0.amt) AS metric, t0.region AS region, t1.segment AS \"customer.segment\" FROM sales AS t0 "
       "LEFT JOIN customers AS t1 ON t0.customer_id = t1.id GROUP BY t0.region, t1.segment",
       "[]", R"(["amount","region","customer.segment"])", 1},
      {"count over a link path", Q("count", "customer.name"),
       "SELECT COUNT(t1.name) AS metric FROM sales AS t0 LEFT JOIN customers AS t1 ON t0.customer_id = t1.id", "[]",
       R"(["customer.name"])", 1},
      {"dimension twice", Q("avg", "amount", {"region", "region"}),
       "SELECT AVG(t0.amt) AS metric, t0.region AS region, t0.region AS region FROM sales AS t0 "
       "GROUP BY t0.region, t0.region",
       "[]", R"(["amount","region","region"])", 0},
      {"filter joins its link",
       Q("max", "amount", {}, {Filter{"customer.segment", "eq", Json("smb")}, Filter{"region", "in", Json::array({"n", "s"})}}),
       "SELECT MAX(t0.amt) AS metric FROM sales AS t0 LEFT JOIN customers AS t1 ON t0.customer_id = t1.id "
       "WHERE t1.segment = ? AND t0.region IN (?, ?)",
       R"(["smb","n","s"])", R"(["amount"])", 1},
  };
  for (auto& c : cases) {
    Env env;
    auto r = OOL(env.Service(), ctx::Background(), c.q);
    ASSERT_TRUE(r) << c.name << ": " << ErrorText(r.error());
    EXPECT_EQ(r->SQL, c.sql) << c.name;
    // Arguments follow the question marks from left to right. In the last case smb belongs to the
    // link's segment and comes first, then n and s, since the in filter writes one mark for each
    // member of its list.
    EXPECT_EQ(Json(r->Args).dump(), c.args) << c.name;
    EXPECT_EQ(Json(r->Meta.Fields).dump(), c.fields) << c.name;
    EXPECT_EQ(r->Meta.Joins.size(), c.joins) << c.name;
    EXPECT_EQ(r->Meta.SecurityNote, "跳过注入（缺少 user_id 参数，内部调度路径）") << c.name;
    EXPECT_FALSE(r->Meta.RLSInjected || r->Meta.CLSInjected) << c.name;
    EXPECT_EQ(env.security->calls, 0) << c.name;
    EXPECT_TRUE(env.perm->asked.empty()) << c.name;
  }
  // The join is in the metadata even if only a dimension needed it.
  Env env;
  auto r = OOL(env.Service(), ctx::Background(), Q("sum", "amount", {"customer.segment"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(ToJson(r->Meta)["joins"][0]["target_table"], "customers");
  EXPECT_EQ(ToJson(r->Meta)["object_name"], "sales");
}

// Each case stops at a different stage, and the loads flag tells how far it came: a bad aggregate
// fails before the object type is read, the others after it.
TEST(TranslateOOL, Refusals) {
  struct Case {
    OOLQuery q;
    std::string code, msg;
    bool loads;
  } cases[] = {
      {Q("SUM", "amount"), "VALIDATION_ERROR", "unsupported aggregate \"SUM\"", false},
      {Q("", "amount"), "VALIDATION_ERROR", "unsupported aggregate \"\"", false},
      {Q("sum ", "amount"), "VALIDATION_ERROR", "unsupported aggregate \"sum \"", false},
      {OOLQuery{"sum", "amount", 9, {}, {}, ""}, "NOT_FOUND", "object type 9 not found", true},
      {Q("sum", " "), "VALIDATION_ERROR", "field must not be empty", true},
      {Q("sum", "amount", {"nope"}), "VALIDATION_ERROR",
       "field \"nope\" is not defined in the ontology property set (object or link-associated)", true},
      {Q("sum", "amount", {}, {Filter{"region", "between", Json::array({1, 2})}}), "VALIDATION_ERROR",
       "unsupported filter op \"between\"", true},
      {Q("sum", "amount", {"region"}, {}, "u1"), "VALIDATION_ERROR", "字段 \"region\" 无读取权限，禁止聚合", true},
  };
  for (auto& c : cases) {
    Env env;
    // Takes away read access to region for all cases, but only the last one gets as far as the
    // permission check with a user.
    env.perm->levels["sales.region"] = 0;
    auto r = OOL(env.Service(), ctx::Background(), c.q);
    ASSERT_FALSE(r) << c.msg;
    auto q = ierr::AsQuendel(r.error());
    ASSERT_TRUE(q) << ErrorText(r.error());
    EXPECT_EQ(q->Code, c.code);
    EXPECT_EQ(q->Detail, c.msg);
    EXPECT_EQ(!env.loader->calls.empty(), c.loads) << c.msg;
    EXPECT_EQ(env.security->calls, 0) << "a refused query is never rewritten: " << c.msg;
  }
}

// Permissions are asked for the metric first and then for the dimensions in order. A linked field
// is asked under its target object and own property name, so customer.segment becomes
// customers.segment.
TEST(TranslateOOL, PropertyPermissionOrderAndPolicyFlag) {
  Env env;
  auto r = OOL(env.Service(), ctx::Background(), Q("count", "secret", {"customer.segment"}, {}, "u1"));
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(env.perm->asked, (std::vector<std::string>{"u1 sales.secret policy", "u1 customers.segment"}));
  // The metric field readable, a dimension not: refused naming the dimension.
  Env env2;
  env2.perm->levels["customers.segment"] = 0;
  auto r2 = OOL(env2.Service(), ctx::Background(), Q("sum", "amount", {"region", "customer.segment"}, {}, "u1"));
  ASSERT_FALSE(r2);
  // The message uses the name from the query, not the object and property that were checked.
  EXPECT_EQ(ierr::AsQuendel(r2.error())->Detail, "字段 \"customer.segment\" 无读取权限，禁止聚合");
}

// The fake adds a mark for each rewrite, so the text shows that rows are handled before columns. A
// failing rewrite refuses the query, with one exception shown here: the error that a user has no
// allowed columns means no column limit, so the statement goes on with only the row rewrite and a
// note.
TEST(TranslateOOL, SecurityInjection) {
  const std::string base = "SELECT SUM(t0.amt) AS metric FROM sales AS t0";
  struct Case {
    std::string name;
    bool enforcer;
    std::string user;
    Error rls_err, cls_err;
    std::string sql, note, fail;
    bool rls, cls;
  } cases[] = {
      {"no enforcer", false, "u1", nullptr, nullptr, base, "跳过注入（未配置 SecurityService）", "", false, false},
      {"internal run", true, "", nullptr, nullptr, base, "跳过注入（缺少 user_id 参数，内部调度路径）", "", false, false},
      {"both applied", true, "u1", nullptr, nullptr, base + " /*rls u1*/ /*cls*/", "", "", true, true},
      {"no column permissions", true, "u1", nullptr, NewError("no allowed columns specified for user u1"),
       base + " /*rls u1*/", "CLS 跳过注入（用户未配置列级权限，无列限制）", "", true, false},
      {"row rewrite fails", true, "u1", NewError("cannot read statement"), nullptr, "", "",
       "RLS 注入失败，已拒绝执行（fail-closed）: cannot read statement", false, false},
      {"column rewrite fails", true, "u1", nullptr, NewError("unclosed quote"), "", "",
       "CLS 注入失败，已拒绝执行（fail-closed）: unclosed quote", false, false},
  };
  for (auto& c : cases) {
    Env env;
    env.security->rls_err = c.rls_err;
    env.security->cls_err = c.cls_err;
    auto r = OOL(env.Service(c.enforcer), ctx::Background(), Q("sum", "amount", {}, {}, c.user));
    // A failed rewrite is a server error with status 500, and no statement is returned that could
    // run unrestricted.
    if (!c.fail.empty()) {
      ASSERT_FALSE(r) << c.name;
      auto q = ierr::AsQuendel(r.error());
      EXPECT_EQ(q->Code, "RLS_APPLICATION_FAILED") << c.name;
      EXPECT_EQ(q->Status, 500) << c.name;
      EXPECT_EQ(q->Detail, c.fail) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << ErrorText(r.error());
    EXPECT_EQ(r->SQL, c.sql) << c.name;
    EXPECT_EQ(r->Meta.SecurityNote, c.note) << c.name;
    EXPECT_EQ(r->Meta.RLSInjected, c.rls) << c.name;
    EXPECT_EQ(r->Meta.CLSInjected, c.cls) << c.name;
  }
}

// The object check runs once for a named user. It is left out when the context carries the skip
// flag or when there is no user, and both cases then succeed although the authorizer would have
// said no.
TEST(TranslateOOL, ObjectReadCheck) {
  struct Case {
    std::string user;
    bool skip, allowed;
    int want_asks;
    std::string fail;
  } cases[] = {
      {"u1", false, false, 1, "无对象读取权限（ontology:sales:read）"},
      {"u1", false, true, 1, ""},
      {"u1", true, false, 0, ""},
      {"", false, false, 0, ""},
  };
  for (const auto& c : cases) {
    Env env;
    int asks = 0;
    std::string seen_user;
    // Built without the enforcer, so a success here depends on the object check and not on a
    // rewrite.
    auto s = env.Service(false);
    s.WithObjectAuthorizer([&](const ctx::Context& ctx, uint64_t id) -> Result<bool> {
      ++asks;
      // The base context holds no user, so finding u1 here shows that the service puts the caller
      // into the context before it asks the authorizer.
      seen_user = ctx.StringValue(CtxUserIDKey);
      EXPECT_EQ(id, 1u);
      return c.allowed;
    });
    ctx::Context base = ctx::Background();
    if (c.skip) base = base.WithValue(std::string(CtxSkipObjectAuthKey), true);
    auto r = OOL(s, base, Q("sum", "amount", {}, {}, c.user));
    EXPECT_EQ(asks, c.want_asks) << c.user << c.skip;
    if (c.fail.empty()) {
      EXPECT_TRUE(r) << ErrorText(r.error());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(ierr::AsQuendel(r.error())->Code, "AUTHZ_ERROR");
      EXPECT_EQ(ierr::AsQuendel(r.error())->Status, 403);
      EXPECT_EQ(ierr::AsQuendel(r.error())->Detail, c.fail);
      EXPECT_EQ(seen_user, "u1");
    }
  }
}

// A negative id and a dimension that is no text are refused while reading, before any translation.
TEST(TranslateOOL, QueryFromJson) {
  auto q = OOLQueryFromJson(*json::Parse(
      R"({"aggregate":"sum","metric_field":"amount","object_type_id":1,"dimensions":["region"],"filters":[{"field":"region","op":"eq","value":"n"}],"user_id":"u1"})"));
  ASSERT_TRUE(q) << ErrorText(q.error());
  EXPECT_EQ(q->Aggregate, "sum");
  EXPECT_EQ(q->ObjectTypeID, 1u);
  EXPECT_EQ(q->Dimensions, std::vector<std::string>{"region"});
  ASSERT_EQ(q->Filters.size(), 1u);
  EXPECT_EQ(q->UserID, "u1");
  EXPECT_FALSE(OOLQueryFromJson(*json::Parse(R"({"object_type_id":-1})")));
  EXPECT_FALSE(OOLQueryFromJson(*json::Parse(R"({"dimensions":[1]})")));
}

// Flags count only as the JSON value true, so the text "true" and the number 1 don't. One set flag
// is enough even if another is false. The action is matched in its exact lower case form, and a
// document that is broken, empty or no object is no policy.
TEST(IsPolicyPropertyJSON, Table) {
  struct Case {
    std::string doc;
    bool want;
  } cases[] = {
      {"", false},          {R"({"cls":true})", true},          {R"({"cls":"true"})", false},
      {R"({"cls_action":"mask"})", true}, {R"({"cls_action":"Mask"})", false}, {"[true]", false},
      {R"({"policy":false,"rls":true})", true}, {R"({"role_rls":1})", false}, {"not json", false},
      {R"({"cls_action":"nullify"})", true}, {R"({"cls_action":"hide"})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPolicyPropertyJSON(c.doc), c.want) << c.doc;
}

}  // namespace
}  // namespace vantri::caldrin::semantic
