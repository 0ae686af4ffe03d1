// Tables, JSON forms and request bodies of stream rules and deliveries.
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "products/caldrin/stream/stream.h"

namespace vantri::caldrin::stream {
namespace {

// Key column shared by both tables; 64 characters hold the UUID text that the service assigns as
// id.
db::ColumnOptions textKey() { return {.size = 64, .primary_key = true, .json = "id"}; }
db::ColumnOptions sized(std::string json, int size, bool not_null = false, bool indexed = false) {
  return {.size = size, .not_null = not_null, .indexed = indexed, .json = std::move(json)};
}
db::ColumnOptions longText(std::string json) { return {.type = "text", .json = std::move(json)}; }

// Builds the request error for a member of the wrong type. The key is also "body" when the body as
// a whole isn't an object.
Error wrongMember(std::string_view key, std::string_view want) {
  return ierr::NewInvalidRequestError("invalid JSON body: json: cannot unmarshal " + std::string(key) +
                                      ": want " + std::string(want));
}

// A present, non-null member of an object body.
const Json* member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// Leaves out untouched when the member is missing or null, so an update can tell "not sent" from
// "sent empty": {"name":null} changes nothing, while {"name":""} reaches the service as an empty
// name and is refused there.
Status text(const Json& j, const char* key, std::optional<std::string>& out) {
  const Json* v = member(j, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(wrongMember(key, "a string"));
  out = v->get<std::string>();
  return {};
}

// Same contract as text: an unset out means not sent. Strings and numbers such as "true" or 1 are
// refused, not converted.
Status flag(const Json& j, const char* key, std::optional<bool>& out) {
  const Json* v = member(j, key);
  if (!v) return {};
  if (!v->is_boolean()) return Fail(wrongMember(key, "a boolean"));
  out = v->get<bool>();
  return {};
}

// Any JSON value of the member as text; a missing member gives none, a
// null one "null".
std::optional<std::string> rawMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return json::Write(*it);
}

}  // namespace

// The pointer parameter is never read; it only selects the overload for the row type. The column
// names must agree with the SQL written by hand in the service and with the text comparison of
// name, condition, action_type, action_config and created_by done before an in-app firing is
// counted.
const db::Table<StreamRule>& DescribeTable(const StreamRule*) {
  using T = StreamRule;
  // A function-local static is built on the first call, under the language's own lock, and later
  // calls return the same object.
  static const auto t = db::Table<T>("cst_rules")
                            .Column("id", &T::ID, textKey())
                            .Column("name", &T::Name, sized("name", 128, true))
                            .Column("watcher_id", &T::WatcherID, sized("watcher_id", 128, true, true))
                            .Column("condition", &T::Condition, longText("condition"))
                            .Column("action_type", &T::ActionType, sized("action_type", 32, true))
                            .Column("action_config", &T::ActionConfig, longText("action_config"))
                            .Column("enabled", &T::Enabled, {.not_null = true, .json = "enabled"})
                            .Column("last_fired_at", &T::LastFiredAt, {.json = "last_fired_at"})
                            .Column("fire_count", &T::FireCount,
                                    {.not_null = true, .default_value = "0", .json = "fire_count"})
                            .Column("created_by", &T::CreatedBy, sized("created_by", 64))
                            .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
                            .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

// The index over rule_id and event_id is what makes inserting a delivery a claim: a second insert
// for the same pair fails as a duplicate key, and the service then skips the action. Removing it
// would let one event fire a rule twice. The owner column is given no JSON name, unlike the
// others.
const db::Table<StreamDelivery>& DescribeTable(const StreamDelivery*) {
  using T = StreamDelivery;
  static const auto t = db::Table<T>("cst_deliveries")
                            .Column("id", &T::ID, textKey())
                            .Column("rule_id", &T::RuleID, sized("rule_id", 64, true))
                            .Column("event_id", &T::EventID, sized("event_id", 64, true))
                            .Column("status", &T::Status, sized("status", 16, true))
                            .Column("error", &T::Error, longText("error"))
                            .Column("created_at", &T::CreatedAt,
                                    {.indexed = true, .set_at_insert = true, .json = "created_at"})
                            .Column("owner", &T::Owner, {.size = 64, .not_null = true, .default_value = "''"})
                            .Index("idx_cst_deliveries_rule_event", {"rule_id", "event_id"}, true);
  return t;
}

// Stops at the first failure, so the delivery table isn't touched when migrating the rule table
// fails.
Status AutoMigrate(const ctx::Context& c, const db::Session& s) {
  VT_CHECK(db::Migrate<StreamRule>(c, s));
  VT_CHECK(db::Migrate<StreamDelivery>(c, s));
  return {};
}

// Variant for callers that have just a time: it turns the time into a filter on created_at and
// passes it to the overload below.
Result<int64_t> CloseInterruptedDeliveries(const ctx::Context& c, const db::Session& s, Time before) {
  return CloseInterruptedDeliveries(c, s, instance::BegunBefore(before, "created_at"));
}

// Finds deliveries whose process ended between the claim and the result. A claim is inserted as
// failed with the error "pending", so such a row already has the right status and only its error
// text is replaced. The answer is the number of rows changed.
Result<int64_t> CloseInterruptedDeliveries(const ctx::Context& c, const db::Session& s, const instance::Filter& gone) {
  // Placeholders are filled by position: new error, expected status, then whatever the filter adds
  // through And. The filter's condition therefore has to stay at the end of the statement.
  db::Args args{std::string(kInterruptedDelivery), std::string(kStatusFailed)};
  const std::string of_gone = instance::And(gone, args);
  // The literal 'pending' must match the Error text that Service::fire gives a new claim; changing
  // one without the other leaves interrupted rows unfound.
  VT_TRY(auto r, s.Exec(c, "UPDATE cst_deliveries SET error = ? WHERE status = ? AND error = 'pending'" + of_gone, args));
  return r.rows_affected;
}

// The column form would carry the configuration as stored, so it is overwritten with the masked
// one. Rules have to be answered through this function to keep sealed header values out of
// responses.
Json ToJson(const StreamRule& r) {
  Json out = model::ColumnsToJson(r);
  out["action_config"] = maskActionConfig(r.ActionType, r.ActionConfig);
  return out;
}

Json ToJson(const StreamDelivery& d) { return model::ColumnsToJson(d); }

Json ToJson(const TestResult& r) {
  // These three members are present in each answer; status, error and skipped appear only when
  // they have text, so an event whose condition didn't hold answers with matched false and a
  // skipped reason.
  Json out = {{"rule_id", r.rule_id}, {"event_id", r.event_id}, {"matched", r.matched}};
  if (!r.status.empty()) out["status"] = r.status;
  if (!r.error.empty()) out["error"] = r.error;
  if (!r.skipped.empty()) out["skipped"] = r.skipped;
  return out;
}

// Missing text members become "", which the service then judges: an empty name is refused there,
// not here. enabled stays optional so that the service can apply its default of true.
Result<CreateRuleRequest> CreateRuleRequestFromJson(const Json& body) {
  if (!body.is_object()) return Fail(wrongMember("body", "an object"));
  CreateRuleRequest req;
  std::optional<std::string> name, watcher, condition, type;
  VT_CHECK(text(body, "name", name));
  VT_CHECK(text(body, "watcher_id", watcher));
  VT_CHECK(text(body, "condition", condition));
  VT_CHECK(text(body, "action_type", type));
  VT_CHECK(flag(body, "enabled", req.enabled));
  req.name = name.value_or("");
  req.watcher_id = watcher.value_or("");
  req.condition = condition.value_or("");
  req.action_type = type.value_or("");
  // Kept as JSON text, since the service validates the configuration against the action type and
  // this function doesn't know which types exist.
  req.action_config = rawMember(body, "action_config");
  return req;
}

// The members stay optional to the end, because an unset one means the column is left alone.
Result<UpdateRuleRequest> UpdateRuleRequestFromJson(const Json& body) {
  if (!body.is_object()) return Fail(wrongMember("body", "an object"));
  UpdateRuleRequest req;
  VT_CHECK(text(body, "name", req.name));
  VT_CHECK(text(body, "watcher_id", req.watcher_id));
  VT_CHECK(text(body, "condition", req.condition));
  VT_CHECK(text(body, "action_type", req.action_type));
  VT_CHECK(flag(body, "enabled", req.enabled));
  req.action_config = rawMember(body, "action_config");
  return req;
}

}  // namespace vantri::caldrin::stream
