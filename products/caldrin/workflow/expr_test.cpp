/*
 * Runs the public functions of the expression language over small variable maps and compares
 * results, limits and error messages with exact expectations. Most checks go through Eval, which
 * folds a value or a failure into one string, so one table can hold both kinds of row. User
 * functions sit in a registry that outlives a single evaluation; a test that registers some
 * therefore removes them again before it ends. The nesting, depth, call and text limits are each
 * reached by an input built to stay within the other limits, so the message shows which one fired.
 */
#include "products/caldrin/workflow/expr.h"

#include <gtest/gtest.h>
#include "testing/must.h"

namespace vantri::caldrin::workflow {
namespace {

// The value's text form, or "error: " and the message.
std::string Eval(const std::string& expr, const Json& vars = Json::object()) {
  auto r = EvalExpression(expr, vars);
  if (!r) return "error: " + r.error()->Error();
  // The quotes keep a text apart from a number or truth value that prints the same: the bare word
  // approved gives 'approved' in quotes, true gives true without.
  return (r->is_string() ? "'" : "") + varToString(*r) + (r->is_string() ? "'" : "");
}

// A minus sign directly before a digit belongs to the number: "5-3" reads as 5 and then -3, left
// over at position 1, while "5 - 3" is 2. It is no operator on a reference, so "-{{x}}" fails.
// Both sides of || are evaluated, which is why "true || nosuch()" still reports the unknown
// function.
TEST(Expr, Results) {
  Json vars = Json::parse(R"({"x":1,"s":"中文","user":{"name":"Li"},"list":[1,"a"],"m":{"b":2,"a":1},
                              "amount":1500,"status":"pending"})");
  // Two texts that both read as numbers compare as numbers: '10' > '9' holds, though by characters
  // '1' sorts before '9'. len counts characters, so the two Chinese ones give 2 and not their 6
  // bytes. round(1.005, 2) is 1 because the nearest double lies just below 1.005.
  struct Case {
    const char* expr;
    // Hours are cut in absolute time and printed in the offset given: 13:45:10+05:30 is 08:15:10
    // UTC, cut to 08:00, which prints as 13:30. Weeks start on Monday, so Sunday 2024-05-19 goes
    // back to 2024-05-13. A unit such as 'quarter' leaves the time as it was.
    const char* want;
  } cases[] = {
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"10 / 4", "2.5"},
      {"1 / 0", "error: 表达式除法除数为 0"},
      {"5-3", "error: 表达式存在多余内容（位置 1）"},
      {"5 - 3", "2"},
      {"5 - -3", "8"},
      {"-5 + 2", "-3"},
      {"-{{x}}", "error: 表达式存在无法解析的内容（位置 0）"},
      {"'5' + 1", "6"},
      {"'a' + 1", "error: 表达式 +/- 两侧需为数值"},
      {"'a' * 1", "error: 表达式 * / 两侧需为数值"},
      {"{{nope}} == ''", "true"},
      {"{{nope}} == null", "true"},
      {"{{nope}} == 0", "false"},
      {"1 == true", "false"},
      {"true == 'true'", "true"},
      {"'10' > '9'", "true"},
      {"'b' > 'a'", "true"},
      {"!{{x}} == 1", "false"},
      {"1 < 2 < 3", "error: 表达式存在多余内容（位置 6）"},
      {"true || nosuch()", "error: 未知函数 \"nosuch\""},
      {"a = 1", "error: 表达式 \"a = 1\" 在位置 2 存在无法识别的字符 '='"},
      {"1\n2", "error: 表达式 \"1\\n2\" 在位置 1 存在无法识别的字符 '\\n'"},
      {"'It\\'s'", "'It's'"},
      {"'open", "error: 表达式 \"'open\" 字符串缺少闭合引号"},
      {"{{ }}", "error: 表达式 \"{{ }}\" 变量引用为空"},
      {"{{a", "error: 表达式 \"{{a\" 变量引用缺少 }}"},
      {"approved", "'approved'"},
      {"TRUE", "'TRUE'"},
      {"1.2.3", "error: 无效的数字 \"1.2.3\""},
      {"(1", "error: 表达式缺少右括号（位置 2）"},
      {"len(1, )", "error: 表达式存在无法解析的内容（位置 7）"},
      {"concat('a', 1, true, null)", "'a1true'"},
      {"len({{s}})", "2"},
      {"len(5)", "error: len() 不支持类型 float64"},
      {"len({{nope}})", "0"},
      {"len({{list}})", "2"},
      {"len()", "error: len() 需要 1 个参数，收到 0 个"},
      {"round(2.5)", "3"},
      {"round(-2.5)", "-3"},
      {"round(3.14159, 2)", "3.14"},
      {"round(1.005, 2)", "1"},
      {"round(1234.5, -2)", "1200"},
      {"round('1e300', 10) == '1e300'", "true"},
      {"round(2.5, 400)", "2.5"},
      {"round(2.5, -400)", "0"},
      {"round(-2.5, -400)", "0"},
      {"round('x')", "error: round() 第一个参数须为数值"},
      {"min(3, 1, 2)", "1"},
      {"max()", "error: min()/max() 至少需要 1 个参数"},
      {"max(1, 'a')", "error: min()/max() 参数须为数值"},
      {"abs(-2)", "2"},
      {"coalesce(null, {{nope}}, 'x')", "'x'"},
      {"if({{x}}, 'y', 'n')", "'y'"},
      {"if(1, 2)", "error: if() 需要 3 个参数（条件, 真值, 假值），收到 2 个"},
      {"ifnull(null, 4)", "4"},
      {"upper('abc é')", "'ABC É'"},
      {"lower('ÄB')", "'äb'"},
      {"now(1)", "error: now() 不需要参数，收到 1 个"},
      {"date_trunc('week', '2024-05-19')", "'2024-05-13'"},
      {"date_trunc('HOUR', '2024-05-17T13:45:10+08:00')", "'2024-05-17 13:00:00'"},
      {"date_trunc('hour', '2024-05-17T13:45:10+05:30')", "'2024-05-17 13:30:00'"},
      {"date_trunc('quarter', '2024-05-17')", "'2024-05-17 00:00:00'"},
      {"date_trunc('month', '2024-05-17 10:11:12')", "'2024-05-01'"},
      {"date_trunc('minute', '2024-05-17T10:11:12.75Z')", "'2024-05-17 10:11:00'"},
      {"date_trunc('day', '')", "error: 时间参数为空"},
      {"date_trunc('day', 'x')", "error: 无法解析时间 \"x\"（支持 RFC3339 / 2006-01-02 / 2006-01-02 15:04:05）"},
      {"{{amount}} > 1000 && {{status}} == 'pending'", "true"},
      {"10 / 4 * 1000000000000000000000", "2500000000000000000000"},
      {"{{user.name}}", "'Li'"},
      {"{{m}}", "map[a:1 b:2]"},
      {"{{list}}", "[1 a]"},
  };
  // Error texts are compared whole, so rewording a message or shifting a reported position breaks
  // rows here. The expression is printed to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expr, vars), c.want) << c.expr;
}

// Bare words are texts, and the condition then reads the text: TRUE and yes hold, no does not, and
// ' 1 ' counts as 1 despite its spaces.
TEST(Expr, ConditionTruth) {
  struct Case {
    const char* expr;
    bool want;
  } cases[] = {{"   ", true}, {"yes", true}, {"TRUE", true}, {"0", false}, {"no", false}, {"' 1 '", true}};
  for (const auto& c : cases) {
    auto r = EvalCondition(c.expr, Json::object());
    ASSERT_TRUE(r) << c.expr;
    EXPECT_EQ(*r, c.want) << c.expr;
  }
  // A broken condition comes back as an error and not as false, so a caller can tell the two
  // apart.
  auto bad = EvalCondition("1 +", Json::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->Error(), "表达式意外结束");
}

TEST(Expr, SyntaxCheck) {
  // The check covers form only: an unknown function and a division by zero pass, since both show
  // up only when the expression is evaluated.
  EXPECT_TRUE(CheckExpressionSyntax("nosuch(1, 2)"));
  EXPECT_TRUE(CheckExpressionSyntax("1 / 0"));
  // A blank text fails here although EvalCondition takes it as true.
  for (const char* bad : {"1 +", "(1", "1.2.3", "  "}) EXPECT_FALSE(CheckExpressionSyntax(bad)) << bad;
  EXPECT_EQ(::vantri::testing::MustFail(CheckExpressionSyntax(""))->Error(), "表达式为空");
}

TEST(Expr, NestingIsBounded) {
  // 128 open parentheses are the deepest input allowed. The far deeper ones below must end in an
  // error instead of using up the stack, and the limit is met before their missing closing
  // brackets matter.
  std::string ok = std::string(128, '(') + "1" + std::string(128, ')');
  EXPECT_EQ(Eval(ok), "1");
  for (std::string deep : {std::string(100000, '(') + "1", std::string(100000, '!') + "1",
                           [] {
                             std::string s;
                             for (int i = 0; i < 100000; ++i) s += "abs(";
                             return s + "1";
                           }()}) {
    EXPECT_EQ(Eval(deep), "error: 表达式嵌套层数超过上限 128 层");
    EXPECT_FALSE(CheckExpressionSyntax(deep));
  }
}

TEST(Expr, UserFunctionsAndDepth) {
  EXPECT_EQ(RegisterUserFunction("len", [](const std::vector<Json>&, int) -> Result<Json> { return Json(1); })
                .error()->Error(),
            "用户函数名 \"len\" 与内置函数冲突");
  EXPECT_EQ(RegisterUserFunction("Bad", [](const std::vector<Json>&, int) -> Result<Json> { return Json(1); })
                .error()->Error(),
            "用户函数名 \"Bad\" 非法（须为小写字母开头的小写字母/数字/下划线）");
  EXPECT_EQ(::vantri::testing::MustFail(RegisterUserFunction("f", nullptr))->Error(), "用户函数 \"f\" 求值器为空");
  // f1 calls f2 ... each at one more depth; the sixth nested call fails.
  for (int i = 1; i <= 7; ++i) {
    std::string next = "f" + std::to_string(i + 1) + "()";
    // The leading blank is trimmed from the name, so f1() finds the function. next and i are
    // captured by value because the function outlives this turn of the loop.
    ASSERT_TRUE(RegisterUserFunction(" f" + std::to_string(i), [next, i](const std::vector<Json>&, int depth) {
      if (i == 7) return Result<Json>(Json(depth));
      return EvalExpressionDepth(next, Json::object(), depth);
    }));
  }
  // From f2 the calls run f2 at depth 1 up to f6 at 5, and f7 would be the sixth. From f3, f7 runs
  // at depth 5 and returns that number.
  EXPECT_EQ(Eval("f2()"), "error: 用户函数 \"f7\" 递归深度超过上限 5 层");
  EXPECT_EQ(Eval("f3()"), "5");
  EXPECT_EQ(ListUserFunctions().front(), "f1");
  for (int i = 1; i <= 7; ++i) UnregisterUserFunction("f" + std::to_string(i));
  EXPECT_EQ(Eval("f3()"), "error: 未知函数 \"f3\"");
}

// A user function whose body is an expression over its arguments a and b.
void Define(const std::string& name, std::string body) {
  ASSERT_TRUE(RegisterUserFunction(name, [body](const std::vector<Json>& args, int depth) {
    // Arguments not passed become null, so a body may mention b even when called with one
    // argument.
    Json vars = {{"a", args.empty() ? Json() : args[0]}, {"b", args.size() < 2 ? Json() : args[1]}};
    // Handing depth on is what lets nested bodies count towards the depth limit.
    return EvalExpressionDepth(body, vars, depth);
  }));
}

TEST(Expr, WorkOfOneEvaluationIsBounded) {
  // Each call doubles its argument: nested calls would build 2^100 bytes.
  Define("twice", "concat({{a}}, {{a}})");
  std::string nested;
  for (int i = 0; i < 100; ++i) nested += "twice(";
  nested += "'x'" + std::string(100, ')');
  // A hundred nested calls stay under the nesting limit of 128, so the text limit of 2^24 bytes is
  // the one that stops the doubling.
  EXPECT_EQ(Eval(nested), "error: 表达式求值生成的文本超过上限 16777216 字节");
  EXPECT_EQ(Eval("len(twice(twice(twice('ab'))))"), "16");
  // fan1 calls fan2 fifty times, and so on down to fan5: 50^4 calls in all.
  for (int i = 1; i <= 4; ++i) {
    std::string body;
    // fan1 to fan5 make five levels, just within the depth limit, so only the number of calls can
    // fail. fan4(1) makes 51 calls and adds up fifty ones.
    for (int k = 0; k < 50; ++k) body += (k ? " + " : "") + std::string("fan") + std::to_string(i + 1) + "(1)";
    Define("fan" + std::to_string(i), body);
  }
  Define("fan5", "1");
  EXPECT_EQ(Eval("fan4(1)"), "50");
  EXPECT_EQ(Eval("fan1(1)"), "error: 表达式求值调用用户函数超过上限 1000 次");
  // The bound is per evaluation: the next one starts afresh.
  EXPECT_EQ(Eval("twice('y')"), "'yy'");
  UnregisterUserFunction("twice");
  for (int i = 1; i <= 5; ++i) UnregisterUserFunction("fan" + std::to_string(i));
}

TEST(Expr, Templates) {
  Json vars = Json::parse(R"({"user":{"name":"Li"},"n":2.5,"b":true})");
  EXPECT_EQ(ResolveTemplate("Hi {{ user.name }}!", vars), "Hi Li!");
  EXPECT_EQ(ResolveTemplate("Hi {{ nobody }}!", vars), "Hi !");
  // A name with a blank inside is no reference and stays as written, whereas a well-formed name
  // without a value becomes empty text.
  EXPECT_EQ(ResolveTemplate("{{user name}}", vars), "{{user name}}");
  EXPECT_EQ(ResolveTemplate("{{n}}/{{b}}", vars), "2.5/true");
  // Only texts are rewritten, at any depth in lists and maps: "{{n}}" becomes the text "2.5" while
  // the number 1 stays a number.
  Json deep = ResolveTemplatesDeep(Json::parse(R"({"a":["{{n}}",{"b":"x{{user.name}}"}],"c":1})"), vars);
  EXPECT_EQ(json::Write(deep), R"({"a":["2.5",{"b":"xLi"}],"c":1})");
}

// Variables read with exact numbers (a change event's row, a request body).
TEST(Expr, ExactNumbers) {
  // As a double the price would lose its last zero and the 23-digit number its lower digits.
  // Templates must give back the digits as read, while conditions still compare them as numbers.
  auto vars = json::ParseExact(R"({"big":12345678901234567890123,"price":12.50,"zero":0})");
  ASSERT_TRUE(vars);
  EXPECT_EQ(ResolveTemplate("{{big}}|{{price}}", *vars), "12345678901234567890123|12.50");
  struct Case {
    const char* expr;
    bool want;
  } cases[] = {{"{{price}} > 12.4", true}, {"{{price}} == 12.5", true}, {"{{big}} > 1000", true},
               {"{{zero}}", false},        {"{{price}}", true}};
  for (const auto& c : cases) {
    auto got = EvalCondition(c.expr, *vars);
    ASSERT_TRUE(got) << c.expr;
    EXPECT_EQ(*got, c.want) << c.expr;
  }
}

}  // namespace
}  // namespace vantri::caldrin::workflow
