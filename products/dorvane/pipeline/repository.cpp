/*
 * Stores and changes pipeline definitions, runs, stage runs and step runs, and computes the digest
 * of a file. Simple reads and updates go straight to the database, while state changes that can
 * race with the end of a run are guarded by conditions on the current status. The run's row is the
 * common lock: whileRunning takes it before touching a stage or step, and Finish changes it before
 * closing them. A stage or step is thus either written early enough for Finish to close it or
 * refused because the run has ended.
 */
#include "products/dorvane/pipeline/repository.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "platform/crypto/hex.h"
#include "platform/db/crud.h"
#include "products/dorvane/access/access.h"

namespace vantri::dorvane::pipeline {

namespace {

// One UPDATE of the row of `id` (the last of args); no row matched is the
// record's not-found.
Status updateOne(const ctx::Context& c, const db::Database& db, std::string_view sql, const db::Args& args,
                 uint64_t id, const char* not_found) {
  // The message pattern arrives as a parameter, so fmt cannot check it at compile time and needs
  // fmt::runtime. Each pattern must hold one placeholder, for the id.
  return store::UpdateOne(c, db, sql, args, fmt::format(fmt::runtime(not_found), id));
}

// Shared by the lock, the plain update and the exists check, so a missing run gives the same
// message on each path.
constexpr const char* kRunNotFound = "pipeline run {} not found";

// Runs fn in one transaction that first holds the run's row, and only while
// the run is "running": Finish changes that row first, so a closing of the
// run comes wholly before or after fn. False when the run has ended.
Result<bool> whileRunning(const ctx::Context& c, const db::Database& db, uint64_t run_id,
                          const std::function<Status(db::Tx&)>& fn) {
  // Set inside the transaction and returned after it, so the caller can tell an ended run from a
  // database error.
  bool running = false;
  VT_CHECK(db.Transaction(c, [&](db::Tx& tx) -> Status {
    // The lock must come before the status is read. Read the other way round, the status could be
    // "running" while Finish commits in between, and fn would then write under an ended run.
    VT_CHECK(store::LockRow(c, tx, "dorvane_pipeline_runs", run_id, fmt::format(kRunNotFound, run_id)));
    VT_TRY(auto row, tx.QueryRow(c, "SELECT status FROM dorvane_pipeline_runs WHERE id = ?", {run_id}));
    running = row.Text(0) == kStatusRunning;
    // A run that is not "running" is no error: the transaction ends without a write and the caller
    // gets false. This covers a "pending" run as well, so MarkRunning has to succeed before stages
    // can be created.
    return running ? fn(tx) : Status{};
  }));
  return running;
}

// The stage or step run insert and state change of a run still running.
template <class T>
Result<bool> createWhileRunning(const ctx::Context& c, const db::Database& db, T& rec) {
  // Works for both record types because each has a RunID, which names the row to lock.
  return whileRunning(c, db, rec.RunID, [&](db::Tx& tx) { return db::Insert(c, tx, rec); });
}

// Compare-and-set on the row's status, under the lock of its run. Moving step 7 from "pending" to
// "running" changes one row and gives true; if the step is already "cancelled", no row matches and
// the result is false.
template <class T>
Result<bool> transition(const ctx::Context& c, const db::Database& db, const T& rec, const std::string& from,
                        const std::string& to) {
  bool moved = false;
  VT_TRY(bool running, whileRunning(c, db, rec.RunID, [&](db::Tx& tx) -> Status {
    // The table name comes from the record's own description, which lets one template serve stages
    // and steps. Only the stored status is compared; the one in rec is not looked at.
    VT_TRY(auto res, tx.Exec(c, "UPDATE " + db::TableOf<T>().Name() + " SET status = ? WHERE id = ? AND status = ?",
                             {to, rec.ID, from}));
    moved = res.rows_affected > 0;
    return {};
  }));
  return running && moved;
}

// The base class supplies the general record operations, the constructor and database(); only the
// queries particular to definitions are added here.
class definitionRepository final : public store::recordRepo<PipelineDefinition, PipelineDefinitionRepository> {
 public:
  using recordRepo::recordRepo;

  // The unique index on project and name means that at most one row can match.
  Result<std::optional<PipelineDefinition>> GetByName(const ctx::Context& c, uint64_t project_id,
                                                      const std::string& name) const override {
    return db::First<PipelineDefinition>(c, database(), "project_id = ? AND name = ?", {project_id, name});
  }
  Result<std::vector<PipelineDefinition>> ListByProject(const ctx::Context& c, uint64_t project_id) const override {
    return db::Find<PipelineDefinition>(c, database(), "project_id = ?", {project_id}, {.order_by = "id"});
  }
  Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const override {
    // updated_at is set by hand because this is a handwritten statement. The arguments must keep
    // the order of the placeholders: status, time, id.
    return updateOne(c, database(), "UPDATE dorvane_pipeline_definitions SET status = ?, updated_at = ? WHERE id = ?",
                     {status, db::detail::NowForWrite(), id}, id, "pipeline definition {} not found");
  }
};

class runRepository final : public store::recordRepo<PipelineRun, PipelineRunRepository> {
 public:
  using recordRepo::recordRepo;

  Result<std::vector<PipelineRun>> ListByDefinition(const ctx::Context& c, uint64_t definition_id, int64_t limit,
                                                    int64_t offset) const override {
    // Ids are assigned in increasing order, so descending id puts the newest run first.
    return db::Find<PipelineRun>(c, database(), "definition_id = ?", {definition_id},
                                 {.order_by = "id DESC", .limit = limit, .offset = offset});
  }
  // MAX over no rows is NULL, which COALESCE turns into 0. The number is only read, not reserved,
  // so concurrent callers can get the same value; the unique index then refuses the second insert.
  Result<int64_t> MaxRunNumber(const ctx::Context& c, uint64_t definition_id) const override {
    VT_TRY(auto row, database().QueryRow(
                         c, "SELECT COALESCE(MAX(run_number), 0) FROM dorvane_pipeline_runs WHERE definition_id = ?",
                         {definition_id}));
    return db::ToInt(row[0]);
  }
  // Sets the status whatever the current one is, unlike MarkRunning and Finish, and leaves the
  // run's stages and steps alone.
  Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const override {
    return updateOne(c, database(), "UPDATE dorvane_pipeline_runs SET status = ? WHERE id = ?", {status, id}, id,
                     kRunNotFound);
  }
  Result<bool> MarkRunning(const ctx::Context& c, uint64_t id) const override {
    // Check and change are one statement, so of two callers racing for the same pending run only
    // one sees a changed row.
    VT_TRY(auto res, database().Exec(c, "UPDATE dorvane_pipeline_runs SET status = ? WHERE id = ? AND status = ?",
                                     {kStatusRunning, id, kStatusPending}));
    if (res.rows_affected > 0) return true;
    // No changed row can mean a missing run or one that is no longer pending; this lookup
    // separates the error from the plain false.
    VT_CHECK(exists(c, id));
    return false;
  }
  Status Finish(const ctx::Context& c, uint64_t id, const std::string& status, int64_t duration_ms,
                Time finished_at) const override {
    // The run and what of it is still open end together: a run failed
    // after a crash leaves no stage or step "running".
    bool ended = false;
    VT_CHECK(database().Transaction(c, [&](db::Tx& tx) -> Status {
      // The run's row is changed first because this takes the lock that whileRunning waits for.
      // Closing the stages and steps first would let a new one slip in before the run ends.
      VT_TRY(auto res, tx.Exec(c,
                               "UPDATE dorvane_pipeline_runs SET status = ?, duration_ms = ?, finished_at = ? "
                               "WHERE id = ? AND status IN (?, ?)",
                               {status, duration_ms, finished_at, id, kStatusPending, kStatusRunning}));
      ended = res.rows_affected > 0;
      // When the run was already final or does not exist, its stages and steps are left untouched
      // too.
      if (!ended) return {};
      // Only open rows take the run's status. If a run is cancelled with one step in "success" and
      // one in "running", the first keeps "success" and the second becomes "cancelled". Table
      // names cannot be bound as arguments, so they come from this fixed list.
      for (const char* table : {"dorvane_pipeline_stage_runs", "dorvane_pipeline_step_runs"})
        VT_CHECK(tx.Exec(c, std::string("UPDATE ") + table + " SET status = ? WHERE run_id = ? AND status IN (?, ?)",
                         {status, id, kStatusPending, kStatusRunning}));
      return {};
    }));
    if (ended) return {};
    // Already final: kept as it is.
    return exists(c, id);
  }
  // Has to be called before Finish: once the run is final the manifest is dropped and the call
  // still succeeds.
  Status SaveArtifacts(const ctx::Context& c, uint64_t id, const JSON& artifacts) const override {
    VT_TRY(auto res, database().Exec(c,
                                     "UPDATE dorvane_pipeline_runs SET artifacts = ? WHERE id = ? AND status IN (?, ?)",
                                     {artifacts.ToColumnValue(), id, kStatusPending, kStatusRunning}));
    if (res.rows_affected > 0) return {};
    return exists(c, id);
  }
  Result<std::vector<PipelineRun>> ListUnfinished(const ctx::Context& c) const override {
    return db::Find<PipelineRun>(c, database(), "status IN (?, ?)", {kStatusPending, kStatusRunning},
                                 {.order_by = "id"});
  }
  Result<std::vector<PipelineRun>> ListUnfinished(const ctx::Context& c,
                                                  const instance::Filter& owners) const override {
    db::Args args{kStatusPending, kStatusRunning};
    // The filter's arguments follow the two statuses because its SQL stands after theirs in the
    // condition.
    args.insert(args.end(), owners.args.begin(), owners.args.end());
    return db::Find<PipelineRun>(c, database(), "status IN (?, ?) AND " + owners.sql, args, {.order_by = "id"});
  }
  // Each open row copies the status of its own run, so a "running" step under a "failed" run
  // becomes "failed". Rows whose run does not exist are not selected, which keeps the subquery
  // from yielding NULL. The tables are updated by separate statements; a repeated call finds only
  // what is still open.
  Result<int64_t> CloseLeftOpen(const ctx::Context& c) const override {
    int64_t n = 0;
    for (const char* table : {"dorvane_pipeline_stage_runs", "dorvane_pipeline_step_runs"}) {
      VT_TRY(auto res, database().Exec(
                           c,
                           std::string("UPDATE ") + table +
                               " SET status = (SELECT r.status FROM dorvane_pipeline_runs r WHERE r.id = " + table +
                               ".run_id) WHERE status IN (?, ?) AND run_id IN (SELECT id FROM "
                               "dorvane_pipeline_runs WHERE status NOT IN (?, ?))",
                           {kStatusPending, kStatusRunning, kStatusPending, kStatusRunning}));
      n += res.rows_affected;
    }
    return n;
  }

 private:
  // Called after a conditional update that changed nothing, to report a missing run as not found
  // and accept one in another state.
  Status exists(const ctx::Context& c, uint64_t id) const {
    VT_TRY(auto found, GetByID(c, id));
    if (!found) return Fail(access::NotFound(fmt::format(kRunNotFound, id)));
    return {};
  }
};

class stageRunRepository final : public store::recordRepo<PipelineStageRun, PipelineStageRunRepository> {
 public:
  using recordRepo::recordRepo;

  Result<std::vector<PipelineStageRun>> ListByRun(const ctx::Context& c, uint64_t run_id) const override {
    // "order" is a reserved word.
    const std::string by = db::QuoteIdent(database().GetDialect(), "order") + ", id";
    // The id settles the order of stages that share a position.
    return db::Find<PipelineStageRun>(c, database(), "run_id = ?", {run_id}, {.order_by = by});
  }
  Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const override {
    return updateOne(c, database(), "UPDATE dorvane_pipeline_stage_runs SET status = ? WHERE id = ?", {status, id},
                     id, "pipeline stage run {} not found");
  }
  Result<bool> CreateWhileRunning(const ctx::Context& c, PipelineStageRun& rec) const override {
    return createWhileRunning(c, database(), rec);
  }
  Result<bool> Transition(const ctx::Context& c, const PipelineStageRun& rec, const std::string& from,
                          const std::string& to) const override {
    return transition(c, database(), rec, from, to);
  }
};

constexpr const char* kStepNotFound = "pipeline step run {} not found";

class stepRunRepository final : public store::recordRepo<PipelineStepRun, PipelineStepRunRepository> {
 public:
  using recordRepo::recordRepo;

  Result<std::vector<PipelineStepRun>> ListByRun(const ctx::Context& c, uint64_t run_id) const override {
    return db::Find<PipelineStepRun>(c, database(), "run_id = ?", {run_id}, {.order_by = "id"});
  }
  Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const override {
    return updateOne(c, database(), "UPDATE dorvane_pipeline_step_runs SET status = ? WHERE id = ?", {status, id},
                     id, kStepNotFound);
  }
  // Records the outcome without touching the status, which moves separately through Transition.
  // There is no condition on the run, so a result can still be stored after the run has ended.
  Status SetResult(const ctx::Context& c, uint64_t id, int64_t exit_code, const std::string& log_path) const override {
    return updateOne(c, database(), "UPDATE dorvane_pipeline_step_runs SET exit_code = ?, log_path = ? WHERE id = ?",
                     {exit_code, log_path, id}, id, kStepNotFound);
  }
  Result<bool> CreateWhileRunning(const ctx::Context& c, PipelineStepRun& rec) const override {
    return createWhileRunning(c, database(), rec);
  }
  Result<bool> Transition(const ctx::Context& c, const PipelineStepRun& rec, const std::string& from,
                          const std::string& to) const override {
    return transition(c, database(), rec, from, to);
  }
};

// Takes the error number as an argument so that callers can save errno before another call
// overwrites it.
Error osError(std::string_view op, const std::string& path, int err) {
  return NewError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace

PipelineRepos NewPipelineRepos(db::Database db) {
  // The handle is copied for the first three and moved into the last. Braced initialisers run in
  // order, so the move must stay at the end.
  return PipelineRepos{
      .Definitions = std::make_shared<definitionRepository>(db),
      .Runs = std::make_shared<runRepository>(db),
      .StageRuns = std::make_shared<stageRunRepository>(db),
      .StepRuns = std::make_shared<stepRunRepository>(std::move(db)),
  };
}

Result<std::string> sha256File(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process executes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path, errno));
  // The digest context is freed on every return, whereas the descriptor is closed by hand on both
  // the error path and the normal one.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::array<unsigned char, 64 * 1024> buf{};
  for (;;) {
    // Memory use stays at one block whatever the file size. With full reads, a 150 KiB file
    // arrives as 64, 64 and 22 KiB, and then 0 marks the end.
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before any data was read, so the same read is repeated.
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      const int err = errno;
      ::close(fd);
      return Fail(osError("read", path, err));
    }
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  // SHA-256 gives 32 bytes, hence 64 hex characters. An empty file is no error and yields the
  // digest of empty input.
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out.data(), &len);
  return crypto::EncodeHex(out);
}

}  // namespace vantri::dorvane::pipeline
