/*
 * Turns HTTP requests into calls on the marking and governance services and writes the answers in
 * the shared JSON envelope. A handler reads its path, query or body, stops at the first error with
 * env::Fail, then calls the service and answers through env::Ok or created. Marking routes all sit
 * in one gated group; governance reads sit on a plain group and its writes on a gated group
 * beneath it. The handlers run after registration has returned, so they hold their own copies of
 * the service, or of the pointer to it, and keep no state between requests.
 */
#include "products/caldrin/governance/routes.h"

#include "platform/domain/user.h"
#include "platform/ierr/ierr.h"
#include "platform/rbac/rbac.h"
#include "platform/text/text.h"
#include "products/caldrin/envelope/envelope.h"
#include "products/caldrin/governance/governance.h"

namespace vantri::caldrin::governance {
namespace {

namespace env = envelope;

// Creations write their envelope here because they need status 201; the other successes go through
// env::Ok. The data is moved in, so callers can pass a temporary.
void created(http::Context& c, Json data) { c.JSON(201, Json{{"code", 0}, {"data", std::move(data)}}); }

// Picks the ToJson overload by the record type, so a type used here needs one that is visible from
// this namespace.
template <class T>
Json list(const std::vector<T>& recs) {
  // Starting from an array rather than a default Json makes an empty result read as [] and not
  // null.
  Json out = Json::array();
  for (const auto& r : recs) out.push_back(ToJson(r));
  return out;
}

// The body decoded into a request record.
template <class F>
auto bodyOf(const http::Context& c, F from_json) -> decltype(from_json(Json())) {
  // A body that can't be decoded leaves the function here, before from_json runs. Both kinds of
  // failure come back in the same Result, which is why handlers need one check after the call.
  VT_TRY(Json j, env::DecodeBody(c));
  return from_json(j);
}

// An unsigned decimal path number; 400 "invalid number: <text>" otherwise.
Result<uint64_t> pathNumber(const http::Context& c, std::string_view name) {
  // Works on a copy of the text, as the failure message quotes it: a path part of "abc" answers
  // "invalid number: abc". Handlers call this before touching the service, so a malformed number
  // never reaches it.
  const std::string v = c.Param(name);
  auto n = text::ParseUint(v);
  if (!n) return Fail(ierr::NewInvalidRequestError("invalid number: " + v));
  return *n;
}

// Makes a missing gate mean "nobody" instead of "everybody". Both registration functions pass
// their gate through here, so forgetting to supply one closes the gated routes rather than opening
// them.
AdminGate orRefuseAll(AdminGate gate) {
  if (gate) return gate;
  return [](http::Context& c) {
    // Writing the failure doesn't stop the chain by itself; Abort keeps the route's own handler
    // from running after the refusal.
    env::Fail(c, ierr::New(ierr::ErrAuthorization, "需要 admin 权限"));
    c.Abort();
  };
}

// Takes the id as Json because markings are named by text and governance records by number. The
// key changes where the number isn't the record's own "id": unlinking a property with id 7 answers
// {"deleted":true,"link_id":7}.
Json deleted(Json id, const char* key = "id") { return Json{{"deleted", true}, {key, std::move(id)}}; }

}  // namespace

// The handlers capture svc by value, so the shared pointer keeps the service alive as long as the
// routes exist. It is used without a null check and must be set; rbac alone may be null.
void RegisterMarkingRoutes(http::RouterGroup& parent, std::shared_ptr<MarkingService> svc,
                           std::shared_ptr<rbac::RBACService> rbac, AdminGate admin_gate) {
  // The empty prefix leaves the paths as they are; the group exists to put the gate in front of
  // every route added to g below. A route added to parent instead would skip it.
  auto& g = parent.Group("", {orRefuseAll(std::move(admin_gate))});

  g.GET("/markings", [svc](http::Context& c) {
    auto out = svc->ListMarkings(c);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, list(*out));
  });
  g.POST("/markings", [svc](http::Context& c) {
    auto in = bodyOf(c, MarkingInputFromJson);
    if (!in) return env::Fail(c, in.error());
    auto id = svc->CreateMarking(c, *in);
    if (!id) return env::Fail(c, id.error());
    created(c, Json{{"id", *id}});
  });
  g.GET("/markings/bindings", [svc](http::Context& c) {
    // Two empty strings stand for no filter on the target type or id, which makes this the list of
    // all bindings.
    auto out = svc->ListBindingsByTarget(c, "", "");
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, list(*out));
  });
  g.GET("/markings/user-markings", [svc](http::Context& c) {
    // Filters are trimmed before they are tested, so a blank one counts as absent. With user_id="
    // " and marking_id="m1" the list is by marking; with both filled in, user_id wins and
    // marking_id is not looked at.
    const std::string user(text::TrimSpace(c.Query("user_id")));
    // Declared ahead of the branches so that the three lookups share one error check and one
    // answer.
    Result<std::vector<UserMarkingView>> out;
    if (!user.empty()) {
      out = svc->ListMarkingsByUser(c, user);
    } else if (const std::string marking(text::TrimSpace(c.Query("marking_id"))); !marking.empty()) {
      out = svc->ListUsersByMarking(c, marking);
    } else {
      out = svc->ListAllUserMarkings(c);
    }
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, list(*out));
  });
  g.POST("/markings/user-markings", [svc](http::Context& c) {
    auto in = bodyOf(c, UserMarkingInputFromJson);
    if (!in) return env::Fail(c, in.error());
    const std::string user(text::TrimSpace(in->UserID));
    // Tested after trimming, so a user id of spaces is refused here with a validation error. The
    // marking id gets no such test in this handler; it is trimmed and left to the service to
    // judge.
    if (user.empty()) return env::Fail(c, ierr::New(ierr::ErrValidation, "user_id 必填"));
    auto id = svc->GrantMarking(c, user, std::string(text::TrimSpace(in->MarkingID)));
    if (!id) return env::Fail(c, id.error());
    created(c, Json{{"id", *id}, {"user_id", user}, {"marking_id", in->MarkingID}});
  });
  g.DELETE("/markings/user-markings/:id", [svc](http::Context& c) {
    const std::string id = c.Param("id");
    if (auto st = svc->RevokeMarking(c, id); !st) return env::Fail(c, st.error());
    env::Ok(c, deleted(id));
  });
  g.GET("/markings/users", [rbac](http::Context& c) {
    // Checked per request and not at registration, so the other marking routes still work when no
    // RBAC service was given.
    if (!rbac) return env::Fail(c, ierr::NewInternalServerError("RBAC 服务未注入，无法列出用户"));
    auto users = rbac->ListUsers(c);
    if (!users) return env::Fail(c, users.error());
    Json out = Json::array();
    for (const auto& u : *users) out.push_back(domain::ToJson(u));
    env::Ok(c, std::move(out));
  });
  g.GET("/markings/:id", [svc](http::Context& c) {
    auto m = svc->GetMarking(c, c.Param("id"));
    if (!m) return env::Fail(c, m.error());
    env::Ok(c, ToJson(*m));
  });
  // Marking ids are text and go to the service unparsed, unlike the numeric ids of the governance
  // routes. The body is decoded first, so a bad body is reported before an unknown id. The answer
  // carries the id alone; a client that wants the stored record must read it again.
  g.PUT("/markings/:id", [svc](http::Context& c) {
    auto in = bodyOf(c, MarkingInputFromJson);
    if (!in) return env::Fail(c, in.error());
    const std::string id = c.Param("id");
    if (auto st = svc->UpdateMarking(c, id, *in); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"id", id}});
  });
  g.DELETE("/markings/:id", [svc](http::Context& c) {
    const std::string id = c.Param("id");
    if (auto st = svc->DeleteMarking(c, id); !st) return env::Fail(c, st.error());
    env::Ok(c, deleted(id));
  });
  g.GET("/markings/:id/bindings", [svc](http::Context& c) {
    auto out = svc->ListBindingsByMarking(c, c.Param("id"));
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, list(*out));
  });
  g.POST("/markings/:id/bindings", [svc](http::Context& c) {
    auto in = bodyOf(c, MarkingBindingInputFromJson);
    if (!in) return env::Fail(c, in.error());
    const std::string id = c.Param("id");
    auto binding = svc->BindMarking(c, id, in->TargetType, in->TargetID);
    if (!binding) return env::Fail(c, binding.error());
    created(c, Json{{"id", *binding}, {"marking_id", id}});
  });
  // The binding named last is removed whichever marking the path names.
  g.DELETE("/markings/:id/bindings/:bindingId", [svc](http::Context& c) {
    const std::string id = c.Param("bindingId");
    if (auto st = svc->UnbindMarking(c, id); !st) return env::Fail(c, st.error());
    env::Ok(c, deleted(id));
  });
}

// Which group a route is added to decides who may call it: g for reads, admin for anything that
// changes data. A new write route added to g would be open to callers the gate refuses.
void RegisterGovernanceRoutes(http::RouterGroup& parent, db::Database db, AdminGate admin_gate,
                              CallerName caller_name) {
  auto& g = parent.Group("/governance");
  // Nested under g with an empty prefix, so it inherits "/governance" and adds the gate:
  // admin.POST("/glossary") serves /governance/glossary, the same path as the ungated GET.
  auto& admin = g.Group("", {orRefuseAll(std::move(admin_gate))});
  // A local that the handlers capture by copy; a reference would dangle once this function
  // returns. Inside a lambda that isn't mutable the copy is const, so handlers can call const
  // methods of the service only.
  const GovernanceService gov(std::move(db));

  // ---- glossary
  g.GET("/glossary", [gov](http::Context& c) {
    auto out = gov.ListGlossaryTerms(c);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, list(*out));
  });
  admin.POST("/glossary", [gov](http::Context& c) {
    auto in = bodyOf(c, GlossaryTermInputFromJson);
    if (!in) return env::Fail(c, in.error());
    auto id = gov.CreateGlossaryTerm(c, *in);
    if (!id) return env::Fail(c, id.error());
    created(c, Json{{"id", *id}});
  });
  g.GET("/glossary/:id", [gov](http::Context& c) {
    auto id = pathNumber(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto t = gov.GetGlossaryTerm(c, *id);
    if (!t) return env::Fail(c, t.error());
    env::Ok(c, ToJson(*t));
  });
  // The path number is checked before the body is decoded, here and in the other handlers that
  // take both. A request with a bad number and a bad body therefore gets the number's error.
  admin.PUT("/glossary/:id", [gov](http::Context& c) {
    auto id = pathNumber(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto in = bodyOf(c, GlossaryTermInputFromJson);
    if (!in) return env::Fail(c, in.error());
    if (auto st = gov.UpdateGlossaryTerm(c, *id, *in); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"id", *id}});
  });
  admin.DELETE("/glossary/:id", [gov](http::Context& c) {
    auto id = pathNumber(c, "id");
    if (!id) return env::Fail(c, id.error());
    if (auto st = gov.DeleteGlossaryTerm(c, *id); !st) return env::Fail(c, st.error());
    env::Ok(c, deleted(*id));
  });
  // The answer names the new link by link_id, beside the term it belongs to. DELETE
  // /glossary-links/:linkId works with a link's number, not with the term's.
  admin.POST("/glossary/:id/link", [gov](http::Context& c) {
    auto id = pathNumber(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto ref = bodyOf(c, PropertyRefInputFromJson);
    if (!ref) return env::Fail(c, ref.error());
    auto link = gov.LinkProperty(c, *id, *ref);
    if (!link) return env::Fail(c, link.error());
    created(c, Json{{"link_id", *link}, {"term_id", *id}});
  });
  g.GET("/glossary/:id/properties", [gov](http::Context& c) {
    auto id = pathNumber(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto out = gov.ListPropertiesByTerm(c, *id);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, list(*out));
  });
  admin.DELETE("/glossary-links/:linkId", [gov](http::Context& c) {
    auto id = pathNumber(c, "linkId");
    if (!id) return env::Fail(c, id.error());
    if (auto st = gov.UnlinkProperty(c, *id); !st) return env::Fail(c, st.error());
    env::Ok(c, deleted(*id, "link_id"));
  });

  // ---- classifications
  g.GET("/classifications", [gov](http::Context& c) {
    auto out = gov.ListClassifications(c);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, list(*out));
  });
  admin.POST("/classifications", [gov](http::Context& c) {
    auto in = bodyOf(c, ClassificationInputFromJson);
    if (!in) return env::Fail(c, in.error());
    auto id = gov.CreateClassification(c, *in);
    if (!id) return env::Fail(c, id.error());
    created(c, Json{{"id", *id}});
  });
  g.GET("/classifications/:id", [gov](http::Context& c) {
    auto id = pathNumber(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto label = gov.GetClassification(c, *id);
    if (!label) return env::Fail(c, label.error());
    env::Ok(c, ToJson(*label));
  });
  admin.PUT("/classifications/:id", [gov](http::Context& c) {
    auto id = pathNumber(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto in = bodyOf(c, ClassificationInputFromJson);
    if (!in) return env::Fail(c, in.error());
    if (auto st = gov.UpdateClassification(c, *id, *in); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"id", *id}});
  });
  admin.DELETE("/classifications/:id", [gov](http::Context& c) {
    auto id = pathNumber(c, "id");
    if (!id) return env::Fail(c, id.error());
    if (auto st = gov.DeleteClassification(c, *id); !st) return env::Fail(c, st.error());
    env::Ok(c, deleted(*id));
  });
  // Attaches a classification to one property. The object and property come from the path, the
  // classification and an optional applied-by from the body.
  admin.POST("/properties/:objId/:propId/classify", [gov, caller_name](http::Context& c) {
    auto obj = pathNumber(c, "objId");
    if (!obj) return env::Fail(c, obj.error());
    auto prop = pathNumber(c, "propId");
    if (!prop) return env::Fail(c, prop.error());
    auto req = bodyOf(c, ClassifyRequestFromJson);
    if (!req) return env::Fail(c, req.error());
    // The body's text (blanks become "system" in the service), else the
    // caller's stored user name, else the caller's id.
    std::string by = req->AppliedBy;
    // caller_name may be an empty function, and calling one throws std::bad_function_call, so it
    // is tested first. With no applied_by and no caller_name, the value comes straight from
    // ActingUser.
    if (by.empty() && caller_name) by = caller_name(c);
    if (by.empty()) by = env::ActingUser(c);
    // The object number comes first in the braces. Both numbers have the same type, so swapping
    // them would still compile.
    auto id = gov.ClassifyProperty(c, req->ClassificationID, {*obj, *prop}, by);
    if (!id) return env::Fail(c, id.error());
    created(c, Json{{"id", *id}, {"object_type_id", *obj}, {"property_id", *prop}});
  });
  g.GET("/properties/:objId/:propId/classifications", [gov](http::Context& c) {
    auto obj = pathNumber(c, "objId");
    if (!obj) return env::Fail(c, obj.error());
    auto prop = pathNumber(c, "propId");
    if (!prop) return env::Fail(c, prop.error());
    auto out = gov.ListClassificationsByProperty(c, *obj, *prop);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, list(*out));
  });
  // The number in the path is enough to undo a classification; neither the object nor the property
  // has to be named.
  admin.DELETE("/property-classifications/:pcId", [gov](http::Context& c) {
    auto id = pathNumber(c, "pcId");
    if (!id) return env::Fail(c, id.error());
    if (auto st = gov.UnclassifyProperty(c, *id); !st) return env::Fail(c, st.error());
    env::Ok(c, deleted(*id));
  });

  // ---- retention policies
  g.GET("/retention-policies", [gov](http::Context& c) {
    auto out = gov.ListRetentionPolicies(c);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, list(*out));
  });
  admin.POST("/retention-policies", [gov](http::Context& c) {
    auto in = bodyOf(c, RetentionPolicyInputFromJson);
    if (!in) return env::Fail(c, in.error());
    auto id = gov.CreateRetentionPolicy(c, *in);
    if (!id) return env::Fail(c, id.error());
    created(c, Json{{"id", *id}});
  });
  g.GET("/retention-policies/:id", [gov](http::Context& c) {
    auto id = pathNumber(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto p = gov.GetRetentionPolicy(c, *id);
    if (!p) return env::Fail(c, p.error());
    env::Ok(c, ToJson(*p));
  });
  admin.PUT("/retention-policies/:id", [gov](http::Context& c) {
    auto id = pathNumber(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto in = bodyOf(c, RetentionPolicyInputFromJson);
    if (!in) return env::Fail(c, in.error());
    if (auto st = gov.UpdateRetentionPolicy(c, *id, *in); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"id", *id}});
  });
  admin.DELETE("/retention-policies/:id", [gov](http::Context& c) {
    auto id = pathNumber(c, "id");
    if (!id) return env::Fail(c, id.error());
    if (auto st = gov.DeleteRetentionPolicy(c, *id); !st) return env::Fail(c, st.error());
    env::Ok(c, deleted(*id));
  });
  // Answers one combined record for the property, not an array, hence ToJson instead of list. It
  // sits on g because it changes nothing.
  g.GET("/properties/:objId/:propId", [gov](http::Context& c) {
    auto obj = pathNumber(c, "objId");
    if (!obj) return env::Fail(c, obj.error());
    auto prop = pathNumber(c, "propId");
    if (!prop) return env::Fail(c, prop.error());
    auto out = gov.GetPropertyGovernance(c, *obj, *prop);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, ToJson(*out));
  });
}

}  // namespace vantri::caldrin::governance
