// Action configurations: reading, checking at save, encrypting and masking
// webhook header values.
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/stream/stream.h"

namespace vantri::caldrin::stream {
namespace {

Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }

// Names the kind of a value for the error texts; what matches no test above is called null.
const char* kindOf(const Json& v) {
  if (json::IsExactNumber(v) || v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Reads the members of one record from a configuration object; a member
// is found under its key, else under the key in another letter case.
class reader {
 public:
  // Keeps a reference to the object, which must outlive the reader, and a copy of the record name
  // for error texts.
  reader(const Json& obj, const char* record) : obj_(obj), record_(record) {}

  // An exact key wins wherever it stands, so the loop goes on after a match in another case; among
  // those the first counts. Null is the same as absent, and an exact key with null hides the
  // others: {"URL":"a","url":null} has no url.
  const Json* find(std::string_view key) const {
    if (!obj_.is_object()) return nullptr;
    const Json* folded = nullptr;
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      if (it.key() == key) return it->is_null() ? nullptr : &*it;
      if (!folded && text::EqualFold(it.key(), key)) folded = &*it;
    }
    return folded && !folded->is_null() ? folded : nullptr;
  }

  // An absent member is no error and leaves out as it was, so the record keeps its default. The
  // other readers below do the same.
  Status Text(std::string_view key, std::string& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return Fail(wrong(*v, key, "string"));
    out = v->get<std::string>();
    return {};
  }
  Status Unsigned(std::string_view key, uint64_t& out) const {
    const Json* v = find(key);
    if (!v) return {};
    // Works on the digits of an exact number, so the text must come from ParseExact. A quoted "5"
    // has none and is refused, like -1 and 1.5.
    std::string_view digits = json::ExactNumberText(*v);
    auto n = digits.empty() ? std::nullopt : text::ParseUint(digits);
    if (!n) return Fail(wrong(*v, key, "uint64"));
    out = *n;
    return {};
  }
  Status Texts(std::string_view key, std::optional<std::vector<std::string>>& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_array()) return Fail(wrong(*v, key, "[]string"));
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (!e.is_string()) return Fail(wrong(e, key, "string"));
      list.push_back(e.get<std::string>());
    }
    // Set after every element has passed, so a wrong one leaves out alone. An absent member stays
    // without a value, while [] gives an empty list.
    out = std::move(list);
    return {};
  }
  Status TextMap(std::string_view key, std::vector<std::pair<std::string, std::string>>& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_object()) return Fail(wrong(*v, key, "map[string]string"));
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it->is_string()) return Fail(wrong(*it, key, "string"));
      // Pairs are added as they are read, so out may be part filled when a later value fails; the
      // caller then drops the record.
      out.emplace_back(it.key(), it->get<std::string>());
    }
    return {};
  }
  Status Object(std::string_view key, Json& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_object()) return Fail(wrong(*v, key, "map[string]interface {}"));
    out = *v;
    return {};
  }

 private:
  Error wrong(const Json& v, std::string_view key, std::string_view type) const {
    // A number as the webhook's url gives "cannot unmarshal number into field WebhookAction.url of
    // type string".
    return validation("action_config 非法: json: cannot unmarshal " + std::string(kindOf(v)) + " into field " +
                      record_ + "." + std::string(key) + " of type " + std::string(type));
  }
  const Json& obj_;
  std::string record_;
};

// The first JSON value of the trimmed text, numbers exact; null for an
// empty text. Only an object or null reads into a record.
Result<Json> decodeRecord(std::string_view text, const char* record) {
  std::string_view t = text::TrimSpace(text);
  // Null has no members for the reader, so an empty configuration yields a record with its
  // defaults and no error.
  if (t.empty()) return Json(nullptr);
  auto v = json::ParseExact(t);
  if (!v) return Fail(validation("action_config 非法: " + ErrorText(v.error())));
  if (!v->is_null() && !v->is_object())
    return Fail(validation("action_config 非法: json: cannot unmarshal " + std::string(kindOf(*v)) +
                           " into value of type " + record));
  return std::move(*v);
}

bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// The headers object of a webhook configuration, the member the reader
// takes (exact key first, else another letter case), or null.
Json* headersOf(Json& cfg) {
  const Json* found = reader(cfg, "WebhookAction").find("headers");
  if (!found || !found->is_object()) return nullptr;
  // The cast is allowed because cfg itself isn't const. The pointer leads into cfg and is good for
  // as long as that value lives and keeps this member.
  return const_cast<Json*>(found);
}

}  // namespace

// Checks types, not presence: a missing url passes here and is refused by validateActionConfig at
// save. The four parsers below work the same way.
Result<WebhookAction> parseWebhookConfig(std::string_view text) {
  VT_TRY(Json j, decodeRecord(text, "WebhookAction"));
  WebhookAction a;
  reader r(j, "WebhookAction");
  VT_CHECK(r.Text("url", a.url));
  VT_CHECK(r.Text("method", a.method));
  VT_CHECK(r.TextMap("headers", a.headers));
  VT_CHECK(r.Text("body", a.body));
  return a;
}

Result<NotificationAction> parseNotificationConfig(std::string_view text) {
  VT_TRY(Json j, decodeRecord(text, "NotificationAction"));
  NotificationAction a;
  reader r(j, "NotificationAction");
  VT_CHECK(r.Text("channel", a.channel));
  VT_CHECK(r.Text("title", a.title));
  VT_CHECK(r.Text("body", a.body));
  VT_CHECK(r.Texts("recipients", a.recipients));
  return a;
}

Result<SyncRunAction> parseSyncRunConfig(std::string_view text) {
  VT_TRY(Json j, decodeRecord(text, "SyncRunAction"));
  SyncRunAction a;
  VT_CHECK(reader(j, "SyncRunAction").Text("target_id", a.target_id));
  return a;
}

Result<QualityRunAction> parseQualityRunConfig(std::string_view text) {
  VT_TRY(Json j, decodeRecord(text, "QualityRunAction"));
  QualityRunAction a;
  VT_CHECK(reader(j, "QualityRunAction").Text("profile_id", a.profile_id));
  return a;
}

Result<WritebackAction> parseWritebackConfig(std::string_view text) {
  VT_TRY(Json j, decodeRecord(text, "WritebackAction"));
  WritebackAction a;
  reader r(j, "WritebackAction");
  VT_CHECK(r.Text("action_name", a.action_name));
  VT_CHECK(r.Unsigned("object_type_id", a.object_type_id));
  VT_CHECK(r.Object("params", a.params));
  VT_CHECK(r.Text("user_id", a.user_id));
  return a;
}

// Returns the text to store. For a webhook, stored is the earlier configuration, from which masked
// header values are taken back. An empty raw is stored as empty for every type.
Result<std::string> validateActionConfig(std::string_view type, std::string_view raw,
                                         std::span<const std::uint8_t> master_key, std::string_view stored) {
  if (raw.empty()) return std::string();
  auto parsed = json::ParseExact(raw, true);
  if (!parsed) return Fail(validation("action_config 非法 JSON"));
  // The text is written anew from the parsed value, so what is checked and stored may differ from
  // raw in layout.
  std::string cfg = json::Write(*parsed);
  if (type == kActionWebhook) {
    // Has to run before the loop below: it proves that each header value is a string, which the
    // loop reads without asking again.
    VT_TRY(auto a, parseWebhookConfig(cfg));
    if (blank(a.url)) return Fail(validation("webhook 动作缺少 url"));
    // Header values at rest are encrypted; "****" keeps the stored one.
    if (Json* headers = headersOf(*parsed)) {
      // Stays null when the stored text can't be parsed. There are then no old headers, and masked
      // entries are removed.
      Json old = nullptr;
      if (auto o = json::ParseExact(stored); o) old = std::move(*o);
      Json* old_headers = headersOf(old);
      // The step is left out of the loop head because erase already returns the next entry. With A
      // stored, a new {"A":"****","B":"x","C":"****"} keeps A's stored value, encrypts B and drops
      // C.
      for (auto it = headers->begin(); it != headers->end();) {
        const std::string value = it->get<std::string>();
        if (value == kMaskedSecret) {
          // The stored value kept; with none, no header (the mask is no value).
          if (old_headers && old_headers->contains(it.key()) && (*old_headers)[it.key()].is_string()) {
            *it = (*old_headers)[it.key()];
            // The value taken over is already encrypted, so this branch must skip the encryption
            // below.
            ++it;
          } else {
            it = headers->erase(it);
          }
          continue;
        }
        VT_TRY(auto sealed, crypto::EncryptSecret(value, master_key));
        *it = sealed;
        ++it;
      }
      // The text made earlier still has the header values as they were sent, so it is written
      // again from the changed value.
      cfg = json::Write(*parsed);
    }
  } else if (type == kActionSyncRun) {
    VT_TRY(auto a, parseSyncRunConfig(cfg));
    if (blank(a.target_id)) return Fail(validation("sync_run 动作缺少 target_id"));
  } else if (type == kActionWriteback) {
    VT_TRY(auto a, parseWritebackConfig(cfg));
    if (blank(a.action_name) || a.object_type_id == 0)
      return Fail(validation("writeback 动作缺少 action_name/object_type_id"));
  } else if (type == kActionQualityRun) {
    VT_TRY(auto a, parseQualityRunConfig(cfg));
    if (blank(a.profile_id)) return Fail(validation("quality_run 动作缺少 profile_id"));
  } else if (type == kActionNotification) {
    // No member is required here; a wrong type is the one thing refused. A type that matches no
    // branch is returned without a check of its members, and executeAction reports it as unknown
    // when the rule fires.
    VT_CHECK(parseNotificationConfig(cfg));
  }
  return cfg;
}

// The counterpart of the "****" rule in validateActionConfig: a configuration shown this way can
// be saved again and keeps its header values. Header names stay visible, and text without a
// headers object is returned unchanged.
std::string maskActionConfig(std::string_view type, std::string_view stored) {
  if (type != kActionWebhook) return std::string(stored);
  auto parsed = json::ParseExact(stored);
  if (!parsed) return std::string(stored);
  Json* headers = headersOf(*parsed);
  if (!headers) return std::string(stored);
  for (auto it = headers->begin(); it != headers->end(); ++it) *it = std::string(kMaskedSecret);
  return json::Write(*parsed);
}

}  // namespace vantri::caldrin::stream
