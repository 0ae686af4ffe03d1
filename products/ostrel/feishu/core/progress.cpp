/*
 * Turns a preview's content into a progress card payload in three stages: check the marker, decode
 * the JSON after it, then tidy the steps. Decoding renames keys to the record's own and settles
 * nulls before FromJson runs, so the typed conversion sees just the names listed here. Tidying
 * trims the steps, drops blank ones and fills whichever of the two step lists is empty from the
 * other. A failure at any stage gives an empty payload and false. No state is kept between calls.
 */
#include "products/ostrel/feishu/core/progress.h"

#include <array>

#include "platform/text/text.h"
#include "platform/text/unicase.h"

namespace vantri::ostrel::feishu::core {

namespace {

// A key absent from this list is dropped before FromJson runs, so a new payload field has to be
// named here too; the same holds for kEntryKeys and items.
constexpr std::array<std::string_view, 7> kPayloadKeys = {"version", "agent",   "lang",     "state",
                                                          "entries", "items",   "truncated"};
constexpr std::array<std::string_view, 6> kEntryKeys = {"kind", "text", "tool", "status", "exit_code", "success"};

// The object with its keys renamed to the record's own: an exact name
// first, else one equal ignoring case; other keys dropped. A later key
// overrides an earlier one of the same field; null leaves a text, number
// or flag as it was and clears a list.
template <size_t N>
Json canonicalKeys(const Json& obj, const std::array<std::string_view, N>& keys) {
  Json out = Json::object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string_view field;
    for (auto k : keys) {
      // The search goes over the full list for an exact name before any case folding is tried.
      if (it.key() == k) field = k;
    }
    if (field.empty()) {
      for (auto k : keys) {
        if (text::UnicodeEqualFold(it.key(), k)) {
          field = k;
          break;
        }
      }
    }
    if (field.empty()) continue;
    const std::string name(field);
    if (it.value().is_null()) {
      // With "items":[...] followed by "Items":null the list is removed again, while "agent":"A"
      // followed by "Agent":null keeps "A".
      if (name == "entries" || name == "items") out.erase(name);
      continue;
    }
    out[name] = it.value();
  }
  return out;
}

// Parsed integers that are not negative may be held as unsigned; 9223372036854775808 is one past
// the signed range and would change value if converted to int64_t.
bool fitsInt64(const Json& v) { return !v.is_number_unsigned() || v.get<uint64_t>() <= INT64_MAX; }

std::optional<ProgressCardPayload> decodePayload(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Json obj = canonicalKeys(*parsed, kPayloadKeys);
  if (obj.contains("version") && !fitsInt64(obj["version"])) return std::nullopt;
  if (auto it = obj.find("items"); it != obj.end()) {
    if (!it->is_array()) return std::nullopt;
    // Items are rewritten in place, so their keys are already canonical when FromJson reads the
    // whole object. One item that is neither object nor null refuses the whole payload.
    for (auto& item : *it) {
      if (!item.is_object()) {
        if (item.is_null()) item = Json::object();
        else return std::nullopt;
      }
      item = canonicalKeys(item, kEntryKeys);
      if (item.contains("exit_code") && !fitsInt64(item["exit_code"])) return std::nullopt;
    }
  }
  if (auto it = obj.find("entries"); it != obj.end() && it->is_array()) {
    // A null entry decodes as an empty text.
    for (auto& e : *it) {
      if (e.is_null()) e = "";
    }
  }
  ProgressCardPayload out;
  if (!FromJson(obj, out)) return std::nullopt;
  return out;
}

std::string trimmed(std::string_view s) { return std::string(text::TrimUnicodeSpace(s)); }

}  // namespace

// Symbols count only at the very first byte, so callers trim beforehand. "**Tool #" counts
// anywhere and is tested before the receipt and cross symbols: "🧾 **Tool #1**" gives "tool_use".
std::string inferLegacyEntryKind(std::string_view entry) {
  if (entry.starts_with("\U0001F4AD")) return "thinking";
  if (entry.starts_with("\U0001F527") || entry.find("**Tool #") != std::string_view::npos) return "tool_use";
  if (entry.starts_with("\U0001F9FE")) return "tool_result";
  if (entry.starts_with("\u274C")) return "error";
  return "info";
}

std::pair<ProgressCardPayload, bool> ParseProgressCardPayload(std::string_view content) {
  if (content.size() < kProgressCardPayloadMarker.size() || !content.starts_with(kProgressCardPayloadMarker))
    return {{}, false};
  auto decoded = decodePayload(content.substr(kProgressCardPayloadMarker.size()));
  if (!decoded) return {{}, false};
  ProgressCardPayload p = std::move(*decoded);

  std::vector<std::string> entries;
  for (const auto& e : p.Entries) {
    if (std::string t = trimmed(e); !t.empty()) entries.push_back(std::move(t));
  }
  std::vector<ProgressCardEntry> items;
  for (auto& item : p.Items) {
    item.Text = trimmed(item.Text);
    item.Tool = trimmed(item.Tool);
    item.Status = trimmed(item.Status);
    // Text decides alone: an item with a tool or status but blank text is dropped. Kind is not
    // trimmed, so just a truly empty one becomes "info".
    if (item.Text.empty()) continue;
    if (item.Kind.empty()) item.Kind = "info";
    items.push_back(std::move(item));
  }
  // Entries are turned into items only when no item survived. If both lists have steps, both are
  // kept as they are and may differ in length.
  if (items.empty()) {
    for (const auto& e : entries) items.push_back({.Kind = inferLegacyEntryKind(e), .Text = e});
  }
  // Items were just filled from entries, so an empty list here means that neither form held a
  // step.
  if (items.empty()) return {{}, false};
  if (p.State.empty()) p.State = "running";
  // The texts are copied here, before the items are moved into the payload below.
  if (entries.empty()) {
    for (const auto& item : items) entries.push_back(item.Text);
  }
  p.Entries = std::move(entries);
  p.Items = std::move(items);
  return {std::move(p), true};
}

}  // namespace vantri::ostrel::feishu::core
