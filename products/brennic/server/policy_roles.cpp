/*
 * Wraps an access control service so that the guarded role names in the database follow the stored
 * policies. A create, update or delete first runs in the inner service, then the whole list of
 * names is read again from the policies table and recorded; the other calls are only forwarded.
 * The names are derived afresh from what is stored and not from the request, so the inner change
 * has to come first.
 */
#include "products/brennic/server/policy_roles.h"

#include "platform/db/crud.h"
#include "platform/repository/role_names.h"

namespace vantri::brennic::server {

namespace {

class recordingService final : public abac::AccessControlService {
 public:
  recordingService(std::shared_ptr<abac::AccessControlService> inner, db::Database db)
      : inner_(std::move(inner)), db_(std::move(db)) {}

  Result<uint64_t> CreatePolicy(const ctx::Context& c, const abac::PolicyCreateRequest& req) override {
    // An inner failure returns here and records nothing.
    VT_TRY(uint64_t id, inner_->CreatePolicy(c, req));
    VT_CHECK(record(c));
    return id;
  }
  Status DeletePolicy(const ctx::Context& c, uint64_t id) override {
    VT_CHECK(inner_->DeletePolicy(c, id));
    return record(c);
  }
  // Not recorded: the names of disabled policies are in the list too, so switching a policy on or
  // off leaves it the same.
  Status EnableDisable(const ctx::Context& c, uint64_t id, bool enabled) override {
    return inner_->EnableDisable(c, id, enabled);
  }
  Result<abac::EvalResult> Evaluate(const ctx::Context& c, const abac::EvalRequest& req) override {
    return inner_->Evaluate(c, req);
  }
  Result<abac::EvalResult> EvaluatePolicies(const ctx::Context& c, const abac::EvalRequest& req) override {
    return inner_->EvaluatePolicies(c, req);
  }
  Result<abac::AccessPolicy> GetPolicy(const ctx::Context& c, uint64_t id) override { return inner_->GetPolicy(c, id); }
  Result<std::vector<abac::AccessPolicy>> ListPolicies(const ctx::Context& c) override {
    return inner_->ListPolicies(c);
  }
  Result<std::vector<abac::AccessDecisionTrace>> ListTraces(const ctx::Context& c, const std::string& user_id,
                                                            int64_t limit) override {
    return inner_->ListTraces(c, user_id, limit);
  }
  Status UpdatePolicy(const ctx::Context& c, uint64_t id, const abac::PolicyUpdateRequest& req) override {
    VT_CHECK(inner_->UpdatePolicy(c, id, req));
    return record(c);
  }
  void Close() override { inner_->Close(); }

 private:
  Status record(const ctx::Context& c) { return RecordPolicyRoleNames(c, db_); }

  std::shared_ptr<abac::AccessControlService> inner_;
  db::Database db_;
};

}  // namespace

// Subjects without a "role" add nothing. {"role":["analyst",7,null]} gives "analyst" and "7", an
// empty list gives nothing, and {"role":""} gives "*". Names used by several policies appear
// several times.
std::vector<std::string> PolicyRoleNames(const std::vector<abac::AccessPolicy>& policies) {
  std::vector<std::string> names;
  for (const auto& p : policies) {
    const Json subject = p.SubjectAttrsMap();
    auto it = subject.find("role");
    if (it == subject.end()) continue;
    auto add = [&](const Json& r) {
      if (r.is_string()) names.push_back(r.get<std::string>());
      else if (r.is_number() || r.is_boolean()) names.push_back(r.dump());  // matched as its text
    };
    if (it->is_array()) {
      for (const auto& r : *it) add(r);
    } else if (it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) {
      names.push_back("*");  // matches every role holder
    } else {
      add(*it);
    }
  }
  return names;
}

Status RecordPolicyRoleNames(const ctx::Context& c, const db::Database& db) {
  // Listed in the record's transaction, under the lock every instance's
  // record takes: an earlier listing of another instance never overwrites
  // a later one (an in-process lock orders one instance's records only).
  return repository::RecordListedGuardedRoleNames(
      c, db, "brennic", model::GuardedRoleKindPolicy, [&](const db::Tx& tx) -> Result<std::vector<std::string>> {
        // The empty condition selects every policy, and reading through tx keeps the listing
        // inside the record's transaction.
        VT_TRY(auto policies, db::Find<abac::AccessPolicy>(c, tx, "", {}));
        return PolicyRoleNames(policies);
      });
}

// db must be the database in which svc stores its policies, or the names recorded would come from
// another set.
std::shared_ptr<abac::AccessControlService> RecordingPolicyRoles(std::shared_ptr<abac::AccessControlService> svc,
                                                                 db::Database db) {
  return std::make_shared<recordingService>(std::move(svc), std::move(db));
}

}  // namespace vantri::brennic::server
