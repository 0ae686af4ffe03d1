// The live card of a copilot run: collapsible panels of reasoning and tool
// steps, the answer markdown (element "main_text"), an optional grey footer
// and a header that follows the status. The encoded card stays within
// kRichCardMaxBytes; larger ones get compacted panels, else the status card.
//
//   std::string card = buildRichCard(core::kCardWorking, steps, answer, /*streaming=*/true, "3 steps");
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "products/ostrel/feishu/core/core.h"

namespace vantri::ostrel::feishu {

inline constexpr size_t kRichCardMaxBytes = 28000;
inline constexpr size_t kRichPanelVisibleSteps = 10;

struct richCompactionLevel {
  int perLane;
  int textLen;
};
inline constexpr richCompactionLevel kRichCompactionLevels[] = {{10, 180}, {6, 120}, {3, 80}};
inline constexpr richCompactionLevel kRichFallbackLevel = {3, 120};

std::string buildRichCard(const core::CardStatus& status, const std::vector<core::ToolStep>& steps,
                          std::string_view markdown, bool streaming, std::string_view status_footer);
// The encoded card; an error when it cannot be encoded.
Result<std::string> buildRichCardJSONBytes(const core::CardStatus& status, const std::vector<core::ToolStep>& steps,
                                           std::string_view markdown, bool streaming, std::string_view status_footer);

Json richPanelElements(const std::vector<core::ToolStep>& steps, std::string_view empty_text);
Json richStepElement(const core::ToolStep& step);
std::string richStepRowContent(const core::ToolStep& step);
std::string richStepBody(const core::ToolStep& step);
std::vector<core::ToolStep> compactRichStepsForCardSize(const std::vector<core::ToolStep>& steps, int perLane,
                                                        int textLen);
core::ToolStep compactRichStepText(const core::ToolStep& step, int n);
// The first n characters of the trimmed text and "..." when it is longer;
// never splits a character.
std::string compactRichText(std::string_view text, int n);
std::string compactRichFallbackMarkdown(const std::vector<core::ToolStep>& steps);

}  // namespace vantri::ostrel::feishu
