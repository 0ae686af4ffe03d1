#include "products/ostrel/feishu/quote.h"

#include <fmt/format.h>

#include <chrono>

#include "platform/text/text.h"

namespace vantri::ostrel::feishu {

namespace {

// A text field of a decoded record: absent or null reads as empty; any
// other type fails the record, as a strict decoder would.
bool textField(const Json& obj, const char* key, std::string& out) {
  out.clear();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// An object field (absent or null reads as an empty object).
bool objectField(const Json& obj, const char* key, const Json*& out) {
  static const Json kEmpty = Json::object();
  out = &kEmpty;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  out = &*it;
  return true;
}

const Json& rawField(const Json& obj, const char* key) {
  static const Json kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

bool nonEmptyList(const Json& v) { return v.is_array() && !v.empty(); }

// {"property": {"content": text}} -> the content, or empty.
std::string nestedPropertyContent(const Json& v) {
  if (!v.is_object()) return "";
  const Json* prop = nullptr;
  std::string content;
  if (!objectField(v, "property", prop) || !textField(*prop, "content", content)) return "";
  return content;
}

std::string buttonLink(const Json& behaviors) {
  if (!behaviors.is_array()) return "";
  for (const Json& b : behaviors) {
    if (!b.is_object()) return "";
    std::string type, url;
    if (!textField(b, "type", type) || !textField(b, "url", url)) return "";
    if (type == "open_url" && !url.empty()) return url;
  }
  return "";
}

std::string codeBlock(const Json& prop) {
  const Json& contents = rawField(prop, "contents");
  if (!contents.is_array()) return "";
  std::string code;
  for (const Json& line : contents) {
    if (!line.is_object()) return "";
    const Json& pieces = rawField(line, "contents");
    if (pieces.is_null()) continue;
    if (!pieces.is_array()) return "";
    for (const Json& p : pieces) {
      std::string c;
      if (!p.is_object() || !textField(p, "content", c)) return "";
      code += c;
    }
  }
  if (text::TrimSpace(code).empty()) return "";
  std::string language;
  textField(prop, "language", language);
  return language.empty() ? "```\n" + code + "```" : "```" + language + "\n" + code + "```";
}

}  // namespace

std::vector<mentionRecord> parseMentions(const Json& list) {
  std::vector<mentionRecord> out;
  if (!list.is_array()) return out;
  for (const Json& m : list) {
    if (!m.is_object()) continue;
    mentionRecord r;
    textField(m, "key", r.key);
    textField(m, "name", r.name);
    const Json* id = nullptr;
    if (objectField(m, "id", id)) textField(*id, "open_id", r.openID);
    out.push_back(std::move(r));
  }
  return out;
}

std::string replaceKeys(std::string_view text, const std::vector<textReplacement>& reps) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const textReplacement* hit = nullptr;
    for (const textReplacement& r : reps) {
      if (!r.key.empty() && text.compare(i, r.key.size(), r.key) == 0) {
        hit = &r;
        break;
      }
    }
    if (hit) {
      out += hit->with;
      i += hit->key.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string replaceMentions(std::string_view text, const std::vector<mentionRecord>& mentions) {
  std::vector<textReplacement> reps;
  for (const mentionRecord& m : mentions) {
    if (!m.key.empty() && !m.name.empty()) reps.push_back({m.key, "@" + m.name});
  }
  if (reps.empty()) return std::string(text);
  return replaceKeys(text, reps);
}

std::string formatReplyChain(const std::vector<chainMessage>& chain) {
  if (chain.empty()) return "";
  if (chain.size() == 1) return fmt::format("[Quoted message from {}]:\n{}\n\n", chain[0].senderName, chain[0].text);
  std::string out = fmt::format("--- Reply chain ({} messages) ---\n", chain.size());
  for (size_t i = 0; i < chain.size(); ++i) {
    const chainMessage& m = chain[i];
    out += fmt::format("[{}] {} ({}):\n{}\n\n", i + 1, m.senderName, m.senderType == "app" ? "assistant" : "user", m.text);
  }
  out += "---\n\n";
  return out;
}

void extractCardListItems(const Json& items, std::vector<std::string>& parts, int depth) {
  if (!items.is_array()) return;
  for (const Json& item : items) {
    if (!item.is_object() && !item.is_null()) return;
  }
  for (const Json& item : items) {
    if (item.is_null()) continue;
    std::vector<std::string> own;
    extractCardElements(rawField(item, "elements"), own, depth + 1);
    if (!own.empty()) parts.push_back("- " + text::Join(own, " "));
  }
}

void extractCardTable(const Json& columns, const Json& rows, std::vector<std::string>& parts, int depth) {
  if (!nonEmptyList(columns)) return;
  std::vector<std::pair<std::string, std::string>> cols;  // display name, name
  for (const Json& c : columns) {
    std::string display, name;
    if (!c.is_object() || !textField(c, "displayName", display) || !textField(c, "name", name)) return;
    cols.emplace_back(std::move(display), std::move(name));
  }
  if (!rows.is_null() && !rows.is_array()) return;
  if (rows.is_array()) {
    for (const Json& r : rows) {
      if (!r.is_object() && !r.is_null()) return;
    }
  }
  std::vector<std::string> head, sep;
  for (const auto& [display, name] : cols) {
    head.push_back(display);
    sep.push_back("---");
  }
  parts.push_back("| " + text::Join(head, " | ") + " |");
  parts.push_back("| " + text::Join(sep, " | ") + " |");
  if (!rows.is_array()) return;
  size_t cells = 0;
  for (const Json& r : rows) {
    if ((cells += cols.size()) > kCardTableMaxCells) break;
    std::vector<std::string> line;
    for (const auto& [display, name] : cols) {
      std::vector<std::string> cell;
      if (r.is_object()) {
        auto it = r.find(name);
        if (it != r.end() && it->is_object() && it->contains("data")) {
          extractCardElements(Json::array({(*it)["data"]}), cell, depth + 1);
        }
      }
      line.push_back(text::Join(cell, " "));
    }
    parts.push_back("| " + text::Join(line, " | ") + " |");
  }
}

void extractCardElements(const Json& elements, std::vector<std::string>& parts, int depth) {
  if (!elements.is_array() || depth > kCardElementMaxDepth) return;
  for (const Json& el : elements) {
    if (!el.is_object()) continue;
    std::string tag, content;
    const Json* prop = nullptr;
    std::string p_content, language;
    if (!textField(el, "tag", tag) || !textField(el, "content", content) || !objectField(el, "property", prop) ||
        !textField(*prop, "content", p_content) || !textField(*prop, "language", language)) {
      continue;
    }
    const Json& p_elements = rawField(*prop, "elements");
    if (!p_elements.is_null() && !p_elements.is_array()) continue;
    if (tag == "hr") {
      parts.push_back("---");
    } else if (tag == "list") {
      extractCardListItems(rawField(*prop, "items"), parts, depth);
    } else if (tag == "table") {
      extractCardTable(rawField(*prop, "columns"), rawField(*prop, "rows"), parts, depth);
    } else if (tag == "button") {
      std::string label = !p_content.empty() ? p_content : nestedPropertyContent(rawField(*prop, "text"));
      std::string link = buttonLink(rawField(*prop, "behaviors"));
      if (!label.empty()) parts.push_back(link.empty() ? label : fmt::format("[{}]({})", label, link));
    } else if (tag == "code_span") {
      if (!p_content.empty()) parts.push_back("`" + p_content + "`");
    } else if (tag == "code_block") {
      std::string code = codeBlock(*prop);
      if (!code.empty()) parts.push_back(std::move(code));
    } else {
      if (!p_content.empty()) {
        parts.push_back(p_content);
      } else if (!content.empty()) {
        parts.push_back(content);
      }
      std::string extra = nestedPropertyContent(rawField(*prop, "text"));
      if (!extra.empty()) parts.push_back(std::move(extra));
    }
    if (nonEmptyList(p_elements)) extractCardElements(p_elements, parts, depth + 1);
  }
}

std::string extractInteractiveCardText(std::string_view content) {
  std::string card_json(content);
  if (auto wrapped = json::Parse(content); wrapped && wrapped->is_object()) {
    std::string inner;
    if (textField(*wrapped, "json_card", inner) && !inner.empty()) card_json = std::move(inner);
  }
  auto card = json::Parse(card_json);
  if (!card || !card->is_object()) return "[interactive card]";
  std::vector<std::string> parts;
  if (auto b = card->find("body"); b != card->end() && b->is_object()) {
    std::string tag;
    const Json* prop = nullptr;
    if (textField(*b, "tag", tag) && objectField(*b, "property", prop)) {
      const Json& p_elements = rawField(*prop, "elements");
      const Json& elements = rawField(*b, "elements");
      if (tag == "body" && nonEmptyList(p_elements)) {
        extractCardElements(p_elements, parts);
      } else if (nonEmptyList(elements)) {
        extractCardElements(elements, parts);
      }
    }
  }
  if (parts.empty()) {
    if (auto h = card->find("header"); h != card->end() && h->is_object()) {
      const Json* title = nullptr;
      std::string c;
      if (objectField(*h, "title", title) && textField(*title, "content", c) && !c.empty()) parts.push_back(c);
    }
    if (auto t = card->find("title"); parts.empty() && t != card->end() && t->is_string()) {
      std::string c = t->get<std::string>();
      if (!c.empty()) parts.push_back(c);
    }
    if (auto e = card->find("elements"); e != card->end() && e->is_array()) {
      std::vector<const Json*> flat;
      bool paragraphs = true;
      for (const Json& p : *e) {
        if (!p.is_array() && !p.is_null()) paragraphs = false;
      }
      if (paragraphs) {
        for (const Json& p : *e) {
          if (p.is_array()) {
            for (const Json& el : p) flat.push_back(&el);
          }
        }
      }
      if (flat.empty()) {
        for (const Json& el : *e) flat.push_back(&el);
      }
      for (const Json* el : flat) {
        std::string tag, t;
        if (!el->is_object() || !textField(*el, "tag", tag) || !textField(*el, "text", t)) continue;
        if (tag == "text" && !text::TrimSpace(t).empty()) parts.push_back(t);
      }
    }
  }
  if (parts.empty()) return "[interactive card]";
  return text::Join(parts, "\n");
}

std::string formatForwardTime(std::string_view create_time_ms) {
  auto ms = text::ParseInt(create_time_ms);
  // Years 1 to 9999 only: the clock's range ends not far beyond.
  constexpr int64_t kMin = -62135596800000, kMax = 253402300799999;
  if (!ms || *ms < kMin || *ms > kMax) return "";
  using namespace std::chrono;
  return text::FormatLocalDateTime(Time(seconds(*ms / 1000)));
}

}  // namespace vantri::ostrel::feishu
