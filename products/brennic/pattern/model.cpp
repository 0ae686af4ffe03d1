/*
 * Describes the tables of pattern rules and hits, turns stored configuration text and request
 * bodies into typed structs, and renders records and evaluation answers as JSON. Two groups of
 * helpers do the decoding: the read functions serve stored configurations and fail with plain
 * decoder errors, while the body functions serve requests and fail with coded ones. Decoding stops
 * at the first member that fails, so callers get either a complete struct or one error. Value
 * checks such as ValidTarget and RuleTransitions are separate calls that decoding does not make.
 */
#include "products/brennic/pattern/model.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "platform/db/migrate.h"
#include "platform/model/json.h"
#include "products/brennic/envelope/envelope.h"

namespace vantri::brennic::pattern {

namespace {

// Compares by content and exactly, so "GT" does not pass for "gt". A linear search is enough for
// sets of three to five words.
template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

constexpr std::array<std::string_view, 3> kPatternTypes = {kFrequency, kAnomaly, kAssociation};
constexpr std::array<std::string_view, 4> kTargets = {kTargetEntity, kTargetTimeline, kTargetGeo, kTargetGraph};
constexpr std::array<std::string_view, 3> kSeverities = {"低", "中", "高"};
constexpr std::array<std::string_view, 5> kOperators = {"gt", "lt", "gte", "lte", "eq"};

db::ColumnOptions Key() { return {.primary_key = true, .auto_increment = true, .json = "id"}; }
// The two trailing flags are positional: not_null first, then indexed. Sized("target_entity_id",
// 255, false, true) therefore gives an indexed column without the not-null mark, and swapping the
// flags would still compile.
db::ColumnOptions Sized(std::string json, int size, bool not_null = false, bool indexed = false) {
  return {.size = size, .not_null = not_null, .indexed = indexed, .json = std::move(json)};
}
db::ColumnOptions Doc(std::string json) { return {.type = "text", .json = std::move(json)}; }

// ---- decoding of a configuration's members

std::string typeName(const Json& v) {
  // Integers and floats share the word "number", so 1.5 for an integer member reads "cannot
  // unmarshal number into field min_count of type int".
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return v.type_name();
}

Error decodeErr(const Json& v, std::string_view key, std::string_view want) {
  return NewError("json: cannot unmarshal " + typeName(v) + " into field " + std::string(key) + " of type " +
                  std::string(want));
}

// The configuration object; none for null. Text that does not parse or is
// no object fails.
Result<std::optional<Json>> configObject(std::string_view text) {
  VT_TRY(Json v, json::Parse(text));
  if (v.is_null()) return std::optional<Json>();
  if (!v.is_object()) return Fail(NewError("json: cannot unmarshal " + typeName(v) + " into an object"));
  return std::optional<Json>(std::move(v));
}

// Folds an absent member and an explicit null into one nullptr, which is why the readers treat
// both as "not given". The pointer leads into `obj` and must not outlive it.
const Json* present(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Leaves `out` untouched when the member is not given, so the struct's initialiser serves as the
// default.
Status readInt(const Json& obj, const char* key, int64_t& out) {
  const Json* v = present(obj, key);
  if (!v) return {};
  // The parser keeps non-negative integers as unsigned, so they need a range check before the
  // cast: 9223372036854775808 is one above the int64 maximum and ends in the error below.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  // is_number_integer() is also true for unsigned values, so the second test keeps a too large one
  // from slipping in here and wrapping negative. A float such as 3.0 matches neither branch and
  // fails.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  return Fail(decodeErr(*v, key, "int"));
}

Status readFloat(const Json& obj, const char* key, double& out) {
  const Json* v = present(obj, key);
  if (!v) return {};
  // Integers are accepted as well: a threshold written as 5 becomes 5.0.
  if (!v->is_number()) return Fail(decodeErr(*v, key, "float64"));
  out = v->get<double>();
  return {};
}

Status readString(const Json& obj, const char* key, std::string& out) {
  const Json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(decodeErr(*v, key, "string"));
  out = v->get<std::string>();
  return {};
}

Status readStrings(const Json& obj, const char* key, std::vector<std::string>& out) {
  const Json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_array()) return Fail(decodeErr(*v, key, "[]string"));
  // The array replaces what `out` held instead of adding to it.
  out.clear();
  for (const auto& e : *v) {
    // A null element becomes an empty string, so positions and length stay as written: ["a", null]
    // gives two entries. Any other element that is not a string fails the whole list.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return Fail(decodeErr(e, key, "string"));
    out.push_back(e.get<std::string>());
  }
  return {};
}

// ---- request members

Error bodyErr(const Json& v, std::string_view key) {
  return ierr::New(ierr::ErrInvalidRequest,
                   "invalid JSON body: cannot unmarshal " + std::string(v.type_name()) + " into " + std::string(key));
}

Status bodyText(const Json& body, const char* key, std::string& out) {
  VT_TRY(out, envelope::textMember(body, key));
  return {};
}

// Tests for presence before reading, because an empty optional means "keep the stored value" in an
// update. A member that is there sets the optional even if its text is empty.
Status bodyOptText(const Json& body, const char* key, std::optional<std::string>& out) {
  if (!present(body, key)) return {};
  VT_TRY(auto v, envelope::textMember(body, key));
  out = std::move(v);
  return {};
}

// The optional keeps an explicit false apart from an absent member, which a creation takes as
// true.
Status bodyBool(const Json& body, const char* key, std::optional<bool>& out) {
  const Json* v = present(body, key);
  if (!v) return {};
  if (!v->is_boolean()) return Fail(bodyErr(*v, key));
  out = v->get<bool>();
  return {};
}

Status bodyObject(const Json& body, const char* key, std::optional<Json>& out) {
  const Json* v = present(body, key);
  if (!v) return {};
  if (!v->is_object()) return Fail(bodyErr(*v, key));
  out = *v;
  return {};
}

// Has to run before the members are read: present() finds nothing in an array, so an update body
// such as [1] would otherwise pass as one that changes nothing.
Status requireObject(const Json& body) {
  if (!body.is_object()) return Fail(bodyErr(body, "the request"));
  return {};
}

}  // namespace

bool ValidPatternType(std::string_view t) { return oneOf(kPatternTypes, t); }
bool ValidTarget(std::string_view t) { return oneOf(kTargets, t); }
bool ValidSeverity(std::string_view s) { return oneOf(kSeverities, s); }
bool ValidOperator(std::string_view op) { return oneOf(kOperators, op); }

// A rule moves one step at a time: "draft" leads to "testing" and from there to "active", and
// "archived" is reached from "disabled" alone. The order of the targets is part of the result.
const std::vector<std::string>& RuleTransitions(std::string_view from) {
  // Both objects are static because the function returns references into them, which stay valid
  // for the callers.
  static const std::vector<std::string> none;
  static const std::vector<std::pair<std::string_view, std::vector<std::string>>> table = {
      {kRuleDraft, {"testing"}},
      {kRuleTesting, {"active", "draft"}},
      {kRuleActive, {"disabled", "testing"}},
      {kRuleDisabled, {"active", "archived"}},
      {kRuleArchived, {}},
  };
  for (const auto& [status, targets] : table)
    if (status == from) return targets;
  return none;
}

// The pointer parameter only selects the overload and is not read, so a null of the right type
// will do.
const db::Table<PatternRule>& DescribeTable(const PatternRule*) {
  using T = PatternRule;
  // Built once, on the first call. Default values are SQL literals, hence the inner quotes in
  // "'draft'". They repeat the initialisers of the struct in model.h, so a changed default has to
  // be changed in both places.
  static const auto t =
      db::Table<T>("pattern_rules")
          .Column("id", &T::ID, Key())
          .Column("name", &T::Name, {.size = 128, .not_null = true, .unique = true, .json = "name"})
          .Column("description", &T::Description, Doc("description"))
          .Column("pattern_type", &T::PatternType, Sized("pattern_type", 16, true, true))
          .Column("config", &T::Config, Doc("config"))
          .Column("target", &T::Target, Sized("target", 16, true, true))
          .Column("severity", &T::Severity, {.size = 8, .not_null = true, .default_value = "'中'", .json = "severity"})
          .Column("enabled", &T::Enabled, {.not_null = true, .indexed = true, .json = "enabled"})
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'draft'", .indexed = true, .json = "status"})
          .Column("schedule", &T::Schedule, Sized("schedule", 128))
          .Column("category", &T::Category,
                  {.size = 16, .not_null = true, .default_value = "'general'", .indexed = true, .json = "category"})
          .Column("created_by", &T::CreatedBy, Sized("created_by", 64))
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

const db::Table<PatternHit>& DescribeTable(const PatternHit*) {
  using T = PatternHit;
  // No foreign key to pattern_rules is declared here; rule_id is just an indexed, non-null number.
  // The score default is a bare 0 because that column is numeric, unlike the quoted text defaults.
  static const auto t =
      db::Table<T>("pattern_hits")
          .Column("id", &T::ID, Key())
          .Column("rule_id", &T::RuleID, {.not_null = true, .indexed = true, .json = "rule_id"})
          .Column("target_entity_id", &T::TargetEntityID, Sized("target_entity_id", 255, false, true))
          .Column("evidence", &T::Evidence, Doc("evidence"))
          .Column("count", &T::Count, {.json = "count"})
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'open'", .indexed = true, .json = "status"})
          .Column("severity", &T::Severity, {.size = 8, .not_null = true, .default_value = "'中'", .json = "severity"})
          .Column("score", &T::Score, {.default_value = "0", .indexed = true, .json = "score"})
          .Column("alert_group_id", &T::AlertGroupID, Sized("alert_group_id", 64, false, true))
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

Json ToJson(const PatternRule& r) {
  Json out = model::ColumnsToJson(r);
  // Set after ColumnsToJson, so that the parsed document is what remains under "config" whatever
  // the generic column walk put there.
  out["config"] = r.Config.Document();
  return out;
}

Json ToJson(const PatternHit& h) {
  Json out = model::ColumnsToJson(h);
  out["evidence"] = h.Evidence.Document();
  return out;
}

Status AutoMigrate(const ctx::Context& c, const db::Session& db) {
  // A failure on the rules table returns at once, before the hits table is touched.
  VT_CHECK(db::Migrate<PatternRule>(c, db));
  return db::Migrate<PatternHit>(c, db);
}

// The text {"window_days": 7, "min_count": null} gives WindowDays 7 and MinCount 0. Ranges are not
// checked, so zero and negative numbers come through as they are.
Result<FrequencyConfig> DecodeFrequencyConfig(std::string_view text) {
  VT_TRY(auto obj, configObject(text));
  FrequencyConfig cfg;
  // The text "null" succeeds with the struct's defaults, so callers cannot tell it from "{}".
  if (!obj) return cfg;
  VT_CHECK(readInt(*obj, "window_days", cfg.WindowDays));
  VT_CHECK(readInt(*obj, "min_count", cfg.MinCount));
  VT_CHECK(readString(*obj, "event_type", cfg.EventType));
  VT_CHECK(readString(*obj, "entity_id", cfg.EntityID));
  return cfg;
}

Result<AnomalyConfig> DecodeAnomalyConfig(std::string_view text) {
  VT_TRY(auto obj, configObject(text));
  AnomalyConfig cfg;
  if (!obj) return cfg;
  VT_CHECK(readString(*obj, "field", cfg.Field));
  // Taken as any text; ValidOperator is not applied during decoding.
  VT_CHECK(readString(*obj, "operator", cfg.Operator));
  VT_CHECK(readFloat(*obj, "threshold", cfg.Threshold));
  VT_CHECK(readString(*obj, "entity_type", cfg.EntityType));
  VT_CHECK(readString(*obj, "entity_id", cfg.EntityID));
  return cfg;
}

Result<GeoAnomalyConfig> DecodeGeoAnomalyConfig(std::string_view text) {
  VT_TRY(auto obj, configObject(text));
  GeoAnomalyConfig cfg;
  if (!obj) return cfg;
  VT_CHECK(readString(*obj, "region", cfg.Region));
  VT_CHECK(readInt(*obj, "window_minutes", cfg.WindowMinutes));
  VT_CHECK(readInt(*obj, "max_count", cfg.MaxCount));
  return cfg;
}

Result<GraphAnomalyConfig> DecodeGraphAnomalyConfig(std::string_view text) {
  VT_TRY(auto obj, configObject(text));
  GraphAnomalyConfig cfg;
  if (!obj) return cfg;
  VT_CHECK(readString(*obj, "metric", cfg.Metric));
  // An integer here, unlike the threshold of AnomalyConfig: 0.5 fails instead of being rounded.
  VT_CHECK(readInt(*obj, "threshold", cfg.Threshold));
  return cfg;
}

Result<AssociationConfig> DecodeAssociationConfig(std::string_view text) {
  VT_TRY(auto obj, configObject(text));
  AssociationConfig cfg;
  if (!obj) return cfg;
  // An absent list and an empty one both leave Items empty.
  VT_CHECK(readStrings(*obj, "items", cfg.Items));
  VT_CHECK(readInt(*obj, "min_support", cfg.MinSupport));
  return cfg;
}

// Sorting makes the stored text independent of the order in which members were sent: {"b":1,"a":2}
// and {"a":2,"b":1} are stored alike.
std::string EncodeConfig(const Json& config) { return json::WriteSorted(config); }

Result<CreateRuleRequest> CreateRuleRequestFromJson(const Json& body) {
  VT_CHECK(requireObject(body));
  CreateRuleRequest r;
  VT_CHECK(bodyText(body, "name", r.Name));
  VT_CHECK(bodyText(body, "description", r.Description));
  VT_CHECK(bodyText(body, "pattern_type", r.PatternType));
  std::optional<Json> config;
  VT_CHECK(bodyObject(body, "config", config));
  // Without a configuration r.Config stays null, which EncodeConfig writes as "null" and the
  // Decode functions read back as defaults.
  if (config) r.Config = std::move(*config);
  VT_CHECK(bodyText(body, "target", r.Target));
  VT_CHECK(bodyText(body, "severity", r.Severity));
  VT_CHECK(bodyBool(body, "enabled", r.Enabled));
  VT_CHECK(bodyText(body, "created_by", r.CreatedBy));
  return r;
}

// Neither "status" nor "created_by" is read, so sending them has no effect here. A null "config"
// keeps the stored one, while {} replaces it with an empty object.
Result<UpdateRuleRequest> UpdateRuleRequestFromJson(const Json& body) {
  VT_CHECK(requireObject(body));
  UpdateRuleRequest r;
  VT_CHECK(bodyOptText(body, "name", r.Name));
  VT_CHECK(bodyOptText(body, "description", r.Description));
  VT_CHECK(bodyOptText(body, "pattern_type", r.PatternType));
  VT_CHECK(bodyObject(body, "config", r.Config));
  VT_CHECK(bodyOptText(body, "target", r.Target));
  VT_CHECK(bodyOptText(body, "severity", r.Severity));
  VT_CHECK(bodyBool(body, "enabled", r.Enabled));
  return r;
}

Json ToJson(const EvaluationResult& r) {
  Json out{{"rule_id", r.RuleID},         {"rule_name", r.RuleName}, {"pattern_type", r.PatternType},
           {"target", r.Target},          {"matched", r.Matched},    {"count", r.Count}};
  if (r.HitID != 0) out["hit_id"] = r.HitID;
  if (!r.TargetEntityID.empty()) out["target_entity_id"] = r.TargetEntityID;
  // Evidence that is not an object is left out just like an empty one.
  if (r.Evidence.is_object() && !r.Evidence.empty()) {
    // A map: keys in ascending byte order.
    std::map<std::string, const Json*> sorted;
    // Holds pointers into r.Evidence instead of copies; the values are copied once, when `ev` is
    // filled below.
    for (const auto& [k, v] : r.Evidence.items()) sorted.emplace(k, &v);
    Json ev = Json::object();
    for (const auto& [k, v] : sorted) ev[k] = *v;
    out["evidence"] = std::move(ev);
  }
  if (!r.Message.empty()) out["message"] = r.Message;
  return out;
}

Json ToJson(const BatchResult& b) {
  // Zero counts are written too, unlike the optional members of an EvaluationResult.
  return Json{{"total", b.Total}, {"hit", b.Hit}, {"miss", b.Miss}, {"errors", b.Errors}};
}

Error notFoundRuleErr(uint64_t id) {
  return ierr::New(ErrPatternRuleNotFound, "模式规则 " + std::to_string(id) + " 不存在");
}

// The routes also answer with this error for a hit whose target is hidden from the caller, so its
// text must not let the two cases be told apart.
Error notFoundHitErr(uint64_t id) {
  return ierr::New(ErrPatternHitNotFound, "模式命中记录 " + std::to_string(id) + " 不存在");
}

Error validationErr(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }

}  // namespace vantri::brennic::pattern
