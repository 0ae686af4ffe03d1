/*
 * Tests the function service together with the expression engine, on the database dialects the
 * suite is instantiated for. Functions are created through the service and then called both by
 * name inside expressions, which goes through the registry, and through Test, which takes named
 * arguments. Errors are compared as whole texts, so code, field and wording are all pinned. The
 * registry outlives a single test and is emptied around each one.
 */
#include "products/caldrin/ontology/functions.h"

#include <gtest/gtest.h>

#include "products/caldrin/workflow/expr.h"
#include "products/caldrin/ontology/test_util.h"
#include "testing/must.h"

namespace vantri::caldrin::ontology {

using namespace vantri::caldrin::workflow;
namespace {

class FunctionsTest : public OntologyDBTest {
 protected:
  void SetUp() override {
    OntologyDBTest::SetUp();
    // A skip or failure in the base SetUp returns from that function alone, so it has to be
    // checked before db is used.
    if (IsSkipped() || HasFatalFailure()) return;
    fs = NewFunctionService(db);
    for (const auto& n : ListUserFunctions()) UnregisterUserFunction(n);
  }
  void TearDown() override {
    for (const auto& n : ListUserFunctions()) UnregisterUserFunction(n);
  }
  // Leaves pure and enabled unset: Create then uses 1 for both, and Update keeps the stored
  // values.
  static FunctionInput In(const char* name, const char* body, const char* params = "") {
    FunctionInput in;
    in.name = name;
    in.body = body;
    in.params = params;
    return in;
  }
  static std::string Err(const Error& e) { return e ? e->Error() : "<none>"; }
  // Evaluates without variables and folds the error into the text, so results and failures can be
  // compared alike.
  std::string Eval(const char* expr) {
    auto r = EvalExpression(expr, Json::object());
    return r ? varToString(*r) : "error: " + r.error()->Error();
  }
  std::shared_ptr<FunctionService> fs;
};

TEST_P(FunctionsTest, ValidationTable) {
  struct Case {
    FunctionInput in;
    const char* want;
  } cases[] = {
      {In("Total", "1"), "VALIDATION_ERROR: name: name 须为小写字母开头的小写字母/数字/下划线"},
      {In("len", "1"), "VALIDATION_ERROR: name: name \"len\" 与内置函数冲突"},
      {In("f", " "), "VALIDATION_ERROR: body: body 必填"},
      {In("f", "1", R"([{"name":"a"},{"name":" a "}])"), "VALIDATION_ERROR: params[1].name: 参数名 \"a\" 重复"},
      {In("f", "1", R"([{"name":""},{"name":"B"}])"),
       "VALIDATION_ERROR: params[0].name: 参数名必填; params[1].name: 参数名须为小写字母开头的小写字母/数字/下划线"},
      {In("f", "1 +"), "VALIDATION_ERROR: body 表达式不可编译: 表达式意外结束"},
  };
  for (const auto& c : cases) EXPECT_EQ(Err(::vantri::testing::MustFail(fs->Create(ctx, c.in))), c.want);
  // An object in place of the array. Just the prefix is compared, as the rest comes from the
  // parameter decoder.
  auto bad = fs->Create(ctx, In("f", "1", R"({"name":"a"})"));
  EXPECT_TRUE(Err(bad.error()).starts_with("VALIDATION_ERROR: params: params 须为参数数组 JSON: ")) << Err(bad.error());
}

TEST_P(FunctionsTest, CreateCallTestUpdateDelete) {
  auto add2 = fs->Create(ctx, In("add2", "{{x}} + 2", R"([{"name":"x","type":"number","required":true},{"name":"y"}])"));
  ASSERT_TRUE(add2) << Err(add2.error());
  EXPECT_EQ(add2->Pure, 1);
  EXPECT_EQ(add2->Enabled, 1);
  EXPECT_EQ(Err(::vantri::testing::MustFail(fs->Create(ctx, In("add2", "1")))), "DUPLICATE_ENTRY: function \"add2\" already exists");
  // Create has already refreshed the registry, so the call works at once: 3 + 2 = 5.
  EXPECT_EQ(Eval("add2(3)"), "5");
  EXPECT_EQ(Eval("add2()"), "error: VALIDATION_ERROR: 函数实参不足：需要至少 1 个必选参数，收到 0 个");
  EXPECT_EQ(Eval("add2(1, 2, 3)"), "error: VALIDATION_ERROR: 函数实参过多：声明 2 个参数，收到 3 个");
  // The undeclared extra is ignored here, while a surplus positional argument is an error above.
  auto t = fs->Test(ctx, "add2", Json::parse(R"({"x":3,"extra":1})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, Json(5.0));
  EXPECT_EQ(Err(::vantri::testing::MustFail(fs->Test(ctx, "add2", Json::object()))), "VALIDATION_ERROR: 必选参数 \"x\" 未提供");
  EXPECT_EQ(Err(::vantri::testing::MustFail(fs->Test(ctx, "nope", Json::object()))), "NOT_FOUND: function \"nope\" not found");

  FunctionInput rename = In("add3", "1");
  EXPECT_EQ(Err(::vantri::testing::MustFail(fs->Update(ctx, add2->ID, rename))),
            "INVALID_REQUEST: function name（api_name）为稳定标识，不可修改");
  FunctionInput off = In("add2", "{{x}} + 2", R"([{"name":"x","required":true}])");
  off.enabled = 0;
  ASSERT_TRUE(fs->Update(ctx, add2->ID, off));
  // The entry made while add2 was enabled is still registered, so the service answers that it is
  // disabled, not the engine that it is unknown.
  EXPECT_EQ(Eval("add2(1)"), "error: VALIDATION_ERROR: 用户函数 \"add2\" 已禁用");
  FunctionInput keep = In("add2", "{{x}} * 2", R"([{"name":"x","required":true}])");
  auto kept = fs->Update(ctx, add2->ID, keep);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Enabled, 0);  // left out: the stored value stays
  ASSERT_TRUE(fs->Delete(ctx, add2->ID));
  // Delete removed the entry, so the error is the engine's own and carries no code.
  EXPECT_EQ(Eval("add2(1)"), "error: 未知函数 \"add2\"");
  EXPECT_EQ(Err(::vantri::testing::MustFail(fs->Delete(ctx, add2->ID))), "NOT_FOUND: function \"" + add2->ID + "\" not found");
}

TEST_P(FunctionsTest, RegisteredAtStartAndRecursionBounded) {
  // Disabled from its creation, so it never gets a registry entry, unlike a function disabled
  // later.
  FunctionInput disabled = In("later", "7");
  disabled.enabled = 0;
  ASSERT_TRUE(fs->Create(ctx, disabled));
  ASSERT_TRUE(fs->Create(ctx, In("loop", "loop()")));
  ASSERT_TRUE(fs->Create(ctx, In("seven", "7")));
  // A restart: the registry is empty until the program registers the table.
  for (const auto& n : ListUserFunctions()) UnregisterUserFunction(n);
  EXPECT_EQ(Eval("seven()"), "error: 未知函数 \"seven\"");
  // A second service on the same table stands for the restarted program.
  auto fresh = NewFunctionService(db);
  ASSERT_TRUE(fresh->registerUserFunctions(ctx));
  EXPECT_EQ(Eval("seven()"), "7");
  EXPECT_EQ(Eval("later()"), "error: 未知函数 \"later\"");
  std::string got = Eval("loop()");
  std::string wrap = "VALIDATION_ERROR: 用户函数 \"loop\" 求值失败: ";
  std::string want = "error: ";
  // The five evaluated levels each wrap the error of the next, and the sixth call is refused. Just
  // the outermost keeps the code, because each level takes over only the detail of the error below
  // it.
  for (int i = 0; i < 5; ++i) want += i == 0 ? wrap : wrap.substr(std::string("VALIDATION_ERROR: ").size());
  want += "用户函数 \"loop\" 递归深度超过上限 5 层";
  EXPECT_EQ(got, want);
}

// TEST_P bodies run only through an instantiation, which supplies their parameter.
VT_INSTANTIATE_ONTOLOGY_DIALECTS(FunctionsTest);

}  // namespace
}  // namespace vantri::caldrin::ontology
