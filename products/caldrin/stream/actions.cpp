// The actions of a firing rule other than the webhook, and the in-app
// notification channel.
#include "platform/audit/audit_service.h"
#include "platform/db/crud.h"
#include "platform/notify/notify.h"
#include "platform/text/text.h"
#include "products/caldrin/stream/stream.h"
#include "products/caldrin/workflow/expr.h"
#include "products/caldrin/workflow/model.h"

namespace vantri::caldrin::stream {
namespace {

// An outcome is a status and a reason; the reason is empty on success.
std::pair<std::string, std::string> failed(std::string why) { return {std::string(kStatusFailed), std::move(why)}; }
std::pair<std::string, std::string> succeeded() { return {std::string(kStatusSuccess), ""}; }

bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// Parameters as the executor reads a request body: numbers within 64 bits
// as integers, other decimals as doubles; integers past 64 bits keep every
// digit as exact numbers.
Json executorParams(const Json& v) {
  if (json::IsExactNumber(v)) {
    const std::string_view t = json::ExactNumberText(v);
    // Signed comes first and unsigned takes what is too large for it: 42 becomes a signed integer
    // and 18446744073709551615 an unsigned one. 18446744073709551616 fits neither and has no point
    // or exponent, so the next test returns it as it came instead of rounding it to a double.
    if (auto i = text::ParseInt(t)) return *i;
    if (auto u = text::ParseUint(t)) return *u;
    if (t.find_first_of(".eE") == std::string_view::npos) return v;
    // Reached by texts such as "1.5". If no double can be made, the exact number is passed on
    // unchanged.
    if (auto d = json::NumberAsDouble(v)) return *d;
    return v;
  }
  if (v.is_object()) {
    Json out = Json::object();
    // Members and elements are converted at every depth into a new value; the configuration passed
    // in stays as it was.
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = executorParams(*it);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(executorParams(e));
    return out;
  }
  return v;
}

// Writes one notification row for each recipient. A session found in the context takes all rows
// together, so they belong to the firing's transaction; otherwise each row goes through the
// repository.
class inAppChannel final : public notify::Channel {
 public:
  explicit inAppChannel(std::shared_ptr<workflow::WorkflowRepository> repo) : repo_(std::move(repo)) {}
  std::string Name() const override { return "internal"; }
  Status Send(const ctx::Context& c, std::string_view title, std::string_view body,
              const notify::Metadata& meta) override {
    std::vector<std::string> to;
    // Splits a comma-separated entry and drops blank parts, so "a, ,b" adds a and b. Repeated ids
    // are kept and get a row each.
    auto listed = [&](const char* key) {
      auto it = meta.find(key);
      if (it == meta.end()) return;
      for (const auto& part : text::Split(it->second, ",")) {
        std::string id(text::TrimSpace(part));
        if (!id.empty()) to.push_back(std::move(id));
      }
    };
    const db::Session* session = nullptr;
    // The slot may be absent or hold a null pointer, so both are tested. The flag is set before
    // the recipients are known, and so it is true even when this send then fails for want of one.
    if (auto slot = c.ValueAs<InAppSession*>(kInAppSessionKey); slot && *slot) {
      (*slot)->used = true;
      session = (*slot)->session;
    }
    listed("to");
    // The rule's creator is a fallback for an absent list and also for one that holds nothing but
    // blanks; with neither, the send fails.
    if (to.empty()) listed("created_by");
    if (to.empty()) return Fail(NewError("站内通知缺少收件人（未配置 recipients 且规则无创建者）"));
    std::vector<workflow::Notification> rows;
    for (const auto& user : to) {
      workflow::Notification n;
      n.UserID = user;
      n.Type = "stream_rule";
      n.Title = std::string(title);
      n.Content = std::string(body);
      // With a session the rows are collected for the single insert below. Without one, the first
      // failed call ends the loop and is returned.
      if (session)
        rows.push_back(std::move(n));
      else
        VT_CHECK(repo_->CreateNotification(c, n));
    }
    // In the firing's transaction all rows go in one statement; their ids
    // are not read.
    if (session) VT_CHECK(db::InsertManyWithoutKeys(c, *session, rows));
    return {};
  }

 private:
  std::shared_ptr<workflow::WorkflowRepository> repo_;
};

}  // namespace

// Callers get the channel through its interface, as the class is local to this file. The channel
// shares ownership of the repository.
std::shared_ptr<notify::Channel> NewInAppChannel(std::shared_ptr<workflow::WorkflowRepository> repo) {
  return std::make_shared<inAppChannel>(std::move(repo));
}

// Wraps the text as a JSON string so that the workflow template resolver can be used. The budget
// is passed on by reference, which lets several calls draw on one limit.
Result<std::string> Service::expand(std::string_view tmpl, const Json& vars, size_t& budget) {
  VT_TRY(Json out, workflow::ResolveTemplatesDeepWithin(Json(std::string(tmpl)), vars, budget));
  return out.get<std::string>();
}

// Picks the action by the rule's type. Errors come back as a failed outcome with its reason,
// including for a type not listed here. Writeback takes the event instead of the variables,
// because its idempotency key needs the event's id.
std::pair<std::string, std::string> Service::executeAction(const ctx::Context& c, const StreamRule& rule,
                                                           const Json& vars, const cdc::Event& e) {
  if (rule.ActionType == kActionWebhook) return runWebhook(c, rule, vars);
  if (rule.ActionType == kActionNotification) return runNotification(c, rule, vars);
  if (rule.ActionType == kActionSyncRun) return runSync(c, rule);
  if (rule.ActionType == kActionQualityRun) return runQuality(c, rule);
  if (rule.ActionType == kActionWriteback) return runWriteback(c, rule, e);
  return failed("未知动作类型: " + rule.ActionType);
}

// An empty result means that out is ready to send; a value is the failed outcome to report. This
// overload reads the stored text and leaves the rest to the one below.
std::optional<Service::Outcome> Service::prepareNotification(const StreamRule& rule, const Json& vars,
                                                             preparedNotification& out) {
  auto cfg = parseNotificationConfig(rule.ActionConfig);
  if (!cfg) return failed(ErrorText(cfg.error()));
  return prepareNotification(*cfg, vars, out);
}

std::optional<Service::Outcome> Service::prepareNotification(const NotificationAction& cfg, const Json& vars,
                                                             preparedNotification& out) {
  // Title and body are expanded against the same counter, so kMaxTemplateText bounds the two
  // together and not each by itself.
  size_t budget = kMaxTemplateText;
  auto title = expand(cfg.title, vars, budget);
  if (!title) return failed("通知模板展开失败: " + ErrorText(title.error()));
  auto body = expand(cfg.body, vars, budget);
  if (!body) return failed("通知模板展开失败: " + ErrorText(body.error()));
  // Filled in after both expansions have succeeded, so a failure leaves out untouched. A blank
  // channel means the in-app one.
  out.channel = text::TrimSpace(cfg.channel);
  if (out.channel.empty()) out.channel = kInAppChannel;
  out.title = std::move(*title);
  out.body = std::move(*body);
  out.recipients = cfg.recipients;
  return std::nullopt;
}

void Service::auditNotification(const ctx::Context& c, const StreamRule& rule, const preparedNotification& n) {
  if (!audit_) return;
  Json details = {{"rule_id", rule.ID}, {"rule_name", rule.Name}, {"channel", n.channel},
                  {"title", n.title},   {"body", n.body},         {"recipients", nullptr}};
  // Keeps two cases apart in the audit entry: null when the configuration has no recipients
  // member, and [] when it has an empty list.
  if (n.recipients) details["recipients"] = *n.recipients;
  if (auto st = audit_->LogEventRef(c, "system", "STREAM_NOTIFY", "stream_rule", rule.ID, "STREAM_NOTIFY", details,
                                    "success");
      !st)
    logger_.Warn("流规则通知审计失败（不阻断）", {{"rule_id", rule.ID}, {"error", ErrorText(st.error())}});
}

// Needs a notifier, which the caller checks. The ids are joined with the comma at which the in-app
// channel splits them, so an id must not contain one. An empty list sends no "to", and that
// channel then turns to the creator.
Status Service::sendNotification(const ctx::Context& c, const StreamRule& rule, const preparedNotification& n) {
  notify::Metadata meta{{"rule_id", rule.ID}};
  if (n.recipients && !n.recipients->empty()) meta["to"] = text::Join(*n.recipients, ",");
  if (!rule.CreatedBy.empty()) meta["created_by"] = rule.CreatedBy;
  return notifier_->Send(c, n.channel, n.title, n.body, meta);
}

Service::Outcome Service::runNotification(const ctx::Context& c, const StreamRule& rule, const Json& vars) {
  preparedNotification n;
  if (auto bad = prepareNotification(rule, vars, n)) return std::move(*bad);
  // Audited before sending, so a notification whose delivery fails has its entry too. With no
  // notifier set, the entry is all that happens and the action succeeds.
  auditNotification(c, rule, n);
  if (notifier_) {
    if (auto st = sendNotification(c, rule, n); !st) return failed("通知发送失败: " + ErrorText(st.error()));
  }
  return succeeded();
}

Service::Outcome Service::runSync(const ctx::Context& c, const StreamRule& rule) {
  auto cfg = parseSyncRunConfig(rule.ActionConfig);
  if (!cfg) return failed(ErrorText(cfg.error()));
  if (!sync_) return failed("同步引擎未注入，sync_run 动作不可用");
  if (blank(cfg->target_id)) return failed("sync_run 动作缺少 target_id");
  // The target must be non-blank by now. "stream" is passed along with it, and an error from the
  // engine becomes the reason of the failed outcome.
  if (auto st = sync_->RunSync(c, cfg->target_id, "stream"); !st) return failed("同步触发失败: " + ErrorText(st.error()));
  return succeeded();
}

Service::Outcome Service::runQuality(const ctx::Context& c, const StreamRule& rule) {
  auto cfg = parseQualityRunConfig(rule.ActionConfig);
  if (!cfg) return failed(ErrorText(cfg.error()));
  if (!quality_) return failed("质量画像服务未注入，quality_run 动作不可用");
  if (blank(cfg->profile_id)) return failed("quality_run 动作缺少 profile_id");
  if (auto st = quality_->RunProfile(c, cfg->profile_id); !st) return failed("画像触发失败: " + ErrorText(st.error()));
  return succeeded();
}

Result<WritebackIdentity> Service::writebackIdentity(const ctx::Context& c, const StreamRule& rule) {
  // A test through the route runs as its caller.
  WritebackIdentity caller{c.StringValue(ctx::kUserID), std::string(text::TrimSpace(c.StringValue(ctx::kUsername)))};
  // A caller in the context wins. The injected lookup is asked when the context holds no user id,
  // and without that lookup the writeback can't run, for it has nobody to run as.
  if (!caller.UserID.empty()) return caller;
  if (!identity_) return Fail(NewError("写回身份未注入，无法确定执行用户"));
  return identity_(c, rule);
}

Service::Outcome Service::runWriteback(const ctx::Context& c, const StreamRule& rule, const cdc::Event& e) {
  auto cfg = parseWritebackConfig(rule.ActionConfig);
  if (!cfg) return failed(ErrorText(cfg.error()));
  if (!executor_) return failed("writepath 执行器未注入，writeback 动作不可用");
  // Checked before the identity is looked up, so an incomplete rule ends here. An object type of 0
  // counts as missing.
  if (blank(cfg->action_name) || cfg->object_type_id == 0) return failed("writeback 动作缺少 action_name/object_type_id");
  auto who = writebackIdentity(c, rule);
  if (!who) return failed("写回身份无效: " + ErrorText(who.error()));
  writepath::ExecuteRequest req;
  req.ActionName = cfg->action_name;
  req.ObjectTypeID = cfg->object_type_id;
  req.Params = cfg->params.is_object() ? executorParams(cfg->params) : Json::object();
  // Built from rule and event alone: rule r1 and event e9 give "stream:r1:e9". The same pair
  // always yields the same key, while two rules that fire on one event get different keys.
  req.IdempotencyKey = "stream:" + rule.ID + ":" + e.ID;
  req.UserID = who->UserID;
  req.Username = who->Username;
  auto out = executor_->Execute(c, std::move(req));
  // Success needs all three: no error, a response, and the success status in it. A status S with
  // error code C ends up as "写回未成功: S (C)".
  if (out.Err) return failed("写回执行失败: " + ErrorText(out.Err));
  if (!out.Response) return failed("写回未成功: unknown");
  if (out.Response->Status == kStatusSuccess) return succeeded();
  std::string why = "写回未成功: " + out.Response->Status;
  if (!out.Response->ErrorCode.empty()) why += " (" + out.Response->ErrorCode + ")";
  return failed(why);
}

}  // namespace vantri::caldrin::stream
