// Conversation memory: every answered or refused question and its answer as
// two entries of a session; before SQL generation a memory text of the
// recent entries word for word and older rounds as model-written one-line
// summaries stored back on the entries. Also its three routes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace vantri::llm {
class LLMService;
}
namespace vantri::http {
class RouterGroup;
class Context;
}

namespace vantri::ostrel::nlq {

struct ConversationMemoryEntry {
  static std::string TableName() { return "onl_conversation_memory"; }
  std::string ID{};
  std::string UserID{};
  std::string SessionID{};
  std::string Role{};
  std::string Content{};
  std::optional<std::string> Summary{};
  std::string Entities{};
  Time CreatedAt{};
};
const db::Table<ConversationMemoryEntry>& DescribeTable(const ConversationMemoryEntry*);
Json ToJson(const ConversationMemoryEntry& e);

struct MemorySessionSummary {
  std::string SessionID;
  std::string UserID;
  int64_t MessageCount = 0;
  Time LastActivity{};
};
Json ToJson(const MemorySessionSummary& s);

// Entity names of a text: lower-case names with "_", then names with two
// capitals; each once by lower-case form.
std::vector<std::string> extractEntities(std::string_view content);
// Cut at `budget` estimated tokens with the cut notice.
std::string truncateToTokens(std::string_view s, int budget);
// Round number -> summary of the numbered lines of a model answer.
Result<std::map<int, std::string>> parseRoundSummaries(std::string_view answer, int rounds);

// Makes or completes the conversation memory table.
Status MigrateMemory(const ctx::Context& c, const db::Session& s);

class ConversationMemory {
 public:
  ConversationMemory(db::Database db, std::shared_ptr<llm::LLMService> llm, log::Logger logger);

  Status Append(const ctx::Context& c, std::string session, const std::string& user, const std::string& role,
                const std::string& content);
  // A question and its answer, in one statement: the answer's entry is
  // timed after the question's, so they are read back in that order.
  Status AppendRound(const ctx::Context& c, std::string session, const std::string& user, const std::string& question,
                     const std::string& answer);
  Result<std::string> Context(const ctx::Context& c, std::string session, int budget);
  Result<std::vector<ConversationMemoryEntry>> List(const ctx::Context& c, std::string session,
                                                    const std::string& user, int limit);
  Result<std::vector<MemorySessionSummary>> ListSessions(const ctx::Context& c, const std::string& user);
  Result<int64_t> Clear(const ctx::Context& c, std::string session, const std::string& user);
  Result<int64_t> Cleanup(const ctx::Context& c, int retention_days);

 private:
  // The entries of the session that the memory text is made of (id, role,
  // content and summary), in `order`; summarized_without_content leaves the
  // content of an entry with a stored summary empty.
  Result<std::vector<ConversationMemoryEntry>> loadEntries(const ctx::Context& c, const std::string& session,
                                                           const char* order, size_t limit,
                                                           bool summarized_without_content);
  Status compressOldRounds(const ctx::Context& c, const std::string& session,
                           std::vector<ConversationMemoryEntry>& old);

  db::Database db_;
  std::shared_ptr<llm::LLMService> llm_;
  log::Logger logger_;
};

std::shared_ptr<ConversationMemory> NewConversationMemory(db::Database db, std::shared_ptr<llm::LLMService> llm,
                                                          log::Logger logger);

// GET "/chat/sessions", GET and DELETE "/chat/sessions/:sid/memory": a
// user sees only their own entries, the administrator (`is_admin`) all.
void RegisterMemoryRoutes(http::RouterGroup& authed, std::shared_ptr<ConversationMemory> memory,
                          std::function<bool(const http::Context&)> is_admin);

}  // namespace vantri::ostrel::nlq
