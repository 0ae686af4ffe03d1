// The desired-state hub: its tables, repositories and services.
//
//   VT_CHECK(hub::AutoMigrate(ctx, db));
//   auto ds = hub::NewDesiredStateRepository(db);
//   auto ch = hub::NewChannelRepository(db);
//   auto svc = hub::NewDesiredStateService(db, ds, ch);
//   VT_TRY(auto id, svc->Create(ctx, yaml, "alice"));    // a draft, bundle version 1, 2, 3 ... per app
//   VT_CHECK(svc->Activate(ctx, id));
//
// Look-ups by name or id yield none, without an error, when no row matches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "products/dorvane/hub/declaration.h"
#include "products/dorvane/hub/records.h"

namespace vantri::dorvane::hub {

// ---- the contracts the delivery server's adapters implement

// The security policies decide whether a desired state may become active;
// no error means allowed.
class DeploymentGate {
 public:
  virtual ~DeploymentGate() = default;
  virtual Status EvaluateDeployment(const ctx::Context& c, uint64_t project_id,
                                    const DesiredStateDeclaration& declaration) = 0;
};

// A failed deployment raises an alert.
class DeploymentFailureNotifier {
 public:
  virtual ~DeploymentFailureNotifier() = default;
  virtual Status NotifyDeploymentFailure(const ctx::Context& c, uint64_t deployment_id, const std::string& reason,
                                         bool rolled_back) = 0;
};

// The status an agent last reported ("" when it never reported).
class AgentStatusReader {
 public:
  virtual ~AgentStatusReader() = default;
  virtual Result<std::string> GetAgentStatus(const ctx::Context& c, const std::string& agent_name) = 0;
};

// ---- tables

// Creates or updates the eight tables of the hub group, then bundles and
// spoke_agents; the first failure is returned.
Status AutoMigrate(const ctx::Context& c, const db::Database& db);
// The unique index over desired states' (app, bundle_version).
inline constexpr const char* kAppBundleVersionIndexSQL =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_desired_state_app_bundle_version ON desired_states (app, bundle_version)";
// Adds that index; a failure (duplicate pairs already stored, say) is logged
// as a warning and passed over.
void EnsureAppBundleVersionIndex(const ctx::Context& c, const db::Database& db, const log::Logger& logger);

// ---- repositories

class DesiredStateRepository {
 public:
  explicit DesiredStateRepository(db::Database db) : db_(std::move(db)) {}
  Result<std::optional<DesiredState>> GetByID(const ctx::Context& c, uint64_t id) const;
  Result<std::optional<DesiredState>> GetByName(const ctx::Context& c, const std::string& name) const;
  // The newest active desired state, the one an agent's pull answers.
  Result<std::optional<DesiredState>> LatestActive(const ctx::Context& c) const;

 private:
  db::Database db_;
};

class DeploymentRepository {
 public:
  explicit DeploymentRepository(db::Database db) : db_(std::move(db)) {}
  Result<std::optional<DeploymentRecord>> GetByID(const ctx::Context& c, uint64_t id) const;

 private:
  db::Database db_;
};

class ChannelRepository {
 public:
  explicit ChannelRepository(db::Database db) : db_(std::move(db)) {}
  Result<std::optional<ReleaseChannel>> GetByID(const ctx::Context& c, uint64_t id) const;
  Result<std::optional<ReleaseChannel>> GetByName(const ctx::Context& c, const std::string& name) const;

 private:
  db::Database db_;
};

class PolicyRepository {
 public:
  explicit PolicyRepository(db::Database db) : db_(std::move(db)) {}
  Result<std::optional<DeploymentPolicy>> GetByID(const ctx::Context& c, uint64_t id) const;
  Result<std::optional<DeploymentPolicy>> GetByName(const ctx::Context& c, const std::string& name) const;

 private:
  db::Database db_;
};

class TrustedSignerRepository {
 public:
  explicit TrustedSignerRepository(db::Database db) : db_(std::move(db)) {}
  Result<std::optional<TrustedSigner>> GetByID(const ctx::Context& c, uint64_t id) const;
  Result<std::optional<TrustedSigner>> GetByName(const ctx::Context& c, const std::string& name) const;
  // Inserts s; its id and times are written back.
  Status Create(const ctx::Context& c, TrustedSigner& s) const;

 private:
  db::Database db_;
};

class ComponentStateRepository {
 public:
  explicit ComponentStateRepository(db::Database db) : db_(std::move(db)) {}
  Result<std::vector<ComponentState>> ListByDeployment(const ctx::Context& c, uint64_t deployment_id) const;

 private:
  db::Database db_;
};

class DriftEventRepository {
 public:
  explicit DriftEventRepository(db::Database db) : db_(std::move(db)) {}
  // Newest first; desired_state_id 0 and agent_name "" match all, a limit
  // of 0 or below is none.
  Result<std::vector<DriftEvent>> List(const ctx::Context& c, uint64_t desired_state_id, const std::string& agent_name,
                                       int limit) const;
  Status Create(const ctx::Context& c, DriftEvent& e) const;

 private:
  db::Database db_;
};

std::shared_ptr<DesiredStateRepository> NewDesiredStateRepository(db::Database db);
std::shared_ptr<DeploymentRepository> NewDeploymentRepository(db::Database db);
std::shared_ptr<ChannelRepository> NewChannelRepository(db::Database db);
std::shared_ptr<PolicyRepository> NewPolicyRepository(db::Database db);
std::shared_ptr<TrustedSignerRepository> NewTrustedSignerRepository(db::Database db);
std::shared_ptr<ComponentStateRepository> NewComponentStateRepository(db::Database db);
std::shared_ptr<DriftEventRepository> NewDriftEventRepository(db::Database db);

// ---- policies

struct BackoffSpec {
  std::optional<int64_t> InitialS{};
  std::optional<double> Multiplier{};
  std::optional<int64_t> MaxS{};
};

// Keys "auto_rollback", "max_concurrent", "readiness_timeout_sec",
// "reconcile_backoff" ({"initial_s","multiplier","max_s"}), each left out
// when absent.
struct PolicyRules {
  std::optional<bool> AutoRollback{};
  std::optional<int64_t> MaxConcurrent{};
  std::optional<int64_t> ReadinessTimeoutSec{};
  std::optional<BackoffSpec> ReconcileBackoff{};
};
Json ToJson(const PolicyRules& r);
// auto_rollback true, max_concurrent 2, readiness_timeout_sec 60,
// reconcile_backoff {initial_s 5, multiplier 2, max_s 300}.
PolicyRules DefaultPolicyRules();

// ---- services

class DesiredStateService {
 public:
  DesiredStateService(db::Database db, std::shared_ptr<DesiredStateRepository> states,
                      std::shared_ptr<ChannelRepository> channels);
  // The gate that Activate consults; none lets every activation through.
  void WithDeploymentGate(std::shared_ptr<DeploymentGate> gate) { gate_ = std::move(gate); }

  // Parses, validates and stores the declaration as a draft with the next
  // bundle version of its app; its id.
  Result<uint64_t> Create(const ctx::Context& c, std::string_view declaration, const std::string& created_by) const;
  // draft (approval "" or "approved") -> active, as one conditional update.
  Status Activate(const ctx::Context& c, uint64_t id) const;
  // A new draft "<target name>-rollback-<bundle version>" of the target's
  // version, digest, signer and declaration; its id. Without approval the
  // current one, when active, becomes "rolled_back".
  Result<uint64_t> Rollback(const ctx::Context& c, uint64_t current_id, uint64_t target_id,
                            const std::string& created_by) const;
  // YAML text of d; DESIRED_STATE_INVALID "声明不能为空" for none.
  Result<std::string> MarshalDeclaration(const DesiredStateDeclaration* d) const;

 private:
  Result<bool> channelRequiresApproval(const ctx::Context& c, const db::Session& s, const std::string& channel) const;

  db::Database db_;
  std::shared_ptr<DesiredStateRepository> states_;
  std::shared_ptr<ChannelRepository> channels_;
  std::shared_ptr<DeploymentGate> gate_;
};

class ReleaseChannelService {
 public:
  ReleaseChannelService(db::Database db, std::shared_ptr<ChannelRepository> channels,
                        std::shared_ptr<DesiredStateRepository> states);
  // Policies are JSON objects or empty; CHANNEL_INVALID / CHANNEL_CONFLICT.
  Result<uint64_t> CreateChannel(const ctx::Context& c, const std::string& name, const std::string& description,
                                 const JSON& promotion_policy, const JSON& approval_policy) const;
  // Points the channel at an active desired state.
  Status SetChannelDesiredState(const ctx::Context& c, uint64_t channel_id, uint64_t desired_state_id) const;

 private:
  db::Database db_;
  std::shared_ptr<ChannelRepository> channels_;
  std::shared_ptr<DesiredStateRepository> states_;
};

// An approval policy that is an object with at least one member.
bool RequiresApproval(const ReleaseChannel& ch);

class DeploymentPolicyService {
 public:
  DeploymentPolicyService(db::Database db, std::shared_ptr<PolicyRepository> policies);
  // Empty rules get DefaultPolicyRules(); POLICY_INVALID / POLICY_CONFLICT.
  Result<uint64_t> CreatePolicy(const ctx::Context& c, const std::string& name, std::string_view rules) const;

 private:
  db::Database db_;
  std::shared_ptr<PolicyRepository> policies_;
};

std::shared_ptr<DesiredStateService> NewDesiredStateService(db::Database db,
                                                            std::shared_ptr<DesiredStateRepository> states,
                                                            std::shared_ptr<ChannelRepository> channels);
std::shared_ptr<ReleaseChannelService> NewReleaseChannelService(db::Database db,
                                                                std::shared_ptr<ChannelRepository> channels,
                                                                std::shared_ptr<DesiredStateRepository> states);
std::shared_ptr<DeploymentPolicyService> NewDeploymentPolicyService(db::Database db,
                                                                    std::shared_ptr<PolicyRepository> policies);

// ---- the agent protocol's two operations (the routes and their token
// checks belong to the environments' agent routes)

// What a pull answers: the newest active desired state, or none.
Result<std::optional<DesiredState>> PullDesiredState(const ctx::Context& c, const DesiredStateRepository& states);

struct AgentReport {
  std::string AgentName{};
  std::string Status{};
  uint64_t DesiredStateID = 0;
  JSON Report{};
};
// Writes the agent's row of spoke_agents (one per agent name): status,
// desired state, the report and the time seen.
Status RecordAgentReport(const ctx::Context& c, const db::Database& db, const AgentReport& report);

// ---- the demonstration seed

// "demo-app" (active), the signer "demo-signer", the channel "stable" and
// the policy "default", each created when missing; see seed.cpp.
Status SeedDemo(const ctx::Context& c, const db::Database& db, const log::Logger& logger);

}  // namespace vantri::dorvane::hub
