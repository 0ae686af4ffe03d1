/*
 * Maps audit rows and archive records to their database columns and JSON names. The pointer
 * argument only selects the overload by its type and is never read. Each mapping is built on the
 * first call, held in a function-local static and shared by later callers, so the returned
 * reference stays valid between calls.
 */
#include "platform/model/audit.h"

namespace vantri::model {

const db::Table<AuditLog>& DescribeTable(const AuditLog*) {
  using R = AuditLog;
  // The optional columns keep null apart from an empty string: with null_object a null ref_id
  // becomes {"String": "", "Valid": false} in JSON. prev_hash and hash are plain strings, so a
  // record can hold them empty but not null.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "ID"})
      .Column("user_id", &R::UserID, {.not_null = true, .json = "UserID"})
      .Column("timestamp", &R::Timestamp, {.set_at_insert = true, .json = "Timestamp"})
      .Column("event_type", &R::EventType, {.not_null = true, .json = "EventType"})
      .Column("action_details", &R::ActionDetails, {.json = "ActionDetails", .null_object = true})
      .Column("result", &R::Result, {.not_null = true, .json = "Result"})
      .Column("ref_type", &R::RefType,
              {.type = "varchar(255)", .indexed = true, .json = "RefType", .null_object = true})
      .Column("ref_id", &R::RefID,
              {.type = "varchar(255)", .indexed = true, .json = "RefID", .null_object = true})
      .Column("step_type", &R::StepType,
              {.type = "varchar(255)", .indexed = true, .json = "StepType", .null_object = true})
      .Column("prev_hash", &R::PrevHash, {.type = "varchar(64)", .indexed = true, .json = "PrevHash"})
      .Column("hash", &R::Hash, {.type = "varchar(64)", .indexed = true, .json = "Hash"});
  return t;
}

const db::Table<AuditArchive>& DescribeTable(const AuditArchive*) {
  using R = AuditArchive;
  // Only product may be null here. The time range, path, count and size have to be filled in by
  // whoever inserts the row; created_at alone is set at insert.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "ID"})
      .Column("start_time", &R::StartTime, {.not_null = true, .json = "StartTime"})
      .Column("end_time", &R::EndTime, {.not_null = true, .json = "EndTime"})
      .Column("file_path", &R::FilePath, {.not_null = true, .json = "FilePath"})
      .Column("count", &R::Count, {.not_null = true, .json = "Count"})
      .Column("size_bytes", &R::SizeBytes, {.not_null = true, .json = "SizeBytes"})
      .Column("product", &R::Product,
              {.type = "varchar(32)", .json = "Product", .null_object = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "CreatedAt"});
  return t;
}

}  // namespace vantri::model
