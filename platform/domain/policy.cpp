/*
 * Reads row-level policy requests and writes policy answers, each through its own key list. A
 * create request takes two steps: FromJson checks the JSON types and lets missing keys through,
 * then Validate refuses empty required fields. The caller must run both in that order.
 */
#include "platform/domain/policy.h"

#include "platform/domain/record_json.h"

namespace vantri::domain {

using detail::Key;
using detail::KeyOmitEmpty;

namespace {

const auto kRLSPolicyCreate = std::tuple{
    Key("policy_name", &RLSPolicyCreate::PolicyName), Key("target_table", &RLSPolicyCreate::TargetTable),
    Key("policy_type", &RLSPolicyCreate::PolicyType), Key("policy_rule", &RLSPolicyCreate::PolicyRule),
    Key("description", &RLSPolicyCreate::Description),
};

// The fields are optionals, so a missing or null key stays absent, while "" arrives as present,
// empty text.
const auto kRLSPolicyUpdate = std::tuple{
    Key("policy_name", &RLSPolicyUpdate::PolicyName), Key("target_table", &RLSPolicyUpdate::TargetTable),
    Key("policy_type", &RLSPolicyUpdate::PolicyType), Key("policy_rule", &RLSPolicyUpdate::PolicyRule),
    Key("description", &RLSPolicyUpdate::Description),
};

// Only an absent description is dropped; one that is present but empty is written as "".
const auto kRLSPolicyResponse = std::tuple{
    Key("id", &RLSPolicyResponse::ID),
    Key("policy_name", &RLSPolicyResponse::PolicyName),
    Key("target_table", &RLSPolicyResponse::TargetTable),
    Key("policy_type", &RLSPolicyResponse::PolicyType),
    Key("policy_rule", &RLSPolicyResponse::PolicyRule),
    KeyOmitEmpty("description", &RLSPolicyResponse::Description),
};

// The policy is written through its own ToJson, and an empty list of assignments as [].
const auto kTableAccessRestrictionResult = std::tuple{
    Key("message", &TableAccessRestrictionResult::Message),
    Key("policy", &TableAccessRestrictionResult::Policy),
    Key("assignments", &TableAccessRestrictionResult::Assignments),
};

}  // namespace

Status FromJson(const Json& j, RLSPolicyCreate& out) { return detail::ReadFields(j, out, kRLSPolicyCreate); }
Status FromJson(const Json& j, RLSPolicyUpdate& out) { return detail::ReadFields(j, out, kRLSPolicyUpdate); }

// Stops at the first missing field, so a request lacking all four reports just "policy_name is
// required".
Status Validate(const RLSPolicyCreate& r) {
  VT_CHECK(detail::Required("policy_name", r.PolicyName));
  VT_CHECK(detail::Required("target_table", r.TargetTable));
  VT_CHECK(detail::Required("policy_type", r.PolicyType));
  VT_CHECK(detail::Required("policy_rule", r.PolicyRule));
  return {};
}

Json ToJson(const RLSPolicyResponse& r) { return detail::WriteFields(r, kRLSPolicyResponse); }
Json ToJson(const TableAccessRestrictionResult& r) { return detail::WriteFields(r, kTableAccessRestrictionResult); }

}  // namespace vantri::domain
