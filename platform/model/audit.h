// The audit trail rows and the records of written archives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/record.h"
#include "platform/text/text.h"

namespace vantri::model {

// One audit event. The table is audit_log by default; each product keeps its
// own table of this form (db::TableOf<AuditLog>().WithName(...)).
struct AuditLog {
  static std::string TableName() { return "audit_log"; }

  uint64_t ID = 0;
  std::string UserID{};
  Time Timestamp{};
  std::string EventType{};
  std::optional<std::string> ActionDetails{};  // JSON text
  std::string Result{};
  std::optional<std::string> RefType{};
  std::optional<std::string> RefID{};
  std::optional<std::string> StepType{};
  std::string PrevHash{};
  std::string Hash{};
};

// One archive file of audit rows.
struct AuditArchive {
  static std::string TableName() { return "audit_archives"; }

  uint64_t ID = 0;
  Time StartTime{};
  Time EndTime{};
  std::string FilePath{};
  int64_t Count = 0;
  int64_t SizeBytes = 0;
  std::optional<std::string> Product{};
  Time CreatedAt{};
};

const db::Table<AuditLog>& DescribeTable(const AuditLog*);
const db::Table<AuditArchive>& DescribeTable(const AuditArchive*);

}  // namespace vantri::model
