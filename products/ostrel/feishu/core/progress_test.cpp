/*
 * Checks the progress payload parser from both ends: content it must refuse, and content whose
 * steps must come out trimmed, filtered and present in both lists. Most inputs are the marker
 * followed by a raw JSON literal, so a case reads as the bytes a runner would write. The last test
 * calls the kind rules directly, without the trimming the parser does first.
 */
#include "products/ostrel/feishu/core/progress.h"

#include <gtest/gtest.h>

namespace vantri::ostrel::feishu::core {
namespace {

// Held as a std::string so that cases can be built with + and substr.
const std::string M(kProgressCardPayloadMarker);

TEST(ProgressPayload, ContentThatIsNoPayload) {
  // The cases follow the parser's stages: marker, JSON syntax, field types, then steps left. The
  // 31-byte cut is the marker without its final colon. The last three decode well and fail only
  // because no step with text remains.
  const std::string cases[] = {
      "",
      "plain text",
      M.substr(0, 31),
      " " + M + R"({"entries":["x"]})",                  // marker not at the start
      "__PX_RELAYER_PROGRESS_CARD_V1__:" R"({"entries":["x"]})",  // compared byte for byte
      M + "{not json",
      M + R"({"entries":["x"]} trailing)",
      M + R"({"truncated":"yes","entries":["x"]})",   // wrong type
      M + R"({"items":[{"text":"x","exit_code":1.5}]})",
      M + R"({"items":[{"text":7}]})",
      M + R"(["x"])",
      M + R"({"entries":["  ","\n"]})",                // every entry blank
      M + R"({"items":[{"kind":"info","text":"  "}]})",  // every item blank
      M + R"({"agent":"A","state":"running"})",      // no steps at all
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseProgressCardPayload(c).second) << c;
}

// Seven entries go in and six come out, as the blank one is dropped. " 💭 plan " is "thinking"
// because trimming puts the symbol first, and the last entry is "tool_use" through "**Tool #" in
// mid-text.
TEST(ProgressPayload, EntriesBecomeItemsOfInferredKinds) {
  auto [p, ok] = ParseProgressCardPayload(
      M + R"({"entries":[" 💭 plan ","🔧 run","🧾 out","❌ broke","done","  ","see **Tool #2** here"]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.State, "running");
  const std::vector<std::string> entries = {"💭 plan", "🔧 run", "🧾 out", "❌ broke", "done",
                                            "see **Tool #2** here"};
  EXPECT_EQ(p.Entries, entries);
  const std::vector<std::string> kinds = {"thinking", "tool_use", "tool_result", "error", "info", "tool_use"};
  // Stops the test on a length mismatch, since the loop below indexes both lists by the same i.
  ASSERT_EQ(p.Items.size(), kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(p.Items[i].Kind, kinds[i]) << i;
    EXPECT_EQ(p.Items[i].Text, entries[i]) << i;
    // Only kind and text are derived from an entry; the other fields stay unset.
    EXPECT_TRUE(p.Items[i].Tool.empty() && !p.Items[i].ExitCode && !p.Items[i].Success) << i;
  }
}

// Four items go in and three come out: the "thinking" one holds just spaces. Text, tool and status
// lose their surrounding blanks, including the newline after "ok".
TEST(ProgressPayload, ItemsAreTrimmedBlankOnesDroppedAndEntriesFilledFromThem) {
  auto [p, ok] = ParseProgressCardPayload(
      M + R"({"version":3,"agent":" Bot ","state":"completed","truncated":true,"items":[)"
          R"({"kind":"tool_result","text":" ok \n","tool":" Bash ","status":" done ","exit_code":2,"success":false},)"
          R"({"kind":"thinking","text":"   "},)"
          R"({"text":"no kind"},)"
          R"({"kind":" thinking ","text":"kind kept as given"}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.Version, 3);
  EXPECT_EQ(p.Agent, " Bot ");  // trimmed only where it is shown
  EXPECT_EQ(p.State, "completed");
  EXPECT_TRUE(p.Truncated);
  ASSERT_EQ(p.Items.size(), 3u);
  EXPECT_EQ(p.Items[0].Text, "ok");
  EXPECT_EQ(p.Items[0].Tool, "Bash");
  EXPECT_EQ(p.Items[0].Status, "done");
  EXPECT_EQ(p.Items[0].ExitCode, 2);
  EXPECT_EQ(p.Items[0].Success, false);
  EXPECT_EQ(p.Items[1].Kind, "info");
  // The blanks around the kind survive, because only an empty kind is replaced.
  EXPECT_EQ(p.Items[2].Kind, " thinking ");
  // The input has no "entries", so they are the item texts after trimming and dropping, in item
  // order.
  EXPECT_EQ(p.Entries, (std::vector<std::string>{"ok", "no kind", "kind kept as given"}));
}

// Folding applies to the top-level keys and to those inside an item. The unknown key holds an
// object and is dropped without failing the decode.
TEST(ProgressPayload, KeysMatchIgnoringCaseWithAnExactMatchFirst) {
  auto [p, ok] = ParseProgressCardPayload(
      M + R"({"AGENT":"upper","Lang":"zh-CN","Items":[{"KIND":"error","Text":"x","Exit_Code":1}],"unknown":{}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.Agent, "upper");
  EXPECT_EQ(p.Lang, "zh-CN");
  ASSERT_EQ(p.Items.size(), 1u);
  EXPECT_EQ(p.Items[0].Kind, "error");
  EXPECT_EQ(p.Items[0].ExitCode, 1);

  // Both keys stand for the same field, so being spelled exactly gives "agent" no lasting claim to
  // the value.
  auto [q, ok2] = ParseProgressCardPayload(M + R"({"agent":"exact","Agent":"folded","entries":["x"]})");
  ASSERT_TRUE(ok2);
  EXPECT_EQ(q.Agent, "folded");  // the later key of one field wins, as in a plain decode
}

// Entries reach the function untrimmed, so " 💭 leading blank" is "info". A cross after other text
// does not count either, and "**Tool 1**" lacks the "#" that the tool rule looks for.
TEST(ProgressPayload, EntryKindRules) {
  struct Case {
    const char* entry;
    const char* kind;
  } cases[] = {
      {"💭 a", "thinking"}, {"🔧 a", "tool_use"}, {"x **Tool #1**", "tool_use"}, {"🧾 a", "tool_result"},
      {"❌ a", "error"},    {"a ❌", "info"},     {" 💭 leading blank", "info"}, {"**Tool 1**", "info"},
  };
  for (const auto& c : cases) EXPECT_EQ(inferLegacyEntryKind(c.entry), c.kind) << c.entry;
}

}  // namespace
}  // namespace vantri::ostrel::feishu::core
