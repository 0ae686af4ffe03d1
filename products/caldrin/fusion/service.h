// The entity-resolution service: projects, resolution runs in the task
// manager (one running run per project, decided in the database), match
// review and golden records.
//
//   auto svc = fusion::NewService(db, objects, query, gateway, logger);
//   svc->WithTaskManager(tasks).WithEditWriter(edits).WithDatasetWriter(out).WithAccess(access);
//   VT_TRY(auto run, svc->RunProject(c, project_id));   // "running"
//
// The service acts as its caller: with an Access, creating, changing,
// running and reviewing a project need "ontology:<type>:read" (in-place
// edits also ":write"), and a run reads the rows as the user who started it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/instance/instance.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/llm/textgen.h"
#include "platform/log/log.h"
#include "platform/task/manager.h"
#include "products/caldrin/fusion/config.h"
#include "products/caldrin/fusion/matching.h"
#include "products/caldrin/fusion/model.h"

namespace vantri::caldrin::fusion {

inline constexpr std::string_view kRunTask = "fusion.run";
// Rows one object read returns at most.
inline constexpr size_t kRowCap = 1000;

// Who a request or a run acts for.
struct Actor {
  std::string UserID{};
  bool IsAdmin = false;
};

class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  virtual Result<uint64_t> ResolveObjectTypeID(const ctx::Context& c, const std::string& name) = 0;
  virtual Result<ObjectTypeInfo> GetObjectType(const ctx::Context& c, uint64_t id) = 0;
};

struct ObjectRows {
  std::vector<std::string> Columns{};
  std::vector<std::vector<Json>> Rows{};
};

class QueryExec {
 public:
  virtual ~QueryExec() = default;
  // The object type's rows as `actor` may see them (at most kRowCap).
  virtual Result<ObjectRows> QueryObjectRows(const ctx::Context& c, uint64_t object_type_id,
                                             const std::vector<std::string>& fields, const Actor& actor) = 0;
};

class EditWriter {
 public:
  virtual ~EditWriter() = default;
  virtual Status ModifyAttributes(const ctx::Context& c, uint64_t object_type_id, const std::string& object_id,
                                  const std::map<std::string, Json>& values) = 0;
};

class DatasetWriter {
 public:
  virtual ~DatasetWriter() = default;
  virtual Status WriteDataset(const ctx::Context& c, const std::string& dataset_id,
                              const std::vector<std::string>& columns, const std::vector<std::vector<Json>>& rows) = 0;
};

class Access {
 public:
  virtual ~Access() = default;
  // The caller of a request's context.
  virtual Actor Current(const ctx::Context& c) = 0;
  virtual Result<bool> Allowed(const ctx::Context& c, const Actor& actor, const std::string& permission) = 0;
  // Whether the actor may replace the rows of the dataset that receives a
  // materialized project's golden records.
  virtual Status AuthorizeOutputDataset(const ctx::Context& c, const Actor& actor, const std::string& dataset_id) = 0;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(db::Database db, std::shared_ptr<ObjectReader> objects, std::shared_ptr<QueryExec> query,
          std::shared_ptr<llm::LLMService> llm, log::Logger logger);

  Service& WithTaskManager(std::shared_ptr<task::Manager> m);
  Service& WithEditWriter(std::shared_ptr<EditWriter> w);
  Service& WithDatasetWriter(std::shared_ptr<DatasetWriter> w);
  Service& WithAccess(std::shared_ptr<Access> a);

  // ---- projects
  Result<FusionProject> CreateProject(const ctx::Context& c, const ProjectInput& in);
  Result<FusionProject> UpdateProject(const ctx::Context& c, const std::string& id, const ProjectInput& in);
  Result<FusionProject> GetProject(const ctx::Context& c, const std::string& id);
  Result<std::vector<FusionProject>> ListProjects(const ctx::Context& c);
  // Match rows, runs and the project in one transaction.
  Status DeleteProject(const ctx::Context& c, const std::string& id);

  // ---- runs
  // With a task manager the run is answered "running"; without one the
  // work runs inside the call and its final record is returned.
  Result<FusionMergeRun> RunProject(const ctx::Context& c, const std::string& id);
  Result<std::vector<FusionMergeRun>> ListRuns(const ctx::Context& c, const std::string& project_id, int64_t limit);
  // Start-up: runs an earlier process left "running" become "failed"; with
  // `before`, only runs created before it.
  Result<int64_t> FailInterruptedRuns(const ctx::Context& c, std::optional<Time> before = std::nullopt);
  // Only the runs `gone` matches (Registry::GoneOwners on owner and
  // created_at).
  Result<int64_t> FailInterruptedRuns(const ctx::Context& c, const instance::Filter& gone);
  // The registry id that the runs of this process record.
  void SetOwner(std::string id) { owner_ = std::move(id); }

  // ---- review
  Result<std::vector<FusionMatch>> ListMatches(const ctx::Context& c, const std::string& project_id,
                                               const std::string& status);
  Result<FusionMatch> ConfirmMatch(const ctx::Context& c, const std::string& match_id);
  Result<FusionMatch> RejectMatch(const ctx::Context& c, const std::string& match_id);

 private:
  struct runOutcome {
    FusionMergeRun run;
    Error err;
  };
  Status finishRun(const ctx::Context& c, const FusionMergeRun& run);
  runOutcome runProjectInternal(const ctx::Context& c, const std::string& project_id, const std::string& run_id,
                                const Actor& actor);
  Result<FusionMergeRun> runWork(const ctx::Context& c, const std::string& project_id, const std::string& run_id,
                                 const Actor& actor);
  Result<int64_t> applySurvivorship(const ctx::Context& c, const FusionProject& p, uint64_t object_type_id,
                                    const RuleConfig& rules, const SurvivorshipConfig& surv,
                                    const std::vector<clusterPair>& clusters, const std::vector<member>& members);
  Result<std::set<std::string>> excludedPairs(const ctx::Context& c, const db::Session& s, const std::string& project_id);
  Result<FusionMatch> getMatch(const ctx::Context& c, const std::string& id);
  Result<FusionMatch> decide(const ctx::Context& c, const std::string& match_id, bool confirm);
  // The caller's read permission on the object type, and its write
  // permission for in-place edits or its right on the output dataset.
  Status authorize(const ctx::Context& c, const std::string& object_type, std::string_view output_mode,
                   const std::string& dataset_id = "");

  db::Database db_;
  std::string owner_;
  std::shared_ptr<ObjectReader> objects_;
  std::shared_ptr<QueryExec> query_;
  std::shared_ptr<llm::LLMService> llm_;
  log::Logger logger_;
  std::shared_ptr<task::Manager> tasks_;
  std::shared_ptr<EditWriter> edits_;
  std::shared_ptr<DatasetWriter> datasets_;
  std::shared_ptr<Access> access_;
};

std::shared_ptr<Service> NewService(db::Database db, std::shared_ptr<ObjectReader> objects,
                                    std::shared_ptr<QueryExec> query, std::shared_ptr<llm::LLMService> llm,
                                    log::Logger logger);

// The cluster key of position i: prefix "clu" or "rej", the first 8 code
// points of the project id, at least two digits.
std::string clusterKey(std::string_view prefix, const std::string& project_id, size_t i);

}  // namespace vantri::caldrin::fusion
