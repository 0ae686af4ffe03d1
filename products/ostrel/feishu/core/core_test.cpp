/*
 * Pins the exact text, JSON and yes-or-no answers of the chat core, mostly at the edges: empty
 * parts, boundary ages, blank lists and repeated ids. Cards are built, rendered and searched for
 * buttons, and a payload is written, read back and written again. The sixty-second window is
 * tested with an injected clock, so nothing sleeps, and warnings are caught in a memory sink.
 */
#include "products/ostrel/feishu/core/core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/log/log.h"

namespace vantri::ostrel::feishu::core {
namespace {

using namespace std::chrono_literals;

// Puts every element kind in one card, so the expected string also fixes the spacing: list items
// and notes end in one line break, the other kinds in two.
TEST(Card, RenderTextWritesEveryElementKind) {
  Card card = NewCard()
                  .Title("状态", "blue")
                  .Markdown("**粗体**")
                  .Divider()
                  .Buttons({PrimaryBtn("新建", "act:/new"), DefaultBtn("帮助", "nav:/help")})
                  .ListItem("会话 A", "切换", "act:/switch a")
                  .Note("提示")
                  .Build();
  // The builder has no method for selects, so this one is pushed onto the finished card.
  card.Elements.push_back(CardSelect{"选择", {{"甲", "a"}, {"乙", "b"}}, ""});
  // With no buttons this element writes only line breaks, and as it comes last they are stripped;
  // the expected text ends at the last option.
  card.Elements.push_back(CardActions{});
  EXPECT_EQ(RenderText(card),
            "**状态**\n\n**粗体**\n\n---\n\n[新建]  [帮助]\n\n会话 A  [切换]\n提示\n选择: 甲 | 乙");
}

TEST(Card, RenderTextOfEmptyPartsAndTrailingNote) {
  EXPECT_EQ(RenderText(NewCard().Build()), "");
  // The header is present here, but an empty title writes no heading line.
  EXPECT_EQ(RenderText(NewCard().Title("", "red").Build()), "");
  EXPECT_EQ(RenderText(NewCard().Markdown("a").Note("n").Build()), "a\n\nn");
  // Only trailing line breaks go, not blanks.
  EXPECT_EQ(RenderText(NewCard().Markdown(" a \n").Build()), " a ");
}

TEST(Card, BuilderSkipsEmptyContentButDividerAlwaysAppends) {
  Card card = NewCard().Markdown("").Note("").Buttons({}).Build();
  EXPECT_TRUE(card.Elements.empty());
  EXPECT_FALSE(card.Header.has_value());
  // Markdownf formats and then goes through Markdown, so its result is the third element after the
  // two dividers.
  card = NewCard().Divider().Divider().Markdownf("{} 条", 3).Build();
  ASSERT_EQ(card.Elements.size(), 3u);
  EXPECT_EQ(std::get<CardMarkdown>(card.Elements[2]).Content, "3 条");
  // The header is not an element, so the buttons sit at index 0 and the list item at index 1.
  card = NewCard().Title("a", "blue").Title("b", "green").Buttons({DefaultBtn("x", "v")}).ListItemBtn("t", "b", "danger", "v").Build();
  EXPECT_EQ(card.Header->Title, "b");
  EXPECT_EQ(card.Header->Color, "green");
  EXPECT_EQ(std::get<CardActions>(card.Elements[0]).Layout, "row");
  EXPECT_EQ(std::get<CardActions>(card.Elements[0]).Buttons[0].Type, "default");
  EXPECT_EQ(std::get<CardListItem>(card.Elements[1]).BtnType, "danger");
  EXPECT_EQ(std::get<CardListItem>(NewCard().ListItem("t", "b", "v").Build().Elements[0]).BtnType, "default");
}

TEST(Card, HasButtonsAndCollectButtons) {
  // A select counts as interactive but yields no button row, so the two functions differ on
  // purpose-built input like this.
  Card select_only;
  select_only.Elements.push_back(CardSelect{"p", {{"a", "1"}}, ""});
  EXPECT_TRUE(HasButtons(select_only));
  EXPECT_TRUE(CollectButtons(select_only).empty());

  Card empty_actions;
  empty_actions.Elements.push_back(CardActions{});
  EXPECT_TRUE(HasButtons(empty_actions));
  EXPECT_TRUE(CollectButtons(empty_actions).empty());

  EXPECT_FALSE(HasButtons(NewCard().Markdown("m").Divider().Note("n").Build()));

  // The markdown between the two adds no row, and the list item gets one despite its empty label
  // and value.
  Card card = NewCard()
                  .Buttons({PrimaryBtn("A", "act:/a"), DefaultBtn("B", "nav:/b")})
                  .Markdown("x")
                  .ListItem("t", "", "")
                  .Build();
  auto rows = CollectButtons(card);
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[0][1].Text, "B");
  EXPECT_EQ(rows[0][1].Data, "nav:/b");
  ASSERT_EQ(rows[1].size(), 1u);
  EXPECT_EQ(rows[1][0].Text, "");
}

TEST(ProgressCard, JsonLeavesOutEmptyFieldsButAlwaysWritesTruncated) {
  EXPECT_EQ(json::WriteSorted(ToJson(ProgressCardPayload{})), R"({"truncated":false})");
  // The first item sets an exit code of 0 and a success of false, which must appear in the JSON;
  // the second leaves both unset, and they must be absent.
  ProgressCardPayload p{.Version = 1,
                        .Agent = "copilot",
                        .Lang = "zh",
                        .State = "running",
                        .Entries = {"old"},
                        .Items = {{.Kind = "tool_use", .Text = "ls", .Tool = "shell", .ExitCode = 0, .Success = false},
                                  {.Kind = "info", .Text = "x"}},
                        .Truncated = true};
  const std::string text = json::WriteSorted(ToJson(p));
  EXPECT_EQ(text,
            R"({"agent":"copilot","entries":["old"],"items":[{"exit_code":0,"kind":"tool_use","success":false,"text":"ls","tool":"shell"},{"kind":"info","text":"x"}],"lang":"zh","state":"running","truncated":true,"version":1})");
  ProgressCardPayload back;
  ASSERT_TRUE(FromJson(Json::parse(text), back));
  // Comparing the rewritten text checks every field at once, nested items included.
  EXPECT_EQ(json::WriteSorted(ToJson(back)), text);
  // The wrong type sits inside an item, so this shows that an entry's error reaches the payload's
  // caller. `back` is still filled from before; only the status matters here.
  EXPECT_FALSE(FromJson(Json::parse(R"({"items":[{"exit_code":"1"}]})"), back));
}

TEST(MessageDedup, RemembersIdsForSixtySeconds) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  // The lambda holds `now` by reference, so advancing the variable moves the clock that the object
  // sees.
  MessageDedup d([&] { return now; });
  EXPECT_FALSE(d.IsDuplicate(""));
  EXPECT_FALSE(d.IsDuplicate(""));
  EXPECT_FALSE(d.IsDuplicate("om_1"));
  now += 60s;  // exactly 60 s old stays
  EXPECT_TRUE(d.IsDuplicate("om_1"));
  now += 1s;  // the repeat did not refresh its time
  // The id was stored at 1000 s and the clock reads 1061 s, so the 61 s old record is dropped.
  // This call stores it anew, which makes the next one a repeat.
  EXPECT_FALSE(d.IsDuplicate("om_1"));
  EXPECT_TRUE(d.IsDuplicate("om_1"));
}

// Guards the rule that lookup and insert are one step; if they were locked separately, two threads
// could both be told the id is new.
TEST(MessageDedup, ExactlyOneOfConcurrentCallsIsFirst) {
  MessageDedup d;
  std::atomic<int> firsts{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (!d.IsDuplicate("om_same")) firsts++;
    });
  // Destroying a jthread joins it, so all eight calls have finished before the count is read.
  threads.clear();
  EXPECT_EQ(firsts.load(), 1);
}

// Offsets are taken from the same start time that the check uses, so the result does not depend on
// when the test runs. Exactly 2 s is still within the grace.
TEST(IsOldMessage, TwoSecondGrace) {
  const auto start = ProcessStartTime();
  EXPECT_FALSE(IsOldMessage(start - 1500ms));
  EXPECT_FALSE(IsOldMessage(start - 2s));
  EXPECT_TRUE(IsOldMessage(start - 3s));
  EXPECT_FALSE(IsOldMessage(start + 10s));
}

// Beyond the plain matches, the table fixes that case folding reaches past ASCII and that a star
// beside other ids is no wildcard.
TEST(AllowList, Cases) {
  struct Case {
    std::string list, id;
    bool want;
  } cases[] = {
      {"*", "ou_any", true},
      {"  *  ", "ou_any", true},
      {"", "ou_any", false},  // a blank list admits nobody
      {"   ", "ou_any", false},
      {"ou_a, ou_B", "OU_A", true},
      {"ou_a, ou_B", "ou_b", true},
      {"ou_a,ou_b", "ou_c", false},
      {"ou_a", " ou_a", false},  // the id is not trimmed
      {"Ölaf", "öLAF", true},
      {"*,ou_a", "ou_b", false},
  };
  // The brackets make blanks in a failing list visible.
  for (const auto& c : cases) EXPECT_EQ(AllowList(c.list, c.id), c.want) << "[" << c.list << "] " << c.id;
}

TEST(CheckAllowFrom, WarnsOnlyForABlankList) {
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scope(sink);
  CheckAllowFrom("feishu", "*");
  CheckAllowFrom("feishu", "ou_a");
  // Checked before the blank call, so the single record found later must come from that call.
  EXPECT_TRUE(sink->Records().empty());
  CheckAllowFrom("feishu", "  ");
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message,
            "allow_from is empty — no user is permitted. Set allow_from in config (\"*\" admits every bound user).");
  ASSERT_EQ(records[0].attrs.size(), 1u);
  EXPECT_EQ(records[0].attrs[0].key, "platform");
  EXPECT_EQ(std::get<std::string>(records[0].attrs[0].value), "feishu");
}

TEST(ErrNotSupported, Text) { EXPECT_EQ(ErrNotSupported->Error(), "operation not supported by this platform"); }

}  // namespace
}  // namespace vantri::ostrel::feishu::core
