/*
 * Builds the cards that answer chat commands: help, conversation lists, history, query results,
 * errors and the current binding. The render functions keep no state: each turns its arguments
 * into a finished card, and button actions are plain strings such as "act:/switch 3". Titles,
 * messages, query values and error texts are neutralized before they enter Markdown, so that they
 * show as text and don't form markup. Small helpers shared by the cards shorten titles, format
 * times and cells and split session keys.
 */
#include "products/ostrel/feishu/result_cards.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "products/ostrel/feishu/markdown.h"

namespace vantri::ostrel::feishu {

using core::Card;
using core::DefaultBtn;
using core::NewCard;
using core::PrimaryBtn;

namespace {

// The length of the Unicode white space at s[i], 0 when there is none.
size_t spaceAt(std::string_view s, size_t i) {
  // A malformed byte decodes to length 0 and so counts as part of a word, not as space.
  uint32_t cp = 0;
  const size_t n = text::DecodeUtf8(s, i, cp);
  return n > 0 && text::IsUnicodeSpace(cp) ? n : 0;
}

}  // namespace

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    // Skips the space before a word. After the last word this may reach the end, and then j == i
    // and no empty field is added: " a  b " gives "a" and "b".
    while (i < s.size()) {
      const size_t n = spaceAt(s, i);
      if (n == 0) break;
      i += n;
    }
    size_t j = i;
    while (j < s.size() && spaceAt(s, j) == 0) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

namespace {

core::CardButton backButton() { return DefaultBtn("◀ 返回列表", "nav:/list"); }

// The title is neutralized here, so callers pass it raw and already shortened. Neutralizing it
// before the cut would make added characters count toward the length.
std::string sessionItemText(std::string_view marker, int64_t n, std::string_view title, Time t) {
  return fmt::format("{} **{}.** {} · {}", marker, n, neutralizeCardText(title), formatTime(t));
}

}  // namespace

// UTC, without the year: 2024-03-05 14:07:09 gives "03-05 14:07". A default time counts as not set
// and gives "-".
std::string formatTime(Time t) {
  if (t == Time{}) return "-";
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:02}-{:02} {:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// The part before the first colon is dropped: "x:oc_1:ou_2" gives {"oc_1", "ou_2"}, and "x:oc_1"
// gives an empty user. A key without a colon gives two empty strings.
std::pair<std::string, std::string> splitSessionKey(std::string_view key) {
  const size_t a = key.find(':');
  if (a == std::string_view::npos) return {"", ""};
  const size_t b = key.find(':', a + 1);
  if (b == std::string_view::npos) return {std::string(key.substr(a + 1)), ""};
  std::string chat(key.substr(a + 1, b - a - 1));
  std::string_view user = key.substr(b + 1);
  // Such a key names a thread rather than a person, so "x:oc_1:root:m1" has no user.
  if (user.starts_with("root:") || user.starts_with("thread:")) return {chat, ""};
  return {chat, std::string(user)};
}

// Counts code points, not bytes, so a Chinese character is never cut in half. The ellipsis comes
// on top of n: a cut to 30 gives up to 31.
std::string cutCodePoints(std::string_view s, size_t n, bool ellipsis) {
  if (text::CodePointCount(s) <= n) return std::string(s);
  std::string out(text::FirstCodePoints(s, n));
  if (ellipsis) out += "…";
  return out;
}

// Runs of white space, line breaks included, become one blank, which keeps a title on its list
// line: "a\n  b" gives "a b". A title of nothing but space gets the placeholder.
std::string cleanTitle(std::string_view title) {
  std::string joined = text::Join(splitFields(title), " ");
  return joined.empty() ? "(无标题)" : joined;
}

std::string formatCellValue(const Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Unsigned values are read as such, since those above the int64 maximum would come out negative.
  if (v.is_number_integer()) return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Handled first, as to_chars would write these in lower case and without the plus sign.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    const double mag = std::fabs(d);
    char buf[64];
    // Without a precision to_chars writes the shortest digits that read back as the same number.
    // The range picks the notation: 0.5 gives "0.5" and 250000.0 gives "250000", but 1234567.0
    // gives "1.234567e+06" and 0.00001 gives "1e-05".
    const auto fmt_kind = (mag == 0 || (mag >= 1e-4 && mag < 1e6)) ? std::chars_format::fixed : std::chars_format::scientific;
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, fmt_kind);
    if (ec != std::errc{}) return v.dump();
    return std::string(buf, end);
  }
  return v.dump();
}

core::CardButton helpButton() { return DefaultBtn("帮助", "nav:/help"); }

// The buttons can't supply an argument, so the rows for /switch and /name open a view instead of
// running the command.
Card renderHelpCard() {
  return NewCard()
      .Title("🤖 飞书对话引擎 · 指令帮助", "blue")
      .Markdown("**会话管理**")
      .ListItem("**/new** 新建会话", "➕", "act:/new")
      .ListItem("**/list** [页] 会话列表", "▶", "nav:/list")
      .ListItem("**/switch** <编号|ID|名称> 切换会话", "▶", "nav:/list")
      .ListItem("**/name** [编号] <名称> 重命名", "✏️", "nav:/current")
      .ListItem("**/delete** [编号] 删除会话", "🗑️", "cmd:/delete")
      .Divider()
      .Markdown("**对话通道**")
      .ListItem("**/nlq** <问题> 自然语言查数", "📊", "cmd:/nlq")
      .ListItem("**/copilot** 切回 Copilot 对话", "🤖", "cmd:/copilot")
      .ListItem("**/cancel** 取消当前处理", "⏹️", "cmd:/cancel")
      .Divider()
      .Markdown("**信息**")
      .ListItem("**/history** [n] 最近消息", "🕘", "nav:/history")
      .ListItem("**/current** 当前会话", "📌", "nav:/current")
      .ListItem("**/status** 引擎状态", "🟢", "nav:/status")
      .ListItem("**/whoami** 身份信息", "🪪", "nav:/whoami")
      .ListItem("**/help** 帮助", "❓", "nav:/help")
      .Note("也可直接输入指令文本（如 /list、/switch 3）；会话列表按更新时间倒序。")
      .Build();
}

// Takes one page of the list, with pages counted from 1. A total of zero or less leaves the count
// out of the title.
Card renderSessionsCard(const std::vector<automation::AutomationSession>& sessions, const std::string& current_id,
                        int page, int64_t total) {
  auto b = NewCard().Title(total > 0 ? fmt::format("💬 会话列表 · 共 {} 个 · 第 {} 页", total, page)
                                     : fmt::format("💬 会话列表 · 第 {} 页", page),
                           "turquoise");
  if (sessions.empty()) b.Markdown("暂无会话。发送 **/new** 或直接开始对话创建会话。");
  for (size_t i = 0; i < sessions.size(); ++i) {
    const auto& s = sessions[i];
    // Numbering runs on across pages: the first row of page 2 is kSessionPageSize + 1. The same
    // number is shown, put on the button and sent with /switch, so the three must stay equal.
    const int64_t n = int64_t{page - 1} * kSessionPageSize + static_cast<int64_t>(i) + 1;
    const bool current = s.ID == current_id;
    b.ListItemBtn(sessionItemText(current ? "▶" : "◻", n, cutCodePoints(cleanTitle(s.Title), 30, true), s.UpdatedAt),
                  fmt::format("#{}", n), current ? "primary" : "default", fmt::format("act:/switch {}", n));
  }
  std::vector<core::CardButton> buttons;
  if (page > 1) buttons.push_back(DefaultBtn("◀ 上一页", fmt::format("nav:/list {}", page - 1)));
  buttons.push_back(PrimaryBtn("➕ 新建", "act:/new"));
  // A full page is the only sign that more may follow. When the last page is exactly full, the
  // next one shows the empty-list text.
  if (sessions.size() == static_cast<size_t>(kSessionPageSize))
    buttons.push_back(DefaultBtn("下一页 ▶", fmt::format("nav:/list {}", int64_t{page} + 1)));
  buttons.push_back(helpButton());
  return b.Buttons(std::move(buttons)).Note("点击右侧编号切换会话，或直接发送 /switch <编号>").Build();
}

// A missing conversation and one without messages get different cards. A limit of zero or less
// means 10.
Card renderHistoryCard(const std::optional<automation::SessionDetail>& detail, int limit) {
  if (!detail) return NewCard().Title("🕘 会话历史", "turquoise").Markdown("会话不存在或已被删除。").Build();
  if (limit <= 0) limit = 10;
  // Pointers into detail, so no message is copied; they hold while detail is unchanged.
  std::vector<const automation::AutomationMessage*> kept;
  for (const auto& m : detail->Messages)
    if (m.Role != "tool") kept.push_back(&m);
  // Keeps the end of the list: with 12 messages and a limit of 10 the first two go. Tool messages
  // were left out before, so they don't use up the limit.
  if (kept.size() > static_cast<size_t>(limit)) kept.erase(kept.begin(), kept.end() - limit);
  if (kept.empty())
    return NewCard().Title("🕘 会话历史", "turquoise").Markdown("暂无消息记录。").Buttons({backButton()}).Build();
  std::string body;
  for (const auto* m : kept)
    body += fmt::format("{} **[{}]**\n{}\n\n", m->Role == "assistant" ? "🤖" : "👤", formatTime(m->CreatedAt),
                        neutralizeCardText(cutCodePoints(text::TrimSpace(m->Content), 200, true)));
  return NewCard()
      .Title(fmt::format("🕘 会话历史 · 最近 {} 条", kept.size()), "turquoise")
      .Markdown(std::move(body))
      .Buttons({backButton(), helpButton()})
      .Build();
}

// Gives a Markdown table, or empty text when there are no columns to head it.
std::string renderResultTable(const std::optional<domain::QueryResult>& result) {
  if (!result || result->Columns.empty()) return "";
  // Up to 24 code points stay whole; longer text becomes 23 and the ellipsis, so a cell's source
  // text is never wider than 24.
  auto cut = [](std::string_view s) {
    return text::CodePointCount(s) > 24 ? cutCodePoints(s, 23, false) + "…" : std::string(s);
  };
  // Names and values are data or model text: cut, then set as text (the
  // null's own "<nil>" stays as written).
  auto cell = [&](std::string_view s) { return neutralizeCardText(cut(s)); };
  const auto& cols = result->Columns;
  std::vector<std::string> head;
  for (const auto& c : cols) head.push_back(cell(c));
  std::string out = "| " + text::Join(head, " | ") + " |\n|";
  for (size_t i = 0; i < cols.size(); ++i) out += "---|";
  out += "\n";
  // Static, because the reference below must refer to a list that outlives the expression when the
  // result has no rows.
  static const std::vector<std::vector<Json>> kNoRows;
  const auto& rows = result->Rows ? *result->Rows : kNoRows;
  for (size_t r = 0; r < rows.size() && r < 20; ++r) {
    std::vector<std::string> cells;
    // Goes by the columns, not the row: a short row is filled up with empty cells and surplus
    // values are dropped, so every line matches the header.
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i >= rows[r].size()) cells.emplace_back();
      else cells.push_back(rows[r][i].is_null() ? formatCellValue(rows[r][i]) : cell(formatCellValue(rows[r][i])));
    }
    out += "| " + text::Join(cells, " | ") + " |\n";
  }
  if (rows.size() > 20) out += fmt::format("\n*共 {} 行，仅展示前 {} 行*", rows.size(), 20);
  return out;
}

Card renderNLQCard(const nlq::SystemResponse& answer, const std::string& question) {
  auto b = NewCard().Title("📊 NLQ 查数结果", "blue");
  if (!question.empty()) b.Markdown("**查询**\n" + neutralizeCardText(question));
  // The answer's own text: parted inside its code blocks too, since a
  // block this side sees need not be one on the card.
  b.Markdown(neutralizeCardMarkup(answer.Message, true));
  if (answer.Degraded) b.Markdown("⚠️ *降级模式：检索上下文可能不完整*");
  // The model's SQL can close no fence: no two backticks stay together.
  if (!answer.SQLQuery.empty()) b.Markdown("**SQL**\n```sql\n" + neutralizeCardText(answer.SQLQuery) + "\n```\n");
  if (answer.QueryResult && !answer.QueryResult->Columns.empty()) {
    b.Divider();
    b.Markdown(renderResultTable(answer.QueryResult));
  }
  std::vector<std::string> note;
  // A note is plain text on a card but not in the text form a chat falls
  // back to.
  if (!answer.DataSourceName.empty()) note.push_back("数据源: " + neutralizeCardText(answer.DataSourceName));
  if (!answer.Intent.empty()) note.push_back("意图: " + neutralizeCardText(answer.Intent));
  // The row count is given even when no table was drawn for lack of columns; a result without a
  // row list counts as 0.
  if (answer.QueryResult)
    note.push_back(fmt::format("行数: {}", answer.QueryResult->Rows ? answer.QueryResult->Rows->size() : 0));
  // Zero or less is taken as not given. 0.876 shows as 0.88.
  if (answer.Confidence > 0) note.push_back(fmt::format("置信度: {:.2f}", answer.Confidence));
  return b.Note(text::Join(note, " · ")).Buttons({helpButton()}).Build();
}

Card renderDeleteConfirmCard(const std::vector<automation::AutomationSession>& sessions, const std::string& current_id) {
  auto b = NewCard().Title("🗑️ 删除会话", "red");
  if (sessions.empty()) {
    b.Markdown("暂无会话可删除。");
  } else {
    b.Markdown("选择要删除的会话（删除后不可恢复）：");
    // Buttons name the conversation by id: a position could point elsewhere
    // once another conversation is updated before the press.
    for (size_t i = 0; i < sessions.size(); ++i) {
      const auto& s = sessions[i];
      // The number is only for reading here, as the button's action carries the id.
      const int64_t n = static_cast<int64_t>(i) + 1;
      b.ListItemBtn(sessionItemText(s.ID == current_id ? "▶" : "◻", n, cutCodePoints(cleanTitle(s.Title), 30, false),
                                    s.UpdatedAt),
                    "🗑️", "danger", "act:/delete " + s.ID);
    }
  }
  return b.Buttons({backButton(), helpButton()}).Note("也可发送 /delete <编号|ID|名称> 直接删除").Build();
}

// A null error is allowed and gives a general text instead of being dereferenced.
Card renderErrorCard(const Error& err) {
  // An error can quote the model's identifiers or a service's text.
  return NewCard()
      .Title("❌ 出错了", "red")
      .Markdown(err ? neutralizeCardText(err->Error()) : "发生未知错误")
      .Buttons({helpButton()})
      .Build();
}

// The title and body are set as given, so markup in the body takes effect.
Card renderSuccessCard(const std::string& title, const std::string& body) {
  return NewCard().Title(title, "green").Markdown(body).Buttons({DefaultBtn("会话列表", "nav:/list"), helpButton()}).Build();
}

Card renderCancelCard() {
  return NewCard()
      .Title("⏹️ 已取消", "orange")
      .Markdown("已取消当前处理中的任务。")
      .Buttons({PrimaryBtn("➕ 新建会话", "act:/new"), helpButton()})
      .Build();
}

Card renderUsageCard(const std::string& usage, const std::string& hint) {
  return NewCard().Title("💡 用法", "purple").Markdown("**`" + usage + "`**").Markdown(hint).Buttons({helpButton()}).Build();
}

// Messages of other roles count in the total only, so the three role counts may add up to less
// than it.
SessionContextStats computeContextStats(const std::vector<automation::AutomationMessage>& messages) {
  SessionContextStats st;
  st.TotalMessages = static_cast<int64_t>(messages.size());
  for (const auto& m : messages) {
    if (m.Role == "tool") ++st.ToolMessages;
    else if (m.Role == "user") ++st.UserMessages;
    else if (m.Role == "assistant") ++st.AssistantMessages;
    // The estimate takes one token per code point, for tool messages too. Content of 5, reasoning
    // of 3 and the tool calls text "[{}]" give 12 tokens and one call.
    st.EstTokens += static_cast<int64_t>(text::CodePointCount(m.Content) + text::CodePointCount(m.ReasoningContent));
    // The text "null" means no calls, so it adds no tokens either.
    if (m.ToolCallsJSON.empty() || m.ToolCallsJSON == "null") continue;
    st.EstTokens += static_cast<int64_t>(text::CodePointCount(m.ToolCallsJSON));
    auto parsed = json::Parse(m.ToolCallsJSON);
    // Text that is no JSON array adds no calls, though its length was already counted above.
    if (parsed && parsed->is_array()) st.ToolCalls += static_cast<int64_t>(parsed->size());
  }
  return st;
}

// A binding without a conversation id is treated like none: the card shows the hint, and stats are
// ignored even when given.
Card renderCurrentCard(const std::optional<FeishuChannelSession>& binding,
                       const std::optional<SessionContextStats>& stats) {
  auto b = NewCard().Title("📌 当前会话", "turquoise");
  if (binding && !binding->AutomationSessionID.empty()) {
    b.Markdown(fmt::format("**通道**\n`{}`\n\n**会话 ID**\n`{}`\n\n**标题**\n{}",
                           binding->Channel.empty() ? "copilot" : binding->Channel, binding->AutomationSessionID,
                           binding->Title.empty() ? "(无标题)" : neutralizeCardText(binding->Title)));
    if (stats)
      b.Markdown(fmt::format("\n**上下文统计**\n- 消息 {} 条（用户 {} / AI {} / 工具 {}）\n- 工具调用 {} 次\n- 上下文约 {} tokens",
                             stats->TotalMessages, stats->UserMessages, stats->AssistantMessages, stats->ToolMessages,
                             stats->ToolCalls, stats->EstTokens));
  } else {
    b.Markdown("尚未绑定会话。发送 **/new** 新建，或直接开始对话。");
  }
  return b.Buttons({PrimaryBtn("➕ 新建", "act:/new"), DefaultBtn("列表", "nav:/list"), helpButton()}).Build();
}

Card renderWhoamiCard(const std::string& session_key) {
  // Parts that the key lacks come back empty and are shown as empty, while the full key is printed
  // as it is.
  auto [chat, user] = splitSessionKey(session_key);
  return NewCard()
      .Title("🪪 身份信息", "indigo")
      .Markdown(fmt::format("**session_key**\n`{}`\n\n**chat_id**\n`{}`\n\n**open_id (user_id)**\n`{}`\n\n"
                            "*以上值用于 allow_from / allow_chat 配置*",
                            session_key, chat, user))
      .Buttons({helpButton()})
      .Build();
}

}  // namespace vantri::ostrel::feishu
