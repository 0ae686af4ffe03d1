// The attribute-based policy routes and the authorization question.
#include <string>

#include "platform/audit/audit_service.h"
#include "platform/auth/security_service.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/ierr/ierr.h"
#include "platform/model/identity.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "products/caldrin/envelope/envelope.h"
#include "products/caldrin/oversight/internal.h"

namespace vantri::caldrin::oversight {

namespace {

// A list request with no usable limit gets 100 records, and one asking for 5000 gets 1000, since
// listPage applies both numbers.
constexpr int kDefaultListLimit = 100;
constexpr int kMaxListLimit = 1000;

// Names the offending key in the message: badBody("priority", "an integer") reads "invalid JSON
// body: priority must be an integer".
Error badBody(const std::string& key, const char* want) {
  return ierr::NewInvalidRequestError("invalid JSON body: " + key + " must be " + want);
}

// The policy of a creation or update body: texts and priority as given (a
// missing or null key is empty), enabled unless is_enabled says otherwise,
// a description only when not empty.
Result<model::ABACPolicy> policyFromBody(const Json& body) {
  if (!body.is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: the body must be an object"));
  model::ABACPolicy p;
  // Leaves `out` untouched for a missing or null key, so the member keeps its default. The calls
  // below stop at the first key of the wrong type, so a body with several bad keys is refused for
  // just the first in this order.
  auto text_of = [&](const char* key, std::string& out) -> Status {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(badBody(key, "a text"));
    out = it->get<std::string>();
    return {};
  };
  std::string description;
  VT_CHECK(text_of("policy_name", p.PolicyName));
  VT_CHECK(text_of("description", description));
  VT_CHECK(text_of("resource", p.Resource));
  VT_CHECK(text_of("resource_id", p.ResourceID));
  VT_CHECK(text_of("user_attribute", p.UserAttribute));
  VT_CHECK(text_of("user_value", p.UserValue));
  VT_CHECK(text_of("effect", p.Effect));
  // An explicit empty description ends up the same as an absent one: the member stays unset.
  if (!description.empty()) p.Description = description;
  if (auto it = body.find("priority"); it != body.end() && !it->is_null()) {
    // Only a JSON integer passes; 5.0 and "5" are both refused rather than converted.
    if (!it->is_number_integer()) return Fail(badBody("priority", "an integer"));
    p.Priority = it->get<int64_t>();
  }
  // The default comes before the key is read, and the stored record is not consulted. An update
  // body that leaves out is_enabled therefore asks for an enabled policy, even if the policy was
  // disabled before.
  p.IsEnabled = true;
  if (auto it = body.find("is_enabled"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(badBody("is_enabled", "a boolean"));
    p.IsEnabled = it->get<bool>();
  }
  return p;
}

// Shared by the three routes with ":id". Text that is no unsigned number and the number 0 get the
// same refusal, so the handlers go on only with a positive id.
Result<uint64_t> policyID(const http::Context& c) {
  auto id = text::ParseUint(c.Param("id"));
  if (!id || *id == 0) return Fail(ierr::NewInvalidRequestError("ABAC 策略 ID 非法"));
  return *id;
}

// One audit event per successful change; its own failure is ignored.
void auditChange(const Deps& d, http::Context& c, const std::string& op, uint64_t id) {
  if (!d.audit) return;
  (void)d.audit->LogEventRef(c, envelope::ActingUser(c), "ABAC_POLICY_CHANGE", "abac_policy", std::to_string(id),
                             "ABAC_POLICY_" + op, Json{{"op", op}}, "success");
}

}  // namespace

// Each handler captures the shared pointer by value, which keeps the dependencies alive for as
// long as the router holds the handler.
void registerABACRoutes(http::RouterGroup& g, http::RouterGroup& admin, std::shared_ptr<const Deps> deps) {
  admin.GET("/security/abac-policies", [deps](http::Context& c) {
    auto [limit, offset] = listPage(c, kDefaultListLimit, kMaxListLimit);
    auto list = deps->security->ListABACPolicies(c, limit, offset);
    if (!list) return envelope::Fail(c, list.error());
    envelope::Ok(c, Json{{"policies", model::ToJson(*list)}});
  });

  admin.POST("/security/abac-policies", [deps](http::Context& c) {
    auto body = envelope::DecodeBody(c);
    if (!body) return envelope::Fail(c, body.error());
    auto policy = policyFromBody(*body);
    if (!policy) return envelope::Fail(c, policy.error());
    auto created = deps->security->CreateABACPolicy(c, *policy);
    if (!created) return envelope::Fail(c, created.error());
    // The id comes from the created record, because the request body carries none that
    // policyFromBody would read.
    auditChange(*deps, c, "CREATE", created->ID);
    // Built here instead of through envelope::Ok so that the status is 201; the body keeps the
    // usual code and data shape.
    c.JSON(201, Json{{"code", 0}, {"data", model::ToJson(*created)}});
  });

  admin.GET("/security/abac-policies/:id", [deps](http::Context& c) {
    auto id = policyID(c);
    if (!id) return envelope::Fail(c, id.error());
    // A single policy is found by listing and scanning for its id. The 0, 0 is passed directly, so
    // the route's own default of 100 does not apply to this lookup.
    auto list = deps->security->ListABACPolicies(c, 0, 0);
    if (!list) return envelope::Fail(c, list.error());
    for (const auto& p : *list)
      if (p.ID == *id) return envelope::Ok(c, model::ToJson(p));
    envelope::Fail(c, ierr::NewNotFoundError("ABAC 策略不存在"));
  });

  admin.PUT("/security/abac-policies/:id", [deps](http::Context& c) {
    auto id = policyID(c);
    if (!id) return envelope::Fail(c, id.error());
    auto body = envelope::DecodeBody(c);
    if (!body) return envelope::Fail(c, body.error());
    auto policy = policyFromBody(*body);
    if (!policy) return envelope::Fail(c, policy.error());
    // The path decides which policy is changed; an id inside the body is never read.
    policy->ID = *id;
    if (auto st = deps->security->UpdateABACPolicy(c, *policy); !st) return envelope::Fail(c, st.error());
    auditChange(*deps, c, "UPDATE", *id);
    // The record as saved: the stored creation time and the new update time.
    auto list = deps->security->ListABACPolicies(c, 0, 0);
    // The update has already succeeded here, so a failed re-read or a record that is gone from the
    // list is not reported as an error. The answer then falls back to the policy as built from the
    // request.
    if (list)
      for (const auto& p : *list)
        if (p.ID == *id) return envelope::Ok(c, model::ToJson(p));
    envelope::Ok(c, model::ToJson(*policy));
  });

  admin.DELETE("/security/abac-policies/:id", [deps](http::Context& c) {
    auto id = policyID(c);
    if (!id) return envelope::Fail(c, id.error());
    if (auto st = deps->security->DeleteABACPolicy(c, *id); !st) return envelope::Fail(c, st.error());
    auditChange(*deps, c, "DELETE", *id);
    envelope::Ok(c, Json{{"deleted", true}, {"id", *id}});
  });

  // Any signed-in caller asks about the caller's own reading right.
  g.GET("/security/authorize", [deps](http::Context& c) {
    if (!c.HasQuery("resource") || c.Query("resource").empty())
      return envelope::Fail(c, ierr::NewInvalidRequestError("resource 查询参数不能为空"));
    // The user is taken from the request's identity and not from a parameter, so a caller cannot
    // ask about somebody else. A refusal is a normal answer with allow set to false; an error
    // status means the question itself could not be decided.
    auto allow =
        deps->security->AuthorizeResource(c, envelope::ActingUser(c), c.Query("resource"), c.Query("resource_id"));
    if (!allow) return envelope::Fail(c, allow.error());
    envelope::Ok(c, Json{{"allow", *allow}});
  });
}

// The one Deps object is made const and shared by the administrator check and all handlers, so
// nothing may change it after registration.
void RegisterRoutes(http::RouterGroup& g, Deps deps) {
  auto shared = std::make_shared<const Deps>(std::move(deps));
  // The administrator check runs before anything of the request is read.
  auto& admin = g.Group("", {[shared](http::Context& c) {
    // Abort keeps the route's handler from running after the check has said no. Routes registered
    // on `admin` rely on this and do no check of their own.
    if (!shared->requireAdmin(c)) c.Abort();
  }});
  registerABACRoutes(g, admin, shared);
  registerAuditRoutes(admin, shared);
}

}  // namespace vantri::caldrin::oversight
