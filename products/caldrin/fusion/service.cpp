/*
 * Resolves duplicate objects of one type into clusters and writes one surviving record per
 * cluster, either back onto the winning object or into an output dataset. A project holds the
 * rules; RunProject reserves its single running slot in the database, then does the work in a task
 * or inline. The work flows from query rows to members, scored pairs, optional LLM verdicts,
 * stored match rows and finally golden records. Reviewers then settle the candidate clusters, and
 * their decisions feed back, because later runs skip pairs that were already merged or rejected.
 * The run row ties the steps together: results are stored and a run is closed only while its
 * status is still "running".
 */
#include "products/caldrin/fusion/service.h"

#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/instance/instance.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/fusion/review.h"
#include "products/caldrin/fusion/survivorship.h"

namespace vantri::caldrin::fusion {

namespace {

// The cause is attached only when there is one, so callers may pass a null error, as runWork does
// when a row is absent and no query has failed.
Error internal(std::string detail, const Error& cause = nullptr) {
  if (!cause) return ierr::NewInternalServerError(std::move(detail));
  return ierr::NewInternalServerError(std::move(detail), {cause});
}

// Returns an owned copy, so the result may outlive the view it was cut from.
std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The three states of a match row here: a run writes "candidate", or "rejected" for a pair the LLM
// turned down, and decide moves candidates to "merged" or "rejected".
bool validStatus(const std::string& s) { return s == "candidate" || s == "merged" || s == "rejected"; }

// Rounds a non-negative score to three decimals, halves upwards: 0.87654 becomes 876.54, then
// 877.04 after adding 0.5, is cut to 877 and returned as 0.877.
double round3(double v) {
  // Magnitudes whose thousandfold overflows carry no decimals to round.
  const double scaled = v * 1000;
  if (!std::isfinite(scaled)) return v;
  return std::trunc(scaled + 0.5) / 1000;
}

// The smaller id goes first, so a pair has one key whichever way round it is met: ("b", "a") and
// ("a", "b") both give "a:b". Building and looking up exclusions must both go through here.
std::string excludedKey(const std::string& x, const std::string& y) { return x < y ? x + ":" + y : y + ":" + x; }

}  // namespace

// For project id "1a2b3c4d-..." and i = 3 the result is "clu-1a2b3c4d-03". The key carries no run
// id, so each run of a project produces the same keys again; queries on a cluster must filter by
// run_id too.
std::string clusterKey(std::string_view prefix, const std::string& project_id, size_t i) {
  return fmt::format("{}-{}-{:02d}", prefix, text::FirstCodePoints(project_id, 8), i);
}

// The task manager, both writers and the access check start out null, and each has a fallback:
// runs execute inside the call, golden records are counted but not written, and authorize lets
// every caller pass.
Service::Service(db::Database db, std::shared_ptr<ObjectReader> objects, std::shared_ptr<QueryExec> query,
                 std::shared_ptr<llm::LLMService> llm, log::Logger logger)
    : db_(std::move(db)),
      objects_(std::move(objects)),
      query_(std::move(query)),
      llm_(std::move(llm)),
      logger_(std::move(logger)) {}

// The service has to be owned by a shared_ptr: RunProject hands its task a weak_from_this()
// pointer, which would be empty for an object created on the stack, and every submitted run would
// then fail.
std::shared_ptr<Service> NewService(db::Database db, std::shared_ptr<ObjectReader> objects,
                                    std::shared_ptr<QueryExec> query, std::shared_ptr<llm::LLMService> llm,
                                    log::Logger logger) {
  return std::make_shared<Service>(std::move(db), std::move(objects), std::move(query), std::move(llm),
                                   std::move(logger));
}

// This and the next three setters assign without a lock and return the service for chaining. Call
// them during set-up, before other threads use the service.
Service& Service::WithTaskManager(std::shared_ptr<task::Manager> m) {
  tasks_ = std::move(m);
  return *this;
}
Service& Service::WithEditWriter(std::shared_ptr<EditWriter> w) {
  edits_ = std::move(w);
  return *this;
}
Service& Service::WithDatasetWriter(std::shared_ptr<DatasetWriter> w) {
  datasets_ = std::move(w);
  return *this;
}
Service& Service::WithAccess(std::shared_ptr<Access> a) {
  access_ = std::move(a);
  return *this;
}

// Checks read permission first, then whatever the output mode adds: the dataset right for
// materialize, write permission for in-place edits. An empty output_mode asks for read alone,
// which is how callers that start no output use it.
Status Service::authorize(const ctx::Context& c, const std::string& object_type, std::string_view output_mode,
                          const std::string& dataset_id) {
  if (!access_) return {};
  const Actor actor = access_->Current(c);
  const std::string read = "ontology:" + object_type + ":read";
  VT_TRY(bool can_read, access_->Allowed(c, actor, read));
  if (!can_read) return Fail(ierr::New(ierr::ErrAuthorization, "无对象读取权限（" + read + "）"));
  if (output_mode == kModeMaterialize) return access_->AuthorizeOutputDataset(c, actor, dataset_id);
  if (output_mode != kModeInPlaceEdit) return {};
  const std::string write = "ontology:" + object_type + ":write";
  VT_TRY(bool can_write, access_->Allowed(c, actor, write));
  if (!can_write) return Fail(ierr::New(ierr::ErrAuthorization, "无对象写入权限（" + write + "）"));
  return {};
}

// ---- projects

Result<FusionProject> Service::CreateProject(const ctx::Context& c, const ProjectInput& in) {
  const std::string name = trimmed(in.name);
  const std::string object_type = trimmed(in.object_type);
  if (name.empty()) return Fail(ierr::New(ierr::ErrValidation, "项目 name 不能为空"));
  if (object_type.empty()) return Fail(ierr::New(ierr::ErrValidation, "项目 object_type 不能为空"));
  // The parsed configurations are dropped here; parsing only proves them valid. The raw input is
  // stored, and runWork parses it again for each run.
  VT_CHECK(ParseRuleConfig(in.rule_config));
  VT_CHECK(ParseSurvivorship(in.survivorship));
  // A blank mode means in-place edit, so the authorize call below then also demands write
  // permission on the object type.
  std::string mode = trimmed(in.output_mode);
  if (mode.empty()) mode = kModeInPlaceEdit;
  VT_CHECK(checkOutputMode(mode, in.output_dataset_id));
  VT_CHECK(authorize(c, object_type, mode, trimmed(in.output_dataset_id)));

  FusionProject p;
  p.ID = util::NewUUID();
  p.Name = name;
  p.ObjectType = object_type;
  p.RuleConfig = in.rule_config;
  p.Survivorship = in.survivorship;
  p.OutputMode = mode;
  p.OutputDatasetID = trimmed(in.output_dataset_id);
  // Only an explicit 0 disables the project; a missing value and any other number store 1, the one
  // value that RunProject accepts.
  p.Enabled = in.enabled && *in.enabled == 0 ? 0 : 1;
  if (auto st = db::Insert(c, db_, p); !st) return Fail(internal("创建 Fusion 项目失败", st.error()));
  return p;
}

// A partial update: blank strings, empty configurations and an absent enabled flag leave the
// stored value alone. Rights are checked twice, first for reading the type the project has now and
// later for the type, mode and dataset it would end up with.
Result<FusionProject> Service::UpdateProject(const ctx::Context& c, const std::string& id, const ProjectInput& in) {
  VT_TRY(FusionProject p, GetProject(c, id));
  VT_CHECK(authorize(c, p.ObjectType, ""));
  // Starting with updated_at keeps the SET list from being empty when the input changes nothing.
  // Each further entry in sets needs its value pushed to args at the same time, because the
  // placeholders bind by position.
  std::vector<std::string> sets{"updated_at = ?"};
  db::Args args{text::Now()};
  if (auto name = trimmed(in.name); !name.empty()) {
    sets.push_back("name = ?");
    args.push_back(name);
  }
  std::string object_type = p.ObjectType;
  if (auto t = trimmed(in.object_type); !t.empty()) {
    object_type = t;
    sets.push_back("object_type = ?");
    args.push_back(t);
  }
  if (!in.rule_config.Empty()) {
    VT_CHECK(ParseRuleConfig(in.rule_config));
    sets.push_back("rule_config = ?");
    args.push_back(in.rule_config.Raw());
  }
  if (!in.survivorship.Empty()) {
    VT_CHECK(ParseSurvivorship(in.survivorship));
    sets.push_back("survivorship = ?");
    args.push_back(in.survivorship.Raw());
  }
  std::string mode = p.OutputMode;
  std::string dataset_id = p.OutputDatasetID;
  if (auto m = trimmed(in.output_mode); !m.empty()) {
    // A dataset id left out is checked as stored but not written back: a
    // change of it made meanwhile stays (an update never empties it).
    std::string ds = trimmed(in.output_dataset_id);
    const bool named = !ds.empty();
    if (!named) ds = p.OutputDatasetID;
    VT_CHECK(checkOutputMode(m, ds));
    mode = m;
    dataset_id = ds;
    sets.push_back("output_mode = ?");
    args.push_back(m);
    if (named) {
      sets.push_back("output_dataset_id = ?");
      args.push_back(ds);
    }
  } else if (auto ds = trimmed(in.output_dataset_id); !ds.empty()) {
    dataset_id = ds;
    sets.push_back("output_dataset_id = ?");
    args.push_back(ds);
  }
  if (in.enabled) {
    sets.push_back("enabled = ?");
    // Any non-zero number is stored as 1, since RunProject compares the flag with exactly 1.
    args.push_back(int64_t{*in.enabled != 0 ? 1 : 0});
  }
  // The project as it will be needs the caller's rights.
  VT_CHECK(authorize(c, object_type, mode, dataset_id));
  // The id binds to the WHERE placeholder and must therefore be the last argument, after all the
  // SET values.
  args.push_back(id);
  if (auto st = db_.Exec(c, "UPDATE cf_projects SET " + text::Join(sets, ", ") + " WHERE id = ?", args); !st)
    return Fail(internal("更新 Fusion 项目失败", st.error()));
  return GetProject(c, id);
}

// Keeps a failed query apart from a missing row: the first is an internal error, the second a
// not-found error. The other methods rely on this to reject unknown project ids before they do
// anything else.
Result<FusionProject> Service::GetProject(const ctx::Context& c, const std::string& id) {
  auto p = db::First<FusionProject>(c, db_, "id = ?", {id});
  if (!p) return Fail(internal("查询 Fusion 项目失败", p.error()));
  if (!*p) return Fail(ierr::NewNotFoundError("Fusion 项目不存在: " + id));
  return std::move(**p);
}

Result<std::vector<FusionProject>> Service::ListProjects(const ctx::Context& c) {
  // The id breaks ties between projects with equal creation times, so the order stays the same
  // from call to call.
  auto list = db::Find<FusionProject>(c, db_, "", {}, {.order_by = "created_at DESC, id"});
  if (!list) return Fail(internal("查询 Fusion 项目列表失败", list.error()));
  return std::move(*list);
}

Status Service::DeleteProject(const ctx::Context& c, const std::string& id) {
  // Loading the project first gives an unknown id a not-found error; the deletes below would
  // accept it silently, as they do not treat zero rows as a failure.
  VT_TRY(FusionProject p, GetProject(c, id));
  VT_CHECK(authorize(c, p.ObjectType, ""));
  return db_.Transaction(c, [&](db::Tx& tx) -> Status {
    // Runs first: a run that stores its rows holds its run row, so these
    // deletes wait for its commit and then take its rows too.
    if (auto n = db::Delete<FusionMergeRun>(c, tx, "project_id = ?", {id}); !n)
      return Fail(internal("删除 Fusion 运行记录失败", n.error()));
    if (auto n = db::Delete<FusionMatch>(c, tx, "project_id = ?", {id}); !n)
      return Fail(internal("删除 Fusion 匹配记录失败", n.error()));
    if (auto n = db::Delete<FusionProject>(c, tx, "id = ?", {id}); !n)
      return Fail(internal("删除 Fusion 项目失败", n.error()));
    return {};
  });
}

// ---- runs

Result<FusionMergeRun> Service::RunProject(const ctx::Context& c, const std::string& id) {
  VT_TRY(FusionProject p, GetProject(c, id));
  if (p.Enabled != 1) return Fail(ierr::NewInvalidRequestError("Fusion 项目已停用，无法运行: " + id));
  VT_CHECK(authorize(c, p.ObjectType, p.OutputMode, p.OutputDatasetID));
  // The actor is fixed now, while the caller's context is at hand; the task later runs with a
  // context of its own. Without an Access the user id comes straight from the context and IsAdmin
  // stays false.
  const Actor actor = access_ ? access_->Current(c) : Actor{c.StringValue(ctx::kUserID)};

  FusionMergeRun run;
  run.ID = util::NewUUID();
  run.ProjectID = id;
  run.Status = "running";
  run.Owner = owner_;
  // One run at a time per project, on every instance of the database: the
  // count and the insert hold the project's row, so a second start (here
  // or on another instance) counts this run once it is stored.
  auto started = db_.Transaction(c, [&](db::Tx& tx) -> Status {
    if (auto st = db::LockRow(c, tx, "cf_projects", id); !st) return Fail(internal("查询在途 Fusion 运行失败", st.error()));
    auto running = db::Count<FusionMergeRun>(c, tx, "project_id = ? AND status = ?", {id, std::string("running")});
    if (!running) return Fail(internal("查询在途 Fusion 运行失败", running.error()));
    if (*running > 0)
      return Fail(ierr::New(ierr::ErrDuplicateEntry,
                            fmt::format("项目 {} 已有运行中的消解任务，请等待完成后再触发（409）", id)));
    if (auto st = db::Insert(c, tx, run); !st) return Fail(internal("创建 Fusion 运行记录失败", st.error()));
    return {};
  });
  if (!started) {
    // Errors that AsQuendel recognises are passed on unchanged, so that their own code and text
    // reach the caller; anything else is wrapped as an internal error.
    if (ierr::AsQuendel(started.error())) return Fail(started.error());
    return Fail(internal("创建 Fusion 运行记录失败", started.error()));
  }

  // Inline mode: the caller waits for the whole run and gets its final record, or the error after
  // runProjectInternal has tried to mark the row "failed".
  if (!tasks_) {
    auto out = runProjectInternal(c, id, run.ID, actor);
    if (out.err) return Fail(out.err);
    return out.run;
  }
  // A weak pointer keeps a queued task from prolonging the service's life. Once the task starts,
  // lock() holds the service until the run ends; if the service is already gone, the task fails
  // without touching it.
  std::weak_ptr<Service> self = weak_from_this();
  const std::string run_id = run.ID;
  auto runner = [self, id, run_id, actor](const ctx::Context& tc, const task::Task&,
                                          const task::ReportFunc& report) -> Result<std::optional<Json>> {
    auto svc = self.lock();
    if (!svc) return Fail(NewError("fusion service stopped"));
    report(0.1, "读取对象数据");
    auto out = svc->runProjectInternal(tc, id, run_id, actor);
    if (out.err) return Fail(out.err);
    report(1.0, "消解完成");
    return std::optional<Json>(ToJson(out.run));
  };
  auto submitted =
      tasks_->Submit(c, std::string(kRunTask), Json{{"project_id", id}, {"run_id", run.ID}}, "system", runner);
  if (!submitted) {
    // No task will ever close this row, so it is closed here; left "running", it would make the
    // count above refuse the project's next start. Cancellation is stripped so the write still
    // happens when the caller has gone away.
    run.Status = "failed";
    run.Error = "任务提交失败: " + ErrorText(submitted.error());
    run.FinishedAt = text::Now();
    (void)finishRun(c.WithoutCancel(), run);
    return Fail(internal("提交 Fusion 运行任务失败", submitted.error()));
  }
  return run;
}

// The outcome of a run still "running": a run whose project was deleted
// (its runs with it) or that start-up closed is not written again.
Status Service::finishRun(const ctx::Context& c, const FusionMergeRun& run) {
  // The status condition makes this a compare-and-set: whoever closes the run first wins, and a
  // later attempt matches zero rows and gets a not-found error. Only the five listed columns are
  // written.
  VT_TRY(auto n, db::UpdateFields(c, db_, run, {"status", "error", "finished_at", "clusters", "merged"},
                                  "status = 'running'"));
  if (n == 0) return Fail(ierr::NewNotFoundError("Fusion 运行 " + run.ID + " 已不在运行中"));
  return {};
}

// Wraps runWork so that an error or a standard exception ends in an attempt to close the run row.
// On failure, err is set in every case, while run stays empty if the row cannot be read or no
// longer exists.
Service::runOutcome Service::runProjectInternal(const ctx::Context& c, const std::string& project_id,
                                                const std::string& run_id, const Actor& actor) {
  Result<FusionMergeRun> done = Fail(NewError("fusion run did not end"));
  try {
    done = runWork(c, project_id, run_id, actor);
  } catch (const std::exception& e) {
    done = Fail(NewError(std::string("Fusion 运行异常: ") + e.what()));
  }
  if (done) return {*done, nullptr};
  runOutcome out{{}, done.error()};
  // Recorded also when the run was cancelled: a row left "running" would
  // refuse every later run of the project.
  const ctx::Context rc = c.WithoutCancel();
  auto stored = db::First<FusionMergeRun>(rc, db_, "id = ?", {run_id});
  if (stored && *stored) {
    out.run = **stored;
    out.run.Status = "failed";
    // Keeps the stored message to at most 2000 code points; the error returned to the caller is
    // not shortened.
    out.run.Error = std::string(text::FirstCodePoints(ErrorText(done.error()), 2000));
    out.run.FinishedAt = text::Now();
    if (auto st = finishRun(rc, out.run); !st)
      logger_.Warn(c, "Fusion 运行失败状态保存失败", {{"run_id", run_id}, {"error", ErrorText(st.error())}});
  }
  return out;
}

// Collects the pairs that must not be scored again, because they shared a cluster that was merged
// or rejected. It takes a session so that runWork can call it on the plain database first and
// again inside its transaction.
Result<std::set<std::string>> Service::excludedPairs(const ctx::Context& c, const db::Session& s,
                                                     const std::string& project_id) {
  auto decided = db::Find<FusionMatch>(c, s, "project_id = ? AND status IN ?",
                                       {project_id, db::List{std::string("merged"), std::string("rejected")}});
  if (!decided) return Fail(internal("查询历史终态匹配失败", decided.error()));
  // Grouped by run and key: equal keys of different runs are different groups.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups;
  for (const auto& m : *decided) groups[{m.RunID, m.ClusterKey}].push_back(m.MemberObjectID);
  std::set<std::string> out;
  // Every two members of a group form a pair: a decided cluster of A, B and C excludes A:B, A:C
  // and B:C. A group with one member adds nothing.
  for (const auto& [key, ids] : groups)
    for (size_t i = 0; i < ids.size(); ++i)
      for (size_t j = i + 1; j < ids.size(); ++j) out.insert(excludedKey(ids[i], ids[j]));
  return out;
}

// Does the run in three stages: read and score without a transaction, store the matches in one,
// then write golden records after the commit. The slow query and LLM calls therefore hold no row
// locks, which is why the run's status and the exclusions are checked again before storing.
Result<FusionMergeRun> Service::runWork(const ctx::Context& c, const std::string& project_id, const std::string& run_id,
                                        const Actor& actor) {
  VT_TRY(FusionProject p, GetProject(c, project_id));
  VT_TRY(RuleConfig rules, ParseRuleConfig(p.RuleConfig));
  VT_TRY(SurvivorshipConfig surv, ParseSurvivorship(p.Survivorship));
  if (!query_ || !objects_) return Fail(internal("Fusion 查询执行器未注入（QueryExec）"));
  VT_TRY(uint64_t type_id, objects_->ResolveObjectTypeID(c, p.ObjectType));
  VT_TRY(ObjectTypeInfo type, objects_->GetObjectType(c, type_id));

  auto rows = query_->QueryObjectRows(c, type_id, collectQueryFields(type), actor);
  if (!rows) return Fail(ierr::New(ierr::ErrSQLExecution, "读取消解对象数据失败: " + p.ObjectType, rows.error()));
  // Exactly kRowCap rows also raise the warning, since a full read cannot show whether more rows
  // existed.
  if (rows->Rows.size() >= kRowCap)
    logger_.Warn(c, "Fusion 读取对象数据达到行数上限，超出部分未参与消解",
                 {{"object_type", p.ObjectType}, {"project", p.ID}, {"limit", kRowCap}});
  // Buckets hold pointers into this vector and pairs hold indexes into it, so it must not be
  // resized or reordered while the run lasts.
  const std::vector<member> members = buildMembers(rows->Columns, rows->Rows, rules, type.PkColumn);
  VT_TRY(auto excluded, excludedPairs(c, db_, project_id));

  std::vector<pairScore> pairs, review;
  const bool reviewing = rules.llm_enabled && llm_;
  for (const auto& bucket : bucketByKey(members, rules)) {
    // Only members of the same bucket are compared, each pair once: 4 members give 6 comparisons.
    // Writing i + 1 < size() rather than i < size() - 1 avoids unsigned wrap-around for an empty
    // bucket.
    for (size_t i = 0; i + 1 < bucket.size(); ++i) {
      for (size_t j = i + 1; j < bucket.size(); ++j) {
        const member& a = *bucket[i];
        const member& b = *bucket[j];
        if (!excluded.empty() && excluded.contains(excludedKey(a.objectID, b.objectID))) continue;
        auto s = scorePair(a, b, rules);
        // Both limits are inclusive. With a match threshold of 0.7 and a confirm score of 0.9, a
        // pair at 0.65 is dropped, one at 0.7 is kept by rule alone, and one at 0.9 also goes to
        // the LLM.
        if (!s.counts || s.score < rules.match_threshold) continue;
        // The lower index goes first, so that pairKey finds the verdict for this pair whichever
        // order the bucket had.
        pairScore ps{std::min(a.idx, b.idx), std::max(a.idx, b.idx), s.score, "rule"};
        pairs.push_back(ps);
        if (reviewing && s.score >= rules.llm_confirm_score) review.push_back(ps);
      }
    }
  }

  std::vector<pairScore> rejected;
  bool ai_used = false;
  if (!review.empty()) {
    auto verdicts = llmBatchReview(c, *llm_, review, members);
    // A failed or empty review is not an error for the run: pairs stays as it is, with rule scores
    // and "rule" as the matcher.
    if (!verdicts) {
      logger_.Warn(c, "Fusion LLM 批量复核失败，降级按规则分", {{"error", ErrorText(verdicts.error())}});
    } else if (!verdicts->empty()) {
      std::vector<pairScore> kept;
      for (auto& ps : pairs) {
        // A pair without a verdict keeps its rule score. A "same" verdict replaces the score with
        // the LLM's, and any other verdict moves the pair to rejected, so it no longer links its
        // two members.
        auto v = verdicts->find(pairKey(ps.a, ps.b));
        if (v == verdicts->end()) {
          kept.push_back(ps);
        } else if (v->second.same) {
          kept.push_back({ps.a, ps.b, v->second.score, "llm"});
        } else {
          rejected.push_back({ps.a, ps.b, 0, "llm"});
        }
      }
      pairs = std::move(kept);
      ai_used = true;
    }
  }

  std::vector<clusterPair> clusters;
  auto stored = db_.Transaction(c, [&](db::Tx& tx) -> Status {
    // The run row, held to the commit: a project deleted or a run ended
    // meanwhile gets no rows.
    auto held = tx.Query(c, std::string("SELECT status FROM cf_merge_runs WHERE id = ?") +
                                (tx.GetDialect() == db::Dialect::SQLite ? "" : " FOR UPDATE"),
                         {run_id});
    if (!held) return Fail(internal("查询 Fusion 运行记录失败", held.error()));
    if (held->empty() || db::ToText((*held)[0][0]).value_or("") != "running")
      return Fail(internal("Fusion 运行记录已删除或已结束，结果未写入"));
    // Undecided clusters of the project's earlier runs give way to this run's results; merged and
    // rejected rows stay, as excludedPairs reads them.
    if (auto n = db::Delete<FusionMatch>(c, tx, "project_id = ? AND status = ?", {p.ID, std::string("candidate")}); !n)
      return Fail(internal("清理历史匹配记录失败", n.error()));
    // Decisions made while the run scored keep their pairs out as well.
    VT_TRY(auto now_excluded, excludedPairs(c, tx, p.ID));
    // Equal sets mean that nothing was decided in the meantime, as the pairs were already filtered
    // against the first set while scoring.
    if (now_excluded != excluded) {
      auto decided = [&](const pairScore& ps) {
        return now_excluded.contains(excludedKey(members[static_cast<size_t>(ps.a)].objectID,
                                                 members[static_cast<size_t>(ps.b)].objectID));
      };
      std::erase_if(pairs, decided);
      std::erase_if(rejected, decided);
    }
    // Clustering has to follow the filter above, so that a pair decided during scoring cannot join
    // two members. The result lives outside the lambda because the golden records need it after
    // the commit.
    clusters = clusterPairs(pairs);
    auto row = [&](const member& m, const std::string& key, double score, const std::string& by, const char* status) {
      FusionMatch r;
      r.ID = util::NewUUID();
      r.ProjectID = p.ID;
      r.RunID = run_id;
      r.ClusterKey = key;
      r.MemberObjectID = m.objectID;
      r.MemberPK = m.pk;
      r.SourceRef = m.sourceRef;
      r.Score = score;
      r.MatchedBy = by;
      r.Status = status;
      return r;
    };
    for (size_t i = 0; i < clusters.size(); ++i) {
      const std::string key = clusterKey("clu", p.ID, i);
      for (int idx : clusters[i].members) {
        auto r =
            row(members[static_cast<size_t>(idx)], key, round3(clusters[i].score), clusters[i].matchedBy, "candidate");
        if (auto st = db::Insert(c, tx, r); !st) return Fail(internal("写入 Fusion 匹配记录失败", st.error()));
      }
    }
    // Each rejected pair gets a key of its own and two rows. In later runs excludedPairs rebuilds
    // exactly that one pair from them, so the LLM is not asked about it again; one shared key
    // would exclude unrelated pairs too.
    for (size_t i = 0; i < rejected.size(); ++i) {
      const std::string key = clusterKey("rej", p.ID, i);
      for (int idx : {rejected[i].a, rejected[i].b}) {
        auto r = row(members[static_cast<size_t>(idx)], key, 0, "llm", "rejected");
        if (auto st = db::Insert(c, tx, r); !st) return Fail(internal("写入 Fusion 拒绝记录失败", st.error()));
      }
    }
    return {};
  });
  VT_CHECK(stored);

  int64_t merged = 0;
  // The match rows are committed by now, so a failing writer turns the run "failed" but leaves its
  // candidates in place for review. Golden records are written here, for clusters still awaiting
  // review; decide changes match rows only.
  if (!clusters.empty()) {
    VT_TRY(merged, applySurvivorship(c, p, type_id, rules, surv, clusters, members));
  }

  // Reads the full stored row again so that the returned record carries its stored columns, then
  // sets the outcome fields that finishRun saves.
  auto loaded = db::First<FusionMergeRun>(c, db_, "id = ?", {run_id});
  if (!loaded || !*loaded) return Fail(internal("查询 Fusion 运行记录失败", loaded ? Error(nullptr) : loaded.error()));
  FusionMergeRun run = **loaded;
  run.Status = "success";
  run.Clusters = static_cast<int64_t>(clusters.size());
  run.Merged = merged;
  run.FinishedAt = text::Now();
  if (auto st = finishRun(c, run); !st) return Fail(internal("保存 Fusion 运行结果失败", st.error()));
  logger_.Info(c, "Fusion 运行完成",
               {{"run_id", run.ID},
                {"project", p.ID},
                {"candidates", pairs.size()},
                {"clusters", clusters.size()},
                {"merged", merged},
                {"ai_used", ai_used}});
  return run;
}

// Picks one winner with its surviving values per cluster and passes them to the writer of the
// project's mode. On success it returns the number of clusters, not of members: clusters of 3 and
// 2 objects give 2.
Result<int64_t> Service::applySurvivorship(const ctx::Context& c, const FusionProject& p, uint64_t object_type_id,
                                           const RuleConfig& rules, const SurvivorshipConfig& surv,
                                           const std::vector<clusterPair>& clusters,
                                           const std::vector<member>& members) {
  std::vector<goldenRecord> golden;
  for (const auto& cl : clusters) {
    std::vector<const member*> ms;
    for (int idx : cl.members) ms.push_back(&members[static_cast<size_t>(idx)]);
    auto [winner, values] = selectWinner(ms, rules, surv);
    // Entries point into members and clusters, which the caller keeps alive. The order follows
    // clusters, so index i yields the same cluster key here as in the stored match rows.
    golden.push_back({winner, std::move(values), &cl});
  }
  if (p.OutputMode == kModeMaterialize) {
    // A missing writer is logged and skipped, not treated as an error; the run still succeeds and
    // its merged count includes records that were written nowhere.
    if (!datasets_) {
      logger_.Warn(c, "Fusion materialize 输出器未注入，跳过写数据集", {{"project", p.ID}});
      return static_cast<int64_t>(golden.size());
    }
    std::vector<std::string> columns{"cluster_key", "object_id", "source_ref"};
    for (const auto& f : rules.fields) columns.push_back(f.name);
    std::vector<std::vector<Json>> rows;
    for (size_t i = 0; i < golden.size(); ++i) {
      std::vector<Json> row{clusterKey("clu", p.ID, i), golden[i].winner->objectID, golden[i].winner->sourceRef};
      // Cells must follow the order of columns. Indexing the map adds a default value for a field
      // the winner lacks, which keeps every row as long as the header.
      for (const auto& f : rules.fields) row.push_back(golden[i].values[f.name]);
      rows.push_back(std::move(row));
    }
    if (auto st = datasets_->WriteDataset(c, p.OutputDatasetID, columns, rows); !st)
      return Fail(internal("写入输出数据集失败", st.error()));
  } else {
    if (!edits_) {
      logger_.Warn(c, "Fusion in_place_edit 输出器未注入，跳过写回", {{"project", p.ID}});
      return static_cast<int64_t>(golden.size());
    }
    // The dataset above is written in one call, but these edits go out one object at a time: if
    // the third fails, the first two have already been handed over. Only winners are changed, not
    // the other members of a cluster.
    for (const auto& g : golden) {
      if (auto st = edits_->ModifyAttributes(c, object_type_id, g.winner->objectID, g.values); !st)
        return Fail(internal("编辑态写回 winner " + g.winner->objectID + " 失败", st.error()));
    }
  }
  return static_cast<int64_t>(golden.size());
}

Result<std::vector<FusionMergeRun>> Service::ListRuns(const ctx::Context& c, const std::string& project_id,
                                                      int64_t limit) {
  // Out-of-range limits fall back to 20 rather than to the nearest bound, so both 0 and 100 give
  // 20 rows while 50 is kept.
  if (limit < 1 || limit > 50) limit = 20;
  auto list = db::Find<FusionMergeRun>(c, db_, "project_id = ?", {project_id},
                                       {.order_by = "created_at DESC, id", .limit = limit});
  if (!list) return Fail(internal("查询 Fusion 运行记录失败", list.error()));
  return std::move(*list);
}

Result<int64_t> Service::FailInterruptedRuns(const ctx::Context& c, std::optional<Time> before) {
  return FailInterruptedRuns(c, instance::BegunBefore(before, "created_at"));
}

Result<int64_t> Service::FailInterruptedRuns(const ctx::Context& c, const instance::Filter& gone) {
  db::Args args{std::string("failed"), std::string("服务重启中断"), text::Now(), std::string("running")};
  // The four values above bind to the placeholders in the text below, in that order. The filter's
  // condition follows them, so whatever And adds to args has to come after these four.
  const std::string older = instance::And(gone, args);
  VT_TRY(auto res, db_.Exec(c,
                            std::string("UPDATE cf_merge_runs SET status = ?, error = ?, finished_at = ? WHERE status = ?") +
                                older,
                            args));
  return res.rows_affected;
}

// ---- review

Result<std::vector<FusionMatch>> Service::ListMatches(const ctx::Context& c, const std::string& project_id,
                                                      const std::string& status) {
  // An empty status lists all states; an unknown one is refused before any query, so a typo is not
  // mistaken for an empty result.
  if (!status.empty() && !validStatus(status))
    return Fail(ierr::NewInvalidRequestError("非法 status: " + status + "（candidate|merged|rejected）"));
  VT_TRY(FusionProject p, GetProject(c, project_id));
  // Match rows name objects of the type: the read check applies to them too.
  VT_CHECK(authorize(c, p.ObjectType, ""));
  std::string where = "project_id = ?";
  db::Args args{project_id};
  if (!status.empty()) {
    where += " AND status = ?";
    args.push_back(status);
  }
  // Sorting by cluster key puts the members of a cluster next to each other, with a project's
  // "clu" groups ahead of its "rej" groups.
  auto list = db::Find<FusionMatch>(c, db_, where, args, {.order_by = "cluster_key ASC, member_pk ASC, id"});
  if (!list) return Fail(internal("查询 Fusion 匹配记录失败", list.error()));
  return std::move(*list);
}

Result<FusionMatch> Service::getMatch(const ctx::Context& c, const std::string& id) {
  auto m = db::First<FusionMatch>(c, db_, "id = ?", {id});
  if (!m) return Fail(internal("查询 Fusion 匹配记录失败", m.error()));
  if (!*m) return Fail(ierr::NewNotFoundError("Fusion 匹配记录不存在: " + id));
  return std::move(**m);
}

// Settles a whole cluster through any one of its rows. Decisions are final: a rejected match
// cannot be confirmed nor a merged one rejected, while repeating the same decision returns the row
// unchanged.
Result<FusionMatch> Service::decide(const ctx::Context& c, const std::string& match_id, bool confirm) {
  VT_TRY(FusionMatch m, getMatch(c, match_id));
  VT_TRY(FusionProject p, GetProject(c, m.ProjectID));
  VT_CHECK(authorize(c, p.ObjectType, ""));
  if (confirm && m.Status == "rejected")
    return Fail(ierr::NewInvalidRequestError("已拒绝的匹配不可确认合并: " + match_id));
  if (!confirm && m.Status == "merged") return Fail(ierr::NewInvalidRequestError("已合并的匹配不可拒绝: " + match_id));
  const std::string target = confirm ? "merged" : "rejected";
  if (m.Status == target) return m;
  // One statement over the cluster's candidates of the same run: of two
  // reviewers the first decides.
  if (auto st = db_.Exec(c,
                         "UPDATE cf_matches SET status = ?, matched_by = ? WHERE project_id = ? AND run_id = ? AND "
                         "cluster_key = ? AND status = ?",
                         {target, std::string("manual"), m.ProjectID, m.RunID, m.ClusterKey, std::string("candidate")});
      !st)
    return Fail(internal(confirm ? "确认合并失败" : "拒绝匹配失败", st.error()));
  // The row is read again instead of assumed: if another reviewer decided between the first read
  // and the update, the update matched no rows, and the returned status is theirs, possibly the
  // opposite of the one requested.
  return getMatch(c, match_id);
}

Result<FusionMatch> Service::ConfirmMatch(const ctx::Context& c, const std::string& match_id) {
  return decide(c, match_id, true);
}

Result<FusionMatch> Service::RejectMatch(const ctx::Context& c, const std::string& match_id) {
  return decide(c, match_id, false);
}

}  // namespace vantri::caldrin::fusion
