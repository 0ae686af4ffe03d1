// Profile records, their life and their cron jobs.
#include <set>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/quality/profile.h"

namespace vantri::caldrin::quality {

namespace {

// The name prefix of a profile's scheduler job.
constexpr const char* kJobPrefix = "quality:";

// The job of a profile's schedule.
scheduler::JobFunc profileJob(ProfileService* svc, const std::string& id) {
  // The id is captured by value, since the profile it came from may be gone when the job fires.
  // The job holds no copy of the profile itself. The score is dropped and only a failure reaches
  // the scheduler.
  return [svc, id](const ctx::Context& c, const std::string&) -> Status {
    VT_TRY(auto score, svc->RunProfile(c, id));
    (void)score;
    return {};
  };
}

db::ColumnOptions Key() { return {.size = 64, .primary_key = true, .json = "id"}; }

Error bodyError(std::string_view key, std::string_view want) {
  return ierr::NewInvalidRequestError("invalid JSON body: " + std::string(key) + ": want " + std::string(want));
}

// Reads one optional member of a JSON object. A missing key and an explicit null both give an
// empty optional, while a value of the wrong type is an error that names the key. Any JSON number
// is accepted for a numeric T, so 60 and 60.5 both work for a double.
template <class T>
Result<std::optional<T>> member(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<T>();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return Fail(bodyError(key, "a string"));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return Fail(bodyError(key, "a boolean"));
  } else {
    if (!it->is_number()) return Fail(bodyError(key, "a number"));
  }
  return std::optional<T>(it->get<T>());
}

Result<std::optional<FactorWeights>> weightsMember(const Json& body) {
  auto it = body.find("weights");
  if (it == body.end() || it->is_null()) return std::optional<FactorWeights>();
  if (!it->is_object()) return Fail(bodyError("weights", "an object"));
  // Starts from zeros and not from the default weights, so a factor left out of the object counts
  // for nothing. {"completeness": 1} therefore means completeness alone, not completeness plus the
  // default share of the others.
  FactorWeights w{0, 0, 0, 0};
  for (auto [k, f] : {std::pair{"completeness", &w.Completeness}, std::pair{"uniqueness", &w.Uniqueness},
                      std::pair{"validity", &w.Validity}, std::pair{"freshness", &w.Freshness}}) {
    VT_TRY(auto v, member<double>(*it, k));
    if (v) *f = *v;
  }
  return std::optional<FactorWeights>(w);
}

Result<std::optional<ProfileConfig>> configMember(const Json& body) {
  auto it = body.find("config");
  if (it == body.end() || it->is_null()) return std::optional<ProfileConfig>();
  if (!it->is_object()) return Fail(bodyError("config", "an object"));
  // A key that is absent becomes an empty string. As UpdateRule stores the whole config, sending
  // only watermark_col also clears a stored pk_column.
  ProfileConfig cfg;
  VT_TRY(auto pk, member<std::string>(*it, "pk_column"));
  VT_TRY(auto wm, member<std::string>(*it, "watermark_col"));
  cfg.PKColumn = pk.value_or("");
  cfg.WatermarkColumn = wm.value_or("");
  return std::optional<ProfileConfig>(cfg);
}

// Single weights may be 0, but their sum must be positive because ParseWeights divides by it. The
// sum need not be 1.
Status validateWeights(const FactorWeights& w) {
  if (w.Completeness < 0 || w.Uniqueness < 0 || w.Validity < 0 || w.Freshness < 0)
    return Fail(ierr::New(ierr::ErrValidation, "权重不可为负"));
  if (w.Completeness + w.Uniqueness + w.Validity + w.Freshness <= 0)
    return Fail(ierr::New(ierr::ErrValidation, "权重之和须大于 0"));
  return {};
}

// Absent or invalid weights silently become the defaults here, so CreateRule does not refuse them,
// whereas UpdateRule checks first and returns the error. Valid weights are written as given,
// without rescaling.
std::string normalizeWeightsJSON(const std::optional<FactorWeights>& w) {
  if (!w || !validateWeights(*w)) return json::Write(FactorWeights{}.ToJson());
  return json::Write(w->ToJson());
}

// Checks only the shape of the expression. A blank schedule is valid and means no job, and
// anything that starts with "@" passes without a look at the rest.
Status validateSchedule(const std::string& schedule) {
  std::string_view t = text::TrimSpace(schedule);
  if (t.empty() || t.starts_with("@")) return {};
  size_t fields = 0;
  bool in = false;
  for (char ch : t) {
    bool space = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
    // A field is counted at its first character, so runs of blanks do not add fields. "0 3  * * *"
    // has 5 and passes, while "0 3 *" has 3 and is refused.
    if (!space && !in) ++fields;
    in = !space;
  }
  if (fields == 5 || fields == 6) return {};
  return Fail(ierr::New(ierr::ErrValidation, "调度表达式 " + text::Quote(schedule) + " 非法：须为 @ 描述符或 5/6 段 cron"));
}

Status checkThreshold(double t) {
  // Both ends are allowed, so 0 and 100 pass.
  if (t < 0 || t > 100) return Fail(ierr::New(ierr::ErrValidation, "threshold 须在 0~100 之间（total 为 0~100 分制）"));
  return {};
}

}  // namespace

const db::Table<QualityProfile>& DescribeTable(const QualityProfile*) {
  using T = QualityProfile;
  // Built once, on the first call, and shared from then on, so the returned reference stays valid.
  // The json names become the keys of the API output through ToJson. EnableDisable and ListRules
  // spell some of these column names in their own SQL, so a rename has to be made there too.
  static const auto t =
      db::Table<T>("cq_profiles")
          .Column("id", &T::ID, Key())
          .Column("name", &T::Name, {.size = 128, .not_null = true, .json = "name"})
          .Column("scope_type", &T::ScopeType, {.size = 16, .not_null = true, .indexed = true, .json = "scope_type"})
          .Column("scope_id", &T::ScopeID, {.size = 64, .not_null = true, .indexed = true, .json = "scope_id"})
          .Column("weights", &T::Weights, {.type = "text", .json = "weights"})
          .Column("threshold", &T::Threshold, {.not_null = true, .json = "threshold"})
          .Column("schedule", &T::Schedule, {.size = 64, .json = "schedule"})
          .Column("enabled", &T::Enabled, {.not_null = true, .json = "enabled"})
          .Column("config", &T::Config, {.type = "text", .json = "config"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.json = "updated_at"});
  return t;
}

const db::Table<QualityScore>& DescribeTable(const QualityScore*) {
  using T = QualityScore;
  // The index on profile_id and created_at fits ListScores, which filters on the first and sorts
  // by the second.
  static const auto t =
      db::Table<T>("cq_scores")
          .Column("id", &T::ID, Key())
          .Column("profile_id", &T::ProfileID, {.size = 64, .not_null = true, .json = "profile_id"})
          .Column("target_type", &T::TargetType, {.size = 16, .not_null = true, .json = "target_type"})
          .Column("target_id", &T::TargetID, {.size = 64, .not_null = true, .indexed = true, .json = "target_id"})
          .Column("completeness", &T::Completeness, {.not_null = true, .json = "completeness"})
          .Column("uniqueness", &T::Uniqueness, {.not_null = true, .json = "uniqueness"})
          .Column("validity", &T::Validity, {.not_null = true, .json = "validity"})
          .Column("freshness", &T::Freshness, {.not_null = true, .json = "freshness"})
          .Column("total", &T::Total, {.not_null = true, .json = "total"})
          .Column("details", &T::Details, {.type = "text", .json = "details"})
          .Column("created_at", &T::CreatedAt, {.not_null = true, .set_at_insert = true, .json = "created_at"})
          .Index("idx_cq_scores_profile_created", {"profile_id", "created_at"});
  return t;
}

Json ToJson(const QualityProfile& p) { return model::ColumnsToJson(p); }
Json ToJson(const QualityScore& s) { return model::ColumnsToJson(s); }

Status AutoMigrate(const ctx::Context& c, const db::Database& db) {
  // A failure here returns at once, before the score table is migrated.
  VT_CHECK(db::Migrate<QualityProfile>(c, db));
  return db::Migrate<QualityScore>(c, db);
}

Json FactorWeights::ToJson() const {
  return Json{{"completeness", Completeness}, {"uniqueness", Uniqueness}, {"validity", Validity}, {"freshness", Freshness}};
}

Json ProfileConfig::ToJson() const {
  // Starts as an explicit object so that a config with no values is written as {} and not as null.
  Json out = Json::object();
  if (!PKColumn.empty()) out["pk_column"] = PKColumn;
  if (!WatermarkColumn.empty()) out["watermark_col"] = WatermarkColumn;
  return out;
}

Json FactorColumnDetail::ToJson() const {
  Json out{{"column", Column}, {"factor", Factor}, {"value", Value}, {"method", Method}};
  if (!Detail.empty()) out["detail"] = Detail;
  return out;
}

Json ScoreDetails::ToJson() const {
  // The flags and texts are written only when set. ParseScoreDetails turns a missing key back into
  // the same default, so the short form loses nothing.
  Json out = Json::object();
  if (!TableName.empty()) out["table_name"] = TableName;
  out["row_count"] = RowCount;
  if (!Note.empty()) out["note"] = Note;
  if (IssueCreated) out["issue_created"] = true;
  if (!IssueSkipped.empty()) out["issue_skipped"] = IssueSkipped;
  auto list = [](const std::vector<FactorColumnDetail>& v) {
    Json a = Json::array();
    for (const auto& d : v) a.push_back(d.ToJson());
    return a;
  };
  if (!Factors.empty()) out["factors"] = list(Factors);
  if (!Columns.empty()) out["columns"] = list(Columns);
  return out;
}

FactorWeights ParseWeights(std::string_view raw) {
  if (text::TrimSpace(raw).empty()) return {};
  auto j = json::Parse(raw);
  if (!j || !j->is_object()) return {};
  // The object is wrapped under a "weights" key so that stored text passes through the same type
  // checks as a request body. A member of the wrong type therefore leads to the default weights.
  auto w = weightsMember(Json{{"weights", *j}});
  if (!w || !*w) return {};
  const FactorWeights& v = **w;
  if (!validateWeights(v)) return {};
  const double sum = v.Completeness + v.Uniqueness + v.Validity + v.Freshness;
  // Scales the weights to a sum of 1. Stored values of 3 for completeness and 1 for uniqueness
  // have the sum 4 and come out as 0.75, 0.25, 0 and 0. The check above guarantees that the
  // divisor is positive.
  return {v.Completeness / sum, v.Uniqueness / sum, v.Validity / sum, v.Freshness / sum};
}

ProfileConfig ParseProfileConfig(std::string_view raw) {
  if (text::TrimSpace(raw).empty()) return {};
  auto j = json::Parse(raw);
  if (!j || !j->is_object()) return {};
  auto cfg = configMember(Json{{"config", *j}});
  // An error and an empty optional both end in an empty config, so one member of the wrong type
  // also discards the other.
  return cfg && *cfg ? **cfg : ProfileConfig{};
}

ScoreDetails ParseScoreDetails(std::string_view raw) {
  ScoreDetails d;
  if (text::TrimSpace(raw).empty()) return d;
  auto j = json::Parse(raw);
  if (!j || !j->is_object()) return d;
  // A missing key or a value that is not a string reads as empty, so one odd member does not cost
  // the rest of the record.
  auto str = [&](const Json& o, const char* k) {
    return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
  };
  d.TableName = str(*j, "table_name");
  if (j->contains("row_count") && (*j)["row_count"].is_number()) d.RowCount = (*j)["row_count"].get<int64_t>();
  d.Note = str(*j, "note");
  d.IssueCreated = j->contains("issue_created") && (*j)["issue_created"].is_boolean() && (*j)["issue_created"].get<bool>();
  d.IssueSkipped = str(*j, "issue_skipped");
  auto list = [&](const char* k, std::vector<FactorColumnDetail>& out) {
    if (!j->contains(k) || !(*j)[k].is_array()) return;
    for (const auto& e : (*j)[k]) {
      // Entries that are not objects are skipped, so the list read back can be shorter than the
      // stored array.
      if (!e.is_object()) continue;
      FactorColumnDetail f{.Column = str(e, "column"), .Factor = str(e, "factor"), .Method = str(e, "method"),
                           .Detail = str(e, "detail")};
      if (e.contains("value") && e["value"].is_number()) f.Value = e["value"].get<double>();
      out.push_back(f);
    }
  };
  list("factors", d.Factors);
  list("columns", d.Columns);
  return d;
}

Result<CreateRuleRequest> ParseCreateRuleRequest(const Json& body) {
  if (!body.is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: want an object"));
  CreateRuleRequest r;
  // Pairs each key with the member it fills. An absent key leaves the string empty, and CreateRule
  // then decides whether that is allowed. Ranges and schedules are checked there too; only JSON
  // types are checked here.
  for (auto [k, f] : {std::pair{"name", &r.Name}, std::pair{"scope_type", &r.ScopeType},
                      std::pair{"scope_id", &r.ScopeID}, std::pair{"schedule", &r.Schedule}}) {
    VT_TRY(auto v, member<std::string>(body, k));
    if (v) *f = *v;
  }
  VT_TRY(r.Weights, weightsMember(body));
  VT_TRY(r.Threshold, member<double>(body, "threshold"));
  VT_TRY(r.Config, configMember(body));
  VT_TRY(r.Enabled, member<bool>(body, "enabled"));
  return r;
}

// Keeps every member optional, so that UpdateRule can tell "not sent" from "set to empty". An
// empty object parses well and leads to an update that writes nothing.
Result<UpdateRuleRequest> ParseUpdateRuleRequest(const Json& body) {
  if (!body.is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: want an object"));
  UpdateRuleRequest r;
  VT_TRY(r.Name, member<std::string>(body, "name"));
  VT_TRY(r.Weights, weightsMember(body));
  VT_TRY(r.Threshold, member<double>(body, "threshold"));
  VT_TRY(r.Schedule, member<std::string>(body, "schedule"));
  VT_TRY(r.Config, configMember(body));
  VT_TRY(r.Enabled, member<bool>(body, "enabled"));
  return r;
}

ProfileService::ProfileService(db::Database db, std::shared_ptr<const dataset::DatasetService> datasets,
                               log::Logger logger)
    : db_(std::move(db)), datasets_(std::move(datasets)), logger_(std::move(logger)), now_([] { return text::Now(); }) {}

std::shared_ptr<ProfileService> NewProfileService(db::Database db, std::shared_ptr<const dataset::DatasetService> datasets,
                                                  log::Logger logger) {
  return std::make_shared<ProfileService>(std::move(db), std::move(datasets), std::move(logger));
}

Result<std::optional<dataset::Dataset>> ProfileService::FindDataset(const ctx::Context& c,
                                                                   const std::string& id) const {
  auto ds = datasets_->Get(c, id);
  if (!ds) {
    // A missing dataset becomes a success without a value, so callers can tell it from a failed
    // lookup. CreateRule answers the first with not found and the second with an internal error.
    if (ierr::HasCode(ds.error(), "NOT_FOUND")) return std::optional<dataset::Dataset>();
    return Fail(ds.error());
  }
  return std::optional<dataset::Dataset>(std::move(*ds));
}

// All checks come before the insert, so a refused request leaves no row behind. The job is synced
// only after the insert succeeds, so no job is registered for a profile that was not saved.
Result<QualityProfile> ProfileService::CreateRule(const ctx::Context& c, const CreateRuleRequest& req) {
  std::string name(text::TrimSpace(req.Name));
  if (name.empty()) return Fail(ierr::New(ierr::ErrValidation, "画像名称 name 不能为空"));
  std::string scope_id(text::TrimSpace(req.ScopeID));
  if (scope_id.empty()) return Fail(ierr::New(ierr::ErrValidation, "画像作用对象 scope_id 不能为空"));
  // Only a dataset scope is looked up. For "object" the scope_id is taken as given once it is not
  // blank.
  if (req.ScopeType == "dataset") {
    auto found = FindDataset(c, scope_id);
    if (!found) return Fail(ierr::New(ierr::ErrInternalServer, "校验画像作用数据集失败", found.error()));
    if (!*found) return Fail(ierr::NewNotFoundError("画像作用的数据集不存在: " + scope_id));
  } else if (req.ScopeType != "object") {
    return Fail(ierr::New(ierr::ErrValidation, "不支持的 scope_type " + text::Quote(req.ScopeType) + "（dataset|object）"));
  }
  // An absent threshold becomes 60, the same default as in QualityProfile.
  const double threshold = req.Threshold.value_or(60);
  VT_CHECK(checkThreshold(threshold));
  VT_CHECK(validateSchedule(req.Schedule));
  QualityProfile p;
  p.ID = util::NewUUID();
  p.Name = name;
  p.ScopeType = req.ScopeType;
  p.ScopeID = scope_id;
  p.Weights = normalizeWeightsJSON(req.Weights);
  p.Threshold = threshold;
  p.Schedule = std::string(text::TrimSpace(req.Schedule));
  p.Enabled = req.Enabled.value_or(true);
  if (req.Config) p.Config = json::Write(req.Config->ToJson());
  // Only UpdatedAt is set by hand, as created_at is declared with set_at_insert.
  p.UpdatedAt = now_();
  if (auto st = db::Insert(c, db_, p); !st) return Fail(ierr::New(ierr::ErrInternalServer, "创建画像规则失败", st.error()));
  syncSchedule(p);
  return p;
}

Result<std::vector<QualityProfile>> ProfileService::ListRules(const ctx::Context& c, const std::string& scope_type,
                                                              const std::string& scope_id) {
  std::string where;
  db::Args args;
  // A blank filter adds no condition, so two blank filters list all profiles, which
  // RestoreSchedules relies on. Each condition and its argument are added together, because the
  // placeholders are matched by position. With both filters the clause is "scope_type = ? AND
  // scope_id = ?".
  if (!text::TrimSpace(scope_type).empty()) where = "scope_type = ?", args.push_back(scope_type);
  if (!text::TrimSpace(scope_id).empty()) where += std::string(where.empty() ? "" : " AND ") + "scope_id = ?", args.push_back(scope_id);
  auto list = db::Find<QualityProfile>(c, db_, where, args, {.order_by = "created_at DESC, id"});
  if (!list) return Fail(ierr::New(ierr::ErrInternalServer, "查询画像规则列表失败", list.error()));
  return std::move(*list);
}

Result<QualityProfile> ProfileService::UpdateRule(const ctx::Context& c, const std::string& id,
                                                  const UpdateRuleRequest& req) {
  VT_TRY(QualityProfile p, GetProfile(c, id));
  // Collects the names of the changed columns, so that the write leaves the others alone. Changes
  // go into the local copy p first, so a check that fails halfway leaves the stored row untouched.
  std::vector<std::string> columns;
  if (req.Name) {
    std::string name(text::TrimSpace(*req.Name));
    if (name.empty()) return Fail(ierr::New(ierr::ErrValidation, "画像名称不能为空"));
    p.Name = name, columns.push_back("name");
  }
  if (req.Weights) {
    // Unlike in CreateRule, bad weights are an error here, so a mistake in an update does not
    // replace the stored weights with the defaults.
    VT_CHECK(validateWeights(*req.Weights));
    p.Weights = json::Write(req.Weights->ToJson()), columns.push_back("weights");
  }
  if (req.Threshold) {
    VT_CHECK(checkThreshold(*req.Threshold));
    p.Threshold = *req.Threshold, columns.push_back("threshold");
  }
  if (req.Schedule) {
    VT_CHECK(validateSchedule(*req.Schedule));
    p.Schedule = std::string(text::TrimSpace(*req.Schedule)), columns.push_back("schedule");
  }
  if (req.Config) p.Config = json::Write(req.Config->ToJson()), columns.push_back("config");
  if (req.Enabled) p.Enabled = *req.Enabled, columns.push_back("enabled");
  // With nothing to change, updated_at keeps its value and the scheduler is not called.
  if (columns.empty()) return p;
  p.UpdatedAt = now_();
  columns.push_back("updated_at");
  auto n = db::UpdateFields(c, db_, p, columns);
  if (!n) return Fail(ierr::New(ierr::ErrInternalServer, "更新画像失败", n.error()));
  // The profile existed at the first read, so a count of 0 is answered as not found, as when it is
  // deleted in between.
  if (*n == 0) return Fail(ierr::NewNotFoundError("质量画像不存在: " + id));
  // Read again so that the job and the caller get the row as stored, including columns that
  // another request may have changed since the first read.
  VT_TRY(QualityProfile stored, GetProfile(c, id));
  syncSchedule(stored);
  return stored;
}

Status ProfileService::DeleteRule(const ctx::Context& c, const std::string& id) {
  // GetProfile goes first, so that its error for an unknown id ends the call before the delete and
  // the unregistration.
  VT_TRY(QualityProfile p, GetProfile(c, id));
  VT_CHECK(db::Delete<QualityProfile>(c, db_, "id = ?", {id}));
  // The row is already gone at this point, so a scheduler failure is logged and the delete still
  // counts as a success.
  if (auto st = UnregisterSchedule(sched_, id); !st)
    logger_.Warn(c, "质量画像调度反注册失败（不阻断）", {{"profile_id", id}, {"error", ErrorText(st.error())}});
  return {};
}

Status ProfileService::EnableDisable(const ctx::Context& c, const std::string& id, bool enabled) {
  VT_TRY(QualityProfile p, GetProfile(c, id));
  VT_CHECK(db_.Exec(c, "UPDATE cq_profiles SET enabled = ?, updated_at = ? WHERE id = ?", {enabled, now_(), id}));
  // p was read before the update. Without this line syncSchedule would act on the old state, for
  // example keeping the job of a profile that was just disabled.
  p.Enabled = enabled;
  syncSchedule(p);
  return {};
}

Result<std::vector<QualityScore>> ProfileService::ListScores(const ctx::Context& c, const std::string& profile_id,
                                                            int64_t limit) {
  // A limit of 0 or less becomes 100 and one above 500 becomes 500, so 20 stays 20 and 9999 gives
  // 500 rows at most.
  limit = limit <= 0 ? 100 : (limit > 500 ? 500 : limit);
  auto list = db::Find<QualityScore>(c, db_, "profile_id = ?", {profile_id}, {.order_by = "created_at DESC", .limit = limit});
  if (!list) return Fail(ierr::New(ierr::ErrInternalServer, "查询评分历史失败", list.error()));
  return std::move(*list);
}

// Brings the scheduler in line with the profile after a create, an update or a switch: enabled
// with a schedule registers the job, anything else unregisters it. Failures are only logged,
// because the database row is already saved and must not be reported as failed.
void ProfileService::syncSchedule(const QualityProfile& p) {
  if (!sched_) return;
  if (p.Enabled && !text::TrimSpace(p.Schedule).empty()) {
    if (auto st = RegisterSchedule(sched_, this, p); !st)
      logger_.Warn("质量画像调度注册失败（不阻断）", {{"profile_id", p.ID}, {"error", ErrorText(st.error())}});
    return;
  }
  if (auto st = UnregisterSchedule(sched_, p.ID); !st)
    logger_.Warn("质量画像调度反注册失败（不阻断）", {{"profile_id", p.ID}, {"error", ErrorText(st.error())}});
}

void ProfileService::RestoreSchedules(const ctx::Context& c) {
  // Profiles that other instances schedule from now on run here too.
  if (sched_)
    sched_->Follow(kJobPrefix, [this](const std::string& name) -> scheduler::JobFunc {
      // Strips the 8 characters of the prefix, so "quality:abc" looks up the profile "abc". The
      // lookup uses a background context because this callback may be called after the one given
      // to RestoreSchedules has ended.
      auto p = GetProfile(ctx::Background(), name.substr(std::string_view(kJobPrefix).size()));
      // An empty function tells the scheduler that there is no job to run: the profile cannot be
      // read, is disabled or has no schedule.
      if (!p || !p->Enabled || text::TrimSpace(p->Schedule).empty()) return {};
      return profileJob(this, p->ID);
    });
  // Lists all profiles, including disabled ones and those without a schedule. RegisterSchedule
  // passes over these with a success, so no filter is needed here.
  auto list = ListRules(c, "", "");
  if (!list) {
    logger_.Warn(c, "质量画像调度注册查询失败（忽略）", {{"error", ErrorText(list.error())}});
    return;
  }
  for (const auto& p : *list)
    if (auto st = RegisterSchedule(sched_, this, p); !st)
      logger_.Warn(c, "质量画像调度注册失败（忽略）", {{"profile_id", p.ID}, {"error", ErrorText(st.error())}});
}

Status ProfileService::RunProfileByDataset(const ctx::Context& c, const std::string& dataset_id) {
  VT_TRY(auto list, ListRules(c, "dataset", dataset_id));
  for (const auto& p : list) {
    if (!p.Enabled) continue;
    // The first failure ends the loop and the remaining profiles are not run. The error names the
    // profile and keeps the original error as its cause.
    if (auto r = RunProfile(c, p.ID); !r)
      return Fail(WrapText("质量画像 " + p.Name + "(" + p.ID + ") 运行失败: " + ErrorText(r.error()), r.error()));
  }
  return {};
}

Status RegisterSchedule(const std::shared_ptr<SchedulerLike>& sched, ProfileService* svc, const QualityProfile& p) {
  if (!sched || !svc || !p.Enabled || text::TrimSpace(p.Schedule).empty()) return {};
  // The job name is the prefix plus the profile id. UnregisterSchedule and the callback in
  // RestoreSchedules depend on the same form, so all three have to change together.
  return sched->Register(kJobPrefix + p.ID, p.Schedule, profileJob(svc, p.ID));
}

Status UnregisterSchedule(const std::shared_ptr<SchedulerLike>& sched, const std::string& id) {
  // A blank id is ignored, since it would otherwise name a job made of the bare prefix.
  if (!sched || text::TrimSpace(id).empty()) return {};
  return sched->Unregister(kJobPrefix + id);
}

}  // namespace vantri::caldrin::quality
