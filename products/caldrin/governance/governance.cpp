/*
 * Keeps glossary terms, classification labels and retention policies in the database, and ties the
 * first two to ontology properties through link rows. A typical write trims and checks its input,
 * looks up the records it refers to, counts possible duplicates and then inserts or updates, with
 * the first failure ending the call. The Get methods double as existence checks for updates,
 * deletes and links, so an unknown id gets the same 404 text everywhere. The methods are const and
 * share just the database handle; nothing is cached between calls.
 */
#include "products/caldrin/governance/governance.h"

#include <fmt/format.h>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"

namespace vantri::caldrin::governance {
namespace {

// These three set the kind of failure a caller sees: validation is answered as 422, notFound as
// 404 and duplicate as 409.
Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }
Error notFound(std::string detail) { return ierr::New(ierr::ErrNotFound, std::move(detail)); }
Error duplicate(std::string detail) { return ierr::New(ierr::ErrDuplicateEntry, std::move(detail)); }

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// A database error, or the duplicate's 409 when a unique index stopped a
// concurrent twin that passed the count first.
Error onWrite(const Error& err, Error dup) { return repository::IsDuplicateKey(err) ? dup : err; }

// Used both when the count finds the name and when the unique index refuses the write, so a client
// gets one text for either path. For GMV it reads 术语 "GMV" 已存在.
Error termTaken(const std::string& name) { return duplicate("术语 " + text::Quote(name) + " 已存在"); }
Error labelTaken(const std::string& name) { return duplicate("分类 " + text::Quote(name) + " 已存在"); }

// The match is exact, with no trimming or case folding: "approved " and "Approved" are both
// refused. An empty status is refused too, so callers must deal with it before asking.
bool termStatus(std::string_view s) { return s == "draft" || s == "approved" || s == "deprecated"; }

// Rules run in a fixed order, name, target type, days, action, and the first one broken is the one
// reported. The creating flag changes no rule; it only adds the list of allowed values to the
// target type and action texts.
Status checkPolicy(const RetentionPolicyInput& in, bool creating) {
  if (trimmed(in.Name).empty()) return Fail(validation("策略名称 name 必填"));
  const auto& t = in.TargetType;
  if (t != "datasource" && t != "pipeline_output" && t != "query_cache" && t != "audit_log")
    return Fail(validation("不支持的目标类型 " + text::Quote(t) +
                           (creating ? "（datasource/pipeline_output/query_cache/audit_log）" : "")));
  // Zero and negative values are both refused, so the shortest retention is 1 day.
  if (in.RetentionDays <= 0) return Fail(validation("retention_days 必须大于 0"));
  const auto& a = in.Action;
  // An empty action fails here. The "delete" default of the stored record never fills in for it,
  // because creation copies the action from the request.
  if (a != "delete" && a != "archive" && a != "anonymize")
    return Fail(validation("不支持的动作 " + text::Quote(a) + (creating ? "（delete/archive/anonymize）" : "")));
  return {};
}

// The JSON text of the request's list; none for no list.
std::optional<std::string> synonymsText(const std::optional<std::vector<std::string>>& list) {
  // No list and an empty list are kept apart: the first is stored as no value, the second as the
  // text of an empty array.
  if (!list) return std::nullopt;
  // Starting from an explicit array keeps a list without elements an array in the JSON text.
  Json arr = Json::array();
  for (const auto& s : *list) arr.push_back(s);
  return json::Write(arr);
}

// Overwrites the request's fields on a new or loaded term, leaving the id, status and times to the
// caller. The name arrives separately because the caller has already trimmed it and checked it.
// The definition is copied as sent, so its surrounding spaces survive, unlike those of the
// abbreviation, category and owner.
void fillTerm(GlossaryTerm& t, const GlossaryTermInput& in, const std::string& name) {
  t.Name = name;
  t.Abbreviation = trimmed(in.Abbreviation);
  t.Definition = in.Definition;
  t.Category = trimmed(in.Category);
  // A request without synonyms clears the stored ones on update, since this assigns no value
  // rather than skipping the field.
  t.Synonyms = synonymsText(in.Synonyms);
  t.OwnerID = trimmed(in.OwnerID);
}

// The long form explains the four levels and is used on creation; the update form names just the
// range. Both end with the refused number, such as 4 or -1.
std::string levelText(int64_t level, bool creating) {
  return creating ? fmt::format("敏感等级 level 必须为 0-3（0=公开/1=内部/2=机密/3=绝密），当前 {}", level)
                  : fmt::format("敏感等级 level 必须为 0-3，当前 {}", level);
}

}  // namespace

// The gate in front of linking, classifying and the per-property views. It asks for the object
// type first and the property second, so the caller learns which of the two is missing.
Result<GovernanceService::propertyInfo> GovernanceService::getPropertyInfo(const ctx::Context& ctx,
                                                                           uint64_t object_type_id,
                                                                           uint64_t property_id) const {
  // Zero is the value of an unset id in the request records, so it is answered as a missing field
  // before any query runs.
  if (object_type_id == 0 || property_id == 0) return Fail(validation("object_type_id 与 property_id 必填"));
  const int64_t ot = static_cast<int64_t>(object_type_id), prop = static_cast<int64_t>(property_id);
  VT_TRY(auto types, db_.Query(ctx, "SELECT name FROM ontology_object_types WHERE id = ?", {ot}));
  if (types.empty()) return Fail(notFound(fmt::format("对象类型 {} 不存在", object_type_id)));
  // Matching both ids makes a property of another type count as missing: if property 7 belongs to
  // type 4, asking for 7 under type 3 finds no row and gives the second 404.
  VT_TRY(auto props, db_.Query(ctx,
                               "SELECT name, display_name, data_type FROM ontology_properties "
                               "WHERE id = ? AND object_type_id = ?",
                               {prop, ot}));
  if (props.empty()) return Fail(notFound(fmt::format("属性 {} 不属于对象类型 {}", property_id, object_type_id)));
  propertyInfo info;
  // Cells are read by their position in the SELECT lists above: 0 is name, 1 display_name and 2
  // data_type. Changing the column order there means changing the indexes here.
  VT_TRY(info.objectName, db::ToText(types[0][0]));
  VT_TRY(info.propertyName, db::ToText(props[0][0]));
  VT_TRY(info.displayName, db::ToText(props[0][1]));
  VT_TRY(info.dataType, db::ToText(props[0][2]));
  return info;
}

// ---- glossary

Result<uint64_t> GovernanceService::CreateGlossaryTerm(const ctx::Context& ctx, const GlossaryTermInput& in) const {
  // The trimmed name is what gets checked, counted and stored, so " GMV " collides with an
  // existing "GMV".
  const std::string name = trimmed(in.Name);
  if (name.empty()) return Fail(validation("术语名称 name 必填"));
  // The default must be applied before the status check, which refuses an empty text.
  const std::string status = in.Status.empty() ? "draft" : in.Status;
  if (!termStatus(status))
    return Fail(validation("不支持的术语状态 " + text::Quote(status) + "（draft/approved/deprecated）"));
  // The count answers the ordinary duplicate before a write is tried. Two requests can both count
  // 0 at the same moment; the unique index then stops the later insert, and onWrite turns that
  // into the same 409.
  VT_TRY(auto n, db::Count<GlossaryTerm>(ctx, db_, "name = ?", {name}));
  if (n > 0) return Fail(termTaken(name));
  GlossaryTerm t;
  fillTerm(t, in, name);
  t.Status = status;
  // The insert puts the new row's id into t, which is why t is not const and its ID can be
  // returned below.
  if (auto st = db::Insert(ctx, db_, t); !st) return Fail(onWrite(st.error(), termTaken(name)));
  return t.ID;
}

Result<std::vector<GlossaryTerm>> GovernanceService::ListGlossaryTerms(const ctx::Context& ctx) const {
  // An empty condition with no parameters selects the whole table.
  return db::Find<GlossaryTerm>(ctx, db_, "", {}, {.order_by = "id"});
}

// An absent row comes back from the query as an empty optional, not as an error, and becomes a 404
// here. Id 0 gets no special treatment and ends the same way.
Result<GlossaryTerm> GovernanceService::GetGlossaryTerm(const ctx::Context& ctx, uint64_t id) const {
  VT_TRY(auto t, db::First<GlossaryTerm>(ctx, db_, "id = ?", {static_cast<int64_t>(id)}));
  if (!t) return Fail(notFound(fmt::format("术语 {} 不存在", id)));
  return std::move(*t);
}

// Loads the term, changes the copy in memory and writes back named columns. The look-up comes
// first, so an unknown id is 404 even when the request is invalid as well.
Status GovernanceService::UpdateGlossaryTerm(const ctx::Context& ctx, uint64_t id, const GlossaryTermInput& in) const {
  VT_TRY(GlossaryTerm t, GetGlossaryTerm(ctx, id));
  const std::string name = trimmed(in.Name);
  if (name.empty()) return Fail(validation("术语名称 name 必填"));
  // An unchanged name needs no count. For a changed one the term's own row is excluded, as it
  // could otherwise match itself where the database treats both spellings as equal, for example
  // under a case-insensitive collation.
  if (name != t.Name) {
    VT_TRY(auto n, db::Count<GlossaryTerm>(ctx, db_, "name = ? AND id <> ?", {name, static_cast<int64_t>(id)}));
    if (n > 0) return Fail(termTaken(name));
  }
  // These are the columns fillTerm sets. A field added there must be named here too, or its new
  // value stays in memory and is not written.
  std::vector<std::string> columns = {"name", "abbreviation", "definition", "category", "synonyms", "owner_id"};
  // The status column joins the update only when the request has a status, which is how an empty
  // one keeps the stored value.
  if (!in.Status.empty()) {
    if (!termStatus(in.Status)) return Fail(validation("不支持的术语状态 " + text::Quote(in.Status)));
    t.Status = in.Status;
    columns.push_back("status");
  }
  fillTerm(t, in, name);
  // The result is kept rather than passed up at once, because a unique index error must first be
  // turned into the duplicate's 409. An update that reports no row is answered like a missing
  // term.
  auto n = db::UpdateFields(ctx, db_, t, columns);
  if (!n) return Fail(onWrite(n.error(), termTaken(name)));
  if (*n == 0) return Fail(notFound(fmt::format("术语 {} 不存在", id)));
  return {};
}

Status GovernanceService::DeleteGlossaryTerm(const ctx::Context& ctx, uint64_t id) const {
  // Gives a 404 for an unknown id before anything is removed.
  VT_CHECK(GetGlossaryTerm(ctx, id));
  // Links go before the term. If the second delete fails, the term is still there and the call can
  // be repeated; the other order could leave links to a term that no longer exists.
  VT_CHECK(db::Delete<GlossaryPropertyLink>(ctx, db_, "glossary_term_id = ?", {static_cast<int64_t>(id)}));
  VT_CHECK(db::Delete<GlossaryTerm>(ctx, db_, "id = ?", {static_cast<int64_t>(id)}));
  return {};
}

// Checks the term, then the property, then the pair, so an unknown term is reported even if the
// property reference is also wrong.
Result<uint64_t> GovernanceService::LinkProperty(const ctx::Context& ctx, uint64_t term_id,
                                                 const PropertyRefInput& ref) const {
  VT_CHECK(GetGlossaryTerm(ctx, term_id));
  VT_CHECK(getPropertyInfo(ctx, ref.ObjectTypeID, ref.PropertyID));
  // All three ids must match: one term may be linked to many properties and one property to many
  // terms, but the same pair only once.
  VT_TRY(auto n, db::Count<GlossaryPropertyLink>(
                     ctx, db_, "glossary_term_id = ? AND object_type_id = ? AND property_id = ?",
                     {static_cast<int64_t>(term_id), static_cast<int64_t>(ref.ObjectTypeID),
                      static_cast<int64_t>(ref.PropertyID)}));
  if (n > 0) return Fail(duplicate("该术语已关联到此属性"));
  GlossaryPropertyLink link{.GlossaryTermID = term_id, .ObjectTypeID = ref.ObjectTypeID, .PropertyID = ref.PropertyID};
  VT_CHECK(db::Insert(ctx, db_, link));
  return link.ID;
}

Status GovernanceService::UnlinkProperty(const ctx::Context& ctx, uint64_t link_id) const {
  // The number of deleted rows serves as the existence check, so no look-up is needed and a second
  // call with the same id is 404.
  VT_TRY(auto n, db::Delete<GlossaryPropertyLink>(ctx, db_, "id = ?", {static_cast<int64_t>(link_id)}));
  if (n == 0) return Fail(notFound(fmt::format("术语属性关联 {} 不存在", link_id)));
  return {};
}

// Looks up each link's property separately and keeps the links in id order. An unknown term is a
// 404, while a term without links gives an empty list.
Result<std::vector<PropertyRef>> GovernanceService::ListPropertiesByTerm(const ctx::Context& ctx,
                                                                         uint64_t term_id) const {
  VT_CHECK(GetGlossaryTerm(ctx, term_id));
  VT_TRY(auto links, db::Find<GlossaryPropertyLink>(ctx, db_, "glossary_term_id = ?",
                                                    {static_cast<int64_t>(term_id)}, {.order_by = "id"}));
  std::vector<PropertyRef> out;
  out.reserve(links.size());
  for (const auto& l : links) {
    PropertyRef r{.ID = l.ID, .ObjectTypeID = l.ObjectTypeID, .PropertyID = l.PropertyID};
    // A failed look-up does not end the listing. The link stays in it with its ids, so it can
    // still be passed to UnlinkProperty, and its display name and data type stay empty.
    if (auto info = getPropertyInfo(ctx, l.ObjectTypeID, l.PropertyID)) {
      r.ObjectName = info->objectName;
      r.PropertyName = info->propertyName;
      r.PropertyDisplay = info->displayName;
      r.DataType = info->dataType;
    } else {
      r.ObjectName = "（对象已删除）";
      r.PropertyName = "（属性已删除）";
    }
    out.push_back(std::move(r));
  }
  return out;
}

// ---- classifications

Result<uint64_t> GovernanceService::CreateClassification(const ctx::Context& ctx, const ClassificationInput& in) const {
  // Follows the same course as creating a term, with the level check placed between the name check
  // and the duplicate count.
  const std::string name = trimmed(in.Name);
  if (name.empty()) return Fail(validation("分类名称 name 必填"));
  // Both ends are allowed: 0 and 3 pass, -1 and 4 fail. A request that omits the level carries 0
  // and passes.
  if (in.Level < 0 || in.Level > 3) return Fail(validation(levelText(in.Level, true)));
  VT_TRY(auto n, db::Count<DataClassification>(ctx, db_, "name = ?", {name}));
  if (n > 0) return Fail(labelTaken(name));
  DataClassification c{.Name = name, .Level = in.Level, .Description = in.Description, .Color = trimmed(in.Color)};
  if (auto st = db::Insert(ctx, db_, c); !st) return Fail(onWrite(st.error(), labelTaken(name)));
  return c.ID;
}

Result<std::vector<DataClassification>> GovernanceService::ListClassifications(const ctx::Context& ctx) const {
  // The least sensitive labels come first; id settles the order among labels of one level.
  return db::Find<DataClassification>(ctx, db_, "", {}, {.order_by = "level, id"});
}

Result<DataClassification> GovernanceService::GetClassification(const ctx::Context& ctx, uint64_t id) const {
  VT_TRY(auto c, db::First<DataClassification>(ctx, db_, "id = ?", {static_cast<int64_t>(id)}));
  if (!c) return Fail(notFound(fmt::format("分类标签 {} 不存在", id)));
  return std::move(*c);
}

// Replaces each editable field. Unlike a term's status, the level has no "not given" state, so a
// request without it stores 0, and one without a color clears the color.
Status GovernanceService::UpdateClassification(const ctx::Context& ctx, uint64_t id,
                                               const ClassificationInput& in) const {
  VT_TRY(DataClassification c, GetClassification(ctx, id));
  const std::string name = trimmed(in.Name);
  if (name.empty()) return Fail(validation("分类名称 name 必填"));
  if (in.Level < 0 || in.Level > 3) return Fail(validation(levelText(in.Level, false)));
  if (name != c.Name) {
    VT_TRY(auto n, db::Count<DataClassification>(ctx, db_, "name = ? AND id <> ?", {name, static_cast<int64_t>(id)}));
    if (n > 0) return Fail(labelTaken(name));
  }
  c.Name = name;
  c.Level = in.Level;
  c.Description = in.Description;
  c.Color = trimmed(in.Color);
  // The column list is fixed because no field here is optional; it must match the assignments
  // above.
  auto n = db::UpdateFields(ctx, db_, c, {"name", "level", "description", "color"});
  if (!n) return Fail(onWrite(n.error(), labelTaken(name)));
  if (*n == 0) return Fail(notFound(fmt::format("分类标签 {} 不存在", id)));
  return {};
}

Status GovernanceService::DeleteClassification(const ctx::Context& ctx, uint64_t id) const {
  VT_CHECK(GetClassification(ctx, id));
  // Applications are removed first, so a failure between the two statements leaves a label without
  // applications rather than applications without a label.
  VT_CHECK(db::Delete<PropertyClassification>(ctx, db_, "classification_id = ?", {static_cast<int64_t>(id)}));
  VT_CHECK(db::Delete<DataClassification>(ctx, db_, "id = ?", {static_cast<int64_t>(id)}));
  return {};
}

Result<uint64_t> GovernanceService::ClassifyProperty(const ctx::Context& ctx, uint64_t classification_id,
                                                     const PropertyRefInput& ref,
                                                     const std::string& applied_by) const {
  VT_CHECK(GetClassification(ctx, classification_id));
  VT_CHECK(getPropertyInfo(ctx, ref.ObjectTypeID, ref.PropertyID));
  VT_TRY(auto n, db::Count<PropertyClassification>(
                     ctx, db_, "classification_id = ? AND object_type_id = ? AND property_id = ?",
                     {static_cast<int64_t>(classification_id), static_cast<int64_t>(ref.ObjectTypeID),
                      static_cast<int64_t>(ref.PropertyID)}));
  // Who applied the label plays no part in the comparison: a second application by another user is
  // still a duplicate.
  if (n > 0) return Fail(duplicate("该属性已应用此分类标签"));
  // Trimming comes first so that a text of spaces counts as blank and gets the default.
  std::string by = trimmed(applied_by);
  if (by.empty()) by = "system";
  PropertyClassification pc{.ClassificationID = classification_id,
                            .ObjectTypeID = ref.ObjectTypeID,
                            .PropertyID = ref.PropertyID,
                            .AppliedBy = std::move(by)};
  VT_CHECK(db::Insert(ctx, db_, pc));
  return pc.ID;
}

Status GovernanceService::UnclassifyProperty(const ctx::Context& ctx, uint64_t application_id) const {
  // Removes one application and leaves the label itself alone; zero deleted rows means the id was
  // unknown or already removed.
  VT_TRY(auto n, db::Delete<PropertyClassification>(ctx, db_, "id = ?", {static_cast<int64_t>(application_id)}));
  if (n == 0) return Fail(notFound(fmt::format("属性分类关联 {} 不存在", application_id)));
  return {};
}

Result<std::vector<PropertyClassificationView>> GovernanceService::ListClassificationsByProperty(
    const ctx::Context& ctx, uint64_t object_type_id, uint64_t property_id) const {
  // A property that is gone is an error here, while ListPropertiesByTerm shows it with
  // placeholders.
  VT_CHECK(getPropertyInfo(ctx, object_type_id, property_id));
  VT_TRY(auto apps, db::Find<PropertyClassification>(
                        ctx, db_, "object_type_id = ? AND property_id = ?",
                        {static_cast<int64_t>(object_type_id), static_cast<int64_t>(property_id)},
                        {.order_by = "id"}));
  std::vector<PropertyClassificationView> out;
  out.reserve(apps.size());
  for (const auto& a : apps) {
    PropertyClassificationView v{
        .ID = a.ID, .ClassificationID = a.ClassificationID, .AppliedBy = a.AppliedBy, .AppliedAt = a.AppliedAt};
    // If the label can't be read, the application is still listed with its own id, applier and
    // time, and the label fields keep their defaults.
    if (auto label = GetClassification(ctx, a.ClassificationID)) {
      v.ClassificationName = label->Name;
      v.Level = label->Level;
      v.Color = label->Color;
      v.Description = label->Description;
    }
    out.push_back(std::move(v));
  }
  return out;
}

// ---- retention policies

Result<uint64_t> GovernanceService::CreateRetentionPolicy(const ctx::Context& ctx,
                                                          const RetentionPolicyInput& in) const {
  // The policy's name is checked for blankness only; unlike terms and labels, it is not compared
  // with existing names.
  VT_CHECK(checkPolicy(in, true));
  // A request that says nothing about is_enabled creates an enabled policy; an explicit false is
  // kept.
  RetentionPolicy p{.Name = trimmed(in.Name),
                    .TargetType = in.TargetType,
                    .TargetID = in.TargetID,
                    .RetentionDays = in.RetentionDays,
                    .Action = in.Action,
                    .IsEnabled = in.IsEnabled.value_or(true)};
  VT_CHECK(db::Insert(ctx, db_, p));
  return p.ID;
}

Result<std::vector<RetentionPolicy>> GovernanceService::ListRetentionPolicies(const ctx::Context& ctx) const {
  return db::Find<RetentionPolicy>(ctx, db_, "", {}, {.order_by = "id"});
}

Result<RetentionPolicy> GovernanceService::GetRetentionPolicy(const ctx::Context& ctx, uint64_t id) const {
  VT_TRY(auto p, db::First<RetentionPolicy>(ctx, db_, "id = ?", {static_cast<int64_t>(id)}));
  if (!p) return Fail(notFound(fmt::format("保留策略 {} 不存在", id)));
  return std::move(*p);
}

Status GovernanceService::UpdateRetentionPolicy(const ctx::Context& ctx, uint64_t id,
                                                const RetentionPolicyInput& in) const {
  // The look-up precedes the checks, so an unknown id is 404 even with an invalid request.
  VT_TRY(RetentionPolicy p, GetRetentionPolicy(ctx, id));
  VT_CHECK(checkPolicy(in, false));
  p.Name = trimmed(in.Name);
  p.TargetType = in.TargetType;
  p.TargetID = in.TargetID;
  p.RetentionDays = in.RetentionDays;
  p.Action = in.Action;
  std::vector<std::string> columns = {"name", "target_type", "target_id", "retention_days", "action"};
  // The comma joins the assignment and the added column into one statement, so both depend on the
  // if. Splitting them without braces would write is_enabled on each update.
  if (in.IsEnabled) p.IsEnabled = *in.IsEnabled, columns.push_back("is_enabled");
  VT_TRY(auto n, db::UpdateFields(ctx, db_, p, columns));
  if (n == 0) return Fail(notFound(fmt::format("保留策略 {} 不存在", id)));
  return {};
}

Status GovernanceService::DeleteRetentionPolicy(const ctx::Context& ctx, uint64_t id) const {
  // Turns an unknown id into a 404 before the delete, whose row count is not looked at.
  VT_CHECK(GetRetentionPolicy(ctx, id));
  VT_CHECK(db::Delete<RetentionPolicy>(ctx, db_, "id = ?", {static_cast<int64_t>(id)}));
  return {};
}

// ---- per property

Result<PropertyGovernance> GovernanceService::GetPropertyGovernance(const ctx::Context& ctx, uint64_t object_type_id,
                                                                    uint64_t property_id) const {
  // Runs first, so a zero id or a missing property ends the call before links are read.
  VT_TRY(auto info, getPropertyInfo(ctx, object_type_id, property_id));
  PropertyGovernance g{.ObjectTypeID = object_type_id,
                       .PropertyID = property_id,
                       .ObjectName = info.objectName,
                       .PropertyName = info.propertyName,
                       .PropertyDisplay = info.displayName,
                       .DataType = info.dataType};
  VT_TRY(auto links, db::Find<GlossaryPropertyLink>(
                         ctx, db_, "object_type_id = ? AND property_id = ?",
                         {static_cast<int64_t>(object_type_id), static_cast<int64_t>(property_id)},
                         {.order_by = "id"}));
  for (const auto& l : links) {
    // Queries directly instead of calling GetGlossaryTerm, so that a missing term arrives as an
    // empty optional and is skipped, while a database error still ends the call.
    VT_TRY(auto t, db::First<GlossaryTerm>(ctx, db_, "id = ?", {static_cast<int64_t>(l.GlossaryTermID)}));
    if (!t) continue;
    g.Terms.push_back({.TermID = t->ID,
                       .Name = t->Name,
                       .Abbreviation = t->Abbreviation,
                       .Category = t->Category,
                       .Status = t->Status,
                       .Definition = t->Definition});
  }
  // Repeats the property look-up inside, so a property deleted since the first look-up makes the
  // whole view a 404.
  VT_TRY(g.Classifications, ListClassificationsByProperty(ctx, object_type_id, property_id));
  return g;
}

}  // namespace vantri::caldrin::governance
