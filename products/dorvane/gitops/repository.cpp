/*
 * Reads and writes the GitOps records through the database layer, behind the interfaces that the
 * three factory functions return. Repositories and targets inherit the generic record operations
 * and add filtered lists and narrow updates; the history class wraps the generic store and passes
 * on just a part of it. Lists come back in ascending id order. Each narrow update is a single
 * UPDATE by id that goes through updateOne, which gives a missing row the record's own message.
 * The classes hold nothing but database handles, so what one call writes reaches the next through
 * the tables alone.
 */
#include "products/dorvane/gitops/repository.h"

#include <fmt/format.h>

#include "platform/db/crud.h"
#include "products/dorvane/access/access.h"

namespace vantri::dorvane::gitops {

namespace {

// One UPDATE of the row of `id` (the last of args); no row matched is the
// record's not-found.
Status updateOne(const ctx::Context& c, const db::Database& db, std::string_view sql, const db::Args& args,
                 uint64_t id, const char* not_found) {
  // The pattern arrives as a run-time pointer, which fmt's compile-time check would reject without
  // fmt::runtime. Its one {} takes the id: 7 gives "sync target 7 not found". The same id must
  // also stand last in args, or the message would name another row than the WHERE clause.
  return store::UpdateOne(c, db, sql, args, fmt::format(fmt::runtime(not_found), id));
}

// The second template argument makes the interface a base of recordRepo, so the overrides below
// complete what the generic part leaves open.
class gitRepositoryRepository final : public store::recordRepo<GitRepository, GitRepositoryRepository> {
 public:
  using recordRepo::recordRepo;

  Result<std::optional<GitRepository>> GetByName(const ctx::Context& c, uint64_t project_id,
                                                 const std::string& name) const override {
    // The unique index on (project_id, name) allows one match at most, so no order is needed.
    return db::First<GitRepository>(c, database(), "project_id = ? AND name = ?", {project_id, name});
  }
  Result<std::vector<GitRepository>> ListByProject(const ctx::Context& c, uint64_t project_id) const override {
    return db::Find<GitRepository>(c, database(), "project_id = ?", {project_id}, {.order_by = "id"});
  }
  // The SQL is written by hand and names updated_at itself; a new statement on this table has to
  // do the same, or the row keeps its old time.
  Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const override {
    return updateOne(c, database(), "UPDATE git_repositories SET status = ?, updated_at = ? WHERE id = ?",
                     {status, db::detail::NowForWrite(), id}, id, "git repository {} not found");
  }
  // The caller's time goes to last_sync_at, while updated_at takes the time of this write; the two
  // may differ.
  Status UpdateLastSyncAt(const ctx::Context& c, uint64_t id, Time at) const override {
    return updateOne(c, database(), "UPDATE git_repositories SET last_sync_at = ?, updated_at = ? WHERE id = ?",
                     {at, db::detail::NowForWrite(), id}, id, "git repository {} not found");
  }
};

class syncTargetRepository final : public store::recordRepo<SyncTarget, SyncTargetRepository> {
 public:
  using recordRepo::recordRepo;

  Result<std::vector<SyncTarget>> ListByProject(const ctx::Context& c, uint64_t project_id) const override {
    return db::Find<SyncTarget>(c, database(), "project_id = ?", {project_id}, {.order_by = "id"});
  }
  Result<std::vector<SyncTarget>> ListByRepo(const ctx::Context& c, uint64_t repo_id) const override {
    return db::Find<SyncTarget>(c, database(), "git_repo_id = ?", {repo_id}, {.order_by = "id"});
  }
  Result<std::vector<SyncTarget>> ListByEnvironment(const ctx::Context& c, uint64_t environment_id) const override {
    return db::Find<SyncTarget>(c, database(), "target_environment_id = ?", {environment_id}, {.order_by = "id"});
  }
  Result<std::vector<SyncTarget>> ListScheduled(const ctx::Context& c) const override {
    // Both conditions must hold: a paused target of policy "scheduled" is left out, and so is an
    // active one of policy "auto". The cron text is not looked at, so picking the targets that are
    // due is left to the caller.
    return db::Find<SyncTarget>(c, database(), "status = ? AND sync_policy = ?", {kStatusActive, kPolicyScheduled},
                                {.order_by = "id"});
  }
  Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const override {
    return updateOne(c, database(), "UPDATE sync_targets SET status = ?, updated_at = ? WHERE id = ?",
                     {status, db::detail::NowForWrite(), id}, id, "sync target {} not found");
  }
};

// Holds the generic store as a member and does not inherit from it, so a caller of the interface
// can't reach generic operations other than the three forwarded here.
class syncHistoryRepository final : public SyncHistoryRepository {
 public:
  // Members are initialised in the order of their declaration, so db_ copies the handle before
  // rows_ takes it by move. With the two declarations swapped, db_ would copy a moved-from handle.
  explicit syncHistoryRepository(db::Database db) : db_(db), rows_(std::move(db)) {}

  Status Create(const ctx::Context& c, SyncHistory& rec) const override { return rows_.Create(c, rec); }
  Result<std::optional<SyncHistory>> GetByID(const ctx::Context& c, uint64_t id) const override {
    return rows_.GetByID(c, id);
  }
  Result<std::vector<SyncHistory>> List(const ctx::Context& c, int64_t limit, int64_t offset) const override {
    return rows_.List(c, limit, offset);
  }
  Result<std::vector<SyncHistory>> ListByTarget(const ctx::Context& c, uint64_t target_id) const override {
    return db::Find<SyncHistory>(c, db_, "sync_target_id = ?", {target_id}, {.order_by = "id"});
  }
  // An empty error overwrites an earlier one. finished_at stays as it was, so a run that ends here
  // as failed also needs MarkFinished.
  Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status,
                      const std::string& error) const override {
    return updateOne(c, db_, "UPDATE sync_history SET status = ?, error = ? WHERE id = ?", {status, error, id}, id,
                     kNotFound);
  }
  // One statement writes the whole outcome, so no reader finds "success" without its summary and
  // commit. The arguments follow the order of the question marks, and the error column is left
  // alone.
  Status Complete(const ctx::Context& c, uint64_t id, const JSON& summary, const std::string& commit_sha,
                  const std::string& commit_msg) const override {
    return updateOne(c, db_,
                     "UPDATE sync_history SET status = ?, operation_summary = ?, git_commit_sha = ?, "
                     "git_commit_msg = ?, finished_at = ? WHERE id = ?",
                     {kRunSuccess, summary.ToColumnValue(), commit_sha, commit_msg, db::detail::NowForWrite(), id}, id,
                     kNotFound);
  }
  // Leaves status and finish time untouched, so a summary can be stored for a run in any state.
  Status UpdateOperationSummary(const ctx::Context& c, uint64_t id, const JSON& summary) const override {
    return updateOne(c, db_, "UPDATE sync_history SET operation_summary = ? WHERE id = ?", {summary.ToColumnValue(), id},
                     id, kNotFound);
  }
  Status MarkFinished(const ctx::Context& c, uint64_t id, Time at) const override {
    return updateOne(c, db_, "UPDATE sync_history SET finished_at = ? WHERE id = ?", {at, id}, id, kNotFound);
  }

 private:
  // Goes to updateOne as the pattern, so it must keep exactly one {} for the id.
  static constexpr const char* kNotFound = "sync history {} not found";
  db::Database db_;
  store::recordRepo<SyncHistory> rows_;
};

}  // namespace

std::shared_ptr<GitRepositoryRepository> NewGitRepositoryRepository(db::Database db) {
  return std::make_shared<gitRepositoryRepository>(std::move(db));
}
std::shared_ptr<SyncTargetRepository> NewSyncTargetRepository(db::Database db) {
  return std::make_shared<syncTargetRepository>(std::move(db));
}
std::shared_ptr<SyncHistoryRepository> NewSyncHistoryRepository(db::Database db) {
  return std::make_shared<syncHistoryRepository>(std::move(db));
}

}  // namespace vantri::dorvane::gitops
