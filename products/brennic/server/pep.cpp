// The policy enforcement point: the write guard of the guarded routes and
// the per-request read filter of graph items.
#include <map>

#include "platform/auth/security_service.h"
#include "platform/auth/user_state.h"
#include "platform/http/context.h"
#include "products/brennic/graph/graph.h"
#include "products/brennic/abac/abac.h"
#include "products/brennic/server/server.h"

namespace vantri::brennic::server {

namespace {

constexpr std::string_view kReadCacheKey = "abac_classification_read_cache";
// One request's read decisions, by resource and normal classification, and
// by resource and the classification as written.
struct ReadDecisions {
  std::map<std::string, bool> decided;
  std::map<std::string, bool> raw;
};
using ReadCache = std::shared_ptr<ReadDecisions>;
// One request's entity decisions, by entity id.
constexpr std::string_view kEntityCacheKey = "brennic_entity_read_cache";
using EntityCache = std::shared_ptr<std::map<std::string, bool>>;

// The request's value under `key`, made empty on first use.
template <class T>
std::shared_ptr<T> requestValue(http::Context& c, std::string_view key) {
  if (const std::any* v = c.Get(key)) {
    if (const auto* p = std::any_cast<std::shared_ptr<T>>(v)) return *p;
  }
  auto made = std::make_shared<T>();
  c.Set(std::string(key), made);
  return made;
}

abac::EvalRequest evalRequest(const http::Context& c, Json resource, std::string action) {
  abac::EvalRequest req;
  // The subject is the admitted caller: the stored user and its stored
  // roles (the service token: its signed claims).
  const auth::Caller* caller = auth::CurrentCaller(c.Ctx());
  req.UserID = caller ? caller->UserID : currentUserID(c);
  auto roles = caller ? caller->Roles : std::vector<std::string>{};
  Json user = Json::object();
  if (roles.size() == 1) {
    user["role"] = roles[0];
  } else if (roles.size() > 1) {
    user["role"] = roles;
  }
  req.Roles = std::move(roles);
  req.UserAttrs = std::move(user);
  req.ResourceAttrs = std::move(resource);
  req.Action = std::move(action);
  return req;
}

}  // namespace

Status Server::enforceWrite(http::Context& c, const std::string& resource, const std::string& action) {
  auto r = abacSvc->EvaluatePolicies(c, evalRequest(c, Json{{"type", resource}}, action));
  if (!r) {
    logger.Warn(c, "ABAC 写操作策略评估失败，按拒绝处理",
                {{"resource", resource}, {"action", action}, {"user_id", currentUserID(c)},
                 {"error", ErrorText(r.error())}});
    return Fail(ErrABACDenied);
  }
  if (r->Decision == "deny") return Fail(ErrABACDenied);
  return {};
}

bool Server::classificationAllowed(http::Context& c, const std::string& resource, const std::string& classification) {
  const ReadCache cache = requestValue<ReadDecisions>(c, kReadCacheKey);
  // The classification as the node holds it first: most nodes of one
  // answer repeat a few of them, and its normal form costs a case fold.
  const std::string raw_key = resource + "|" + classification;
  if (auto it = cache->raw.find(raw_key); it != cache->raw.end()) return it->second;
  const std::string effective = abac::NormalizeClassification(classification);
  const std::string key = resource + "|" + effective;
  if (auto it = cache->decided.find(key); it != cache->decided.end()) return cache->raw[raw_key] = it->second;
  auto r = abacSvc->EvaluatePolicies(c, evalRequest(c, Json{{"type", resource}, {"classification", effective}}, "read"));
  bool allowed = false;
  if (!r) {
    logger.Warn(c, "ABAC 读过滤策略评估失败，按不可见处理",
                {{"resource", resource}, {"classification", effective}, {"user_id", currentUserID(c)},
                 {"error", ErrorText(r.error())}});
  } else {
    allowed = r->Decision != "deny";
  }
  cache->decided[key] = allowed;
  cache->raw[raw_key] = allowed;
  return allowed;
}

bool Server::entityVisible(http::Context& c, const std::string& entity_id) {
  if (text::TrimUnicodeSpace(entity_id).empty()) return true;
  const EntityCache cache = requestValue<std::map<std::string, bool>>(c, kEntityCacheKey);
  if (auto it = cache->find(entity_id); it != cache->end()) return it->second;
  bool visible = false;
  if (auto node = graphStore ? graphStore->GetNode(c, entity_id) : Result<graph::GraphNode>(Fail(graph::ErrNodeNotFound))) {
    visible = nodeVisible(c, *node);
  } else if (graph::IsCode(node.error(), graph::ErrNodeNotFound)) {
    auto rows = db.Query(c, "SELECT properties FROM fused_entities WHERE resolved_entity_id = ? OR external_id = ?",
                         {entity_id, entity_id});
    visible = static_cast<bool>(rows);
    for (size_t i = 0; rows && visible && i < rows->size(); ++i) {
      auto props = json::Parse((*rows)[i].Text(0));
      std::string cls;
      if (props && props->is_object())
        if (auto it = props->find("classification"); it != props->end() && it->is_string()) cls = it->get<std::string>();
      visible = classificationAllowed(c, "ingestion.entity", cls);
    }
  }
  (*cache)[entity_id] = visible;
  return visible;
}

bool Server::mayReadIngestion(const ctx::Context& c) {
  if (isAdmin(c)) return true;
  const auth::Caller* caller = auth::CurrentCaller(c);
  if (!caller || caller->UserID.empty() || !securityService) return false;
  auto held = securityService->AuthorizeUser(c, caller->UserID, "", kIngestionReadPermission);
  if (!held) {
    logger.Warn(c, "接入数据读取权限检查失败，按无权处理", {{"user_id", caller->UserID}, {"error", ErrorText(held.error())}});
    return false;
  }
  return *held;
}

}  // namespace vantri::brennic::server
