// The audit query filter and the audit entry as the audit service answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::domain {

// The selection of an audit query or export; an empty or absent field
// selects nothing.
struct AuditExportFilter {
  std::vector<std::string> UserIDs;
  std::vector<std::string> EventTypes;
  std::optional<Time> StartTime;
  std::optional<Time> EndTime;
  std::string Action;
  std::string ResourceType;
  std::string Result;
  int64_t Limit = 0;  // 0 or less: no limit
};

// One audit entry.
struct AuditLogResponse {
  std::string ID;  // the numeric id in decimal
  std::string UserID;
  Time Timestamp;
  std::string EventType;
  // The stored details parsed (an object), or null when there are none;
  // left out when null or empty, written with its keys in ascending order.
  Json ActionDetails;
  std::string Result;
  std::string RefType;   // key left out when empty
  std::string RefID;     // key left out when empty
  std::string StepType;  // key left out when empty
};
Json ToJson(const AuditLogResponse& r);

}  // namespace vantri::domain
