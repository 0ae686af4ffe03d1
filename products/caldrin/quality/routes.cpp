/*
 * Maps HTTP requests onto the profile service and decides per request whether the caller may see
 * or change the profile concerned. Three shared closures carry the access rules: one judges
 * visibility, one judges changes to object-scope profiles, and one loads the profile of the path
 * and applies both. A handler that gets nothing from the loader returns at once, because the error
 * response has already been written. List and score history filter their results instead of
 * failing on what the caller may not see.
 */
#include "products/caldrin/quality/routes.h"

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/envelope/envelope.h"

namespace vantri::caldrin::quality {

namespace {

namespace env = envelope;

// The details are stored as JSON text, so they are parsed here and sent as an object beside the
// score.
Json scoreItem(const QualityScore& s) {
  return Json{{"score", ToJson(s)}, {"details", ParseScoreDetails(s.Details).ToJson()}};
}

}  // namespace

void RegisterRoutes(http::RouterGroup& g, std::shared_ptr<ProfileService> svc, OwnerCheck may_see) {
  // Whether the caller may see the profile; object-scope profiles are
  // visible to every signed-in user.
  auto visible = [svc, may_see](const http::Context& c, const QualityProfile& p) -> Result<bool> {
    if (p.ScopeType != "dataset") return true;
    VT_TRY(auto ds, svc->FindDataset(c, p.ScopeID));
    // A dataset that no longer exists has no owner. Its profile is judged as owned by nobody,
    // which leaves it to callers who may see the empty owner. Without a may_see function the
    // answer is no.
    if (!ds) return may_see && may_see(c, "");
    return may_see && may_see(c, ds->Owner);
  };
  // Object-scope profiles belong to no one: administrators (who see what
  // nobody owns) change them.
  auto may_change = [may_see](http::Context& c, const std::string& scope_type) {
    // Any scope type other than "object" passes, since dataset profiles are judged by visibility
    // and an unknown type is refused later by CreateRule.
    if (scope_type != "object" || (may_see && may_see(c, ""))) return true;
    env::Fail(c, ierr::New(ierr::ErrAuthorization, "需要 admin 权限"));
    return false;
  };
  // The profile of :id when the caller may see it (and, for a write, change it).
  auto load = [svc, visible, may_change](http::Context& c, bool write = true) -> std::optional<QualityProfile> {
    const std::string id = c.Param("id");
    auto p = svc->GetProfile(c, id);
    // The comma runs Fail first, which writes the response, and then yields the empty optional.
    if (!p) return env::Fail(c, p.error()), std::nullopt;
    auto ok = visible(c, *p);
    if (!ok) return env::Fail(c, ok.error()), std::nullopt;
    // The same code and text as for an id that does not exist, so the answer does not reveal that
    // the profile is there.
    if (!*ok) return env::Fail(c, ierr::NewNotFoundError("质量画像不存在: " + id)), std::nullopt;
    // Comes after the visibility check, so a 403 is given only for a profile the caller may
    // already read.
    if (write && !may_change(c, p->ScopeType)) return std::nullopt;
    return std::move(*p);
  };

  g.GET("/quality/profiles", [svc, visible](http::Context& c) {
    auto list = svc->ListRules(c, c.Query("scope_type"), c.Query("scope_id"));
    if (!list) return env::Fail(c, list.error());
    Json out = Json::array();
    for (const auto& p : *list) {
      auto ok = visible(c, p);
      if (!ok) return env::Fail(c, ok.error());
      if (*ok) out.push_back(ToJson(p));
    }
    // Taken before the move: the braced list is evaluated left to right, so out.size() inside it
    // would read an array already moved from.
    const size_t n = out.size();
    env::Ok(c, Json{{"profiles", std::move(out)}, {"total", n}});
  });
  g.POST("/quality/profiles", [svc, may_see, may_change](http::Context& c) {
    auto body = env::DecodeBody(c);
    if (!body) return env::Fail(c, body.error());
    auto req = ParseCreateRuleRequest(*body);
    if (!req) return env::Fail(c, req.error());
    if (!may_change(c, req->ScopeType)) return;
    if (req->ScopeType == "dataset") {
      auto ds = svc->FindDataset(c, std::string(text::TrimSpace(req->ScopeID)));
      // A failed lookup or a missing dataset falls through to CreateRule, which gives its own
      // answer. The id is trimmed for the lookup and for the message, so " d " is checked as "d".
      if (ds && *ds && !(may_see && may_see(c, (*ds)->Owner)))
        return env::Fail(c, ierr::NewNotFoundError("画像作用的数据集不存在: " + std::string(text::TrimSpace(req->ScopeID))));
    }
    auto p = svc->CreateRule(c, *req);
    if (!p) return env::Fail(c, p.error());
    env::Ok(c, ToJson(*p));
  });
  g.GET("/quality/profiles/:id", [load](http::Context& c) {
    // Passing false skips the change check, so an object-scope profile can be read by callers who
    // may not edit it.
    auto p = load(c, false);
    if (!p) return;
    env::Ok(c, Json{{"profile", ToJson(*p)}, {"weights", ParseWeights(p->Weights).ToJson()},
                    {"config", ParseProfileConfig(p->Config).ToJson()}, {"job_name", "quality:" + p->ID}});
  });
  g.PUT("/quality/profiles/:id", [svc, load](http::Context& c) {
    // Access is settled before the body is decoded, so a caller without rights gets the same
    // answer whatever was sent.
    auto p = load(c);
    if (!p) return;
    auto body = env::DecodeBody(c);
    if (!body) return env::Fail(c, body.error());
    auto req = ParseUpdateRuleRequest(*body);
    if (!req) return env::Fail(c, req.error());
    auto out = svc->UpdateRule(c, p->ID, *req);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, ToJson(*out));
  });
  g.DELETE("/quality/profiles/:id", [svc, load](http::Context& c) {
    auto p = load(c);
    if (!p) return;
    if (auto st = svc->DeleteRule(c, p->ID); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"deleted", true}});
  });
  g.POST("/quality/profiles/:id/run", [svc, load](http::Context& c) {
     // Running stores a new score and may raise an issue, so it needs the rights of a write.
     auto p = load(c);
     if (!p) return;
     auto score = svc->RunProfile(c, p->ID);
     if (!score) return env::Fail(c, score.error());
     env::Ok(c, scoreItem(*score));
   }).Blocking();
  g.GET("/quality/profiles/:id/scores", [svc, visible](http::Context& c) {
    const std::string id = c.Param("id");
    auto list = svc->ListScores(c, id, env::QueryInt(c, "limit"));
    if (!list) return env::Fail(c, list.error());
    // The scores of a profile the caller may not see are none of theirs;
    // those of a deleted profile are judged by the scope they scored.
    QualityProfile scope;
    // The history can outlive its profile. Then the first listed score supplies the scope type and
    // id, and visible() judges them as it would the profile's own.
    if (auto p = svc->GetProfile(c, id); p) scope = *p;
    else if (!list->empty()) scope = {.ScopeType = list->front().TargetType, .ScopeID = list->front().TargetID};
    auto ok = visible(c, scope);
    if (!ok) return env::Fail(c, ok.error());
    // Answers with an empty list and a total of 0 rather than an error.
    if (!*ok) list->clear();
    Json out = Json::array();
    for (const auto& s : *list) out.push_back(scoreItem(s));
    const size_t n = out.size();
    env::Ok(c, Json{{"scores", std::move(out)}, {"total", n}});
  });
}

}  // namespace vantri::caldrin::quality
