/*
 * Stores data quality rules and the issues raised from them, and evaluates a rule against a table
 * reached through a connector. A rule's config is a RuleConfig in memory and JSON text in its row:
 * it is validated when a rule is created or updated, then decoded and checked again by
 * CheckQuality before its names go into SQL. CheckQuality only returns counts and a sample, so
 * recording a failure takes a separate call to CreateIssue. Issues start as open and reach fixed
 * either directly or through acknowledged, by updates that apply only if the status is still the
 * one read. Rules and issues live in db_, while the checked data is read through the connector
 * passed in.
 */
#include "products/caldrin/pipeline/quality.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "products/caldrin/pipeline/model.h"

namespace vantri::caldrin::pipeline {

namespace {

// The most values a result carries as its sample. It limits the sample only; Failed still counts
// the failures beyond it.
constexpr size_t kSampleCap = 10;

// Two error kinds are kept apart: validation answers a request whose fields are unacceptable,
// while invalid answers a stored rule that cannot be evaluated or an issue whose status forbids
// the change.
Error validation(std::string msg) { return ierr::New(ierr::ErrValidation, std::move(msg)); }
Error invalid(std::string msg) { return ierr::NewInvalidRequestError(std::move(msg)); }

// Keeps the first ten values in answer order. Callers must take the size for Failed before they
// move the vector in here, or the count would stop at ten.
std::vector<Json> capSample(std::vector<Json> v) {
  if (v.size() > kSampleCap) v.resize(kSampleCap);
  return v;
}

// The first value of every non-empty answer row, in answer order.
std::vector<Json> firstValues(const connector::QueryResult& res) {
  // An answer without a row set gives an empty vector, which the checks below read as no failures.
  // A NULL cell is kept as a JSON null, and the null check relies on that to count its rows.
  std::vector<Json> out;
  if (!res.Rows) return out;
  for (const auto& row : *res.Rows)
    if (!row.empty()) out.push_back(row.front());
  return out;
}

// Whether every name a rule splices into SQL has the identifier form.
bool identifiersValid(const RuleConfig& cfg) {
  // The names are tested in their normalised form, so "[dbo].[t]" passes as dbo.t. The rule holds
  // only if the same normalised form is what goes into the statement, so CheckQuality must splice
  // normalizeTable's result and not the raw config text.
  if (!isQualifiedIdent(normalizeTable(cfg.Column))) return false;
  if (cfg.Referential)
    return isQualifiedIdent(normalizeTable(cfg.Referential->RefTable)) &&
           isQualifiedIdent(normalizeTable(cfg.Referential->RefColumn));
  return true;
}

// An exact, case-sensitive comparison: "Warning" does not match "warning".
bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

// Optional settings are left out when unset rather than written as empty values.
// RuleConfigFromJson reads a missing key as unset, so a config survives the trip to text and back.
Json ToJson(const RuleConfig& cfg) {
  Json out{{"column", cfg.Column}};
  if (!cfg.FormatRegex.empty()) out["format_regex"] = cfg.FormatRegex;
  if (cfg.Referential)
    out["referential"] = Json{{"ref_table", cfg.Referential->RefTable}, {"ref_column", cfg.Referential->RefColumn}};
  return out;
}

// Accepts null as an empty config and ignores unknown keys. It checks types only: a missing column
// decodes without error, and it is for validateRuleConfig or CheckQuality to refuse it.
Result<RuleConfig> RuleConfigFromJson(const Json& j) {
  RuleConfig cfg;
  if (j.is_null()) return cfg;
  if (!j.is_object()) return Fail(NewError("json: cannot unmarshal rule_config into RuleConfig"));
  // A missing or null key leaves the default in place, while another type is an error: {"column":
  // 3} fails instead of becoming "3".
  auto text = [&](const Json& obj, const char* key, std::string& out) -> Status {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(NewError(std::string("json: cannot unmarshal ") + key + " into string"));
    out = it->get<std::string>();
    return {};
  };
  VT_CHECK(text(j, "column", cfg.Column));
  VT_CHECK(text(j, "format_regex", cfg.FormatRegex));
  // An object without its names, such as {"referential": {}}, still sets Referential, with both
  // names empty. Code that uses the names must therefore test them and not just whether the
  // optional is set.
  if (auto it = j.find("referential"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(NewError("json: cannot unmarshal referential into ReferentialConfig"));
    ReferentialConfig ref;
    VT_CHECK(text(*it, "ref_table", ref.RefTable));
    VT_CHECK(text(*it, "ref_column", ref.RefColumn));
    cfg.Referential = std::move(ref);
  }
  return cfg;
}

Result<RuleConfig> DecodeRuleConfig(std::string_view raw) {
  // Blank text counts as an empty config, not as a JSON error, so a rule with no stored config
  // fails later with the clearer "missing rule_config.column".
  if (text::TrimSpace(raw).empty()) return RuleConfig{};
  VT_TRY(auto j, json::Parse(raw));
  return RuleConfigFromJson(j);
}

Json ToJson(const QualityCheckResult& r) {
  Json out{{"rule_id", r.RuleID}, {"table", r.Table},   {"column", r.Column}, {"rule_type", r.RuleType},
           {"total", r.Total},    {"passed", r.Passed}, {"failed", r.Failed}};
  // The sample key is present only when there are failing values to show, so readers must allow
  // for its absence.
  if (!r.Sample.empty()) out["sample"] = Json(r.Sample);
  return out;
}

const db::Table<DataQualityRule>& DescribeTable(const DataQualityRule*) {
  using T = DataQualityRule;
  // Built once on first use and kept for the life of the program, which makes the returned
  // reference valid to hold. The inner quotes in default_value belong to the SQL literal.
  static const auto t =
      db::Table<T>("data_quality_rules")
          .Column("id", &T::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("name", &T::Name, {.size = 128, .not_null = true, .json = "name"})
          .Column("scope_type", &T::ScopeType, {.size = 16, .not_null = true, .indexed = true, .json = "scope_type"})
          .Column("scope_id", &T::ScopeID, {.not_null = true, .indexed = true, .json = "scope_id"})
          .Column("rule_type", &T::RuleType, {.size = 16, .not_null = true, .json = "rule_type"})
          .Column("rule_config", &T::RuleConfig, {.type = "text", .json = "rule_config"})
          .Column("severity", &T::Severity,
                  {.size = 16, .not_null = true, .default_value = "'warning'", .json = "severity"})
          .Column("enabled", &T::Enabled, {.json = "enabled"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

Json ToJson(const DataQualityRule& r) {
  Json out = model::ColumnsToJson(r);
  auto cfg = json::Parse(r.RuleConfig);
  // The column holds JSON as text, so it is replaced by the parsed value to avoid sending a quoted
  // string. Empty or malformed text becomes null, which lets one bad row appear in a listing
  // without failing it.
  out["rule_config"] = r.RuleConfig.empty() || !cfg ? Json(nullptr) : *cfg;
  return out;
}

// Runs before a config is stored, from both CreateRule and UpdateRule. The column is required for
// each rule type; the pattern and the reference are required only for the type that uses them.
Status validateRuleConfig(std::string_view rule_type, const RuleConfig& cfg) {
  if (text::TrimSpace(cfg.Column).empty()) return Fail(validation("rule_config.column is required"));
  if (rule_type == "format") {
    const std::string_view re = text::TrimSpace(cfg.FormatRegex);
    if (re.empty()) return Fail(validation("format rule requires rule_config.format_regex"));
    // Compiled only to find errors early, with Quiet keeping RE2 from logging a bad pattern. It is
    // trimmed as CheckQuality trims it, so the pattern accepted here is the one that runs later.
    re2::RE2 compiled(re, re2::RE2::Quiet);
    if (!compiled.ok()) return Fail(validation("invalid format_regex: " + compiled.error()));
  }
  if (rule_type == "referential" &&
      (!cfg.Referential || text::TrimSpace(cfg.Referential->RefTable).empty() ||
       text::TrimSpace(cfg.Referential->RefColumn).empty()))
    return Fail(validation("referential rule requires rule_config.referential{ref_table, ref_column}"));
  // A reference is checked whenever one is present, whatever the rule type. A null rule carrying a
  // referential with empty names is refused too, because an empty name is not an identifier.
  if (!identifiersValid(cfg))
    return Fail(validation("rule_config column and reference names must be identifiers (letters, digits, "
                           "underscores, optionally qualified with \".\")"));
  return {};
}

const db::Table<DataQualityIssue>& DescribeTable(const DataQualityIssue*) {
  using T = DataQualityIssue;
  // The index on status serves the filter in ListIssues. It also means that a status change
  // touches an index entry, where two writers can deadlock; see the retries further down.
  static const auto t =
      db::Table<T>("data_quality_issues")
          .Column("id", &T::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("rule_id", &T::RuleID, {.not_null = true, .indexed = true, .json = "rule_id"})
          .Column("affected_table", &T::AffectedTable, {.size = 128, .not_null = true, .json = "affected_table"})
          .Column("affected_rows", &T::AffectedRows, {.type = "text", .json = "affected_rows"})
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'open'", .indexed = true, .json = "status"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

Json ToJson(const DataQualityIssue& i) {
  Json out = model::ColumnsToJson(i);
  auto rows = json::Parse(i.AffectedRows);
  // As with rule_config, text that is empty or does not parse is shown as null.
  out["affected_rows"] = i.AffectedRows.empty() || !rows ? Json(nullptr) : *rows;
  return out;
}

Status AutoMigrateIssues(const ctx::Context& c, const db::Database& db) { return db::Migrate<DataQualityIssue>(c, db); }

// ---- rules

Status QualityService::checkScopeExists(const ctx::Context& c, const std::string& scope_type, uint64_t scope_id) {
  // The table name is spliced in, so it comes from two literals and not from the request. Anything
  // other than "object" selects pipeline_definitions, which is why CreateRule checks scope_type
  // before it calls this.
  const char* table = scope_type == "object" ? "ontology_object_types" : "pipeline_definitions";
  VT_TRY(auto row, db_.QueryRow(c, std::string("SELECT COUNT(*) FROM ") + table + " WHERE id = ?",
                                {static_cast<int64_t>(scope_id)}));
  VT_TRY(auto n, db::ToInt(row[0]));
  if (n == 0) return Fail(ierr::NewNotFoundError(scope_type + " scope " + std::to_string(scope_id) + " not found"));
  return {};
}

// Cheap field checks come before the scope lookup, and the row is written only after the config
// has passed. The returned id is the one the insert fills in on the rule.
Result<uint64_t> QualityService::CreateRule(const ctx::Context& c, const CreateRuleRequest& req) {
  if (text::TrimSpace(req.Name).empty()) return Fail(validation("rule name is required"));
  if (!oneOf(req.ScopeType, {"pipeline", "object"}))
    return Fail(validation("unsupported scope_type " + text::Quote(req.ScopeType)));
  if (req.ScopeID == 0) return Fail(validation("rule scope_id is required"));
  VT_CHECK(checkScopeExists(c, req.ScopeType, req.ScopeID));
  if (!oneOf(req.RuleType, {"null", "format", "unique", "referential"}))
    return Fail(validation("unsupported rule_type " + text::Quote(req.RuleType)));
  VT_CHECK(validateRuleConfig(req.RuleType, req.Config));
  // An omitted severity becomes "warning", matching the column default, and is then checked like
  // one that was given.
  const std::string severity = req.Severity.empty() ? "warning" : req.Severity;
  if (!oneOf(severity, {"warning", "error"})) return Fail(validation("unsupported severity " + text::Quote(severity)));
  DataQualityRule rule{.Name = req.Name, .ScopeType = req.ScopeType, .ScopeID = req.ScopeID,
                       .RuleType = req.RuleType, .RuleConfig = json::Write(ToJson(req.Config)),
                       .Severity = severity, .Enabled = req.Enabled.value_or(true)};
  VT_CHECK(db::Insert(c, db_, rule));
  return rule.ID;
}

Result<DataQualityRule> QualityService::GetRule(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto rule, db::First<DataQualityRule>(c, db_, "id = ?", {static_cast<int64_t>(id)}));
  if (!rule) return Fail(ierr::NewNotFoundError("quality rule " + std::to_string(id) + " not found"));
  return *rule;
}

// Changes only the fields present in the request. The rule is read first, both to report a missing
// id and because the new config must be judged against the stored rule type, which this request
// cannot change.
Result<DataQualityRule> QualityService::UpdateRule(const ctx::Context& c, uint64_t id, const UpdateRuleRequest& req) {
  VT_TRY(auto rule, GetRule(c, id));
  std::vector<std::pair<std::string, db::Value>> sets;
  if (req.Name) {
    const std::string name(text::TrimSpace(*req.Name));
    if (name.empty()) return Fail(validation("rule name cannot be empty"));
    sets.emplace_back("name", name);
  }
  if (req.Severity) {
    const std::string severity(text::TrimSpace(*req.Severity));
    if (!oneOf(severity, {"warning", "error"}))
      return Fail(validation("unsupported severity " + text::Quote(severity)));
    sets.emplace_back("severity", severity);
  }
  if (req.Config) {
    VT_CHECK(validateRuleConfig(rule.RuleType, *req.Config));
    sets.emplace_back("rule_config", json::Write(ToJson(*req.Config)));
  }
  // Without this check an empty request would still move updated_at and look like a change.
  if (sets.empty()) return Fail(validation("no updatable field provided"));
  std::string sql = "UPDATE data_quality_rules SET ";
  db::Args args;
  // Every entry ends in a comma because updated_at always follows. With a name and a severity the
  // statement reads "SET name = ?, severity = ?, updated_at = ? WHERE id = ?" with four arguments,
  // so the arguments must be added in the same order. The column names are literals from above,
  // never request text.
  for (auto& [col, v] : sets) {
    sql += col + " = ?, ";
    args.push_back(std::move(v));
  }
  sql += "updated_at = ? WHERE id = ?";
  args.push_back(db::Value(db::detail::NowForWrite()));
  args.push_back(static_cast<int64_t>(id));
  VT_CHECK(db_.Exec(c, sql, args));
  // Read again so that the caller gets the stored row, including updated_at and columns another
  // writer may have changed. If the rule was deleted meanwhile, this answers not found.
  return GetRule(c, id);
}

Result<std::vector<DataQualityRule>> QualityService::ListRules(const ctx::Context& c, const std::string& scope_type,
                                                               uint64_t scope_id) {
  std::string where;
  db::Args args;
  // Both filters are optional: an empty type and a zero id leave the condition empty and list all
  // rules. An id without a type matches that id in either scope type, as the two kinds number
  // their rows separately.
  if (!scope_type.empty()) where = "scope_type = ?", args.push_back(scope_type);
  if (scope_id != 0) {
    where += where.empty() ? "scope_id = ?" : " AND scope_id = ?";
    args.push_back(static_cast<int64_t>(scope_id));
  }
  return db::Find<DataQualityRule>(c, db_, where, args, {.order_by = "id ASC"});
}

Result<std::vector<DataQualityRule>> QualityService::ListRulesByScope(const ctx::Context& c,
                                                                      const std::string& scope_type,
                                                                      uint64_t scope_id) {
  // Unlike in ListRules, the type is always part of the condition, so an empty scope_type does not
  // widen the result to all scopes. A zero id still means every scope of that type.
  std::string where = "scope_type = ?";
  db::Args args{scope_type};
  if (scope_id != 0) where += " AND scope_id = ?", args.push_back(static_cast<int64_t>(scope_id));
  return db::Find<DataQualityRule>(c, db_, where, args, {.order_by = "id ASC"});
}

Status QualityService::DeleteRule(const ctx::Context& c, uint64_t id) {
  // The lookup turns an unknown id into a not-found error instead of a delete that removes nothing
  // and reports success.
  VT_CHECK(GetRule(c, id));
  VT_CHECK(db::Delete<DataQualityRule>(c, db_, "id = ?", {static_cast<int64_t>(id)}));
  return {};
}

// One column: a whole-row save would undo a racing change or bring back a
// rule deleted meanwhile.
Status QualityService::EnableDisable(const ctx::Context& c, uint64_t id, bool enabled) {
  VT_TRY(auto res, db_.Exec(c, "UPDATE data_quality_rules SET enabled = ?, updated_at = ? WHERE id = ?",
                            {enabled, db::Value(db::detail::NowForWrite()), static_cast<int64_t>(id)}));
  // The update itself shows whether the rule exists, so no earlier read is needed and a rule
  // deleted just before gets the same answer.
  if (res.rows_affected == 0) return Fail(ierr::NewNotFoundError("quality rule " + std::to_string(id) + " not found"));
  return {};
}

// ---- evaluation

Result<QualityCheckResult> QualityService::CheckQuality(const ctx::Context& c, const DataQualityRule& rule,
                                                        connector::Connector& conn, const std::string& table) {
  // Table and Column are reported as the caller and the config wrote them; the normalised forms
  // are used only in the SQL.
  QualityCheckResult out{.RuleID = rule.ID, .Table = table, .RuleType = rule.RuleType};
  auto cfg = DecodeRuleConfig(rule.RuleConfig);
  if (!cfg)
    return Fail(invalid("rule " + text::Quote(rule.Name) + " invalid rule_config: " + ErrorText(cfg.error())));
  out.Column = cfg->Column;
  if (text::TrimSpace(cfg->Column).empty())
    return Fail(invalid("rule " + text::Quote(rule.Name) + " missing rule_config.column"));
  // With no table there is nothing to query: the result keeps its zero counts and the connector is
  // not touched. The config has been decoded by then, so a broken one is still reported.
  if (table.empty()) return out;
  // Checked again although saving a rule checks it too, because this config comes from the stored
  // text and its names are about to be spliced into statements.
  if (!identifiersValid(*cfg))
    return Fail(invalid("rule " + text::Quote(rule.Name) + " holds a column or reference that is not an identifier"));
  VT_TRY(out.Total, countRows(c, conn, table));
  const std::string col = normalizeTable(cfg->Column);
  const std::string tbl = normalizeTable(table);
  if (rule.RuleType == "null") {
    VT_TRY(auto res, conn.ExecuteSQL(c, "SELECT " + col + " FROM " + tbl + " WHERE " + col + " IS NULL"));
    auto values = firstValues(res);
    out.Failed = static_cast<int64_t>(values.size());
    out.Sample = capSample(std::move(values));
  } else if (rule.RuleType == "format") {
    // NULL cells are left to the null rule. They still count in Total and not in Failed, so here
    // they end up among the passed.
    VT_TRY(auto res, conn.ExecuteSQL(c, "SELECT " + col + " FROM " + tbl + " WHERE " + col + " IS NOT NULL"));
    re2::RE2 re(text::TrimSpace(cfg->FormatRegex), re2::RE2::Quiet);
    if (!re.ok()) return Fail(invalid("rule " + text::Quote(rule.Name) + " invalid format_regex: " + re.error()));
    for (const Json& v : firstValues(res)) {
      const std::string s = v.is_string() ? v.get<std::string>() : json::Write(v);
      // PartialMatch accepts a match anywhere in the text: the pattern [0-9]+ passes "ab1". A rule
      // that must cover the whole value needs ^ and $ in its pattern. Values that are not strings
      // are matched as their JSON text, while the sample keeps the original value.
      if (re2::RE2::PartialMatch(s, re)) continue;
      ++out.Failed;
      if (out.Sample.size() < kSampleCap) out.Sample.push_back(v);
    }
  } else if (rule.RuleType == "unique") {
    VT_TRY(auto res, conn.ExecuteSQL(c, "SELECT " + col + " FROM " + tbl));
    std::map<std::string, int64_t> counts;
    int64_t nulls = 0;
    for (const Json& v : firstValues(res)) {
      if (v.is_null()) ++nulls;
      else ++counts[v.is_string() ? v.get<std::string>() : json::Write(v)];
    }
    // SQL treats NULLs as distinct, but this check counts several of them as one duplicated group.
    // The leading NUL byte keeps that group apart from a real value spelled like kNullKey, and it
    // is removed again for the sample.
    if (nulls > 1) counts.emplace(std::string(1, '\0') + kNullKey, nulls);
    for (const auto& [key, n] : counts) {
      if (n <= 1) continue;
      // The first of each group counts as good and only the repeats fail. For a, a, a, b, NULL,
      // NULL the groups add 2, 0 and 1, so Failed is 3 and Passed is 3 of 6. The sample holds each
      // repeated key once, in the map's sorted order.
      out.Failed += n - 1;
      if (out.Sample.size() < kSampleCap) out.Sample.push_back(key.starts_with('\0') ? key.substr(1) : key);
    }
  } else if (rule.RuleType == "referential") {
    if (!cfg->Referential) return Fail(invalid("rule " + text::Quote(rule.Name) + " missing referential config"));
    const std::string rcol = normalizeTable(cfg->Referential->RefColumn);
    const std::string rtbl = normalizeTable(cfg->Referential->RefTable);
    // Both NULL tests matter. A NULL inside a NOT IN list makes the comparison unknown for each
    // value not found, so a single NULL in the reference column would hide every orphan. NULLs in
    // the checked column refer to nothing and are not counted as failures.
    VT_TRY(auto res, conn.ExecuteSQL(c, "SELECT " + col + " FROM " + tbl + " WHERE " + col + " IS NOT NULL AND " + col +
                                            " NOT IN (SELECT " + rcol + " FROM " + rtbl + " WHERE " + rcol +
                                            " IS NOT NULL)"));
    auto values = firstValues(res);
    out.Failed = static_cast<int64_t>(values.size());
    out.Sample = capSample(std::move(values));
  } else {
    return Fail(invalid("rule " + text::Quote(rule.Name) + " unsupported rule_type " + text::Quote(rule.RuleType)));
  }
  // The total and the failures come from separate queries, so rows added in between can make
  // Failed the larger: a total of 3 with 4 failures gives 0 rather than -1.
  out.Passed = std::max<int64_t>(out.Total - out.Failed, 0);
  return out;
}

std::shared_ptr<QualityService> NewQualityService(db::Database db) {
  return std::make_shared<QualityService>(std::move(db));
}

Status QualityService::CreateIssue(const ctx::Context& c, const DataQualityRule& rule, const std::string& table,
                                   const QualityCheckResult& result) {
  // The sample key is always written here, as null when there are no values, for example
  // {"count":0,"sample":null}. Nothing checks that the result has failures; that choice is the
  // caller's.
  Json sample = nullptr;
  if (!result.Sample.empty()) sample = Json(result.Sample);
  DataQualityIssue issue;
  issue.RuleID = rule.ID;
  issue.AffectedTable = table;
  issue.AffectedRows = json::Write(Json{{"count", result.Failed}, {"sample", sample}});
  issue.Status = "open";
  return db::Insert(c, db_, issue);
}

Result<std::vector<DataQualityIssue>> QualityService::ListIssues(const ctx::Context& c, const std::string& status) {
  // Newest first in both forms. The status is not checked against a fixed set, so an unknown one
  // gives an empty list and no error.
  if (status.empty()) return db::Find<DataQualityIssue>(c, db_, "", {}, {.order_by = "id DESC"});
  return db::Find<DataQualityIssue>(c, db_, "status = ?", {status}, {.order_by = "id DESC"});
}

Result<DataQualityIssue> QualityService::getIssue(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto issue, db::First<DataQualityIssue>(c, db_, "id = ?", {static_cast<int64_t>(id)}));
  if (!issue) return Fail(ierr::NewNotFoundError("quality issue " + std::to_string(id) + " not found"));
  return *issue;
}

namespace {

// A deadlock reported for one statement of its own: a race lost to another
// writer of the row (MariaDB reports two updates of one indexed status so),
// to be judged again on the row as it is now.
bool lostToAnotherWriter(const Error& err) {
  // Walks the whole chain of wrapped errors, since the database error may lie below the outermost
  // one. The dialect is compared along with the code because codes have a meaning only within
  // their own database.
  for (Error e = err; e; e = e->Unwrap()) {
    auto dbe = std::dynamic_pointer_cast<const db::DatabaseError>(e);
    if (!dbe) continue;
    if (dbe->dialect == db::Dialect::MySQL && dbe->code == "1213") return true;      // ER_LOCK_DEADLOCK
    if (dbe->dialect == db::Dialect::Postgres && dbe->code == "40P01") return true;  // deadlock_detected
  }
  return false;
}

// Limits how often a deadlock is retried. If all eight tries deadlock, the seven pauses between
// them add up to 254 ms (2 + 4 + ... + 128), and the last error goes to the caller.
constexpr int kTransitionTries = 8;

// Before another try after a lost write: the winner's statement, which the
// loser's next one would otherwise meet again mid-way, gets time to end
// (2 ms, doubled each try). False once the caller is cancelled.
bool PauseAfterLoss(const ctx::Context& c, int tries) {
  return c.Sleep(std::chrono::milliseconds(2) * (1 << std::min(tries - 1, 7)));
}

}  // namespace

// The transitions are conditional on the status as read, so that of two
// racing changes the later one is refused rather than written over; a
// change that lost its write to another is judged again on the row.
Status QualityService::AcknowledgeIssue(const ctx::Context& c, uint64_t id) {
  for (int tries = 1;; ++tries) {
    // Read afresh on each pass, so the decision rests on the current row and not on the one an
    // earlier try saw.
    VT_TRY(auto issue, getIssue(c, id));
    if (issue.Status != "open")
      return Fail(invalid("issue " + std::to_string(id) + " is not open (current status " + text::Quote(issue.Status) +
                          ")"));
    auto res = db_.Exec(c, "UPDATE data_quality_issues SET status = 'acknowledged', updated_at = ? "
                           "WHERE id = ? AND status = 'open'",
                        {db::Value(db::detail::NowForWrite()), static_cast<int64_t>(id)});
    // The order of the tests matters: other errors return at once, the last try returns without
    // sleeping, and only then comes the pause, whose false result on cancellation also ends the
    // loop.
    if (!res && (!lostToAnotherWriter(res.error()) || tries == kTransitionTries || !PauseAfterLoss(c, tries)))
      return Fail(res.error());
    // Success with no row changed means that the status moved after it was read. The loop reads
    // again, and if another caller has acknowledged or fixed the issue, the check at its top
    // refuses this one.
    if (res && res->rows_affected > 0) return {};
  }
}

Status QualityService::FixIssue(const ctx::Context& c, uint64_t id) {
  for (int tries = 1;; ++tries) {
    VT_TRY(auto issue, getIssue(c, id));
    // Only an issue that is already fixed is refused, so an open one can be fixed without being
    // acknowledged first.
    if (issue.Status == "fixed") return Fail(invalid("issue " + std::to_string(id) + " is already fixed"));
    // The update is tied to the status just read, not to a fixed one. If the issue was read as
    // open and someone acknowledges it before the write, no row matches; the next pass reads
    // acknowledged and fixes it from there.
    auto res = db_.Exec(c, "UPDATE data_quality_issues SET status = 'fixed', updated_at = ? "
                           "WHERE id = ? AND status = ?",
                        {db::Value(db::detail::NowForWrite()), static_cast<int64_t>(id), issue.Status});
    if (!res && (!lostToAnotherWriter(res.error()) || tries == kTransitionTries || !PauseAfterLoss(c, tries)))
      return Fail(res.error());
    if (res && res->rows_affected > 0) return {};
  }
}

}  // namespace vantri::caldrin::pipeline
