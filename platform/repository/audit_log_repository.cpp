/*
 * Builds and runs the SQL for one audit table, chosen at construction, and for the shared archive
 * table. Listing, counting and export gather their optional filters into a Conditions value, whose
 * text and arguments go together to the db helpers. Reads add a step prefix to a database error,
 * while the plain writes pass it on unchanged. The batch and archive operations run in a
 * transaction and take care over what the caller's records hold after a rollback.
 */
#include "platform/repository/audit_log_repository.h"

#include <charconv>

#include <fmt/format.h>

#include "platform/db/crud.h"
#include "platform/db/like.h"
#include "platform/text/text.h"

namespace vantri::repository {

namespace {

// AND-joined conditions with their values.
struct Conditions {
  // Stays empty when no filter applies, which the callers hand on as no condition at all.
  std::string where;
  db::Args args;

  // Text and value are added in one step, so the nth placeholder matches the nth argument. The
  // condition is joined without parentheses, so one containing OR would need its own.
  void Add(std::string_view cond, db::Arg arg) {
    if (!where.empty()) where += " AND ";
    where += cond;
    args.push_back(std::move(arg));
  }
};

// Packs the items into a single list value for the one placeholder of an IN condition.
db::List ListOf(const std::vector<std::string>& items) {
  db::List out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

std::string Col(db::Dialect d, std::string_view name) { return db::QuoteIdent(d, name); }

// start, end, user ids, event types: the shared head of the listing filters.
Conditions TimeAndPeople(db::Dialect d, std::optional<Time> start, std::optional<Time> end,
                         const std::vector<std::string>& user_ids, const std::vector<std::string>& event_types) {
  Conditions c;
  const std::string ts = Col(d, "timestamp");
  // Both bounds are inclusive: a row stamped exactly at start or at end is selected.
  if (start) c.Add(ts + " >= ?", *start);
  if (end) c.Add(ts + " <= ?", *end);
  // An empty list leaves the condition out, so it selects all users instead of none.
  if (!user_ids.empty()) c.Add(Col(d, "user_id") + " IN ?", ListOf(user_ids));
  if (!event_types.empty()) c.Add(Col(d, "event_type") + " IN ?", ListOf(event_types));
  return c;
}

// The id settles equal timestamps; without it, rows could change places between two pages read
// with limit and offset.
std::string NewestFirst(db::Dialect d) { return Col(d, "timestamp") + " DESC, " + Col(d, "id") + " DESC"; }

// The export's conditions: the listing's, then action, result and the
// resource type anywhere in the details text, as it is written.
Conditions ExportConditions(db::Dialect d, const domain::AuditExportFilter& filter) {
  Conditions c = TimeAndPeople(d, filter.StartTime, filter.EndTime, filter.UserIDs, filter.EventTypes);
  // Action narrows the same column as EventTypes, and both must hold: types "a" and "b" with
  // action "b" leave only "b", while action "c" leaves nothing.
  if (!filter.Action.empty()) c.Add(Col(d, "event_type") + " = ?", filter.Action);
  if (!filter.Result.empty()) c.Add(Col(d, "result") + " = ?", filter.Result);
  if (!filter.ResourceType.empty())
    c.Add(Col(d, "action_details") + " LIKE ?" + std::string(db::kLikeEscape), db::LikeContains(filter.ResourceType));
  return c;
}

// Shared by QueryEvents and EachEvent so both give the same rows in the same order. A limit of 0
// or below means no limit.
db::Select ExportOrder(db::Dialect d, const domain::AuditExportFilter& filter) {
  db::Select sel{.order_by = NewestFirst(d)};
  if (filter.Limit > 0) sel.limit = filter.Limit;
  return sel;
}

std::optional<uint64_t> ParseID(const std::string& id) { return text::ParseUint(id); }

// Adds the step's prefix to a failure and passes a success through untouched, including a success
// that holds no row.
template <class T>
Result<T> Prefixed(std::string_view prefix, Result<T> r) {
  if (!r) return Fail(Wrap(prefix, r.error()));
  return r;
}

}  // namespace

const Error& ErrNilCutoff() {
  // Built once and returned by reference, so callers get the same error object each time.
  static const Error err = NewError("delete before time cannot be nil");
  return err;
}

std::shared_ptr<auditLogRepositoryImpl> NewAuditLogRepository(db::Database db) {
  return std::make_shared<auditLogRepositoryImpl>(std::move(db));
}

// The table name is settled here for the object's lifetime; WithTable makes a new repository
// instead of changing this one.
auditLogRepositoryImpl::auditLogRepositoryImpl(db::Database db, std::string table)
    : db_(std::move(db)),
      table_(db::TableOf<model::AuditLog>().WithName(table.empty() ? model::AuditLog::TableName() : table)) {}

std::shared_ptr<AuditLogRepository> auditLogRepositoryImpl::WithTable(const std::string& table) const {
  return std::make_shared<auditLogRepositoryImpl>(db_, table);
}

Status auditLogRepositoryImpl::Create(const ctx::Context& ctx, model::AuditLog& log) {
  return db::Insert(ctx, db_, log, table_);
}

Status auditLogRepositoryImpl::LogEvent(const ctx::Context& ctx, model::AuditLog& log) { return Create(ctx, log); }

Status auditLogRepositoryImpl::CreateBatchTx(const ctx::Context& ctx, std::vector<model::AuditLog>& logs) {
  // An empty batch succeeds without opening a transaction.
  if (logs.empty()) return {};
  auto st = db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_CHECK(db::InsertMany(ctx, tx, logs, table_));
    // The chain is read in id order: the ids must follow the records'.
    for (size_t i = 1; i < logs.size(); ++i) {
      // Equal ids fail too: 11, 12, 12 is refused at the third record. Returning the failure
      // inside the transaction undoes the rows already inserted.
      if (logs[i].ID <= logs[i - 1].ID) return Fail(NewError("audit rows were given ids out of order"));
    }
    return {};
  });
  // Rolled back: no id was kept.
  if (!st) {
    // The insert may have written ids before the failure; clearing them keeps the caller from
    // using ids of rows that don't exist. Ids set before the call are cleared as well.
    for (auto& log : logs) log.ID = 0;
  }
  return st;
}

// With no ids read back, the order check of CreateBatchTx can't be made here, so the order rests
// on there being a single writer.
Status auditLogRepositoryImpl::AppendBatchTx(const ctx::Context& ctx, std::vector<model::AuditLog>& logs) {
  if (logs.empty()) return {};
  // The rows go in their order, in statements run one after another.
  return db_.Transaction(ctx, [&](db::Tx& tx) -> Status { return db::InsertManyWithoutKeys(ctx, tx, logs, table_); });
}

Result<std::optional<model::AuditLog>> auditLogRepositoryImpl::GetLast(const ctx::Context& ctx) {
  // Last means the highest id, not the latest timestamp, because the chain follows the ids.
  db::Select sel{.order_by = Col(db_.GetDialect(), "id") + " DESC"};
  return Prefixed("failed to get last audit log: ", db::First<model::AuditLog>(ctx, db_, "", {}, sel, table_));
}

Result<std::optional<model::AuditLog>> auditLogRepositoryImpl::GetByID(const ctx::Context& ctx,
                                                                        const std::string& id) {
  auto n = ParseID(id);
  // An id that doesn't parse is answered as a missing row, without a query.
  if (!n) return std::optional<model::AuditLog>();
  return Prefixed("failed to get audit log by ID: ",
                  db::First<model::AuditLog>(ctx, db_, Col(db_.GetDialect(), "id") + " = ?", {*n}, {}, table_));
}

Result<std::vector<model::AuditLog>> auditLogRepositoryImpl::GetAll(const ctx::Context& ctx) {
  // No order and no limit are asked for: the whole table is loaded, and callers must not rely on
  // the sequence.
  return Prefixed("failed to get all audit logs: ", db::Find<model::AuditLog>(ctx, db_, "", {}, {}, table_));
}

Status auditLogRepositoryImpl::Update(const ctx::Context& ctx, model::AuditLog& log) {
  return db::Update(ctx, db_, log, table_);
}

Status auditLogRepositoryImpl::Delete(const ctx::Context& ctx, const std::string& id) {
  auto n = ParseID(id);
  // Nothing can match such an id, so this succeeds just as deleting a missing row does.
  if (!n) return {};
  // The number of deleted rows is dropped, so the caller can't tell whether the row existed.
  auto r = db::Delete<model::AuditLog>(ctx, db_, Col(db_.GetDialect(), "id") + " = ?", {*n}, table_);
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<model::AuditLog>> auditLogRepositoryImpl::GetWithFilters(
    const ctx::Context& ctx, const std::vector<std::string>& user_ids, const std::vector<std::string>& event_types,
    std::optional<Time> start, std::optional<Time> end, int limit, int offset) {
  const db::Dialect d = db_.GetDialect();
  Conditions c = TimeAndPeople(d, start, end, user_ids, event_types);
  db::Select sel{.order_by = NewestFirst(d)};
  if (limit > 0) sel.limit = limit;
  if (offset > 0) sel.offset = offset;
  return Prefixed("failed to get audit logs with filters: ",
                  db::Find<model::AuditLog>(ctx, db_, c.where, c.args, sel, table_));
}

Result<int64_t> auditLogRepositoryImpl::Count(const ctx::Context& ctx, std::optional<Time> start,
                                              std::optional<Time> end) {
  // Only the period filters here; the empty lists add no condition on users or event types.
  Conditions c = TimeAndPeople(db_.GetDialect(), start, end, {}, {});
  return Prefixed("failed to count audit logs: ", db::Count<model::AuditLog>(ctx, db_, c.where, c.args, {}, table_));
}

Result<std::vector<AuditGroupCount>> auditLogRepositoryImpl::GroupCount(const ctx::Context& ctx,
                                                                        const std::string& column,
                                                                        std::optional<Time> start,
                                                                        std::optional<Time> end) {
  // The name becomes part of the SQL text and can't be bound as an argument, so only these two
  // columns are let through.
  if (column != "event_type" && column != "result")
    return Fail(NewError("unsupported audit group column: " + column));
  const db::Dialect d = db_.GetDialect();
  Conditions c = TimeAndPeople(d, start, end, {}, {});
  const std::string col = Col(d, column);
  // The result is read by position below: the key must stay first and the count second. No order
  // is given for the groups.
  std::string sql = "SELECT " + col + " AS group_key, COUNT(*) AS group_count FROM " + db::QuoteIdent(d, table_.Name());
  if (!c.where.empty()) sql += " WHERE " + c.where;
  sql += " GROUP BY " + col;
  // Puts the cause's text into the message and also keeps the error itself as the cause.
  auto failed = [&](const Error& e) {
    return Fail(WrapText(fmt::format("failed to group audit logs by {}: {}", column, e->Error()), e));
  };
  auto rows = db_.Query(ctx, sql, c.args);
  if (!rows) return failed(rows.error());
  std::vector<AuditGroupCount> out;
  out.reserve(rows->size());
  for (const db::Row& row : *rows) {
    AuditGroupCount g;
    auto key = db::ToText(row[0]);
    auto n = db::ToInt(row[1]);
    // One unreadable key or count fails the whole call; the groups gathered so far are not
    // returned.
    if (!key) return failed(key.error());
    if (!n) return failed(n.error());
    g.Key = std::move(*key);
    g.Count = *n;
    out.push_back(std::move(g));
  }
  return out;
}

Result<std::vector<model::AuditLog>> auditLogRepositoryImpl::QueryEvents(const ctx::Context& ctx,
                                                                         const domain::AuditExportFilter& filter) {
  const db::Dialect d = db_.GetDialect();
  Conditions c = ExportConditions(d, filter);
  return Prefixed("failed to query audit logs: ",
                  db::Find<model::AuditLog>(ctx, db_, c.where, c.args, ExportOrder(d, filter), table_));
}

Status auditLogRepositoryImpl::EachEvent(const ctx::Context& ctx, const domain::AuditExportFilter& filter,
                                         const std::function<Status(model::AuditLog&&)>& fn) {
  const db::Dialect d = db_.GetDialect();
  Conditions c = ExportConditions(d, filter);
  // fn's own failure comes back as it is.
  Error handed;
  auto st = db::Each<model::AuditLog>(
      ctx, db_, c.where, c.args, ExportOrder(d, filter),
      [&](model::AuditLog&& rec) -> Status {
        auto r = fn(std::move(rec));
        // Remembers the callback's own error, so that it can be told from a database error once
        // the reading has ended.
        if (!r) handed = r.error();
        return r;
      },
      table_);
  // Success and the callback's own error go back as they are; a database failure gets the prefix
  // below.
  if (st || (handed && st.error() == handed)) return st;
  return Fail(Wrap("failed to query audit logs: ", st.error()));
}

Result<std::vector<model::AuditLog>> auditLogRepositoryImpl::GetByRef(const ctx::Context& ctx,
                                                                      const std::string& ref_type,
                                                                      const std::string& ref_id, int limit,
                                                                      int offset) {
  const db::Dialect d = db_.GetDialect();
  // With both type and id empty no condition is added, and the newest rows of the whole table are
  // returned.
  Conditions c;
  if (!ref_type.empty()) c.Add(Col(d, "ref_type") + " = ?", ref_type);
  if (!ref_id.empty()) c.Add(Col(d, "ref_id") + " = ?", ref_id);
  db::Select sel{.order_by = NewestFirst(d)};
  if (limit > 0) sel.limit = limit;
  if (offset > 0) sel.offset = offset;
  return Prefixed("failed to get audit logs by ref: ",
                  db::Find<model::AuditLog>(ctx, db_, c.where, c.args, sel, table_));
}

Result<int64_t> auditLogRepositoryImpl::DeleteBefore(const ctx::Context& ctx, std::optional<Time> cutoff) {
  // A missing cutoff is an error, not a delete without a condition, which would empty the table.
  if (!cutoff) return Fail(ErrNilCutoff());
  // The bound is inclusive, although the error text says "before": a row stamped exactly at the
  // cutoff goes too.
  auto n = db::Delete<model::AuditLog>(ctx, db_, Col(db_.GetDialect(), "timestamp") + " <= ?", {*cutoff}, table_);
  if (!n) {
    return Fail(WrapText(
        fmt::format("failed to delete audit logs before {}: {}", text::FormatTimeV(*cutoff), n.error()->Error()),
        n.error()));
  }
  return n;
}

Result<int64_t> auditLogRepositoryImpl::DeleteArchivedTx(const ctx::Context& ctx, std::optional<Time> cutoff,
                                                         uint64_t max_id, model::AuditArchive& archive) {
  if (!cutoff) return Fail(ErrNilCutoff());
  const db::Dialect d = db_.GetDialect();
  int64_t deleted = 0;
  // The insert writes its id into this copy, so a rollback leaves the caller's record untouched.
  model::AuditArchive row = archive;
  auto st = db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // The id bound spares rows added late with an old timestamp: with max_id 100, row 101 stays
    // even if its time is before the cutoff.
    auto n = db::Delete<model::AuditLog>(ctx, tx, Col(d, "timestamp") + " <= ? AND " + Col(d, "id") + " <= ?",
                                         {*cutoff, max_id}, table_);
    if (!n) {
      return Fail(WrapText(fmt::format("failed to delete archived audit logs before {}: {}",
                                       text::FormatTimeV(*cutoff), n.error()->Error()),
                           n.error()));
    }
    deleted = *n;
    // No table is passed, so the archive row goes to its record's own table whichever audit table
    // is bound. A failure here also brings the deleted rows back.
    auto ins = db::Insert(ctx, tx, row);
    if (!ins) return Fail(Wrap("failed to create audit archive record: ", ins.error()));
    return {};
  });
  if (!st) return Fail(st.error());
  // Reached only after the transaction has succeeded, so the caller gets an id only for an archive
  // row that was kept.
  archive = std::move(row);
  return deleted;
}

Status auditLogRepositoryImpl::CreateArchive(const ctx::Context& ctx, model::AuditArchive& archive) {
  return db::Insert(ctx, db_, archive);
}

Result<std::vector<model::AuditArchive>> auditLogRepositoryImpl::GetArchives(const ctx::Context& ctx) {
  const db::Dialect d = db_.GetDialect();
  // As in the audit listings, the id orders rows with the same time, the higher one first.
  db::Select sel{.order_by = Col(d, "created_at") + " DESC, " + Col(d, "id") + " DESC"};
  return Prefixed("failed to get audit archives: ", db::Find<model::AuditArchive>(ctx, db_, "", {}, sel));
}

}  // namespace vantri::repository
