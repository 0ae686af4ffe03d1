/*
 * Builds the JSON of a Feishu card from preview text. Text that parses as a progress payload goes
 * through normalizing, grouping into panels and per-entry rendering; other text becomes a plain
 * markdown card. Rendering picks an element by entry kind and hands tool input and output to
 * separate formatters, which choose between inline code, a fenced block and the text as it is. The
 * functions share no state, so data passes by arguments and return values, and an empty string
 * from a formatter tells its caller to fall back or leave that part out.
 */
#include "products/ostrel/feishu/progress.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text/text.h"
#include "platform/text/unicase.h"
#include "products/ostrel/feishu/core/progress.h"
#include "products/ostrel/feishu/markdown.h"
#include "products/ostrel/feishu/tool_display.h"

namespace vantri::ostrel::feishu {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::TrimUnicodeSpace(s)); }

// The swap is byte for byte, which keeps UTF-8 intact because a backtick is ASCII and can't occur
// inside a multi-byte character.
std::string backticksToApostrophes(std::string s) {
  std::replace(s.begin(), s.end(), '`', '\'');
  return s;
}

// Matches three backticks anywhere in the text, not just at the start of a line.
bool hasFence(std::string_view s) { return s.find("```") != std::string_view::npos; }

Json plainText(std::string content) { return Json{{"tag", "plain_text"}, {"content", std::move(content)}}; }

Json greyNotation(std::string content) {
  return Json{{"tag", "div"},
              {"text",
               Json{{"tag", "plain_text"},
                    {"content", std::move(content)},
                    {"text_size", "notation"},
                    {"text_color", "grey"}}}};
}

Json larkMdWithIcon(std::string content, std::string icon) {
  return Json{{"tag", "div"},
              {"text", Json{{"tag", "lark_md"}, {"content", std::move(content)}}},
              {"icon", Json{{"tag", "standard_icon"}, {"token", std::move(icon)}}}};
}

// The helper works on a list of segments, so the text goes in as a list of one and the first
// result is taken.
std::string cardMarkdown(std::string_view s) { return sanitizeCardMarkdownSegmentsForCard({std::string(s)})[0]; }

// An exception while writing becomes an empty string, so callers get "" for a card that can't be
// encoded.
std::string encode(const Json& card) {
  try {
    return json::WriteSorted(card);
  } catch (...) {
    return "";
  }
}

}  // namespace

// A backtick left inside would end the inline code span or break the bold title it is placed in.
std::string inlineCodeText(std::string_view s) { return backticksToApostrophes(trimmed(s)); }

// Tests the start of the tag after trimming and lowercasing: " zh-CN " matches, "en-zh" does not.
bool isZhLikeProgressLang(std::string_view lang) { return text::ToLower(trimmed(lang)).starts_with("zh"); }

// States are compared exactly, including case. Anything other than "failed" or "completed" gets
// the blue running header and an empty Note, which makes the card builder leave out the closing
// rule and note.
progressStateInfo progressStateMeta(std::string_view state, std::string_view agent, bool zh) {
  const std::string a(agent);
  if (state == "failed")
    return {a + (zh ? " · 失败" : " · Failed"), "red",
            zh ? "本过程卡片已停止更新（失败），完整错误说明见下一条消息。"
               : "This progress card has stopped (failed). See the next message for details."};
  if (state == "completed")
    return {a + (zh ? " · 已完成" : " · Completed"), "green",
            zh ? "本过程卡片已停止更新，完整答复见下一条消息。"
               : "This progress card is no longer updating. Full response is in the next message."};
  return {a + (zh ? " · 进行中" : " · Running"), "blue", ""};
}

std::string progressKindLabel(std::string_view kind, bool zh) {
  if (kind == "thinking") return zh ? "思考" : "Thinking";
  if (kind == "tool_use") return zh ? "工具调用" : "Tool";
  if (kind == "tool_result") return zh ? "工具结果" : "Result";
  if (kind == "error") return zh ? "错误" : "Error";
  return zh ? "更新" : "Update";
}

// Items win over the older plain-text Entries, which are read when Items is empty. Items are
// returned unchanged, even with blank text, while blank entries are dropped. A null payload gives
// an empty list.
std::vector<core::ProgressCardEntry> normalizeProgressItems(const core::ProgressCardPayload* payload) {
  if (!payload) return {};
  if (!payload->Items.empty()) return payload->Items;
  std::vector<core::ProgressCardEntry> out;
  for (const auto& e : payload->Entries) {
    std::string t = trimmed(e);
    if (t.empty()) continue;
    // The kind has to be inferred before the text is moved away; braced initializers run left to
    // right, so keep Kind ahead of Text.
    out.push_back({.Kind = core::inferLegacyEntryKind(t), .Text = std::move(t)});
  }
  return out;
}

std::string progressPanelTitle(std::string_view panel, int count, bool zh) {
  std::string title;
  if (panel == "thinking") title = zh ? "思考" : "Reasoning";
  else if (panel == "tools") title = zh ? "工具" : "Tools";
  else title = zh ? "更新" : "Updates";
  if (count > 0) title = fmt::format("{} ({})", title, count);
  return title;
}

// The explicit success flag outranks the exit code, and the exit code outranks the status word.
// Success false with exit code 0 is therefore red, and success true with exit code 3 is green. A
// status outside both word lists gives the white dot.
std::string progressResultDot(const core::ProgressCardEntry& item) {
  if (item.Success) return *item.Success ? "🟢" : "🔴";
  if (item.ExitCode) return *item.ExitCode == 0 ? "🟢" : "🔴";
  const std::string status = trimmed(item.Status);
  for (const char* ok : {"completed", "success", "succeeded", "ok"}) {
    if (text::UnicodeEqualFold(status, ok)) return "🟢";
  }
  for (const char* bad : {"failed", "error"}) {
    if (text::UnicodeEqualFold(status, bad)) return "🔴";
  }
  return "⚪";
}

bool isBashToolName(std::string_view name) {
  const std::string n = text::ToLower(trimmed(name));
  return n == "bash" || n == "shell" || n == "run_shell_command";
}

bool isTodoWriteToolName(std::string_view name) { return text::UnicodeEqualFold(trimmed(name), "todowrite"); }

std::string formatTodoWriteInput(std::string_view input) {
  auto parsed = json::Parse(input);
  if (!parsed || !parsed->is_object()) return "";
  auto todos = parsed->find("todos");
  if (todos == parsed->end() || !todos->is_array() || todos->empty()) return "";
  // Separates two cases: a missing or null field reads as an empty string, while a field of
  // another type gives nullopt, which rejects the whole list below.
  auto field = [](const Json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::string out;
  for (const auto& todo : *todos) {
    if (todo.is_null()) continue;
    if (!todo.is_object()) return "";
    auto content = field(todo, "content");
    auto active = field(todo, "activeForm");
    auto status = field(todo, "status");
    if (!content || !active || !status) return "";
    const std::string s = text::ToLower(trimmed(*status));
    // Status is trimmed and lowercased first, so " IN_PROGRESS " gets its icon; an unknown one
    // such as "done" gets the bullet.
    const char* icon = s == "pending" ? "⏳" : s == "completed" ? "✅" : s == "in_progress" ? "🔄" : "•";
    const std::string c = backticksToApostrophes(trimmed(*content));
    // An entry without content is left out, even if it has an active form.
    if (c.empty()) continue;
    out += icon;
    out += ' ';
    out += c;
    if (const std::string a = trimmed(*active); !a.empty() && a != c)
      out += " _(" + backticksToApostrophes(a) + ")_";
    out += '\n';
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string formatProgressToolInput(std::string_view tool_name, std::string_view input) {
  const std::string in = trimmed(input);
  if (in.empty()) return "";
  if (isTodoWriteToolName(tool_name)) {
    if (std::string todo = formatTodoWriteInput(in); !todo.empty()) return todo;
    // The raw trimmed input is fenced here, without the markdown preprocessing used for other
    // tools.
    return "```text\n" + in + "\n```";
  }
  const std::string t = preprocessFeishuMarkdown(sanitizeMarkdownURLs(in));
  // Text that already has a fence is passed through, since wrapping it in another would close the
  // outer block early. This has to precede the wrapping below.
  if (hasFence(t)) return t;
  if (isBashToolName(tool_name)) return "```bash\n" + t + "\n```";
  // size() counts bytes, so 180 ASCII letters fit inline but so do just 60 Chinese characters of
  // three bytes.
  if (t.find('\n') == std::string::npos && t.size() <= 180) return "`" + inlineCodeText(t) + "`";
  return "```text\n" + t + "\n```";
}

// Short single-line output, up to 220 bytes, stays ordinary markdown; longer or multi-line output
// is fenced. With a fence already present the text is kept as it is.
std::string formatProgressToolResult(std::string_view text_in) {
  const std::string in = trimmed(text_in);
  if (in.empty()) return "";
  const std::string t = preprocessFeishuMarkdown(sanitizeMarkdownURLs(in));
  if (hasFence(t) || (t.find('\n') == std::string::npos && t.size() <= 220)) return t;
  return "```\n" + t + "\n```";
}

Json renderProgressEntryElement(bool zh, const core::ProgressCardEntry& item) {
  std::string body = trimmed(item.Text);
  // Keeps the text content from being empty for a blank entry.
  if (body.empty()) body = " ";
  const std::string label = progressKindLabel(item.Kind, zh);
  if (item.Kind == "thinking") {
    Json el = greyNotation("💭 " + inlineCodeText(body));
    el["icon"] = Json{{"tag", "standard_icon"}, {"token", "mindmap_outlined"}};
    return el;
  }
  if (item.Kind == "tool_use") {
    std::string tool = trimmed(item.Tool);
    if (tool.empty()) tool = "Tool";
    const toolDisplay d = buildToolDisplay(tool, body);
    std::string content =
        fmt::format("<text_tag color='blue'>{}</text_tag> **{}**", label, inlineCodeText(d.Title));
    if (std::string in = formatProgressToolInput(tool, d.Detail); !in.empty()) content += "\n" + in;
    return larkMdWithIcon(std::move(content), d.IconToken);
  }
  if (item.Kind == "tool_result") {
    const toolDisplay d = buildToolDisplay(trimmed(item.Tool), "");
    std::string content =
        fmt::format("<text_tag color='turquoise'>{}</text_tag> **{}**", label, inlineCodeText(d.Title));
    content += "\n" + progressResultDot(item);
    if (item.ExitCode) content += fmt::format(" exit code: `{}`", *item.ExitCode);
    // A blank body was replaced by a space above; the formatter trims it back to empty, which
    // leads to the "No output" line.
    if (std::string out = formatProgressToolResult(sanitizeToolDetail("generic", body)); !out.empty())
      content += "\n" + out;
    else
      content += std::string("\n_") + (zh ? "无输出" : "No output") + "_";
    return larkMdWithIcon(std::move(content), d.IconToken);
  }
  if (item.Kind == "error")
    return Json{{"tag", "markdown"},
                {"content", fmt::format("<text_tag color='red'>{}</text_tag>\n{}", label, cardMarkdown(body))}};
  return Json{{"tag", "markdown"}, {"content", cardMarkdown(body)}};
}

Json buildProgressPanelElements(const std::vector<core::ProgressCardEntry>& items, bool zh) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(renderProgressEntryElement(zh, item));
  return out;
}

// Order within a panel follows the input, so calls and their results stay interleaved under Tools.
// Kinds not recognised here, errors included, land in Updates.
void appendProgressGroupedElements(Json& elements, const std::vector<core::ProgressCardEntry>& items, bool zh,
                                   bool running) {
  std::vector<core::ProgressCardEntry> reasoning, tools, updates;
  for (const auto& item : items) {
    if (item.Kind == "thinking") reasoning.push_back(item);
    else if (item.Kind == "tool_use" || item.Kind == "tool_result") tools.push_back(item);
    else updates.push_back(item);
  }
  // Panel order is fixed by this array, whatever the input order. The keys must match those tested
  // in progressPanelTitle, where an unknown key is titled as Updates.
  const std::pair<const char*, const std::vector<core::ProgressCardEntry>*> groups[] = {
      {"thinking", &reasoning}, {"tools", &tools}, {"updates", &updates}};
  for (const auto& [panel, group] : groups) {
    if (group->empty()) continue;
    elements.push_back(Json{
        {"tag", "collapsible_panel"},
        {"expanded", running},
        {"background_color", "grey"},
        {"header", Json{{"title", plainText(progressPanelTitle(panel, static_cast<int>(group->size()), zh))}}},
        {"border", Json{{"color", "grey"}}},
        {"vertical_spacing", "8px"},
        {"padding", "4px 8px"},
        {"elements", buildProgressPanelElements(*group, zh)},
    });
  }
}

std::string buildProgressCardJSONFromPayload(const core::ProgressCardPayload& payload) {
  const auto items = normalizeProgressItems(&payload);
  // Without entries there is no header or panel, just the plain card with a single space.
  if (items.empty()) return buildCardJSON(" ");
  std::string agent = trimmed(payload.Agent);
  if (agent.empty()) agent = "Agent";
  const bool zh = isZhLikeProgressLang(payload.Lang);
  const progressStateInfo meta = progressStateMeta(payload.State, agent, zh);

  Json elements = Json::array();
  if (payload.Truncated) {
    elements.push_back(greyNotation(zh ? "仅显示最近更新。" : "Showing latest updates only."));
    elements.push_back(Json{{"tag", "hr"}});
  }
  // Panels are open for the exact state "running". An unknown state such as "cancelled" has the
  // running header but closed panels.
  appendProgressGroupedElements(elements, items, zh, payload.State == "running");
  if (!meta.Note.empty()) {
    elements.push_back(Json{{"tag", "hr"}});
    elements.push_back(greyNotation(meta.Note));
  }
  Json card{{"schema", "2.0"},
            {"config", Json{{"wide_screen_mode", true}}},
            {"header", Json{{"title", plainText(meta.Title)}, {"template", meta.Template}}},
            {"body", Json{{"elements", std::move(elements)}}}};
  return encode(card);
}

std::string buildPreviewCardJSON(std::string_view content) {
  // When parsing fails the original content is shown, including any payload marker in it.
  if (auto [payload, ok] = core::ParseProgressCardPayload(content); ok)
    return buildProgressCardJSONFromPayload(payload);
  return buildCardJSON(sanitizeMarkdownURLs(content));
}

}  // namespace vantri::ostrel::feishu
