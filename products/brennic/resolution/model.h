// Entity-resolution records: jobs, scored pairs, clusters and the merge log,
// their tables and JSON forms, the request and statistics records, and the
// package's coded errors.
//
//   VT_CHECK(resolution::AutoMigrate(ctx, db));
//   Json shown = resolution::ToJson(job);     // documents embedded, null when empty
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "products/brennic/fusion/model.h"
#include "products/brennic/resolution/similarity.h"

namespace vantri::brennic::resolution {

// A JSON document column: the raw bytes, embedded in answers.
using JSON = fusion::JSON;

// ---- pair statuses, decisions and layers
inline constexpr std::string_view kStatusAutoMerged = "auto_merged";
inline constexpr std::string_view kStatusReview = "review";
inline constexpr std::string_view kStatusRejected = "rejected";
inline constexpr std::string_view kStatusAIReviewed = "ai_reviewed";
inline constexpr std::string_view kStatusManualMerged = "manual_merged";
inline constexpr std::string_view kDecisionMerge = "合并";
inline constexpr std::string_view kDecisionReview = "待审";
inline constexpr std::string_view kDecisionReject = "拒绝";

// The text of a restart: jobs left "running" by a stopped process.
inline constexpr std::string_view kRestartInterrupted = "服务重启中断";

struct ResolutionJob {
  uint64_t ID = 0;
  std::string Name{};
  std::string Description{};
  std::string EntityType{};
  std::string Status = "pending";
  JSON SourceIDs{};
  JSON Config{};
  int64_t TotalCandidates = 0;
  int64_t MatchedPairs = 0;
  int64_t AutoMerged = 0;
  int64_t PendingReview = 0;
  int64_t AIDecided = 0;
  std::string Error{};
  std::optional<Time> StartedAt{};
  std::optional<Time> FinishedAt{};
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
  // The registry id of the process that runs it ("" before owners were
  // recorded).
  std::string Owner{};
};

struct ResolutionPair {
  uint64_t ID = 0;
  uint64_t JobID = 0;
  uint64_t EntityAID = 0;
  uint64_t EntityBID = 0;
  double SimilarityScore = 0;
  std::string Status{};
  std::string Decision{};
  std::string Layer = "fuzzy";
  std::string Reason{};
  std::string ReviewerID{};
  std::optional<Time> ReviewedAt{};
  Time CreatedAt{};

  // "review", or "ai_reviewed" with the decision "待审".
  bool AwaitingReview() const;
  // Joined into clusters: "auto_merged", or "ai_reviewed" with "合并".
  bool MergedByRun() const;
};

struct EntityCluster {
  uint64_t ID = 0;
  uint64_t JobID = 0;
  JSON EntityIDs{};
  std::string RepresentativeID{};
  std::string Status = "auto";
  double SimilarityScore = 0;
  std::string CreatedBy{};
  Time CreatedAt{};
};

struct EntityMergeLog {
  uint64_t ID = 0;
  uint64_t JobID = 0;
  uint64_t PrimaryEntityID = 0;
  JSON SecondaryEntityIDs{};
  std::string Decision{};
  std::string ReviewerID{};
  std::string Reason{};
  Time CreatedAt{};
};

const db::Table<ResolutionJob>& DescribeTable(const ResolutionJob*);
const db::Table<ResolutionPair>& DescribeTable(const ResolutionPair*);
const db::Table<EntityCluster>& DescribeTable(const EntityCluster*);
const db::Table<EntityMergeLog>& DescribeTable(const EntityMergeLog*);

Json ToJson(const ResolutionJob& j);
Json ToJson(const ResolutionPair& p);
Json ToJson(const EntityCluster& c);
Json ToJson(const EntityMergeLog& l);
// Lists of records: each as above.
using fusion::ToJson;

// Creates or updates resolution_jobs, resolution_pairs, entity_clusters and
// brennic_entity_merge_logs.
Status AutoMigrate(const ctx::Context& c, const db::Session& db);

// ---- settings and requests

struct Thresholds {
  double Accept = 0;
  double Candidate = 0;
};
// 0 < candidate < accept <= 1 (NaN fails).
bool ValidThresholds(const Thresholds& t);

struct CreateJobRequest {
  std::string Name{};
  std::string Description{};
  std::string EntityType{};
  std::optional<std::vector<uint64_t>> SourceIDs{};
  bool EnableAI = false;
  std::string CreatedBy{};
  std::optional<resolution::Thresholds> Thresholds{};
};
// A decoded body; a member of the wrong type is 400 "invalid JSON body: ...".
Result<CreateJobRequest> CreateJobRequestFromJson(const Json& body);

struct JobStats {
  int64_t TotalCandidates = 0;
  int64_t MatchedPairs = 0;
  int64_t AutoMerged = 0;
  int64_t PendingReview = 0;
  int64_t Rejected = 0;
  int64_t AIDecided = 0;
  int64_t Clusters = 0;
};
Json ToJson(const JobStats& s);

struct Options {
  resolution::Thresholds Thresholds{.Accept = 0.9, .Candidate = 0.7};
  double AIThresholdLow = 0.35;
  double AIThresholdHigh = 0.85;
  bool EnableAI = false;
  resolution::SynonymMap SynonymMap{};
};

// ---- package errors (code and status; each case sets its detail)
inline const ierr::QErr ErrJobNotFound =
    ierr::detail::Predefined("BRENNIC_RESOLUTION_JOB_NOT_FOUND", 404, "解析作业不存在");
inline const ierr::QErr ErrJobDuplicate =
    ierr::detail::Predefined("BRENNIC_RESOLUTION_JOB_DUPLICATE", 409, "同名解析作业已存在");
inline const ierr::QErr ErrJobRunning =
    ierr::detail::Predefined("BRENNIC_RESOLUTION_JOB_RUNNING", 409, "解析作业正在运行中，请勿重复触发");
inline const ierr::QErr ErrAIUnavailable =
    ierr::detail::Predefined("BRENNIC_AI_UNAVAILABLE", 503, "LLM 网关不可用，AI 层降级");
inline const ierr::QErr ErrReviewNotFound =
    ierr::detail::Predefined("BRENNIC_RESOLUTION_REVIEW_NOT_FOUND", 404, "待审匹配对不存在");
inline const ierr::QErr ErrReviewStateInvalid =
    ierr::detail::Predefined("BRENNIC_RESOLUTION_REVIEW_STATE_INVALID", 409, "匹配对当前状态不允许该操作");
inline const ierr::QErr ErrEntityNotFound =
    ierr::detail::Predefined("BRENNIC_RESOLUTION_ENTITY_NOT_FOUND", 404, "关联融合实体不存在");
inline const ierr::QErr ErrNotMergedEntity =
    ierr::detail::Predefined("BRENNIC_RESOLUTION_NOT_MERGED", 409, "目标实体并非已合并实体，无需拆分");

}  // namespace vantri::brennic::resolution
