/*
 * Guards the secrets of a workflow, which are call_api header values and global variables of the
 * form {"secret": true, "value": "..."}. SealHeaders and SealGlobals encrypt new values and put
 * the stored one back where the mask was sent in; the Mask functions produce that mask. Another
 * group compares a new definition or new globals with the stored ones, to tell whether data would
 * go elsewhere or a secret be read anew. For a run, OpenHeaders and OpenGlobals decrypt, and
 * OpenedSecrets, called on the opened spec, lists what Redact has to mask.
 */
#include "products/ostrel/workflow/secrets.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "platform/confine/redact.h"
#include "platform/crypto/secret.h"
#include "platform/http/header.h"
#include "platform/text/text.h"
#include "platform/ierr/ierr.h"
#include "products/ostrel/workflow/registry.h"
#include "products/ostrel/workflow/template_data.h"

namespace vantri::ostrel::workflow {
namespace {

// A stored JSON text read with exact numbers; null when it is no object.
Json readObject(const std::string& text) {
  // An empty text, a broken one and one that is no object all give null, so callers go on as if
  // nothing were stored. Exact numbers matter because several callers write the document back.
  if (text.empty()) return nullptr;
  auto j = json::ParseExact(text);
  if (!j || !j->is_object()) return nullptr;
  return std::move(*j);
}

bool isCallAPI(const Json& node) {
  auto t = node.find("type");
  return t != node.end() && t->is_string() && t->get<std::string>() == kNodeCallAPI;
}

// The "headers" object of a call_api node of a document, or null.
Json* headersOf(Json& node) {
  // The result points into the given node, so callers change the document in place.
  if (!node.is_object() || !isCallAPI(node)) return nullptr;
  auto cfg = node.find("config");
  if (cfg == node.end() || !cfg->is_object()) return nullptr;
  auto h = cfg->find("headers");
  if (h == cfg->end() || !h->is_object()) return nullptr;
  return &*h;
}

// The "headers" of a call_api node when they are neither an object nor
// null; null otherwise.
Json* otherHeadersOf(Json& node) {
  // Together with headersOf this covers the shapes "headers" can have: an object goes there, a
  // text, number or list comes here, and a null or missing setting gives null from both.
  if (!node.is_object() || !isCallAPI(node)) return nullptr;
  auto cfg = node.find("config");
  if (cfg == node.end() || !cfg->is_object()) return nullptr;
  auto h = cfg->find("headers");
  return h != cfg->end() && !h->is_object() && !h->is_null() ? &*h : nullptr;
}

// Takes a document that can be changed, which is why callers with a const definition copy it
// first.
Json* nodesOf(Json& doc) {
  if (!doc.is_object()) return nullptr;
  auto n = doc.find("nodes");
  return n != doc.end() && n->is_array() ? &*n : nullptr;
}

// The nodes of the stored document by id (the first of each id).
Json storedNodes(const std::string& stored) {
  Json doc = readObject(stored);
  Json out = Json::object();
  if (Json* nodes = nodesOf(doc)) {
    for (auto& node : *nodes) {
      if (!node.is_object()) continue;
      auto id = node.find("id");
      if (id == node.end() || !id->is_string()) continue;
      const std::string key = id->get<std::string>();
      // The node is moved out of the local document. A later node with the same id is ignored, so
      // comparisons go against the first.
      if (!out.contains(key)) out[key] = std::move(node);
    }
  }
  return out;
}

// A missing setting and one that is no text both read as "", so two nodes without a url compare as
// equal.
std::string textOf(const Json& node, const char* key) {
  if (!node.is_object()) return "";
  auto cfg = node.find("config");
  if (cfg == node.end() || !cfg->is_object()) return "";
  auto v = cfg->find(key);
  return v != cfg->end() && v->is_string() ? v->get<std::string>() : "";
}

// Where a node sends to; none for a node that sends nowhere.
std::optional<std::string> addressOf(const Json& node) {
  if (!node.is_object()) return std::nullopt;
  auto t = node.find("type");
  if (t == node.end() || !t->is_string()) return std::nullopt;
  const std::string& type = t->get_ref<const std::string&>();
  // The url is taken as written, before rendering, so a template whose variables change keeps the
  // same address here; GlobalsMoveAddresses covers that case.
  if (type == kNodeCallAPI) return type + "\n" + textOf(node, "url");
  if (type == kNodeSendNotification) {
    auto cfg = node.find("config");
    Json recipients = cfg != node.end() && cfg->is_object() ? cfg->value("recipients", Json()) : Json();
    // The recipients are compared as JSON text: ["a","b"] and ["b","a"] are different addresses,
    // and a missing list reads as null.
    return type + "\n" + textOf(node, "channel") + "\n" + recipients.dump();
  }
  return std::nullopt;
}

// A call_api node's headers that cannot be kept sealed: refused, naming
// the node and the header.
Error badHeader(const Json& node, const std::string& what) {
  // The callers pass the header's name in the message and not its value, so a refused secret is
  // not repeated in the error. A node without a text id gets an empty name.
  auto id = node.find("id");
  const std::string name = id != node.end() && id->is_string() ? id->get<std::string>() : "";
  return std::make_shared<const ierr::QuendelError>("call_api 节点 " + name + " 的 " + what, "INVALID_DEFINITION",
                                                    400);
}

// Gives a failed encryption as an internal error, so the caller stops instead of storing the plain
// text.
Result<std::string> seal(const std::string& plain, std::span<const uint8_t> key) {
  auto sealed = crypto::EncryptSecret(plain, key);
  if (!sealed) return Fail(ierr::NewInternalServerError("工作流密钥加密失败", {sealed.error()}));
  return std::move(*sealed);
}

// The opened text of a stored value: none when it is sealed and does not
// decrypt; a value not in the sealed form as written.
std::optional<std::string> open(const std::string& stored, std::span<const uint8_t> key) {
  // Decryption is tried first and the form is looked at after it failed: a sealed text that does
  // not open, as under another key, gives none, while a plain text comes back unchanged.
  auto plain = crypto::DecryptSecret(stored, key);
  if (plain) return std::move(*plain);
  if (crypto::HasSecretForm(stored)) return std::nullopt;
  return stored;
}

}  // namespace

// The shape has to fit exactly: {"secret": true, "value": "x"} is a secret, but a third key,
// "secret": false or a number as value makes it an ordinary variable. Callers rely on this when
// they read "value" as a text without checking again.
bool IsSecretVariable(const Json& value) {
  if (!value.is_object() || value.size() != 2) return false;
  auto s = value.find("secret");
  auto v = value.find("value");
  return s != value.end() && s->is_boolean() && s->get<bool>() && v != value.end() && v->is_string();
}

// Works on a copy and returns it with the header values of call_api nodes encrypted. A value equal
// to the mask means unchanged and takes the stored sealed text. An error at one header gives up
// the whole definition, so no half-sealed copy gets out.
Result<Json> SealHeaders(const Json& definition, const std::string& stored, std::span<const uint8_t> key) {
  Json out = definition;
  Json* nodes = nodesOf(out);
  if (!nodes) return out;
  Json before = storedNodes(stored);
  for (auto& node : *nodes) {
    if (otherHeadersOf(node)) return Fail(badHeader(node, "headers 必须是对象"));
    Json* headers = headersOf(node);
    if (!headers) continue;
    auto id = node.find("id");
    // Stays null when there is no stored node to take old values from; masked headers are then
    // dropped.
    const Json* kept = nullptr;
    if (id != node.end() && id->is_string()) {
      auto it = before.find(id->get<std::string>());
      // Stored headers are offered again while the url text is the same. Without this check,
      // changing the url and leaving the mask in place would send the old secret to a new address.
      if (it != before.end() && textOf(*it, "url") == textOf(node, "url")) kept = headersOf(*it);
    }
    // The iterator is moved by hand in each branch, because erase already returns the next entry.
    for (auto it = headers->begin(); it != headers->end();) {
      // Written as a secret variable is: its text, sealed like any other.
      if (IsSecretVariable(*it)) *it = Json((*it)["value"]);
      // Comes after the unwrapping above, so the wrapped form is accepted and a number, list or
      // null is refused.
      if (!it->is_string()) return Fail(badHeader(node, "header " + it.key() + " 的值必须是文本"));
      // The mask must not be sealed as if it were a value. The stored text is copied as it is,
      // still sealed; with nothing to restore, the header is removed.
      if (it->get<std::string>() == kMaskedSecret) {
        auto old = kept ? kept->find(it.key()) : Json::const_iterator();
        if (kept && old != kept->end() && old->is_string()) {
          *it = *old;
          ++it;
        } else {
          it = headers->erase(it);
        }
        continue;
      }
      VT_TRY(*it, seal(it->get<std::string>(), key));
      ++it;
    }
  }
  return out;
}

// The same scheme for global variables, with keep deciding whether stored values may be taken
// over. When it is false, a masked variable is dropped even if a value is stored for it. Variables
// that are no secret pass through as sent.
Result<Json> SealGlobals(const Json& globals, const std::string& stored, std::span<const uint8_t> key, bool keep) {
  if (!globals.is_object()) return globals;
  const Json before = keep ? readObject(stored) : Json();
  Json out = globals;
  for (auto it = out.begin(); it != out.end();) {
    if (!IsSecretVariable(*it)) {
      ++it;
      continue;
    }
    Json& value = (*it)["value"];
    if (value.get<std::string>() == kMaskedSecret) {
      auto old = before.is_object() ? before.find(it.key()) : before.end();
      // The stored variable has to be a secret itself: a plain one of the same name does not fill
      // in for the mask.
      if (before.is_object() && old != before.end() && IsSecretVariable(*old)) {
        // The stored text is sealed already, so it is copied and not encrypted again.
        value = (*old)["value"];
        ++it;
      } else {
        it = out.erase(it);
      }
      continue;
    }
    VT_TRY(value, seal(value.get<std::string>(), key));
    ++it;
  }
  return out;
}

// True as soon as one sending node is new, has no text id to match it by, or has another address
// than the stored node of that id. Removing a node or changing a message body gives false. The
// type is part of the address, so turning a notification into a call_api node counts as well.
bool SendsElsewhere(const Json& definition, const std::string& stored) {
  Json doc = definition;
  Json* nodes = nodesOf(doc);
  if (!nodes) return false;
  const Json before = storedNodes(stored);
  for (const auto& node : *nodes) {
    auto to = addressOf(node);
    if (!to) continue;
    auto id = node.find("id");
    // Without an id there is nothing to compare with, so the node is taken as new.
    if (id == node.end() || !id->is_string()) return true;
    auto it = before.find(id->get<std::string>());
    if (it == before.end() || addressOf(*it) != to) return true;
  }
  return false;
}

namespace {

// The variables that are no secret, as JSON text.
std::string plainGlobals(const Json& globals) {
  // Written with sorted keys, so two sets can be compared as texts whatever order they came in. A
  // variable that turns from plain to secret, or back, changes this text too.
  Json out = Json::object();
  if (globals.is_object())
    for (auto it = globals.begin(); it != globals.end(); ++it)
      if (!IsSecretVariable(*it)) out[it.key()] = *it;
  return json::WriteSorted(out);
}

bool templatedAddress(const Json& node) { return isCallAPI(node) && textOf(node, "url").find("{{") != std::string::npos; }

// Whether an address template can read the global variable `name`.
bool readsGlobal(const std::string& url, const std::string& name) {
  auto t = parseTemplate(url);
  if (!t) return false;
  const tmpl::References refs = t->Refs();
  // Through a template variable, a moved dot or index, a template can reach a value without its
  // name showing in a path, so these count as reading the variable.
  if (refs.variables || refs.moves_dot || refs.functions.contains("index")) return true;
  // For the name "host", .global.host matches, and so do .global and the bare dot, which hand over
  // the whole object; .global.port and .trigger.host do not.
  return std::any_of(refs.dot_paths.begin(), refs.dot_paths.end(), [&](const auto& path) {
    return path.empty() || (path.front() == "global" && (path.size() == 1 || path[1] == name));
  });
}

// Whether a secret variable changes: sent with a new value, or left out.
bool secretChanges(const Json& globals, const Json& stored, const std::string& name) {
  auto now = globals.find(name);
  // A secret sent back as the mask is unchanged.
  if (now != globals.end()) return IsSecretVariable(*now) && (*now)["value"].get<std::string>() != kMaskedSecret;
  // Not sent at all: that is a change if the stored variable was a secret.
  auto before = stored.is_object() ? stored.find(name) : stored.end();
  return stored.is_object() && before != stored.end() && IsSecretVariable(*before);
}

}  // namespace

// Tells whether new globals could change where a templated call_api url leads. It stops early when
// no url holds a template. Any difference among the plain variables then counts, even one no url
// reads, while secret variables are checked name by name against the urls.
bool GlobalsMoveAddresses(const Json& globals, const std::string& stored_globals, const Json& definition) {
  if (!globals.is_object()) return false;
  Json doc = definition;
  Json* nodes = nodesOf(doc);
  if (!nodes || !std::any_of(nodes->begin(), nodes->end(), templatedAddress)) return false;
  const Json stored = readObject(stored_globals);
  if (plainGlobals(globals) != plainGlobals(stored)) return true;
  // A secret variable an address reads moves it as well.
  std::set<std::string> names;
  // Names from both sides are needed, since a removed variable appears in the stored set alone.
  for (auto it = globals.begin(); it != globals.end(); ++it) names.insert(it.key());
  if (stored.is_object())
    for (auto it = stored.begin(); it != stored.end(); ++it) names.insert(it.key());
  for (const auto& node : *nodes) {
    if (!templatedAddress(node)) continue;
    const std::string url = textOf(node, "url");
    for (const auto& name : names)
      if (secretChanges(globals, stored, name) && readsGlobal(url, name)) return true;
  }
  return false;
}

namespace {

// The names of the secret variables of a stored global variables text.
std::set<std::string> secretNames(const std::string& stored_globals) {
  std::set<std::string> out;
  const Json globals = readObject(stored_globals);
  if (globals.is_object())
    for (auto it = globals.begin(); it != globals.end(); ++it)
      if (IsSecretVariable(*it)) out.insert(it.key());
  return out;
}

// Whether a path of the template data can lead to a secret: all of it, the
// globals whole, a secret variable, or a node's output (an echo can carry
// any secret of the run). The trigger data and the other globals carry none.
bool pathReadsSecret(std::span<const std::string> path, const std::set<std::string>& secret) {
  if (path.empty()) return true;
  if (path.front() == "trigger") return false;
  if (path.front() != "global") return true;
  // With "pw" as the one secret, ["global","pw"] and ["global"] can reach it, ["global","host"]
  // cannot.
  return path.size() == 1 || secret.contains(path[1]);
}

// Whether a setting, as a template or a "$." reference, can read a secret.
bool settingReadsSecret(const std::string& text, const std::set<std::string>& secret) {
  if (text.starts_with("$.")) {
    // "$.global.pw" loses its first two characters and splits into "global" and "pw", the same
    // path a template would give.
    return pathReadsSecret(text::Split(text.substr(2), "."), secret);
  }
  if (text.find("{{") == std::string::npos) return false;
  auto t = parseTemplate(text);
  // What an unreadable template would read cannot be told, so it counts as reading a secret.
  if (!t) return true;
  const tmpl::References refs = t->Refs();
  if (refs.variables || refs.moves_dot || refs.functions.contains("index")) return true;
  return std::any_of(refs.dot_paths.begin(), refs.dot_paths.end(),
                     [&](const auto& path) { return pathReadsSecret(path, secret); });
}

// Whether any text inside a setting's value can read a secret.
bool valueReadsSecret(const Json& value, const std::set<std::string>& secret) {
  // Goes down through lists and the values of objects, so a template deep inside a request body is
  // found as well.
  if (value.is_string()) return settingReadsSecret(value.get_ref<const std::string&>(), secret);
  if (value.is_object() || value.is_array())
    return std::any_of(value.begin(), value.end(), [&](const Json& v) { return valueReadsSecret(v, secret); });
  return false;
}

// A node's type and settings, the header values aside (they are sent as
// written, never rendered, and a new one is the editor's own).
Json withoutHeaderValues(const Json& node) {
  // Keeps the type and the config, so renaming a node is no change to callers that compare two
  // results. Header names stay with null values: adding a header is a change, giving it a new
  // value is not.
  Json out = Json::object();
  if (!node.is_object()) return out;
  if (auto t = node.find("type"); t != node.end()) out["type"] = *t;
  auto cfg = node.find("config");
  if (cfg == node.end()) return out;
  Json config = *cfg;
  if (config.is_object()) {
    if (auto h = config.find("headers"); h != config.end() && h->is_object())
      for (auto& v : *h) v = nullptr;
  }
  out["config"] = std::move(config);
  return out;
}

}  // namespace

// True when a node that is new or changed since the stored version can read a secret. An unchanged
// node may go on reading what it read before. A changed one is judged by all its settings, so
// editing another field of a node that already reads a secret counts too.
bool ReadsSecretsAnew(const Json& definition, const std::string& stored, const std::string& stored_globals) {
  Json doc = definition;
  Json* nodes = nodesOf(doc);
  if (!nodes) return false;
  const Json before = storedNodes(stored);
  // The names come from the stored globals: these are the secrets that exist before the change.
  const std::set<std::string> secret = secretNames(stored_globals);
  for (const auto& node : *nodes) {
    if (!node.is_object()) continue;
    auto id = node.find("id");
    // A node without a text id matches no stored one and is examined like a new node.
    auto it = id != node.end() && id->is_string() ? before.find(id->get<std::string>()) : before.end();
    if (it != before.end() && withoutHeaderValues(*it) == withoutHeaderValues(node)) continue;
    Json settings = withoutHeaderValues(node);
    // A node without a config gives null here, which reads nothing.
    if (valueReadsSecret(settings["config"], secret)) return true;
  }
  return false;
}

// Asks whether new values in the globals would meet a node that can also read a stored secret.
// Both parts are needed: some value changes, and some node of the definition reads a secret. It
// does not matter whether that node reads the changed variable.
bool GlobalsReachSecretReaders(const Json& globals, const std::string& stored_globals, const Json& definition) {
  if (!globals.is_object()) return false;
  const Json stored = readObject(stored_globals);
  bool changed = plainGlobals(globals) != plainGlobals(stored);
  // A secret sent back as the mask is no new value; the loop ends at the first real one.
  for (auto it = globals.begin(); !changed && it != globals.end(); ++it)
    changed = IsSecretVariable(*it) && (*it)["value"].get<std::string>() != kMaskedSecret;
  if (!changed) return false;
  Json doc = definition;
  Json* nodes = nodesOf(doc);
  if (!nodes) return false;
  const std::set<std::string> secret = secretNames(stored_globals);
  return std::any_of(nodes->begin(), nodes->end(), [&](const Json& node) {
    return node.is_object() && valueReadsSecret(withoutHeaderValues(node)["config"], secret);
  });
}

// Gathers the texts as they are stored, without decrypting them; equal ones appear once.
std::set<std::string> SealedValues(const std::string& definition, const std::string& globals) {
  std::set<std::string> out;
  Json doc = readObject(definition);
  if (Json* nodes = nodesOf(doc)) {
    for (auto& node : *nodes) {
      if (Json* headers = headersOf(node))
        for (const auto& v : *headers)
          if (v.is_string()) out.insert(v.get<std::string>());
    }
  }
  const Json vars = readObject(globals);
  if (vars.is_object())
    for (const auto& v : vars)
      if (IsSecretVariable(v)) out.insert(v["value"].get<std::string>());
  return out;
}

// Empties the headers of call_api nodes, or with templated_only just of those whose url holds a
// template. When nothing was dropped the stored text comes back byte for byte, so callers can
// compare the two to see a change; otherwise it is written anew with sorted keys.
std::string DropHeaders(const std::string& stored, bool templated_only) {
  Json doc = readObject(stored);
  Json* nodes = nodesOf(doc);
  if (!nodes) return stored;
  bool dropped = false;
  for (auto& node : *nodes) {
    Json* headers = headersOf(node);
    // Headers that are already empty do not count as dropped, which keeps a second call from
    // rewriting the text.
    if (!headers || headers->empty() || (templated_only && !templatedAddress(node))) continue;
    *headers = Json::object();
    dropped = true;
  }
  return dropped ? json::WriteSorted(doc) : stored;
}

std::string DropSecretGlobals(const std::string& stored) {
  Json globals = readObject(stored);
  if (!globals.is_object()) return stored;
  // Nothing but removals happens below, so an equal size at the end means the text can be returned
  // untouched.
  const size_t n = globals.size();
  for (auto it = globals.begin(); it != globals.end();) {
    if (IsSecretVariable(*it))
      it = globals.erase(it);
    else
      ++it;
  }
  return globals.size() == n ? stored : json::WriteSorted(globals);
}

// Takes the type separately because a config alone does not tell whether its "headers" are those
// of a call_api node. Header names stay visible and null headers stay null.
Json MaskNodeConfig(const std::string& type, const Json& config) {
  if (type != kNodeCallAPI || !config.is_object()) return config;
  Json out = config;
  auto h = out.find("headers");
  if (h == out.end() || h->is_null()) return out;
  // There are no single values to mask here, so the whole setting is replaced.
  if (!h->is_object()) {
    *h = kMaskedSecret;
    return out;
  }
  // Any kind of value: one stored before values were checked too.
  for (auto& v : *h) v = kMaskedSecret;
  return out;
}

// The same masking for a whole stored definition. The text is rewritten with sorted keys if
// something was masked and returned as it is otherwise.
std::string MaskDefinitionText(const std::string& text) {
  Json doc = readObject(text);
  Json* nodes = nodesOf(doc);
  if (!nodes) return text;
  bool changed = false;
  for (auto& node : *nodes) {
    if (Json* other = otherHeadersOf(node)) {
      *other = kMaskedSecret;
      changed = true;
    }
    // Null after the replacement above, since the mask is a text and no object.
    Json* headers = headersOf(node);
    if (!headers) continue;
    for (auto& v : *headers) {
      v = kMaskedSecret;
      changed = true;
    }
  }
  return changed ? json::WriteSorted(doc) : text;
}

std::string MaskGlobalsText(const std::string& text) {
  Json globals = readObject(text);
  if (!globals.is_object()) return text;
  bool changed = false;
  for (auto& v : globals) {
    if (!IsSecretVariable(v)) continue;
    // Just the inner value is replaced. The variable keeps its secret form, so SealGlobals
    // recognises the mask when the globals are sent back.
    v["value"] = kMaskedSecret;
    changed = true;
  }
  return changed ? json::WriteSorted(globals) : text;
}

// Accepts both stored shapes, a bare text and the wrapped secret form. None can mean two things:
// another kind of value, or a sealed text that does not decrypt.
std::optional<std::string> OpenStoredSecret(const Json& stored, std::span<const uint8_t> key) {
  if (stored.is_string()) return open(stored.get<std::string>(), key);
  if (IsSecretVariable(stored)) return open(stored["value"].get<std::string>(), key);
  return std::nullopt;
}

// Turns headers stored in the wrapped secret form into bare sealed texts. Texts are left alone, so
// a second run finds nothing to do and returns its input unchanged.
Result<std::string> SealLegacyHeaders(const std::string& stored, std::span<const uint8_t> key) {
  Json doc = readObject(stored);
  Json* nodes = nodesOf(doc);
  if (!nodes) return stored;
  bool changed = false;
  for (auto& node : *nodes) {
    Json* headers = headersOf(node);
    if (!headers) continue;
    for (auto it = headers->begin(); it != headers->end();) {
      if (!IsSecretVariable(*it)) {
        ++it;
        continue;
      }
      changed = true;
      // Opened before it is sealed again: the wrapped value may be sealed already, and encrypting
      // it as it stands would seal it twice.
      auto plain = OpenStoredSecret(*it, key);
      // The form is right but the text does not decrypt, so there is nothing left to keep.
      if (!plain) {
        it = headers->erase(it);
        continue;
      }
      VT_TRY(*it, seal(*plain, key));
      ++it;
    }
  }
  return changed ? json::WriteSorted(doc) : stored;
}

// Decrypts in place: afterwards the spec holds plain header values and must not be stored or shown
// as it is.
void OpenHeaders(WorkflowSpec& spec, std::span<const uint8_t> key) {
  for (auto& node : spec.Nodes) {
    if (node.Type != kNodeCallAPI || !node.Config.is_object()) continue;
    auto h = node.Config.find("headers");
    if (h == node.Config.end() || !h->is_object()) continue;
    for (auto it = h->begin(); it != h->end();) {
      // Sorted out first, so that none from OpenStoredSecret below can just mean a failed
      // decryption.
      if (!it->is_string() && !IsSecretVariable(*it)) {
        ++it;
        continue;
      }
      auto plain = OpenStoredSecret(*it, key);
      // The header is left out of the request rather than sent with its sealed text as value.
      if (!plain) {
        it = h->erase(it);
        continue;
      }
      *it = std::move(*plain);
      ++it;
    }
  }
}

// A secret variable becomes its bare text, so a template reads .global.pw like any other variable.
// The result no longer tells which variables were secret, which is why OpenedSecrets takes the
// stored globals.
Json OpenGlobals(const Json& globals, std::span<const uint8_t> key) {
  if (!globals.is_object()) return globals;
  Json out = globals;
  for (auto it = out.begin(); it != out.end();) {
    if (!IsSecretVariable(*it)) {
      ++it;
      continue;
    }
    auto plain = open((*it)["value"].get<std::string>(), key);
    // A variable that does not decrypt is removed, so a template cannot pass its sealed text on.
    if (!plain) {
      it = out.erase(it);
      continue;
    }
    *it = std::move(*plain);
    ++it;
  }
  return out;
}

bool IsSecretHeader(std::string_view name, std::string_view value) {
  // Values of the headers that describe the content are no secret, and a
  // very short value would blot out common text.
  static const std::set<std::string, std::less<>> plain = {"Accept", "Accept-Encoding", "Accept-Language",
                                                           "Cache-Control", "Content-Type", "User-Agent"};
  // The name is brought to its canonical form first, so "content-type" is found as "Content-Type".
  return value.size() >= confine::kMinSecretBytes && !plain.contains(http::CanonicalHeaderName(name));
}

// Expects a spec that went through OpenHeaders, but the globals still in their stored form, which
// it opens itself. On a sealed spec it would list the sealed texts, and masking would miss the
// real ones.
std::vector<std::string> OpenedSecrets(const WorkflowSpec& opened, const Json& stored_globals,
                                       std::span<const uint8_t> key) {
  std::vector<std::string> out;
  for (const auto& node : opened.Nodes) {
    if (node.Type != kNodeCallAPI || !node.Config.is_object()) continue;
    auto h = node.Config.find("headers");
    if (h == node.Config.end() || !h->is_object()) continue;
    for (const auto& [name, v] : h->items()) {
      // Header values pass the filter for common and short ones; secret variables below are marked
      // by the user and need just be non-empty.
      if (v.is_string() && IsSecretHeader(name, v.get_ref<const std::string&>())) out.push_back(v.get<std::string>());
    }
  }
  if (stored_globals.is_object()) {
    for (const auto& v : stored_globals) {
      if (!IsSecretVariable(v)) continue;
      auto plain = open(v["value"].get<std::string>(), key);
      if (plain && !plain->empty()) out.push_back(std::move(*plain));
    }
  }
  // Longest first, so a secret inside another is not left half written.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return text;
  return confine::Redact(text, secrets);
}

// Changes the value in place and goes down through lists and objects. Object keys, numbers and
// booleans are left as they are.
void Redact(Json& value, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return;
  if (value.is_string()) {
    value = Redact(value.get<std::string>(), secrets);
  } else if (value.is_object() || value.is_array()) {
    for (auto& v : value) Redact(v, secrets);
  }
}

}  // namespace vantri::ostrel::workflow
