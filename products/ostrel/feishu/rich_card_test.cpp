#include "products/ostrel/feishu/rich_card.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/text/text.h"
#include "products/ostrel/feishu/markdown.h"
#include "products/ostrel/feishu/tool_display.h"

namespace vantri::ostrel::feishu {
namespace {

using core::ToolStep;

ToolStep thinking(std::string text) { return ToolStep{.Kind = "thinking", .Summary = std::move(text)}; }
ToolStep tool(std::string name, std::string summary, std::string result = "") {
  return ToolStep{.Kind = "tool", .Name = std::move(name), .Summary = std::move(summary), .Result = std::move(result)};
}

Json parse(const std::string& s) {
  auto j = json::Parse(s);
  EXPECT_TRUE(j.has_value()) << s;
  return j ? *j : Json();
}

TEST(RichCard, TwelveReasoningStepsShowTheLastTenBehindANote) {
  std::vector<ToolStep> steps;
  for (int i = 1; i <= 12; ++i) steps.push_back(thinking("step " + std::to_string(i)));
  for (bool streaming : {true, false}) {
    const Json card = parse(buildRichCard("done", steps, "answer", streaming, ""));
    EXPECT_EQ(card["config"]["streaming_mode"], streaming);
    const Json& els = card["body"]["elements"];
    ASSERT_EQ(els.size(), 2u);
    const Json& p = els[0];
    EXPECT_EQ(p["tag"], "collapsible_panel");
    EXPECT_EQ(p["header"]["title"]["content"], "Reasoning (12)");
    EXPECT_EQ(p["expanded"], streaming);
    ASSERT_EQ(p["elements"].size(), 11u);
    EXPECT_EQ(p["elements"][0]["text"]["content"], "... 2 earlier steps hidden");
    EXPECT_EQ(p["elements"][1]["text"]["content"], "step 3");
    EXPECT_EQ(p["elements"][1]["text"]["text_color"], "grey");
    EXPECT_EQ(p["elements"][1]["icon"]["token"], "mindmap_outlined");
    EXPECT_EQ(p["elements"][10]["text"]["content"], "step 12");
    EXPECT_EQ(els[1], (Json{{"content", "answer"}, {"element_id", "main_text"}, {"tag", "markdown"}}));
  }
}

TEST(RichCard, PanelsWaitingPanelAndFooter) {
  struct Case {
    std::vector<ToolStep> steps;
    bool streaming;
    std::string footer;
    std::vector<std::string> tags;  // element tags, panels by their title
  } cases[] = {
      {{}, true, "", {"Reasoning", "markdown"}},
      {{}, false, "", {"markdown"}},
      {{}, false, "\n  12 tokens  \n", {"markdown", "hr", "markdown"}},
      {{}, false, " \n\t\n", {"markdown"}},
      {{tool("bash", "ls"), thinking("t")}, false, "a\nb", {"Reasoning (1)", "Tools (1)", "markdown", "hr", "markdown", "markdown"}},
      {{tool("bash", "ls")}, true, "", {"Tools (1)", "markdown"}},
  };
  for (const auto& c : cases) {
    const Json card = parse(buildRichCard("done", c.steps, "x", c.streaming, c.footer));
    std::vector<std::string> tags;
    for (const auto& e : card["body"]["elements"])
      tags.push_back(e["tag"] == "collapsible_panel" ? e["header"]["title"]["content"].get<std::string>()
                                                      : e["tag"].get<std::string>());
    EXPECT_EQ(tags, c.tags) << c.footer;
    for (const auto& e : card["body"]["elements"]) {
      if (e["tag"] == "collapsible_panel" && e["header"]["title"]["content"] == "Reasoning") {
        EXPECT_EQ(e["expanded"], true);
        EXPECT_EQ(e["elements"][0]["text"]["content"], "Thinking...");
      }
      if (e["tag"] == "markdown" && !e.contains("element_id")) {
        EXPECT_EQ(e["text_size"], "notation");
        EXPECT_EQ(e["text_color"], "grey");
        EXPECT_EQ(text::TrimSpace(e["content"].get<std::string>()), e["content"].get<std::string>());
      }
    }
  }
}

TEST(RichCard, HeaderFollowsStatus) {
  struct Case {
    std::string status, color, title;
  } cases[] = {{"done", "green", "Done"}, {"error", "red", "Error"}, {"working", "blue", ""}, {"other", "blue", ""}};
  for (const auto& c : cases) {
    const Json card = parse(buildRichCard(c.status, {}, "", false, ""));
    EXPECT_EQ(card["header"]["template"], c.color);
    const std::string title = card["header"]["title"]["content"];
    if (!c.title.empty()) {
      EXPECT_EQ(title, c.title);
    } else {
      ASSERT_TRUE(title.ends_with("...")) << title;
      EXPECT_NE(std::find(thinkingVerbs.begin(), thinkingVerbs.end(), title.substr(0, title.size() - 3)),
                thinkingVerbs.end());
    }
  }
}

TEST(RichCard, StepRowContent) {
  ToolStep full = tool("exec_command", R"({"cmd":"go vet ./..."})", "  no issues  ");
  full.Status = "completed";
  full.ExitCode = 0;
  ToolStep failed = tool("Read", "Read file a.md");
  failed.Success = false;
  ToolStep ok = tool("Read", "Read file a.md");
  ok.Success = true;
  ok.ExitCode = 2;
  struct Case {
    ToolStep step;
    std::string want;
  } cases[] = {
      {full, "Run command\ngo vet ./...\nstatus: completed | exit: 0\nno issues"},
      {failed, "Read\na.md\nstatus: failed"},
      {ok, "Read\na.md\nstatus: ok | exit: 2"},
      {tool("TodoWrite", ""), "Check"},
      {thinking("  weighing options  "), "weighing options"},
      {thinking(""), "Thinking"},
  };
  for (const auto& c : cases) EXPECT_EQ(richStepRowContent(c.step), c.want) << c.want;
  const Json e = richStepElement(full);
  EXPECT_EQ(e["icon"], (Json{{"tag", "standard_icon"}, {"token", "command_outlined"}}));
  EXPECT_FALSE(e["text"].contains("text_color"));
  EXPECT_EQ(e["text"]["text_size"], "notation");
}

TEST(RichCard, CompactTextCountsCharacters) {
  const std::string a200(200, 'a'), a180(180, 'a');
  std::string han;
  for (int i = 0; i < 5; ++i) han += "汉";
  struct Case {
    std::string in;
    int n;
    std::string want;
  } cases[] = {
      {a200, 180, a180 + "..."}, {"  " + a180 + " ", 180, a180}, {"abc", 0, ""}, {"abc", -1, ""},
      {han, 3, "汉汉汉..."},     {han, 5, han},
  };
  for (const auto& c : cases) EXPECT_EQ(compactRichText(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(RichCard, CompactionKeepsTheRecentStepsOfEachLane) {
  std::vector<ToolStep> steps{thinking("t1"), tool("bash", "b1"), thinking("t2"), tool("bash", "b2"),
                              tool("bash", "b3"), thinking("t3")};
  auto summaries = [&](int textLen) {
    std::vector<std::string> got;
    for (const auto& s : compactRichStepsForCardSize(steps, 2, textLen)) got.push_back(s.Summary);
    return got;
  };
  EXPECT_EQ(summaries(2), (std::vector<std::string>{"t2", "b2", "b3", "t3"}));
  EXPECT_EQ(summaries(1), (std::vector<std::string>{"t...", "b...", "b...", "t..."}));
  EXPECT_TRUE(compactRichStepsForCardSize(steps, 0, 10).empty());
}

// A cut for the card's size never leaves the start of a credential behind:
// the text is cleaned before it is shortened.
TEST(RichCard, CompactionCutsNoCredentialInHalf) {
  const ToolStep step = tool("bash", "git clone https://deploy:s3cretTokenValue@git.example.com/repo.git");
  for (int n : {20, 30, 40}) {
    const ToolStep c = compactRichStepText(step, n);
    EXPECT_EQ(c.Summary.find("s3cr"), std::string::npos) << n << ": " << c.Summary;
    EXPECT_EQ(c.Summary.find("deploy:"), std::string::npos) << n << ": " << c.Summary;
    EXPECT_EQ(richStepBody(c).find("s3cr"), std::string::npos) << n;
  }
}

// A card whose markdown pads it to `target` bytes.
std::string padTo(size_t target, const std::vector<ToolStep>& steps) {
  const size_t base = buildRichCardJSONBytes("done", steps, "", false, "")->size();
  return std::string(target - base, 'm');
}

TEST(RichCard, SizeLimitIsInclusiveAndTheFirstFittingLevelWins) {
  const std::string at = padTo(kRichCardMaxBytes, {});
  const std::string exact = *buildRichCardJSONBytes("done", {}, at, false, "");
  ASSERT_EQ(exact.size(), kRichCardMaxBytes);
  EXPECT_EQ(buildRichCard("done", {}, at, false, ""), exact);

  // One step whose result loses 17 bytes at the first level.
  const std::vector<ToolStep> one{tool("bash", "ls", std::string(200, 'r'))};
  const std::string md = padTo(kRichCardMaxBytes + 1, one);
  const std::string got = buildRichCard("done", one, md, false, "");
  EXPECT_EQ(got, *buildRichCardJSONBytes("done", compactRichStepsForCardSize(one, 10, 180), md, false, ""));
  EXPECT_LE(got.size(), kRichCardMaxBytes);

  // Twelve tool steps: the first level is still one byte too large, the second fits.
  std::vector<ToolStep> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(tool("bash", "ls", std::string(300, 'r')));
  const auto l1 = compactRichStepsForCardSize(twelve, 10, 180);
  const auto l2 = compactRichStepsForCardSize(twelve, 6, 120);
  const std::string md2 = padTo(kRichCardMaxBytes + 1, l1);
  ASSERT_LE(buildRichCardJSONBytes("done", l2, md2, false, "")->size(), kRichCardMaxBytes);
  const Json card = parse(buildRichCard("done", twelve, md2, false, ""));
  EXPECT_EQ(card["body"]["elements"][0]["header"]["title"]["content"], "Tools (6)");
}

TEST(RichCard, SizeIsMeasuredOnTheEncodedBytes) {
  // 5,000 "<" are 5,000 bytes of text but 30,000 bytes once escaped.
  const std::string md(5000, '<');
  const std::string got = buildRichCard("done", {}, md, false, "");
  EXPECT_EQ(got, buildCardJSONWithStatus(md, "done"));
  EXPECT_EQ(parse(got)["body"]["elements"][0]["content"], md);
}

TEST(RichCard, FallbackCard) {
  std::vector<ToolStep> steps{thinking("plan\nmore"), tool("bash", R"({"cmd":"git log"})", "ok")};
  const std::string huge_footer(kRichCardMaxBytes, 'f');
  EXPECT_EQ(buildRichCard("error", steps, "the answer", false, huge_footer), buildCardJSONWithStatus("the answer", "error"));
  const std::string fb = compactRichFallbackMarkdown(steps);
  EXPECT_EQ(fb, "Card content is large; showing recent activity:\n- plan - more\n- Git - git log - ok");
  EXPECT_EQ(buildRichCard("error", steps, " \n ", false, huge_footer), buildCardJSONWithStatus(fb, "error"));
  EXPECT_EQ(compactRichFallbackMarkdown({}), "");
}

}  // namespace
}  // namespace vantri::ostrel::feishu
