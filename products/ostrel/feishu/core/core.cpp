/*
 * Builds cards through a chained builder, flattens finished cards to plain text or to rows of
 * button labels and values, and converts progress-card records to and from JSON. It also decides
 * whether a message id is a repeat, whether a message predates the process, and whether an id is
 * on an access list. The builder gathers elements and hands them over in Build; the renderer and
 * the button functions then only read the card. The JSON readers stop at the first wrongly typed
 * field, and the de-duplication table is guarded by its own mutex.
 */
#include "products/ostrel/feishu/core/core.h"

#include "platform/log/log.h"
#include "platform/text/text.h"
#include "platform/text/unicase.h"

namespace vantri::ostrel::feishu::core {

namespace {

// Merges the call operators of several lambdas into one object, so std::visit picks the branch by
// element type. RenderText has no catch-all branch, so a new CardElement alternative does not
// compile until it gets one there.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Taken once during static initialisation and constant afterwards, so reads need no lock. A static
// initialiser in another source file may run before this one and must not rely on it.
const std::chrono::system_clock::time_point kStartTime = std::chrono::system_clock::now();

// An absent or null key succeeds and leaves `out` as it was; any other non-text value is an error
// that names the key.
Status readText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(NewError(std::string("progress card: ") + key + " is not a text"));
  out = it->get<std::string>();
  return {};
}

}  // namespace

const Error ErrNotSupported = NewError("operation not supported by this platform");

CardBuilder NewCard() { return {}; }

CardBuilder& CardBuilder::Title(std::string title, std::string color) {
  // A later call replaces the title and the colour together.
  header_ = CardHeader{std::move(title), std::move(color)};
  return *this;
}

CardBuilder& CardBuilder::Markdown(std::string content) {
  if (!content.empty()) elements_.emplace_back(CardMarkdown{std::move(content)});
  return *this;
}

CardBuilder& CardBuilder::Divider() {
  elements_.emplace_back(CardDivider{});
  return *this;
}

CardBuilder& CardBuilder::Buttons(std::vector<CardButton> buttons) {
  if (!buttons.empty()) elements_.emplace_back(CardActions{std::move(buttons), std::string(kLayoutRow)});
  return *this;
}

CardBuilder& CardBuilder::ListItem(std::string text, std::string btn_text, std::string btn_value) {
  return ListItemBtn(std::move(text), std::move(btn_text), "default", std::move(btn_value));
}

CardBuilder& CardBuilder::ListItemBtn(std::string text, std::string btn_text, std::string btn_type,
                                      std::string btn_value) {
  // Appended even when every text is empty, unlike Markdown, Buttons and Note.
  elements_.emplace_back(CardListItem{std::move(text), std::move(btn_text), std::move(btn_type), std::move(btn_value), {}});
  return *this;
}

CardBuilder& CardBuilder::Note(std::string text) {
  if (!text.empty()) elements_.emplace_back(CardNote{std::move(text), ""});
  return *this;
}

// Moves the parts out, so a builder is good for one Build. A moved-from optional still holds a
// value, so a second call could return a header with leftover strings.
Card CardBuilder::Build() { return Card{std::move(header_), std::move(elements_)}; }

CardButton PrimaryBtn(std::string text, std::string value) {
  return CardButton{std::move(text), "primary", std::move(value), {}};
}

CardButton DefaultBtn(std::string text, std::string value) {
  return CardButton{std::move(text), "default", std::move(value), {}};
}

// Each element writes its own trailing line breaks and the last step strips those at the end:
// markdown "a" and note "n" give "a\n\nn\n", returned as "a\n\nn". Colours, button values and note
// tags are not written.
std::string RenderText(const Card& card) {
  std::string out;
  if (card.Header && !card.Header->Title.empty()) out += "**" + card.Header->Title + "**\n\n";
  for (const auto& el : card.Elements) {
    std::visit(overloaded{
                   [&](const CardMarkdown& m) { out += m.Content + "\n\n"; },
                   [&](const CardDivider&) { out += "---\n\n"; },
                   [&](const CardNote& n) { out += n.Text + "\n"; },
                   [&](const CardActions& a) {
                     for (size_t i = 0; i < a.Buttons.size(); ++i) {
                       if (i > 0) out += "  ";
                       out += "[" + a.Buttons[i].Text + "]";
                     }
                     // Also written for an empty button list, which then adds just a gap.
                     out += "\n\n";
                   },
                   [&](const CardListItem& l) { out += l.Text + "  [" + l.BtnText + "]\n"; },
                   [&](const CardSelect& s) {
                     out += s.Placeholder + ": ";
                     for (size_t i = 0; i < s.Options.size(); ++i) {
                       if (i > 0) out += " | ";
                       out += s.Options[i].Text;
                     }
                     out += "\n\n";
                   },
               },
               el);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Goes by element type alone, so an action element without buttons counts, and so does a select.
// True therefore does not promise that CollectButtons returns a row.
bool HasButtons(const Card& card) {
  for (const auto& el : card.Elements)
    if (std::holds_alternative<CardActions>(el) || std::holds_alternative<CardListItem>(el) ||
        std::holds_alternative<CardSelect>(el))
      return true;
  return false;
}

// Keeps card order: one row for each action element that has buttons, one single-button row for
// each list item. Selects give no row, and button types and extras are dropped.
std::vector<std::vector<ButtonOption>> CollectButtons(const Card& card) {
  std::vector<std::vector<ButtonOption>> rows;
  for (const auto& el : card.Elements) {
    if (const auto* a = std::get_if<CardActions>(&el); a && !a->Buttons.empty()) {
      std::vector<ButtonOption> row;
      for (const auto& b : a->Buttons) row.push_back({b.Text, b.Value});
      rows.push_back(std::move(row));
    } else if (const auto* l = std::get_if<CardListItem>(&el)) {
      rows.push_back({{l->BtnText, l->BtnValue}});
    }
  }
  return rows;
}

// The optional numbers and flags are tested for presence, not value, so an exit code of 0 and a
// success of false are still written.
Json ToJson(const ProgressCardEntry& e) {
  Json j{{"kind", e.Kind}, {"text", e.Text}};
  if (!e.Tool.empty()) j["tool"] = e.Tool;
  if (!e.Status.empty()) j["status"] = e.Status;
  if (e.ExitCode) j["exit_code"] = *e.ExitCode;
  if (e.Success) j["success"] = *e.Success;
  return j;
}

// Fields are stored as they are read, so after an error `out` may be partly filled and should be
// discarded. Missing fields are accepted, even kind and text.
Status FromJson(const Json& j, ProgressCardEntry& out) {
  if (!j.is_object()) return Fail(NewError("progress card: entry is not an object"));
  VT_CHECK(readText(j, "kind", out.Kind));
  VT_CHECK(readText(j, "text", out.Text));
  VT_CHECK(readText(j, "tool", out.Tool));
  VT_CHECK(readText(j, "status", out.Status));
  if (auto it = j.find("exit_code"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(NewError("progress card: exit_code is not an integer"));
    out.ExitCode = it->get<int64_t>();
  }
  if (auto it = j.find("success"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(NewError("progress card: success is not a flag"));
    out.Success = it->get<bool>();
  }
  return {};
}

// Version 0 counts as unset and is left out, as are empty texts and lists.
Json ToJson(const ProgressCardPayload& p) {
  Json j = Json::object();
  if (p.Version != 0) j["version"] = p.Version;
  if (!p.Agent.empty()) j["agent"] = p.Agent;
  if (!p.Lang.empty()) j["lang"] = p.Lang;
  if (!p.State.empty()) j["state"] = p.State;
  if (!p.Entries.empty()) j["entries"] = p.Entries;
  if (!p.Items.empty()) {
    Json items = Json::array();
    for (const auto& e : p.Items) items.push_back(ToJson(e));
    j["items"] = std::move(items);
  }
  j["truncated"] = p.Truncated;
  return j;
}

// Pass a fresh payload: the two lists are appended to, and a field missing from the JSON keeps
// whatever `out` already held.
Status FromJson(const Json& j, ProgressCardPayload& out) {
  if (!j.is_object()) return Fail(NewError("progress card: payload is not an object"));
  if (auto it = j.find("version"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(NewError("progress card: version is not an integer"));
    out.Version = it->get<int64_t>();
  }
  VT_CHECK(readText(j, "agent", out.Agent));
  VT_CHECK(readText(j, "lang", out.Lang));
  VT_CHECK(readText(j, "state", out.State));
  if (auto it = j.find("entries"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(NewError("progress card: entries is not a list"));
    for (const auto& e : *it) {
      if (!e.is_string()) return Fail(NewError("progress card: an entry is not a text"));
      out.Entries.push_back(e.get<std::string>());
    }
  }
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(NewError("progress card: items is not a list"));
    for (const auto& e : *it) {
      // A new entry for each item, so no field carries over from the one before. One bad item
      // fails the whole payload.
      ProgressCardEntry entry;
      VT_CHECK(FromJson(e, entry));
      out.Items.push_back(std::move(entry));
    }
  }
  if (auto it = j.find("truncated"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(NewError("progress card: truncated is not a flag"));
    out.Truncated = it->get<bool>();
  }
  return {};
}

// Lookup and insert happen under one lock, so of several threads bringing the same new id only one
// is told it is new.
bool MessageDedup::IsDuplicate(const std::string& message_id) {
  if (message_id.empty()) return false;
  std::lock_guard lock(mu_);
  // Runs with the lock held, so an injected clock must not call back into this object.
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  // Expiry must come before the lookup, or an old id would still count as a repeat. It scans the
  // whole table on each call with a non-empty id.
  std::erase_if(seen_, [&](const auto& kv) { return now - kv.second > std::chrono::seconds(60); });
  // A repeat does not renew the stored time: an id first seen at 0 s and again at 50 s counts as
  // new at 61 s.
  if (seen_.contains(message_id)) return true;
  seen_.emplace(message_id, now);
  return false;
}

std::chrono::system_clock::time_point ProcessStartTime() { return kStartTime; }

// The comparison is strict: with a start at 100 s, a message from 98 s is not old, while one from
// 97 s is.
bool IsOldMessage(std::chrono::system_clock::time_point message_time) {
  return message_time < kStartTime - std::chrono::seconds(2);
}

// The star works only as the whole list; in "*,ou_a" it is an ordinary piece compared literally.
// Pieces are trimmed, but `id` is compared as given.
bool AllowList(std::string_view list, std::string_view id) {
  const std::string_view trimmed = text::TrimUnicodeSpace(list);
  if (trimmed.empty()) return false;
  if (trimmed == "*") return true;
  for (const auto& piece : text::Split(trimmed, ",")) {
    if (text::UnicodeEqualFold(text::TrimUnicodeSpace(piece), id)) return true;
  }
  return false;
}

// Uses the same trimming as AllowList, so the warning matches its blank-list refusal. It only logs
// and returns nothing to stop a start.
void CheckAllowFrom(std::string_view platform_name, std::string_view allow_from) {
  if (text::TrimUnicodeSpace(allow_from).empty())
    log::Warn(kAllowFromEmptyWarning, {{"platform", platform_name}});
}

}  // namespace vantri::ostrel::feishu::core
