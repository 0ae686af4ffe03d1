// Jobs, the run and its scoring, and the clusters written back to the graph.
#include "products/brennic/resolution/resolver.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/instance/instance.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "products/brennic/abac/abac.h"
#include "products/brennic/fusion/entities.h"
#include "products/brennic/resolution/similarity.h"

namespace vantri::brennic::resolution {

namespace {

using namespace std::chrono_literals;

// Pairs go to the database in transactions of this many rows.
constexpr size_t kPairChunk = 1000;

// What a pair's reason keeps of a model's reason or of a failure's text.
constexpr size_t kModelTextMax = 1000;

Error duplicateName(const std::string& name) {
  return ierr::New(ErrJobDuplicate, "同名解析作业 " + text::Quote(name) + " 已存在");
}

// Counts jobs named exactly `name`; a name in use is 409.
Status checkNameFree(const ctx::Context& c, const db::Session& s, const std::string& name, const std::string& shown) {
  // The lookup gets the trimmed name, the error message the name as the caller typed it. This
  // check gives an early answer only; CreateJob also handles the duplicate key error of the
  // insert.
  VT_TRY(auto n, db::Count<ResolutionJob>(c, s, "name = ?", {name}));
  if (n > 0) return Fail(duplicateName(shown));
  return {};
}

// The job config as an object; none when it does not parse as one.
std::optional<Json> jobConfig(const ResolutionJob& job) {
  auto doc = job.Config.Parse();
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// All or nothing: a single element that is not an unsigned integer empties the whole list, so the
// result never holds part of what was stored. An empty column, one that does not parse and a
// stored [] give the same empty list.
std::vector<uint64_t> sourceIDsOf(const ResolutionJob& job) {
  auto doc = job.SourceIDs.Parse();
  if (!doc || !doc->is_array()) return {};
  std::vector<uint64_t> ids;
  for (const auto& v : *doc) {
    if (!v.is_number_unsigned()) return {};
    ids.push_back(v.get<uint64_t>());
  }
  return ids;
}

// What the decision of a score is, and the status it gives a pair.
std::string decisionFor(double score, const Thresholds& t) {
  // Both limits are inclusive. With accept 0.9 and candidate 0.7, a score of 0.9 merges, 0.89 and
  // 0.7 go to review, and 0.69 is rejected.
  if (score >= t.Accept) return std::string(kDecisionMerge);
  if (score >= t.Candidate) return std::string(kDecisionReview);
  return std::string(kDecisionReject);
}

// Any text other than the merge and review decisions ends as rejected, so a new decision needs its
// own branch here.
std::string statusForDecision(std::string_view decision) {
  if (decision == kDecisionMerge) return std::string(kStatusAutoMerged);
  if (decision == kDecisionReview) return std::string(kStatusReview);
  return std::string(kStatusRejected);
}

// A context for the writes that close a run: they outlive the request.
ctx::Context closing(const ctx::Context& c) { return c.WithoutCancel().WithTimeout(10s); }

// The run's job was closed or claimed by another run meanwhile.
const Error& errClosed() {
  // One shared value, so that RunJob can recognise it with Is after it has come back through a
  // transaction and tell a lost claim from a real failure.
  static const Error closed = NewError("解析作业已被关闭或重新运行");
  return closed;
}

// Inside a write of the run: the job row still holds this run (running,
// its owner, its start), locked until the write commits, so a peer closes
// it only before or after.
Status stillOurs(const ctx::Context& c, const db::Session& tx, const ResolutionJob& claimed) {
  // The start time is part of the match because the same process may run the job again: the ID,
  // status and owner would then be equal, and only started_at tells the two runs apart.
  VT_TRY(auto res, tx.Exec(c,
                           "UPDATE resolution_jobs SET updated_at = ? WHERE id = ? AND status = ? AND owner = ? "
                           "AND started_at = ?",
                           {db::detail::NowForWrite(), claimed.ID, "running", claimed.Owner, claimed.StartedAt}));
  if (res.rows_affected == 0) return Fail(errClosed());
  return {};
}

}  // namespace

// Sets the property from the members' classifications: one distinct normalized value is stored as
// a string, several as an array in the order first seen. If all entries are blank the key is
// removed, so a value copied from one member cannot stay behind. As soon as one entry is not
// blank, the blank ones take part in normalized form as well. Properties that are not an object
// are left as they are.
void CarryClassifications(Json& props, const std::vector<std::string>& classes) {
  std::vector<std::string> kept;
  bool classified = false;
  for (const auto& cls : classes) {
    if (!text::TrimUnicodeSpace(cls).empty()) classified = true;
    std::string norm = abac::NormalizeClassification(cls);
    if (std::find(kept.begin(), kept.end(), norm) == kept.end()) kept.push_back(std::move(norm));
  }
  if (!props.is_object()) return;
  if (classified) {
    props["classification"] = kept.size() == 1 ? Json(kept.front()) : Json(kept);
  } else {
    props.erase("classification");
  }
}

// Replaces settings that are out of range with defaults, each on its own: an Accept of 1.2 becomes
// 0.9 while a valid Candidate stays. The tests are written as negations so that NaN, which fails
// every comparison, is replaced too.
Resolver::Resolver(db::Database db, std::shared_ptr<graph::GraphStore> graph,
                   std::shared_ptr<LLMClassifier> classifier, Options options)
    : db_(std::move(db)), graph_(std::move(graph)), classifier_(std::move(classifier)), options_(std::move(options)) {
  auto& t = options_.Thresholds;
  if (!(t.Accept > 0 && t.Accept <= 1)) t.Accept = 0.9;
  if (!(t.Candidate > 0 && t.Candidate <= 1)) t.Candidate = 0.7;
  if (!(options_.AIThresholdLow > 0)) options_.AIThresholdLow = 0.35;
  if (!(options_.AIThresholdHigh > 0 && options_.AIThresholdHigh <= 1)) options_.AIThresholdHigh = 0.85;
}

std::shared_ptr<Resolver> NewResolver(db::Database db, std::shared_ptr<graph::GraphStore> graph,
                                      std::shared_ptr<LLMClassifier> classifier, Options options) {
  return std::make_shared<Resolver>(std::move(db), std::move(graph), std::move(classifier), std::move(options));
}

// ---- jobs

Result<ResolutionJob> Resolver::CreateJob(const ctx::Context& c, const CreateJobRequest& req) {
  const std::string name(text::TrimUnicodeSpace(req.Name));
  if (name.empty()) return Fail(ierr::New(ierr::ErrValidation, "解析作业 name 不能为空"));
  if (text::TrimUnicodeSpace(req.EntityType).empty())
    return Fail(ierr::New(ierr::ErrValidation, "解析作业 entity_type 不能为空"));
  if (req.Thresholds && !ValidThresholds(*req.Thresholds))
    return Fail(ierr::New(ierr::ErrInvalidRequest, "解析作业 thresholds 非法：须满足 0 < candidate < accept <= 1"));
  VT_CHECK(checkNameFree(c, db_, name, req.Name));

  // These keys are read back by effectiveAIEnable and jobThresholds, so a renamed key must change
  // there too. Thresholds are written only when requested; without them the run uses the
  // resolver's options.
  Json config{{"enable_ai", req.EnableAI}};
  if (req.Thresholds)
    config["thresholds"] = Json{{"accept", req.Thresholds->Accept}, {"candidate", req.Thresholds->Candidate}};
  ResolutionJob job{.Name = name, .Description = req.Description, .EntityType = req.EntityType,
                    .Config = fusion::ToJSON(config), .CreatedBy = req.CreatedBy};
  if (req.SourceIDs) job.SourceIDs = fusion::ToJSON(Json(*req.SourceIDs));
  if (auto st = db::Insert(c, db_, job); !st) {
    // A concurrent create that stored the name first.
    if (repository::IsDuplicateKey(st.error())) return Fail(duplicateName(req.Name));
    return Fail(st.error());
  }
  return job;
}

Result<ResolutionJob> Resolver::GetJob(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto job, db::First<ResolutionJob>(c, db_, "id = ?", {id}));
  if (!job) return Fail(ierr::New(ErrJobNotFound, fmt::format("解析作业 {} 不存在", id)));
  return std::move(*job);
}

Result<std::vector<ResolutionJob>> Resolver::ListJobs(const ctx::Context& c) {
  return db::Find<ResolutionJob>(c, db_, "", {}, {.order_by = "id DESC"});
}

Result<std::vector<EntityCluster>> Resolver::GetClusters(const ctx::Context& c, uint64_t job_id) {
  // Looks the job up first, so that an unknown ID answers 404 and not an empty list. GetPairs does
  // the same.
  VT_CHECK(GetJob(c, job_id));
  return db::Find<EntityCluster>(c, db_, "job_id = ?", {job_id}, {.order_by = "id ASC"});
}

Result<std::vector<ResolutionPair>> Resolver::GetPairs(const ctx::Context& c, uint64_t job_id,
                                                       const std::string& status) {
  VT_CHECK(GetJob(c, job_id));
  // The filter compares the stored status only. Pairs the model sent to review have the status
  // "ai_reviewed" and are not returned for "review".
  if (status.empty()) return db::Find<ResolutionPair>(c, db_, "job_id = ?", {job_id}, {.order_by = "id ASC"});
  return db::Find<ResolutionPair>(c, db_, "job_id = ? AND status = ?", {job_id, status}, {.order_by = "id ASC"});
}

// Most counters come from the job row as the last run stored them, while rejected pairs and
// clusters are counted from their tables at the time of the call.
Result<JobStats> Resolver::GetStats(const ctx::Context& c, uint64_t job_id) {
  VT_TRY(auto job, GetJob(c, job_id));
  JobStats s{.TotalCandidates = job.TotalCandidates, .MatchedPairs = job.MatchedPairs, .AutoMerged = job.AutoMerged,
             .PendingReview = job.PendingReview, .AIDecided = job.AIDecided};
  // The second arm is for pairs the model answered for: their status is "ai_reviewed", so a
  // rejection shows only in the decision.
  VT_TRY(s.Rejected, db::Count<ResolutionPair>(
                         c, db_, "job_id = ? AND (status = ? OR (status = ? AND decision = ?))",
                         {job_id, kStatusRejected, kStatusAIReviewed, kDecisionReject}));
  VT_TRY(s.Clusters, db::Count<EntityCluster>(c, db_, "job_id = ?", {job_id}));
  return s;
}

Result<int64_t> Resolver::FailInterruptedJobs(const ctx::Context& c, std::optional<Time> before) {
  return FailInterruptedJobs(c, instance::BegunBefore(before, "started_at"));
}

Result<int64_t> Resolver::FailInterruptedJobs(const ctx::Context& c, const instance::Filter& gone) {
  const Time now = db::detail::NowForWrite();
  // The values stand in the order of the placeholders, with "running" last. The text from And goes
  // at the end of the WHERE clause, so any value it needs has to follow these, and it must be
  // called before args is passed on.
  db::Args args{"failed", kRestartInterrupted, now, now, "running"};
  const std::string older = instance::And(gone, args);
  VT_TRY(auto res, db_.Exec(c,
                            std::string("UPDATE resolution_jobs SET status = ?, error = ?, finished_at = ?, updated_at = ? "
                                        "WHERE status = ?") +
                                older,
                            args));
  return res.rows_affected;
}

// Stores the end state of a run, provided the row still holds it. The closing context lets the
// write go through when the request has been cancelled. No row updated means the claim is lost,
// and the caller gets errClosed.
Status Resolver::finishJob(const ctx::Context& c, const ResolutionJob& claimed, ResolutionJob& job) {
  // Still this run's: not closed by a recovery pass and claimed by another
  // process since.
  VT_TRY(auto n, db::UpdateChanged(closing(c), db_, claimed, job, "status = ? AND owner = ? AND started_at = ?",
                                   {"running", claimed.Owner, claimed.StartedAt}));
  if (n == 0) return Fail(errClosed());
  return {};
}

// The outcome of the write is dropped on purpose: RunJob returns the original cause in any case,
// and a job that another run has claimed must not be marked failed by this one.
void Resolver::failJob(const ctx::Context& c, const ResolutionJob& claimed, ResolutionJob& job, const Error& cause) {
  job.Status = "failed";
  job.Error = ErrorText(cause);
  job.FinishedAt = db::detail::NowForWrite();
  (void)finishJob(c, claimed, job);
}

// Claims the job, clears earlier results, scores the candidates, stores the pairs, writes the
// clusters and then closes the job. The claim is a conditional update, and every later database
// write checks through stillOurs or finishJob that it still holds. A job that is already running
// gives ErrJobRunning; one that completed or failed can be run again. When the claim is lost on
// the way, the caller gets the stored row instead of an error.
Result<ResolutionJob> Resolver::RunJob(const ctx::Context& c, ResolutionJob job) {
  if (job.ID == 0) {
    VT_CHECK(checkNameFree(c, db_, job.Name, job.Name));
    // The claim below skips rows that are already "running", so a job handed in with that status
    // would be inserted and then refused.
    job.Status = "pending";
    VT_CHECK(db::Insert(c, db_, job));
  }
  const Time now = db::detail::NowForWrite();
  // Test and change are one statement: of two callers that start the same job at once, only one
  // finds a status other than "running", and the other updates no row.
  VT_TRY(auto claimed,
         db_.Exec(c, "UPDATE resolution_jobs SET status = ?, started_at = ?, error = ?, updated_at = ?, owner = ? "
                     "WHERE id = ? AND status <> ?",
                  {"running", now, "", now, owner_, job.ID, "running"}));
  if (claimed.rows_affected == 0) return Fail(ErrJobRunning);
  job.Status = "running";
  job.StartedAt = now;
  job.Error.clear();
  job.Owner = owner_;
  // A copy taken before the counters change. Its owner and start time are what stillOurs and
  // finishJob match on, and finishJob also passes it along as the state before the run.
  const ResolutionJob claimed_row = job;

  auto run = [&]() -> Status {
    // Results of an earlier run go first, or a second run would add its pairs and clusters to the
    // old ones. The claim is checked in the same transaction, so a run that has lost the job
    // deletes nothing.
    VT_CHECK(db_.Transaction(c, [&](db::Tx& tx) -> Status {
      VT_CHECK(stillOurs(c, tx, claimed_row));
      VT_CHECK(db::Delete<ResolutionPair>(c, tx, "job_id = ?", {job.ID}));
      VT_CHECK(db::Delete<EntityCluster>(c, tx, "job_id = ?", {job.ID}));
      return Status{};
    }));
    VT_TRY(auto candidates, collectCandidates(c, job));
    job.TotalCandidates = static_cast<int64_t>(candidates.size());
    resolvedPairs scored = resolveCandidates(c, job, candidates);
    for (auto& p : scored.pairs) p.JobID = job.ID;
    // Each chunk commits on its own: 2500 pairs go in as 1000, 1000 and 500. If a later chunk
    // fails, the earlier ones stay in the table until the next run of this job deletes them.
    for (size_t at = 0; at < scored.pairs.size(); at += kPairChunk) {
      std::vector<ResolutionPair> chunk(scored.pairs.begin() + static_cast<std::ptrdiff_t>(at),
                                        scored.pairs.begin() +
                                            static_cast<std::ptrdiff_t>(std::min(at + kPairChunk, scored.pairs.size())));
      VT_CHECK(db_.Transaction(c, [&](db::Tx& tx) -> Status {
        VT_CHECK(stillOurs(c, tx, claimed_row));
        return db::InsertMany(c, tx, chunk);
      }));
    }
    VT_CHECK(clusterAndWriteGraph(c, claimed_row, scored.pairs, candidates));
    // Copied to the job only once the clusters are written, and stored by finishJob together with
    // the final status.
    job.MatchedPairs = scored.matched;
    job.AutoMerged = scored.auto_merged;
    job.PendingReview = scored.pending_review;
    job.AIDecided = scored.model;
    return {};
  };
  // A run whose job was closed (or run again) meanwhile writes nothing
  // more and answers the job as stored.
  auto stored = [&]() -> Result<ResolutionJob> { return GetJob(closing(c), job.ID); };
  if (auto st = run(); !st) {
    if (Is(st.error(), errClosed())) return stored();
    failJob(c, claimed_row, job, st.error());
    return Fail(st.error());
  }
  job.Status = "completed";
  job.FinishedAt = db::detail::NowForWrite();
  if (auto st = finishJob(c, claimed_row, job); !st) {
    if (Is(st.error(), errClosed())) return stored();
    return Fail(st.error());
  }
  return job;
}

// ---- candidates and scoring

Result<std::vector<entityCandidate>> Resolver::collectCandidates(const ctx::Context& c, const ResolutionJob& job) {
  VT_TRY(auto rows, fusion::FindFusedEntities(
                        c, db_, {.EntityType = job.EntityType, .SchemaType = "node", .SourceIDs = sourceIDsOf(job)}));
  std::vector<entityCandidate> out;
  out.reserve(rows.size());
  for (const auto& e : rows) out.push_back(candidateOf(e));
  return out;
}

// The resolver's option wins: when it is on, a job with enable_ai false still uses the model. When
// it is off, the job's own flag decides, and a missing flag or one that is not a boolean counts as
// off.
bool Resolver::effectiveAIEnable(const ResolutionJob& job) const {
  if (options_.EnableAI) return true;
  auto cfg = jobConfig(job);
  if (!cfg) return false;
  auto it = cfg->find("enable_ai");
  return it != cfg->end() && it->is_boolean() && it->get<bool>();
}

// Takes the job's limits as a pair or not at all. A config with only accept 0.8 leaves candidate
// at 0, fails ValidThresholds and falls back to both limits of the options, so values from the two
// sources never mix.
Thresholds Resolver::jobThresholds(const ResolutionJob& job) const {
  if (auto cfg = jobConfig(job)) {
    auto it = cfg->find("thresholds");
    if (it != cfg->end() && it->is_object()) {
      Thresholds t;
      auto num = [&](const char* key, double& out) {
        auto v = it->find(key);
        if (v != it->end() && v->is_number()) out = v->get<double>();
      };
      num("accept", t.Accept);
      num("candidate", t.Candidate);
      if (ValidThresholds(t)) return t;
    }
  }
  return options_.Thresholds;
}

// Returns the reason text and passes the model's score out through the parameter, which is written
// only on success. A failed call and an answer that does not parse both come back as errors, which
// scorePair turns into a fallback.
Result<std::string> Resolver::aiDecide(const ctx::Context& c, double fuzzy, const entityCandidate& a,
                                       const entityCandidate& b, double& score) {
  auto answer = classifier_->GenerateText(c, buildAIPrompt(fuzzy, a, b), std::string(kModelTask));
  if (!answer) return Fail(ierr::New(ErrAIUnavailable, ErrAIUnavailable->Detail, answer.error()));
  auto verdict = parseAIDecision(*answer);
  if (!verdict) return Fail(Wrap("解析 AI 判定输出失败: ", verdict.error()));
  score = verdict->score;
  return fmt::format("ai: AI判定 {}（score={:.4f}, 依据={}）", verdict->same ? "同一实体" : "不同实体", verdict->score,
                     StorableText(verdict->reason, kModelTextMax));
}

// Tries the layers from the surest to the least sure and stops at the first that answers: equal
// identifiers, then the name rules, then fuzzy similarity, with the model asked only for middling
// scores. Blank identifiers are skipped, since two entities without one would otherwise match with
// a score of 1.
pairScore Resolver::scorePair(const ctx::Context& c, bool model_enabled, const entityCandidate& a,
                              const entityCandidate& b) {
  if ((!a.ExternalID.empty() && a.ExternalID == b.ExternalID) ||
      (!a.Fingerprint.empty() && a.Fingerprint == b.Fingerprint)) {
    const std::string& id = a.ExternalID.empty() ? a.Fingerprint : a.ExternalID;
    return {.score = 1.0, .layer = "deterministic", .reason = "deterministic: 唯一标识符完全一致（" + id + "）"};
  }
  const std::string na = NormalizeNameWith(a.Label, options_.SynonymMap);
  const std::string nb = NormalizeNameWith(b.Label, options_.SynonymMap);
  if (auto rule = ruleScore(na, nb); rule.hit) {
    pairScore out{.layer = "rule",
                  .reason = fmt::format("rule: 归一化规则命中（{} == {}）得分={:.2f}", text::Quote(na), text::Quote(nb),
                                        rule.score)};
    out.score = applyPropsBonus(out.reason, rule.score, a, b);
    return out;
  }
  const double f = CombinedSimilarity(na, nb);
  pairScore out{.layer = "fuzzy",
                .reason = fmt::format("fuzzy: 组合相似度(Levenshtein/JaroWinkler/Soundex/Dice)={:.4f}（归一化 {} vs {}）",
                                      f, text::Quote(na), text::Quote(nb))};
  // The lower limit is inclusive and the upper one is not: with 0.35 and 0.85, a similarity of
  // 0.35 is sent to the model and 0.85 is not. The band is tested on the plain similarity, before
  // applyPropsBonus.
  if (model_enabled && classifier_ && f >= options_.AIThresholdLow && f < options_.AIThresholdHigh) {
    out.model_tried = true;
    double score = 0;
    auto verdict = aiDecide(c, f, a, b, score);
    if (verdict) {
      // The model's score replaces the similarity and gets no bonus for matching properties.
      return {.score = score, .layer = "ai", .reason = std::move(*verdict), .model_tried = true, .model_decided = true};
    }
    // A failed model call does not fail the run. The pair keeps its fuzzy layer and score, and the
    // failure is noted in its reason.
    out.reason += "；ai: AI 层失败降级: " + StorableText(ErrorText(verdict.error()), kModelTextMax);
  }
  out.score = applyPropsBonus(out.reason, f, a, b);
  return out;
}

// Compares candidates only within their block, each two once: a block of 4 gives 6 pairs. The
// model switch and the limits are read once, so one run judges all its pairs alike. Rejected pairs
// are returned as well and get stored.
resolvedPairs Resolver::resolveCandidates(const ctx::Context& c, const ResolutionJob& job,
                                          const std::vector<entityCandidate>& candidates) {
  const bool enabled = effectiveAIEnable(job);
  const Thresholds t = jobThresholds(job);
  resolvedPairs out;
  for (const auto& [_, block] : buildCandidateBlocks(candidates)) {
    for (size_t i = 0; i < block.size(); ++i) {
      for (size_t j = i + 1; j < block.size(); ++j) {
        pairScore s = scorePair(c, enabled, *block[i], *block[j]);
        ResolutionPair p{.EntityAID = block[i]->ID, .EntityBID = block[j]->ID, .SimilarityScore = s.score,
                         .Decision = decisionFor(s.score, t), .Layer = std::move(s.layer),
                         .Reason = std::move(s.reason)};
        // A model that answered decides the pair's status; a failed call
        // leaves the status of the fuzzy decision.
        p.Status = s.model_decided ? std::string(kStatusAIReviewed) : statusForDecision(p.Decision);
        // Counted by decision, not status, so a merge the model decided is included here although
        // its status is "ai_reviewed".
        if (p.Decision == kDecisionMerge) ++out.auto_merged;
        if (p.Decision == kDecisionReview) ++out.pending_review;
        // Counts the pairs for which the model was asked, including those where the call failed
        // and the fuzzy score stood.
        if (s.model_tried) ++out.model;
        out.pairs.push_back(std::move(p));
      }
    }
  }
  // With 3 merges, 2 reviews and 5 rejections, matched is 5 while 10 pairs are returned.
  out.matched = out.auto_merged + out.pending_review;
  return out;
}

// ---- clusters

Status Resolver::clusterAndWriteGraph(const ctx::Context& c, const ResolutionJob& job,
                                      const std::vector<ResolutionPair>& pairs,
                                      const std::vector<entityCandidate>& candidates) {
  std::unordered_map<uint64_t, const entityCandidate*> index;
  for (const auto& cand : candidates) index.emplace(cand.ID, &cand);
  unionFind uf;
  std::vector<const ResolutionPair*> merged;
  for (const auto& p : pairs) {
    if (!p.MergedByRun()) continue;
    uf.unite(p.EntityAID, p.EntityBID);
    merged.push_back(&p);
  }
  const auto groups = uf.components();
  // The merged pairs' scores summed per group (by its root): both ends of
  // such a pair are always in one group.
  std::unordered_map<uint64_t, std::pair<double, int>> scores;
  // A second pass, because the root of a group can change while pairs are still being joined; sums
  // kept under an earlier root would be lost to the lookup below.
  for (const ResolutionPair* p : merged) {
    auto& [sum, n] = scores[uf.find(p->EntityAID)];
    sum += p->SimilarityScore;
    ++n;
  }
  for (const auto& group : groups) {
    const entityCandidate* rep = pickRepresentative(group, index);
    if (!rep) continue;
    const std::string node_id = representativeNodeID(job.EntityType, rep->ExternalID, rep->Fingerprint, rep->ID);
    Json props = Json::object();
    // The first member in group order that has a key supplies its value; later members only add
    // keys that are still missing.
    for (uint64_t id : group) {
      auto it = index.find(id);
      if (it == index.end() || !it->second->Properties.is_object()) continue;
      for (const auto& [key, v] : it->second->Properties.items())
        if (!props.contains(key)) props[key] = v;
    }
    // Overwrites an entity_ids value copied from a member, so that the node lists this group.
    // RepointMergedDuplicateNodes later reads this property.
    if (!props.empty()) props["entity_ids"] = Json(group);
    // A node made from its members carries every member's classification,
    // so only a reader of all of them sees it (and its label, properties
    // and member IDs); none when no member has one.
    std::vector<std::string> classes;
    for (uint64_t id : group) {
      auto it = index.find(id);
      if (it == index.end()) continue;
      classes.insert(classes.end(), it->second->Classifications.begin(), it->second->Classifications.end());
    }
    // Must follow the merge of properties, which may have copied the classification of a single
    // member; this call replaces or removes it.
    CarryClassifications(props, classes);
    graph::GraphNode node{.ID = node_id, .Type = job.EntityType, .Label = rep->Label, .Properties = std::move(props)};

    // Any member leads to the root the sums are stored under. Merges scored 0.92 and 0.96 in one
    // group give a cluster score of 1.88 / 2 = 0.94.
    const auto [sum, n] = scores[uf.find(group.front())];
    EntityCluster cluster{.JobID = job.ID, .EntityIDs = fusion::ToJSON(Json(group)), .RepresentativeID = node_id,
                          .SimilarityScore = n > 0 ? sum / n : 0, .CreatedBy = job.CreatedBy};
    // The node, the members' link to it and the cluster row are written
    // while the job row holds this run.
    VT_CHECK(db_.Transaction(c, [&](db::Tx& tx) -> Status {
      // Checked again for every group, so a run that loses its job between two groups stops before
      // it writes the next node.
      VT_CHECK(stillOurs(c, tx, job));
      if (auto st = graph_->UpsertNode(c, std::move(node)); !st)
        return Fail(Wrap("写代表节点 " + node_id + ": ", st.error()));
      for (uint64_t id : group) {
        // A member that cannot be linked fails the transaction, so the cluster row is stored only
        // when all members point to the node.
        if (auto st = fusion::SetFusedEntityResolution(c, tx, id, node_id, "resolved"); !st)
          return Fail(Wrap(fmt::format("回填融合实体 {}: ", id), st.error()));
      }
      return db::Insert(c, tx, cluster);
    }));
  }
  return {};
}

}  // namespace vantri::brennic::resolution
