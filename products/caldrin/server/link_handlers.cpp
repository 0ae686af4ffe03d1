// Links, actions, interfaces, shared properties, value types, the action
// run status and the object change-event feed.
#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/repository.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/ontology/value_types.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

namespace {

// The body decoded into T with the ontology's own reader.
template <class T>
Result<T> inputOf(const Json& j) {
  // T starts value-initialised, so whatever FromJson leaves untouched keeps T's defaults.
  T out{};
  if (auto st = ontology::FromJson(j, out); !st)
    return Fail(ierr::NewInvalidRequestError("invalid JSON body: " + ErrorText(st.error())));
  return out;
}

// {object_type_id, <input>} of the add routes: the input is the body itself.
Result<uint64_t> bodyObjectType(const Json& j) {
  // A body that is no object, or has no object_type_id or a null one, gives 0 rather than an
  // error. A body of the wrong shape is left to inputOf, which the add route calls next.
  if (!j.is_object()) return uint64_t{0};
  auto it = j.find("object_type_id");
  if (it == j.end() || it->is_null()) return uint64_t{0};
  // Both tests are needed because a non-negative number may be held as signed or unsigned. 7
  // passes; -3, 1.5 and "7" are refused.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
    return Fail(ierr::NewInvalidRequestError("invalid JSON body: object_type_id: want an unsigned integer"));
  return it->get<uint64_t>();
}

// page (default 1) and page_size (default 100, at most 500).
std::pair<uint64_t, uint64_t> listPagination(const http::Context& c) {
  // A missing, unreadable, zero or negative value falls back instead of failing: page=0 gives 1
  // and page_size=-5 gives 100.
  auto read = [&](const char* key, uint64_t fallback) {
    auto v = text::ParseInt(c.Query(key));
    return v && *v >= 1 ? static_cast<uint64_t>(*v) : fallback;
  };
  uint64_t page = read("page", 1);
  uint64_t size = read("page_size", 100);
  // 99999999999999999999 does not fit ParseInt, so read has already given it the default 100; this
  // branch raises it to the ceiling. Text such as "12x" keeps the 100.
  if (c.HasQuery("page_size") && !text::ParseInt(c.Query("page_size")) && !c.Query("page_size").empty()) {
    // Digits too large to represent count as above the ceiling.
    const std::string v = c.Query("page_size");
    if (v.find_first_not_of("0123456789") == std::string::npos) size = 500;
  }
  // The size returned is between 1 and 500 and the page at least 1, which page relies on when it
  // divides by the size and subtracts 1 from the page.
  return {page, std::min<uint64_t>(size, 500)};
}

// Cuts one page out of a list that is already complete in memory. The total counts the whole list,
// so a page past the end has no items but still shows how many there are.
template <class T>
Json page(const http::Context& c, const std::vector<T>& all) {
  const auto [page_no, size] = listPagination(c);
  Json items = Json::array();
  // Page 3 of size 100 starts at 200. A product that would overflow is pinned to UINT64_MAX, so
  // the loop finds nothing; wrapped round, it could start inside the list and show the wrong
  // items.
  const uint64_t start = (page_no - 1) > UINT64_MAX / size ? UINT64_MAX : (page_no - 1) * size;
  // Comparing i - start with size avoids computing start + size, which could overflow. With 250
  // items, page 3 of 100 takes indexes 200 to 249.
  for (uint64_t i = start; i < all.size() && i - start < size; ++i) items.push_back(ontology::ToJson(all[i]));
  return Json{{"items", std::move(items)}, {"total", all.size()}, {"page", page_no}, {"page_size", size}};
}


// Add, change and remove of an object type's links and actions: each
// commits a new merged version, whose number is answered.
template <class Input, class AddFn>
void addMember(http::Context& c, AddFn add) {
  // Every failure on the way is answered at once and ends the request, so add runs only with a
  // readable type id and input.
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto type_id = bodyObjectType(*body);
  if (!type_id) return errorResponse(c, type_id.error());
  auto in = inputOf<Input>(*body);
  if (!in) return errorResponse(c, in.error());
  // The callers' add callbacks check the permission themselves, so a malformed body is answered
  // before a missing permission is.
  auto version = add(*type_id, *in);
  if (!version) return errorResponse(c, version.error());
  okResponse(c, Json{{"object_type_id", *type_id}, {"version", *version}}, 201);
}

// Path id, then the query's object_type_id, then (with an Input) the body.
template <class Input, class EditFn>
void editMember(http::Context& c, EditFn edit) {
  auto id = parseUintParam(c, "id");
  if (!id) return errorResponse(c, id.error());
  auto type_id = parseUintQuery(c, "object_type_id");
  if (!type_id) return errorResponse(c, type_id.error());
  Input in{};
  // std::monostate marks a removal: no body is decoded, so a request without one is not refused.
  // Being if constexpr, the branch is not even instantiated then, and FromJson needs no overload
  // for std::monostate.
  if constexpr (!std::is_same_v<Input, std::monostate>) {
    auto body = decodeJSON(c);
    if (!body) return errorResponse(c, body.error());
    auto read = inputOf<Input>(*body);
    if (!read) return errorResponse(c, read.error());
    in = std::move(*read);
  }
  // The order of the arguments is type first, then member, though the path id was read first; both
  // are plain uint64_t, so a swap would compile.
  auto version = edit(*type_id, *id, in);
  if (!version) return errorResponse(c, version.error());
  okResponse(c, Json{{"id", *id}, {"version", *version}});
}

// Create, get, change and delete of the records kept by a numeric id
// (interfaces, shared properties): path id first, then the body.
template <class Input, class CreateFn>
void createRecord(http::Context& c, CreateFn create) {
  // create must give a Result holding the new id, which is all that the 201 answer carries.
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto in = inputOf<Input>(*body);
  if (!in) return errorResponse(c, in.error());
  auto id = create(*in);
  if (!id) return errorResponse(c, id.error());
  okResponse(c, Json{{"id", *id}}, 201);
}

// get answers on two levels: a failed Result is an error of the lookup itself, while a good Result
// with nothing in it means no such record and becomes a not-found error with the text in missing.
template <class GetFn>
void getRecord(http::Context& c, GetFn get, const char* missing) {
  auto id = parseUintParam(c, "id");
  if (!id) return errorResponse(c, id.error());
  auto found = get(*id);
  if (!found) return errorResponse(c, found.error());
  if (!*found) return errorResponse(c, ierr::New(ierr::ErrNotFound, missing));
  okResponse(c, ontology::ToJson(**found));
}

// update gives only a status, so the answer repeats the path id and not the changed record. A bad
// id is reported before the body is looked at.
template <class Input, class UpdateFn>
void updateRecord(http::Context& c, UpdateFn update) {
  auto id = parseUintParam(c, "id");
  if (!id) return errorResponse(c, id.error());
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto in = inputOf<Input>(*body);
  if (!in) return errorResponse(c, in.error());
  if (auto st = update(*id, *in); !st) return errorResponse(c, st.error());
  okResponse(c, Json{{"id", *id}});
}

// Whether the record exists is not checked here; what an unknown id leads to is decided by del.
template <class DeleteFn>
void deleteRecord(http::Context& c, DeleteFn del) {
  auto id = parseUintParam(c, "id");
  if (!id) return errorResponse(c, id.error());
  if (auto st = del(*id); !st) return errorResponse(c, st.error());
  okResponse(c, Json{{"deleted", true}, {"id", *id}});
}

}  // namespace

void Server::handleListAllActions(http::Context& c) {
  // The service gives the full list and page cuts it afterwards, so page and page_size do not
  // reduce the work of the query.
  auto list = ontologySvc->ListAllActions(c);
  if (!list) return errorResponse(c, list.error());
  okResponse(c, page(c, *list));
}

void Server::handleListAllLinks(http::Context& c) {
  uint64_t type_id = 0;
  // Trimming comes before the empty test, so a filter of blanks counts as none and type_id stays
  // 0.
  const std::string filter(text::TrimUnicodeSpace(c.Query("object_type_id")));
  if (!filter.empty()) {
    // Text that reads as an unsigned number is taken as the id without a lookup; anything else
    // goes to ResolveObjectTypeID, and its failure is answered instead of an unfiltered list.
    if (auto id = parseUint(filter)) {
      type_id = *id;
    } else {
      auto resolved = ontologySvc->ResolveObjectTypeID(c, filter);
      if (!resolved) return errorResponse(c, resolved.error());
      type_id = *resolved;
    }
  }
  auto list = ontologySvc->ListAllLinks(c, type_id, std::string(text::TrimUnicodeSpace(c.Query("cardinality"))));
  if (!list) return errorResponse(c, list.error());
  okResponse(c, page(c, *list));
}

void Server::handleAddLink(http::Context& c) {
  // The return type is spelled out because the lambda can leave in two ways, with the failure from
  // VT_CHECK or with the service's result, and both must become one Result. The check stands first
  // so that nothing is committed for a caller without write permission.
  addMember<ontology::LinkInput>(c, [&](uint64_t type, const auto& in) -> Result<int64_t> {
    VT_CHECK(authorizeTypeWrite(c, type));
    return ontologySvc->AddLink(c, type, in);
  });
}

void Server::handleUpdateLink(http::Context& c) {
  // The permission is asked for the type named in the query, and that same type goes on to
  // UpdateLink beside the link's id.
  editMember<ontology::LinkInput>(c, [&](uint64_t type, uint64_t id, const auto& in) -> Result<int64_t> {
    VT_CHECK(authorizeTypeWrite(c, type));
    return ontologySvc->UpdateLink(c, type, id, in);
  });
}

void Server::handleDeleteLink(http::Context& c) {
  // The unnamed std::monostate parameter fills the place of the input, so that editMember can call
  // every edit callback in the same way.
  editMember<std::monostate>(c, [&](uint64_t type, uint64_t id, std::monostate) -> Result<int64_t> {
    VT_CHECK(authorizeTypeWrite(c, type));
    return ontologySvc->DeleteLink(c, type, id);
  });
}

void Server::handleAddAction(http::Context& c) {
  // Same path as for links: addMember reads the body, and the callback checks write permission
  // before it commits.
  addMember<ontology::ActionInput>(c, [&](uint64_t type, const auto& in) -> Result<int64_t> {
    VT_CHECK(authorizeTypeWrite(c, type));
    return ontologySvc->AddAction(c, type, in);
  });
}

void Server::handleUpdateAction(http::Context& c) {
  editMember<ontology::ActionInput>(c, [&](uint64_t type, uint64_t id, const auto& in) -> Result<int64_t> {
    VT_CHECK(authorizeTypeWrite(c, type));
    return ontologySvc->UpdateAction(c, type, id, in);
  });
}

void Server::handleDeleteAction(http::Context& c) {
  // As with links, a removal takes its type from the query and reads no body.
  editMember<std::monostate>(c, [&](uint64_t type, uint64_t id, std::monostate) -> Result<int64_t> {
    VT_CHECK(authorizeTypeWrite(c, type));
    return ontologySvc->DeleteAction(c, type, id);
  });
}

void Server::handleActionRunStatus(http::Context& c) {
  const std::string raw = c.Param("id");
  // One answer serves a wrong prefix, an unknown run and a run the caller may not see, so the
  // reply does not tell a stranger that the run exists.
  auto not_found = [&] {
    errorResponse(c, ierr::New(ierr::ErrNotFound, fmt::format("operation {} not found", text::Quote(raw))));
  };
  if (!raw.starts_with("run_")) return not_found();
  // Skips the four characters of "run_": "run_42" gives 42. With the prefix right but the rest no
  // number, as in "run_x", the answer is parseUint's error and not not_found.
  auto id = parseUint(std::string_view(raw).substr(4));
  if (!id) return errorResponse(c, id.error());
  auto run = ontologyRepo->GetActionRunByID(c, *id);
  if (!run) return errorResponse(c, run.error());
  if (!*run) return not_found();
  const ontology::ActionRun& r = **run;
  // A run shows its caller's inputs and results: to that caller and
  // administrators only.
  if (r.UserID != currentUserID(c) && !isAdminCaller(c, currentUserID(c))) return not_found();
  // Only "success" is renamed for the answer; other statuses go out as stored.
  const std::string status = r.Status == "success" ? "succeeded" : r.Status;
  Json result = nullptr;
  // An empty result is answered as null. Stored text that does not parse as JSON goes out as a
  // JSON string, so a damaged result does not fail the whole status request.
  if (!r.ResultJSON.empty()) {
    auto parsed = json::Parse(r.ResultJSON);
    result = parsed ? *parsed : Json(r.ResultJSON);
  }
  okResponse(c, Json{{"operation_id", "run_" + std::to_string(r.ID)},
                     {"status", status},
                     {"result", result},
                     {"error_code", r.ErrorCode},
                     {"mode", r.Mode},
                     {"action_name", r.ActionName},
                     {"object_type_id", r.ObjectTypeID},
                     {"created_at", text::FormatRFC3339(r.CreatedAt)},
                     {"updated_at", text::FormatRFC3339(r.UpdatedAt)}});
}

void Server::handleListInterfaces(http::Context& c) {
  auto list = ontologySvc->ListInterfaces(c);
  if (!list) return errorResponse(c, list.error());
  // The list goes out whole as a bare array, without the paging fields of the action and link
  // lists.
  okResponse(c, ontology::ToJsonList(*list));
}

void Server::handleCreateInterface(http::Context& c) {
  createRecord<ontology::InterfaceInput>(c, [&](const auto& in) { return ontologySvc->CreateInterface(c, in); });
}

void Server::handleGetInterface(http::Context& c) {
  getRecord(c, [&](uint64_t id) { return ontologySvc->GetInterface(c, id); }, "interface not found");
}

void Server::handleUpdateInterface(http::Context& c) {
  updateRecord<ontology::InterfaceInput>(
      c, [&](uint64_t id, const auto& in) { return ontologySvc->UpdateInterface(c, id, in); });
}

void Server::handleDeleteInterface(http::Context& c) {
  deleteRecord(c, [&](uint64_t id) { return ontologySvc->DeleteInterface(c, id); });
}

void Server::handleGetObjectsByInterface(http::Context& c) {
  // The path parameter is called id, but it is passed on as the interface's name and is not parsed
  // as a number.
  const std::string name = c.Param("id");
  if (name.empty()) return errorResponse(c, ierr::NewInvalidRequestError("missing path parameter name"));
  auto list = ontologySvc->GetObjectsByInterface(c, name);
  if (!list) return errorResponse(c, list.error());
  // An interface that requires properties and that no type matches lists
  // null; one that requires none lists every type, [] when there are none.
  if (list->empty()) {
    auto iface = ontologySvc->GetInterfaceByName(c, name);
    if (!iface) return errorResponse(c, iface.error());
    // An unknown interface counts as requiring nothing and so lists []. If its patterns cannot be
    // read, required is a failure and the empty list is answered too, not an error.
    auto required = *iface ? ontology::InterfaceRequiredProperties((*iface)->PropertyPatterns)
                           : Result<std::vector<std::string>>(std::vector<std::string>{});
    if (required && !required->empty()) return okResponse(c, nullptr);
  }
  okResponse(c, ontology::ToJsonList(*list));
}

void Server::handleQueryByInterface(http::Context& c) {
  const std::string name = c.Param("id");
  if (name.empty()) return errorResponse(c, ierr::NewInvalidRequestError("missing path parameter name"));
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  std::vector<std::string> fields;
  // The fields are optional: a body that is no object, or has fields missing or null, passes an
  // empty list to the service. A single entry that is no string refuses the whole request.
  if (body->is_object()) {
    if (auto it = body->find("fields"); it != body->end() && !it->is_null()) {
      if (!it->is_array()) return errorResponse(c, ierr::NewInvalidRequestError("invalid JSON body: fields"));
      for (const auto& f : *it) {
        if (!f.is_string()) return errorResponse(c, ierr::NewInvalidRequestError("invalid JSON body: fields"));
        fields.push_back(f.get<std::string>());
      }
    }
  }
  auto result = ontologySvc->QueryByInterface(c, name, fields);
  if (!result) return errorResponse(c, result.error());
  okResponse(c, ontology::ToJson(*result));
}

void Server::handleListSharedProperties(http::Context& c) {
  auto list = ontologySvc->ListSharedProperties(c);
  if (!list) return errorResponse(c, list.error());
  okResponse(c, ontology::ToJsonList(*list));
}

void Server::handleCreateSharedProperty(http::Context& c) {
  // Shared properties go through the same record helpers as interfaces, so a change to a helper
  // changes the answers of both.
  createRecord<ontology::SharedPropertyInput>(
      c, [&](const auto& in) { return ontologySvc->CreateSharedProperty(c, in); });
}

void Server::handleGetSharedProperty(http::Context& c) {
  getRecord(c, [&](uint64_t id) { return ontologySvc->GetSharedProperty(c, id); }, "shared property not found");
}

void Server::handleUpdateSharedProperty(http::Context& c) {
  updateRecord<ontology::SharedPropertyInput>(
      c, [&](uint64_t id, const auto& in) { return ontologySvc->UpdateSharedProperty(c, id, in); });
}

void Server::handleDeleteSharedProperty(http::Context& c) {
  deleteRecord(c, [&](uint64_t id) { return ontologySvc->DeleteSharedProperty(c, id); });
}

void Server::handleListValueTypes(http::Context& c) {
  Json out = Json::array();
  // The catalog comes from a plain function and not from the service, so this route has no error
  // to answer.
  for (const auto& v : ontology::ValueTypeCatalog()) out.push_back(ontology::ToJson(v));
  okResponse(c, std::move(out));
}

void Server::handleNormalizeValueTypes(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  // Changes are applied only on an explicit false; a missing or null dry_run, or a body that is no
  // object, just previews.
  bool dry_run = true;
  if (body->is_object()) {
    if (auto it = body->find("dry_run"); it != body->end() && !it->is_null()) {
      // The type is strict, so the string "false" is refused and not taken for either value.
      if (!it->is_boolean())
        return errorResponse(c, ierr::NewInvalidRequestError("invalid JSON body: dry_run: want a boolean"));
      dry_run = it->get<bool>();
    }
  }
  // Applying changes the properties of every object type.
  if (!dry_run && !requireAdmin(c)) return;
  // This call returns a pair whose err is set on failure, so the test is the reverse of the Result
  // checks elsewhere.
  auto [result, err] = ontology::NormalizePropertyValueTypes(c, &db, dry_run);
  if (err) return errorResponse(c, err);
  okResponse(c, ontology::ToJson(result));
}

void Server::handleListChangeEvents(http::Context& c) {
  uint64_t after = 0;
  // A missing or empty after_id leaves the start at 0. The parser's error is replaced by one that
  // names the parameter and shows the raw value.
  if (const std::string raw = c.Query("after_id"); !raw.empty()) {
    auto v = parseUint(raw);
    if (!v) return errorResponse(c, ierr::NewInvalidRequestError("invalid after_id: " + raw));
    after = *v;
  }
  int64_t limit = 50;
  if (const std::string raw = c.Query("limit"); !raw.empty()) {
    auto v = text::ParseInt(raw);
    // Unlike page_size, a zero, negative or unreadable limit is refused and does not fall back to
    // the default; only one that is too large is quietly lowered, 1000 to 200.
    if (!v || *v <= 0) return errorResponse(c, ierr::NewInvalidRequestError("invalid limit: " + raw));
    limit = std::min<int64_t>(*v, 200);
  }
  auto events = ontologyRepo->ListObjectChangeEvents(c, after, limit);
  if (!events) return errorResponse(c, events.error());
  okResponse(c, Json{{"events", ontology::ToJsonList(*events)}});
}

}  // namespace vantri::caldrin::server
