// Stream rules: a rule follows one change-capture watcher, tests each of its
// events against an optional condition and, when it holds, claims the pair
// (rule, event) in cst_deliveries, runs one action (webhook, notification,
// sync run, quality run or write-back) and records the outcome there.
//
//   VT_CHECK(stream::AutoMigrate(ctx, db));
//   auto svc = std::make_shared<stream::Service>(db, bus, logger, master_key);
//   svc->SetNotifier(hub);  svc->SetWritepathExecutor(exec);  ...
//   if (auto st = svc->Start(ctx); !st) ...;     // one bus handler per enabled rule
//   stream::RegisterRoutes(admin_group, svc);     // the seven /stream/rules routes
//
// A notification through the in-app channel is written in one transaction
// instead: the rule's count (taken only while its stored fields are those
// the subscription read), the rows, the delivery with its outcome and the
// bus's delivered mark of the event, so a process stopped midway leaves
// nothing and the event published again is delivered. Anything else (a changed rule, a failure) goes the usual way.
//
// Webhook header values are secrets: stored encrypted under the master key
// and answered as "****"; an update that sends "****" for a header keeps the
// stored value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "platform/cdc/cdc.h"
#include "platform/crypto/secret.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/instance/instance.h"
#include "platform/db/record.h"
#include "platform/http/client.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/caldrin/writepath/executor.h"

namespace vantri::audit {
class AuditService;
}
namespace vantri::notify {
class Hub;
class Channel;
}  // namespace vantri::notify
namespace vantri::http {
class RouterGroup;
}
namespace vantri::caldrin::workflow {
class WorkflowRepository;
}

namespace vantri::caldrin::stream {

// ---- records

struct StreamRule {
  std::string ID{};
  std::string Name{};
  std::string WatcherID{};
  std::string Condition{};
  std::string ActionType{};
  std::string ActionConfig{};
  bool Enabled = true;
  std::optional<Time> LastFiredAt{};
  int64_t FireCount = 0;
  // The id of the user who created the rule; write-backs of bus events run
  // as that user.
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
};
const db::Table<StreamRule>& DescribeTable(const StreamRule*);
// The rule as answered: action_config as a string, webhook header values
// shown as "****".
Json ToJson(const StreamRule& r);

struct StreamDelivery {
  std::string ID{};
  std::string RuleID{};
  std::string EventID{};
  std::string Status{};
  std::string Error{};
  Time CreatedAt{};
  // The registry id of the process that runs its action ("" before owners
  // were recorded).
  std::string Owner{};
};
const db::Table<StreamDelivery>& DescribeTable(const StreamDelivery*);
Json ToJson(const StreamDelivery& d);

// Creates or completes cst_rules and cst_deliveries (with the unique index
// on rule_id, event_id).
Status AutoMigrate(const ctx::Context& c, const db::Session& s);

// What a delivery claimed by a process that stopped before its action
// recorded an outcome says at the next start.
inline constexpr std::string_view kInterruptedDelivery =
    "进程在动作结束前停止：动作是否已执行未知，不会自动重试";
// Deliveries claimed before `before` and still "pending" get that outcome;
// their claim stays, so the action is never run again for the event. The
// number closed.
Result<int64_t> CloseInterruptedDeliveries(const ctx::Context& c, const db::Session& s, Time before);
// Only the deliveries `gone` matches (Registry::GoneOwners on owner and
// created_at).
Result<int64_t> CloseInterruptedDeliveries(const ctx::Context& c, const db::Session& s, const instance::Filter& gone);

inline constexpr std::string_view kActionWebhook = "webhook";
inline constexpr std::string_view kActionNotification = "notification";
inline constexpr std::string_view kActionSyncRun = "sync_run";
inline constexpr std::string_view kActionQualityRun = "quality_run";
inline constexpr std::string_view kActionWriteback = "writeback";

inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kMaskedSecret = "****";
// The most text the templates of one firing may build.
inline constexpr size_t kMaxTemplateText = size_t{16} << 20;

// ---- requests

struct CreateRuleRequest {
  std::string name{}, watcher_id{}, condition{}, action_type{};
  // The configuration as JSON text; none when the key is missing.
  std::optional<std::string> action_config{};
  std::optional<bool> enabled{};
};
struct UpdateRuleRequest {
  std::optional<std::string> name{}, watcher_id{}, condition{}, action_type{}, action_config{};
  std::optional<bool> enabled{};
};
// Bodies of the create and update routes (numbers kept exact); 400
// INVALID_REQUEST for members of the wrong type.
Result<CreateRuleRequest> CreateRuleRequestFromJson(const Json& body);
Result<UpdateRuleRequest> UpdateRuleRequestFromJson(const Json& body);

struct TestResult {
  std::string rule_id{}, event_id{};
  bool matched = false;
  std::string status{}, error{}, skipped{};
};
Json ToJson(const TestResult& r);

// ---- action configurations

struct WebhookAction {
  std::string url{}, method{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};
struct NotificationAction {
  std::string channel{}, title{}, body{};
  std::optional<std::vector<std::string>> recipients{};
};
struct SyncRunAction {
  std::string target_id{};
};
struct QualityRunAction {
  std::string profile_id{};
};
struct WritebackAction {
  std::string action_name{};
  uint64_t object_type_id = 0;
  Json params = nullptr;  // exact numbers
  std::string user_id{};  // accepted, never used
};

// Reads a configuration text into its record; keys match without letter
// case. 422 VALIDATION_ERROR "action_config 非法: ..." when it does not decode.
Result<WebhookAction> parseWebhookConfig(std::string_view text);
Result<NotificationAction> parseNotificationConfig(std::string_view text);
Result<SyncRunAction> parseSyncRunConfig(std::string_view text);
Result<QualityRunAction> parseQualityRunConfig(std::string_view text);
Result<WritebackAction> parseWritebackConfig(std::string_view text);

// The configuration text to store for a rule of `type`, after its checks
// (422 VALIDATION_ERROR). Compact JSON with exact numbers; webhook header
// values encrypted under the key, a "****" value taken from `stored` (the
// rule's current configuration) when it has that header.
Result<std::string> validateActionConfig(std::string_view type, std::string_view raw,
                                         std::span<const std::uint8_t> master_key, std::string_view stored = "");
// The stored configuration with webhook header values replaced by "****".
std::string maskActionConfig(std::string_view type, std::string_view stored);

// ---- webhook guard

inline constexpr std::string_view kWebhookAllowedMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};

// Why the address is refused for this method, or "" when it passes.
std::string validateWebhookTarget(std::string_view address, std::string_view method);
// Why the host (no port, no brackets) is refused, or "".
std::string validateWebhookHost(std::string_view host);
// Loopback, private, link-local, unspecified or multicast (IPv4-mapped
// addresses judged as IPv4), unless http.outbound_allow names the host or
// the address.
bool isBlockedIP(std::string_view host, const sockaddr* addr);

// The shared webhook client: 10 s per request, 10 s to connect, at most 10
// redirects; its requests are guarded (no proxy, every address judged).
std::shared_ptr<const http::Client> NewWebhookHTTPClient();

// ---- collaborators

class SyncRunner {
 public:
  virtual ~SyncRunner() = default;
  virtual Status RunSync(const ctx::Context& c, const std::string& target_id, const std::string& triggered_by) = 0;
};
class QualityRunner {
 public:
  virtual ~QualityRunner() = default;
  virtual Status RunProfile(const ctx::Context& c, const std::string& profile_id) = 0;
};
class WritepathExecutor {
 public:
  virtual ~WritepathExecutor() = default;
  virtual writepath::Outcome Execute(const ctx::Context& c, writepath::ExecuteRequest req) = 0;
};

// The user a write-back runs as.
struct WritebackIdentity {
  std::string UserID{};
  std::string Username{};
};
// The stored creator of the rule; an error (a gone or locked creator) fails
// the delivery with its text.
using WritebackIdentityResolver = std::function<Result<WritebackIdentity>(const ctx::Context&, const StreamRule&)>;

// The in-app channel "internal": one row of the workflow notifications per
// recipient (meta "to", comma separated, else meta "created_by"). Called
// with an InAppSession under kInAppSessionKey in its context, it writes the
// rows through that session (the firing's transaction) and marks it used.
std::shared_ptr<notify::Channel> NewInAppChannel(std::shared_ptr<workflow::WorkflowRepository> repo);
inline constexpr std::string_view kInAppChannel = "internal";
inline constexpr std::string_view kInAppSessionKey = "caldrin.stream.in_app_session";
struct InAppSession {
  const db::Session* session = nullptr;
  bool used = false;
};

// ---- service

class Service {
 public:
  // bus may be null: rules are then stored but never subscribed.
  Service(db::Database db, std::shared_ptr<cdc::EventBus> bus, log::Logger logger, crypto::Bytes master_key);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // creator: the creating user's id.
  Result<StreamRule> CreateRule(const ctx::Context& c, const CreateRuleRequest& req, const std::string& creator);
  Result<std::vector<StreamRule>> ListRules(const ctx::Context& c);
  Result<StreamRule> GetRule(const ctx::Context& c, const std::string& id);
  Result<StreamRule> UpdateRule(const ctx::Context& c, const std::string& id, const UpdateRuleRequest& req);
  Status DeleteRule(const ctx::Context& c, const std::string& id);
  Result<TestResult> TestRule(const ctx::Context& c, const std::string& id, cdc::Event e);
  Result<std::vector<StreamDelivery>> ListDeliveries(const ctx::Context& c, const std::string& id, int64_t limit);

  Status Start(const ctx::Context& c);
  void Stop();
  void SyncSubscription(const ctx::Context& c, const std::string& id);

  void SetNow(std::function<Time()> now);
  void SetHTTPClient(std::shared_ptr<const http::Client> client);
  void SetSyncRunner(std::shared_ptr<SyncRunner> r) { sync_ = std::move(r); }
  void SetQualityRunner(std::shared_ptr<QualityRunner> r) { quality_ = std::move(r); }
  void SetWritepathExecutor(std::shared_ptr<WritepathExecutor> e) { executor_ = std::move(e); }
  void SetWritebackIdentityResolver(WritebackIdentityResolver r) { identity_ = std::move(r); }
  void SetAuditLogger(std::shared_ptr<audit::AuditService> a) { audit_ = std::move(a); }
  void SetNotifier(std::shared_ptr<const notify::Hub> n) { notifier_ = std::move(n); }
  // The registry id that the deliveries of this process record.
  void SetOwner(std::string id) { owner_ = std::move(id); }

  // The named values that conditions and templates see for one event.
  static Json eventVars(const cdc::Event& e);

  struct Processed {
    bool matched = false;
    std::optional<StreamDelivery> delivery{};
  };
  Processed processEvent(const ctx::Context& c, const StreamRule& rule, const cdc::Event& e);

  // (status, error text) of one run of the rule's action.
  std::pair<std::string, std::string> executeAction(const ctx::Context& c, const StreamRule& rule, const Json& vars,
                                                    const cdc::Event& e);

 private:
  using Outcome = std::pair<std::string, std::string>;
  Outcome runWebhook(const ctx::Context& c, const StreamRule& rule, const Json& vars);
  // A template over the event variables, charged to `budget`.
  static Result<std::string> expand(std::string_view tmpl, const Json& vars, size_t& budget);
  Outcome runNotification(const ctx::Context& c, const StreamRule& rule, const Json& vars);
  struct preparedNotification {
    std::string channel{}, title{}, body{};
    std::optional<std::vector<std::string>> recipients{};
  };
  // The channel and texts of the rule's notification; the failed outcome
  // when they cannot be had.
  std::optional<Outcome> prepareNotification(const StreamRule& rule, const Json& vars, preparedNotification& out);
  std::optional<Outcome> prepareNotification(const NotificationAction& cfg, const Json& vars,
                                             preparedNotification& out);
  void auditNotification(const ctx::Context& c, const StreamRule& rule, const preparedNotification& n);
  Status sendNotification(const ctx::Context& c, const StreamRule& rule, const preparedNotification& n);
  Outcome runSync(const ctx::Context& c, const StreamRule& rule);
  Outcome runQuality(const ctx::Context& c, const StreamRule& rule);
  Outcome runWriteback(const ctx::Context& c, const StreamRule& rule, const cdc::Event& e);
  Result<WritebackIdentity> writebackIdentity(const ctx::Context& c, const StreamRule& rule);

  // The rule a subscription last read, shared by its calls, with the
  // configuration of a notification rule read once.
  struct cachedRule {
    StreamRule rule;
    std::optional<NotificationAction> notification;
  };
  struct ruleCache {
    std::mutex mu;
    std::shared_ptr<const cachedRule> rule;
  };
  static std::shared_ptr<const cachedRule> cacheRule(StreamRule rule);
  Processed fire(const ctx::Context& c, const StreamRule& rule, const cdc::Event& e, const Json& vars);
  // An in-app notification firing of the cached rule as one transaction:
  // the rule checked unchanged and counted, the rows written, the delivery
  // stored with its outcome, and the event marked delivered when the bus
  // lets the mark in. False, with nothing written, when the firing must go
  // the usual way (another action or channel, no match by the cached rule,
  // a rule changed since, or any failure).
  bool fireInApp(const ctx::Context& c, const cachedRule& cached, const cdc::Event& e, const Json& vars,
                 cdc::Delivery& delivery);
  void subscribeLocked(const ctx::Context& c, const std::string& id);
  cdc::DeliveryCallback handlerFor(StreamRule rule);

  db::Database db_;
  std::string owner_;
  std::shared_ptr<cdc::EventBus> bus_;
  log::Logger logger_;
  crypto::Bytes master_key_;
  std::shared_ptr<const http::Client> http_;
  std::shared_ptr<SyncRunner> sync_;
  std::shared_ptr<QualityRunner> quality_;
  std::shared_ptr<WritepathExecutor> executor_;
  WritebackIdentityResolver identity_;
  std::shared_ptr<audit::AuditService> audit_;
  std::shared_ptr<const notify::Hub> notifier_;
  std::function<Time()> now_;
  // Counts a firing of a rule whose stored fields are still those read.
  std::string count_unchanged_sql_;
  std::mutex mu_;
  std::map<std::string, std::function<void()>> subs_;
};

// The seven "/stream/rules" routes on `g` (bodies up to 2 MiB; the caller
// puts them behind its administrator check).
void RegisterRoutes(http::RouterGroup& g, std::shared_ptr<Service> svc);

}  // namespace vantri::caldrin::stream
