// Row-level policies as the RBAC service takes and answers them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::domain {

// A new row-level policy; all but description are required.
struct RLSPolicyCreate {
  std::string PolicyName;
  std::string TargetTable;
  std::string PolicyType;
  std::string PolicyRule;
  std::optional<std::string> Description;
};
Status FromJson(const Json& j, RLSPolicyCreate& out);
Status Validate(const RLSPolicyCreate& r);

// A change to a row-level policy; an absent field leaves the stored value unchanged.
struct RLSPolicyUpdate {
  std::optional<std::string> PolicyName;
  std::optional<std::string> TargetTable;
  std::optional<std::string> PolicyType;
  std::optional<std::string> PolicyRule;
  std::optional<std::string> Description;
};
Status FromJson(const Json& j, RLSPolicyUpdate& out);

// A stored row-level policy.
struct RLSPolicyResponse {
  uint64_t ID = 0;
  std::string PolicyName;
  std::string TargetTable;
  std::string PolicyType;
  std::string PolicyRule;
  std::optional<std::string> Description;  // key left out when absent
};
Json ToJson(const RLSPolicyResponse& r);

// The answer to a restriction of a table to a list of roles.
struct TableAccessRestrictionResult {
  std::string Message;
  RLSPolicyResponse Policy;
  std::vector<std::string> Assignments;  // role names
};
Json ToJson(const TableAccessRestrictionResult& r);

}  // namespace vantri::domain
