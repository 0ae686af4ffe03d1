/*
 * Keeps markings, their bindings to targets and their grants to users in SQL tables, and works out
 * from them which properties a user may not see. A marking has to exist before it can be bound or
 * granted. Binding a property also records the columns that property reads at that moment, so the
 * label follows the column and not only the name. ColumnsHiddenByMarking brings the two sides
 * together: it sets the markings found over an object type's properties against those the user
 * holds. The methods share nothing but the database handle, so each call reads the tables afresh.
 */
#include "products/caldrin/governance/marking.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/ontology/validate.h"

namespace vantri::caldrin::governance {
namespace {

Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }
Error notFound(std::string detail) { return ierr::New(ierr::ErrNotFound, std::move(detail)); }
Error duplicate(std::string detail) { return ierr::New(ierr::ErrDuplicateEntry, std::move(detail)); }

Error nameTaken(const std::string& name) { return duplicate("打标 " + text::Quote(name) + " 已存在"); }
// Shared by the count check and the unique index path, so a caller gets the same answer whichever
// of the two catches the duplicate.
const char* kBindingTaken = "该目标已绑定此打标";
const char* kGrantTaken = "该用户已持有此打标";

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// A database error, or the duplicate's 409 when a unique index stopped a
// concurrent twin that passed the count first.
Error onInsert(const Error& err, Error dup) { return repository::IsDuplicateKey(err) ? dup : err; }

// The match is exact and case-sensitive: "property" passes and "Property" does not. Callers trim
// before asking.
bool knownKind(std::string_view kind) {
  return kind == kTargetObjectType || kind == kTargetProperty || kind == "dataset" || kind == "metric";
}

}  // namespace

// Returns the concrete type because the one object serves both the marking routes and, as a
// MarkingColumnChecker, the query side.
std::shared_ptr<markingService> NewMarkingService(db::Database db) {
  return std::make_shared<markingService>(std::move(db));
}

// Doubles as the existence check of the other methods: they call it first, so an unknown marking
// id becomes a 404 before anything is written or listed.
Result<Marking> markingService::GetMarking(const ctx::Context& ctx, const std::string& id) {
  VT_TRY(auto m, db::First<Marking>(ctx, db_, "id = ?", {id}));
  if (!m) return Fail(notFound("打标 " + text::Quote(id) + " 不存在"));
  return std::move(*m);
}

// The name is trimmed before it is compared and stored, so " PII " collides with "PII". The count
// gives the usual duplicate answer; the insert can still fail on a unique index when two calls
// pass the count together, and onInsert turns that into the same answer.
Result<std::string> markingService::CreateMarking(const ctx::Context& ctx, const MarkingInput& in) {
  const std::string name = trimmed(in.Name);
  if (name.empty()) return Fail(validation("打标名称 name 必填"));
  VT_TRY(auto n, db::Count<Marking>(ctx, db_, "name = ?", {name}));
  if (n > 0) return Fail(nameTaken(name));
  Marking m{.ID = util::NewUUID(), .Name = name, .Category = trimmed(in.Category), .Description = in.Description};
  if (auto st = db::Insert(ctx, db_, m); !st) return Fail(onInsert(st.error(), nameTaken(name)));
  return m.ID;
}

// Reads the stored record, overwrites its editable fields and writes it back, so the checks run
// against the current name.
Status markingService::UpdateMarking(const ctx::Context& ctx, const std::string& id, const MarkingInput& in) {
  VT_TRY(Marking m, GetMarking(ctx, id));
  const std::string name = trimmed(in.Name);
  if (name.empty()) return Fail(validation("打标名称 name 必填"));
  // An unchanged name needs no lookup. For a changed one the marking's own row is left out of the
  // count, so it cannot block its own renaming if the database compares names without case, as
  // from "pii" to "PII".
  if (name != m.Name) {
    VT_TRY(auto n, db::Count<Marking>(ctx, db_, "name = ? AND id <> ?", {name, id}));
    if (n > 0) return Fail(nameTaken(name));
  }
  m.Name = name;
  m.Category = trimmed(in.Category);
  m.Description = in.Description;
  // Lists the columns to write, so the id and creation time stay as they are. Two concurrent
  // renames to one name can both pass the count; the index then stops the second here.
  auto n = db::UpdateFields(ctx, db_, m, {"name", "category", "description"});
  if (!n) return Fail(onInsert(n.error(), nameTaken(name)));
  // Covers a marking deleted between the read above and this write.
  if (*n == 0) return Fail(notFound("打标 " + text::Quote(id) + " 不存在"));
  return {};
}

Status markingService::DeleteMarking(const ctx::Context& ctx, const std::string& id) {
  VT_CHECK(GetMarking(ctx, id));
  // Rows that refer to the marking go first and the marking itself last, all in one transaction: a
  // failure part-way must not leave a marking stripped of its bindings, which would unhide
  // properties while the label still appears in lists.
  return db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_CHECK(db::Delete<MarkingColumn>(ctx, tx, "marking_id = ?", {id}));
    VT_CHECK(db::Delete<MarkingBinding>(ctx, tx, "marking_id = ?", {id}));
    VT_CHECK(db::Delete<UserMarking>(ctx, tx, "marking_id = ?", {id}));
    VT_CHECK(db::Delete<Marking>(ctx, tx, "id = ?", {id}));
    return {};
  });
}

// Looks the target up by name, and one match is enough: several object types may have a property
// of the same name, and the binding then applies to all of them.
Status markingService::validateOntologyTarget(const ctx::Context& ctx, const std::string& kind,
                                              const std::string& name) const {
  const bool property = kind == kTargetProperty;
  // A table name cannot be a statement parameter, so it is joined into the text; it is one of two
  // literals here, while the caller's name goes in as a parameter.
  const std::string table = property ? "ontology_properties" : "ontology_object_types";
  VT_TRY(auto row, db_.QueryRow(ctx, "SELECT COUNT(*) FROM " + table + " WHERE name = ?", {name}));
  VT_TRY(int64_t n, db::ToInt(row[0]));
  if (n > 0) return {};
  return Fail(notFound(std::string(property ? "属性" : "对象类型") + " " + text::Quote(name) + " 不存在"));
}

Result<std::string> markingService::BindMarking(const ctx::Context& ctx, const std::string& marking_id,
                                                const std::string& target_type, const std::string& target_id) {
  VT_CHECK(GetMarking(ctx, marking_id));
  // The trimmed values are the ones checked, counted and stored, so padded input cannot create a
  // second binding to the same target. The marking id is used as given.
  const std::string kind = trimmed(target_type), target = trimmed(target_id);
  if (!knownKind(kind))
    return Fail(validation("不支持的目标类型 " + text::Quote(kind) + "（object_type/property/dataset/metric）"));
  if (target.empty()) return Fail(validation("target_id 必填"));
  if (kind == kTargetObjectType || kind == kTargetProperty) VT_CHECK(validateOntologyTarget(ctx, kind, target));
  VT_TRY(auto n, db::Count<MarkingBinding>(ctx, db_, "marking_id = ? AND target_type = ? AND target_id = ?",
                                           {marking_id, kind, target}));
  if (n > 0) return Fail(duplicate(kBindingTaken));
  MarkingBinding b{.ID = util::NewUUID(), .MarkingID = marking_id, .TargetType = kind, .TargetID = target};
  // The binding and its recorded columns are committed together. Were the binding to commit alone,
  // a later remapping could expose the column it was meant to cover.
  auto st = db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_CHECK(db::Insert(ctx, tx, b));
    if (kind != kTargetProperty) return Status{};
    VT_TRY(size_t recorded, recordColumns(ctx, tx, b));
    // Renamed since it was checked: the binding would hide nothing.
    if (recorded == 0) return Fail(notFound("属性 " + text::Quote(target) + " 不存在"));
    return Status{};
  });
  // Only a duplicate key is reworded; the not-found answer from inside the transaction and other
  // database errors pass through as they are.
  if (!st) return Fail(onInsert(st.error(), duplicate(kBindingTaken)));
  return b.ID;
}

// Joins each property of the bound name to its object type to learn the data source and table, and
// writes one row for each distinct column. It works through the session it is given, so the
// inserts belong to the caller's transaction.
Result<size_t> markingService::recordColumns(const ctx::Context& ctx, const db::Session& s,
                                             const MarkingBinding& b) const {
  VT_TRY(auto rows, s.Query(ctx,
                            "SELECT t.data_source_id, t.base_table, p.mapped_column, p.name FROM ontology_properties p "
                            "JOIN ontology_object_types t ON t.id = p.object_type_id WHERE p.name = ?",
                            {b.TargetID}));
  std::set<std::tuple<uint64_t, std::string, std::string>> seen;
  for (const auto& r : rows) {
    VT_TRY(int64_t source, db::ToInt(r[0]));
    VT_TRY(auto table, db::ToText(r[1]));
    VT_TRY(auto mapped, db::ToText(r[2]));
    VT_TRY(auto name, db::ToText(r[3]));
    // Names are normalised before they are stored, because MarkingsOverProperties compares in this
    // form. A property without a mapped column reads the column of its own name.
    MarkingColumn col{.ID = util::NewUUID(), .BindingID = b.ID, .MarkingID = b.MarkingID,
                      .DataSourceID = static_cast<uint64_t>(source), .TableName = ontology::BaseTableName(table),
                      .ColumnName = text::ToLower(text::TrimSpace(mapped.empty() ? name : mapped))};
    // Two types over one table can map the same column: "Score" and "score " both become "score",
    // giving one row and a result of 1. A second insert would hit the unique index and undo the
    // whole transaction.
    if (!seen.emplace(col.DataSourceID, col.TableName, col.ColumnName).second) continue;
    VT_CHECK(db::Insert(ctx, s, col));
  }
  return seen.size();
}

// Each binding gets its own transaction, so an error keeps the bindings already done and a later
// run takes up the rest. Unlike in BindMarking, finding no column is no error here: a binding
// whose property name no longer exists stays without rows and is picked up again next time.
Status markingService::RecordMissingColumns(const ctx::Context& ctx) {
  VT_TRY(auto bindings, db::Find<MarkingBinding>(ctx, db_,
                                                 "target_type = ? AND id NOT IN (SELECT binding_id FROM cg_marking_columns)",
                                                 {std::string(kTargetProperty)}));
  for (const auto& b : bindings) {
    auto st = db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
      VT_CHECK(recordColumns(ctx, tx, b));
      return {};
    });
    // Another instance recorded them meanwhile.
    if (!st && !repository::IsDuplicateKey(st.error())) return st;
  }
  return {};
}

Status markingService::UnbindMarking(const ctx::Context& ctx, const std::string& binding_id) {
  int64_t n = 0;
  // The count of deleted bindings is carried out of the transaction in n, since the callback
  // returns only a status. Recorded columns go with the binding; left behind, they would go on
  // hiding the column for as long as any property binding exists.
  VT_CHECK(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_CHECK(db::Delete<MarkingColumn>(ctx, tx, "binding_id = ?", {binding_id}));
    VT_TRY(n, db::Delete<MarkingBinding>(ctx, tx, "id = ?", {binding_id}));
    return {};
  }));
  if (n == 0) return Fail(notFound("打标绑定 " + text::Quote(binding_id) + " 不存在"));
  return {};
}

Result<std::vector<MarkingBindingView>> markingService::ListBindingsByMarking(const ctx::Context& ctx,
                                                                              const std::string& marking_id) {
  // Tells an unknown marking, a 404, from one that has no bindings, an empty list.
  VT_CHECK(GetMarking(ctx, marking_id));
  return db::Find<MarkingBinding>(ctx, db_, "marking_id = ?", {marking_id},
                                  {.order_by = "target_type, target_id"});
}

Result<std::vector<MarkingBindingView>> markingService::ListBindingsByTarget(const ctx::Context& ctx,
                                                                             const std::string& target_type,
                                                                             const std::string& target_id) {
  // Conditions and arguments are added in pairs to keep the placeholders in step. With only
  // target_type given the filter is "target_type = ?" and one argument; with neither given it is
  // empty and every binding is returned.
  std::vector<std::string> conds;
  db::Args args;
  if (!target_type.empty()) {
    conds.push_back("target_type = ?");
    args.emplace_back(target_type);
  }
  if (!target_id.empty()) {
    conds.push_back("target_id = ?");
    args.emplace_back(target_id);
  }
  return db::Find<MarkingBinding>(ctx, db_, text::Join(conds, " AND "), args,
                                  {.order_by = "target_type, target_id, marking_id"});
}

Result<std::vector<Marking>> markingService::ListMarkings(const ctx::Context& ctx) {
  return db::Find<Marking>(ctx, db_, "", {}, {.order_by = "created_at, name"});
}

// Both the user and the marking must exist, and the user id is trimmed before it is checked and
// stored.
Result<std::string> markingService::GrantMarking(const ctx::Context& ctx, const std::string& user_id,
                                                 const std::string& marking_id) {
  const std::string user = trimmed(user_id);
  if (user.empty()) return Fail(validation("user_id 必填"));
  VT_CHECK(GetMarking(ctx, marking_id));
  VT_TRY(auto row, db_.QueryRow(ctx, "SELECT COUNT(*) FROM users WHERE id = ?", {user}));
  VT_TRY(int64_t users, db::ToInt(row[0]));
  if (users == 0) return Fail(notFound("用户 " + text::Quote(user) + " 不存在"));
  VT_TRY(auto n, db::Count<UserMarking>(ctx, db_, "user_id = ? AND marking_id = ?", {user, marking_id}));
  if (n > 0) return Fail(duplicate(kGrantTaken));
  UserMarking g{.ID = util::NewUUID(), .UserID = user, .MarkingID = marking_id};
  if (auto st = db::Insert(ctx, db_, g); !st) return Fail(onInsert(st.error(), duplicate(kGrantTaken)));
  return g.ID;
}

// Takes the id of the grant, as GrantMarking returned it, not a user or marking id. Revoking the
// same grant twice answers 404 the second time.
Status markingService::RevokeMarking(const ctx::Context& ctx, const std::string& grant_id) {
  VT_TRY(auto n, db::Delete<UserMarking>(ctx, db_, "id = ?", {grant_id}));
  if (n == 0) return Fail(notFound("用户打标授权 " + text::Quote(grant_id) + " 不存在"));
  return {};
}

// Collects the distinct ids first and fetches the names with at most two queries, however many
// grants there are.
Result<std::vector<UserMarkingView>> markingService::enrich(const ctx::Context& ctx,
                                                            const std::vector<UserMarking>& grants) const {
  std::set<std::string> marking_ids, user_ids;
  for (const auto& g : grants) {
    marking_ids.insert(g.MarkingID);
    user_ids.insert(g.UserID);
  }
  std::map<std::string, std::string> marking_names, usernames;
  auto names = [&](const std::string& sql, const std::set<std::string>& ids,
                   std::map<std::string, std::string>& out) -> Status {
    // Without grants there is nothing to look up, and an IN over an empty list is not valid in
    // every SQL dialect.
    if (ids.empty()) return {};
    db::List list;
    for (const auto& id : ids) list.emplace_back(id);
    // The whole list is one argument, matching the single placeholder after IN.
    VT_TRY(auto rows, db_.Query(ctx, sql, {std::move(list)}));
    for (const auto& r : rows) {
      VT_TRY(auto id, db::ToText(r[0]));
      VT_TRY(auto name, db::ToText(r[1]));
      out[id] = std::move(name);
    }
    return {};
  };
  VT_CHECK(names("SELECT id, name FROM cg_markings WHERE id IN ?", marking_ids, marking_names));
  VT_CHECK(names("SELECT id, username FROM users WHERE id IN ?", user_ids, usernames));
  std::vector<UserMarkingView> out;
  out.reserve(grants.size());
  // A grant whose user or marking was not found is kept with an empty name, so it can still be
  // seen and revoked.
  for (const auto& g : grants) {
    auto m = marking_names.find(g.MarkingID);
    auto u = usernames.find(g.UserID);
    out.push_back({.ID = g.ID,
                   .UserID = g.UserID,
                   .Username = u == usernames.end() ? std::string() : u->second,
                   .MarkingID = g.MarkingID,
                   .MarkingName = m == marking_names.end() ? std::string() : m->second,
                   .CreatedAt = g.CreatedAt});
  }
  return out;
}

Result<std::vector<UserMarkingView>> markingService::ListMarkingsByUser(const ctx::Context& ctx,
                                                                        const std::string& user_id) {
  VT_TRY(auto grants, db::Find<UserMarking>(ctx, db_, "user_id = ?", {user_id}, {.order_by = "created_at"}));
  return enrich(ctx, grants);
}

Result<std::vector<UserMarkingView>> markingService::ListUsersByMarking(const ctx::Context& ctx,
                                                                        const std::string& marking_id) {
  VT_CHECK(GetMarking(ctx, marking_id));
  VT_TRY(auto grants, db::Find<UserMarking>(ctx, db_, "marking_id = ?", {marking_id}, {.order_by = "created_at"}));
  return enrich(ctx, grants);
}

Result<std::vector<UserMarkingView>> markingService::ListAllUserMarkings(const ctx::Context& ctx) {
  VT_TRY(auto grants, db::Find<UserMarking>(ctx, db_, "", {}, {.order_by = "user_id, created_at"}));
  return enrich(ctx, grants);
}

Result<bool> markingService::UserHasMarking(const ctx::Context& ctx, const std::string& user_id,
                                            const std::string& marking_id) {
  if (user_id.empty() || marking_id.empty()) return false;
  VT_TRY(auto n, db::Count<UserMarking>(ctx, db_, "user_id = ? AND marking_id = ?", {user_id, marking_id}));
  return n > 0;
}

Result<std::vector<std::string>> markingService::UserMarkings(const ctx::Context& ctx, const std::string& user_id) {
  std::vector<std::string> out;
  if (user_id.empty()) return out;
  VT_TRY(auto rows, db_.Query(ctx, "SELECT marking_id FROM cus_user_markings WHERE user_id = ?", {user_id}));
  out.reserve(rows.size());
  for (const auto& r : rows) {
    VT_TRY(auto id, db::ToText(r[0]));
    out.push_back(std::move(id));
  }
  return out;
}

// Builds two indexes, markings by bound name and markings by column, then looks each property up
// in both. Say marking M is bound to "credit_score", which reads column "score". A property
// "rating" of another type over the same table and reading "Score" is found under "score" in
// by_column, so it gets M too, although nothing is bound to its name.
Result<std::map<std::string, std::set<std::string>>> markingService::MarkingsOverProperties(
    const ctx::Context& ctx, uint64_t data_source_id, std::string_view base_table,
    const std::vector<PropertyColumn>& properties) {
  std::map<std::string, std::set<std::string>> out;
  if (properties.empty()) return out;
  const std::string table = ontology::BaseTableName(base_table);
  // Markings by the property name they are bound to, and by column.
  std::map<std::string, std::set<std::string>> by_name, by_column;
  VT_TRY(auto bound, db_.Query(ctx, "SELECT marking_id, target_id FROM cg_marking_bindings WHERE target_type = ?",
                               {std::string(kTargetProperty)}));
  for (const auto& r : bound) {
    VT_TRY(auto marking, db::ToText(r[0]));
    VT_TRY(auto name, db::ToText(r[1]));
    by_name[name].insert(marking);
  }
  // Recorded columns are deleted along with their binding, so without a property binding the
  // remaining queries could add nothing.
  if (by_name.empty()) return out;
  VT_TRY(auto recorded, db_.Query(ctx,
                                  "SELECT marking_id, column_name FROM cg_marking_columns "
                                  "WHERE data_source_id = ? AND table_name = ?",
                                  {static_cast<int64_t>(data_source_id), table}));
  // Recorded columns keep a marking in force after a remapping. If "credit_score" moves from
  // "score" to "score2", this loop still covers "score", and the query below adds "score2".
  for (const auto& r : recorded) {
    VT_TRY(auto marking, db::ToText(r[0]));
    VT_TRY(auto column, db::ToText(r[1]));
    by_column[text::ToLower(column)].insert(marking);
  }
  // The columns that properties of a bound name read now, in any type over
  // this table.
  db::List names;
  for (const auto& [name, _] : by_name) names.emplace_back(name);
  VT_TRY(auto current, db_.Query(ctx,
                                 "SELECT p.name, p.mapped_column, t.base_table FROM ontology_properties p "
                                 "JOIN ontology_object_types t ON t.id = p.object_type_id "
                                 "WHERE t.data_source_id = ? AND p.name IN ?",
                                 {static_cast<int64_t>(data_source_id), std::move(names)}));
  for (const auto& r : current) {
    VT_TRY(auto name, db::ToText(r[0]));
    VT_TRY(auto mapped, db::ToText(r[1]));
    VT_TRY(auto over, db::ToText(r[2]));
    // Compared here and not in the SQL, because the stored name may carry a schema or differ in
    // case from the normalised one.
    if (ontology::BaseTableName(over) != table) continue;
    const auto& markings = by_name[name];
    by_column[text::ToLower(text::TrimSpace(mapped.empty() ? name : mapped))].insert(markings.begin(), markings.end());
  }
  for (const auto& p : properties) {
    std::set<std::string> markings;
    // A binding by name applies whatever the data source or table; only the column index is
    // limited to the given table.
    if (auto it = by_name.find(p.Name); it != by_name.end()) markings = it->second;
    if (auto it = by_column.find(text::ToLower(text::TrimSpace(p.Column))); it != by_column.end())
      markings.insert(it->second.begin(), it->second.end());
    // Adds to the entry instead of replacing it, so properties listed twice under one name end up
    // with the markings of both.
    if (!markings.empty()) out[p.Name].insert(markings.begin(), markings.end());
  }
  return out;
}

// A failed query returns an error and never an empty list, so a caller cannot take a failure to
// mean that nothing is hidden.
Result<std::vector<std::string>> markingService::ColumnsHiddenByMarking(const ctx::Context& ctx,
                                                                        const std::string& user_id,
                                                                        uint64_t object_type_id) {
  std::vector<std::string> hidden;
  if (user_id.empty() || object_type_id == 0) return hidden;
  VT_TRY(auto held_list, UserMarkings(ctx, user_id));
  const std::set<std::string> held(held_list.begin(), held_list.end());
  const int64_t type_id = static_cast<int64_t>(object_type_id);
  VT_TRY(auto types, db_.Query(ctx, "SELECT data_source_id, base_table FROM ontology_object_types WHERE id = ?",
                               {type_id}));
  // An object type that does not exist has no properties to hide, so the answer is empty and not a
  // 404.
  if (types.empty()) return hidden;
  VT_TRY(int64_t source, db::ToInt(types[0][0]));
  VT_TRY(auto table, db::ToText(types[0][1]));
  VT_TRY(auto rows, db_.Query(ctx, "SELECT name, mapped_column FROM ontology_properties WHERE object_type_id = ?",
                              {type_id}));
  std::vector<PropertyColumn> props;
  for (const auto& r : rows) {
    VT_TRY(auto name, db::ToText(r[0]));
    VT_TRY(auto mapped, db::ToText(r[1]));
    // Applies the same fallback as recordColumns; if the two differed, a recorded column would not
    // match the property that reads it.
    props.push_back({.Name = name, .Column = mapped.empty() ? name : mapped});
  }
  VT_TRY(auto marked, MarkingsOverProperties(ctx, static_cast<uint64_t>(source), table, props));
  // One missing marking is enough to hide a property: with markings A and B on it, a user holding
  // only A does not see it. The comparison is by marking id, so renaming a marking changes nothing
  // here.
  for (const auto& [name, markings] : marked)
    if (std::any_of(markings.begin(), markings.end(), [&](const std::string& m) { return !held.contains(m); }))
      hidden.push_back(name);
  return hidden;
}

}  // namespace vantri::caldrin::governance
