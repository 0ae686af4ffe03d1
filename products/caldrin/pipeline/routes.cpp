/*
 * Maps HTTP requests for pipelines, quality rules and quality issues onto the two services. A
 * handler reads the path id, decodes the body into a typed request, calls the service and answers
 * through the envelope helpers, leaving at the first error. Pipeline deletion, switching and
 * running sit on the admin group. Changes to rules and issues sit on the authed group and are
 * decided by callbacks from the options; where such a callback is not set, the change is refused
 * or the issue is hidden.
 */
#include "products/caldrin/pipeline/routes.h"

#include <optional>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/envelope/envelope.h"

namespace vantri::caldrin::pipeline {

namespace {

namespace env = envelope;

// Names the JSON type found and the key or record it was meant for: {"name": 5} gives "cannot
// unmarshal number into name".
Error undecodable(const std::string& what, const Json& v) {
  return ierr::NewInvalidRequestError("invalid JSON body: json: cannot unmarshal " + std::string(v.type_name()) +
                                      " into " + what);
}

// A member of a request body, read when present and not null; a value of
// another JSON type is the decoder's refusal.
class fields {
 public:
  // A null body is accepted and reads like an empty object; an array, string or number is refused.
  // The constructor is private, so each reader has been through this check.
  static Result<fields> Of(const Json& j, const char* record) {
    if (!j.is_null() && !j.is_object()) return Fail(undecodable(record, j));
    return fields(j);
  }
  // A missing key and an explicit null both give nullptr, so a client cannot use null to clear a
  // value. The pointer leads into the body and lives no longer than it does.
  const Json* Find(const char* key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    return it == j_.end() || it->is_null() ? nullptr : &*it;
  }
  // Leaves out untouched when the key is absent, so the default in the request struct stands.
  Status Text(const char* key, std::string& out) const {
    if (const Json* v = Find(key)) {
      if (!v->is_string()) return Fail(undecodable(key, *v));
      out = v->get<std::string>();
    }
    return {};
  }
  Status Uint(const char* key, uint64_t& out) const {
    if (const Json* v = Find(key)) {
      // Accepts non-negative integers only: -1, 1.0 and "1" are all refused, not converted.
      if (!v->is_number_unsigned()) return Fail(undecodable(key, *v));
      out = v->get<uint64_t>();
    }
    return {};
  }
  // The optional stays empty when the key is absent, which keeps "not mentioned" apart from false.
  Status Flag(const char* key, std::optional<bool>& out) const {
    if (const Json* v = Find(key)) {
      if (!v->is_boolean()) return Fail(undecodable(key, *v));
      out = v->get<bool>();
    }
    return {};
  }

 private:
  explicit fields(const Json& j) : j_(j) {}
  // A reference, not a copy: the parsed body has to outlive the reader.
  const Json& j_;
};

// An absent list gives no steps. One bad item refuses the whole list, while a null item counts as
// a step with empty fields.
Result<std::vector<SQLStep>> stepsOf(const fields& f) {
  std::vector<SQLStep> steps;
  const Json* list = f.Find("sql_steps");
  if (!list) return steps;
  if (!list->is_array()) return Fail(undecodable("sql_steps", *list));
  for (const Json& item : *list) {
    VT_TRY(auto s, fields::Of(item, "SQLStep"));
    SQLStep step;
    VT_CHECK(s.Text("name", step.Name));
    VT_CHECK(s.Text("sql", step.SQL));
    VT_CHECK(s.Text("transform_type", step.TransformType));
    steps.push_back(std::move(step));
  }
  return steps;
}

// The keys both pipeline bodies share.
template <class Req>
Status draftOf(const fields& f, Req& req) {
  // Decoding stops at the first key of the wrong type, so the order of these lines decides which
  // one the caller hears about.
  VT_CHECK(f.Text("description", req.Description));
  VT_CHECK(f.Uint("source_connector_id", req.SourceConnectorID));
  VT_CHECK(f.Uint("target_object_type_id", req.TargetObjectTypeID));
  VT_TRY(req.SQLSteps, stepsOf(f));
  VT_CHECK(f.Text("write_mode", req.WriteMode));
  VT_CHECK(f.Text("trigger_type", req.TriggerType));
  VT_CHECK(f.Text("cron_expr", req.CronExpr));
  return f.Flag("enabled", req.Enabled);
}

Result<CreatePipelineRequest> createPipelineOf(const Json& j) {
  VT_TRY(auto f, fields::Of(j, "CreatePipelineRequest"));
  CreatePipelineRequest req;
  VT_CHECK(f.Text("name", req.Name));
  VT_CHECK(draftOf(f, req));
  return req;
}

// Does not read "name", so a name sent with an update is ignored, whatever its type.
Result<UpdatePipelineRequest> updatePipelineOf(const Json& j) {
  VT_TRY(auto f, fields::Of(j, "UpdatePipelineRequest"));
  UpdatePipelineRequest req;
  VT_CHECK(draftOf(f, req));
  return req;
}

// Gives the configuration decoder's failure the same error kind and prefix as the other body
// errors.
Result<RuleConfig> ruleConfigOf(const Json& v) {
  auto cfg = RuleConfigFromJson(v);
  if (!cfg) return Fail(ierr::NewInvalidRequestError("invalid JSON body: " + ErrorText(cfg.error())));
  return std::move(*cfg);
}

Result<CreateRuleRequest> createRuleOf(const Json& j) {
  VT_TRY(auto f, fields::Of(j, "CreateRuleRequest"));
  CreateRuleRequest req;
  VT_CHECK(f.Text("name", req.Name));
  VT_CHECK(f.Text("scope_type", req.ScopeType));
  VT_CHECK(f.Uint("scope_id", req.ScopeID));
  VT_CHECK(f.Text("rule_type", req.RuleType));
  if (const Json* cfg = f.Find("rule_config")) {
    VT_TRY(req.Config, ruleConfigOf(*cfg));
  }
  VT_CHECK(f.Text("severity", req.Severity));
  VT_CHECK(f.Flag("enabled", req.Enabled));
  return req;
}

// UpdateRuleRequest has no switch, so "enabled" travels beside it and is written by a separate
// service call.
struct ruleUpdate {
  UpdateRuleRequest fields;
  std::optional<bool> enabled;
};

Result<ruleUpdate> ruleUpdateOf(const Json& j) {
  VT_TRY(auto f, fields::Of(j, "qualityRuleUpdateRequest"));
  ruleUpdate up;
  std::string text;
  // Presence is tested first because Text alone cannot tell an absent name from an empty one. An
  // empty string is thus passed on as a change and left for UpdateRule to judge.
  if (f.Find("name")) {
    VT_CHECK(f.Text("name", text));
    up.fields.Name = text;
  }
  if (const Json* cfg = f.Find("rule_config")) {
    VT_TRY(up.fields.Config, ruleConfigOf(*cfg));
  }
  if (f.Find("severity")) {
    // The buffer may still hold the name, but the key is known to be present, so Text either
    // overwrites it or fails.
    VT_CHECK(f.Text("severity", text));
    up.fields.Severity = text;
  }
  VT_CHECK(f.Flag("enabled", up.enabled));
  return up;
}

// A positive decimal query value, else 0 (no limit, no offset).
int64_t paging(const http::Context& c, std::string_view key) { return std::max<int64_t>(env::QueryInt(c, key), 0); }

// The optional body of a run: none when empty or blank, else {"triggered_by"}.
Status runBody(const http::Context& c) {
  // Checked before decoding, since an empty body is not valid JSON and a run may be started
  // without one.
  if (text::TrimSpace(c.Body()).empty()) return {};
  VT_TRY(Json j, env::DecodeBody(c));
  VT_TRY(auto f, fields::Of(j, "RunRequest"));
  // Read only to check its type; the value is dropped.
  std::string by;
  return f.Text("triggered_by", by);
}

// Answers 201 with the new id, for example {"code": 0, "data": {"id": 7}}.
void created(http::Context& c, uint64_t id) { c.JSON(201, Json{{"code", 0}, {"data", {{"id", id}}}}); }

}  // namespace

// The options end with this call while the handlers live on, so each handler captures copies of
// what it needs and no reference to opts or to a local variable.
void RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin, RouteOptions opts) {
  auto svc = opts.pipelines;
  auto quality = opts.quality;

  authed.GET("/pipelines", [svc](http::Context& c) {
    auto list = svc->ListPipelines(c);
    if (!list) return env::Fail(c, list.error());
    env::Ok(c, env::List(*list));
  });
  authed.POST("/pipelines", [svc](http::Context& c) {
    auto body = env::DecodeBody(c);
    // Fail writes the answer, and the return keeps the handler from going on to write a second
    // one.
    if (!body) return env::Fail(c, body.error());
    auto req = createPipelineOf(*body);
    if (!req) return env::Fail(c, req.error());
    auto id = svc->CreatePipeline(c, *req);
    if (!id) return env::Fail(c, id.error());
    created(c, *id);
  });
  authed.GET("/pipelines/:id", [svc](http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto p = svc->GetPipeline(c, *id);
    if (!p) return env::Fail(c, p.error());
    env::Ok(c, ToJson(*p));
  });
  authed.PUT("/pipelines/:id", [svc](http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto body = env::DecodeBody(c);
    if (!body) return env::Fail(c, body.error());
    auto req = updatePipelineOf(*body);
    if (!req) return env::Fail(c, req.error());
    if (auto st = svc->UpdatePipeline(c, *id, *req); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"id", *id}});
  });
  admin.DELETE("/pipelines/:id", [svc](http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    if (auto st = svc->DeletePipeline(c, *id); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"deleted", true}, {"id", *id}});
  });
  authed.GET("/pipelines/:id/runs", [svc](http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    // A limit or offset that is missing or negative becomes 0, which the service gets as no limit
    // or no offset.
    auto runs = svc->ListRuns(c, *id, paging(c, "limit"), paging(c, "offset"));
    if (!runs) return env::Fail(c, runs.error());
    env::Ok(c, env::List(*runs));
  });
  // Registers the two switch routes from one body; on is captured by value, so each handler keeps
  // its own setting.
  for (bool on : {true, false}) {
    admin.POST(on ? "/pipelines/:id/enable" : "/pipelines/:id/disable", [svc, on](http::Context& c) {
      auto id = env::PathID(c, "id");
      if (!id) return env::Fail(c, id.error());
      if (auto st = svc->EnableDisable(c, *id, on); !st) return env::Fail(c, st.error());
      env::Ok(c, Json{{"id", *id}, {"enabled", on}});
    });
  }
  admin.POST("/pipelines/:id/run", [svc, tasks = opts.tasks, logger = opts.logger, wait = opts.wait](http::Context& c) {
     auto id = env::PathID(c, "id");
     if (!id) return env::Fail(c, id.error());
     // The body still has to decode, but who triggered the run is the
     // signed-in caller, whatever it says.
     if (auto body = runBody(c); !body) return env::Fail(c, body.error());
     // Taken from the session and used for both the task's payload and its submitter, so a
     // "triggered_by" in the body has no effect.
     const std::string caller = env::ActingUser(c);
     const std::string& triggered_by = caller;
     // The run outlives the request: the request's values, none of its
     // cancellation; the task's cancel stops it.
     auto runner = svc->TaskRunner(c.Ctx().WithoutCancel());
     // Waits for the task for a limited time, kRequestWait unless the options supply a wait of
     // their own.
     auto out = task::SubmitAndWait(tasks.get(), c, kPipelineRunTask,
                                    Json{{"pipeline_id", *id}, {"triggered_by", triggered_by}}, caller,
                                    std::move(runner), wait ? wait() : task::kRequestWait, logger);
     // The run did not finish within the wait: the caller gets 202 and the task id to follow it
     // by. The lines below handle a run that has finished, with an error or with a result.
     if (out.accepted)
       return c.JSON(202, Json{{"code", 0},
                               {"data", {{"task_id", out.task_id}, {"status", "running"}, {"type", kPipelineRunTask}}}});
     if (out.err) return env::Fail(c, out.err);
     env::Ok(c, task::MergeTaskID(out.result, out.task_id));
   }).Blocking();

  // ---- quality rules and issues
  auto may_change = [check = opts.may_change_rules](http::Context& c, const std::string& scope_type,
                                                     uint64_t scope_id) -> bool {
    // Other scope types have no owner to ask about. They pass through so that CreateRule answers
    // with its own "unsupported scope_type" error instead of a refusal of rights.
    if (scope_type != "pipeline" && scope_type != "object") return true;
    // With no callback configured the change is refused, not allowed.
    Status st = check ? check(c, scope_type, scope_id)
                      : Status(Fail(ierr::New(ierr::ErrAuthorization, "需要 admin 权限")));
    if (st) return true;
    // Writes the refusal itself, so a caller that gets false only has to return.
    env::Fail(c, st.error());
    return false;
  };
  authed.GET("/quality/rules", [quality](http::Context& c) {
    // A scope_id that is missing or not a number becomes 0, which ListRules takes as no filter.
    const uint64_t scope_id = text::ParseUint(c.Query("scope_id")).value_or(0);
    auto list = quality->ListRules(c, c.Query("scope_type"), scope_id);
    if (!list) return env::Fail(c, list.error());
    env::Ok(c, env::List(*list));
  });
  authed.POST("/quality/rules", [quality, may_change](http::Context& c) {
    auto body = env::DecodeBody(c);
    if (!body) return env::Fail(c, body.error());
    auto req = createRuleOf(*body);
    if (!req) return env::Fail(c, req.error());
    // Asked with the scope from the body, as no rule is stored yet; update and delete use the
    // stored rule's scope instead.
    if (!may_change(c, req->ScopeType, req->ScopeID)) return;
    auto id = quality->CreateRule(c, *req);
    if (!id) return env::Fail(c, id.error());
    created(c, *id);
  });
  authed.PUT("/quality/rules/:id", [quality, may_change](http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto body = env::DecodeBody(c);
    if (!body) return env::Fail(c, body.error());
    auto up = ruleUpdateOf(*body);
    if (!up) return env::Fail(c, up.error());
    const UpdateRuleRequest& f = up->fields;
    // Separates a pure switch from a field change, because UpdateRule refuses a request in which
    // no field is set.
    const bool changes_fields = f.Name || f.Config || f.Severity;
    if (!changes_fields && !up->enabled)
      return env::Fail(c, ierr::NewInvalidRequestError("no updatable field provided (name/rule_config/severity/enabled)"));
    // The right to change depends on the scope the rule is stored under, which the body does not
    // carry, so the rule is loaded first. An unknown id therefore ends as not found before any
    // rights are checked.
    auto stored = quality->GetRule(c, *id);
    if (!stored) return env::Fail(c, stored.error());
    if (!may_change(c, stored->ScopeType, stored->ScopeID)) return;
    // Only "enabled" was sent. EnableDisable returns no rule, so the answer is just the id and the
    // new state.
    if (!changes_fields) {
      if (auto st = quality->EnableDisable(c, *id, *up->enabled); !st) return env::Fail(c, st.error());
      return env::Ok(c, Json{{"id", *id}, {"enabled", *up->enabled}});
    }
    // Two writes: the fields stay stored when the switch then fails.
    auto rule = quality->UpdateRule(c, *id, f);
    if (!rule) return env::Fail(c, rule.error());
    if (up->enabled) {
      if (auto st = quality->EnableDisable(c, *id, *up->enabled); !st) return env::Fail(c, st.error());
      // The rule was returned before the switch was written, so the answer is brought up to date
      // by hand.
      rule->Enabled = *up->enabled;
    }
    env::Ok(c, Json{{"id", rule->ID},
                    {"name", rule->Name},
                    {"severity", rule->Severity},
                    {"enabled", rule->Enabled},
                    {"rule_type", rule->RuleType},
                    {"scope_type", rule->ScopeType},
                    {"scope_id", rule->ScopeID}});
  });
  authed.DELETE("/quality/rules/:id", [quality, may_change](http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    // Loaded only for its scope, which decides who may delete it.
    auto stored = quality->GetRule(c, *id);
    if (!stored) return env::Fail(c, stored.error());
    if (!may_change(c, stored->ScopeType, stored->ScopeID)) return;
    if (auto st = quality->DeleteRule(c, *id); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"deleted", true}, {"id", *id}});
  });
  // Passes an issue through the callback, with three outcomes: an error, an empty optional for an
  // issue the caller may not see, or the issue to show. Without a callback each issue counts as
  // hidden.
  auto view = [issue_view = opts.issue_view](const http::Context& c,
                                            DataQualityIssue issue) -> Result<std::optional<DataQualityIssue>> {
    if (!issue_view) return std::optional<DataQualityIssue>();
    return issue_view(c, std::move(issue));
  };
  authed.GET("/quality/issues", [quality, view](http::Context& c) {
    auto list = quality->ListIssues(c, c.Query("status"));
    if (!list) return env::Fail(c, list.error());
    std::vector<DataQualityIssue> shown;
    // Hidden issues are left out silently, so the list may be shorter than what the service
    // returned. An error on a single issue fails the whole request.
    for (auto& issue : *list) {
      auto seen = view(c, std::move(issue));
      if (!seen) return env::Fail(c, seen.error());
      if (*seen) shown.push_back(std::move(**seen));
    }
    env::Ok(c, env::List(shown));
  });
  // An issue the caller cannot read answers as a missing one.
  auto may_change_issue = [quality, view, check = opts.may_change_issues](const http::Context& c,
                                                                          uint64_t id) -> Status {
    VT_TRY(auto issue, quality->GetIssue(c, id));
    VT_TRY(auto seen, view(c, std::move(issue)));
    // The wording matches the service's own error for an unknown id, so the answer does not reveal
    // that the issue exists.
    if (!seen) return Fail(ierr::NewNotFoundError("quality issue " + std::to_string(id) + " not found"));
    // Rights are checked only after visibility; the other way round, a refusal would confirm a
    // hidden issue.
    return check ? check(c) : Status(Fail(ierr::New(ierr::ErrAuthorization, "需要 admin 权限")));
  };
  authed.POST("/quality/issues/:id/acknowledge", [quality, may_change_issue](http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    // Unlike may_change, this check returns its error and leaves the answer to the handler.
    if (auto st = may_change_issue(c, *id); !st) return env::Fail(c, st.error());
    // The issue may have changed since the check above read it. AcknowledgeIssue decides on the
    // current status and refuses an issue that is no longer open.
    if (auto st = quality->AcknowledgeIssue(c, *id); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"id", *id}, {"status", "acknowledged"}});
  });
  authed.POST("/quality/issues/:id/fix", [quality, may_change_issue](http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    if (auto st = may_change_issue(c, *id); !st) return env::Fail(c, st.error());
    // Accepts an open or an acknowledged issue; a second fix is refused as already fixed.
    if (auto st = quality->FixIssue(c, *id); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"id", *id}, {"status", "fixed"}});
  });
}

}  // namespace vantri::caldrin::pipeline
