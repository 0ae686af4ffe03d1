// The delivery product's own tables: projects and their members, API keys
// and the audit trail of HTTP requests. One description per record drives
// its table, its rows and its JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/record.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::dorvane::access {

// Table projects.
struct Project {
  uint64_t ID = 0;
  std::string Name{};
  std::string Description{};
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table project_members; unique (project_id, user_id, role_id).
struct ProjectMember {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string UserID{};
  uint64_t RoleID = 0;
  std::string AddedBy{};
  Time CreatedAt{};
};

// Table dorvane_api_keys. The key itself is never stored: only its digest.
struct APIKey {
  uint64_t ID = 0;
  std::string UserID{};
  std::string Name{};
  std::string KeyHash{};
  std::string KeyPrefix{};
  std::string Permissions{};  // empty or a JSON array of permission texts
  std::optional<Time> ExpiresAt{};
  std::optional<Time> LastUsedAt{};
  Time CreatedAt{};
};

// Table dorvane_audit_logs: one row per recorded HTTP request.
struct DorvaneAuditLog {
  uint64_t ID = 0;
  Time Timestamp{};
  std::string UserID{};
  std::string Username{};
  std::string ClientIP{};
  std::string UserAgent{};
  std::string Method{};
  std::string Path{};
  std::string QueryParams{};
  std::string RequestBody{};
  int64_t StatusCode = 0;
  std::string Action{};
  std::string ResourceType{};
  std::string ResourceID{};
  uint64_t ProjectID = 0;
  std::string Result{};
  std::string ErrorMessage{};
  int64_t DurationMs = 0;
};

const db::Table<Project>& DescribeTable(const Project*);
const db::Table<ProjectMember>& DescribeTable(const ProjectMember*);
const db::Table<APIKey>& DescribeTable(const APIKey*);
const db::Table<DorvaneAuditLog>& DescribeTable(const DorvaneAuditLog*);

Json ToJson(const Project& p);
Json ToJson(const ProjectMember& m);
// {"id","user_id","name","key_prefix","expires_at"?,"last_used_at"?,"created_at"}:
// never the digest or the permission list.
Json ToJson(const APIKey& k);
Json ToJson(const DorvaneAuditLog& e);

// Makes every text of the entry valid UTF-8 without NUL bytes and cuts each
// sized column to its width (in characters), so that no database refuses
// the row.
void FitColumns(DorvaneAuditLog& e);

}  // namespace vantri::dorvane::access
