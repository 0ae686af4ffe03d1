// The hub's tables: desired states and their components, deployments and
// component states, release channels, deployment policies, trusted signers,
// drift events, bundles and the agents that report to the hub. One
// description per record drives its table, its rows and its JSON (RecordJson).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/record.h"
#include "products/dorvane/hub/json.h"

namespace vantri::dorvane::hub {

inline constexpr const char* kStatusDraft = "draft";
inline constexpr const char* kStatusActive = "active";
inline constexpr const char* kStatusDeprecated = "deprecated";
inline constexpr const char* kStatusRolledBack = "rolled_back";
inline constexpr const char* kApprovalPending = "pending";
inline constexpr const char* kApprovalApproved = "approved";

// Table desired_states; (app, bundle_version) is unique once the server
// has added its index.
struct DesiredState {
  uint64_t ID = 0;
  std::string Name{};
  std::string App{};
  std::string Version{};
  int64_t BundleVersion = 0;
  std::string Digest{};
  std::string SignerID{};
  std::string Status{};
  std::string ApprovalStatus{};
  JSON Declaration{};
  std::optional<uint64_t> RollbackOf{};
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table desired_state_components: one row per declared component.
struct DesiredStateComponent {
  uint64_t ID = 0;
  uint64_t DesiredStateID = 0;
  std::string Name{};
  std::string Kind{};
  std::string Version{};
  JSON Spec{};
  Time CreatedAt{};
};

// Table deployments: one rollout of a desired state.
struct DeploymentRecord {
  uint64_t ID = 0;
  uint64_t DesiredStateID = 0;
  std::string Status{};
  std::string Reason{};
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table component_states: a component's state within a deployment.
struct ComponentState {
  uint64_t ID = 0;
  uint64_t DeploymentID = 0;
  std::string AgentName{};
  std::string ComponentName{};
  std::string Status{};
  std::string Message{};
  Time UpdatedAt{};
};

// Table release_channels.
struct ReleaseChannel {
  uint64_t ID = 0;
  std::string Name{};
  std::string Description{};
  JSON PromotionPolicy{};
  JSON ApprovalPolicy{};
  std::optional<uint64_t> DesiredStateID{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table policies: deployment policies and their rules (PolicyRules).
struct DeploymentPolicy {
  uint64_t ID = 0;
  std::string Name{};
  JSON Rules{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table trusted_signers.
struct TrustedSigner {
  uint64_t ID = 0;
  std::string Name{};
  std::string PublicKeyFingerprint{};
  std::string PublicKey{};
  std::string Environment{};
  std::string Description{};
  bool Enabled = true;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table drift_events: the drift reports of agents.
struct DriftEvent {
  uint64_t ID = 0;
  uint64_t DesiredStateID = 0;
  std::string AgentName{};
  JSON Diff{};
  bool HasDrift = false;
  Time CreatedAt{};
};

// Table bundles.
struct BundleRecord {
  uint64_t ID = 0;
  uint64_t DesiredStateID = 0;
  int64_t BundleVersion = 0;
  std::string Digest{};
  std::string SignerID{};
  std::string Signature{};
  std::string FilePath{};
  Time CreatedAt{};
};

// Table spoke_agents: the agents that pull from and report to the hub,
// one row per agent name.
struct SpokeAgent {
  uint64_t ID = 0;
  std::string AgentName{};
  std::string Status{};
  uint64_t DesiredStateID = 0;
  JSON LastReport{};
  Time LastSeenAt{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

const db::Table<DesiredState>& DescribeTable(const DesiredState*);
const db::Table<DesiredStateComponent>& DescribeTable(const DesiredStateComponent*);
const db::Table<DeploymentRecord>& DescribeTable(const DeploymentRecord*);
const db::Table<ComponentState>& DescribeTable(const ComponentState*);
const db::Table<ReleaseChannel>& DescribeTable(const ReleaseChannel*);
const db::Table<DeploymentPolicy>& DescribeTable(const DeploymentPolicy*);
const db::Table<TrustedSigner>& DescribeTable(const TrustedSigner*);
const db::Table<DriftEvent>& DescribeTable(const DriftEvent*);
const db::Table<BundleRecord>& DescribeTable(const BundleRecord*);
const db::Table<SpokeAgent>& DescribeTable(const SpokeAgent*);

}  // namespace vantri::dorvane::hub
