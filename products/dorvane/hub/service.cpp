/*
 * Holds the rules for registering, activating and rolling back desired states, and for creating
 * channels and policies. Create and Rollback add drafts inside a transaction that is repeated when
 * another one takes the same bundle version; Activate then moves a draft to active, and a channel
 * can be pointed at it only after that. Reads made first serve to give a precise refusal, while
 * conditional updates and unique keys settle races. Approval is decided when a draft is made, from
 * the policy of the channel its declaration names.
 */
#include <fmt/format.h>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/next_number.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "products/dorvane/hub/hub.h"

namespace vantri::dorvane::hub {

namespace {

// Pairs the text with a code and a status: 400 for input that is refused, 404 for a missing row,
// 409 for a clash with what is stored. Callers can tell refusals apart by code without reading the
// text.
Error Coded(std::string detail, const char* code, int status) {
  return std::make_shared<ierr::QuendelError>(std::move(detail), code, status);
}
Error Invalid(std::string detail) { return Coded(std::move(detail), "DESIRED_STATE_INVALID", 400); }
Error Conflict(std::string detail) { return Coded(std::move(detail), "DESIRED_STATE_CONFLICT", 409); }
Error BadTransition(std::string detail) { return Coded(std::move(detail), "INVALID_STATE_TRANSITION", 409); }
Error StateNotFound(uint64_t id) { return Coded(fmt::format("desired state {} not found", id), "NOT_FOUND", 404); }
Error ChannelInvalid(std::string detail) { return Coded(std::move(detail), "CHANNEL_INVALID", 400); }
Error PolicyInvalid(std::string detail) { return Coded(std::move(detail), "POLICY_INVALID", 400); }

Error NameTaken(const DesiredState& existing) {
  return Conflict(fmt::format("同名期望状态 {} 已存在（status={}）", text::Quote(existing.Name), existing.Status));
}

// The highest number of the app plus one: stored versions 1, 2 and 5 give 6, and an app without
// rows gives 1 through COALESCE. Nothing is reserved, so two transactions may get the same number;
// call it in the transaction that inserts, under retryOnDuplicate.
Result<int64_t> nextBundleVersion(const ctx::Context& c, const db::Session& s, const std::string& app) {
  VT_TRY(auto row, s.QueryRow(c, "SELECT COALESCE(MAX(bundle_version), 0) FROM desired_states WHERE app = ?", {app}));
  VT_TRY(auto n, db::ToInt(row[0]));
  return n + 1;
}

// The refusal of Activate for a stored state that is not an activatable draft.
Error activateRefusal(const DesiredState& s) {
  // Status is tested first, so an active state is reported as active whatever its approval says. A
  // draft falls through to the approval message.
  if (s.Status != kStatusDraft)
    return BadTransition(fmt::format("仅 draft 状态可激活（当前状态 {}）", s.Status));
  return BadTransition(fmt::format("期望状态待审批（approval_status={}），须先通过审批后方可激活", s.ApprovalStatus));
}

// The same transaction, run again while it fails on a unique key: a
// concurrent one took the bundle version first.
// What a transaction answers when a row read after the bundle version
// shows that a concurrent one took that version first (each statement of a
// PostgreSQL transaction sees what committed before it).
const Error& versionTaken() {
  // One shared object, so that the error Rollback returns is the very one retryOnDuplicate tests
  // for.
  static const Error taken = NewError("bundle version taken meanwhile");
  return taken;
}

// fn may run several times, so it must read afresh in each run and change nothing outside its
// transaction except values a later run overwrites, such as the id in Create.
Status retryOnDuplicate(const db::Database& db, const ctx::Context& c, const std::function<Status(db::Tx&)>& fn,
                        std::string_view what) {
  VT_TRY(bool stored, repository::RetryWhileTaken([&] { return db.Transaction(c, fn); }, repository::kNumberAttempts,
                                                  [](const Error& e) { return Is(e, versionTaken()); }));
  // False means the attempts ran out, which becomes a conflict naming the operation. Other
  // failures have already been returned unchanged.
  if (stored) return {};
  return Fail(Conflict(fmt::format("{}冲突：重试 {} 次后 bundle 版本号仍被并发登记占用，请稍后再试", what,
                                   repository::kNumberAttempts)));
}

}  // namespace

// The content of the object does not matter, just that it has a member: {"required": false} asks
// for approval, while {}, [1] and null do not.
bool RequiresApproval(const ReleaseChannel& ch) {
  if (ch.ApprovalPolicy.Empty()) return false;
  const Json v = ch.ApprovalPolicy.Value();
  return v.is_object() && !v.empty();
}

// ---- desired states

DesiredStateService::DesiredStateService(db::Database db, std::shared_ptr<DesiredStateRepository> states,
                                         std::shared_ptr<ChannelRepository> channels)
    : db_(std::move(db)), states_(std::move(states)), channels_(std::move(channels)) {}

// An empty or unknown channel name means no approval. The caller passes its transaction as s, so
// the policy is read in the same transaction as the insert.
Result<bool> DesiredStateService::channelRequiresApproval(const ctx::Context& c, const db::Session& s,
                                                          const std::string& channel) const {
  if (channel.empty()) return false;
  VT_TRY(auto ch, db::First<ReleaseChannel>(c, s, "name = ?", {channel}));
  return ch && RequiresApproval(*ch);
}

// Parsing and validation come before the transaction, so a repeated run costs only the database
// steps. The stored document is written from the parsed declaration, so the layout and comments of
// the caller's text are not kept.
Result<uint64_t> DesiredStateService::Create(const ctx::Context& c, std::string_view declaration,
                                             const std::string& created_by) const {
  VT_TRY(auto d, ParseDeclaration(declaration));
  VT_CHECK(d.Validate());
  if (text::TrimSpace(d.Name).empty()) return Fail(Invalid("期望状态缺少必填字段 name"));
  const JSON stored = JSON::From(ToJson(d));
  uint64_t id = 0;
  VT_CHECK(retryOnDuplicate(
      db_, c,
      [&](db::Tx& tx) -> Status {
        // Inside the transaction on purpose: if a concurrent insert takes this name, the unique
        // key fails, the rerun finds the row here and answers with the name conflict instead of
        // using up the attempts.
        VT_TRY(auto existing, db::First<DesiredState>(c, tx, "name = ?", {d.Name}));
        if (existing) return Fail(NameTaken(*existing));
        VT_TRY(auto version, nextBundleVersion(c, tx, d.App));
        VT_TRY(bool approval, channelRequiresApproval(c, tx, d.Channel));
        DesiredState s;
        s.Name = d.Name;
        s.App = d.App;
        s.Version = d.Version;
        s.BundleVersion = version;
        s.Digest = d.Digest;
        s.SignerID = d.SignerID;
        s.Status = kStatusDraft;
        // Fixed at this moment: Activate reads this column and not the channel, so a later policy
        // change does not touch existing drafts.
        s.ApprovalStatus = approval ? kApprovalPending : "";
        s.Declaration = stored;
        s.CreatedBy = created_by;
        VT_CHECK(db::Insert(c, tx, s));
        id = s.ID;
        return {};
      },
      "期望状态登记"));
  return id;
}

// The first read exists to explain a refusal; the UPDATE repeats its conditions and decides. That
// UPDATE is plain SQL, so it sets updated_at itself.
Status DesiredStateService::Activate(const ctx::Context& c, uint64_t id) const {
  VT_TRY(auto found, states_->GetByID(c, id));
  if (!found) return Fail(StateNotFound(id));
  const DesiredState& s = *found;
  // An empty approval status means none was required. Pending, or a value other than approved,
  // stops the activation.
  if (s.Status != kStatusDraft || (!s.ApprovalStatus.empty() && s.ApprovalStatus != kApprovalApproved))
    return Fail(activateRefusal(s));
  // The gate is optional. It runs before the UPDATE, so its refusal leaves the row a draft that
  // can be tried again.
  if (gate_) {
    VT_TRY(auto d, DeclarationFromJson(s.Declaration.Value()));
    VT_CHECK(gate_->EvaluateDeployment(c, 0, d));
  }
  // Only the one caller that still finds the draft moves it.
  VT_TRY(auto res, db_.Exec(c,
                            "UPDATE desired_states SET status = ?, updated_at = ? WHERE id = ? AND status = ? AND "
                            "(approval_status IS NULL OR approval_status = '' OR approval_status = ?)",
                            {kStatusActive, db::detail::NowForWrite(), id, kStatusDraft, kApprovalApproved}));
  if (res.rows_affected == 1) return {};
  // No row matched, so the state changed since the first read. Reading again lets the answer name
  // the present status, for example active when another caller won.
  VT_TRY(auto now, states_->GetByID(c, id));
  if (!now) return Fail(StateNotFound(id));
  return Fail(activateRefusal(*now));
}

// Does not revive the target but adds a new draft copied from it. With highest version 4 and a
// target named web, the draft is web-rollback-5 with version 5, and it still needs Activate. The
// current state is marked rolled back in the same transaction, if it was active and no approval is
// due.
Result<uint64_t> DesiredStateService::Rollback(const ctx::Context& c, uint64_t current_id, uint64_t target_id,
                                               const std::string& created_by) const {
  uint64_t id = 0;
  VT_CHECK(retryOnDuplicate(
      db_, c,
      [&](db::Tx& tx) -> Status {
        VT_TRY(auto current, db::First<DesiredState>(c, tx, "id = ?", {current_id}));
        if (!current) return Fail(StateNotFound(current_id));
        VT_TRY(auto target, db::First<DesiredState>(c, tx, "id = ?", {target_id}));
        if (!target) return Fail(StateNotFound(target_id));
        if (current->App != target->App)
          return Fail(Invalid(fmt::format("回滚目标与当前期望状态不属于同一应用（{} / {}）", text::Quote(current->App),
                                          text::Quote(target->App))));
        VT_TRY(auto version, nextBundleVersion(c, tx, current->App));
        const std::string name = fmt::format("{}-rollback-{}", target->Name, version);
        VT_TRY(auto taken, db::First<DesiredState>(c, tx, "name = ?", {name}));
        // A row with this name, app and version was committed after the number was read, so the
        // run is repeated to get the next one. A row that differs in app or version is an
        // unrelated name clash and is refused.
        if (taken && taken->App == current->App && taken->BundleVersion == version) return Fail(versionTaken());
        if (taken) return Fail(NameTaken(*taken));
        std::string channel;
        // A declaration without a text channel leaves the name empty, which means no approval. The
        // channel's policy as it is now counts, not the approval the target once got.
        if (const Json decl = target->Declaration.Value(); decl.is_object() && decl.contains("channel") &&
                                                          decl["channel"].is_string())
          channel = decl["channel"].get<std::string>();
        VT_TRY(bool approval, channelRequiresApproval(c, tx, channel));
        DesiredState s;
        s.Name = name;
        s.App = current->App;
        s.Version = target->Version;
        s.BundleVersion = version;
        s.Digest = target->Digest;
        s.SignerID = target->SignerID;
        s.Status = kStatusDraft;
        s.ApprovalStatus = approval ? kApprovalPending : "";
        s.Declaration = target->Declaration;
        s.RollbackOf = target->ID;
        s.CreatedBy = created_by;
        VT_CHECK(db::Insert(c, tx, s));
        // While approval is pending the current state stays active, because the new draft cannot
        // replace it yet.
        if (!approval && current->Status == kStatusActive) {
          // Conditional on the status read above: of two rollbacks of one
          // active state, the second finds it marked already.
          VT_TRY(auto res, tx.Exec(c, "UPDATE desired_states SET status = ?, updated_at = ? WHERE id = ? AND status = ?",
                                   {kStatusRolledBack, db::detail::NowForWrite(), current->ID, kStatusActive}));
          // Failing here also undoes the draft inserted above, so one active state is not rolled
          // back twice.
          if (res.rows_affected != 1) {
            VT_TRY(auto now, db::First<DesiredState>(c, tx, "id = ?", {current->ID}));
            return Fail(BadTransition(fmt::format("仅 active 状态可标记为 rolled_back（当前状态 {}）",
                                                  now ? now->Status : std::string("deleted"))));
          }
        }
        id = s.ID;
        return {};
      },
      "回滚登记"));
  return id;
}

Result<std::string> DesiredStateService::MarshalDeclaration(const DesiredStateDeclaration* d) const {
  if (!d) return Fail(Invalid("声明不能为空"));
  return DeclarationYAML(*d);
}

// ---- release channels

ReleaseChannelService::ReleaseChannelService(db::Database db, std::shared_ptr<ChannelRepository> channels,
                                             std::shared_ptr<DesiredStateRepository> states)
    : db_(std::move(db)), channels_(std::move(channels)), states_(std::move(states)) {}

Result<uint64_t> ReleaseChannelService::CreateChannel(const ctx::Context& c, const std::string& name,
                                                      const std::string& description, const JSON& promotion_policy,
                                                      const JSON& approval_policy) const {
  if (text::TrimSpace(name).empty()) return Fail(ChannelInvalid("发布通道名称不能为空"));
  // Empty and null pass, and so does {}; an array or a number is refused, since RequiresApproval
  // would silently take it for no approval.
  for (const JSON* p : {&promotion_policy, &approval_policy})
    if (!p->Empty() && !p->Value().is_object()) return Fail(ChannelInvalid("发布通道策略须为 JSON 对象"));
  const Error taken = Coded(fmt::format("发布通道 {} 已存在", text::Quote(name)), "CHANNEL_CONFLICT", 409);
  VT_TRY(auto existing, channels_->GetByName(c, name));
  if (existing) return Fail(taken);
  ReleaseChannel ch;
  ch.Name = name;
  ch.Description = description;
  ch.PromotionPolicy = promotion_policy;
  ch.ApprovalPolicy = approval_policy;
  // The lookup above can miss a channel inserted meanwhile; the unique name then fails the insert,
  // and the caller gets the same conflict answer. Other errors pass unchanged.
  if (auto st = db::Insert(c, db_, ch); !st) return Fail(repository::IsDuplicateKey(st.error()) ? taken : st.error());
  return ch.ID;
}

// The separate reads tell a missing state, an inactive state and a missing channel apart, which
// the single UPDATE could not. Rollback does not move this pointer, so a channel keeps it until it
// is set again.
Status ReleaseChannelService::SetChannelDesiredState(const ctx::Context& c, uint64_t channel_id,
                                                     uint64_t desired_state_id) const {
  VT_TRY(auto state, states_->GetByID(c, desired_state_id));
  if (!state) return Fail(StateNotFound(desired_state_id));
  if (state->Status != kStatusActive)
    return Fail(ChannelInvalid(fmt::format("仅 active 状态的期望状态可设为通道当前版本（当前状态 {}）", state->Status)));
  VT_TRY(auto ch, channels_->GetByID(c, channel_id));
  if (!ch) return Fail(Coded(fmt::format("release channel {} not found", channel_id), "NOT_FOUND", 404));
  // The pointer is written only while the state is still active.
  VT_TRY(auto res, db_.Exec(c,
                            "UPDATE release_channels SET desired_state_id = ?, updated_at = ? WHERE id = ? AND "
                            "EXISTS (SELECT 1 FROM desired_states WHERE id = ? AND status = ?)",
                            {desired_state_id, db::detail::NowForWrite(), channel_id, desired_state_id, kStatusActive}));
  if (res.rows_affected == 0) return Fail(ChannelInvalid("期望状态已不是 active，通道未更新"));
  return {};
}

// ---- deployment policies

DeploymentPolicyService::DeploymentPolicyService(db::Database db, std::shared_ptr<PolicyRepository> policies)
    : db_(std::move(db)), policies_(std::move(policies)) {}

Result<uint64_t> DeploymentPolicyService::CreatePolicy(const ctx::Context& c, const std::string& name,
                                                       std::string_view rules) const {
  if (text::TrimSpace(name).empty()) return Fail(PolicyInvalid("部署策略名称不能为空"));
  auto parsed = JSON::Parse(rules);
  if (!parsed) return Fail(PolicyInvalid("部署策略 rules 不是合法 JSON"));
  // Blank text and null both store a copy of the default rules, so later changes to the defaults
  // leave this policy as it was.
  JSON stored = parsed->Empty() ? JSON::From(ToJson(DefaultPolicyRules())) : *parsed;
  const Error taken = Coded(fmt::format("部署策略 {} 已存在", text::Quote(name)), "POLICY_CONFLICT", 409);
  VT_TRY(auto existing, policies_->GetByName(c, name));
  if (existing) return Fail(taken);
  DeploymentPolicy p;
  p.Name = name;
  p.Rules = std::move(stored);
  if (auto st = db::Insert(c, db_, p); !st) return Fail(repository::IsDuplicateKey(st.error()) ? taken : st.error());
  return p.ID;
}

// The constructor takes no gate, so Activate skips that check unless one is set on the service
// afterwards.
std::shared_ptr<DesiredStateService> NewDesiredStateService(db::Database db,
                                                            std::shared_ptr<DesiredStateRepository> states,
                                                            std::shared_ptr<ChannelRepository> channels) {
  return std::make_shared<DesiredStateService>(std::move(db), std::move(states), std::move(channels));
}
std::shared_ptr<ReleaseChannelService> NewReleaseChannelService(db::Database db,
                                                                std::shared_ptr<ChannelRepository> channels,
                                                                std::shared_ptr<DesiredStateRepository> states) {
  return std::make_shared<ReleaseChannelService>(std::move(db), std::move(channels), std::move(states));
}
std::shared_ptr<DeploymentPolicyService> NewDeploymentPolicyService(db::Database db,
                                                                    std::shared_ptr<PolicyRepository> policies) {
  return std::make_shared<DeploymentPolicyService>(std::move(db), std::move(policies));
}

}  // namespace vantri::dorvane::hub
