// Rows of a product's audit table and of audit_archives.
//
//   auto base = repository::NewAuditLogRepository(db);      // audit_log
//   auto repo = base->WithTable("ostrel_audit_log");       // the product's table
//   VT_TRY(auto last, std::dynamic_pointer_cast<repository::hashLinker>(repo)->GetLast(ctx));
//
// A missing row is none without an error; other failures name the step
// ("failed to get last audit log: ...") with the database error as cause.
// Besides AuditLogRepository the implementation offers four capabilities
// that callers ask for at run time: tableSwitcher, hashLinker,
// archiveTxRepo, batchCreator and eventStreamer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/domain/audit.h"
#include "platform/ierr/error.h"
#include "platform/model/audit.h"
#include "platform/text/text.h"

namespace vantri::repository {

// One row of a grouped count (columns group_key, group_count).
struct AuditGroupCount {
  std::string Key;
  int64_t Count = 0;
};

class AuditLogRepository {
 public:
  virtual ~AuditLogRepository() = default;

  // Inserts the record; its id is written back. Errors unchanged.
  virtual Status Create(const ctx::Context& ctx, model::AuditLog& log) = 0;
  virtual Status LogEvent(const ctx::Context& ctx, model::AuditLog& log) = 0;
  // A text that is no decimal id matches no row.
  virtual Result<std::optional<model::AuditLog>> GetByID(const ctx::Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<model::AuditLog>> GetAll(const ctx::Context& ctx) = 0;
  // Saves every column under the id; a record without an id is inserted.
  virtual Status Update(const ctx::Context& ctx, model::AuditLog& log) = 0;
  virtual Status Delete(const ctx::Context& ctx, const std::string& id) = 0;
  // Newest first; limit and offset only when above 0; empty lists select all.
  virtual Result<std::vector<model::AuditLog>> GetWithFilters(const ctx::Context& ctx,
                                                              const std::vector<std::string>& user_ids,
                                                              const std::vector<std::string>& event_types,
                                                              std::optional<Time> start, std::optional<Time> end,
                                                              int limit, int offset) = 0;
  virtual Result<int64_t> Count(const ctx::Context& ctx, std::optional<Time> start, std::optional<Time> end) = 0;
  // column: "event_type" or "result".
  virtual Result<std::vector<AuditGroupCount>> GroupCount(const ctx::Context& ctx, const std::string& column,
                                                          std::optional<Time> start, std::optional<Time> end) = 0;
  // Newest first; filter.Limit applied when above 0.
  virtual Result<std::vector<model::AuditLog>> QueryEvents(const ctx::Context& ctx,
                                                           const domain::AuditExportFilter& filter) = 0;
  // Empty type or id: not a condition.
  virtual Result<std::vector<model::AuditLog>> GetByRef(const ctx::Context& ctx, const std::string& ref_type,
                                                        const std::string& ref_id, int limit, int offset) = 0;
  // Rows with timestamp at or before the cutoff; the number deleted.
  virtual Result<int64_t> DeleteBefore(const ctx::Context& ctx, std::optional<Time> cutoff) = 0;
  // audit_archives, whatever the audit table.
  virtual Status CreateArchive(const ctx::Context& ctx, model::AuditArchive& archive) = 0;
  // Every archive row of every product, newest created_at first.
  virtual Result<std::vector<model::AuditArchive>> GetArchives(const ctx::Context& ctx) = 0;
};

// The table switch.
class tableSwitcher {
 public:
  virtual ~tableSwitcher() = default;
  // A repository on the same handle bound to `table`.
  virtual std::shared_ptr<AuditLogRepository> WithTable(const std::string& table) const = 0;
};

// The last row of the chain.
class hashLinker {
 public:
  virtual ~hashLinker() = default;
  // The row with the highest id, or none.
  virtual Result<std::optional<model::AuditLog>> GetLast(const ctx::Context& ctx) = 0;
};

// The archive's database step in one transaction.
class archiveTxRepo {
 public:
  virtual ~archiveTxRepo() = default;
  // Deletes the rows with timestamp at or before the cutoff and id at or
  // below max_id, then inserts the archive row (id written back); both or
  // neither. The number deleted.
  virtual Result<int64_t> DeleteArchivedTx(const ctx::Context& ctx, std::optional<Time> cutoff, uint64_t max_id,
                                           model::AuditArchive& archive) = 0;
};

// Several rows in one transaction.
class batchCreator {
 public:
  virtual ~batchCreator() = default;
  // Inserts the records in their order, all or none; the ids written back
  // ascend in that order. Errors unchanged.
  virtual Status CreateBatchTx(const ctx::Context& ctx, std::vector<model::AuditLog>& logs) = 0;
  // As CreateBatchTx without reading the ids back (they stay as given):
  // for one writer of the table at a time (the chain's lock), whose rows
  // the database numbers in their order as it inserts them.
  virtual Status AppendBatchTx(const ctx::Context& ctx, std::vector<model::AuditLog>& logs) {
    return CreateBatchTx(ctx, logs);
  }
};

// The export's rows one at a time.
class eventStreamer {
 public:
  virtual ~eventStreamer() = default;
  // The rows of QueryEvents in its order, handed to fn as they are read;
  // a failure of fn ends the reading and is returned unchanged.
  virtual Status EachEvent(const ctx::Context& ctx, const domain::AuditExportFilter& filter,
                           const std::function<Status(model::AuditLog&&)>& fn) = 0;
};

// "delete before time cannot be nil".
const Error& ErrNilCutoff();

class auditLogRepositoryImpl final : public AuditLogRepository,
                                     public tableSwitcher,
                                     public hashLinker,
                                     public archiveTxRepo,
                                     public batchCreator,
                                     public eventStreamer {
 public:
  // An empty table name is the record's own table, audit_log.
  explicit auditLogRepositoryImpl(db::Database db, std::string table = "");

  const std::string& TableName() const { return table_.Name(); }

  std::shared_ptr<AuditLogRepository> WithTable(const std::string& table) const override;

  Status Create(const ctx::Context& ctx, model::AuditLog& log) override;
  Status LogEvent(const ctx::Context& ctx, model::AuditLog& log) override;
  Status CreateBatchTx(const ctx::Context& ctx, std::vector<model::AuditLog>& logs) override;
  Status AppendBatchTx(const ctx::Context& ctx, std::vector<model::AuditLog>& logs) override;
  Result<std::optional<model::AuditLog>> GetLast(const ctx::Context& ctx) override;
  Result<std::optional<model::AuditLog>> GetByID(const ctx::Context& ctx, const std::string& id) override;
  Result<std::vector<model::AuditLog>> GetAll(const ctx::Context& ctx) override;
  Status Update(const ctx::Context& ctx, model::AuditLog& log) override;
  Status Delete(const ctx::Context& ctx, const std::string& id) override;
  Result<std::vector<model::AuditLog>> GetWithFilters(const ctx::Context& ctx, const std::vector<std::string>& user_ids,
                                                      const std::vector<std::string>& event_types,
                                                      std::optional<Time> start, std::optional<Time> end, int limit,
                                                      int offset) override;
  Result<int64_t> Count(const ctx::Context& ctx, std::optional<Time> start, std::optional<Time> end) override;
  Result<std::vector<AuditGroupCount>> GroupCount(const ctx::Context& ctx, const std::string& column,
                                                  std::optional<Time> start, std::optional<Time> end) override;
  Result<std::vector<model::AuditLog>> QueryEvents(const ctx::Context& ctx,
                                                   const domain::AuditExportFilter& filter) override;
  Status EachEvent(const ctx::Context& ctx, const domain::AuditExportFilter& filter,
                   const std::function<Status(model::AuditLog&&)>& fn) override;
  Result<std::vector<model::AuditLog>> GetByRef(const ctx::Context& ctx, const std::string& ref_type,
                                                const std::string& ref_id, int limit, int offset) override;
  Result<int64_t> DeleteBefore(const ctx::Context& ctx, std::optional<Time> cutoff) override;
  Result<int64_t> DeleteArchivedTx(const ctx::Context& ctx, std::optional<Time> cutoff, uint64_t max_id,
                                   model::AuditArchive& archive) override;
  Status CreateArchive(const ctx::Context& ctx, model::AuditArchive& archive) override;
  Result<std::vector<model::AuditArchive>> GetArchives(const ctx::Context& ctx) override;

 private:
  db::Database db_;
  db::Table<model::AuditLog> table_;
};

// A repository on audit_log; WithTable gives the product's table.
std::shared_ptr<auditLogRepositoryImpl> NewAuditLogRepository(db::Database db);

}  // namespace vantri::repository
