// Object types, their versions and drafts, document export and import, and
// impact analysis.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/auth/user_state.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/governance/marking.h"
#include "products/caldrin/ontology/document.h"
#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/ontology/export/export.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

namespace {

// The body decoded into T with the ontology's own reader.
template <class T>
Result<T> bodyAs(const http::Context& c) {
  // Two stages can fail. decodeJSON returns its own error for a body it cannot decode; a body that
  // decodes but does not fit T fails in FromJson and becomes an invalid-request error carrying the
  // reader's reason.
  VT_TRY(Json j, decodeJSON(c));
  // Value-initialised, so a number or text the reader leaves untouched stays 0 or "", which the
  // header checks below take as not given.
  T out{};
  if (auto st = ontology::FromJson(j, out); !st)
    return Fail(ierr::NewInvalidRequestError("invalid JSON body: " + ErrorText(st.error())));
  return out;
}

// A text member of a JSON object body; "" when absent or not text.
std::string textMember(const Json& j, const char* key) {
  // The kind is tested before the lookup and is_string before get, so a list body or {"comment":
  // 5} gives "" instead of an error. A comment is therefore optional when approving or rejecting.
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The type's write permission, and that of a new name it is given.
Status authorizeRename(Server& s, const http::Context& c, uint64_t type_id, const std::string& name) {
  // The type's own permission comes first and a failure there ends the check. With type 7 and name
  // "order", both 7 and "order" must be writable; with an empty name only 7 is asked about. A name
  // equal to the present one is tested too.
  VT_CHECK(s.authorizeTypeWrite(c, type_id));
  return name.empty() ? Status{} : s.authorizeTypeWrite(c, name);
}

// The table a header asks for: its members where set, else the type's own.
Status authorizeHeaderTarget(Server& s, const http::Context& c, const ontology::OntologyObjectType& current,
                             const ontology::ObjectTypeHeader& h) {
  // Source 0 and an empty table both mean not given; with neither set the type keeps its table and
  // there is nothing to authorize.
  if (h.data_source_id == 0 && h.base_table.empty()) return {};
  // The missing half is filled from the type, so the pair tested is the one the type would end up
  // with. For a type on source 3, table "orders", a header with source 0 and table "sales" is
  // tested as source 3, "sales".
  return s.authorizeTableTarget(c, current.ID, current.DataSourceID, current.BaseTable,
                                h.data_source_id != 0 ? h.data_source_id : current.DataSourceID,
                                h.base_table.empty() ? current.BaseTable : h.base_table);
}

// Each property and the column it reads.
std::vector<governance::PropertyColumn> propertyColumns(const ontology::ObjectSnapshot& s) {
  // A property with no mapped column reads the column of its own name: "city" with "" gives
  // city/city, with "c_city" gives city/c_city. Name stays the property's, so the guard can line
  // up old and new even when the column changes.
  std::vector<governance::PropertyColumn> out;
  for (const auto& p : s.properties) out.push_back({.Name = p.Name, .Column = p.MappedColumn.empty() ? p.Name : p.MappedColumn});
  return out;
}

using MarkingsByProperty = std::map<std::string, std::set<std::string>>;

// The markings over a property in one and not in the other.
void addMoved(const MarkingsByProperty& from, const MarkingsByProperty& to, std::set<std::string>& moved) {
  // Works in one direction, so the caller runs it both ways to get the full difference. From
  // {city: {A, B}} to {city: {A}} adds B, and the reverse adds nothing. A name absent from `to`
  // adds all its markings.
  for (const auto& [name, markings] : from) {
    auto it = to.find(name);
    for (const auto& m : markings)
      if (it == to.end() || !it->second.contains(m)) moved.insert(m);
  }
}

}  // namespace

// Compares the markings over main with those over next; where they differ, the caller must hold
// each marking involved or be an administrator. With merging set, a qualifying approval is needed
// as well. Only that last part reads draft, so the handlers here, which pass false, can give an
// empty version.
Status Server::guardDraftMarkings(const ctx::Context& c, const ontology::OntologyVersion& draft, bool merging,
                                  const ontology::ObjectSnapshot& main, const ontology::ObjectSnapshot& next) {
  if (!markingSvc) return {};
  // The markings over each property, and over each column of the key (it
  // feeds link joins and the pending-edit overlay): moving the key onto a
  // marked column is mapping one.
  auto over = [&](const ontology::ObjectSnapshot& s) -> Result<MarkingsByProperty> {
    // No type means no markings. On creation main is such a snapshot, so each marking over the new
    // key counts as moved.
    if (!s.object_type) return MarkingsByProperty{};
    const auto& t = *s.object_type;
    VT_TRY(auto out, markingSvc->MarkingsOverProperties(c, t.DataSourceID, t.BaseTable, propertyColumns(s)));
    std::vector<governance::PropertyColumn> key;
    // A key column serves as its own name. Changing the key from "id" to "phone" drops the entry
    // "key id" and adds "key phone", so the markings of either column count as moved.
    for (const auto& column : ontology::KeyColumns(t)) key.push_back({.Name = column, .Column = column});
    VT_TRY(auto keyed, markingSvc->MarkingsOverProperties(c, t.DataSourceID, t.BaseTable, key));
    // Apart from the properties: a blank is in no property name.
    for (auto& [column, markings] : keyed) out["key " + column] = std::move(markings);
    return out;
  };
  VT_TRY(auto was, over(main));
  VT_TRY(auto now, over(next));
  std::set<std::string> moved;
  // Both directions matter: taking a property off a marked column shows up in the first call,
  // putting it on one in the second. A property going from a column marked A to one marked B gives
  // {A, B}.
  addMoved(was, now, moved);
  addMoved(now, was, moved);
  if (moved.empty()) return {};
  const auth::Caller* caller = currentCaller(c);
  // An administrator is done here even when merging; no approval is looked for.
  if (caller && caller->Admin) return {};
  // True only when the user holds every moved marking: with {A, B} moved, holding A alone is not
  // enough.
  auto holdsAll = [&](const std::string& user_id) -> Result<bool> {
    VT_TRY(auto held, markingSvc->UserMarkings(c, user_id));
    const std::set<std::string> set(held.begin(), held.end());
    return std::all_of(moved.begin(), moved.end(), [&](const std::string& m) { return set.contains(m); });
  };
  VT_TRY(bool holder, holdsAll(caller ? caller->UserID : std::string()));
  if (!holder)
    return Fail(ierr::New(ierr::ErrAuthorization, "该变更改变了数据打标隐藏的属性映射，需持有该打标或管理员权限"));
  if (!merging) return {};
  VT_TRY(auto all, ontologyRepo->ListApprovals(c, draft.ID));
  // One sufficient approval ends the search. The administrator test precedes the author test, so
  // an administrator's approval counts even on their own draft, while an author who merely holds
  // the markings is passed over. Draft by u1, approvals from u1 and u2, both holders and neither
  // an administrator: u1 is skipped, u2 lets the merge through.
  for (const auto& a : ontology::CurrentApprovals(all)) {
    if (a.ApproverID.empty()) continue;
    VT_TRY(auto approver, userStates->Get(c, a.ApproverID));
    if (approver && approver->HasRole(auth::kAdminRoleName)) return {};
    if (a.ApproverID == draft.CreatedBy) continue;
    VT_TRY(bool holds, holdsAll(a.ApproverID));
    if (holds) return {};
  }
  // Reached when no approval qualified, having none included. The separate code and the 409 set
  // this apart from the authorization error above.
  return Fail(ontology::Coded("APPROVAL_REQUIRED", 409,
                              "草稿改变了数据打标隐藏的属性映射：合并需草稿作者以外持有该打标的用户或管理员批准"));
}

Result<uint64_t> Server::resolveObjectID(http::Context& c) {
  const std::string raw(text::TrimUnicodeSpace(c.Param("id")));
  if (raw.empty()) return Fail(ierr::NewInvalidRequestError("missing path parameter id"));
  // The whole text is tested as a number first, and a number is taken as the ID with no lookup,
  // leaving it to the later service call to find no such type. "object-type:42" is not a number,
  // so it is looked up as the name "42".
  if (auto id = parseUint(raw)) return *id;
  std::string name = raw;
  // 12 is the length of "object-type:"; the two must change together. "object-type:order" becomes
  // "order".
  if (name.starts_with("object-type:")) name = name.substr(12);
  return ontologySvc->ResolveObjectTypeID(c, name);
}

// The status filter goes to the service as given. As in the handlers below, returning straight
// after errorResponse keeps a request to a single reply.
void Server::handleListObjectTypes(http::Context& c) {
  auto list = ontologySvc->ListObjectTypes(c, c.Query("status"));
  if (!list) return errorResponse(c, list.error());
  okResponse(c, ontology::ToJsonList(*list));
}

void Server::handleCreateObjectType(http::Context& c) {
  auto req = bodyAs<ontology::CreateObjectTypeRequest>(c);
  if (!req) return errorResponse(c, req.error());
  // The type has no ID yet, so write permission is asked for by name, and the table check that
  // follows gets 0, 0 and "" in place of a present type and table.
  if (auto st = authorizeTypeWrite(c, req->name); !st) return errorResponse(c, st.error());
  if (auto st = authorizeTableTarget(c, 0, 0, "", req->data_source_id, req->base_table); !st)
    return errorResponse(c, st.error());
  // Its key over a marked column needs the marking. (Its properties over
  // one are hidden by the marking when read.)
  {
    // Filled from the header alone, without properties, so the guard weighs just the key columns.
    ontology::ObjectSnapshot keyed;
    keyed.object_type.emplace();
    ontology::ApplyHeader(*req, *keyed.object_type);
    if (auto st = guardDraftMarkings(c, ontology::OntologyVersion{}, false, ontology::ObjectSnapshot{}, keyed); !st)
      return errorResponse(c, st.error());
  }
  auto id = ontologySvc->CreateObjectType(c, *req);
  if (!id) return errorResponse(c, id.error());
  okResponse(c, Json{{"id", *id}}, 201);
}

void Server::handleGetObjectType(http::Context& c) {
  auto id = resolveObjectID(c);
  if (!id) return errorResponse(c, id.error());
  auto detail = ontologySvc->GetObjectType(c, *id);
  if (!detail) return errorResponse(c, detail.error());
  okResponse(c, ontology::ToJson(*detail));
}

void Server::handleUpdateObjectType(http::Context& c) {
  auto id = resolveObjectID(c);
  if (!id) return errorResponse(c, id.error());
  auto req = bodyAs<ontology::ObjectTypeHeader>(c);
  if (!req) return errorResponse(c, req.error());
  // Permission is settled before the type is loaded, so a caller without it learns nothing from
  // the later steps.
  if (auto st = authorizeRename(*this, c, *id, req->name); !st) return errorResponse(c, st.error());
  auto current = ontologySvc->GetObjectType(c, *id);
  if (!current) return errorResponse(c, current.error());
  if (current->object_type) {
    if (auto st = authorizeHeaderTarget(*this, c, *current->object_type, *req); !st) return errorResponse(c, st.error());
    // As a draft's edit: what the new key or table changes in the markings
    // needs a holder or the administrator.
    ontology::ObjectSnapshot next = *current;
    // Applied to a copy: *current must keep the old state, since the guard compares the two.
    ontology::ApplyHeader(*req, *next.object_type);
    if (auto st = guardDraftMarkings(c, ontology::OntologyVersion{}, false, *current, next); !st)
      return errorResponse(c, st.error());
  }
  auto version = ontologySvc->UpdateObjectType(c, *id, *req);
  if (!version) return errorResponse(c, version.error());
  okResponse(c, Json{{"id", *id}, {"version", *version}});
}

void Server::handleDeleteObjectType(http::Context& c) {
  auto id = resolveObjectID(c);
  if (!id) return errorResponse(c, id.error());
  if (auto st = authorizeTypeWrite(c, *id); !st) return errorResponse(c, st.error());
  if (auto st = ontologySvc->DeleteObjectType(c, *id); !st) return errorResponse(c, st.error());
  okResponse(c, Json{{"deleted", true}, {"id", *id}});
}

void Server::handleListVersions(http::Context& c) {
  auto id = resolveObjectID(c);
  if (!id) return errorResponse(c, id.error());
  auto list = ontologySvc->ListVersions(c, *id);
  if (!list) return errorResponse(c, list.error());
  okResponse(c, ontology::ToJsonList(*list));
}

void Server::handleCreateDraft(http::Context& c) {
  auto id = resolveObjectID(c);
  if (!id) return errorResponse(c, id.error());
  if (auto st = authorizeTypeWrite(c, *id); !st) return errorResponse(c, st.error());
  // The draft is created under the signed-in user's ID, never one named by the request.
  auto vid = ontologySvc->CreateDraft(c, *id, currentUserID(c));
  if (!vid) return errorResponse(c, vid.error());
  okResponse(c, Json{{"version_id", *vid}}, 201);
}

void Server::handleUpdateDraft(http::Context& c) {
  auto vid = parseUintParam(c, "vid");
  if (!vid) return errorResponse(c, vid.error());
  auto req = bodyAs<ontology::UpdateDraftRequest>(c);
  if (!req) return errorResponse(c, req.error());
  if (auto st = authorizeVersionWrite(c, *vid); !st) return errorResponse(c, st.error());
  if (!req->name.empty())
    if (auto st = authorizeTypeWrite(c, req->name); !st) return errorResponse(c, st.error());
  // The draft's version leads to its type, whose present table fills what the request leaves out.
  // A failed lookup ends the request; an empty result skips this step and leaves the answer to
  // UpdateDraft.
  if (auto version = ontologyRepo->GetVersionByID(c, *vid); !version) {
    return errorResponse(c, version.error());
  } else if (*version) {
    auto current = ontologySvc->GetObjectType(c, (*version)->ObjectTypeID);
    if (!current) return errorResponse(c, current.error());
    if (current->object_type)
      if (auto st = authorizeHeaderTarget(*this, c, *current->object_type, *req); !st) return errorResponse(c, st.error());
  }
  if (auto st = ontologySvc->UpdateDraft(c, *vid, *req, currentUserID(c)); !st) return errorResponse(c, st.error());
  okResponse(c, Json{{"version_id", *vid}});
}

void Server::handleSubmitReview(http::Context& c) {
  auto vid = parseUintParam(c, "vid");
  if (!vid) return errorResponse(c, vid.error());
  if (auto st = authorizeVersionWrite(c, *vid); !st) return errorResponse(c, st.error());
  if (auto st = ontologySvc->SubmitReview(c, *vid, currentUserID(c)); !st) return errorResponse(c, st.error());
  okResponse(c, Json{{"version_id", *vid}, {"status", "review"}});
}

void Server::handleMergeDraft(http::Context& c) {
  auto vid = parseUintParam(c, "vid");
  if (!vid) return errorResponse(c, vid.error());
  if (auto st = authorizeVersionWrite(c, *vid); !st) return errorResponse(c, st.error());
  // Only the write permission is tested in this handler. Whatever else bars a merge comes back as
  // Merge's error, and on success the reply carries the impact it returns.
  auto impact = ontologySvc->Merge(c, *vid, currentUserID(c));
  if (!impact) return errorResponse(c, impact.error());
  okResponse(c, Json{{"version_id", *vid}, {"impact", ontology::ToJson(*impact)}});
}

void Server::handleApproveVersion(http::Context& c) {
  auto vid = parseUintParam(c, "vid");
  if (!vid) return errorResponse(c, vid.error());
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  if (auto st = authorizeVersionWrite(c, *vid); !st) return errorResponse(c, st.error());
  // The approver is the signed-in caller, whatever the body names.
  if (auto st = ontologySvc->Approve(c, *vid, currentUserID(c), permissionUsername(c),
                                     textMember(*body, "comment"));
      !st)
    return errorResponse(c, st.error());
  // Approval does not merge: the reply still says "review", and merging is a separate request. A
  // rejection, below, answers "draft".
  okResponse(c, Json{{"version_id", *vid}, {"status", "review"}, {"decision", "approve"}});
}

void Server::handleRejectVersion(http::Context& c) {
  auto vid = parseUintParam(c, "vid");
  if (!vid) return errorResponse(c, vid.error());
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  if (auto st = authorizeVersionWrite(c, *vid); !st) return errorResponse(c, st.error());
  if (auto st = ontologySvc->Reject(c, *vid, currentUserID(c), permissionUsername(c),
                                    textMember(*body, "comment"));
      !st)
    return errorResponse(c, st.error());
  okResponse(c, Json{{"version_id", *vid}, {"status", "draft"}, {"decision", "reject"}});
}

void Server::handleDeleteObjectVersion(http::Context& c) {
  auto id = resolveObjectID(c);
  if (!id) return errorResponse(c, id.error());
  auto vid = parseUintParam(c, "vid");
  if (!vid) return errorResponse(c, vid.error());
  // Permission is asked for on the type, and DeleteVersion gets both IDs.
  if (auto st = authorizeTypeWrite(c, *id); !st) return errorResponse(c, st.error());
  if (auto st = ontologySvc->DeleteVersion(c, *id, *vid); !st) return errorResponse(c, st.error());
  okResponse(c, Json{{"deleted", true}, {"object_type_id", *id}, {"version_id", *vid}});
}

void Server::handleRollback(http::Context& c) {
  auto id = resolveObjectID(c);
  if (!id) return errorResponse(c, id.error());
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  int64_t target = 0;
  if (body->is_object()) {
    auto it = body->find("target_version");
    // A missing or null member leaves target at 0, as does a body that is not an object, and the
    // test below refuses it. "3" or 3.5 gets the message about an integer instead.
    if (it != body->end() && it->is_number_integer()) target = it->get<int64_t>();
    else if (it != body->end() && !it->is_null())
      return errorResponse(c, ierr::NewInvalidRequestError("invalid JSON body: target_version: want an integer"));
  }
  if (target <= 0)
    return errorResponse(c, ierr::NewInvalidRequestError("target_version is required and must be > 0"));
  if (auto st = authorizeTypeWrite(c, *id); !st) return errorResponse(c, st.error());
  // The rollback writes the old version's name back: its write permission too.
  auto versions = ontologySvc->ListVersions(c, *id);
  if (!versions) return errorResponse(c, versions.error());
  for (const auto& v : *versions) {
    // Entries other than the target, or with no stored snapshot, have nothing to check here. All
    // checks must come before Rollback, which applies the change.
    if (v.Version != target || v.Snapshot.empty()) continue;
    auto snap = ontology::DecodeSnapshot(v.Snapshot);
    if (!snap) return errorResponse(c, snap.error());
    if (!snap->object_type) continue;
    if (auto st = authorizeRename(*this, c, *id, snap->object_type->Name); !st) return errorResponse(c, st.error());
    auto current = ontologySvc->GetObjectType(c, *id);
    if (!current) return errorResponse(c, current.error());
    if (current->object_type)
      if (auto st = authorizeTableTarget(c, *id, current->object_type->DataSourceID, current->object_type->BaseTable,
                                         snap->object_type->DataSourceID, snap->object_type->BaseTable);
          !st)
        return errorResponse(c, st.error());
    // A rollback is applied at once: as a draft's edit, what it changes in
    // the markings needs a holder or the administrator.
    if (auto st = guardDraftMarkings(c, ontology::OntologyVersion{}, false, *current, *snap); !st)
      return errorResponse(c, st.error());
  }
  auto impact = ontologySvc->Rollback(c, *id, target, currentUserID(c));
  if (!impact) return errorResponse(c, impact.error());
  okResponse(c, Json{{"target_version", target}, {"impact", ontology::ToJson(*impact)}});
}

void Server::handleExportObject(http::Context& c) {
  auto id = resolveObjectID(c);
  if (!id) return errorResponse(c, id.error());
  const std::string format = c.Query("format");
  // handleGetObjectType resolves the ID again and writes the whole reply, so nothing may be sent
  // before this.
  if (format == "json") return handleGetObjectType(c);
  // An unknown or absent format falls through to the YAML document: "ttl" gives OWL, "shacl" gives
  // shapes, "xml" gives YAML.
  Result<std::string> doc = format == "owl" || format == "ttl" ? ontology::export_::ExportOWL(c, *ontologySvc, *id)
                            : format == "shacl"                ? ontology::export_::ExportSHACL(c, *ontologySvc, *id)
                                                               : ontology::ExportObject(c, *ontologySvc, *id);
  if (!doc) return errorResponse(c, doc.error());
  // Has to name the same formats as the Turtle branches above, or a document goes out under the
  // wrong content type.
  const bool turtle = format == "owl" || format == "ttl" || format == "shacl";
  c.Data(200, turtle ? "text/turtle; charset=utf-8" : "application/yaml; charset=utf-8", std::move(*doc));
}

void Server::handleExportObjectShacl(http::Context& c) {
  auto id = resolveObjectID(c);
  if (!id) return errorResponse(c, id.error());
  auto doc = ontology::export_::ExportSHACL(c, *ontologySvc, *id);
  if (!doc) return errorResponse(c, doc.error());
  c.Data(200, "text/turtle; charset=utf-8", std::move(*doc));
}

void Server::handleExportBatchObjects(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  const std::string format = c.Query("format");
  if (!format.empty() && format != "owl" && format != "ttl")
    return errorResponse(c, ierr::NewInvalidRequestError("unsupported format " + format + "（owl|ttl）"));
  // Stays empty when the member is absent or null; the empty list is passed on and ExportOWLBatch
  // decides what it means. Order and duplicates are kept as sent.
  std::vector<uint64_t> ids;
  if (body->is_object()) {
    auto it = body->find("object_type_ids");
    if (it != body->end() && !it->is_null()) {
      if (!it->is_array())
        return errorResponse(c, ierr::NewInvalidRequestError("invalid JSON body: object_type_ids: want a list"));
      for (const auto& v : *it) {
        // One bad element refuses the whole request: -1, 1.5 and "7" all fail here.
        if (!v.is_number_unsigned())
          return errorResponse(c, ierr::NewInvalidRequestError(
                                      "invalid JSON body: object_type_ids: want unsigned integers"));
        ids.push_back(v.get<uint64_t>());
      }
    }
  }
  auto doc = ontology::export_::ExportOWLBatch(c, *ontologySvc, ids);
  if (!doc) return errorResponse(c, doc.error());
  c.Data(200, "text/turtle; charset=utf-8", std::move(*doc));
}

void Server::handleExportOWLAll(http::Context& c) {
  auto doc = ontology::export_::ExportOWLAll(c, *ontologySvc);
  if (!doc) return errorResponse(c, doc.error());
  c.Data(200, "text/turtle; charset=utf-8", std::move(*doc));
}

void Server::handleImportObjects(http::Context& c) {
  // The body is passed on undecoded, since an import takes a document and not a JSON request
  // object.
  auto result = ontology::ImportObjects(c, *ontologySvc, c.Body());
  if (!result) return errorResponse(c, result.error());
  okResponse(c, ontology::ToJson(*result));
}

void Server::handleAnalyzeImpact(http::Context& c) {
  auto id = resolveObjectID(c);
  if (!id) return errorResponse(c, id.error());
  auto impact = ontologySvc->AnalyzeImpact(c, *id);
  if (!impact) return errorResponse(c, impact.error());
  okResponse(c, ontology::ToJson(*impact));
}

}  // namespace vantri::caldrin::server
