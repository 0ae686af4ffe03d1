// The cards the bot engine answers with: help, session list, history,
// deletion choice, current session, identity, usage, success, cancel,
// error and the result of a data question; plus the short time form,
// the parts of a session key and the context statistics of a session.
// All are pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/domain/query.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/ostrel/automation/records.h"
#include "products/ostrel/feishu/core/core.h"
#include "products/ostrel/feishu/store.h"
#include "products/ostrel/nlq/orchestrator.h"

namespace vantri::ostrel::feishu {

inline constexpr int kSessionPageSize = 20;

struct SessionContextStats {
  int64_t TotalMessages = 0;
  int64_t UserMessages = 0;
  int64_t AssistantMessages = 0;
  int64_t ToolMessages = 0;
  int64_t ToolCalls = 0;
  int64_t EstTokens = 0;
};

// "MM-DD HH:MM" (UTC); "-" for the zero time.
std::string formatTime(Time t);
// Chat id and user id of a key; a thread key has no user id.
std::pair<std::string, std::string> splitSessionKey(std::string_view key);
// The first n code points of s, with "…" appended when s was longer and
// `ellipsis` is set.
std::string cutCodePoints(std::string_view s, size_t n, bool ellipsis);
// Line feeds and runs of white space as single blanks; "(无标题)" when empty.
std::string cleanTitle(std::string_view title);
// The words of s at runs of Unicode white space.
std::vector<std::string> splitFields(std::string_view s);
// One cell of a result table as the default text form of the value.
std::string formatCellValue(const Json& v);

core::CardButton helpButton();
core::Card renderHelpCard();
core::Card renderSessionsCard(const std::vector<automation::AutomationSession>& sessions, const std::string& current_id,
                              int page, int64_t total);
core::Card renderHistoryCard(const std::optional<automation::SessionDetail>& detail, int limit);
core::Card renderNLQCard(const nlq::SystemResponse& answer, const std::string& question);
std::string renderResultTable(const std::optional<domain::QueryResult>& result);
core::Card renderDeleteConfirmCard(const std::vector<automation::AutomationSession>& sessions,
                                   const std::string& current_id);
core::Card renderErrorCard(const Error& err);
core::Card renderSuccessCard(const std::string& title, const std::string& body);
core::Card renderCancelCard();
core::Card renderUsageCard(const std::string& usage, const std::string& hint);
SessionContextStats computeContextStats(const std::vector<automation::AutomationMessage>& messages);
core::Card renderCurrentCard(const std::optional<FeishuChannelSession>& binding,
                             const std::optional<SessionContextStats>& stats);
core::Card renderWhoamiCard(const std::string& session_key);

}  // namespace vantri::ostrel::feishu
