#include "products/ostrel/feishu/rich_card.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/text/text.h"
#include "products/ostrel/feishu/markdown.h"
#include "products/ostrel/feishu/tool_display.h"

namespace vantri::ostrel::feishu {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::TrimUnicodeSpace(s)); }

bool isReasoning(const core::ToolStep& s) { return s.Kind == core::kToolStepThinking; }

Json plainText(std::string content) { return Json{{"tag", "plain_text"}, {"content", std::move(content)}}; }

Json noteElement(std::string text) {
  return Json{{"tag", "div"},
              {"text", Json{{"tag", "plain_text"},
                            {"content", std::move(text)},
                            {"text_size", "notation"},
                            {"text_color", "grey"}}}};
}

// Objects are filled member by member: nlohmann copies the values of an
// initializer list, and a panel holds every step.
Json panel(std::string title, bool expanded, Json elements) {
  Json p{{"tag", "collapsible_panel"},
         {"expanded", expanded},
         {"background_color", "grey"},
         {"header", Json{{"title", plainText(std::move(title))}}},
         {"border", Json{{"color", "grey"}}},
         {"vertical_spacing", "8px"},
         {"padding", "4px 8px"}};
  p["elements"] = std::move(elements);
  return p;
}

}  // namespace

std::string compactRichText(std::string_view s, int n) {
  if (n <= 0) return "";
  const std::string t = trimmed(s);
  if (text::CodePointCount(t) > static_cast<size_t>(n))
    return std::string(text::FirstCodePoints(t, static_cast<size_t>(n))) + "...";
  return t;
}

core::ToolStep compactRichStepText(const core::ToolStep& step, int n) {
  core::ToolStep out = step;
  // Cleaned first: a cut inside a credential would keep its start.
  out.Summary = compactRichText(redactInlineSecrets(step.Summary), n);
  out.Result = compactRichText(step.Result, n);
  return out;
}

std::vector<core::ToolStep> compactRichStepsForCardSize(const std::vector<core::ToolStep>& steps, int perLane,
                                                        int textLen) {
  std::vector<core::ToolStep> out;
  if (steps.empty() || perLane <= 0) return out;
  int reasoning = 0, tools = 0;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    int& taken = isReasoning(*it) ? reasoning : tools;
    if (taken >= perLane) continue;
    ++taken;
    out.push_back(compactRichStepText(*it, textLen));
  }
  return {out.rbegin(), out.rend()};
}

namespace {

// The body of a step from its display (computed once per step).
std::string stepBody(const core::ToolStep& step, const toolDisplay& d) {
  const bool reasoning = isReasoning(step);
  const std::string name = reasoning ? "Thinking" : d.Title;
  const std::string first = d.Detail.empty() ? name : d.Detail;
  if (reasoning) return first;
  std::vector<std::string> parts;
  if (auto st = trimmed(step.Status); !st.empty()) {
    parts.push_back("status: " + st);
  } else if (step.Success) {
    parts.push_back(*step.Success ? "status: ok" : "status: failed");
  }
  if (step.ExitCode) parts.push_back(fmt::format("exit: {}", *step.ExitCode));
  std::vector<std::string> lines{first};
  if (!parts.empty()) lines.push_back(text::Join(parts, " | "));
  if (auto r = trimmed(step.Result); !r.empty()) lines.push_back(std::move(r));
  return text::Join(lines, "\n");
}

std::string stepRowContent(const core::ToolStep& step, const toolDisplay& d) {
  std::string body = stepBody(step, d);
  if (isReasoning(step)) return body;
  const std::string& name = d.Title;
  if (body == name || (body.starts_with(name) && body.size() > name.size() && body[name.size()] == '\n')) return body;
  return name + "\n" + body;
}

}  // namespace

std::string richStepBody(const core::ToolStep& step) { return stepBody(step, buildToolDisplay(step.Name, step.Summary)); }

std::string richStepRowContent(const core::ToolStep& step) {
  return stepRowContent(step, buildToolDisplay(step.Name, step.Summary));
}

Json richStepElement(const core::ToolStep& step) {
  const bool reasoning = isReasoning(step);
  const toolDisplay d = buildToolDisplay(step.Name, step.Summary);
  Json text{{"tag", "plain_text"}, {"text_size", "notation"}};
  text["content"] = stepRowContent(step, d);
  if (reasoning) text["text_color"] = "grey";
  Json e{{"tag", "div"}, {"icon", Json{{"tag", "standard_icon"}, {"token", reasoning ? "mindmap_outlined" : d.IconToken}}}};
  e["text"] = std::move(text);
  return e;
}

Json richPanelElements(const std::vector<core::ToolStep>& steps, std::string_view empty_text) {
  Json out = Json::array();
  if (steps.empty()) {
    out.push_back(noteElement(std::string(empty_text)));
    return out;
  }
  const size_t hidden = steps.size() > kRichPanelVisibleSteps ? steps.size() - kRichPanelVisibleSteps : 0;
  if (hidden > 0) out.push_back(noteElement(fmt::format("... {} earlier steps hidden", hidden)));
  for (size_t i = hidden; i < steps.size(); ++i) out.push_back(richStepElement(steps[i]));
  return out;
}

Result<std::string> buildRichCardJSONBytes(const core::CardStatus& status, const std::vector<core::ToolStep>& steps,
                                           std::string_view markdown, bool streaming, std::string_view status_footer) {
  std::vector<core::ToolStep> reasoning, tools;
  for (const auto& s : steps) (isReasoning(s) ? reasoning : tools).push_back(s);
  Json answer{{"tag", "markdown"}, {"element_id", "main_text"}};
  answer["content"] = std::string(markdown);
  Json elements = Json::array();
  if (!reasoning.empty())
    elements.push_back(panel(fmt::format("Reasoning ({})", reasoning.size()), streaming,
                             richPanelElements(reasoning, "Thinking...")));
  if (!tools.empty())
    elements.push_back(panel(fmt::format("Tools ({})", tools.size()), streaming, richPanelElements(tools, "")));
  if (reasoning.empty() && tools.empty() && streaming)
    elements.push_back(panel("Reasoning", true, Json::array({noteElement("Thinking...")})));
  elements.push_back(std::move(answer));
  std::vector<std::string> footer;
  for (const auto& line : text::Split(status_footer, "\n"))
    if (auto t = trimmed(line); !t.empty()) footer.push_back(std::move(t));
  if (!footer.empty()) {
    elements.push_back(Json{{"tag", "hr"}});
    for (auto& line : footer)
      elements.push_back(Json{{"tag", "markdown"}, {"content", std::move(line)}, {"text_size", "notation"},
                              {"text_color", "grey"}});
  }
  std::string color = "blue", title;
  if (status == core::kCardDone) {
    color = "green", title = "Done";
  } else if (status == core::kCardError) {
    color = "red", title = "Error";
  } else {
    title = pickThinkingVerb();
  }
  Json card{{"schema", "2.0"},
            {"config", Json{{"streaming_mode", streaming}, {"update_multi", true}, {"enable_forward_interaction", true}}},
            {"header", Json{{"template", color}, {"title", plainText(std::move(title))}}}};
  card["body"] = Json::object();
  card["body"]["elements"] = std::move(elements);
  try {
    return json::WriteSorted(card);
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
}

std::string buildRichCard(const core::CardStatus& status, const std::vector<core::ToolStep>& steps,
                          std::string_view markdown, bool streaming, std::string_view status_footer) {
  auto b = buildRichCardJSONBytes(status, steps, markdown, streaming, status_footer);
  if (!b) {
    log::Debug("feishu: build rich card marshal failed, fallback to basic card", {{"error", b.error()->Error()}});
    return buildCardJSONWithStatus(markdown, status);
  }
  if (b->size() <= kRichCardMaxBytes) return std::move(*b);
  for (const auto& level : kRichCompactionLevels) {
    const auto c = compactRichStepsForCardSize(steps, level.perLane, level.textLen);
    auto r = buildRichCardJSONBytes(status, c, markdown, streaming, status_footer);
    if (r && r->size() <= kRichCardMaxBytes) {
      log::Debug("feishu: rich card exceeded size limit, compacted panels",
                 {{"original_size", b->size()}, {"compacted_size", r->size()}, {"steps", steps.size()},
                  {"compacted_steps", c.size()}});
      return std::move(*r);
    }
  }
  const std::string fallback = trimmed(markdown).empty() ? compactRichFallbackMarkdown(steps) : std::string(markdown);
  log::Debug("feishu: rich card exceeds size limit, fallback to compact markdown card", {{"size", b->size()}});
  return buildCardJSONWithStatus(fallback, status);
}

std::string compactRichFallbackMarkdown(const std::vector<core::ToolStep>& steps) {
  const auto c = compactRichStepsForCardSize(steps, kRichFallbackLevel.perLane, kRichFallbackLevel.textLen);
  if (c.empty()) return "";
  std::vector<std::string> lines{"Card content is large; showing recent activity:"};
  for (const auto& s : c) {
    std::string row = trimmed(richStepRowContent(s));
    if (row.empty()) continue;
    size_t pos = 0;
    while ((pos = row.find('\n', pos)) != std::string::npos) row.replace(pos, 1, " - "), pos += 3;
    lines.push_back("- " + row);
  }
  return text::Join(lines, "\n");
}

}  // namespace vantri::ostrel::feishu
