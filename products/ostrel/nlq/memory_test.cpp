/*
 * Exercises the conversation memory on a temporary SQLite database and, in the dialect suite at
 * the end, on the databases that suite is instantiated for. ScriptedLLM stands in for the model:
 * the number of recorded prompts shows whether a call to Context needed summaries or found them
 * stored, and the prompt text shows which rounds were sent. Most tests fill a session, sometimes
 * rewrite its summaries by SQL, and compare the memory text from Context with its exact layout of
 * old summaries followed by recent dialogue.
 */
#include "products/ostrel/nlq/memory.h"

#include <gtest/gtest.h>

#include "products/ostrel/nlq/nlq_testing.h"
#include "testing/testdb.h"

namespace vantri::ostrel::nlq {
namespace {

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = vantri::testing::TempSQLite();
    ASSERT_TRUE(t);
    tdb = std::make_unique<vantri::testing::TestDB>(std::move(*t));
    memory = NewConversationMemory(tdb->db(), model, log::Logger());
  }
  // Numbering restarts at 0 with each call, so filling one session twice repeats 问题0. A pair is
  // written by two separate Append calls, unlike AppendRound, which writes both entries in one
  // statement.
  void Fill(const std::string& session, const std::string& user, int pairs) {
    for (int i = 0; i < pairs; ++i) {
      ASSERT_TRUE(memory->Append(c, session, user, "user", "问题" + std::to_string(i)));
      ASSERT_TRUE(memory->Append(c, session, user, "assistant", "回答" + std::to_string(i)));
    }
  }
  ctx::Context c;
  std::unique_ptr<vantri::testing::TestDB> tdb;
  // Built by its initializer, so it already exists when SetUp passes it to the memory. Tests keep
  // this pointer to change the answer between calls.
  std::shared_ptr<ScriptedLLM> model = std::make_shared<ScriptedLLM>();
  std::shared_ptr<ConversationMemory> memory;
};

TEST_F(MemoryTest, RolesAreCheckedAndNormalised) {
  auto bad = memory->Append(c, "s", "u", "system", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(ErrorText(bad.error()), "非法记忆角色 \"system\"（仅支持 user/assistant）");
  // An empty session name is stored as "default", and the role is trimmed and lower-cased before
  // it is checked.
  ASSERT_TRUE(memory->Append(c, "", "u", "  User ", "看 order_items 的 GrossMargin 与 ORDER_ITEMS"));
  auto list = memory->List(c, "default", "u", 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Role, "user");
  // ORDER_ITEMS is missing because it has the same lower-case form as order_items, and the first
  // spelling stays.
  EXPECT_EQ((*list)[0].Entities, R"(["order_items","GrossMargin"])");
}

TEST_F(MemoryTest, RecentEntriesVerbatimOlderRoundsSummarised) {
  // Six pairs are 12 entries, exactly the recent window, so nothing is old enough to need the
  // model.
  Fill("s", "u", 6);
  auto text = memory->Context(c, "s", 0);
  ASSERT_TRUE(text);
  EXPECT_TRUE(model->prompts.empty());
  EXPECT_TRUE(text->starts_with("对话记忆:\n最近对话:\n用户: 问题0\n助手: 回答0\n")) << *text;

  Fill("s", "u", 1);  // 14 entries: the first pair drops out of the window
  model->answer = std::string("0. 忽略\n1、 首轮摘要\n3. 忽略");
  text = memory->Context(c, "s", 0);
  ASSERT_TRUE(text);
  ASSERT_EQ(model->prompts.size(), 1u);
  EXPECT_NE(model->prompts[0].find("1.\n<conversation>\n用户: 问题0\n助手: 回答0\n</conversation>\n"),
            std::string::npos);
  // The summary shows twice because it is stored on both entries of the round, and each old entry
  // gives a line.
  EXPECT_TRUE(text->starts_with("对话记忆:\n历史摘要:\n- 首轮摘要\n- 首轮摘要\n\n最近对话:\n用户: 问题1\n")) << *text;
  // Summaries are stored: the round is not sent again.
  ASSERT_TRUE(memory->Context(c, "s", 0));
  EXPECT_EQ(model->prompts.size(), 1u);

  // A malformed answer leaves the old part out.
  Fill("s2", "u", 7);
  model->answer = std::string("no numbered line");
  text = memory->Context(c, "s2", 0);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("对话记忆:\n最近对话:\n")) << *text;
}

// A long session is not read whole for each question: the recent window and
// the oldest 64 entries, whose summaries lead the old part.
TEST_F(MemoryTest, ALongSessionIsReadOnlyAtItsTwoEnds) {
  Fill("s", "u", 60);
  Fill("other", "u", 1);
  // Short summaries, so the budget would show every one of them.
  ASSERT_TRUE(tdb->db().Exec(c, "UPDATE onl_conversation_memory SET summary = 'r' || substr(content, 3)"));
  // substr from position 3 drops the two characters 问题 or 回答, so pair 0 is summarized as r0 on
  // both its entries.
  auto text = memory->Context(c, "s", 0);
  ASSERT_TRUE(text);
  EXPECT_TRUE(model->prompts.empty());
  EXPECT_TRUE(text->starts_with("对话记忆:\n历史摘要:\n- r0\n- r0\n- r1\n")) << *text;
  // Of 120 entries the oldest 64 are pairs 0 to 31 and the recent 12 are pairs 54 to 59. Pairs 32
  // to 53 appear in neither part.
  EXPECT_NE(text->find("- r31\n- r31\n\n最近对话:\n用户: 问题54\n助手: 回答54\n"), std::string::npos) << *text;
  EXPECT_EQ(text->find("- r32"), std::string::npos) << *text;
  EXPECT_TRUE(text->ends_with("用户: 问题59\n助手: 回答59\n\n")) << *text;
  // Where the two ends meet, no entry is taken twice.
  Fill("t", "u", 10);
  text = memory->Context(c, "t", 0);
  ASSERT_TRUE(text);
  // Ten pairs are 20 entries: 12 recent ones (pairs 4 to 9) leave 8 old ones, so exactly rounds 0
  // to 3 go to the model, numbered 1 to 4.
  ASSERT_EQ(model->prompts.size(), 1u);
  EXPECT_NE(model->prompts[0].find("1.\n<conversation>\n用户: 问题0\n"), std::string::npos) << model->prompts[0];
  EXPECT_TRUE(model->prompts[0].ends_with("4.\n<conversation>\n用户: 问题3\n助手: 回答3\n</conversation>\n"))
      << model->prompts[0];
  EXPECT_NE(text->find("最近对话:\n用户: 问题4\n"), std::string::npos) << *text;
}

// The older entries are read by their summaries; an entry whose stored
// summary is blank is still summarized from its text, and where the oldest
// entries reach into the recent window none is shown twice.
TEST_F(MemoryTest, OlderEntriesAreReadByTheirSummaries) {
  Fill("b", "u", 7);
  ASSERT_TRUE(tdb->db().Exec(c, "UPDATE onl_conversation_memory SET summary = ' \t\n' WHERE content = '问题0'"));
  model->answer = std::string("1. 首轮摘要");
  auto text = memory->Context(c, "b", 0);
  ASSERT_TRUE(text);
  ASSERT_EQ(model->prompts.size(), 1u);
  EXPECT_NE(model->prompts[0].find("1.\n<conversation>\n用户: 问题0\n助手: 回答0\n</conversation>\n"), std::string::npos)
      << model->prompts[0];
  EXPECT_TRUE(text->starts_with("对话记忆:\n历史摘要:\n- 首轮摘要\n- 首轮摘要\n\n最近对话:\n用户: 问题1\n")) << *text;

  // 35 pairs are 70 entries. The oldest 64 end with pair 31 while the recent window starts at pair
  // 29, so pairs 29 to 31 are in both reads and must show only as dialogue.
  Fill("m", "u", 35);
  ASSERT_TRUE(tdb->db().Exec(c, "UPDATE onl_conversation_memory SET summary = 'r' || substr(content, 3) WHERE session_id = 'm'"));
  text = memory->Context(c, "m", 0);
  ASSERT_TRUE(text);
  // Still the one prompt of session "b": stored summaries cover the old part of "m".
  EXPECT_EQ(model->prompts.size(), 1u);
  EXPECT_TRUE(text->starts_with("对话记忆:\n历史摘要:\n- r0\n- r0\n- r1\n")) << *text;
  EXPECT_NE(text->find("- r28\n- r28\n\n最近对话:\n用户: 问题29\n"), std::string::npos) << *text;
  EXPECT_EQ(text->find("- r29"), std::string::npos) << *text;
}

TEST_F(MemoryTest, TokenBudgetCuts) {
  const std::string cjk = [] {
    std::string s;
    for (int i = 0; i < 1500; ++i) s += "数";
    return s;
  }();
  const std::string cut = truncateToTokens(cjk, 1200);
  // Each of these characters counts as one token and takes three UTF-8 bytes, so a budget of 1200
  // keeps 3600 bytes. The notice comes on top of the budget.
  EXPECT_EQ(cut, cjk.substr(0, 1200 * 3) + "\n…（记忆上下文已按 token 预算截断）");
  // ASCII counts about four characters to a token, rounded down: 4803 / 4 gives 1200 and fits,
  // 4804 / 4 gives 1201 and is cut.
  EXPECT_EQ(truncateToTokens(std::string(4803, 'a'), 1200), std::string(4803, 'a'));
  EXPECT_EQ(truncateToTokens(std::string(4804, 'a'), 1200), std::string(4803, 'a') + "\n…（记忆上下文已按 token 预算截断）");
  EXPECT_EQ(truncateToTokens("x", 0), "");
  // Full-width and ASCII separators are both read, order does not matter, and the later of two
  // lines for round 1 wins.
  auto parsed = parseRoundSummaries("2：乙\n1. 甲\n1: 甲二", 2);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (std::map<int, std::string>{{1, "甲二"}, {2, "乙"}}));
}

TEST_F(MemoryTest, UsersSeeTheirOwnEntries) {
  Fill("shared", "alice", 1);
  Fill("shared", "bob", 2);
  auto alice = memory->List(c, "shared", "alice", 0);
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->size(), 2u);
  // An empty user lifts the filter: 2 entries of alice and 4 of bob.
  auto everyone = memory->List(c, "shared", "", 0);
  ASSERT_TRUE(everyone);
  EXPECT_EQ(everyone->size(), 6u);
  auto sessions = memory->ListSessions(c, "bob");
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].MessageCount, 4);
  auto cleared = memory->Clear(c, "shared", "alice");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 2);
  EXPECT_EQ(memory->List(c, "shared", "", 0)->size(), 4u);
  // Four entries still stand here, and a retention of 0 days deletes none of them.
  auto cleaned = memory->Cleanup(c, 0);
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(*cleaned, 0);
}

TEST_F(MemoryTest, ARoundIsWrittenAsQuestionThenAnswer) {
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(memory->AppendRound(c, "r", "u", "问题" + std::to_string(i), "回答 order_items " + std::to_string(i)));
  auto list = memory->List(c, "r", "u", 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 40u);
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& e = (*list)[i];
    EXPECT_EQ(e.Role, i % 2 == 0 ? "user" : "assistant") << i;
    EXPECT_EQ(e.Content, (i % 2 == 0 ? "问题" : "回答 order_items ") + std::to_string(i / 2)) << i;
    EXPECT_EQ(e.Entities, i % 2 == 0 ? "[]" : R"(["order_items"])") << i;
    // Strict order matters across rounds too: equal times would leave the order of a question and
    // its answer to the id.
    if (i > 0) {
      EXPECT_LT((*list)[i - 1].CreatedAt, e.CreatedAt) << i;
    }
  }
  auto text = memory->Context(c, "r", 0);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("用户: 问题19\n助手: 回答 order_items 19\n\n")) << *text;
  auto sessions = memory->ListSessions(c, "");
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].SessionID, "r");
}

// Both ends of a session are read from the index, without sorting the
// session's entries.
TEST_F(MemoryTest, SessionEndsAreReadInIndexOrder) {
  // A transaction's connection has the schema the migration left (a plan
  // alone does not reload it).
  auto tx = tdb->db().Begin(c);
  ASSERT_TRUE(tx);
  for (const char* order : {"created_at DESC, id DESC", "created_at ASC, id ASC"}) {
    auto plan = tx->Query(c, std::string("EXPLAIN QUERY PLAN SELECT id, role, content, summary FROM "
                                         "onl_conversation_memory WHERE session_id = ? ORDER BY ") +
                                 order + " LIMIT 12",
                          {std::string("s")});
    ASSERT_TRUE(plan);
    std::string steps;
    // Column 3 of SQLite's EXPLAIN QUERY PLAN holds the step's description.
    for (const db::Row& r : *plan) steps += db::ToText(r[3]).value_or("") + "\n";
    EXPECT_NE(steps.find("USING INDEX idx_mem_session_time_id"), std::string::npos) << steps;
    // SQLite reports a separate sort step as a temporary B-tree, so its absence shows that the
    // index alone gives the order in both directions.
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
  }
}

// The table, its (session, time, id) index and a round's single write on
// every database.
class MemoryDialectTest : public vantri::testing::DialectTest {};

TEST_P(MemoryDialectTest, RoundsAreReadBackInOrder) {
  auto model = std::make_shared<ScriptedLLM>();
  auto memory = NewConversationMemory(db, model, log::Logger());
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(memory->AppendRound(ctx, "s", "u", "问题" + std::to_string(i), "回答" + std::to_string(i)));
  // Eight rounds are 16 entries, so rounds 0 and 1 are old. The default answer "ok" has no
  // numbered line, which leaves the summary part out and makes the whole text predictable.
  auto text = memory->Context(ctx, "s", 0);
  ASSERT_TRUE(text) << ErrorText(text.error());
  std::string want = "对话记忆:\n最近对话:\n";
  for (int i = 2; i < 8; ++i) want += "用户: 问题" + std::to_string(i) + "\n助手: 回答" + std::to_string(i) + "\n";
  EXPECT_EQ(*text, want + "\n");
  auto list = memory->List(ctx, "s", "u", 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 16u);
  for (size_t i = 0; i < list->size(); ++i) EXPECT_EQ((*list)[i].Role, i % 2 == 0 ? "user" : "assistant") << i;
}

VT_INSTANTIATE_DIALECTS(MemoryDialectTest);

}  // namespace
}  // namespace vantri::ostrel::nlq
