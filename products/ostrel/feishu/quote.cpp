/*
 * Turns the JSON of quoted, replied-to and forwarded chat messages into plain text, collecting
 * their images and files on the way. Card text comes from a recursive walk in which elements,
 * lists and tables call one another, all drawing on one shared byte budget and a depth limit. For
 * replies, each message is fetched by following parent ids, then the chain is put oldest first and
 * formatted. For forwarded bundles, one request returns a flat list, which is grouped by parent
 * id, has its sender names resolved together, and is then written as an indented tree. The JSON
 * helpers treat an absent or null field as empty and a field of the wrong type as a failure, and
 * the callers rely on that difference.
 */
#include "products/ostrel/feishu/quote.h"

#include <fmt/format.h>

#include <chrono>

#include "platform/log/log.h"
#include "platform/text/text.h"
#include "products/ostrel/feishu/platform.h"

namespace vantri::ostrel::feishu {

namespace {

// An object field (absent or null reads as an empty object).
bool objectField(const Json& obj, const char* key, const Json*& out) {
  // Static storage keeps the fallback valid after return, so out can be dereferenced even when the
  // result is false. Otherwise it points into obj and must not outlive it.
  static const Json kEmpty = Json::object();
  out = &kEmpty;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  out = &*it;
  return true;
}

// Returns a reference to a shared null for an absent key, so callers can test the type without a
// separate presence check. A found value is a reference into obj.
const Json& rawField(const Json& obj, const char* key) {
  static const Json kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

bool nonEmptyList(const Json& v) { return v.is_array() && !v.empty(); }

// {"property": {"content": text}} -> the content, or empty.
std::string nestedPropertyContent(const Json& v) {
  // Both fields are read leniently, so a missing property and a missing content both end as an
  // empty string, the same as a wrong type.
  if (!v.is_object()) return "";
  const Json* prop = nullptr;
  std::string content;
  if (!objectField(v, "property", prop) || !jsonTextField(*prop, "content", content)) return "";
  return content;
}

// Scans in order and stops at the first open_url entry with a non-empty url. A malformed entry met
// before that gives up on the link altogether, while one after it is never looked at.
std::string buttonLink(const Json& behaviors) {
  if (!behaviors.is_array()) return "";
  for (const Json& b : behaviors) {
    if (!b.is_object()) return "";
    std::string type, url;
    if (!jsonTextField(b, "type", type) || !jsonTextField(b, "url", url)) return "";
    if (type == "open_url" && !url.empty()) return url;
  }
  return "";
}

// Joins the pieces exactly as they are, so line breaks in the result come from the piece contents.
// One malformed line or piece drops the whole block rather than showing code with a part missing;
// a line whose contents are null or absent is merely skipped.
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
      if (!p.is_object() || !jsonTextField(p, "content", c)) return "";
      code += c;
    }
  }
  // The trimmed copy only decides whether there is any code; the output keeps its original
  // indentation and blank lines.
  if (text::TrimSpace(code).empty()) return "";
  std::string language;
  jsonTextField(prop, "language", language);
  return language.empty() ? "```\n" + code + "```" : "```" + language + "\n" + code + "```";
}

// Appends a part while the card's budget holds it; once a part does not fit
// the budget is spent and nothing more is appended.
bool emit(std::vector<std::string>& parts, cardTextBudget& budget, std::string part) {
  // With 10 bytes left, a 12-byte part zeroes the budget, so a 3-byte part after it is refused too
  // and the text ends at a clean cut instead of having a gap. Sizes are bytes, not characters.
  if (part.size() > budget.bytes) {
    budget.bytes = 0;
    return false;
  }
  budget.bytes -= part.size();
  parts.push_back(std::move(part));
  return true;
}

// Declared ahead because the table code below calls it for each cell, while its own definition
// calls back into the list and table code.
void extractCardElement(const Json& el, std::vector<std::string>& parts, int depth, cardTextBudget& budget);

}  // namespace

// Tells "nothing there" from "wrong shape": absent or null gives true with an empty out, any other
// non-string gives false. The out string is cleared first, so an old value never survives a failed
// read.
bool jsonTextField(const Json& obj, const char* key, std::string& out) {
  out.clear();
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// For callers that don't care why a value is empty: a wrong type and a missing field both give an
// empty string.
std::string jsonText(const Json& obj, const char* key) {
  std::string out;
  return jsonTextField(obj, key, out) ? out : "";
}

// Entries that aren't objects are skipped, but an object with bad fields still yields a record
// with those fields empty. The list order is kept, and replaceKeys depends on it when two keys
// match at one place.
std::vector<mentionRecord> parseMentions(const Json& list) {
  std::vector<mentionRecord> out;
  if (!list.is_array()) return out;
  for (const Json& m : list) {
    if (!m.is_object()) continue;
    mentionRecord r;
    jsonTextField(m, "key", r.key);
    jsonTextField(m, "name", r.name);
    const Json* id = nullptr;
    if (objectField(m, "id", id)) jsonTextField(*id, "open_id", r.openID);
    out.push_back(std::move(r));
  }
  return out;
}

// Makes a single left-to-right pass and never rescans inserted text. With a replaced by b and b
// replaced by c, "ab" becomes "bc", not "cc"; chained whole-string replacements would let one name
// alter another. Where several keys match at the same position, the earliest in reps wins.
std::string replaceKeys(std::string_view text, const std::vector<textReplacement>& reps) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const textReplacement* hit = nullptr;
    for (const textReplacement& r : reps) {
      // An empty key would match everywhere and advance i by nothing, looping forever, so it is
      // excluded. Near the end of the text compare looks only at the characters left, so a longer
      // key simply doesn't match.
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
    // A mention without a name is left out, so its key stays in the text instead of turning into a
    // bare "@".
    if (!m.key.empty() && !m.name.empty()) reps.push_back({m.key, "@" + m.name});
  }
  if (reps.empty()) return std::string(text);
  return replaceKeys(text, reps);
}

// Expects the chain oldest first, as fetchReplyChain returns it, and numbers it from 1. A single
// message gets the short form without number or role; in longer chains any sender type other than
// "app" is shown as "user".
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

// A null budget means a fresh one for this call alone; nested calls pass the caller's budget so
// the whole card shares one limit.
void extractCardListItems(const Json& items, std::vector<std::string>& parts, int depth, cardTextBudget* budget) {
  cardTextBudget fresh;
  cardTextBudget& b = budget ? *budget : fresh;
  if (!items.is_array()) return;
  // The whole list is checked before anything is written, so one item of the wrong type drops the
  // list instead of leaving half of it in parts.
  for (const Json& item : items) {
    if (!item.is_object() && !item.is_null()) return;
  }
  for (const Json& item : items) {
    if (b.bytes == 0) return;
    if (item.is_null()) continue;
    std::vector<std::string> own;
    extractCardElements(rawField(item, "elements"), own, depth + 1, &b);
    // Item text is charged twice, once when gathered into own and once as the finished line: "abc"
    // costs 3 bytes, then "- abc" costs 5. If the budget ran out while gathering, this emit fails
    // as well, so no partial item appears.
    if (!own.empty()) emit(parts, b, "- " + text::Join(own, " "));
  }
}

// Columns and rows are both validated before the heading goes out, so malformed input writes
// nothing at all. Valid columns with null or absent rows still give the heading and separator
// lines.
void extractCardTable(const Json& columns, const Json& rows, std::vector<std::string>& parts, int depth,
                      cardTextBudget* budget) {
  cardTextBudget fresh;
  cardTextBudget& b = budget ? *budget : fresh;
  if (!nonEmptyList(columns)) return;
  std::vector<std::pair<std::string, std::string>> cols;  // display name, name
  for (const Json& c : columns) {
    std::string display, name;
    if (!c.is_object() || !jsonTextField(c, "displayName", display) || !jsonTextField(c, "name", name)) return;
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
  if (!emit(parts, b, "| " + text::Join(head, " | ") + " |")) return;
  if (!emit(parts, b, "| " + text::Join(sep, " | ") + " |")) return;
  if (!rows.is_array()) return;
  size_t cells = 0;
  for (const Json& r : rows) {
    // The row's cells are counted before it is written, so only whole rows appear. With 3 columns
    // and a limit of 10, the count goes 3, 6, 9, and the fourth row stops at 12.
    if ((cells += cols.size()) > kCardTableMaxCells) break;
    std::vector<std::string> line;
    for (const auto& [display, name] : cols) {
      // Leaving in mid-row discards the collected line, so a row is either complete or absent.
      if (b.bytes == 0) return;
      std::vector<std::string> cell;
      if (r.is_object()) {
        auto it = r.find(name);
        // A missing cell, or one without data, stays an empty string but still takes its place,
        // which keeps later cells under their own columns.
        if (it != r.end() && it->is_object()) {
          if (auto data = it->find("data"); data != it->end()) extractCardElement(*data, cell, depth + 1, b);
        }
      }
      line.push_back(text::Join(cell, " "));
    }
    if (!emit(parts, b, "| " + text::Join(line, " | ") + " |")) return;
  }
}

namespace {

// Writes the element's own text first and then its child elements one level deeper, whatever the
// tag. If any of the common fields has the wrong type, the element is dropped together with its
// children.
void extractCardElement(const Json& el, std::vector<std::string>& parts, int depth, cardTextBudget& b) {
  if (!el.is_object() || depth > kCardElementMaxDepth || b.bytes == 0) return;
  std::string tag, content;
  const Json* prop = nullptr;
  std::string p_content, language;
  if (!jsonTextField(el, "tag", tag) || !jsonTextField(el, "content", content) || !objectField(el, "property", prop) ||
      !jsonTextField(*prop, "content", p_content) || !jsonTextField(*prop, "language", language)) {
    return;
  }
  const Json& p_elements = rawField(*prop, "elements");
  if (!p_elements.is_null() && !p_elements.is_array()) return;
  if (tag == "hr") {
    emit(parts, b, "---");
  } else if (tag == "list") {
    extractCardListItems(rawField(*prop, "items"), parts, depth, &b);
  } else if (tag == "table") {
    extractCardTable(rawField(*prop, "columns"), rawField(*prop, "rows"), parts, depth, &b);
  } else if (tag == "button") {
    // The label comes from the property's own content, or else from its nested text object.
    // Without a label nothing is written, even if there is a link; without a link the bare label
    // is written.
    std::string label = !p_content.empty() ? p_content : nestedPropertyContent(rawField(*prop, "text"));
    std::string link = buttonLink(rawField(*prop, "behaviors"));
    if (!label.empty()) emit(parts, b, link.empty() ? label : fmt::format("[{}]({})", label, link));
  } else if (tag == "code_span") {
    if (!p_content.empty()) emit(parts, b, "`" + p_content + "`");
  } else if (tag == "code_block") {
    std::string code = codeBlock(*prop);
    if (!code.empty()) emit(parts, b, std::move(code));
  } else {
    // For other tags the property's content takes precedence over the element's own content, so
    // only one of the two appears. Nested text is a separate source and is added after it.
    if (!p_content.empty()) {
      emit(parts, b, p_content);
    } else if (!content.empty()) {
      emit(parts, b, content);
    }
    std::string extra = nestedPropertyContent(rawField(*prop, "text"));
    if (!extra.empty()) emit(parts, b, std::move(extra));
  }
  if (nonEmptyList(p_elements)) extractCardElements(p_elements, parts, depth + 1, &b);
}

}  // namespace

// Elements at depth kCardElementMaxDepth are still read and anything deeper is ignored, which
// bounds the recursion on deeply nested cards.
void extractCardElements(const Json& elements, std::vector<std::string>& parts, int depth, cardTextBudget* budget) {
  cardTextBudget fresh;
  cardTextBudget& b = budget ? *budget : fresh;
  if (!elements.is_array() || depth > kCardElementMaxDepth) return;
  for (const Json& el : elements) {
    if (b.bytes == 0) return;
    extractCardElement(el, parts, depth, b);
  }
}

std::string extractInteractiveCardText(std::string_view content) {
  std::string card_json(content);
  // The card may be the content itself or a JSON string held in its json_card field. When that
  // field is absent, empty or not a string, the content is parsed as the card.
  if (auto wrapped = json::Parse(content); wrapped && wrapped->is_object()) {
    std::string inner;
    if (jsonTextField(*wrapped, "json_card", inner) && !inner.empty()) card_json = std::move(inner);
  }
  auto card = json::Parse(card_json);
  if (!card || !card->is_object()) return "[interactive card]";
  std::vector<std::string> parts;
  cardTextBudget budget;
  if (auto b = card->find("body"); b != card->end() && b->is_object()) {
    std::string tag;
    const Json* prop = nullptr;
    if (jsonTextField(*b, "tag", tag) && objectField(*b, "property", prop)) {
      const Json& p_elements = rawField(*prop, "elements");
      const Json& elements = rawField(*b, "elements");
      // An element list under the body's property is preferred when the tag is "body"; otherwise
      // the list directly on the body is used. Only one of them is walked, so text isn't doubled.
      if (tag == "body" && nonEmptyList(p_elements)) {
        extractCardElements(p_elements, parts, 0, &budget);
      } else if (nonEmptyList(elements)) {
        extractCardElements(elements, parts, 0, &budget);
      }
    }
  }
  // The sources below are read only when the body gave no text. A header title wins over a plain
  // string title, and text from top-level elements is added after whichever title was found.
  if (parts.empty()) {
    if (auto h = card->find("header"); h != card->end() && h->is_object()) {
      const Json* title = nullptr;
      std::string c;
      if (objectField(*h, "title", title) && jsonTextField(*title, "content", c) && !c.empty()) parts.push_back(c);
    }
    if (auto t = card->find("title"); parts.empty() && t != card->end() && t->is_string()) {
      std::string c = t->get<std::string>();
      if (!c.empty()) parts.push_back(c);
    }
    if (auto e = card->find("elements"); e != card->end() && e->is_array()) {
      std::vector<const Json*> flat;
      // The elements may be a list of paragraphs, each an array of elements, or a flat list. A
      // single entry that is neither array nor null makes it count as flat. The collected pointers
      // refer into card, which must stay alive and unchanged until the loop below ends.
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
      // Covers the flat list, and also paragraphs that held nothing; in that case the arrays and
      // nulls added here are skipped by the object check below.
      if (flat.empty()) {
        for (const Json& el : *e) flat.push_back(&el);
      }
      for (const Json* el : flat) {
        std::string tag, t;
        if (!el->is_object() || !jsonTextField(*el, "tag", tag) || !jsonTextField(*el, "text", t)) continue;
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
  // Text that isn't a number or lies outside the range gives an empty string, which the caller
  // prints as empty brackets. Milliseconds are cut off before formatting, so 1700000000123 is
  // formatted as second 1700000000.
  if (!ms || *ms < kMin || *ms > kMax) return "";
  using namespace std::chrono;
  return text::FormatLocalDateTime(Time(seconds(*ms / 1000)));
}

// ---- fetched messages ----

namespace {

// Unlike rawField, accepts a value that isn't an object, so lookups can be nested on unchecked
// response data: a missing outer field gives null, and looking inside null gives null again.
const Json& at(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// The "text" of a text content; none when the content is no such record.
std::optional<std::string> textContent(const std::string& content) {
  auto j = json::Parse(content);
  if (!j || !j->is_object()) return std::nullopt;
  std::string t;
  if (!jsonTextField(*j, "text", t)) return std::nullopt;
  return t;
}

}  // namespace

// Unknown bots keep their id in the label, as in "Bot[x1]", so two of them in one chain can still
// be told apart.
std::string Platform::resolveBotSenderName(const std::string& sender_id) const {
  if (sender_id.empty()) return "Bot";
  if (auto it = peerBots.find(sender_id); it != peerBots.end() && !it->second.empty()) return it->second;
  return "Bot[" + sender_id + "]";
}

// Gives no value when the request fails, the response has no items or the message yields no text.
// fetchReplyChain takes that as the end of the chain.
std::optional<chainMessage> Platform::fetchSingleMessage(const ctx::Context& c, const std::string& message_id) {
  APIRequest req{.method = "GET",
                 .path = "/open-apis/im/v1/messages/" + escapePathSegment(message_id) +
                         "?card_msg_content_type=raw_card_content"};
  auto res = client->Do(c, req);
  if (!res) {
    log::Debug(platformName + ": fetch single message failed",
               {{"message_id", message_id}, {"error", ErrorText(res.error())}});
    return std::nullopt;
  }
  const Json& items = at(res->data, "items");
  if (res->code != 0 || !items.is_array() || items.empty()) {
    log::Debug(platformName + ": fetch single message: parse failed or no data", {{"message_id", message_id}});
    return std::nullopt;
  }
  const Json& item = items[0];
  std::string content = jsonText(at(item, "body"), "content");
  if (content.empty()) return std::nullopt;
  std::string type = jsonText(item, "msg_type");
  std::vector<mentionRecord> mentions = parseMentions(at(item, "mentions"));
  chainMessage m;
  if (type == "text") {
    if (auto t = textContent(content)) m.text = replaceMentions(*t, mentions);
  } else if (type == "post") {
    auto [lines, images] = parsePostContent(message_id, content);
    m.text = replaceMentions(text::Join(lines, "\n"), mentions);
    m.images = std::move(images);
    // Without this placeholder a post holding only images would be dropped as empty below, and its
    // images with it.
    if (m.text.empty() && !m.images.empty()) m.text = "[image]";
  } else if (type == "image") {
    auto j = json::Parse(content);
    std::string key;
    if (j && j->is_object() && jsonTextField(*j, "image_key", key) && !key.empty()) {
      if (auto img = downloadImage(message_id, key)) {
        m.images.push_back({img->second, std::move(img->first), ""});
      } else {
        log::Error(platformName + ": download quoted image failed",
                   {{"error", ErrorText(img.error())}, {"message_id", message_id}, {"key", key}});
      }
    }
    // Set whether or not the download worked, so a failed image still leaves its place in the
    // chain and the walk to older messages goes on.
    m.text = "[image]";
  } else if (type == "interactive") {
    m.text = extractInteractiveCardText(content);
  } else {
    m.text = "[" + type + "]";
  }
  if (m.text.empty()) return std::nullopt;
  const Json& sender = at(item, "sender");
  m.senderType = jsonText(sender, "sender_type");
  std::string sender_id = jsonText(sender, "id");
  if (m.senderType == "app") {
    m.senderName = resolveBotSenderName(sender_id);
  } else if (!sender_id.empty()) {
    m.senderName = resolveUserName(sender_id);
    // A name equal to the id means no real name was found, so a generic word is shown instead of
    // the raw id.
    if (m.senderName == sender_id) m.senderName = "User";
  }
  if (m.senderName.empty()) m.senderName = "unknown";
  m.parentID = jsonText(item, "parent_id");
  return m;
}

// Follows parent ids upward from the given message until one has no parent, can't be fetched,
// repeats, or max_depth messages are held. If C replies to B and B to A, starting at C collects C,
// B, A and returns A, B, C. A failure part way keeps what was gathered so far.
std::vector<chainMessage> Platform::fetchReplyChain(const ctx::Context& c, const std::string& message_id,
                                                    int max_depth) {
  std::set<std::string> visited;
  std::vector<chainMessage> chain;
  std::string current = message_id;
  while (!current.empty() && static_cast<int>(chain.size()) < max_depth) {
    if (!visited.insert(current).second) {
      log::Debug(platformName + ": reply chain: circular reference detected", {{"message_id", current}});
      break;
    }
    auto m = fetchSingleMessage(c, current);
    if (!m) break;
    // The parent id must be copied before the message is moved into the chain on the next
    // statement.
    current = m->parentID;
    chain.push_back(std::move(*m));
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::pair<std::string, std::vector<core::ImageAttachment>> Platform::fetchQuotedMessage(const ctx::Context& c,
                                                                                        const std::string& parent_id) {
  std::vector<chainMessage> chain = fetchReplyChain(c, parent_id, kReplyChainMaxDepth);
  if (chain.empty()) return {};
  // Images are moved out in chain order, oldest message first. The formatter below reads only
  // names, types and text, so emptying the image lists beforehand does no harm.
  std::vector<core::ImageAttachment> images;
  for (auto& m : chain) {
    for (auto& img : m.images) images.push_back(std::move(img));
  }
  return {formatReplyChain(chain), std::move(images)};
}

std::tuple<std::string, std::vector<core::ImageAttachment>, std::vector<core::FileAttachment>>
Platform::parseMergeForward(const std::string& root_message_id) {
  APIRequest req{.method = "GET", .path = "/open-apis/im/v1/messages/" + escapePathSegment(root_message_id)};
  auto res = client->Do(ctx::Background(), req);
  if (!res) {
    log::Error(platformName + ": fetch merge_forward sub-messages failed", {{"error", ErrorText(res.error())}});
    return {};
  }
  if (res->code != 0) {
    log::Error(platformName + ": fetch merge_forward sub-messages failed", {{"code", res->code}, {"msg", res->msg}});
    return {};
  }
  const Json& items = at(res->data, "items");
  if (!items.is_array() || items.empty()) {
    log::Warn(platformName + ": merge_forward has no sub-messages", {{"message_id", root_message_id}});
    return {};
  }
  log::Info(platformName + ": merge_forward sub-messages fetched",
            {{"message_id", root_message_id}, {"count", items.size()}});
  std::map<std::string, std::vector<Json>> children;
  std::vector<std::string> senders;
  std::set<std::string> seen_senders;
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    // The response can include the bundle message itself, which must not be listed as its own
    // child.
    if (jsonText(item, "message_id") == root_message_id) continue;
    std::string parent = jsonText(item, "upper_message_id");
    // An item that names no parent is placed directly under the root. Within one parent the items
    // keep the order of the response.
    if (parent.empty()) parent = root_message_id;
    children[parent].push_back(item);
    std::string sender = jsonText(at(item, "sender"), "id");
    // Each sender is listed once, in order of first appearance, so all names are resolved in a
    // single call before the tree is written.
    if (!sender.empty() && seen_senders.insert(sender).second) senders.push_back(sender);
  }
  std::map<std::string, std::string> names = resolveUserNames(senders);
  std::string out = "<forwarded_messages>\n";
  std::vector<core::ImageAttachment> images;
  std::vector<core::FileAttachment> files;
  // The root starts out as expanded since its children are written by the call below. Both sets
  // are shared by the whole recursion, so repeats are noticed across branches and not just among
  // siblings.
  std::set<std::string> expanded{root_message_id}, fetched;
  formatMergeForwardTree(root_message_id, children, names, out, images, files, 0, expanded, fetched);
  out += "</forwarded_messages>";
  return {std::move(out), std::move(images), std::move(files)};
}

// Writes the children of parent_id in order and recurses into nested bundles, using the same
// children map with no further request for the list. Text, images and files are appended to the
// caller's containers, so attachments come in the order the tree is walked.
void Platform::formatMergeForwardTree(const std::string& parent_id,
                                      const std::map<std::string, std::vector<Json>>& children,
                                      const std::map<std::string, std::string>& names, std::string& out,
                                      std::vector<core::ImageAttachment>& images,
                                      std::vector<core::FileAttachment>& files, int depth,
                                      std::set<std::string>& expanded, std::set<std::string>& fetched) {
  std::string indent(static_cast<size_t>(depth) * 4, ' ');
  // Checked before the lookup, so a bundle below the limit leaves a visible marker instead of
  // silently ending.
  if (depth > kMergeForwardMaxDepth) {
    out += indent + "[nested forwarding truncated]\n";
    return;
  }
  auto kids = children.find(parent_id);
  if (kids == children.end()) return;
  auto writeLines = [&](const std::string& header, const std::string& body) {
    out += header;
    for (const std::string& line : text::Split(body, "\n")) out += indent + "    " + line + "\n";
  };
  for (const Json& child : kids->second) {
    std::string id = jsonText(child, "message_id");
    std::string sender_id = jsonText(at(child, "sender"), "id");
    std::string sender = sender_id;
    // A sender with no resolved name is shown by id.
    if (auto it = names.find(sender_id); it != names.end()) sender = it->second;
    // The timestamp is accepted as a string or as an integer; any other type gives an empty time
    // and the message is still written.
    const Json& ct = at(child, "create_time");
    std::string time = formatForwardTime(ct.is_string() ? ct.get<std::string>()
                                         : ct.is_number_integer() ? std::to_string(ct.get<int64_t>())
                                                                  : "");
    std::string content = jsonText(at(child, "body"), "content");
    std::string type = jsonText(child, "msg_type");
    std::string head = fmt::format("{}[{}] {}", indent, time, sender);
    std::vector<mentionRecord> mentions = parseMentions(at(child, "mentions"));
    if (type == "text") {
      auto t = textContent(content);
      if (!t || t->empty()) continue;
      writeLines(head + ":\n", replaceMentions(*t, mentions));
    } else if (type == "post") {
      auto [lines, post_images] = parsePostContent(id, content);
      // Taken before the empty-text check, so a post without text still hands over its images
      // although it writes no line.
      for (auto& img : post_images) images.push_back(std::move(img));
      std::string t = replaceMentions(text::Join(lines, "\n"), mentions);
      if (t.empty()) continue;
      writeLines(head + ":\n", t);
    } else if (type == "image") {
      auto j = json::Parse(content);
      std::string key;
      if (!j || !j->is_object() || !jsonTextField(*j, "image_key", key) || key.empty()) continue;
      // An image or file already taken from the bundle is listed, not fetched again.
      if (fetched.contains("image " + key)) {
        out += head + ": [image]\n";
        continue;
      }
      auto img = downloadImage(id, key);
      if (!img) {
        log::Error(platformName + ": download merge_forward image failed", {{"error", ErrorText(img.error())}});
        out += head + ": [image - download failed]\n";
        continue;
      }
      // Recorded only after a successful download, so a key that failed is tried again if it turns
      // up later. The "image " and "file " prefixes keep equal keys of the two kinds apart in the
      // one set.
      fetched.insert("image " + key);
      images.push_back({img->second, std::move(img->first), ""});
      out += head + ": [image]\n";
    } else if (type == "file") {
      auto j = json::Parse(content);
      std::string key, file_name;
      if (!j || !j->is_object() || !jsonTextField(*j, "file_key", key) || !jsonTextField(*j, "file_name", file_name) ||
          key.empty()) {
        continue;
      }
      if (fetched.contains("file " + key)) {
        out += fmt::format("{}: [file: {}]\n", head, file_name);
        continue;
      }
      auto bytes = downloadResource(id, key, "file");
      if (!bytes) {
        log::Error(platformName + ": download merge_forward file failed", {{"error", ErrorText(bytes.error())}});
        out += fmt::format("{}: [file: {} - download failed]\n", head, file_name);
        continue;
      }
      fetched.insert("file " + key);
      // Braced initialisers are evaluated left to right, so the type is sniffed while the bytes
      // are still there. Swapping the first two would read a moved-from buffer.
      files.push_back({sniffFileMime(*bytes), std::move(*bytes), file_name});
      out += fmt::format("{}: [file: {}]\n", head, file_name);
    } else if (type == "merge_forward") {
      out += head + ": [forwarded messages]\n";
      // Each bundle is written once: ids that repeat or point back up add
      // no further copies.
      if (!id.empty() && expanded.insert(id).second) {
        formatMergeForwardTree(id, children, names, out, images, files, depth + 1, expanded, fetched);
      }
    } else {
      out += fmt::format("{}: [{} message]\n", head, type);
    }
  }
}

}  // namespace vantri::ostrel::feishu
