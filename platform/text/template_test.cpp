/*
 * Checks the template engine from the outside, through Render, Parse, Execute, Refs and
 * DefaultText, mostly by comparing output or error text. A table of templates with their data and
 * expected result goes through a single loop, and the tests after it cover what a table row can't
 * hold: error causes, the on_print hook, bounds on nesting, output, steps and memory, and
 * concurrent use. Data builds the input with exact numbers, and CallerFuncs supplies the replaced
 * and added functions for the table and the thread test. Several tests depend on sizes chosen
 * against kMaxOutput, kMaxSteps and kMaxNesting, so a change to one of those constants means
 * working their numbers out again.
 */
#include "platform/text/template.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/text/text.h"

namespace vantri::tmpl {
namespace {

// ParseExact, unlike a plain parse to double, keeps a number such as 12.50 or 12345678901234567890
// with its own digits, which the expected outputs rely on. Bad JSON is recorded as a failure but
// does not stop the test; the case then runs on null.
Json Data(std::string_view text) {
  if (text.empty()) return Json::object();
  auto v = json::ParseExact(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// Functions as a caller replaces and adds them: an "eq" that compares the
// default texts (so the text 5 equals the number 5, which the built-in
// refuses), a function that fails, and two that take piped values.
FuncMap CallerFuncs() {
  FuncMap f;
  // Replacing eq leaves ne as the built-in: with these functions {{eq "5" 5}} is true while {{ne
  // "5" 5}} is still an error about incompatible types, and the table holds both.
  f["eq"] = [](std::span<const Json> args) -> Result<Json> {
    // Without this check a call with one argument would skip the loop below and answer false
    // instead of failing.
    if (args.size() < 2) return Fail(NewError("eq 至少需要两个参数"));
    // Starts at 1 because the first argument is compared with each of the others, so eq a b c
    // means a equals b or a equals c.
    for (size_t i = 1; i < args.size(); ++i) {
      if (DefaultText(args[0]) == DefaultText(args[i])) return Json(true);
    }
    return Json(false);
  };
  // Ignores its arguments, so the error text in the table comes from the call itself, whatever is
  // passed.
  f["fail"] = [](std::span<const Json>) -> Result<Json> { return Fail(NewError("gt 比较操作数类型不可比")); };
  // Needs at least one argument, and the last one must be a text. Taking the last one matches
  // pipelines, where the piped value arrives at the end.
  f["upper"] = [](std::span<const Json> args) -> Result<Json> { return Json(text::ToUpper(args.back().get<std::string>())); };
  // Joins without a separator and so makes the argument order visible: {{"b" | join "a" 1}} calls
  // it with "a", 1, "b" and gives a1b.
  f["join"] = [](std::span<const Json> args) -> Result<Json> {
    std::string s;
    for (const Json& a : args) s += DefaultText(a);
    return Json(s);
  };
  // Shows that a missing key reaches a function as a null argument under kZero, rather than being
  // dropped: {{isnull .nope}} is true because there is exactly one argument and it is null.
  f["isnull"] = [](std::span<const Json> args) -> Result<Json> { return Json(args.size() == 1 && args[0].is_null()); };
  return f;
}

// The table fills this by position, so the order of the fields matters. A new field belongs at the
// end with a default value; anywhere else it would shift the values of the existing rows.
struct Case {
  std::string text;
  std::string data;  // JSON read with json::ParseExact; "" is {}
  std::string want;  // the output, or for errors a part of the error text
  // Also decides how want is compared: whole output when false, substring of the error text when
  // true.
  bool error = false;
  MissingKey missing = MissingKey::kDefault;
  bool caller_funcs = false;
  // Small values such as 10 let a row sit right at the limit: ten bytes pass and eleven fail.
  size_t max_output = kMaxOutput;
};

// One table for both users of the engine: prompt templates (missingkey
// default, standard placeholders) and workflow templates (missingkey zero,
// replaced comparisons, exact numbers from request bodies).
const Case kCases[] = {
    // Paths, missing keys and null.
    {"hello", "", "hello"},
    {"{{.a.b}}", R"({"a":{"b":"x"}})", "x"},
    {"{{.Question}} {{.Foo}}", R"({"Question":"hi"})", "hi <no value>"},
    {"{{.ColumnSynonyms}}", R"({"ColumnSynonyms":""})", ""},
    {"{{.a}}", R"({"a":null})", "<no value>"},
    {"{{.x}}", "", "<no value>", false, MissingKey::kZero},
    {"{{.trigger.customer.name}}", R"({"trigger":{}})", "nil pointer evaluating interface {}.name", true, MissingKey::kZero},
    {"{{.trigger.customer.name}}", R"({"trigger":{"customer":null}})", "nil pointer evaluating interface {}.name", true},
    {"{{.nope}}", "", "map has no entry for key \"nope\"", true, MissingKey::kError},
    {"{{.a}}", R"({"a":null})", "<no value>", false, MissingKey::kError},
    {"{{.a.b}}", R"({"a":"s"})", "template: t:1: executing \"t\" at <.a.b>: can't evaluate field b in type string", true},
    {"{{.}}", R"("top")", "top"},
    {"a\n\n{{.a.b}}", R"({"a":1})", "template: t:3: executing \"t\" at <.a.b>: can't evaluate field b in type json.Number", true},
    // Default text forms; exact numbers keep their digits.
    {"{{.n}} {{.f}} {{.m}}", R"({"n":12345678901234567890,"f":0.1000000000000000055511,"m":12.50})",
     "12345678901234567890 0.1000000000000000055511 12.50"},
    {"{{.}}", R"({"b":[1,"x",null,true,{"z":1.50,"a":"q"}],"a":2})", "map[a:2 b:[1 x <nil> true map[a:q z:1.50]]]"},
    {"{{print 2.50}} {{print 1e21}} {{0x1F}} {{-5}} {{1_000}} {{017}} {{0o17}} {{0b101}} {{-0x10}}", "",
     "2.5 1e+21 31 -5 1000 15 15 5 -16"},
    {"{{09}}", "", "bad number syntax", true},
    // Trim markers and comments.
    {"a  {{- .x -}}  \n b", R"({"x":"X"})", "aXb"},
    {"a {{- /* c */ -}} b{{/* two\nlines */}}c", "", "abc"},
    {"{{-3}} {{3 -}} x", "", "-3 3x"},
    {"x\n{{- if true}}\n  y\n{{- end}}\n", "", "x\n  y\n"},
    // if / else if / else, with, truth.
    {"{{if .a}}A{{else if .b}}B{{else}}C{{end}}", R"({"b":1})", "B"},
    {"{{if .a}}A{{else if .b}}B{{else}}C{{end}}", "", "C"},
    {"{{range .}}{{if .}}T{{else}}F{{end}}{{end}}", R"([0,0.0,-0,"",[],{},null,false,"0",[0],0.5,true,"x",{"a":0}])",
     "FFFFFFFFTTTTTT"},
    {"{{with .a}}{{.b}}{{else}}none{{end}}", R"({"a":{"b":"x"}})", "x"},
    {"{{with .a}}{{.b}}{{else}}none{{end}}", "", "none"},
    {"{{with $x := .a}}{{$x}}{{.}}{{end}}", R"({"a":7})", "77"},
    // range: lists, maps in key order, else, variables.
    {"{{range $i, $v := .l}}{{$i}}={{$v}};{{end}}", R"({"l":["a","b"]})", "0=a;1=b;"},
    {"{{range $k, $v := .m}}{{$k}}:{{$v}} {{end}}", R"({"m":{"b":2,"a":1,"c":3}})", "a:1 b:2 c:3 "},
    {"{{range $v := .m}}{{$v}}{{end}}|{{range .m}}{{.}}{{end}}", R"({"m":{"b":2,"a":1}})", "12|12"},
    {"{{range .l}}x{{else}}empty{{end}}", R"({"l":[]})", "empty"},
    {"{{range .l}}x{{else}}empty{{end}}", "", "empty"},
    {"{{range .s}}x{{end}}", R"({"s":"abc"})", "range can't iterate over abc", true},
    {"{{range .l}}{{range .}}{{.}}{{end}},{{end}}", R"({"l":[[1,2],[3]]})", "12,3,"},
    {"{{$x := 1}}{{$x}}{{$x = 2}}{{$x}}", "", "12"},
    {"{{with .a}}{{$.b}}{{end}}", R"({"a":1,"b":"root"})", "root"},
    {"{{$x := 0}}{{range .l}}{{$x = .}}{{end}}{{$x}}", R"({"l":[1,2,3]})", "3"},
    {"{{$x := 1}}{{range .l}}{{$x := 2}}{{$x}}{{end}}{{$x}}", R"({"l":[0]})", "21"},
    {"{{if $x := .a}}yes{{else}}{{$x}}{{end}}", R"({"a":0})", "0"},
    {"{{$a := 1}}{{if $b := .f}}x{{else if $c := .t}}{{$a}}{{$c}}{{$d := 4}}{{$d}}{{end}}{{$a = 9}}{{$a}}", R"({"f":0,"t":"T"})", "1T49"},
    {"{{$s := 0}}{{range $i, $v := .l}}{{$w := $v}}{{$s = $w}}{{$i}}{{end}}{{$s}}", R"({"l":[5,6]})", "016"},
    {"{{with $x := .a}}{{$y := $x.b}}{{$y}}{{end}}{{with $z := .nope}}{{else}}{{$z}}{{end}}", R"({"a":{"b":"B"}})", "B<no value>"},
    {"{{if true}}{{$y := 1}}{{end}}{{$y}}", "", "undefined variable \"$y\"", true},
    {"{{range $i, $v := .l}}{{else}}{{$v}}{{end}}", "", "undefined variable \"$v\"", true},
    {"{{$x = 1}}", "", "undefined variable \"$x\"", true},
    // Pipelines, parentheses, literals.
    {"{{.n | printf \"%05d\"}}", R"({"n":42})", "00042"},
    {"{{\"x\" | printf \"%s-%s\" \"a\"}}", "", "a-x"},
    {"{{(index .l 1).name}} {{len (index .m \"k\")}}", R"({"l":[{"name":"a"},{"name":"b"}],"m":{"k":"abc"}})", "b 3"},
    {"{{\"a\\tb\\u00e9\\x41\\101\\\\\\\"\"}}", "", "a\tbéAA\\\""},
    {"{{`a\\n{{`}}", "", "a\\n{{"},
    {"{{\"}}\"}}", "", "}}"},
    {"{{print true false nil}}", "", "true false <nil>"},
    // Built-ins.
    {"{{and 1 0 \"x\"}} {{or 0 \"\" \"y\"}} [{{or 0 \"\"}}] {{and false (index .l 5)}} {{not .a}}", R"({"l":[]})",
     "0 y [] false true"},
    {"{{len .s}} {{len .l}} {{len .m}}", R"({"s":"中a","l":[1,2],"m":{}})", "4 2 0"},
    {"{{len .n}}", R"({"n":5})", "len of type json.Number", true},
    {"{{index .l 1}} {{index .m \"k\"}} {{index .m \"nope\"}} {{index .n 0 1}}", R"({"l":[1,2],"m":{"k":"v"},"n":[[5,6]]})",
     "2 v <no value> 6"},
    {"{{index .l 5}}", R"({"l":[1]})", "error calling index: index out of range: 5", true},
    {"{{index .l 1}}", R"({"l":[1,2]})", "2", false, MissingKey::kError},
    {"{{print \"a\" 1 2 \"b\" .l}}", R"({"l":[1,null]})", "a1 2b[1 <nil>]"},
    {"{{printf \"%s|%d|%v|%q|%.2f|%t|%x|%%|%5s|%-4d|%+d|%X\" \"s\" 7 .l \"q\\\"\" 3.14159 true 255 \"ab\" 12 3}}",
     R"({"l":[1,2]})", "s|7|[1 2]|\"q\\\"\"|3.14|true|ff|%|   ab|12  |+3|%!X(MISSING)"},
    {"{{printf \"%d %f %x %s %v\" .n .m \"hi\" .m .}}", R"({"n":12345678901234567890,"m":12.50})",
     "12345678901234567890 12.500000 6869 12.50 map[m:12.50 n:12345678901234567890]"},
    {"{{printf \"%d\" \"x\"}} {{printf \"%d %d\" 1}} {{printf \"%d\" 1 \"a\"}} {{printf \"%t\" nil}} {{printf \"%\"}}", "",
     "%!d(string=x) 1 %!d(MISSING) 1%!(EXTRA string=a) %!t(<nil>) %!(NOVERB)"},
    {"{{printf \"%.3s|%06.2f|%-6v|\" \"中文字符\" -3.14159 true}}", "", "中文字|-03.14|true  |"},
    {"{{printf \"%99999999d\" 1}}", "", "%!(BADWIDTH)"},
    // Built-in comparisons: numbers of every form by value.
    {"{{eq .a 5}} {{eq 1 2 3 1}} {{ne \"a\" \"b\"}} {{lt \"apple\" \"banana\"}} {{lt \"10\" \"9\"}} {{gt .b 100}} {{le 2 2}} {{ge 1.5 2}}",
     R"({"a":5,"b":120})", "true true true true true true true false"},
    {"{{eq .big 12345678901234567890}} {{eq .a 5.0}} {{eq .x 1 2 3}} {{lt .big 12345678901234567891}} {{eq .f 0.1}}",
     R"({"big":12345678901234567890,"a":5,"x":2,"f":0.10})", "true true true true true"},
    {"{{eq .nope \"x\"}} {{eq .nope nil}} {{ne .nope 1}}", "", "false true true"},
    {"{{eq \"5\" 5}}", "", "error calling eq: incompatible types for comparison", true},
    {"{{lt .l 1}}", R"({"l":[1]})", "incompatible types for comparison", true},
    {"{{eq .l .l}}", R"({"l":[1]})", "invalid type for comparison", true},
    {"{{eq 1}}", "", "missing argument for comparison", true},
    {"{{gt .amount 100}}", R"({"amount":"120"})", "incompatible types for comparison", true},
    // Replaced and added functions.
    {"{{eq \"5\" 5}} {{if eq .x 1}}one{{end}}", R"({"x":1})", "true one", false, MissingKey::kZero, true},
    {"{{ne \"5\" 5}}", "", "incompatible types for comparison", true, MissingKey::kZero, true},
    {"{{.s | upper}} {{\"b\" | join \"a\" 1}} {{isnull .nope}}", R"({"s":"ab"})", "AB a1b true", false, MissingKey::kZero, true},
    {"x{{fail 1}}", "", "template: t:1: executing \"t\" at <fail 1>: error calling fail: gt 比较操作数类型不可比", true,
     MissingKey::kZero, true},
    {"{{eq 1}}", "", "eq 至少需要两个参数", true, MissingKey::kZero, true},
    // Parse errors: what is outside the subset, and malformed actions.
    {"{{.Question", "", "template: t:1: unclosed action", true},
    {"a\n{{.Question}}\n{{.x", "", "template: t:3: unclosed action", true},
    {"{{define \"x\"}}y{{end}}", "", "{{define}} is not supported", true},
    {"{{template \"x\"}}", "", "{{template}} is not supported", true},
    {"{{block \"x\" .}}y{{end}}", "", "{{block}} is not supported", true},
    {"{{range .l}}{{break}}{{end}}", "", "{{break}} is not supported", true},
    {"{{range .l}}{{continue}}{{end}}", "", "{{continue}} is not supported", true},
    {"{{if .a}}x", "", "unexpected EOF", true},
    {"{{end}}", "", "unexpected {{end}}", true},
    {"{{else}}", "", "unexpected {{else}}", true},
    {"{{with .a}}{{else with .b}}{{end}}", "", "unexpected <with> in else", true},
    {"{{foo}}", "", "function \"foo\" not defined", true},
    {"{{json .}}", "", "function \"json\" not defined", true},
    {"{{}}", "", "missing value for command", true},
    {"{{if}}{{end}}", "", "missing value for if", true},
    {"{{'a'}}", "", "character constants are not supported", true},
    {"{{/* x", "", "unclosed comment", true},
    {"{{/* x */ .a}}", "", "comment ends before closing delimiter", true},
    {"{{\"abc}}", "", "unterminated quoted string", true},
    {"{{.a | .b}}", "", "non-function .b in pipeline", true},
    {"{{.a 1}}", "", "can't give argument to non-function .a", true},
    {"{{$x, $y := 1}}", "", "too many declarations", true},
    {"{{(1}}", "", "unclosed left paren", true},
    {"{{1)}}", "", "unexpected \")\"", true},
    {"{{nil}}", "", "nil is not a command", true},
    {"{{1.2.3}}", "", "bad number syntax", true},
    {"{{99999999999999999999}}", "", "bad number syntax", true},
    {"{{range 5}}{{end}}", "", "range can't iterate over 5", true},
    {"{{\"\\q\"}}", "", "invalid syntax in string", true},
    // Output limit.
    {"0123456789", "", "0123456789", false, MissingKey::kDefault, false, 10},
    {"0123456789a", "", "output passes the limit of 10 bytes", true, MissingKey::kDefault, false, 10},
    {"{{range .}}{{.}}{{end}}", "[\"12345\",\"12345\",\"x\"]", "output passes the limit of 10 bytes", true, MissingKey::kDefault, false, 10},
};

// Render parses and executes in one go, so a row marked as an error may fail at either stage; the
// text in want tells which one is meant.
TEST(Template, Cases) {
  for (const Case& c : kCases) {
    // Built afresh for each row, so that a mode, limit or function set from one row can't carry
    // over to the next.
    Options options;
    options.missing_key = c.missing;
    options.max_output = c.max_output;
    if (c.caller_funcs) options.funcs = CallerFuncs();
    auto out = Render("t", c.text, Data(c.data), options);
    if (c.error) {
      // The ASSERT must come before error() is read, since a result that holds a value has no
      // error to give. It also ends the whole loop, so the rows after a wrong outcome are not run;
      // a wrong text alone lets them go on.
      ASSERT_FALSE(out.has_value()) << c.text << " gave " << *out;
      EXPECT_NE(ErrorText(out.error()).find(c.want), std::string::npos) << c.text << "\n  error: " << ErrorText(out.error());
    } else {
      ASSERT_TRUE(out.has_value()) << c.text << "\n  error: " << ErrorText(out.error());
      EXPECT_EQ(*out, c.want) << c.text;
    }
  }
}

// A function's error ends the execution and stays reachable as its cause.
TEST(Template, FunctionErrorIsTheCause) {
  const Error boom = NewError("boom");
  Options options;
  // Captures boom by reference. The template keeps a copy of this function, so boom has to outlive
  // t, which it does by being declared first.
  options.funcs["boom"] = [&](std::span<const Json>) -> Result<Json> { return Fail(boom); };
  auto t = Template::Parse("wf", "before {{boom}} after", options);
  ASSERT_TRUE(t.has_value());
  auto out = t->Execute(Json::object());
  ASSERT_FALSE(out.has_value());
  // The text check below would also pass if the message had merely been copied; this one requires
  // the error object itself to be found in the chain of causes.
  EXPECT_TRUE(Is(out.error(), boom));
  EXPECT_EQ(ErrorText(out.error()), "template: wf:1: executing \"wf\" at <boom>: error calling boom: boom");
}

// on_print sees each printed value (null for a missing key) and writes what
// it returns; text, control actions and declarations are left alone; its
// error ends the execution as the cause.
TEST(Template, OnPrintReplacesPrintedValues) {
  std::vector<Json> seen;
  Options options;
  // Returns the same "#" for any value, so the output shows where the hook was called and seen
  // shows with what.
  options.on_print = [&](const Json& v) -> Result<std::string> {
    seen.push_back(v);
    return std::string("#");
  };
  Json data = {{"a", "x'y"}, {"n", 3}, {"t", true}};
  auto out = Render("wf", "A{{.a}}B{{if .t}}{{.n}}{{end}}{{$v := .n}}{{.missing}}{{print .a 1}}C", data, options);
  ASSERT_TRUE(out.has_value()) << ErrorText(out.error());
  // Traced: .a gives the first #, then .n inside the if, .missing and the print call give the
  // three in a row. The if condition and the declaration of $v add nothing.
  EXPECT_EQ(*out, "A#B###C");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "x'y");
  EXPECT_EQ(seen[1], 3);
  // The hook gets null itself, not the text "<no value>" that would be printed without it.
  EXPECT_TRUE(seen[2].is_null());
  // The hook sees the finished result of the pipeline, one value, not the two arguments of print.
  // No space is added because one of the two is a text.
  EXPECT_EQ(seen[3], "x'y1");
  const Error refused = NewError("refused");
  // Render takes its options by value, so this new hook affects just the call below.
  options.on_print = [&](const Json&) -> Result<std::string> { return Fail(refused); };
  auto bad = Render("wf", "A{{.a}}", data, options);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), refused));
}

// A deep input is a parse error, not a stack overflow; nesting up to the
// bound works.
TEST(Template, NestingIsBounded) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The first three inputs never close their blocks, so the depth has to be noticed while reading:
  // a parser that went on to the end of the text would report an unexpected EOF instead, or run
  // out of stack. The last two nest parentheses, once bare and once as arguments of a call.
  for (const std::string& bomb : {repeat("{{if true}}", 100000), repeat("{{with .}}", 100000), repeat("{{range .}}", 100000),
                                  "{{" + repeat("(", 100000) + "1" + repeat(")", 100000) + "}}",
                                  "{{len " + repeat("(len ", 100000) + "\"x\"" + repeat(")", 100000) + "}}"}) {
    // Parse alone, with no Execute, shows that the bound is applied before anything runs.
    auto t = Template::Parse("t", bomb);
    ASSERT_FALSE(t.has_value());
    EXPECT_NE(ErrorText(t.error()).find("nested deeper than"), std::string::npos) << ErrorText(t.error());
  }
  // Exactly kMaxNesting blocks, so the bound is inclusive: this depth must both parse and execute.
  const std::string deep = repeat("{{if true}}", kMaxNesting) + "ok" + repeat("{{end}}", kMaxNesting);
  EXPECT_EQ(Render("t", deep, Json::object()).value_or("failed"), "ok");
  // A long else-if chain is flat, whatever its length.
  const std::string chain = "{{if false}}" + repeat("{{else if false}}", 100000) + "{{else}}ok{{end}}";
  // Every condition is false, so execution walks all 100000 branches to reach the else. One
  // {{end}} closes the whole chain, which is why it doesn't count as nesting.
  EXPECT_EQ(Render("t", chain, Json::object()).value_or("failed"), "ok");
}

// A range over a big list stops once the output passes the limit, and texts
// built by print stop there too.
TEST(Template, OutputLimit) {
  Json data = {{"s", std::string(1024, 'x')}, {"l", Json::array()}};
  // 20000 turns of 1024 bytes would make 20480000 bytes, more than the 16777216 allowed; the limit
  // is passed on turn 16385.
  for (int i = 0; i < 20000; ++i) data["l"].push_back(i);
  // The text is reached through $ because dot is the list element inside the range.
  auto out = Render("t", "{{range .l}}{{$.s}}{{end}}", data);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(ErrorText(out.error()), "template: t:1: executing \"t\" at <$.s>: output passes the limit of 16777216 bytes");
  // 15 000 KiB fit.
  auto& l = data["l"].get_ref<Json::array_t&>();
  // 15000 turns of 1024 bytes are 15360000 bytes, just below the limit.
  l.resize(15000);
  // An error turns into an empty text here and so fails the size comparison.
  EXPECT_EQ(Render("t", "{{range .l}}{{$.s}}{{end}}", data).value_or("").size(), 15000u * 1024);
  // A text that doubles on every turn, without output.
  auto doubled = Render("t", "{{$x := .s}}{{range .l}}{{$x = print $x $x}}{{end}}", data);
  // The text starts at 2^10 bytes and reaches 2^24, the limit itself, after 14 doublings, so turn
  // 15 has to fail. The doubling costs far fewer than kMaxSteps steps at 64 bytes a step, so the
  // size limit is what ends it.
  ASSERT_FALSE(doubled.has_value());
  EXPECT_NE(ErrorText(doubled.error()).find("text passes the limit of 16777216 bytes"), std::string::npos);
}

// Work that grows with the data, not the output, has a bound too: nested
// ranges over a list a caller sends, texts built and dropped on every turn,
// and values copied into a function on every turn.
TEST(Template, StepLimit) {
  Json data = {{"a", Json::array()}};
  for (int i = 0; i < 5000; ++i) data["a"].push_back(i);
  Options options;
  // Does no work of its own: the cost being measured is that of copying the argument.
  options.funcs["f"] = [](std::span<const Json>) -> Result<Json> { return Json(true); };
  // None of these prints anything, so the output limit can't end them. The nested ranges take 5000
  // * 5000 = 25 million turns; the printf builds 999999 bytes, about 15600 steps, on each of 5000
  // turns; the call copies 5000 values on each of 5000 turns. Each is well past the 10 million
  // steps allowed.
  for (const char* text : {"{{range .a}}{{range $.a}}{{end}}{{end}}",
                           "{{range .a}}{{$x := printf \"%0999999d\" 1}}{{end}}",
                           "{{range .a}}{{$x := f $.a}}{{end}}"}) {
    auto out = Render("t", text, data, options);
    ASSERT_FALSE(out.has_value()) << text;
    EXPECT_NE(ErrorText(out.error()).find("execution passes the limit of " + std::to_string(kMaxSteps) + " steps"),
              std::string::npos)
        << ErrorText(out.error());
  }
  // A range over a list as long as a request body can hold goes through.
  auto& a = data["a"].get_ref<Json::array_t&>();
  a.assign(500000, Json(7));
  // With 500000 turns and 10 million steps, a turn may cost up to 20 steps. Counting more finely
  // in the engine could make this ordinary template fail.
  auto out = Render("t", "{{range $i, $v := .a}}{{if $v}}{{$v}}{{end}}{{end}}", data, options);
  ASSERT_TRUE(out.has_value()) << ErrorText(out.error());
  // Each element prints as the single byte 7.
  EXPECT_EQ(out->size(), 500000u);
  // The bound is an option.
  options.max_steps = 10;
  // Ten turns use up the ten steps by themselves, and the actions inside them go past the bound.
  auto small = Render("t", "{{range .}}{{.}}{{end}}", Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), options);
  ASSERT_FALSE(small.has_value());
  EXPECT_NE(ErrorText(small.error()).find("execution passes the limit of 10 steps"), std::string::npos) << ErrorText(small.error());
}

// printf stops building at the output limit: a format of many wide verbs
// would otherwise take memory without end before the limit is looked at.
// Run in a child whose address space is capped at 1 GiB.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// 0 when the text renders to the output limit's error with the address
// space capped at 1 GiB.
int RenderCapped(const std::string& text) {
  rlimit cap{};
  // Lowers the hard limit too, which an ordinary process can't raise again, so this must run in a
  // child process. The sanitizers reserve far more address space than 1 GiB for themselves, hence
  // the condition around this block.
  cap.rlim_cur = cap.rlim_max = size_t{1} << 30;
  ::setrlimit(RLIMIT_AS, &cap);
  auto out = Render("t", text, Json::object());
  // The result is an exit status, so 0 means success. Any other error, or a render that succeeds,
  // gives 1.
  return !out && ErrorText(out.error()).find("text passes the limit of 16777216 bytes") != std::string::npos ? 0 : 1;
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the child is forked
// before the concurrency test starts its threads.
TEST(TemplateDeathTest, PrintfOfManyWideVerbsStopsAtTheLimit) {
  std::string text = "{{printf \"";
  // Together the verbs ask for nearly 2 GB, more than the address space allows, while the limit is
  // already passed at the 17th verb: 16 * 999999 is 15999984, still below 16777216.
  for (int i = 0; i < 2000; ++i) text += "%0999999d";
  text += "\"";
  // One argument for each verb; a verb without one would print a short MISSING note instead of its
  // full width.
  for (int i = 0; i < 2000; ++i) text += " 1";
  text += "}}";
  // EXPECT_EXIT evaluates the statement in the child, so the cap never touches the test process.
  // _Exit leaves at once, without running exit handlers or static destructors under the cap.
  EXPECT_EXIT(std::_Exit(RenderCapped(text)), ::testing::ExitedWithCode(0), "");
}
#endif

// Parsed once, a template runs in many threads at once.
TEST(Template, ParseOnceExecuteConcurrently) {
  Options options{.missing_key = MissingKey::kZero, .funcs = CallerFuncs()};
  // Uses an added function and the replaced eq, so the threads share the function map as well as
  // the parsed tree.
  auto t = Template::Parse("t", "{{range $k, $v := .m}}{{$k}}={{$v | upper}};{{end}}{{if eq .n 3}}three{{end}}", options);
  ASSERT_TRUE(t.has_value());
  std::vector<std::thread> threads;
  // Threads count mismatches here and the test checks the total once at the end, which keeps a
  // broken run from reporting thousands of failures.
  std::atomic<int> wrong = 0;
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop changes it while the threads run. The rest is held by reference
    // and stays alive until the joins below.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 300; ++k) {
        Json data = {{"m", {{"b", "x" + std::to_string(i)}, {"a", "y"}}}, {"n", k % 4}};
        // Differs by thread and by turn, so state leaking between executions would show. For i = 2
        // and k = 3 it is "a=Y;b=X2;three"; a comes first because maps range in key order.
        const std::string want = "a=Y;b=X" + std::to_string(i) + ";" + (k % 4 == 3 ? "three" : "");
        if (t->Execute(data).value_or("") != want) ++wrong;
      }
    });
  }
  // Must come before wrong is read, and before the vector goes: destroying a thread that is still
  // joinable ends the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

TEST(Template, DefaultText) {
  // The null rows expect "<nil>", since "<no value>" belongs to printing an action and not to this
  // function. The unsigned row is 2^64 - 1, which would come out negative if it passed through a
  // signed integer. The map rows list b first to show that the output is sorted by key.
  const std::pair<Json, std::string> cases[] = {
      {Json("text"), "text"},
      {json::ExactNumber("12345678901234567890"), "12345678901234567890"},
      {json::ExactNumber("0.1000000000000000055511"), "0.1000000000000000055511"},
      {Json(-7), "-7"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(2.5), "2.5"},
      {Json(1e21), "1e+21"},
      {Json(true), "true"},
      {Json(nullptr), "<nil>"},
      {Json::array({1, "a", nullptr, Json::array()}), "[1 a <nil> []]"},
      {Json{{"b", 1}, {"a", Json{{"d", nullptr}, {"c", "x"}}}}, "map[a:map[c:x d:<nil>] b:1]"},
      {Json::object(), "map[]"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(DefaultText(v), want) << json::Write(v);
}

TEST(Template, RefsNameWhatTheActionsRead) {
  using Paths = std::vector<std::vector<std::string>>;
  // Local to this test; it hides the table's Case above.
  struct Case {
    const char* text;
    // Compared in order, as the actions stand in the text. {{}} is one empty path, meaning dot
    // itself was read, whereas {} means no path from dot at all.
    Paths paths;
    bool variables;
    std::set<std::string, std::less<>> functions;
    bool moves_dot;
  } cases[] = {
      {"http://x/{{.global.host}}/a", {{"global", "host"}}, false, {}, false},
      {"{{index . \"trigger\" \"u\"}}", {{}}, false, {"index"}, false},
      {"{{$.trigger.u}}", {}, true, {}, false},
      {"{{with .trigger}}{{.u}}{{end}}", {{"trigger"}, {"u"}}, false, {}, true},
      {"{{range $k, $v := .a}}{{$v}}{{end}}", {{"a"}}, true, {}, true},
      {"{{if eq .a 1}}{{(printf \"%s\" .trigger.u).x}}{{else}}{{.b}}{{end}}",
       {{"a"}, {"trigger", "u"}, {"b"}}, false, {"eq", "printf"}, false},
      {"plain", {}, false, {}, false},
  };
  for (const auto& tc : cases) {
    // Parsed with default options, so the functions named in these templates have to be built-ins.
    auto t = Template::Parse("t", tc.text);
    ASSERT_TRUE(t) << tc.text << ": " << t.error()->Error();
    // Refs looks at the text, not at a run: both branches of an if are listed. A path inside a
    // with is relative to the moved dot, so {{with .trigger}}{{.u}} gives {"trigger"} and {"u"},
    // and moves_dot warns that {"u"} is not a path from the root. A path from $ sets variables
    // alone, and the .x on a parenthesised result is not listed.
    References r = t->Refs();
    EXPECT_EQ(r.dot_paths, tc.paths) << tc.text;
    EXPECT_EQ(r.variables, tc.variables) << tc.text;
    EXPECT_EQ(r.functions, tc.functions) << tc.text;
    EXPECT_EQ(r.moves_dot, tc.moves_dot) << tc.text;
  }
}

}  // namespace
}  // namespace vantri::tmpl
