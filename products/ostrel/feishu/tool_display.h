// How a copilot tool step is shown on a card: a short title, a Feishu
// standard icon and a one-line detail with every credential redacted.
//
//   auto d = buildToolDisplay("exec_command", R"({"cmd":"git status --short"})");
//   // d.Title == "Git", d.IconToken == "code_outlined", d.Detail == "git status --short"
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace re2 {
class RE2;
}

namespace vantri::ostrel::feishu {

struct toolDisplay {
  std::string Title{};
  std::string IconToken{};  // never empty
  std::string Detail{};
};

// "skill", "path", "search", "url", "generic" or "command"; any other value
// is cleaned like "generic".
using toolSanitizer = std::string;

struct toolDescriptor {
  std::vector<std::string> Aliases{};
  std::string IconToken{};
  std::string Title{};
  toolSanitizer Sanitizer{};
  std::vector<std::string> ParamKeys{};
  std::vector<const re2::RE2*> SummaryPatterns{};
};

// The known tool families, in search order.
const std::vector<toolDescriptor>& toolDescriptors();

inline constexpr std::array<std::string_view, 61> thinkingVerbs = {
    "Churning",    "Dovuzira",     "Coalescing",   "Cogitating",  "Computing",   "Combobulating", "Concocting",
    "Conjuring",   "Considering",  "Contemplating", "Cooking",    "Crafting",    "Creating",      "Crunching",
    "Deciphering", "Deliberating", "Divining",     "Effecting",   "Elucidating", "Enchanting",    "Envisioning",
    "Finagling",   "Forging",      "Generating",   "Germinating", "Hatching",    "Ideating",      "Imagining",
    "Incubating",  "Inferring",    "Manifesting",  "Marinating",  "Meandering",  "Mulling",       "Musing",
    "Noodling",    "Percolating",  "Perusing",     "Pondering",   "Processing",  "Puzzling",      "Reticulating",
    "Ruminating",  "Scheming",     "Simmering",    "Spelunking",  "Spinning",    "Stewing",       "Sussing",
    "Synthesizing", "Thinking",    "Tinkering",    "Transmuting", "Unfurling",   "Unravelling",   "Vibing",
    "Wandering",   "Whirring",     "Wizarding",    "Working",     "Wrangling"};

toolDisplay buildToolDisplay(std::string_view name, std::string_view detail);
// The verb of the current second, with "...".
std::string pickThinkingVerb();
// The verb of a second since the Unix epoch, with "...".
std::string thinkingVerbAt(int64_t unix_seconds);

std::string sanitizeToolDetail(std::string_view kind, std::string_view value);
const toolDescriptor* resolveToolDescriptor(std::string_view name);
bool toolDescriptorMatches(const toolDescriptor& d, std::string_view name, bool prefix);
std::vector<std::string> toolNameDisplayVariants(std::string_view name);
std::string normalizeToolNameForDisplay(std::string_view s);
std::string compactToolNameForDisplay(std::string_view s);
std::string humanizeToolName(std::string_view name);
// Title and icon of the first command rule; nullopt when none applies.
std::optional<std::pair<std::string, std::string>> classifyCommandToolDetail(std::string_view detail);

std::string extractToolDetailFromJSON(std::string_view text, const toolDescriptor& d);
std::string extractToolDetailFromSummary(std::string_view text, const toolDescriptor& d);
std::string extractScalarText(const Json* value);

std::string stripToolDisplayMarkdown(std::string_view s);
std::string extractFirstCodeSpan(std::string_view s);
std::string extractFirstQuotedText(std::string_view s);
std::string sanitizeGenericToolText(std::string_view s);
std::string stripToolDisplayQuotes(std::string_view s);
std::string sanitizeURLText(std::string_view s);
std::string sanitizeCommandLike(std::string_view s);
std::string redactInlineSecrets(std::string_view s);
bool isSkillPathValue(std::string_view s);

}  // namespace vantri::ostrel::feishu
