/*
 * Describes the four access records as tables and prepares audit entries for storage. Each
 * DescribeTable overload ties struct members to columns, and the ToJson functions render a record
 * from that same description, so a column's JSON name is set in one place. FitColumns works on an
 * audit entry before its insert: it first repairs the bytes of each text, then cuts the sized
 * ones. Its widths repeat those in the audit table's description, and the two must be changed
 * together.
 */
#include "products/dorvane/access/records.h"

#include "platform/model/json.h"

namespace vantri::dorvane::access {

// The pointer is unnamed and only selects the overload by record type. The table is a
// function-local static, built on the first call and shared by reference afterwards.
const db::Table<Project>& DescribeTable(const Project*) {
  using R = Project;
  static const auto t = db::Table<R>("projects")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("name", &R::Name, {.size = 128, .not_null = true, .unique = true, .json = "name"})
      .Column("description", &R::Description, {.json = "description"})
      .Column("created_by", &R::CreatedBy, {.size = 64, .json = "created_by"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

// The unique index spans three columns: a user may hold roles 1 and 2 in project 3, but a second
// row for role 1 there is refused.
const db::Table<ProjectMember>& DescribeTable(const ProjectMember*) {
  using R = ProjectMember;
  static const auto t = db::Table<R>("project_members")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("project_id", &R::ProjectID, {.not_null = true, .json = "project_id"})
      .Column("user_id", &R::UserID, {.size = 255, .not_null = true, .indexed = true, .json = "user_id"})
      .Column("role_id", &R::RoleID, {.not_null = true, .json = "role_id"})
      .Column("added_by", &R::AddedBy, {.size = 64, .json = "added_by"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Index("idx_project_member", {"project_id", "user_id", "role_id"}, true);
  return t;
}

// The "-" names keep key_hash and permissions out of the JSON; giving either a real name would put
// it into every answer built with ToJson.
const db::Table<APIKey>& DescribeTable(const APIKey*) {
  using R = APIKey;
  static const auto t = db::Table<R>("dorvane_api_keys")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("user_id", &R::UserID, {.size = 255, .not_null = true, .indexed = true, .json = "user_id"})
      .Column("name", &R::Name, {.size = 64, .json = "name"})
      .Column("key_hash", &R::KeyHash, {.size = 64, .not_null = true, .unique = true, .json = "-"})
      .Column("key_prefix", &R::KeyPrefix, {.size = 16, .json = "key_prefix"})
      .Column("permissions", &R::Permissions, {.json = "-"})
      .Column("expires_at", &R::ExpiresAt, {.json = "expires_at", .omit_empty = true})
      .Column("last_used_at", &R::LastUsedAt, {.json = "last_used_at", .omit_empty = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

// Unlike the created_at columns elsewhere, timestamp is not set at insert: it is the time of
// recording, which can be earlier than the write of a queued entry. Whoever inserts must have
// filled it, as AuditService::Record does.
const db::Table<DorvaneAuditLog>& DescribeTable(const DorvaneAuditLog*) {
  using R = DorvaneAuditLog;
  static const auto t = db::Table<R>("dorvane_audit_logs")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("timestamp", &R::Timestamp, {.indexed = true, .json = "timestamp"})
      .Column("user_id", &R::UserID, {.size = 255, .indexed = true, .json = "user_id"})
      .Column("username", &R::Username, {.size = 64, .json = "username"})
      .Column("client_ip", &R::ClientIP, {.size = 64, .json = "client_ip"})
      .Column("user_agent", &R::UserAgent, {.size = 256, .json = "user_agent"})
      .Column("method", &R::Method, {.size = 16, .json = "method"})
      .Column("path", &R::Path, {.size = 512, .json = "path"})
      .Column("query_params", &R::QueryParams, {.json = "query_params"})
      .Column("request_body", &R::RequestBody, {.json = "request_body"})
      .Column("status_code", &R::StatusCode, {.json = "status_code"})
      .Column("action", &R::Action, {.size = 64, .indexed = true, .json = "action"})
      .Column("resource_type", &R::ResourceType, {.size = 64, .json = "resource_type"})
      .Column("resource_id", &R::ResourceID, {.size = 128, .json = "resource_id"})
      .Column("project_id", &R::ProjectID, {.indexed = true, .json = "project_id"})
      .Column("result", &R::Result, {.size = 16, .json = "result"})
      .Column("error_message", &R::ErrorMessage, {.json = "error_message"})
      .Column("duration_ms", &R::DurationMs, {.json = "duration_ms"});
  return t;
}

Json ToJson(const Project& p) { return model::ColumnsToJson(p); }
Json ToJson(const ProjectMember& m) { return model::ColumnsToJson(m); }
Json ToJson(const APIKey& k) { return model::ColumnsToJson(k); }
Json ToJson(const DorvaneAuditLog& e) { return model::ColumnsToJson(e); }

namespace {
// The first `chars` code points of s.
void CutChars(std::string& s, size_t chars) {
  // Ends on the byte after the last character kept. With a limit of 1, two three-byte characters
  // give i = 3, and the text is cut there and not within a character.
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < chars; ++n) {
    uint32_t cp = 0;
    const size_t len = text::DecodeUtf8(s, i, cp);
    i += len == 0 ? 1 : len;  // a stray byte counts as one character
  }
  if (i < s.size()) s.resize(i);
}


// Invalid UTF-8 bytes become U+FFFD and NUL bytes go: every database then
// takes the text.
void MakeStorable(std::string& s) {
  // Looks for the first byte that needs work, so that text with none returns unchanged and without
  // a copy.
  size_t i = 0;
  for (; i < s.size(); ++i) {
    uint32_t cp = 0;
    const size_t len = text::DecodeUtf8(s, i, cp);
    if (len == 0 || s[i] == '\0') break;
    // One less than the length, because the loop's own step adds the last byte.
    i += len - 1;
  }
  if (i == s.size()) return;
  // What was scanned before the first bad byte is taken over as it is; the second loop goes on
  // from there.
  std::string out = s.substr(0, i);
  for (; i < s.size();) {
    uint32_t cp = 0;
    const size_t len = text::DecodeUtf8(s, i, cp);
    if (len == 0) {
      // The UTF-8 form of U+FFFD. One bad byte grows to three, so the result can be longer than
      // the input, and decoding resumes at the very next byte.
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    // A NUL is valid UTF-8 of length 1, so it needs its own test; it is stepped over and not
    // copied.
    if (s[i] != '\0') out.append(s, i, len);
    i += len;
  }
  s = std::move(out);
}
}  // namespace

// Repair comes before the cut: dropped NULs then use up none of the width, and the cut counts the
// characters that will be stored. QueryParams, RequestBody and ErrorMessage have no size in the
// table, so they are repaired but not cut.
void FitColumns(DorvaneAuditLog& e) {
  for (std::string* t : {&e.UserID, &e.Username, &e.ClientIP, &e.UserAgent, &e.Method, &e.Path, &e.QueryParams,
                         &e.RequestBody, &e.Action, &e.ResourceType, &e.ResourceID, &e.Result, &e.ErrorMessage})
    MakeStorable(*t);
  CutChars(e.UserID, 255);
  CutChars(e.Username, 64);
  CutChars(e.ClientIP, 64);
  CutChars(e.UserAgent, 256);
  CutChars(e.Method, 16);
  CutChars(e.Path, 512);
  CutChars(e.Action, 64);
  CutChars(e.ResourceType, 64);
  CutChars(e.ResourceID, 128);
  CutChars(e.Result, 16);
}

}  // namespace vantri::dorvane::access
