#include "products/ostrel/workflow/secrets.h"

#include "platform/crypto/secret.h"
#include "platform/ierr/ierr.h"
#include "products/ostrel/workflow/registry.h"

namespace vantri::ostrel::workflow {
namespace {

// A stored JSON text read with exact numbers; null when it is no object.
Json readObject(const std::string& text) {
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
  if (!node.is_object() || !isCallAPI(node)) return nullptr;
  auto cfg = node.find("config");
  if (cfg == node.end() || !cfg->is_object()) return nullptr;
  auto h = cfg->find("headers");
  if (h == cfg->end() || !h->is_object()) return nullptr;
  return &*h;
}

Json* nodesOf(Json& doc) {
  if (!doc.is_object()) return nullptr;
  auto n = doc.find("nodes");
  return n != doc.end() && n->is_array() ? &*n : nullptr;
}

// The sealed header values of the stored document: node id -> headers.
Json storedHeaders(const std::string& stored) {
  Json doc = readObject(stored);
  Json out = Json::object();
  if (Json* nodes = nodesOf(doc)) {
    for (auto& node : *nodes) {
      Json* h = headersOf(node);
      auto id = node.find("id");
      if (h && id != node.end() && id->is_string() && !out.contains(id->get<std::string>()))
        out[id->get<std::string>()] = *h;
    }
  }
  return out;
}

Result<std::string> seal(const std::string& plain, std::span<const uint8_t> key) {
  auto sealed = crypto::EncryptSecret(plain, key);
  if (!sealed) return Fail(ierr::NewInternalServerError("工作流密钥加密失败", {sealed.error()}));
  return std::move(*sealed);
}

// The opened text of a stored value: none when it is sealed and does not
// decrypt; a value not in the sealed form as written.
std::optional<std::string> open(const std::string& stored, std::span<const uint8_t> key) {
  auto plain = crypto::DecryptSecret(stored, key);
  if (plain) return std::move(*plain);
  if (crypto::HasSecretForm(stored)) return std::nullopt;
  return stored;
}

}  // namespace

bool IsSecretVariable(const Json& value) {
  if (!value.is_object() || value.size() != 2) return false;
  auto s = value.find("secret");
  auto v = value.find("value");
  return s != value.end() && s->is_boolean() && s->get<bool>() && v != value.end() && v->is_string();
}

Result<Json> SealHeaders(const Json& definition, const std::string& stored, std::span<const uint8_t> key) {
  Json out = definition;
  Json* nodes = nodesOf(out);
  if (!nodes) return out;
  const Json before = storedHeaders(stored);
  for (auto& node : *nodes) {
    Json* headers = headersOf(node);
    if (!headers) continue;
    auto id = node.find("id");
    const Json* kept = nullptr;
    if (id != node.end() && id->is_string()) {
      auto it = before.find(id->get<std::string>());
      if (it != before.end()) kept = &*it;
    }
    for (auto it = headers->begin(); it != headers->end();) {
      if (!it->is_string()) {
        ++it;
        continue;
      }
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

Result<Json> SealGlobals(const Json& globals, const std::string& stored, std::span<const uint8_t> key) {
  if (!globals.is_object()) return globals;
  const Json before = readObject(stored);
  Json out = globals;
  for (auto it = out.begin(); it != out.end();) {
    if (!IsSecretVariable(*it)) {
      ++it;
      continue;
    }
    Json& value = (*it)["value"];
    if (value.get<std::string>() == kMaskedSecret) {
      auto old = before.is_object() ? before.find(it.key()) : before.end();
      if (before.is_object() && old != before.end() && IsSecretVariable(*old)) {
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

Json MaskNodeConfig(const std::string& type, const Json& config) {
  if (type != kNodeCallAPI || !config.is_object()) return config;
  Json out = config;
  auto h = out.find("headers");
  if (h == out.end() || !h->is_object()) return out;
  for (auto& v : *h) {
    if (v.is_string()) v = kMaskedSecret;
  }
  return out;
}

std::string MaskDefinitionText(const std::string& text) {
  Json doc = readObject(text);
  Json* nodes = nodesOf(doc);
  if (!nodes) return text;
  bool changed = false;
  for (auto& node : *nodes) {
    Json* headers = headersOf(node);
    if (!headers) continue;
    for (auto& v : *headers) {
      if (!v.is_string()) continue;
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
    v["value"] = kMaskedSecret;
    changed = true;
  }
  return changed ? json::WriteSorted(globals) : text;
}

void OpenHeaders(WorkflowSpec& spec, std::span<const uint8_t> key) {
  for (auto& node : spec.Nodes) {
    if (node.Type != kNodeCallAPI || !node.Config.is_object()) continue;
    auto h = node.Config.find("headers");
    if (h == node.Config.end() || !h->is_object()) continue;
    for (auto it = h->begin(); it != h->end();) {
      if (!it->is_string()) {
        ++it;
        continue;
      }
      auto plain = open(it->get<std::string>(), key);
      if (!plain) {
        it = h->erase(it);
        continue;
      }
      *it = std::move(*plain);
      ++it;
    }
  }
}

Json OpenGlobals(const Json& globals, std::span<const uint8_t> key) {
  if (!globals.is_object()) return globals;
  Json out = globals;
  for (auto it = out.begin(); it != out.end();) {
    if (!IsSecretVariable(*it)) {
      ++it;
      continue;
    }
    auto plain = open((*it)["value"].get<std::string>(), key);
    if (!plain) {
      it = out.erase(it);
      continue;
    }
    *it = std::move(*plain);
    ++it;
  }
  return out;
}

}  // namespace vantri::ostrel::workflow
