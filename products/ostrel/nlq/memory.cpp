/*
 * Keeps the questions and answers of chat sessions in one table and turns them into a bounded text
 * for the next prompt. Append and AppendRound write entries. Context reads both ends of a session,
 * has the LLM summarise older rounds that lack a summary, stores those summaries in the same table
 * and joins them with the latest entries. List, ListSessions and Clear work on stored entries with
 * an optional user filter, and the HTTP routes at the end derive that filter from the caller.
 * Without a database the operations return empty results, not errors.
 */
#include "products/ostrel/nlq/memory.h"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/llm/textgen.h"
#include "platform/model/json.h"
#include "platform/util/uuid.h"
#include "products/ostrel/nlq/textutil.h"

namespace vantri::ostrel::nlq {

namespace {

// Entries quoted word for word: six rounds when each question has its answer.
constexpr size_t kRecentWindow = 12;
// Older entries read per question: the oldest 32 rounds, whose one-line
// summaries (20 to 60 characters, shown once per entry) fill the default
// budget of the old part; later ones are cut from the prompt anyway.
constexpr size_t kOldWindow = 64;
// Rounds summarised in one LLM call; further ones wait for a later Context call on the session.
constexpr size_t kRoundsPerCall = 8;
// In tokens, and applied to the old and the recent part separately, so the whole text can hold
// about twice as much.
constexpr int kDefaultBudget = 1200;

// Reads and writes must both go through this, or entries stored under an empty session id would
// not be found again.
std::string sessionOrDefault(std::string s) { return s.empty() ? "default" : s; }
// An empty user or "anonymous" means no filter: List, ListSessions and Clear then cover the
// entries of all users. A caller who may see only their own entries must therefore never arrive
// here with either value.
bool filtersUser(const std::string& user) { return !user.empty() && user != "anonymous"; }
bool blank(const std::optional<std::string>& s) { return !s || text::TrimSpace(*s).empty(); }

// `entries` holds positions in the vector that was grouped, so that vector must keep its order and
// size while the rounds are in use.
struct memoryRound {
  std::vector<size_t> entries;
  std::string text;
  bool hasSummary = false;
};

// A user entry directly followed by an assistant entry forms one round; any other entry is a round
// of its own. For example user, user, assistant gives {0} and {1, 2}. One non-blank summary marks
// the whole round as summarised.
std::vector<memoryRound> groupMemoryRounds(const std::vector<ConversationMemoryEntry>& e) {
  std::vector<memoryRound> out;
  for (size_t i = 0; i < e.size(); ++i) {
    memoryRound r;
    if (e[i].Role == "user" && i + 1 < e.size() && e[i + 1].Role == "assistant") {
      r.entries = {i, i + 1};
      r.text = "用户: " + e[i].Content + "\n助手: " + e[i + 1].Content;
      ++i;
    } else {
      r.entries = {i};
      r.text = (e[i].Role == "assistant" ? "助手: " : "用户: ") + e[i].Content;
    }
    for (size_t k : r.entries)
      if (!blank(e[k].Summary)) r.hasSummary = true;
    out.push_back(std::move(r));
  }
  return out;
}

// Leaves out the heading of a blank part, and returns an empty string when both are blank so that
// the prompt gets no bare title.
std::string assembleMemoryContext(const std::string& old_text, const std::string& recent, int budget) {
  if (text::TrimSpace(old_text).empty() && text::TrimSpace(recent).empty()) return "";
  std::string out = "对话记忆:\n";
  if (!text::TrimSpace(old_text).empty()) out += "历史摘要:\n" + truncateToTokens(old_text, budget) + "\n";
  if (!text::TrimSpace(recent).empty()) out += "最近对话:\n" + truncateToTokens(recent, budget) + "\n";
  return out;
}

}  // namespace

// The composite index matches the session filter and the created_at, id order by which loadEntries
// and List read.
const db::Table<ConversationMemoryEntry>& DescribeTable(const ConversationMemoryEntry*) {
  using R = ConversationMemoryEntry;
  static const auto t = db::Table<R>(R::TableName())
                            .Column("id", &R::ID, {.type = "varchar(64)", .primary_key = true, .json = "id"})
                            .Column("user_id", &R::UserID,
                                    {.type = "varchar(255)", .not_null = true, .indexed = true, .json = "user_id"})
                            .Column("session_id", &R::SessionID,
                                    {.type = "varchar(255)", .not_null = true, .json = "session_id"})
                            .Column("role", &R::Role,
                                    {.type = "varchar(16)",
                                     .not_null = true,
                                     .check = "role IN ('user','assistant')",
                                     .json = "role"})
                            .Column("content", &R::Content, {.not_null = true, .json = "content"})
                            .Column("summary", &R::Summary, {.json = "summary", .omit_empty = true})
                            .Column("entities", &R::Entities, {.json = "entities", .omit_empty = true})
                            .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
                            .Index("idx_mem_session_time_id", {"session_id", "created_at", "id"});
  return t;
}

Json ToJson(const ConversationMemoryEntry& e) { return model::ColumnsToJson(e); }

Json ToJson(const MemorySessionSummary& s) {
  return Json{{"session_id", s.SessionID},
              {"user_id", s.UserID},
              {"message_count", s.MessageCount},
              {"last_activity", text::FormatRFC3339(s.LastActivity)}};
}

// Collects lower-case names joined by underscores first, then words with at least two capitals.
// Duplicates are dropped without regard to case, and the first spelling stays. "GMV of
// order_items, GrossMargin" gives order_items, GMV, GrossMargin.
std::vector<std::string> extractEntities(std::string_view content) {
  std::vector<std::string> out;
  if (text::TrimSpace(content).empty()) return out;
  static const re2::RE2 table(R"(\b([a-z][a-z0-9]*(?:_[a-z0-9]+)+)\b)");
  static const re2::RE2 metric(R"(\b([A-Z][a-zA-Z0-9]*[A-Z][a-zA-Z0-9]*)\b)");
  std::set<std::string> seen;
  for (const re2::RE2* p : {&table, &metric}) {
    re2::StringPiece in(content.data(), content.size());
    std::string m;
    while (re2::RE2::FindAndConsume(&in, *p, &m))
      if (seen.insert(text::ToLower(m)).second) out.push_back(m);
  }
  return out;
}

// Returns the text whole when tokenBudgetCut reports npos. Otherwise it keeps the part before the
// cut and adds a notice, which comes on top of the budget. A budget of zero or less gives an empty
// string.
std::string truncateToTokens(std::string_view s, int budget) {
  if (budget <= 0) return "";
  const size_t cut = tokenBudgetCut(s, budget);
  if (cut == std::string_view::npos) return std::string(s);
  return std::string(s.substr(0, cut)) + "\n…（记忆上下文已按 token 预算截断）";
}

// Reads numbered lines and drops those without a number, with a number outside 1 to `rounds`, or
// with a blank body; a repeated number keeps its last text. With two rounds, "1. A", "note" and
// "3. B" leave just {1: A}. A partial answer is accepted, and only one with no usable line is an
// error.
Result<std::map<int, std::string>> parseRoundSummaries(std::string_view answer, int rounds) {
  static const re2::RE2 line(R"(^(\d+)\s*[.、:：]\s*(.+)$)");
  std::map<int, std::string> out;
  for (const auto& raw : text::Split(answer, "\n")) {
    std::string l(text::TrimSpace(raw));
    std::string num, body;
    if (!re2::RE2::FullMatch(l, line, &num, &body)) continue;
    auto n = text::ParseInt(num);
    std::string b(text::TrimSpace(body));
    if (!n || *n < 1 || *n > rounds || b.empty()) continue;
    out[static_cast<int>(*n)] = b;
  }
  if (out.empty()) {
    std::string shown(text::TruncateUtf8(answer, 200));
    if (answer.size() > 200) shown += "...";
    return Fail(NewError("LLM 压缩响应解析失败: " + text::Quote(shown)));
  }
  return out;
}

Status MigrateMemory(const ctx::Context& c, const db::Session& s) { return db::Migrate<ConversationMemoryEntry>(c, s); }

// A failed migration is logged and doesn't stop construction, so later calls run against the table
// as it is and report their own errors.
ConversationMemory::ConversationMemory(db::Database db, std::shared_ptr<llm::LLMService> llm, log::Logger logger)
    : db_(std::move(db)), llm_(std::move(llm)), logger_(logger) {
  if (db_) {
    if (auto st = MigrateMemory(ctx::Background(), db_); !st)
      logger_.Warn("会话记忆表迁移失败", {{"error", ErrorText(st.error())}});
  }
}

// The role is trimmed and lowered first, so " User " is accepted. Any other role fails here with a
// readable message before the table's check constraint would see it.
Status ConversationMemory::Append(const ctx::Context& c, std::string session, const std::string& user,
                                  const std::string& role_in, const std::string& content) {
  if (!db_) return {};
  const std::string role = text::ToLower(text::TrimSpace(role_in));
  if (role != "user" && role != "assistant")
    return Fail(NewError("非法记忆角色 " + text::Quote(role_in) + "（仅支持 user/assistant）"));
  ConversationMemoryEntry e;
  e.ID = util::NewUUID();
  e.UserID = user;
  e.SessionID = sessionOrDefault(std::move(session));
  e.Role = role;
  e.Content = content;
  e.Entities = Json(extractEntities(content)).dump();
  if (auto st = db::Insert(c, db_, e); !st) {
    logger_.Warn(c, "会话记忆追加失败", {{"session_id", e.SessionID}, {"role", role}, {"error", ErrorText(st.error())}});
    return st;
  }
  return {};
}

// Stores a question and its answer with one insert call, where two calls to Append would make two.
// Both rows share session and user, and their times are set here so that the question sorts first.
Status ConversationMemory::AppendRound(const ctx::Context& c, std::string session, const std::string& user,
                                       const std::string& question, const std::string& answer) {
  if (!db_) return {};
  session = sessionOrDefault(std::move(session));
  std::vector<ConversationMemoryEntry> rows(2);
  // Both times are cut to whole microseconds before they are compared below, so a smaller
  // difference counts as equal.
  const Time asked = std::chrono::time_point_cast<std::chrono::microseconds>(text::Now());
  const Time answered = std::chrono::time_point_cast<std::chrono::microseconds>(text::Now());
  const std::pair<const char*, const std::string*> parts[] = {{"user", &question}, {"assistant", &answer}};
  for (size_t i = 0; i < rows.size(); ++i) {
    ConversationMemoryEntry& e = rows[i];
    e.ID = util::NewUUID();
    e.UserID = user;
    e.SessionID = session;
    e.Role = parts[i].first;
    e.Content = *parts[i].second;
    e.Entities = Json(extractEntities(e.Content)).dump();
  }
  rows[0].CreatedAt = asked;
  // Reads sort by created_at and then by id, which is a fresh UUID, so equal times could put the
  // answer before its question. If both fall on microsecond 10, the answer is stored as 11.
  rows[1].CreatedAt = answered > asked ? answered : asked + std::chrono::microseconds(1);
  if (auto st = db::InsertManyWithoutKeys(c, db_, rows); !st) {
    logger_.Warn(c, "会话记忆追加失败", {{"session_id", session}, {"role", "user,assistant"}, {"error", ErrorText(st.error())}});
    return st;
  }
  return {};
}

// Loads the latest entries, then the oldest ones if the session is long enough, fills in missing
// summaries and assembles the text. A failed read is returned as an error, while a failed summary
// is only logged and the prompt is built from what exists. A budget of zero or less means the
// default.
Result<std::string> ConversationMemory::Context(const ctx::Context& c, std::string session, int budget) {
  if (!db_) return std::string();
  session = sessionOrDefault(std::move(session));
  // Only the two ends of the session reach the prompt: the last entries word
  // for word, and the oldest ones as summaries.
  auto loadFailed = [&](const Error& err) {
    logger_.Warn(c, "会话记忆加载失败", {{"session_id", session}, {"error", ErrorText(err)}});
    return Fail(err);
  };
  // Newest first, so that the limit keeps the end of the session.
  auto last = loadEntries(c, session, "created_at DESC, id DESC", kRecentWindow, false);
  if (!last) return loadFailed(last.error());
  if (last->empty()) return std::string();
  // Walks the result backwards to restore the order in which the entries were spoken.
  std::vector<ConversationMemoryEntry> old, recent(std::make_move_iterator(last->rbegin()),
                                                   std::make_move_iterator(last->rend()));
  // Fewer entries than the window mean the whole session is already in `recent`, so there is
  // nothing old to read or summarise.
  if (recent.size() == kRecentWindow) {
    std::set<std::string> in_recent;
    for (const auto& e : recent) in_recent.insert(e.ID);
    auto overlaps = [&](const std::vector<ConversationMemoryEntry>& es) {
      return std::any_of(es.begin(), es.end(), [&](const auto& e) { return in_recent.contains(e.ID); });
    };
    // The oldest entries, an entry with a summary without its text (the
    // summary stands for it); more of them only when some are recent ones
    // too, and the texts as well when a summary is blank.
    auto read_old = [&](size_t limit) {
      auto got = loadEntries(c, session, "created_at ASC, id ASC", limit, true);
      if (got && std::any_of(got->begin(), got->end(), [](const auto& e) { return e.Summary && blank(e.Summary); }))
        got = loadEntries(c, session, "created_at ASC, id ASC", limit, false);
      return got;
    };
    auto first = read_old(kOldWindow);
    if (first && first->size() == kOldWindow && overlaps(*first)) first = read_old(kOldWindow + kRecentWindow);
    if (!first) return loadFailed(first.error());
    // Entries quoted as recent must not show up again as summaries. In a session of 70, the oldest
    // 64 include 6 of the last 12, which leaves 58 old ones.
    for (auto& e : *first)
      if (old.size() < kOldWindow && !in_recent.contains(e.ID)) old.push_back(std::move(e));
  }
  if (!old.empty()) {
    // Fills the summaries into `old` itself, so new ones already appear in this prompt.
    if (auto st = compressOldRounds(c, session, old); !st)
      logger_.Warn(c, "会话记忆旧轮压缩失败，降级截断", {{"session_id", session}, {"error", ErrorText(st.error())}});
  }
  std::string old_text, recent_text;
  // Old entries still without a summary are left out of the prompt, not quoted in full.
  for (const auto& e : old)
    if (!blank(e.Summary)) old_text += "- " + std::string(text::TrimSpace(*e.Summary)) + "\n";
  for (const auto& e : recent) recent_text += (e.Role == "assistant" ? "助手: " : "用户: ") + e.Content + "\n";
  return assembleMemoryContext(old_text, recent_text, budget <= 0 ? kDefaultBudget : budget);
}

// Fills only ID, Role, Content and Summary; the other fields keep their defaults. `order` and
// `limit` become part of the SQL text, so `order` must be a fixed string of the code and never
// input, while the session id is bound as a parameter.
Result<std::vector<ConversationMemoryEntry>> ConversationMemory::loadEntries(const ctx::Context& c,
                                                                             const std::string& session,
                                                                             const char* order, size_t limit,
                                                                             bool summarized_without_content) {
  // The CASE has no ELSE, so an entry that has a summary comes back with a null content and its
  // long text isn't read into memory.
  const char* content = summarized_without_content ? "CASE WHEN summary IS NULL THEN content END" : "content";
  VT_TRY(auto rows, db_.Query(c,
                              std::string("SELECT id, role, ") + content +
                                  ", summary FROM onl_conversation_memory WHERE session_id = ? ORDER BY " + order +
                                  " LIMIT " + std::to_string(limit),
                              {session}));
  std::vector<ConversationMemoryEntry> out;
  out.reserve(rows.size());
  for (const db::Row& r : rows) {
    ConversationMemoryEntry& e = out.emplace_back();
    VT_TRY(e.ID, db::ToText(r[0]));
    VT_TRY(e.Role, db::ToText(r[1]));
    // Content then stays empty, which suits an old entry represented by its summary.
    if (!db::IsNull(r[2])) {
      VT_TRY(e.Content, db::ToText(r[2]));
    }
    if (!db::IsNull(r[3])) {
      VT_TRY(e.Summary, db::ToText(r[3]));
    }
  }
  return out;
}

// Summarises the first rounds in `old` that have no summary, all in one LLM call, and gives each
// entry of a round the same summary in the table and in `old`. Having nothing to do is a success
// even without an LLM; pending rounds without one are an error.
Status ConversationMemory::compressOldRounds(const ctx::Context& c, const std::string& session,
                                             std::vector<ConversationMemoryEntry>& old) {
  auto rounds = groupMemoryRounds(old);
  // Points into `rounds`, which must not grow or be reordered from here on.
  std::vector<memoryRound*> pending;
  for (auto& r : rounds)
    if (!r.hasSummary && pending.size() < kRoundsPerCall) pending.push_back(&r);
  if (pending.empty()) return {};
  if (!llm_) return Fail(NewError("llm 未注入，无法压缩会话记忆"));
  std::string prompt =
      "你是一个数据分析会话摘要助手。下面是某数据分析会话中较早的若干轮对话（每轮包含用户问题与助手回答）。\n"
      "请针对每一轮分别生成一句中文摘要（保留涉及的表名/指标名/关键业务结论，20~60 字）。\n"
      "输出格式：每行一条，形如「1. 摘要内容」「2. 摘要内容」……\n\n";
  // Rounds are numbered from 1 by their place in `pending`, not in the session; the answer is
  // matched back by these numbers.
  for (size_t i = 0; i < pending.size(); ++i)
    prompt += std::to_string(i + 1) + ".\n<conversation>\n" + pending[i]->text + "\n</conversation>\n";
  VT_TRY(auto answer, llm_->GenerateText(c, prompt, "memory-compress"));
  // A round the answer skipped simply stays without a summary and is pending again at the next
  // call.
  VT_TRY(auto summaries, parseRoundSummaries(answer, static_cast<int>(pending.size())));
  int written = 0;
  for (const auto& [n, summary] : summaries) {
    // n - 1 is a valid index because parseRoundSummaries drops numbers outside 1 to
    // pending.size().
    for (size_t k : pending[n - 1]->entries) {
      auto& e = old[k];
      auto st = db_.Exec(c, "UPDATE onl_conversation_memory SET summary = ? WHERE id = ?", {summary, e.ID});
      if (!st) {
        logger_.Warn(c, "会话记忆摘要回写失败", {{"id", e.ID}, {"error", ErrorText(st.error())}});
        continue;
      }
      // Set only after the update succeeded, so the prompt never shows a summary the table doesn't
      // hold.
      e.Summary = summary;
      ++written;
    }
  }
  logger_.Info(c, "会话记忆旧轮批量压缩完成",
               {{"session_id", session}, {"rounds", static_cast<int64_t>(pending.size())}, {"written", written}});
  return {};
}

// Returns entries from the oldest on. A limit of 0 or less becomes 50 and one of 900 becomes 500,
// also for callers that don't come through the routes.
Result<std::vector<ConversationMemoryEntry>> ConversationMemory::List(const ctx::Context& c, std::string session,
                                                                      const std::string& user, int limit) {
  if (!db_) return std::vector<ConversationMemoryEntry>{};
  session = sessionOrDefault(std::move(session));
  if (limit <= 0) limit = 50;
  if (limit > 500) limit = 500;
  const bool filtered = filtersUser(user);
  const std::string where = filtered ? "session_id = ? AND user_id = ?" : "session_id = ?";
  const db::Args args = filtered ? db::Args{session, user} : db::Args{session};
  auto out = db::Find<ConversationMemoryEntry>(c, db_, where, args, {.order_by = "created_at ASC, id ASC", .limit = limit});
  if (!out) logger_.Warn(c, "会话记忆查询失败", {{"session_id", session}, {"error", ErrorText(out.error())}});
  return out;
}

// One query groups the sessions, most recently active first, and a further query per session
// fetches its last activity. With a user filter, both the count and the time cover that user's
// entries alone.
Result<std::vector<MemorySessionSummary>> ConversationMemory::ListSessions(const ctx::Context& c,
                                                                           const std::string& user) {
  std::vector<MemorySessionSummary> out;
  if (!db_) return out;
  std::string sql = "SELECT session_id, COUNT(*) AS cnt FROM onl_conversation_memory";
  const bool filtered = filtersUser(user);
  if (filtered) sql += " WHERE user_id = ?";
  const db::Args args = filtered ? db::Args{user} : db::Args{};
  sql += " GROUP BY session_id ORDER BY MAX(created_at) DESC";
  auto rows = db_.Query(c, sql, args);
  if (!rows) {
    logger_.Warn(c, "会话记忆列表查询失败", {{"user_id", user}, {"error", ErrorText(rows.error())}});
    return Fail(rows.error());
  }
  for (const db::Row& row : *rows) {
    MemorySessionSummary s;
    s.SessionID = db::ToText(row[0]).value_or("");
    // UserID repeats the filter passed in, so it is empty when the caller lists all users'
    // sessions.
    s.UserID = user;
    s.MessageCount = db::ToInt(row[1]).value_or(0);
    // Last activity among the entries the caller may see.
    const db::Args last_args = filtered ? db::Args{s.SessionID, user} : db::Args{s.SessionID};
    auto last = db_.QueryRow(c,
                             filtered ? "SELECT MAX(created_at) FROM onl_conversation_memory WHERE "
                                                 "session_id = ? AND user_id = ?"
                                               : "SELECT MAX(created_at) FROM onl_conversation_memory WHERE session_id = ?",
                             last_args);
    // Merges a failed query and an unreadable time into one result; either way the session is
    // logged and left out, and the rest of the list is still returned.
    Result<Time> t = last ? db::ToTime((*last)[0]) : Result<Time>(Fail(last.error()));
    if (!t) {
      logger_.Warn(c, "会话记忆最近活动时间查询失败", {{"session_id", s.SessionID}, {"error", ErrorText(t.error())}});
      continue;
    }
    s.LastActivity = *t;
    out.push_back(std::move(s));
  }
  return out;
}

// Deletes the session's entries and returns how many went. With a filter, other users' entries
// under the same session id stay.
Result<int64_t> ConversationMemory::Clear(const ctx::Context& c, std::string session, const std::string& user) {
  if (!db_) return int64_t{0};
  session = sessionOrDefault(std::move(session));
  const bool filtered = filtersUser(user);
  const std::string where = filtered ? "session_id = ? AND user_id = ?" : "session_id = ?";
  const db::Args args = filtered ? db::Args{session, user} : db::Args{session};
  auto n = db::Delete<ConversationMemoryEntry>(c, db_, where, args);
  if (!n) logger_.Warn(c, "会话记忆清空失败", {{"session_id", session}, {"error", ErrorText(n.error())}});
  return n;
}

// Deletes by age across all sessions and users, whoever calls it. Zero or negative days mean 30,
// so a missing setting can't wipe the table.
Result<int64_t> ConversationMemory::Cleanup(const ctx::Context& c, int days) {
  if (!db_) return int64_t{0};
  if (days <= 0) days = 30;
  const Time cutoff = text::Now() - std::chrono::hours(24) * days;
  auto n = db::Delete<ConversationMemoryEntry>(c, db_, "created_at < ?", {cutoff});
  if (!n) {
    logger_.Warn(c, "会话记忆清理失败", {{"retention_days", days}, {"error", ErrorText(n.error())}});
    return n;
  }
  if (*n > 0) logger_.Info(c, "会话记忆清理完成", {{"retention_days", days}, {"deleted", *n}});
  return n;
}

std::shared_ptr<ConversationMemory> NewConversationMemory(db::Database db, std::shared_ptr<llm::LLMService> llm,
                                                          log::Logger logger) {
  return std::make_shared<ConversationMemory>(std::move(db), std::move(llm), logger);
}

// The handlers capture `memory` as a shared pointer, which keeps it alive as long as the routes
// exist. The helpers user_of and sid_of write the error response themselves, so a handler must
// return at once when they fail and send nothing more.
void RegisterMemoryRoutes(http::RouterGroup& authed, std::shared_ptr<ConversationMemory> memory,
                          std::function<bool(const http::Context&)> is_admin) {
  // The filter of the caller: none for the administrator, else the
  // caller's own id (the signed-in group always sets one).
  auto user_of = [is_admin](http::Context& c) -> std::optional<std::string> {
    if (is_admin && is_admin(c)) return std::string();
    std::string u = c.GetString(std::string(ctx::kUserID));
    // Either value would switch the filter off in filtersUser, so a caller who isn't an
    // administrator gets a 401 here and not everyone's entries.
    if (u.empty() || u == "anonymous") {
      c.JSON(401, Json{{"code", "AUTH_ERROR"}, {"error", "missing user identity"}});
      return std::nullopt;
    }
    return u;
  };
  auto memory_error = [](http::Context& c, const Error& err) {
    c.JSON(500, Json{{"code", "MEMORY_ERROR"}, {"error", ErrorText(err)}});
  };
  // Refuses a blank id, which sessionOrDefault would otherwise turn into the session "default".
  auto sid_of = [](http::Context& c, std::string& sid) {
    sid = std::string(text::TrimSpace(c.Param("sid")));
    if (sid.empty()) c.JSON(400, Json{{"code", "MEMORY_BAD_SESSION"}, {"error", "会话标识不能为空"}});
    return !sid.empty();
  };
  authed.GET("/chat/sessions", [memory, user_of, memory_error](http::Context& c) {
    auto user = user_of(c);
    if (!user) return;
    auto list = memory->ListSessions(c, *user);
    if (!list) return memory_error(c, list.error());
    Json data = Json::array();
    for (const auto& s : *list) data.push_back(ToJson(s));
    c.JSON(200, Json{{"code", 0}, {"data", data}});
  });
  authed.GET("/chat/sessions/:sid/memory", [memory, user_of, memory_error, sid_of](http::Context& c) {
    std::string sid;
    if (!sid_of(c, sid)) return;
    int limit = 50;
    // A missing, unreadable or non-positive limit gives 50. The upper bound is tested before the
    // cast, so a huge number becomes 500 and can't overflow int.
    if (auto n = text::ParseInt(c.HasQuery("limit") ? c.Query("limit") : "50"); n && *n > 0)
      limit = *n > 500 ? 500 : static_cast<int>(*n);
    auto user = user_of(c);
    if (!user) return;
    auto list = memory->List(c, sid, *user, limit);
    if (!list) return memory_error(c, list.error());
    Json data = Json::array();
    for (const auto& e : *list) data.push_back(ToJson(e));
    c.JSON(200, Json{{"code", 0}, {"data", data}});
  });
  authed.DELETE("/chat/sessions/:sid/memory", [memory, user_of, memory_error, sid_of](http::Context& c) {
    std::string sid;
    if (!sid_of(c, sid)) return;
    auto user = user_of(c);
    if (!user) return;
    // For an administrator the user is empty, so this removes the entries of all users in the
    // session.
    auto n = memory->Clear(c, sid, *user);
    if (!n) return memory_error(c, n.error());
    c.JSON(200, Json{{"code", 0}, {"data", {{"deleted", *n}}}});
  });
}

}  // namespace vantri::ostrel::nlq
