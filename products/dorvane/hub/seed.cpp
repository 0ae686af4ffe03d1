// The demonstration seed, run at every start: each object is created only
// while none of its name exists.
#include "platform/db/crud.h"
#include "products/dorvane/hub/hub.h"

namespace vantri::dorvane::hub {

namespace {

// The name here must match the "demo-app" that SeedDemo looks up. If they differed, the second
// start would miss the stored state, try to create it again and be refused because the name is
// taken. The channel likewise matches the "stable" created below.
constexpr const char* kDemoDeclaration = R"(app: demo-app
version: "1.0.0"
name: demo-app
channel: stable
components:
  - name: web
    kind: binary
    version: "1.0.0"
    source:
      type: artifact
      ref: bundle/web.bin
    depends_on: [db]
    probes:
      readiness:
        type: tcp
        url: "127.0.0.1:8080"
        interval_s: 1
        failure_threshold: 3
  - name: db
    kind: binary
    version: "1.0.0"
    source:
      type: artifact
      ref: bundle/db.bin
    probes:
      readiness:
        type: tcp
        url: "127.0.0.1:5432"
        interval_s: 2
        failure_threshold: 3
policy:
  require_guomi_signature: false
  ignore_paths: ["/components/*/runtime/*"]
)";

}  // namespace

// No transaction spans the steps: the first error ends the function and what was stored before it
// stays. The next start finds those objects by name and goes on from there.
Status SeedDemo(const ctx::Context& c, const db::Database& db, const log::Logger& logger) {
  auto states = NewDesiredStateRepository(db);
  auto channels = NewChannelRepository(db);
  auto policies = NewPolicyRepository(db);
  auto signers = NewTrustedSignerRepository(db);
  // No deployment gate: the seed's activation is not submitted to the
  // security policies.
  auto state_svc = NewDesiredStateService(db, states, channels);
  auto channel_svc = NewReleaseChannelService(db, channels, states);
  auto policy_svc = NewDeploymentPolicyService(db, policies);

  uint64_t demo_id = 0;
  VT_TRY(auto demo, states->GetByName(c, "demo-app"));
  if (demo) {
    demo_id = demo->ID;
  } else {
    // On an empty database the channel "stable" does not exist yet, so Create finds no approval
    // policy and the draft can be activated at once. Creating a channel with an approval policy
    // first would leave the draft pending.
    VT_TRY(demo_id, state_svc->Create(c, kDemoDeclaration, "system"));
    logger.Info(c, "Demo desired state created", {{"name", "demo-app"}, {"id", demo_id}});
  }

  // Read again by id, so that a state found and one just created take the same path. A draft left
  // by an interrupted start is activated here too; a deprecated or rolled back state is left as it
  // is.
  VT_TRY(auto stored, states->GetByID(c, demo_id));
  std::string status = stored ? stored->Status : std::string();
  if (status == kStatusDraft) {
    VT_CHECK(state_svc->Activate(c, demo_id));
    logger.Info(c, "Demo desired state activated", {{"id", demo_id}});
    // Keeps the local copy in step with the row, since the channel step below tests it without
    // another read.
    status = kStatusActive;
  }

  VT_TRY(auto signer, signers->GetByName(c, "demo-signer"));
  if (!signer) {
    TrustedSigner s;
    s.Name = "demo-signer";
    s.PublicKeyFingerprint = "demo-fingerprint-placeholder";
    s.Description = "演示签名者示例（占位指纹；首次构建 bundle 时自动注册真实 SM2 密钥指纹，G1）";
    s.Enabled = true;
    VT_CHECK(signers->Create(c, s));
    logger.Info(c, "Demo trusted signer created", {{"name", "demo-signer"}});
  }

  uint64_t channel_id = 0;
  VT_TRY(auto channel, channels->GetByName(c, "stable"));
  if (channel) {
    channel_id = channel->ID;
  } else {
    // Two empty policies are stored as NULL, so this channel asks for no approval.
    VT_TRY(channel_id, channel_svc->CreateChannel(c, "stable", "演示发布通道（指向 demo-app）", JSON{}, JSON{}));
    logger.Info(c, "Demo release channel created", {{"name", "stable"}, {"id", channel_id}});
  }

  // The channel is pointed only while it points nowhere, and only at an
  // active "demo-app": an operator's choice stays.
  if (status != kStatusActive) {
    logger.Warn(c, "Demo channel step skipped: demo-app is not active",
                {{"channel", "stable"}, {"desired_state_id", demo_id}, {"status", status}});
  } else {
    VT_TRY(auto current, channels->GetByID(c, channel_id));
    if (current && !current->DesiredStateID) {
      VT_CHECK(channel_svc->SetChannelDesiredState(c, channel_id, demo_id));
      logger.Info(c, "Demo channel pointed to desired state", {{"channel", "stable"}, {"desired_state_id", demo_id}});
    }
  }

  VT_TRY(auto policy, policies->GetByName(c, "default"));
  if (!policy) {
    // CreatePolicy takes text, so the default rules are written out as JSON and parsed again
    // there.
    VT_CHECK(policy_svc->CreatePolicy(c, "default", json::Write(ToJson(DefaultPolicyRules()))));
    logger.Info(c, "Demo deployment policy created", {{"name", "default"}});
  }

  logger.Info(c, "Dorvane demo seeded", {{"desired_state_id", demo_id}, {"channel", "stable"}, {"policy", "default"}});
  return {};
}

}  // namespace vantri::dorvane::hub
