/*
 * Checks progress cards mostly from the outside: a JSON payload goes through the preview entry
 * point, and jq-style queries pick values out of the resulting card. The input and result
 * formatters are also called directly, because their size limits and fallbacks are easier to pin
 * down there. Expected tool titles and icons come from buildToolDisplay, and expected plain cards
 * from buildCardJSON, so these tests don't fix the wording or layout those helpers choose.
 */
#include "products/ostrel/feishu/progress.h"

#include <gtest/gtest.h>

#include "products/ostrel/feishu/core/progress.h"
#include "products/ostrel/feishu/markdown.h"
#include "products/ostrel/feishu/tool_display.h"
#include "testing/jq.h"

namespace vantri::ostrel::feishu {
namespace {

using testing::Jq;
// The prefix that marks preview text as a payload; without it the content is treated as markdown.
const std::string M(core::kProgressCardPayloadMarker);

// Goes through parsing as well as rendering, so the defaults that parsing fills in are part of
// what is tested.
std::string card(const std::string& payload_json) { return buildPreviewCardJSON(M + payload_json); }

// The payload has no state, language or agent, so this also covers the defaults: running, English
// and "Agent".
TEST(ProgressCard, RunningToolCallInEnglish) {
  const std::string c = card(R"({"items":[{"kind":"tool_use","tool":"Bash","text":"ls -la /tmp"}]})");
  const toolDisplay d = buildToolDisplay("Bash", "ls -la /tmp");
  EXPECT_EQ(Jq(".schema, .config.wide_screen_mode, .header", c),
            "\"2.0\"\ntrue\n{\"template\":\"blue\",\"title\":{\"content\":\"Agent · Running\",\"tag\":\"plain_text\"}}");
  EXPECT_EQ(Jq(".body.elements | length", c), "1");
  EXPECT_EQ(Jq(".body.elements[0] | [.tag, .expanded, .header.title.content, .background_color, .border.color, "
               ".vertical_spacing, .padding, (.elements | length)]",
               c),
            R"J(["collapsible_panel",true,"Tools (1)","grey","grey","8px","4px 8px",1])J");
  const std::string want = "<text_tag color='blue'>Tool</text_tag> **" + inlineCodeText(d.Title) + "**\n```bash\n" +
                           d.Detail + "\n```";
  // The query returns JSON text, so it is parsed back before comparing. If parsing fails, value_or
  // gives a null that doesn't equal the expected string, and the check fails without a crash.
  EXPECT_EQ(json::Parse(Jq(".body.elements[0].elements[0].text.content", c)).value_or(Json()), Json(want));
  EXPECT_EQ(Jq(".body.elements[0].elements[0] | [.tag, .text.tag, .icon.tag, .icon.token]", c),
            "[\"div\",\"lark_md\",\"standard_icon\"," + json::Write(Json(d.IconToken)) + "]");
  // The card is written with sorted keys and escaped <>&.
  EXPECT_EQ(c.find('<'), std::string::npos);
  EXPECT_NE(c.find("\\u003ctext_tag"), std::string::npos);
}

// The spaces around the language show that it is trimmed. Element 0 is the panel, 1 the rule and 2
// the note, which the indexes below rely on.
TEST(ProgressCard, CompletedInChineseClosesPanelsAndAddsTheNote) {
  const std::string c =
      card(R"({"lang":" zh-CN ","state":"completed","items":[{"kind":"tool_use","tool":"Bash","text":"ls"}]})");
  EXPECT_EQ(Jq(".header | [.template, .title.content]", c), R"(["green","Agent · 已完成"])");
  EXPECT_EQ(Jq(".body.elements | map(.tag)", c), R"(["collapsible_panel","hr","div"])");
  EXPECT_EQ(Jq(".body.elements[0] | [.expanded, .header.title.content]", c), R"J([false,"工具 (1)"])J");
  EXPECT_EQ(Jq(".body.elements[2].text", c),
            R"({"content":"本过程卡片已停止更新，完整答复见下一条消息。","tag":"plain_text","text_color":"grey","text_size":"notation"})");
}

// The header and the open panel follow different tests. "cancelled" and "Running" fall back to the
// running title, yet their panels are closed because opening needs the exact text "running". The
// empty state expects an open panel, so parsing must turn it into "running". "en-zh" stays English
// because the language is matched by its start.
TEST(ProgressCard, StatesHeadersAndPanels) {
  struct Case {
    const char* state;
    const char* lang;
    const char* agent;
    const char* title;
    const char* color;
    bool expanded;
    int elements;  // panel, plus rule and note when the state closes the card
  } cases[] = {
      {"", "", "", "Agent · Running", "blue", true, 1},
      {"running", "en", "  Rex ", "Rex · Running", "blue", true, 1},
      {"cancelled", "", "", "Agent · Running", "blue", false, 1},
      {"Running", "", "", "Agent · Running", "blue", false, 1},
      {"failed", "", "", "Agent · Failed", "red", false, 3},
      {"failed", "ZH", "", "Agent · 失败", "red", false, 3},
      {"completed", "en-zh", "", "Agent · Completed", "green", false, 3},
  };
  for (const auto& k : cases) {
    Json p{{"state", k.state}, {"lang", k.lang}, {"agent", k.agent}, {"entries", {"step"}}};
    const std::string c = card(json::Write(p));
    // Names the state and language in a failure message, since the checks in the loop are shared
    // by the cases.
    SCOPED_TRACE(k.state + std::string("/") + k.lang);
    EXPECT_EQ(Jq(".header.title.content", c), json::Write(Json(k.title)));
    EXPECT_EQ(Jq(".header.template", c), json::Write(Json(k.color)));
    EXPECT_EQ(Jq(".body.elements[0].expanded", c), k.expanded ? "true" : "false");
    EXPECT_EQ(Jq(".body.elements | length", c), std::to_string(k.elements));
  }
  EXPECT_EQ(Jq(".body.elements[2].text.content", card(R"({"state":"failed","entries":["x"]})")),
            R"("This progress card has stopped (failed). See the next message for details.")");
}

// The kinds are inferred from the plain entries. The tool and result entries are apart in the
// input but share the Tools panel, and the plain word and the error, first and fourth, share
// Updates.
TEST(ProgressCard, EntriesGroupIntoPanelsInFixedOrder) {
  const std::string c = card(R"({"entries":["plain word","💭 think","🔧 tool","❌ broke","🧾 result"]})");
  EXPECT_EQ(Jq("[.body.elements[].header.title.content]", c), R"J(["Reasoning (1)","Tools (2)","Updates (2)"])J");
  // The thinking text appears with two bubbles: the entry keeps its own and the renderer puts
  // another in front.
  EXPECT_EQ(Jq(".body.elements[0].elements[0] | [.tag, .icon.token, .text.content, .text.text_color]", c),
            R"(["div","mindmap_outlined","💭 💭 think","grey"])");
  EXPECT_EQ(Jq("[.body.elements[1].elements[].text.content | startswith(\"<text_tag color=\")]", c), "[true,true]");
  EXPECT_EQ(Jq(".body.elements[2].elements | map(.tag, .content)", c),
            R"(["markdown","plain word","markdown","<text_tag color='red'>Error</text_tag>\n❌ broke"])");
}

TEST(ProgressCard, TruncatedNoticeComesFirst) {
  // The rule has no text field, so its place in the list is null. The notice and the rule take the
  // first two positions and push the panels back.
  EXPECT_EQ(Jq(".body.elements[0:2] | map(.tag, .text.content)",
               card(R"({"truncated":true,"lang":"zh","entries":["x"]})")),
            R"(["div","仅显示最近更新。","hr",null])");
  EXPECT_EQ(Jq(".body.elements[0].text.content", card(R"({"truncated":true,"entries":["x"]})")),
            R"("Showing latest updates only.")");
}

// The first two cases set the flag against the exit code to show that the flag decides the dot,
// while the code is still printed. The status cases cover trimming, letter case and words that are
// in neither list.
TEST(ProgressCard, ResultMarks) {
  struct Case {
    const char* item;
    const char* second_line;
  } cases[] = {
      {R"({"success":false,"exit_code":0})", "🔴 exit code: `0`"},
      {R"({"success":true,"exit_code":3})", "🟢 exit code: `3`"},
      {R"({"exit_code":0})", "🟢 exit code: `0`"},
      {R"({"exit_code":2})", "🔴 exit code: `2`"},
      {R"({"status":" OK "})", "🟢"},
      {R"({"status":"Succeeded"})", "🟢"},
      {R"({"status":"ERROR"})", "🔴"},
      {R"({"status":"pending"})", "⚪"},
      {R"({})", "⚪"},
  };
  for (const auto& k : cases) {
    // Dereferenced without a check, so the item strings in the table must be valid JSON.
    auto item = *json::Parse(k.item);
    item["kind"] = "tool_result";
    item["tool"] = "Bash";
    item["text"] = "fine";
    const std::string c = card(json::Write(Json{{"items", Json::array({item})}}));
    const std::string content = Jq(".body.elements[0].elements[0].text.content", c);
    auto parsed = json::Parse(content);
    // ASSERT stops here on unreadable content, because the next line dereferences the parsed
    // value.
    ASSERT_TRUE(parsed) << content;
    const std::string s = parsed->get<std::string>();
    // Cuts off the title line, whose tool name comes from buildToolDisplay; the dot, exit code and
    // output after it are compared exactly.
    const auto first = s.find('\n');
    EXPECT_TRUE(s.starts_with("<text_tag color='turquoise'>Result</text_tag> **")) << s;
    EXPECT_EQ(s.substr(first + 1), std::string(k.second_line) + "\nfine") << k.item;
  }
}

// Builds the payload in code and skips parsing, so the item with empty text reaches the renderer
// as it stands.
TEST(ProgressCard, ResultWithoutTextShowsNoOutputWhenRenderedDirectly) {
  core::ProgressCardPayload p{.Lang = "en", .State = "running",
                              .Items = {{.Kind = "tool_result", .Text = "", .Tool = "Bash", .Success = true}}};
  std::string c = buildProgressCardJSONFromPayload(p);
  // The query result is still JSON text, which is why the expected ending has escaped newlines and
  // a closing quote.
  EXPECT_TRUE(Jq(".body.elements[0].elements[0].text.content", c).ends_with("\\n🟢\\n_No output_\"")) << c;
  p.Lang = "zh";
  c = buildProgressCardJSONFromPayload(p);
  EXPECT_TRUE(Jq(".body.elements[0].elements[0].text.content", c).ends_with("\\n🟢\\n_无输出_\"")) << c;
  // Without any step the card is the blank plain card.
  EXPECT_EQ(buildProgressCardJSONFromPayload({}), buildCardJSON(" "));
}

TEST(ProgressCard, ToolInputForms) {
  const std::string a180(180, 'a');
  struct Case {
    std::string tool, input, want;
  } cases[] = {
      {"Read", "", ""},
      {"Read", " " + a180 + " ", "`" + a180 + "`"},
      {"Read", a180 + "b", "```text\n" + a180 + "b\n```"},
      {"Read", "two\nlines", "```text\ntwo\nlines\n```"},
      {"Read", "has `tick`", "`has 'tick'`"},
      {"Read", "x\n```go\ny\n```", "x\n```go\ny\n```"},
      {" SHELL ", "echo hi", "```bash\necho hi\n```"},
      {"run_shell_command", "echo `date`", "```bash\necho `date`\n```"},
      {"TodoWrite", "not json", "```text\nnot json\n```"},
      {"todowrite", R"({"todos":[]})", "```text\n{\"todos\":[]}\n```"},
  };
  for (const auto& k : cases) EXPECT_EQ(formatProgressToolInput(k.tool, k.input), k.want) << k.tool << " " << k.input;
}

// Covers one rule per entry: backticks replaced, an active form equal to the content not repeated,
// blank content skipped, an empty active form left out, and an unknown status with a missing
// active form shown as a bullet.
TEST(ProgressCard, TodoList) {
  const std::string in = R"({"todos":[
      {"content":"plan `it`","activeForm":"planning","status":"pending"},
      {"content":"build","activeForm":"build","status":" IN_PROGRESS "},
      {"content":"  ","activeForm":"skipped","status":"pending"},
      {"content":"ship","activeForm":"","status":"completed"},
      {"content":"party","status":"done"}]})";
  EXPECT_EQ(formatTodoWriteInput(in), "⏳ plan 'it' _(planning)_\n🔄 build\n✅ ship\n• party");
  EXPECT_EQ(formatProgressToolInput("TodoWrite", in), formatTodoWriteInput(in));
  // A number as content rejects the whole list, unlike a missing field, which reads as empty.
  EXPECT_EQ(formatTodoWriteInput(R"({"todos":[{"content":5}]})"), "");
}

// 220 bytes is the last length left unfenced, and 221 gets a fence. A line break forces one at any
// length unless the text already contains a fence.
TEST(ProgressCard, ToolResultForms) {
  const std::string a220(220, 'r');
  EXPECT_EQ(formatProgressToolResult("  "), "");
  EXPECT_EQ(formatProgressToolResult(a220), a220);
  EXPECT_EQ(formatProgressToolResult(a220 + "r"), "```\n" + a220 + "r\n```");
  EXPECT_EQ(formatProgressToolResult("a\nb"), "```\na\nb\n```");
  EXPECT_EQ(formatProgressToolResult("a\n```\nb\n```"), "a\n```\nb\n```");
}

// Three ways to fail as a payload: no marker, a marker with malformed JSON, and well-formed JSON
// with a string where "truncated" needs a boolean. Each must give the same card as ordinary
// markdown.
TEST(ProgressCard, ContentThatIsNoPayloadIsPlainMarkdown) {
  for (const std::string& content : {std::string("**hello** [x](javascript:alert(1))"), M + "{broken",
                                    M + R"({"truncated":"yes","entries":["x"]})"}) {
    EXPECT_EQ(buildPreviewCardJSON(content), buildCardJSON(sanitizeMarkdownURLs(content))) << content;
  }
  // The broken payload shows its raw text, marker included.
  EXPECT_NE(Jq(".body.elements[0].content", buildPreviewCardJSON(M + "{broken")).find("__px_relayer"),
            std::string::npos);
}

}  // namespace
}  // namespace vantri::ostrel::feishu
