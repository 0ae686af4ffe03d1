// Progress cards: an agent run's reasoning, tool calls and updates in
// collapsible panels under a header that shows the agent and the run's
// state, rendered from a progress-card payload (core/progress.h).
//
//   std::string card = buildPreviewCardJSON(content);  // payload or markdown
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "products/ostrel/feishu/core/core.h"

namespace vantri::ostrel::feishu {

struct progressStateInfo {
  std::string Title{};     // header title with the agent in place
  std::string Template{};  // header colour
  std::string Note{};      // closing note; empty for a running state
};

// The first card of a preview: the progress card of a payload, else the
// plain markdown card of the content with its links made safe.
std::string buildPreviewCardJSON(std::string_view content);
std::string buildProgressCardJSONFromPayload(const core::ProgressCardPayload& payload);

bool isZhLikeProgressLang(std::string_view lang);
progressStateInfo progressStateMeta(std::string_view state, std::string_view agent, bool zh);
std::string progressKindLabel(std::string_view kind, bool zh);
std::vector<core::ProgressCardEntry> normalizeProgressItems(const core::ProgressCardPayload* payload);
// "Reasoning", "Tools" or "Updates" (by panel key "thinking", "tools",
// "updates") in the language, with " (count)" when count > 0.
std::string progressPanelTitle(std::string_view panel, int count, bool zh);
void appendProgressGroupedElements(Json& elements, const std::vector<core::ProgressCardEntry>& items, bool zh,
                                   bool running);
Json buildProgressPanelElements(const std::vector<core::ProgressCardEntry>& items, bool zh);
Json renderProgressEntryElement(bool zh, const core::ProgressCardEntry& item);
std::string progressResultDot(const core::ProgressCardEntry& item);
std::string formatProgressToolInput(std::string_view tool_name, std::string_view input);
std::string formatProgressToolResult(std::string_view text);
std::string formatTodoWriteInput(std::string_view input);
bool isBashToolName(std::string_view name);
bool isTodoWriteToolName(std::string_view name);
// Trimmed, with every backtick turned into an apostrophe.
std::string inlineCodeText(std::string_view text);

}  // namespace vantri::ostrel::feishu
