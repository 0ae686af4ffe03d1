// Rule editing, subscriptions on the change-capture bus, event processing
// with its claim, and the test operation.
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/stream/stream.h"
#include "products/caldrin/workflow/expr.h"

namespace vantri::caldrin::stream {
namespace {

Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }
Error internal(std::string detail, const Error& cause) {
  return ierr::NewInternalServerError(std::move(detail), {cause});
}

// Exact comparison, so callers trim first and "Webhook" is not known.
bool knownType(std::string_view t) {
  return t == kActionWebhook || t == kActionNotification || t == kActionSyncRun || t == kActionQualityRun ||
         t == kActionWriteback;
}

Error unsupportedType(const std::string& t) {
  return validation("不支持的 action_type " + t + "（webhook|notification|sync_run|quality_run|writeback）");
}

// Makes an owned copy, since TrimSpace gives a view into its argument.
std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The firing's count, done only while the fields a firing reads are as
// read: compared as stored bytes (MySQL compares text without letter case
// otherwise).
std::string countUnchangedSQL(db::Dialect d) {
  std::string sql = "UPDATE cst_rules SET last_fired_at = ?, fire_count = fire_count + 1, updated_at = ? WHERE id = ? "
                    "AND enabled = ?";
  // The order of these columns fixes the order of the arguments in fireInApp: after the two times,
  // the id and enabled come name, condition, action_type, action_config and created_by. A column
  // added here needs its value added there at the same position.
  for (const char* col : {"name", "condition", "action_type", "action_config", "created_by"}) {
    const std::string v = db::QuoteIdent(d, col);
    sql += d == db::Dialect::MySQL ? " AND CAST(" + v + " AS BINARY) = ?" : " AND " + v + " = ?";
  }
  return sql;
}

}  // namespace

Service::Service(db::Database db, std::shared_ptr<cdc::EventBus> bus, log::Logger logger, crypto::Bytes master_key)
    : db_(std::move(db)),
      bus_(std::move(bus)),
      logger_(std::move(logger)),
      master_key_(std::move(master_key)),
      http_(NewWebhookHTTPClient()),
      now_([] { return text::Now(); }) {
  // Built once, as the dialect doesn't change. Without a database the text stays empty, and
  // fireInApp takes that as a reason to decline.
  if (db_) count_unchanged_sql_ = countUnchangedSQL(db_.GetDialect());
}

Service::~Service() = default;

// A null function is ignored, so now_ can be called without a check.
void Service::SetNow(std::function<Time()> now) {
  if (now) now_ = std::move(now);
}

void Service::SetHTTPClient(std::shared_ptr<const http::Client> client) {
  if (client) http_ = std::move(client);
}

// Checks run in the order name, watcher, type, configuration, and the first failure is the one
// answered. The type comes before the configuration because it decides how the configuration is
// read.
Result<StreamRule> Service::CreateRule(const ctx::Context& c, const CreateRuleRequest& req,
                                       const std::string& creator) {
  StreamRule r;
  r.Name = trimmed(req.name);
  if (r.Name.empty()) return Fail(validation("规则名称 name 不能为空"));
  r.WatcherID = trimmed(req.watcher_id);
  if (r.WatcherID.empty()) return Fail(validation("watcher_id 不能为空"));
  r.ActionType = trimmed(req.action_type);
  if (!knownType(r.ActionType)) return Fail(unsupportedType(r.ActionType));
  // Returns the form to store, with header values sealed; the request's own text must not be
  // stored in its place.
  VT_TRY(r.ActionConfig, validateActionConfig(r.ActionType, req.action_config.value_or(""), master_key_));
  r.ID = util::NewUUID();
  r.Condition = trimmed(req.condition);
  r.Enabled = req.enabled.value_or(true);
  r.CreatedBy = creator;
  if (auto st = db::Insert(c, db_, r); !st) return Fail(internal("创建流规则失败", st.error()));
  // Must follow the insert, because SyncSubscription reads the rule back from the table.
  if (r.Enabled) SyncSubscription(c, r.ID);
  logger_.Info(c, "流规则已创建",
               {{"id", r.ID}, {"name", r.Name}, {"watcher", r.WatcherID}, {"action", r.ActionType}});
  return r;
}

Result<std::vector<StreamRule>> Service::ListRules(const ctx::Context& c) {
  auto rows = db::Find<StreamRule>(c, db_, "", {}, {.order_by = "created_at DESC"});
  if (!rows) return Fail(internal("查询流规则列表失败", rows.error()));
  return std::move(*rows);
}

Result<StreamRule> Service::GetRule(const ctx::Context& c, const std::string& id) {
  auto row = db::First<StreamRule>(c, db_, "id = ?", {id});
  if (!row) return Fail(internal("查询流规则失败", row.error()));
  // A query that worked but found no row is "not found"; a failed query was already answered as an
  // internal error above.
  if (!*row) return Fail(ierr::NewNotFoundError("流规则不存在: " + id));
  return std::move(**row);
}

Result<StreamRule> Service::UpdateRule(const ctx::Context& c, const std::string& id, const UpdateRuleRequest& req) {
  // Only the columns the request sets; an action configuration that keeps a
  // stored header secret ("****") is written only over the configuration it
  // took the secret from, and a change in between is read again.
  for (;;) {
    // Read anew on each pass, so a retry takes the kept secret from the newest configuration. It
    // also ends the loop with "not found" if the rule was deleted meanwhile.
    VT_TRY(StreamRule current, GetRule(c, id));
    std::vector<std::string> sets;
    db::Args args;
    // Adds the column and its argument together, which keeps placeholders and arguments in the
    // same order.
    auto set = [&](const char* column, auto value) {
      sets.push_back(std::string(column) + " = ?");
      args.emplace_back(std::move(value));
    };
    if (req.name) {
      std::string v = trimmed(*req.name);
      if (v.empty()) return Fail(validation("规则名称不能为空"));
      set("name", v);
    }
    if (req.watcher_id) {
      std::string v = trimmed(*req.watcher_id);
      if (v.empty()) return Fail(validation("watcher_id 不能为空"));
      set("watcher_id", v);
    }
    if (req.condition) set("condition", trimmed(*req.condition));
    std::optional<std::string> type;
    if (req.action_type) {
      type = trimmed(*req.action_type);
      if (!knownType(*type)) return Fail(unsupportedType(*type));
      set("action_type", *type);
    }
    bool kept_secret = false;
    // Empty text means no change. A null in the body arrives as the text "null" and is validated:
    // a webhook refuses it for lack of a url, a notification accepts it.
    if (req.action_config && !req.action_config->empty()) {
      // A type sent in the same request decides how the configuration is checked; otherwise the
      // stored type does. The stored configuration is passed along so that masked headers can take
      // their sealed values from it.
      VT_TRY(std::string cfg, validateActionConfig(type.value_or(current.ActionType), *req.action_config, master_key_,
                                                   current.ActionConfig));
      // Searches the whole raw text, so a mask in some other member also counts. That costs no
      // more than the extra comparison below.
      kept_secret = req.action_config->find(kMaskedSecret) != std::string::npos;
      set("action_config", cfg);
    }
    if (req.enabled) set("enabled", *req.enabled);
    // Tested before updated_at is added, so a request that sets nothing leaves the row and its
    // time as they were.
    if (sets.empty()) return current;
    set("updated_at", now_());
    std::string sql = "UPDATE cst_rules SET " + text::Join(sets, ", ") + " WHERE id = ?";
    args.emplace_back(id);
    if (kept_secret) {
      // COALESCE lets a NULL column match the empty text; a plain = would never be true for NULL,
      // and the loop would not end.
      sql += " AND COALESCE(action_config, '') = ?";
      args.emplace_back(current.ActionConfig);
    }
    auto res = db_.Exec(c, sql, args);
    if (!res) return Fail(internal("更新流规则失败", res.error()));
    // Zero rows means the configuration changed after it was read, so the merge is done again.
    // Without a kept secret zero rows is accepted, and the GetRule below reports a rule that no
    // longer exists.
    if (kept_secret && res->rows_affected == 0) continue;
    break;
  }
  VT_TRY(StreamRule updated, GetRule(c, id));
  // Replaces the subscription even when the watcher is unchanged, since the handler holds its own
  // copy of the rule.
  SyncSubscription(c, id);
  return updated;
}

Status Service::DeleteRule(const ctx::Context& c, const std::string& id) {
  // Makes an unknown id answer "not found" instead of a successful deletion of nothing.
  VT_CHECK(GetRule(c, id));
  {
    std::lock_guard lock(mu_);
    if (auto it = subs_.find(id); it != subs_.end()) {
      it->second();
      subs_.erase(it);
    }
  }
  if (auto st = db::Delete<StreamRule>(c, db_, "id = ?", {id}); !st) return Fail(internal("删除流规则失败", st.error()));
  return {};
}

Status Service::Start(const ctx::Context& c) {
  auto rules = db::Find<StreamRule>(c, db_, "enabled = ?", {true}, {.order_by = "created_at"});
  if (!rules) return Fail(internal("查询流规则失败", rules.error()));
  {
    // The list is read before the lock is taken, but subscribeLocked reads each rule again, so one
    // disabled in between isn't subscribed.
    std::lock_guard lock(mu_);
    for (const auto& r : *rules) subscribeLocked(c, r.ID);
  }
  logger_.Info(c, "流事件规则订阅完成", {{"rules", static_cast<int64_t>(rules->size())}});
  return {};
}

void Service::Stop() {
  // Clearing the map makes a second Stop do nothing.
  std::lock_guard lock(mu_);
  for (auto& [id, unsubscribe] : subs_) unsubscribe();
  subs_.clear();
}

void Service::SyncSubscription(const ctx::Context& c, const std::string& id) {
  std::lock_guard lock(mu_);
  subscribeLocked(c, id);
}

// The caller holds mu_. The old subscription goes first, so a rule has at most one. Reading the
// rule under the lock puts concurrent edits in order: the later sync reads the later row, and a
// stale copy can't replace a newer one.
void Service::subscribeLocked(const ctx::Context& c, const std::string& id) {
  if (!bus_) return;
  if (auto it = subs_.find(id); it != subs_.end()) {
    it->second();
    subs_.erase(it);
  }
  auto rule = GetRule(c, id);
  if (!rule || !rule->Enabled) return;
  // Copied out before the rule is moved into the handler in the same call, where the order of
  // evaluating arguments isn't fixed.
  const std::string watcher = rule->WatcherID;
  subs_[id] = bus_->SubscribeDelivery(watcher, handlerFor(std::move(*rule)));
}

// Parses a notification's configuration once per rule version instead of once per event. If it
// doesn't parse, notification stays empty and fireInApp declines the event.
std::shared_ptr<const Service::cachedRule> Service::cacheRule(StreamRule rule) {
  auto out = std::make_shared<cachedRule>();
  if (rule.ActionType == kActionNotification) {
    if (auto cfg = parseNotificationConfig(rule.ActionConfig)) out->notification = std::move(*cfg);
  }
  out->rule = std::move(rule);
  return out;
}

// The handler tries the cached rule first, in one transaction that checks it against the stored
// row. When that declines, it reads the rule, refreshes the cache and fires the usual way. The
// lock covers just the pointer copy; the snapshot stays valid through its shared_ptr while another
// event replaces the cache.
cdc::DeliveryCallback Service::handlerFor(StreamRule rule) {
  auto cache = std::make_shared<ruleCache>();
  cache->rule = cacheRule(std::move(rule));
  return [this, cache](const cdc::Event& e, cdc::Delivery& delivery) {
    const ctx::Context bg = ctx::Background();
    std::shared_ptr<const cachedRule> seen;
    {
      std::lock_guard lock(cache->mu);
      seen = cache->rule;
    }
    const Json vars = eventVars(e);
    if (fireInApp(bg, *seen, e, vars, delivery)) return;
    auto rule = GetRule(bg, seen->rule.ID);
    // A rule that was deleted or can't be read fires nothing.
    if (!rule) return;
    auto fresh = cacheRule(std::move(*rule));
    {
      std::lock_guard lock(cache->mu);
      cache->rule = fresh;
    }
    // Tested on the fresh row, as the cached one may predate the change. The cache is updated
    // first, so a disabled rule is remembered as such.
    if (!fresh->rule.Enabled) return;
    fire(bg, fresh->rule, e, vars);
  };
}

// Variables for conditions and templates. Text that is empty, not JSON, or JSON but not an object
// gives a null payload.
Json Service::eventVars(const cdc::Event& e) {
  Json vars = Json::object();
  Json payload = nullptr;
  if (!text::TrimSpace(e.Payload).empty()) {
    if (auto p = json::ParseExact(e.Payload); p && p->is_object()) payload = std::move(*p);
  }
  // The payload's members and the nine below, without regrowing.
  vars.get_ref<Json::object_t&>().reserve((payload.is_object() ? payload.size() : 0) + 9);
  if (payload.is_object())
    for (auto it = payload.begin(); it != payload.end(); ++it) vars[it.key()] = *it;
  // Assigned after the payload's members, so the event's own fields win on equal names. With the
  // payload {"table":"x","amount":5}, amount is 5, table is the event's table name, and "x" is
  // still found under payload.
  vars["payload"] = std::move(payload);
  vars["change_type"] = e.ChangeType;
  vars["table"] = e.TableName;
  vars["watcher_id"] = e.WatcherID;
  vars["watcher_name"] = e.WatcherName;
  vars["datasource_id"] = e.DatasourceID;
  vars["pk_value"] = e.PKValue;
  vars["event_id"] = e.ID;
  vars["occurred_at"] = text::FormatRFC3339Fixed(e.OccurredAt, 0);
  return vars;
}

// Doesn't look at Enabled, and neither does fire; the subscription handler does. A test therefore
// also fires a disabled rule.
Service::Processed Service::processEvent(const ctx::Context& c, const StreamRule& rule, const cdc::Event& e) {
  return fire(c, rule, e, eventVars(e));
}

// An empty result means the condition didn't hold or couldn't be evaluated. matched without a
// delivery means no claim was obtained, so the action didn't run; with a delivery, it ran and the
// delivery tells how it ended.
Service::Processed Service::fire(const ctx::Context& c, const StreamRule& rule, const cdc::Event& e,
                                 const Json& vars) {
  auto holds = workflow::EvalCondition(rule.Condition, vars);
  if (!holds) {
    logger_.Warn(c, "流规则条件求值失败",
                 {{"rule_id", rule.ID}, {"condition", rule.Condition}, {"error", ErrorText(holds.error())}});
    return {};
  }
  if (!*holds) return {};

  // Inserted before the action, so that of several attempts at the same rule and event one gets to
  // act. It starts as failed and "pending": if the process ends during the action, the row doesn't
  // claim success and CloseInterruptedDeliveries can find it.
  StreamDelivery d{.ID = util::NewUUID(),
                   .RuleID = rule.ID,
                   .EventID = e.ID,
                   .Status = std::string(kStatusFailed),
                   .Error = "pending",
                   .Owner = owner_};
  if (auto st = db::Insert(c, db_, d); !st) {
    if (repository::IsDuplicateKey(st.error()))
      logger_.Debug(c, "流事件幂等跳过（同 rule 同 event 已处理）", {{"rule_id", rule.ID}, {"event_id", e.ID}});
    else
      logger_.Error(c, "流投递 claim 失败",
                    {{"rule_id", rule.ID}, {"event_id", e.ID}, {"error", ErrorText(st.error())}});
    return {.matched = true};
  }

  // A failed action isn't an error of fire; it comes back as a status and a text and is stored in
  // the claimed row.
  auto [status, why] = executeAction(c, rule, vars, e);
  d.Status = status;
  d.Error = why;
  // If this write fails the row stays "pending", although the action has run.
  if (auto st = db_.Exec(c, "UPDATE cst_deliveries SET status = ?, error = ? WHERE id = ?", {d.Status, d.Error, d.ID});
      !st)
    logger_.Error(c, "流投递结果回写失败", {{"delivery_id", d.ID}, {"error", ErrorText(st.error())}});
  // The count is raised in SQL, not from the copy in memory, so concurrent firings don't overwrite
  // each other. Failed actions count too.
  const Time at = now_();
  if (auto st = db_.Exec(c,
                         "UPDATE cst_rules SET last_fired_at = ?, fire_count = fire_count + 1, updated_at = ? "
                         "WHERE id = ?",
                         {at, at, rule.ID});
      !st)
    logger_.Error(c, "流规则触发计数更新失败", {{"rule_id", rule.ID}, {"error", ErrorText(st.error())}});
  return {.matched = true, .delivery = std::move(d)};
}

// Handles an in-app notification in one transaction: the count, the message and the delivery are
// stored together or not at all. True means the event is settled, also when it is a duplicate;
// false means nothing was kept and the handler must take the usual way.
bool Service::fireInApp(const ctx::Context& c, const cachedRule& cached, const cdc::Event& e, const Json& vars,
                        cdc::Delivery& delivery) {
  const StreamRule& rule = cached.rule;
  if (!rule.Enabled || !cached.notification || !notifier_ || count_unchanged_sql_.empty()) return false;
  const std::string_view channel = text::TrimSpace(cached.notification->channel);
  // An empty channel isn't decided yet; it is checked again once prepareNotification has filled in
  // n.
  if (!channel.empty() && channel != kInAppChannel) return false;
  auto holds = workflow::EvalCondition(rule.Condition, vars);
  // Declines instead of settling the event, because the cached condition may be out of date; the
  // handler evaluates the stored one.
  if (!holds || !*holds) return false;
  preparedNotification n;
  if (prepareNotification(*cached.notification, vars, n) || n.channel != kInAppChannel) return false;

  // Written as a finished success, with no pending state, since the row becomes visible together
  // with the message it reports.
  StreamDelivery d{.ID = util::NewUUID(),
                   .RuleID = rule.ID,
                   .EventID = e.ID,
                   .Status = std::string(kStatusSuccess),
                   .CreatedAt = db::detail::NowForWrite()};
  const Time at = now_();
  bool counted = false, duplicate = false;
  auto st = delivery.Transaction(c, db_, [&](db::Tx& tx) -> Status {
    // Runs first so that a stale cached rule is noticed before anything is sent. The arguments
    // follow the column order of countUnchangedSQL.
    VT_TRY(auto r, tx.Exec(c, count_unchanged_sql_,
                           {at, at, rule.ID, true, rule.Name, rule.Condition, rule.ActionType, rule.ActionConfig,
                            rule.CreatedBy}));
    // Zero rows means the rule was edited, disabled or deleted since it was cached. Failing here
    // rolls back, and the handler reads the rule again.
    if (r.rows_affected != 1) return Fail(NewError("流规则已变更"));
    counted = true;
    // Hands the transaction to the notifier through the context. slot.used tells afterwards
    // whether it was taken up, which decides how a failure is treated.
    InAppSession slot{.session = &tx};
    auto sent = sendNotification(c.WithValue(std::string(kInAppSessionKey), &slot), rule, n);
    if (!sent) {
      // Rows written here go with the rollback and the firing is run the
      // usual way; a channel of another kind has already sent.
      if (slot.used) return sent;
      d.Status = std::string(kStatusFailed);
      d.Error = "通知发送失败: " + ErrorText(sent.error());
    }
    if (auto ins = db::Insert(c, tx, d); !ins) {
      // Noted here because the reason has to outlive the rollback, which also undoes the count
      // made above.
      duplicate = repository::IsDuplicateKey(ins.error());
      return ins;
    }
    return {};
  });
  if (duplicate) {
    logger_.Debug(c, "流事件幂等跳过（同 rule 同 event 已处理）", {{"rule_id", rule.ID}, {"event_id", e.ID}});
    return true;
  }
  if (!st) {
    // Logged only when the rule was unchanged and something later failed; a rule edited in between
    // is an ordinary case.
    if (counted) logger_.Debug(c, "流投递事务未提交，按常规重做", {{"rule_id", rule.ID}, {"error", ErrorText(st.error())}});
    return false;
  }
  // Left until the transaction has succeeded, so a firing that was rolled back and redone isn't
  // audited from here.
  auditNotification(c, rule, n);
  return true;
}

Result<TestResult> Service::TestRule(const ctx::Context& c, const std::string& id, cdc::Event e) {
  VT_TRY(StreamRule rule, GetRule(c, id));
  // Without an id each test is a new event and can fire again. With a given id, a second test of
  // the same rule finds the first claim and is reported as skipped.
  if (e.ID.empty()) e.ID = util::NewUUID();
  if (text::IsZero(e.OccurredAt)) e.OccurredAt = now_();
  auto done = processEvent(c, rule, e);
  TestResult out{.rule_id = rule.ID, .event_id = e.ID, .matched = done.matched};
  if (done.delivery) {
    out.status = done.delivery->Status;
    out.error = done.delivery->Error;
  } else if (done.matched) {
    out.skipped = "该 rule+event 已处理过（幂等重放被跳过）";
  } else {
    out.skipped = "条件未命中，未触发动作";
  }
  return out;
}

Result<std::vector<StreamDelivery>> Service::ListDeliveries(const ctx::Context& c, const std::string& id,
                                                            int64_t limit) {
  VT_CHECK(GetRule(c, id));
  // Zero and negative limits mean the default: 0 gives 100, 20 stays 20, and 9000 is cut to 500.
  if (limit <= 0) limit = 100;
  if (limit > 500) limit = 500;
  auto rows = db::Find<StreamDelivery>(c, db_, "rule_id = ?", {id}, {.order_by = "created_at DESC", .limit = limit});
  if (!rows) return Fail(internal("查询投递历史失败", rows.error()));
  return std::move(*rows);
}

}  // namespace vantri::caldrin::stream
