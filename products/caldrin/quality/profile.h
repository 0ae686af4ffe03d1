// Quality profiles: a dataset scored on completeness, uniqueness, validity
// and freshness, weighted into a total from 0 to 100; every run is kept as
// a score, and the first run below the threshold files an issue.
//
//   auto svc = NewProfileService(db, dataset_service, logger);
//   svc->SetIssueCreator(bridge); svc->SetScheduler(sched);
//   VT_TRY(auto score, svc->RunProfile(c, profile_id));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/caldrin/dataset/dataset.h"
#include "products/caldrin/sync/service.h"

namespace vantri::caldrin::quality {

using dataset::ColumnDef;
using SchedulerLike = sync::SchedulerLike;

// Weights and Config hold JSON text, read back through ParseWeights and ParseProfileConfig.
// ScopeType is "dataset" or "object", as CreateRule enforces, and a blank Schedule means the
// profile has no cron job. Threshold is on the same 0 to 100 scale as a score's Total.
struct QualityProfile {
  std::string ID{};
  std::string Name{};
  std::string ScopeType{};
  std::string ScopeID{};
  std::string Weights{};
  double Threshold = 60;
  std::string Schedule{};
  bool Enabled = true;
  std::string Config{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// One row for each kept run. The four factors start at 1 and Total at 0, so Total has to be set
// explicitly. Details is JSON text in the shape of ScoreDetails.
struct QualityScore {
  std::string ID{};
  std::string ProfileID{};
  std::string TargetType{};
  std::string TargetID{};
  double Completeness = 1;
  double Uniqueness = 1;
  double Validity = 1;
  double Freshness = 1;
  double Total = 0;
  std::string Details{};
  Time CreatedAt{};
};

// The pointer only selects the overload for the record type. It is never read, so a null pointer
// of the right type will do.
const db::Table<QualityProfile>& DescribeTable(const QualityProfile*);
const db::Table<QualityScore>& DescribeTable(const QualityScore*);
Json ToJson(const QualityProfile& p);
Json ToJson(const QualityScore& s);
Status AutoMigrate(const ctx::Context& c, const db::Database& db);

// The defaults add up to 1 (0.45 + 0.25 + 0.15 + 0.15). Weights in a request may have any positive
// sum, because ParseWeights rescales them when they are read.
struct FactorWeights {
  double Completeness = 0.45, Uniqueness = 0.25, Validity = 0.15, Freshness = 0.15;
  Json ToJson() const;
};

struct ProfileConfig {
  std::string PKColumn{};
  std::string WatermarkColumn{};
  Json ToJson() const;
};

// Value starts at 1, and ParseScoreDetails leaves it there when the stored entry has no numeric
// value.
struct FactorColumnDetail {
  std::string Column{};
  std::string Factor{};
  double Value = 1;
  std::string Method{};
  std::string Detail{};
  Json ToJson() const;
};

// Saved as JSON text in QualityScore::Details. ToJson leaves out empty members but writes
// row_count even when it is 0, so an empty table still shows its count.
struct ScoreDetails {
  std::string TableName{};
  int64_t RowCount = 0;
  std::string Note{};
  bool IssueCreated = false;
  std::string IssueSkipped{};
  std::vector<FactorColumnDetail> Factors{};
  std::vector<FactorColumnDetail> Columns{};
  Json ToJson() const;
};

// These parsers read stored text and cannot fail: blank or malformed input gives default values.
// The request parsers below return an error instead.
FactorWeights ParseWeights(std::string_view raw);
ProfileConfig ParseProfileConfig(std::string_view raw);
ScoreDetails ParseScoreDetails(std::string_view raw);

struct IssueRequest {
  std::string ProfileID, ProfileName, ScopeType, ScopeID, Table;
  int64_t RowCount = 0;
  std::optional<QualityScore> Score{};
};

class IssueCreator {
 public:
  virtual ~IssueCreator() = default;
  virtual Status CreateProfileIssue(const ctx::Context& c, const IssueRequest& req) = 0;
};

// The plain strings default to empty, and CreateRule refuses a blank name or scope_id. The
// optionals let it tell an absent value from a given one, so a threshold of 0 is kept while an
// absent one becomes 60.
struct CreateRuleRequest {
  std::string Name{}, ScopeType{}, ScopeID{};
  std::optional<FactorWeights> Weights{};
  std::optional<double> Threshold{};
  std::string Schedule{};
  std::optional<ProfileConfig> Config{};
  std::optional<bool> Enabled{};
};

// An empty optional leaves its column as it is. To remove a schedule, send an empty string, since
// null counts as absent. The scope is not among the members, so an update cannot move a profile to
// another dataset.
struct UpdateRuleRequest {
  std::optional<std::string> Name{};
  std::optional<FactorWeights> Weights{};
  std::optional<double> Threshold{};
  std::optional<std::string> Schedule{};
  std::optional<ProfileConfig> Config{};
  std::optional<bool> Enabled{};
};

Result<CreateRuleRequest> ParseCreateRuleRequest(const Json& body);
Result<UpdateRuleRequest> ParseUpdateRuleRequest(const Json& body);

class ProfileService {
 public:
  ProfileService(db::Database db, std::shared_ptr<const dataset::DatasetService> datasets, log::Logger logger);

  // An empty function is ignored, so now_ can be called at any time.
  void SetNow(std::function<Time()> now) {
    if (now) now_ = std::move(now);
  }
  void SetIssueCreator(std::shared_ptr<IssueCreator> c) { issues_ = std::move(c); }
  // Set this before RestoreSchedules, which registers nothing without a scheduler. A null
  // scheduler is allowed: profiles are still saved, just without jobs.
  void SetScheduler(std::shared_ptr<SchedulerLike> s) { sched_ = std::move(s); }
  // The dataset of the id; none when there is no such dataset.
  Result<std::optional<dataset::Dataset>> FindDataset(const ctx::Context& c, const std::string& id) const;

  Result<QualityScore> RunProfile(const ctx::Context& c, const std::string& id);
  Result<QualityProfile> GetProfile(const ctx::Context& c, const std::string& id);

  Result<QualityProfile> CreateRule(const ctx::Context& c, const CreateRuleRequest& req);
  Result<std::vector<QualityProfile>> ListRules(const ctx::Context& c, const std::string& scope_type,
                                                const std::string& scope_id);
  Result<QualityProfile> UpdateRule(const ctx::Context& c, const std::string& id, const UpdateRuleRequest& req);
  Status DeleteRule(const ctx::Context& c, const std::string& id);
  Status EnableDisable(const ctx::Context& c, const std::string& id, bool enabled);
  Result<std::vector<QualityScore>> ListScores(const ctx::Context& c, const std::string& profile_id, int64_t limit);

  // The job of every profile again, at start.
  void RestoreSchedules(const ctx::Context& c);
  // Runs every enabled dataset-scope profile of the dataset, newest first.
  Status RunProfileByDataset(const ctx::Context& c, const std::string& dataset_id);

 private:
  Result<QualityScore> runDatasetProfile(const ctx::Context& c, const QualityProfile& p);
  Status finalizeScore(const ctx::Context& c, const QualityProfile& p, const FactorWeights& w, QualityScore& score,
                       ScoreDetails& details);
  // Returns nothing, so it gives its caller no error to handle. Of its arguments only details can
  // be changed, and that type has IssueCreated and IssueSkipped to hold the outcome.
  void decideIssue(const ctx::Context& c, const QualityProfile& p, const QualityScore& score, ScoreDetails& details);
  void syncSchedule(const QualityProfile& p);

  db::Database db_;
  std::shared_ptr<const dataset::DatasetService> datasets_;
  std::shared_ptr<IssueCreator> issues_;
  std::shared_ptr<SchedulerLike> sched_;
  log::Logger logger_;
  std::function<Time()> now_;
  std::mutex issue_mu_;
};

std::shared_ptr<ProfileService> NewProfileService(db::Database db, std::shared_ptr<const dataset::DatasetService> datasets,
                                                  log::Logger logger = {});

// The job keeps svc as a raw pointer, so the service must outlive its registered jobs. With no
// scheduler, no service, a disabled profile or a blank schedule it does nothing and returns
// success.
Status RegisterSchedule(const std::shared_ptr<SchedulerLike>& sched, ProfileService* svc, const QualityProfile& p);
Status UnregisterSchedule(const std::shared_ptr<SchedulerLike>& sched, const std::string& id);

// Value checks of the validity factor.
bool valueMatchesType(const db::Value& v, std::string_view type);
std::optional<Time> parseTimeValue(const db::Value& v);
int64_t toInt64(const db::Value& v);
// round(v * 10^digits) / 10^digits, halves away from zero.
double roundTo(double v, int digits);

}  // namespace vantri::caldrin::quality
