/*
 * Maps ten record types to SQL tables and JSON keys: column names, member pointers, sizes, keys,
 * indexes and defaults. The functions are overloads of one name, picked by the type of a pointer
 * argument whose value is not read, so that generic code can ask for a description knowing just
 * the record type. Each builds its description in a local static at the first call and returns a
 * reference to that same object afterwards. RecordJson reads the same options when it writes an
 * answer, so a change here can alter the stored table and the JSON together.
 */
#include "products/dorvane/hub/records.h"

namespace vantri::dorvane::hub {

namespace {
// Must stay equal to the "jsonb" that RecordJson compares with. With another text the columns
// would skip its document step, and empty values would no longer have their keys taken out there.
constexpr const char* kJsonb = "jsonb";
}

// The unique name backs the name checks of Create and Rollback when two of them run at once. The
// pair (app, bundle_version) is not described here, since its unique index is added by the server.
// rollback_of is optional: it holds the id of the state that was copied, and stays unset for a
// state made by Create.
const db::Table<DesiredState>& DescribeTable(const DesiredState*) {
  using R = DesiredState;
  // The language runs this initialization once, and threads that arrive meanwhile wait for it. The
  // reference stays valid until the statics are destroyed at exit, so callers may keep it.
  static const auto t = db::Table<R>("desired_states")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("name", &R::Name, {.size = 255, .not_null = true, .unique = true, .json = "name"})
      .Column("app", &R::App, {.size = 128, .not_null = true, .indexed = true, .json = "app"})
      .Column("version", &R::Version, {.size = 128, .json = "version"})
      .Column("bundle_version", &R::BundleVersion, {.not_null = true, .default_value = "0", .json = "bundle_version"})
      .Column("digest", &R::Digest, {.size = 255, .json = "digest"})
      .Column("signer_id", &R::SignerID, {.size = 255, .json = "signer_id"})
      .Column("status", &R::Status, {.size = 32, .not_null = true, .indexed = true, .json = "status"})
      .Column("approval_status", &R::ApprovalStatus, {.size = 32, .json = "approval_status"})
      .Column("declaration", &R::Declaration, {.type = kJsonb, .json = "declaration"})
      .Column("rollback_of", &R::RollbackOf, {.json = "rollback_of", .omit_empty = true})
      .Column("created_by", &R::CreatedBy, {.size = 128, .json = "created_by"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

// Rows belong to a desired state through desired_state_id, which is indexed for that lookup but
// not unique, as one state has many components. An empty spec is stored as NULL and its key is
// missing from the record's JSON.
const db::Table<DesiredStateComponent>& DescribeTable(const DesiredStateComponent*) {
  using R = DesiredStateComponent;
  static const auto t = db::Table<R>("desired_state_components")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("desired_state_id", &R::DesiredStateID, {.not_null = true, .indexed = true, .json = "desired_state_id"})
      .Column("name", &R::Name, {.size = 255, .not_null = true, .json = "name"})
      .Column("kind", &R::Kind, {.size = 64, .json = "kind"})
      .Column("version", &R::Version, {.size = 128, .json = "version"})
      .Column("spec", &R::Spec, {.type = kJsonb, .json = "spec"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

// desired_state_id is not unique, so one desired state can be rolled out repeatedly. status is
// indexed for lookups by state, and updated_at is stamped at insert and again at later record
// writes, while created_at is stamped at insert alone.
const db::Table<DeploymentRecord>& DescribeTable(const DeploymentRecord*) {
  using R = DeploymentRecord;
  static const auto t = db::Table<R>("deployments")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("desired_state_id", &R::DesiredStateID, {.not_null = true, .indexed = true, .json = "desired_state_id"})
      .Column("status", &R::Status, {.size = 32, .not_null = true, .indexed = true, .json = "status"})
      .Column("reason", &R::Reason, {.json = "reason", .omit_empty = true})
      .Column("created_by", &R::CreatedBy, {.size = 128, .json = "created_by"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

// Hangs from a deployment, not from a desired state: the way to the state leads through
// deployments. There is no created_at, so a row tells when it last changed but not when it first
// appeared.
const db::Table<ComponentState>& DescribeTable(const ComponentState*) {
  using R = ComponentState;
  static const auto t = db::Table<R>("component_states")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("deployment_id", &R::DeploymentID, {.not_null = true, .indexed = true, .json = "deployment_id"})
      .Column("agent_name", &R::AgentName, {.size = 255, .json = "agent_name"})
      .Column("component_name", &R::ComponentName, {.size = 255, .not_null = true, .json = "component_name"})
      .Column("status", &R::Status, {.size = 32, .json = "status"})
      .Column("message", &R::Message, {.json = "message", .omit_empty = true})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

// desired_state_id is optional, so that a channel pointing nowhere differs from one pointing at a
// number; SeedDemo relies on this to leave a chosen pointer alone. approval_policy is what
// RequiresApproval reads. The unique name lets CreateChannel turn a lost race into its conflict
// answer.
const db::Table<ReleaseChannel>& DescribeTable(const ReleaseChannel*) {
  using R = ReleaseChannel;
  static const auto t = db::Table<R>("release_channels")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("name", &R::Name, {.size = 128, .not_null = true, .unique = true, .json = "name"})
      .Column("description", &R::Description, {.json = "description"})
      .Column("promotion_policy", &R::PromotionPolicy, {.type = kJsonb, .json = "promotion_policy"})
      .Column("approval_policy", &R::ApprovalPolicy, {.type = kJsonb, .json = "approval_policy"})
      .Column("desired_state_id", &R::DesiredStateID, {.json = "desired_state_id", .omit_empty = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

// rules goes through the JSON codec, where empty means NULL. CreatePolicy puts the default rules
// in place of empty ones, so rows it adds carry a document.
const db::Table<DeploymentPolicy>& DescribeTable(const DeploymentPolicy*) {
  using R = DeploymentPolicy;
  static const auto t = db::Table<R>("policies")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("name", &R::Name, {.size = 128, .not_null = true, .unique = true, .json = "name"})
      .Column("rules", &R::Rules, {.type = kJsonb, .json = "rules"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

// enabled has its default twice: the member starts as true for records built in code, and the
// column default serves rows inserted without that column. Change both together, or the two ways
// of adding a signer will disagree.
const db::Table<TrustedSigner>& DescribeTable(const TrustedSigner*) {
  using R = TrustedSigner;
  static const auto t = db::Table<R>("trusted_signers")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("name", &R::Name, {.size = 128, .not_null = true, .unique = true, .json = "name"})
      .Column("public_key_fingerprint", &R::PublicKeyFingerprint, {.size = 255, .json = "public_key_fingerprint"})
      .Column("public_key", &R::PublicKey, {.json = "public_key", .omit_empty = true})
      .Column("environment", &R::Environment, {.size = 64, .json = "environment", .omit_empty = true})
      .Column("description", &R::Description, {.json = "description"})
      .Column("enabled", &R::Enabled, {.default_value = "true", .json = "enabled"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

// created_at is indexed here, unlike in the other tables, beside desired_state_id and agent_name,
// so events can be searched by time, state or agent. With no updated_at, a row carries just the
// time it was inserted.
const db::Table<DriftEvent>& DescribeTable(const DriftEvent*) {
  using R = DriftEvent;
  static const auto t = db::Table<R>("drift_events")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("desired_state_id", &R::DesiredStateID, {.indexed = true, .json = "desired_state_id"})
      .Column("agent_name", &R::AgentName, {.size = 255, .indexed = true, .json = "agent_name"})
      .Column("diff", &R::Diff, {.type = kJsonb, .json = "diff"})
      .Column("has_drift", &R::HasDrift, {.default_value = "false", .json = "has_drift"})
      .Column("created_at", &R::CreatedAt, {.indexed = true, .set_at_insert = true, .json = "created_at"});
  return t;
}

// bundle_version, digest and signer_id repeat columns of desired_states, so a bundle keeps its own
// values if the state's row changes. Neither desired_state_id nor bundle_version is unique, so one
// state may have several bundle rows.
const db::Table<BundleRecord>& DescribeTable(const BundleRecord*) {
  using R = BundleRecord;
  static const auto t = db::Table<R>("bundles")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("desired_state_id", &R::DesiredStateID, {.not_null = true, .indexed = true, .json = "desired_state_id"})
      .Column("bundle_version", &R::BundleVersion, {.json = "bundle_version"})
      .Column("digest", &R::Digest, {.size = 255, .json = "digest"})
      .Column("signer_id", &R::SignerID, {.size = 255, .json = "signer_id"})
      .Column("signature", &R::Signature, {.json = "signature"})
      .Column("file_path", &R::FilePath, {.json = "file_path"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

// The unique agent_name holds the table to one row per agent. last_seen_at has no automatic stamp,
// so the writer must set it, whereas updated_at moves with record writes. desired_state_id is a
// plain number starting at 0, not an optional as in release_channels.
const db::Table<SpokeAgent>& DescribeTable(const SpokeAgent*) {
  using R = SpokeAgent;
  static const auto t = db::Table<R>("spoke_agents")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("agent_name", &R::AgentName, {.size = 255, .not_null = true, .unique = true, .json = "agent_name"})
      .Column("status", &R::Status, {.size = 32, .json = "status"})
      .Column("desired_state_id", &R::DesiredStateID, {.json = "desired_state_id"})
      .Column("last_report", &R::LastReport, {.type = kJsonb, .json = "last_report"})
      .Column("last_seen_at", &R::LastSeenAt, {.json = "last_seen_at"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

}  // namespace vantri::dorvane::hub
