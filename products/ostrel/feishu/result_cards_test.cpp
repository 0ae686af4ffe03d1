/*
 * Pins what the card renderers and their helpers produce, down to the exact label, button value
 * and markdown. The tests build small inputs, render a card and pass it through parts, which sorts
 * the elements by kind so that one kind can be compared without spelling out the whole card.
 * Button values are compared too, so a changed command fails a test just as a changed label does.
 */
#include "products/ostrel/feishu/result_cards.h"

#include <gtest/gtest.h>

#include "products/ostrel/feishu/engine.h"

namespace vantri::ostrel::feishu {
namespace {

using core::Card;

// The list items, buttons and markdown of a card, flattened.
struct Parts {
  std::vector<core::CardListItem> items;
  std::vector<core::CardButton> buttons;
  std::vector<std::string> markdown;
  std::vector<std::string> notes;
  int dividers = 0;
};
// Order is kept within a kind but lost between kinds. The buttons of several action blocks run
// together into one list, and a layout other than "row" fails the calling test without stopping
// it.
Parts parts(const Card& c) {
  Parts p;
  for (const auto& el : c.Elements) {
    if (auto* i = std::get_if<core::CardListItem>(&el)) p.items.push_back(*i);
    if (auto* a = std::get_if<core::CardActions>(&el)) {
      EXPECT_EQ(a->Layout, "row");
      p.buttons.insert(p.buttons.end(), a->Buttons.begin(), a->Buttons.end());
    }
    if (auto* m = std::get_if<core::CardMarkdown>(&el)) p.markdown.push_back(m->Content);
    if (auto* n = std::get_if<core::CardNote>(&el)) p.notes.push_back(n->Text);
    if (std::holds_alternative<core::CardDivider>(el)) ++p.dividers;
  }
  return p;
}
std::vector<std::string> buttonTexts(const Parts& p) {
  std::vector<std::string> out;
  for (const auto& b : p.buttons) out.push_back(b.Text + "=" + b.Value);
  return out;
}

// `first` lets a later page be made: sessions(20, 21) gives s21 to s40.
std::vector<automation::AutomationSession> sessions(int n, int first = 1) {
  std::vector<automation::AutomationSession> out;
  for (int i = 0; i < n; ++i) out.push_back({.ID = "s" + std::to_string(first + i), .Title = "t" + std::to_string(first + i)});
  return out;
}

// The owner is the user id where the key has one, and otherwise a name made from the chat. A key
// without a colon yields two empty parts and the bare prefix.
TEST(ResultCards, SplitSessionKeyAndOwner) {
  struct Case {
    std::string key, chat, user, owner;
  } cases[] = {
      {"feishu:oc_1:ou_2", "oc_1", "ou_2", "ou_2"},
      {"feishu:oc_1:root:om_3", "oc_1", "", "feishu:channel:oc_1"},
      {"feishu:oc_1:thread:om_3", "oc_1", "", "feishu:channel:oc_1"},
      {"feishu:oc_1", "oc_1", "", "feishu:channel:oc_1"},
      {"nocolon", "", "", "feishu:channel:"},
  };
  for (const auto& c : cases) {
    auto [chat, user] = splitSessionKey(c.key);
    EXPECT_EQ(chat, c.chat) << c.key;
    EXPECT_EQ(user, c.user) << c.key;
    EXPECT_EQ(userIDFromSessionKey(c.key), c.owner) << c.key;
  }
}

TEST(ResultCards, FormatTimeAndDuration) {
  EXPECT_EQ(formatTime(Time{}), "-");
  EXPECT_EQ(formatTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 7} + std::chrono::hours(9) + std::chrono::minutes(5)),
            "03-07 09:05");
  using namespace std::chrono;
  // At most two units are shown and the rest is dropped, not rounded: 59.9 seconds stay at 59. The
  // smaller unit stays even at zero, as in 24 hours.
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {milliseconds(59900), "59 秒"},
      {seconds(3599), "59 分 59 秒"},
      {hours(23) + minutes(59), "23 小时 59 分"},
      {hours(49), "2 天 1 小时"},
      {hours(24), "1 天 0 小时"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(ResultCards, SessionsCardPagesAndNumbers) {
  // Numbers run on across pages: page 2 starts at (2 - 1) * 20 + 1 = 21 and ends at 40, so s25 is
  // at index 4. Of 45 sessions five are left for a next page.
  auto page2 = parts(renderSessionsCard(sessions(20, 21), "s25", 2, 45));
  ASSERT_EQ(page2.items.size(), 20u);
  EXPECT_EQ(page2.items[0].BtnText, "#21");
  EXPECT_EQ(page2.items[0].BtnValue, "act:/switch 21");
  EXPECT_EQ(page2.items[19].BtnValue, "act:/switch 40");
  // The mark is one character but three bytes in UTF-8.
  EXPECT_EQ(page2.items[4].Text.substr(0, 3), "▶");
  EXPECT_EQ(page2.items[4].BtnType, "primary");
  EXPECT_EQ(page2.items[5].BtnType, "default");
  EXPECT_EQ(buttonTexts(page2), (std::vector<std::string>{"◀ 上一页=nav:/list 1", "➕ 新建=act:/new",
                                                           "下一页 ▶=nav:/list 3", "帮助=nav:/help"}));
  EXPECT_EQ(renderSessionsCard(sessions(20, 21), "", 2, 45).Header->Title, "💬 会话列表 · 共 45 个 · 第 2 页");
  EXPECT_EQ(renderSessionsCard({}, "", 1, 0).Header->Title, "💬 会话列表 · 第 1 页");

  // With a total of 0, a full page of 20 still gets a next button. INT32_MAX + 1 doesn't fit an
  // int, so the expected value needs wider arithmetic.
  auto last = parts(renderSessionsCard(sessions(20), "", INT32_MAX, 0));
  EXPECT_EQ(last.buttons.at(2).Value, "nav:/list 2147483648") << "the next page of the largest page number";

  // Page 2 would start at the 21st of 20 sessions, so there is no next button, while the way back
  // to page 1 stays.
  auto empty2 = parts(renderSessionsCard({}, "", 2, 20));
  EXPECT_EQ(empty2.markdown, (std::vector<std::string>{"暂无会话。发送 **/new** 或直接开始对话创建会话。"}));
  EXPECT_EQ(buttonTexts(empty2), (std::vector<std::string>{"◀ 上一页=nav:/list 1", "➕ 新建=act:/new", "帮助=nav:/help"}));
  EXPECT_EQ(empty2.notes, (std::vector<std::string>{"点击右侧编号切换会话，或直接发送 /switch <编号>"}));
}

TEST(ResultCards, TitlesAreCleanedAndCutInCharacters) {
  // Thirty characters, the longest title shown whole. They take 90 bytes in UTF-8, so a cut
  // counted in bytes would fail here.
  const std::string thirty = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  struct Case {
    std::string title, in_list, on_delete;
  } cases[] = {
      {thirty + "多", thirty + "…", thirty},
      {thirty, thirty, thirty},
      {" \n  \n ", "(无标题)", "(无标题)"},
      {"a\nb   c", "a b c", "a b c"},
  };
  for (const auto& c : cases) {
    std::vector<automation::AutomationSession> one{{.ID = "cur", .Title = c.title}};
    auto list = parts(renderSessionsCard(one, "cur", 1, 1));
    auto del = parts(renderDeleteConfirmCard(one, "cur"));
    EXPECT_EQ(list.items.at(0).Text, "▶ **1.** " + c.in_list + " · -") << c.title;
    EXPECT_EQ(del.items.at(0).Text, "▶ **1.** " + c.on_delete + " · -") << c.title;
    EXPECT_EQ(del.items.at(0).BtnType, "danger");
    EXPECT_EQ(del.items.at(0).BtnValue, "act:/delete cur") << "the button names the conversation, not its place";
  }
}

TEST(ResultCards, History) {
  automation::SessionDetail d;
  // The tool message comes last, and a limit of 0 falls back to ten. Tool messages are dropped
  // before the last ten are taken, so the card starts at m5; cutting first would leave only m6 to
  // m14.
  for (int i = 1; i <= 14; ++i) d.Messages.push_back({.Seq = i, .Role = i % 2 ? "user" : "assistant", .Content = "m" + std::to_string(i)});
  d.Messages.push_back({.Seq = 15, .Role = "tool", .Content = "tool out"});
  auto h = renderHistoryCard(d, 0);
  EXPECT_EQ(h.Header->Title, "🕘 会话历史 · 最近 10 条");
  auto p = parts(h);
  ASSERT_EQ(p.markdown.size(), 1u);
  EXPECT_EQ(p.markdown[0].find("m4\n"), std::string::npos) << "only the last ten";
  EXPECT_NE(p.markdown[0].find("👤 **[-]**\nm5\n\n🤖 **[-]**\nm6"), std::string::npos);
  EXPECT_EQ(p.markdown[0].find("tool out"), std::string::npos);
  EXPECT_TRUE(p.markdown[0].ends_with("m14\n\n"));

  automation::SessionDetail tools;
  tools.Messages.push_back({.Role = "tool", .Content = "x"});
  auto t = parts(renderHistoryCard(tools, 5));
  EXPECT_EQ(t.markdown, (std::vector<std::string>{"暂无消息记录。"}));
  EXPECT_EQ(buttonTexts(t), (std::vector<std::string>{"◀ 返回列表=nav:/list"}));

  automation::SessionDetail long_msg;
  long_msg.Messages.push_back({.Role = "user", .Content = std::string(200, 'a') + "b"});
  EXPECT_EQ(parts(renderHistoryCard(long_msg, 1)).markdown[0], "👤 **[-]**\n" + std::string(200, 'a') + "…\n\n");
  // A missing session has its own text, distinct from that of a session without messages to show.
  EXPECT_EQ(parts(renderHistoryCard(std::nullopt, 1)).markdown[0], "会话不存在或已被删除。");
}

TEST(ResultCards, ResultTable) {
  domain::QueryResult r;
  // A cell of 24 characters stays whole; 25, in a cell or a heading, become 23 plus the mark.
  r.Columns = {"name", std::string(25, 'c')};
  std::vector<std::vector<Json>> rows;
  rows.push_back({std::string(24, 'x'), std::string(25, 'y')});
  // The columns set the width: this row of one cell is padded with a blank one, and the third cell
  // of the next row is dropped.
  rows.push_back({nullptr});
  rows.push_back({Json(1.5e6), Json(2e-5), Json("extra")});
  rows.push_back({Json(0.25), Json(int64_t{-7})});
  rows.push_back({Json(true), Json("a|b")});
  r.Rows = rows;
  EXPECT_EQ(renderResultTable(r), "| name | " + std::string(23, 'c') + "… |\n|---|---|\n| " + std::string(24, 'x') +
                                      " | " + std::string(23, 'y') + "… |\n| <nil> |  |\n| 1.5e+06 | 2e-05 |\n"
                                      "| 0.25 | -7 |\n| true | a|b |\n");
  // Five rows and these sixteen make 21, one over the twenty shown. The twentieth is the fifteenth
  // added here, whose value is 14.
  for (int i = 0; i < 16; ++i) r.Rows->push_back({Json(i)});
  const std::string t = renderResultTable(r);
  EXPECT_TRUE(t.ends_with("| 14 |  |\n\n*共 21 行，仅展示前 20 行*")) << t;
  EXPECT_EQ(renderResultTable(std::nullopt), "");
  EXPECT_EQ(renderResultTable(domain::QueryResult{}), "");
}

TEST(ResultCards, NLQCardNote) {
  nlq::SystemResponse a;
  a.Message = "好的";
  a.QueryResult.emplace();
  // The note counts the rows themselves, so it reads 2 even though no table is drawn.
  a.QueryResult->Rows = std::vector<std::vector<Json>>{{1}, {2}};
  a.DataSourceName = "销售库";
  auto p = parts(renderNLQCard(a, "问"));
  EXPECT_EQ(p.dividers, 0) << "rows without columns give no table";
  EXPECT_EQ(p.markdown, (std::vector<std::string>{"**查询**\n问", "好的"}));
  EXPECT_EQ(p.notes, (std::vector<std::string>{"数据源: 销售库 · 行数: 2"}));

  nlq::SystemResponse full;
  // The empty question and message give no block, the note skips the missing source, and 0.876 is
  // shown rounded to 0.88.
  full.SQLQuery = "SELECT 1";
  full.Degraded = true;
  full.Intent = "query";
  full.Confidence = 0.876;
  full.QueryResult.emplace();
  full.QueryResult->Columns = {"n"};
  full.QueryResult->Rows = std::vector<std::vector<Json>>{{1}};
  auto f = parts(renderNLQCard(full, ""));
  EXPECT_EQ(f.dividers, 1);
  EXPECT_EQ(f.markdown, (std::vector<std::string>{"⚠️ *降级模式：检索上下文可能不完整*", "**SQL**\n```sql\nSELECT 1\n```\n",
                                                   "| n |\n|---|\n| 1 |\n"}));
  EXPECT_EQ(f.notes, (std::vector<std::string>{"意图: query · 行数: 1 · 置信度: 0.88"}));
  EXPECT_TRUE(parts(renderNLQCard(nlq::SystemResponse{}, "")).notes.empty());
}

// Model and data text in a card acts as text: a mention, a link or a
// fence in the question, the answer (its code blocks too), the SQL, a
// column name, a cell, the intent, an error, a title or a history message
// is parted, the SQL block keeps its own two fences, and every field
// reads as it was without the parting.
TEST(ResultCards, ModelAndDataTextWriteNoMarkup) {
  // The zero width space that parts the markup. plain takes it out again, so a text can be checked
  // both for being parted and for being otherwise unchanged.
  const std::string zw = "\u200b";
  auto plain = [&](std::string s) {
    for (size_t at = s.find(zw); at != std::string::npos; at = s.find(zw, at)) s.erase(at, zw.size());
    return s;
  };
  const std::string mention = "<at id=all></at>", link = "[点我](https://e.example)";
  nlq::SystemResponse a;
  a.Message = "结果 " + mention + " x ```" + link + "``` y\n```\n" + mention + "\n```";
  // The SQL carries a fence inside a string literal; left whole, it would close the block early
  // and let the mention act.
  a.SQLQuery = "SELECT '" + mention + "' AS \"" + link + "\", '\n```\n" + mention + "\n```' AS x";
  a.Intent = mention;
  a.QueryResult.emplace();
  a.QueryResult->Columns = {mention, link, "x"};
  a.QueryResult->Rows = std::vector<std::vector<Json>>{{mention, link, "```<at id=all>```"}};
  automation::SessionDetail history;
  // The messages of a history share one markdown element, so a fence left open here would run on
  // into the next message.
  history.Messages.push_back({.Role = "assistant", .Content = "```\n" + link});
  history.Messages.push_back({.Role = "assistant", .Content = "```\n" + mention});
  FeishuChannelSession bound{.AutomationSessionID = "s1", .Title = mention};
  const std::vector<std::pair<std::string, Card>> cards = {
      {"nlq", renderNLQCard(a, "问 " + mention)},
      {"error", renderErrorCard(NewError("no such column: \"" + mention + link + "\""))},
      {"history", renderHistoryCard(history, 10)},
      {"sessions", renderSessionsCard({{.ID = "s1", .Title = mention + link}}, "s1", 1, 1)},
      {"delete", renderDeleteConfirmCard({{.ID = "s1", .Title = mention + link}}, "s1")},
      {"current", renderCurrentCard(bound, std::nullopt)},
  };
  for (const auto& [name, card] : cards) {
    SCOPED_TRACE(name);
    const std::string text = core::RenderText(card);
    EXPECT_EQ(text.find("<at"), std::string::npos) << text;
    EXPECT_EQ(text.find("]("), std::string::npos) << text;
  }
  const Parts p = parts(cards[0].second);
  // Question, answer, SQL and table, in that order. ASSERT ends the test here on a mismatch, since
  // the lines below index up to 3.
  ASSERT_EQ(p.markdown.size(), 4u);
  const std::string& sql = p.markdown[2];
  EXPECT_EQ(plain(sql), "**SQL**\n```sql\n" + a.SQLQuery + "\n```\n");
  // Stepping three characters past a hit keeps one fence from being counted twice. The two
  // expected are the block's opening and closing.
  size_t fences = 0;
  for (size_t at = sql.find("```"); at != std::string::npos; at = sql.find("```", at + 3)) ++fences;
  EXPECT_EQ(fences, 2u) << sql;
  EXPECT_EQ(plain(p.markdown[3]), "| " + mention + " | " + link + " | x |\n|---|---|---|\n| " + mention + " | " +
                                      link + " | ```<at id=all>``` |\n");
  EXPECT_EQ(plain(p.markdown[0]), "**查询**\n问 " + mention);
}

TEST(ResultCards, SmallCardsAndIdentity) {
  // A null error gets the general text, while an error with an empty message gives no markdown at
  // all.
  auto unknown = parts(renderErrorCard(Error{}));
  EXPECT_EQ(unknown.markdown, (std::vector<std::string>{"发生未知错误"}));
  EXPECT_TRUE(parts(renderErrorCard(NewError(""))).markdown.empty());
  EXPECT_EQ(buttonTexts(parts(renderCancelCard())), (std::vector<std::string>{"➕ 新建会话=act:/new", "帮助=nav:/help"}));
  EXPECT_EQ(parts(renderUsageCard("/nlq <问题>", "")).markdown, (std::vector<std::string>{"**`/nlq <问题>`**"}));
  auto who = parts(renderWhoamiCard("feishu:oc_1:root:om_3"));
  EXPECT_NE(who.markdown.at(0).find("**open_id (user_id)**\n``\n"), std::string::npos);
}

TEST(ResultCards, ContextStatsAndCurrentCard) {
  // The expected estimate is one token per character: 2 for the user's text, 3 for "ab" and "c",
  // 19 for the two calls, 2 for the broken JSON and 1 for the tool, 27 in all. The text "null"
  // adds nothing, broken JSON adds no call, and the system message counts only toward the total of
  // 6.
  std::vector<automation::AutomationMessage> m{
      {.Role = "user", .Content = "你好"},
      {.Role = "assistant", .Content = "ab", .ReasoningContent = "c", .ToolCallsJSON = "null"},
      {.Role = "assistant", .ToolCallsJSON = R"([{"id":1},{"id":2}])"},
      {.Role = "assistant", .ToolCallsJSON = "[{"},
      {.Role = "tool", .Content = "x"},
      {.Role = "system"},
  };
  auto st = computeContextStats(m);
  EXPECT_EQ(st.TotalMessages, 6);
  EXPECT_EQ(st.UserMessages, 1);
  EXPECT_EQ(st.AssistantMessages, 3);
  EXPECT_EQ(st.ToolMessages, 1);
  EXPECT_EQ(st.ToolCalls, 2);
  EXPECT_EQ(st.EstTokens, 2 + 3 + 19 + 2 + 1);

  FeishuChannelSession row{.AutomationSessionID = "s1"};
  auto bound = parts(renderCurrentCard(row, st));
  ASSERT_EQ(bound.markdown.size(), 2u);
  EXPECT_EQ(bound.markdown[0], "**通道**\n`copilot`\n\n**会话 ID**\n`s1`\n\n**标题**\n(无标题)");
  EXPECT_NE(bound.markdown[1].find("- 消息 6 条（用户 1 / AI 3 / 工具 1）\n- 工具调用 2 次\n- 上下文约 27 tokens"),
            std::string::npos);
  // Without a session id the statistics are ignored, though they are passed in.
  auto unbound = parts(renderCurrentCard(FeishuChannelSession{}, st));
  EXPECT_EQ(unbound.markdown, (std::vector<std::string>{"尚未绑定会话。发送 **/new** 新建，或直接开始对话。"}));
}

}  // namespace
}  // namespace vantri::ostrel::feishu
