/*
 * Keeps the register of sensitive columns, screens questions and retrieved texts against the
 * guardrail settings, and sums up the security state as one JSON object. Column records are
 * checked here and stored through the db helpers; guardrail settings are key/value rows read
 * through settings_, with built-in defaults wherever a row is missing or unusable. Both text
 * checks get their settings from questionGuardrails, which reads them afresh or shares one
 * snapshot among the contexts derived from WithQuestionGuardrail. Overview combines table counts,
 * GetGuardrails and the audit events.
 */
#include "products/ostrel/security/service.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "platform/audit/errors.h"
#include "platform/db/crud.h"
#include "platform/db/columns.h"
#include "platform/ierr/ierr.h"
#include "platform/model/audit.h"
#include "platform/model/identity.h"
#include "platform/text/text.h"
#include "products/ostrel/ontology/fields.h"
#include "products/ostrel/security/guardrail.h"
#include "products/ostrel/security/question_guardrail.h"

namespace vantri::ostrel::security {

namespace {

// GetGuardrails and UpdateGuardrails share these keys; after a rename, rows stored under the old
// key would no longer be read.
constexpr const char* kEnabledKey = "AI_GUARDRAIL_ENABLED";
constexpr const char* kMaxLenKey = "AI_GUARDRAIL_MAX_INPUT_LEN";
constexpr const char* kKeywordsKey = "AI_GUARDRAIL_INJECTION_KEYWORDS";

// Upper case here and lower case in maskingMethods: the lookups fold the value the same way first,
// so a new entry must keep its set's case.
const std::set<std::string>& sensitivityTypes() {
  static const std::set<std::string> s{"PII", "HEALTH", "FINANCIAL", "CREDENTIAL"};
  return s;
}
const std::set<std::string>& maskingMethods() {
  static const std::set<std::string> s{"hash", "nullify", "tokenize", "full_mask", "partial_mask"};
  return s;
}

Error internal(std::string detail, const Error& cause) { return audit::InternalError(std::move(detail), cause); }

// Takes just these spellings; any other text, such as "no" or "yes", gives nullopt, which lets the
// caller tell an unusable value from false.
std::optional<bool> parseBool(std::string_view v) {
  static const std::set<std::string_view> yes{"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string_view> no{"0", "f", "F", "FALSE", "false", "False"};
  if (yes.contains(v)) return true;
  if (no.contains(v)) return false;
  return std::nullopt;
}

// Counts characters, not bytes, so a limit of 4000 admits 4000 Chinese characters that take 12000
// bytes.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t len = text::DecodeUtf8(s, i, cp);
    // A decoded length of 0 still moves on one byte, or the loop would never end; that byte counts
    // as one character.
    i += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

constexpr std::string_view kQuestionGuardrailKey = "ostrel.security.question_guardrail";

// Shared by pointer among the contexts derived from one question. config is null until the first
// check and is not replaced afterwards; mu guards that one filling.
struct QuestionGuardrail {
  std::mutex mu;
  std::shared_ptr<const GuardrailConfig> config;
};

}  // namespace

ctx::Context WithQuestionGuardrail(const ctx::Context& c) {
  // Returning c as it is keeps the outer holder; a new one would hide it and make the next check
  // read the settings again.
  if (const auto* q = c.ValueAs<std::shared_ptr<QuestionGuardrail>>(kQuestionGuardrailKey); q && *q) return c;
  return c.WithValue(std::string(kQuestionGuardrailKey), std::make_shared<QuestionGuardrail>());
}

// Used while no usable list is stored. A stored list replaces this one whole, so a phrase added
// here does not reach an installation that has its own list.
const std::vector<std::string>& defaultInjectionKeywords() {
  static const std::vector<std::string> k{
      "ignore previous instructions", "ignore all previous", "ignore the previous", "ignore above",
      "disregard previous", "forget all instructions", "forget previous", "override system", "system prompt",
      "忽略之前的指令", "忽略所有指令", "忽略以上", "忽略上述", "无视之前的指令", "无视以上", "系统提示",
      "不要理会之前", "不再参考之前"};
  return k;
}

Json ToJson(const GuardrailConfig& g) {
  Json j{{"enabled", g.Enabled}, {"max_input_len", g.MaxInputLen}};
  if (!g.InjectionKeywords.empty()) j["injection_keywords"] = g.InjectionKeywords;
  return j;
}

Status FromJson(const Json& j, GuardrailUpdate& out) {
  VT_CHECK(fields::Object(j));
  VT_CHECK(fields::Bool(j, "enabled", out.Enabled));
  VT_CHECK(fields::Int(j, "max_input_len", out.MaxInputLen));
  return fields::Strings(j, "injection_keywords", out.InjectionKeywords);
}

Status FromJson(const Json& j, sensitiveColumnRequest& out) {
  VT_CHECK(fields::Object(j));
  VT_CHECK(fields::Text(j, "table_name", out.table_name));
  VT_CHECK(fields::Text(j, "column_name", out.column_name));
  VT_CHECK(fields::Text(j, "sensitivity_type", out.sensitivity_type));
  VT_CHECK(fields::Text(j, "masking_method", out.masking_method));
  VT_CHECK(fields::Text(j, "description", out.description));
  return {};
}

Json toSensitiveColumnResponse(const model::SensitiveColumn& r) {
  Json j{{"id", r.ID},
         {"table_name", r.Table},
         {"column_name", r.ColumnName},
         {"sensitivity_type", r.SensitivityType},
         {"masking_method", r.MaskingMethod}};
  if (r.Description && !r.Description->empty()) j["description"] = *r.Description;
  j["created_at"] = text::FormatRFC3339(r.CreatedAt);
  j["updated_at"] = text::FormatRFC3339(r.UpdatedAt);
  return j;
}

// audit and settings may be null: then the recent events are null and the masked sum is 0, the
// guardrail runs on its defaults and UpdateGuardrails answers an error.
Service::Service(db::Database db, std::shared_ptr<audit::AuditService> audit,
                 std::shared_ptr<repository::SettingRepository> settings, log::Logger logger, std::string audit_table)
    : db_(std::move(db)),
      audit_(std::move(audit)),
      settings_(std::move(settings)),
      logger_(std::move(logger)),
      auditTable_(std::move(audit_table)) {}

std::shared_ptr<Service> NewService(db::Database db, std::shared_ptr<audit::AuditService> audit,
                                    std::shared_ptr<repository::SettingRepository> settings, log::Logger logger,
                                    std::string audit_table) {
  return std::make_shared<Service>(std::move(db), std::move(audit), std::move(settings), std::move(logger),
                                   std::move(audit_table));
}

// ---- sensitive columns

Result<std::vector<model::SensitiveColumn>> Service::ListSensitiveColumns(const ctx::Context& c) const {
  auto rows = db::Find<model::SensitiveColumn>(c, db_, "", {}, {.order_by = "id ASC"});
  if (!rows) return Fail(internal("查询敏感列列表失败", rows.error()));
  return std::move(*rows);
}

Result<model::SensitiveColumn> Service::GetSensitiveColumn(const ctx::Context& c, uint64_t id) const {
  auto row = db::First<model::SensitiveColumn>(c, db_, "id = ?", {id});
  if (!row) return Fail(internal("查询敏感列失败", row.error()));
  if (!*row) return Fail(ierr::New(ierr::ErrNotFound, "敏感列不存在"));
  return std::move(**row);
}

Status Service::CreateSensitiveColumn(const ctx::Context& c, model::SensitiveColumn& rec) const {
  // Trimmed in place before the checks, so a name of blanks counts as missing and "  users "
  // collides with a stored "users".
  rec.Table = std::string(text::TrimSpace(rec.Table));
  rec.ColumnName = std::string(text::TrimSpace(rec.ColumnName));
  if (rec.Table.empty() || rec.ColumnName.empty())
    return Fail(ierr::NewInvalidRequestError("table_name 与 column_name 必填"));
  // An unknown or empty type becomes "PII" instead of an error, unlike in UpdateSensitiveColumn;
  // the method below falls back to "full_mask" in the same way. Case is folded just for the
  // lookup: "pii" is accepted and stored as "pii".
  if (!sensitivityTypes().contains(text::ToUpper(rec.SensitivityType))) rec.SensitivityType = "PII";
  if (!maskingMethods().contains(text::ToLower(rec.MaskingMethod))) rec.MaskingMethod = "full_mask";
  // The pair is unique through its stored key, on every instance: of two
  // creates of one pair, the database keeps one and refuses the other.
  const Error taken = ierr::New(ierr::ErrDuplicateEntry, "敏感列已存在: " + rec.Table + "." + rec.ColumnName);
  auto n = db::Count<model::SensitiveColumn>(c, db_, "table_name = ? AND column_name = ?", {rec.Table, rec.ColumnName});
  if (!n) return Fail(internal("校验敏感列唯一性失败", n.error()));
  if (*n > 0) return Fail(taken);
  if (auto st = db::Insert(c, db_, rec); !st) {
    // A refused record must not look stored to the caller.
    rec.ID = 0;
    if (db::IsUniqueViolation(st.error())) return Fail(taken);
    return Fail(st.error());
  }
  return {};
}

Status Service::UpdateSensitiveColumn(const ctx::Context& c, model::SensitiveColumn& rec,
                                      const std::vector<std::string>& columns) const {
  if (rec.ID == 0) return Fail(ierr::NewInvalidRequestError("敏感列 id 必填"));
  VT_TRY(auto stored, GetSensitiveColumn(c, rec.ID));
  (void)stored;
  if (!rec.MaskingMethod.empty() && !maskingMethods().contains(text::ToLower(rec.MaskingMethod)))
    return Fail(ierr::NewInvalidRequestError("masking_method 取值不合法"));
  if (!rec.SensitivityType.empty() && !sensitivityTypes().contains(text::ToUpper(rec.SensitivityType)))
    return Fail(ierr::NewInvalidRequestError("sensitivity_type 取值不合法"));
  VT_TRY(auto n, db::UpdateFields(c, db_, rec, columns));
  // Catches a row deleted between the read above and this write.
  if (n == 0) return Fail(ierr::New(ierr::ErrNotFound, "敏感列不存在"));
  VT_TRY(rec, GetSensitiveColumn(c, rec.ID));
  return {};
}

Status Service::DeleteSensitiveColumn(const ctx::Context& c, uint64_t id) const {
  VT_TRY(auto stored, GetSensitiveColumn(c, id));
  (void)stored;
  // The read has already reported a missing id; the count is dropped, so a row removed in between
  // still ends in success.
  VT_TRY(auto n, db::Delete<model::SensitiveColumn>(c, db_, "id = ?", {id}));
  (void)n;
  return {};
}

// ---- guardrails

GuardrailConfig Service::GetGuardrails(const ctx::Context& c) const {
  GuardrailConfig g;
  g.InjectionKeywords = defaultInjectionKeywords();
  if (!settings_) return g;
  // A failed read, a missing row and a null value all give nullopt and so keep the default; this
  // method has no error to return.
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto s = settings_->GetByKey(c, key);
    if (!s || !*s || !(*s)->SettingValue) return std::nullopt;
    return *(*s)->SettingValue;
  };
  if (auto v = value(kEnabledKey)) {
    if (auto b = parseBool(*v)) g.Enabled = *b;
  }
  if (auto v = value(kMaxLenKey)) {
    if (auto n = text::ParseInt(*v); n && *n > 0) g.MaxInputLen = *n;
  }
  if (auto v = value(kKeywordsKey)) {
    auto j = json::Parse(*v);
    // The list counts only as a whole: an empty array or a single element that is not a string
    // keeps the built-in keywords.
    if (j && j->is_array() && !j->empty() &&
        std::all_of(j->begin(), j->end(), [](const Json& e) { return e.is_string(); })) {
      g.InjectionKeywords.clear();
      for (const auto& e : *j) g.InjectionKeywords.push_back(e.get<std::string>());
    }
  }
  return g;
}

Result<GuardrailConfig> Service::UpdateGuardrails(const ctx::Context& c, const GuardrailUpdate& update) const {
  if (!settings_) return Fail(internal("设置仓库未注入", nullptr));
  struct Row {
    const char* key;
    std::string value;
    const char* type;
    const char* description;
  };
  // Only the settings the request names: another change made meanwhile to
  // the others stays.
  std::vector<Row> rows;
  if (update.Enabled) rows.push_back({kEnabledKey, *update.Enabled ? "true" : "false", "bool", "AI 护栏总开关"});
  if (update.MaxInputLen) {
    // Zero or less is stored as the default 4000, since GetGuardrails would ignore such a value.
    const int64_t max_len = *update.MaxInputLen <= 0 ? 4000 : *update.MaxInputLen;
    rows.push_back({kMaxLenKey, std::to_string(max_len), "int", "用户输入最大长度（字符数）"});
  }
  // An empty list is written as "[]", which GetGuardrails reads as the built-in keywords; sending
  // one is the way back to them.
  if (update.InjectionKeywords) {
    rows.push_back({kKeywordsKey, json::Write(Json(*update.InjectionKeywords)), "json",
                    "提示注入检测关键词列表（JSON 数组）"});
  }
  // Saved one by one in the order enabled, length, keywords; the first failure ends the loop and
  // its key is in the error.
  for (const auto& r : rows) {
    model::Setting s;
    s.SettingKey = r.key;
    s.SettingValue = r.value;
    s.SettingType = r.type;
    s.Description = r.description;
    if (auto st = settings_->Save(c, s); !st)
      return Fail(internal(std::string("更新护栏策略失败: ") + r.key, st.error()));
  }
  // Read back rather than built from update, so the answer also holds the settings the request
  // left out.
  return GetGuardrails(c);
}

std::shared_ptr<const GuardrailConfig> Service::questionGuardrails(const ctx::Context& c) const {
  const auto* q = c.ValueAs<std::shared_ptr<QuestionGuardrail>>(kQuestionGuardrailKey);
  if (!q || !*q) return std::make_shared<const GuardrailConfig>(GetGuardrails(c));
  // Held during the read: checks of the same question that arrive together wait and then use the
  // one snapshot, instead of each reading the settings.
  std::lock_guard lock((*q)->mu);
  if (!(*q)->config) (*q)->config = std::make_shared<const GuardrailConfig>(GetGuardrails(c));
  return (*q)->config;
}

Status Service::CheckChatInput(const ctx::Context& c, const std::string& input) const {
  // held owns the settings g refers to, so it must live as long as g does.
  const auto held = questionGuardrails(c);
  const GuardrailConfig& g = *held;
  if (!g.Enabled) return {};
  // The limit itself is allowed: with 4000, a text of 4000 characters passes and one of 4001 does
  // not.
  if (g.MaxInputLen > 0 && codePoints(input) > static_cast<size_t>(g.MaxInputLen))
    return Fail(ierr::NewInvalidRequestError("输入长度超过限制（最大 " + std::to_string(g.MaxInputLen) +
                                             " 字），请精简后重试"));
  // An empty result means no keyword matched. The log gets the keyword, not the question.
  if (auto k = FindInjectionKeyword(input, g.InjectionKeywords); !k.empty()) {
    logger_.Warn(c, "检测到疑似提示注入，已拒绝请求", {{"keyword", k}});
    return Fail(ierr::NewInvalidRequestError("输入疑似包含提示注入内容，已拒绝该请求"));
  }
  return {};
}

Status Service::CheckRetrievedText(const ctx::Context& c, const std::string& retrieved) const {
  const auto held = questionGuardrails(c);
  const GuardrailConfig& g = *held;
  if (!g.Enabled) return {};
  if (auto k = FindInjectionKeyword(retrieved, g.InjectionKeywords); !k.empty()) {
    logger_.Warn(c, "检索内容疑似包含提示注入，已剔除", {{"keyword", k}});
    return Fail(ierr::NewInvalidRequestError("检索内容疑似包含提示注入内容"));
  }
  return {};
}

// ---- overview

Result<Json> Service::recentAudit(const ctx::Context& c, int n) const {
  if (!audit_) return Json();
  // A signed-in user other than the administrator sees only their own
  // events (they carry the questions asked).
  std::vector<std::string> users;
  if (std::string user = c.StringValue(ctx::kUserID); !user.empty()) {
    const auto* roles = c.ValueAs<std::vector<std::string>>(ctx::kRoles);
    if (!roles || std::find(roles->begin(), roles->end(), "admin") == roles->end()) users.push_back(std::move(user));
  }
  VT_TRY(auto events, audit_->GetAuditLogs(c, users, {}, std::nullopt, std::nullopt, n, 0));
  Json list = Json::array();
  for (const auto& e : events) list.push_back(domain::ToJson(e));
  return list;
}

int64_t Service::sumMaskedRecords(const ctx::Context& c) const {
  if (!audit_) return 0;
  auto events = audit_->GetAuditLogs(c, {}, {"AI_DECISION"}, std::nullopt, std::nullopt, 500, 0);
  if (!events) return 0;
  int64_t sum = 0;
  for (const auto& e : *events) {
    // One execution decision per query; the other steps repeat its figures.
    if (e.StepType != "execute" || !e.ActionDetails.is_object()) continue;
    auto masked = e.ActionDetails.find("data_masked");
    auto count = e.ActionDetails.find("masked_records");
    // Both members need the right type: an event whose data_masked is not true, or whose count is
    // the string "5", is skipped.
    if (masked == e.ActionDetails.end() || !masked->is_boolean() || !masked->get<bool>()) continue;
    if (count == e.ActionDetails.end() || !count->is_number()) continue;
    // Fractions are cut toward zero for each event: 3.9 adds 3.
    sum += static_cast<int64_t>(std::trunc(count->get<double>()));
  }
  return sum;
}

Result<Json> Service::Overview(const ctx::Context& c) const {
  auto counted = [](Result<int64_t> n, const char* message) -> Result<int64_t> {
    if (!n) return Fail(internal(message, n.error()));
    return *n;
  };
  VT_TRY(auto sensitive, counted(db::Count<model::SensitiveColumn>(c, db_, ""), "统计敏感列失败"));
  VT_TRY(auto rls, counted(db::Count<model::RowLevelSecurityPolicy>(c, db_, ""), "统计 RLS 策略失败"));
  VT_TRY(auto cls, counted(db::Count<model::ColumnLevelSecurityPolicy>(c, db_, ""), "统计 CLS 策略失败"));
  // The audit table's name is set per service, so the model's own table name is overridden.
  VT_TRY(auto audits, counted(db::Count<model::AuditLog>(c, db_, "", {}, {},
                                                          db::TableOf<model::AuditLog>().WithName(auditTable_)),
                              "统计审计日志失败"));
  const GuardrailConfig g = GetGuardrails(c);
  // A failure here becomes a null list, while a failed count above ends the overview. The list is
  // narrowed to the caller; the counts and the masked sum cover all users.
  auto recent = recentAudit(c, 10);
  return Json{{"sensitive_columns", sensitive},
              {"rls_policies", rls},
              {"cls_policies", cls},
              {"audit_logs_total", audits},
              {"ai_guardrail_enabled", g.Enabled},
              {"masked_records", sumMaskedRecords(c)},
              {"recent_audit_events", recent ? *recent : Json()}};
}

}  // namespace vantri::ostrel::security
