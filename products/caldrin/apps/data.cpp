// Data bindings: decoding, parameter references, the five modes, page loads
// with linkage parameters, action triggers and the query adapter.
#include <algorithm>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/apps/apps.h"

namespace vantri::caldrin::apps {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }
Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }
std::string D(uint64_t n) { return std::to_string(n); }

// Only the message text travels on: loadComponent puts it into a validation error that names the
// component, while ExecuteActionTrigger drops it and passes over the component.
Error shapeError(const std::string& where, const char* want) {
  return NewError("json: cannot unmarshal " + where + ": want " + want);
}

// Absent and null both give the empty text, so callers treat empty as "not named". where is the
// path of the enclosing object and only serves the message, as in "DataBinding.order_by.field".
Result<std::string> textOf(const Json& j, const char* key, const std::string& where) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(shapeError(where + "." + key, "a string"));
  return it->get<std::string>();
}

Result<uint64_t> idOf(const Json& j, const char* key, const std::string& where) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return uint64_t{0};
  // The unsigned case comes first because ids above the int64 maximum, such as
  // 18446744073709551615, do not fit the signed conversion below. That conversion then serves the
  // other number forms and lets -1 be refused. 0 stands for "no id" throughout.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  auto n = json::NumberAsInt64(*it);
  if (!n || *n < 0) return Fail(shapeError(where + "." + key, "an unsigned integer"));
  return static_cast<uint64_t>(*n);
}

Result<std::vector<std::string>> textsOf(const Json& j, const char* key, const std::string& where) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(shapeError(where + "." + key, "a list of strings"));
  for (const auto& e : *it) {
    // One wrong element fails the whole list: null in place of the list is an empty list, but
    // ["a", null] is an error.
    if (!e.is_string()) return Fail(shapeError(where + "." + key, "a list of strings"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A text that is exactly one reference gives its name.
std::optional<std::string> wholeRef(const std::string& s) {
  // "{{a}}" with its five characters is the shortest reference. The length test also keeps the two
  // braces at the front from being counted again as the two at the end.
  if (s.size() < 5 || !s.starts_with("{{") || !s.ends_with("}}")) return std::nullopt;
  std::string name = s.substr(2, s.size() - 4);
  if (name.empty()) return std::nullopt;
  // Braces and blanks inside are refused, so "{{a}} {{b}}", which also starts and ends like a
  // reference, is not taken for one named "a}} {{b". "{{ a }}" is plain text as well. The cast is
  // needed because isalnum is undefined for negative char values.
  for (char ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '.') return std::nullopt;
  return name;
}

// Every {{name}} replaced by the parameter's text; unknown names stay.
std::string substitute(const std::string& s, const Json& params) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // With x = "7", "a {{{x}} b" goes like this: the first try covers "{{{x}}", whose name "{x" is
    // no name, so one brace is kept and the scan moves on by one character. The second try covers
    // "{{x}}" and is replaced, giving "a {7 b". Inserted text is not scanned again, so a parameter
    // holding "{{y}}" stays as it is.
    size_t open = s.find("{{", i);
    if (open == std::string::npos) break;
    size_t close = s.find("}}", open + 2);
    if (close == std::string::npos) break;
    auto name = wholeRef(s.substr(open, close + 2 - open));
    out.append(s, i, open - i);
    if (name && params.contains(*name)) {
      out += semantic::PlainText(params[*name]);
      i = close + 2;
    } else {
      // Not a reference (or an unknown one): keep the brace and scan on
      // from the next one, which may open a reference.
      out += '{';
      i = open + 1;
    }
  }
  // Takes whatever follows the last replacement, including an opening without a close. When i
  // equals the length this appends nothing.
  out.append(s, i);
  return out;
}

// A value that is one whole reference takes over the parameter with its JSON type:
// "{{selectedRowId}}" with the number 42 becomes the number 42, not a text. A reference inside a
// longer text is written out as text. Unknown names differ too: a whole reference becomes null, an
// embedded one stays as written.
Json resolveValue(const Json& v, const Json& params) {
  if (!v.is_string()) return v;
  const std::string s = v.get<std::string>();
  if (auto name = wholeRef(s)) return params.contains(*name) ? params[*name] : Json(nullptr);
  if (s.find("{{") != std::string::npos) return Json(substitute(s, params));
  return v;
}

// Only filter values held as a single JSON value and the object id may carry references. Modes,
// property names, order clauses and the aggregation are used as written, and strings inside a list
// are not looked into.
void resolveParams(DataBinding& b, const Json& params) {
  for (auto& f : b.Filters)
    if (auto* v = std::get_if<Json>(&f.Value)) *v = resolveValue(*v, params);
  b.ObjectID = resolveValue(b.ObjectID, params);
}

// The first property marked as key in the ontology's order, else the first.
std::string keyProperty(std::vector<ontology::OntologyProperty> props) {
  // Sorts its own copy, so the caller's list keeps its order. The id decides between equal
  // ordinals, which makes the choice independent of the order in which the reader returned the
  // properties.
  std::stable_sort(props.begin(), props.end(), [](const auto& a, const auto& b) {
    return a.Ordinal != b.Ordinal ? a.Ordinal < b.Ordinal : a.ID < b.ID;
  });
  for (const auto& p : props)
    if (p.IsPrimaryKey) return p.Name;
  return props.empty() ? std::string() : props.front().Name;
}

// Only a JSON string counts as a user: a user_id given as the number 7 is treated like a missing
// one and gives the empty text.
std::string paramUser(const Json& params) {
  auto it = params.find("user_id");
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void registerLinkage(Json& params, const ComponentDataResult& r) {
  // A component without a first row registers nothing, so the plain selectedRowId keeps the value
  // of the last earlier component that had one.
  if (!r.Rows || r.Rows->empty() || r.Rows->front().empty()) return;
  const auto& row = r.Rows->front();
  const std::string id = D(r.ComponentID);
  // The row id is the first column of the first row, whichever property that is. For component 12
  // with columns id, customer_name and first row 7, "Ann", the parameters become selectedRowId =
  // 7, 12.selectedRowId = 7, 12.id = 7 and 12.customer_name = "Ann".
  params["selectedRowId"] = row.front();
  params[id + ".selectedRowId"] = row.front();
  if (!r.Columns) return;
  // The component id in front keeps columns of different components apart and prevents a column
  // called user_id from replacing the caller's user_id. The loop stops at the shorter of the two
  // lists.
  for (size_t i = 0; i < r.Columns->size() && i < row.size(); ++i) params[id + "." + (*r.Columns)[i]] = row[i];
}

Error noExecutor() { return ierr::NewInternalServerError("组件数据执行器未配置（SemanticDataExecutor 未注入）"); }

void copyResult(ComponentDataResult& out, domain::QueryResult&& q) {
  out.Columns = std::move(q.Columns);
  // Without rows in the query result out.Rows stays unset, which is written as null rather than as
  // an empty list.
  if (q.Rows) out.Rows = std::move(*q.Rows);
}

}  // namespace

// Works through the members one by one and stops at the first of the wrong shape; unknown members
// are ignored. The mode's name and the page size's range are not judged here but in loadComponent.
Result<DataBinding> DataBindingFromJson(const Json& j) {
  if (!j.is_object()) return Fail(shapeError("DataBinding", "an object"));
  DataBinding b;
  const std::string w = "DataBinding";
  VT_TRY(b.Mode, textOf(j, "mode", w));
  VT_TRY(b.ObjectTypeID, idOf(j, "object_type_id", w));
  VT_TRY(b.ObjectType, textOf(j, "object_type", w));
  VT_TRY(b.Properties, textsOf(j, "properties", w));
  if (auto it = j.find("filters"); it != j.end() && !it->is_null()) {
    auto f = semantic::FiltersFromJson(*it);
    if (!f) return Fail(NewError("json: DataBinding.filters: " + ErrorText(f.error())));
    b.Filters = std::move(*f);
  }
  if (auto it = j.find("order_by"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(shapeError(w + ".order_by", "a list"));
    for (const auto& e : *it) {
      if (!e.is_object()) return Fail(shapeError(w + ".order_by", "a list of objects"));
      OrderByClause o;
      VT_TRY(o.Field, textOf(e, "field", w + ".order_by"));
      if (auto d = e.find("desc"); d != e.end() && !d->is_null()) {
        if (!d->is_boolean()) return Fail(shapeError(w + ".order_by.desc", "a boolean"));
        o.Desc = d->get<bool>();
      }
      b.OrderBy.push_back(std::move(o));
    }
  }
  if (auto it = j.find("page_size"); it != j.end() && !it->is_null()) {
    auto n = json::NumberAsInt64(*it);
    if (!n) return Fail(shapeError(w + ".page_size", "an integer"));
    b.PageSize = *n;
  }
  // Kept with whatever JSON type it has, since it may be a number, a text or a reference still to
  // be resolved. An explicit null equals an absent one.
  if (auto it = j.find("object_id"); it != j.end()) b.ObjectID = *it;
  if (auto it = j.find("aggregation"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(shapeError(w + ".aggregation", "an object"));
    AggregationConfig a;
    VT_TRY(a.Aggregate, textOf(*it, "aggregate", w + ".aggregation"));
    VT_TRY(a.Field, textOf(*it, "field", w + ".aggregation"));
    VT_TRY(a.Dimensions, textsOf(*it, "dimensions", w + ".aggregation"));
    // An empty object still sets the optional; its empty members get their defaults in
    // loadComponent.
    b.Aggregation = std::move(a);
  }
  if (auto it = j.find("action_trigger"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(shapeError(w + ".action_trigger", "an object"));
    ActionTriggerConfig t;
    VT_TRY(t.ActionName, textOf(*it, "action_name", w + ".action_trigger"));
    VT_TRY(t.ObjectTypeID, idOf(*it, "object_type_id", w + ".action_trigger"));
    if (auto m = it->find("param_mapping"); m != it->end() && !m->is_null()) {
      if (!m->is_object()) return Fail(shapeError(w + ".action_trigger.param_mapping", "an object of strings"));
      for (const auto& [k, v] : m->items()) {
        if (!v.is_string()) return Fail(shapeError(w + ".action_trigger.param_mapping", "an object of strings"));
        // The key is the name the page sends, the value the name the action expects;
        // ExecuteActionTrigger renames in that direction.
        t.ParamMapping[k] = v.get<std::string>();
      }
    }
    b.ActionTrigger = std::move(t);
  }
  return b;
}

Json ToJson(const ComponentDataResult& r) {
  Json out = {{"component_id", r.ComponentID}, {"component_type", r.ComponentType}, {"title", r.Title}};
  // Columns and rows are present in every answer, null when the component has no data, whereas
  // action and error appear only when set.
  out["columns"] = r.Columns ? Json(*r.Columns) : Json(nullptr);
  if (r.Rows) {
    Json rows = Json::array();
    for (const auto& row : *r.Rows) rows.push_back(Json(row));
    out["rows"] = std::move(rows);
  } else {
    out["rows"] = nullptr;
  }
  if (r.Action) {
    const auto& a = *r.Action;
    Json m = {{"component_id", a.ComponentID}, {"action_name", a.ActionName}, {"object_type_id", a.ObjectTypeID}};
    if (!a.Description.empty()) m["description"] = a.Description;
    if (!a.EditType.empty()) m["edit_type"] = a.EditType;
    if (!a.ParamSchema.is_null()) m["param_schema"] = a.ParamSchema;
    if (!a.ParamMapping.empty()) m["param_mapping"] = Json(a.ParamMapping);
    out["action"] = std::move(m);
  }
  if (!r.Error.empty()) out["error"] = r.Error;
  return out;
}

Json ToJson(const PageDataResult& r) {
  Json comps = Json::array();
  for (const auto& c : r.Components) comps.push_back(ToJson(c));
  return Json{{"page_id", r.PageID}, {"components", std::move(comps)}};
}

// ---- the adapter

SemanticExecutorAdapter::SemanticExecutorAdapter(std::shared_ptr<const semantic::SemanticQueryService> svc,
                                                 semantic::ExecutionProvider conn_for, CallerOf caller_of)
    : svc_(std::move(svc)), conn_for_(std::move(conn_for)), caller_of_(std::move(caller_of)) {}

// Without a caller_of_ function the caller carries the user id alone and its other members keep
// their defaults.
semantic::Caller SemanticExecutorAdapter::callerFor(const ctx::Context& c, const std::string& user_id) const {
  return caller_of_ ? caller_of_(c, user_id) : semantic::Caller{.UserID = user_id};
}

Result<domain::QueryResult> SemanticExecutorAdapter::ExecuteObject(const ctx::Context& c,
                                                                   const semantic::QueryRequest& req,
                                                                   uint64_t data_source_id) {
  // An object request carries its user inside Params, where loadComponent puts it; an aggregate
  // carries it in UserID.
  return svc_->Execute(c, req, data_source_id, callerFor(c, paramUser(req.Params)));
}

Result<domain::QueryResult> SemanticExecutorAdapter::ExecuteAggregate(const ctx::Context& c,
                                                                      const semantic::OOLQuery& q,
                                                                      uint64_t data_source_id) {
  if (!conn_for_)
    return Fail(ierr::NewInternalServerError("聚合数据执行缺少连接器提供方（SemanticExecutorAdapter 未注入 connFor）"));
  // The connector has to come before the translation, because the SQL is written for the dialect
  // the runner reports. A failed translation returns before a query is run.
  VT_TRY(connector::ConnectorPtr conn, conn_for_(c, data_source_id));
  semantic::ConnectorQueryRunner runner(std::move(conn));
  VT_TRY(auto t, svc_->TranslateOOL(c, q, runner.Dialect(), callerFor(c, q.UserID)));
  return runner.RunQuery(c, t.SQL, t.Args);
}

// ---- loading

Result<ontology::ObjectTypeDetail> AppService::objectTypeOf(const ctx::Context& c, uint64_t comp_id,
                                                            uint64_t type_id) {
  // comp_id serves only the message; callers work out the type id by their own order of precedence
  // first.
  if (type_id == 0) return Fail(validation("组件 " + D(comp_id) + " 数据绑定缺少对象类型（object_type_id）"));
  if (!deps_.Objects)
    return Fail(ierr::NewInternalServerError("对象类型读取器未配置（ObjectTypeProvider 未注入）"));
  VT_TRY(auto detail, deps_.Objects->GetObjectType(c, type_id));
  // The reader can succeed and still bring no object type. Turning that into an error here is what
  // lets loadComponent dereference object_type without a test.
  if (!detail.object_type) return Fail(ierr::New(ierr::ErrNotFound, "对象类型 " + D(type_id) + " 不存在"));
  return detail;
}

Result<ActionTriggerMeta> AppService::triggerMeta(const ctx::Context& c, const AppComponent& comp,
                                                  const DataBinding& b) {
  if (!b.ActionTrigger || trimmed(b.ActionTrigger->ActionName).empty())
    return Fail(validation("组件 " + D(comp.ID) + " action_trigger 模式缺少 action_name"));
  const auto& t = *b.ActionTrigger;
  // The first non-zero type id wins in the order trigger, binding, component: 0, 5, 9 gives 5.
  // ExecuteActionTrigger uses the same order, so the type shown with the trigger is the one the
  // action runs on; change both together.
  ActionTriggerMeta m{.ComponentID = comp.ID,
                      .ActionName = t.ActionName,
                      .ObjectTypeID = t.ObjectTypeID ? t.ObjectTypeID : b.ObjectTypeID ? b.ObjectTypeID : comp.ObjectTypeID,
                      .ParamMapping = t.ParamMapping};
  // The description, edit type and schema are extras: without a type id or reader, or when the
  // lookup fails or finds nothing, the trigger is still returned without them.
  if (m.ObjectTypeID != 0 && deps_.Actions) {
    auto found = deps_.Actions->GetActionByName(c, m.ObjectTypeID, t.ActionName);
    if (found && *found) {
      const auto& a = **found;
      m.Description = a.Description;
      m.EditType = a.EditType;
      // A schema text that does not parse leaves ParamSchema null, and ToJson then omits it.
      if (!trimmed(a.ParamSchema).empty())
        if (auto schema = json::Parse(a.ParamSchema)) m.ParamSchema = std::move(*schema);
    }
  }
  return m;
}

// Decodes the binding, fills in the parameters and then branches on the mode. It only reads
// params; LoadPageData adds the linkage values after each component, so a component never sees its
// own rows.
Result<ComponentDataResult> AppService::loadComponent(const ctx::Context& c, const AppComponent& comp, Json& params) {
  ComponentDataResult out{.ComponentID = comp.ID, .ComponentType = comp.ComponentType, .Title = comp.Title};
  // An unbound component is a valid result without data. This has to precede the parse, since an
  // empty text is not a JSON document.
  if (comp.DataBinding.Empty()) return out;
  auto doc = json::Parse(comp.DataBinding.Text());
  if (!doc) return Fail(validation("组件 " + D(comp.ID) + " DataBinding JSON 非法: " + ErrorText(doc.error())));
  auto decoded = DataBindingFromJson(*doc);
  if (!decoded)
    return Fail(validation("组件 " + D(comp.ID) + " DataBinding JSON 非法: " + ErrorText(decoded.error())));
  DataBinding b = std::move(*decoded);
  resolveParams(b, params);
  // A missing mode means a list. The name is compared exactly, so " static" with a leading blank
  // is refused as unknown.
  const std::string mode = b.Mode.empty() ? "object_list" : b.Mode;
  if (mode == "static") return out;
  if (mode == "action_trigger") {
    VT_TRY(out.Action, triggerMeta(c, comp, b));
    return out;
  }
  if (mode != "object_list" && mode != "object_detail" && mode != "aggregation")
    return Fail(validation("组件 " + D(comp.ID) + " 非法数据绑定模式 " + text::Quote(mode) +
                           "（允许 object_list/object_detail/aggregation/static/action_trigger）"));
  // For data the component's own type wins over the binding's: 5 on the component and 9 in the
  // binding gives 5. This is the reverse of the order used for action triggers.
  VT_TRY(auto detail, objectTypeOf(c, comp.ID, comp.ObjectTypeID ? comp.ObjectTypeID : b.ObjectTypeID));
  // type refers into detail, so detail must stay alive and unmoved until the query has been made.
  const auto& type = *detail.object_type;
  const std::string key = keyProperty(detail.properties);
  if (mode == "aggregation") {
    // A binding in aggregation mode without an aggregation section is valid and becomes a count
    // over the key property. With aggregate "sum" and field "amount" both are passed on unchanged.
    AggregationConfig agg = b.Aggregation.value_or(AggregationConfig{});
    semantic::OOLQuery q{.Aggregate = trimmed(agg.Aggregate).empty() ? "count" : agg.Aggregate,
                         .MetricField = agg.Field.empty() ? key : agg.Field,
                         .ObjectTypeID = type.ID,
                         .Dimensions = agg.Dimensions,
                         .Filters = b.Filters,
                         .UserID = paramUser(params)};
    // Tested only where a query is about to run, so static and action_trigger components load
    // without an executor.
    if (!deps_.Exec) return Fail(noExecutor());
    VT_TRY(auto r, deps_.Exec->ExecuteAggregate(c, q, type.DataSourceID));
    copyResult(out, std::move(r));
    return out;
  }
  semantic::QueryRequest req;
  req.ObjectTypeID = type.ID;
  req.Fields = b.Properties;
  req.Filters = b.Filters;
  // 0 and -5 give 100, 250 stays 250, 5000 is cut to 1000.
  req.Limit = b.PageSize <= 0 ? kDefaultPageSize : std::min(b.PageSize, kMaxPageSize);
  // The request takes a single order field, so the first clause decides and further ones have no
  // effect.
  if (!b.OrderBy.empty()) {
    req.OrderBy = b.OrderBy.front().Field;
    req.OrderDesc = b.OrderBy.front().Desc;
  }
  // Only the user goes along. The other runtime parameters have already been put into the filters
  // and the object id.
  if (std::string user = paramUser(params); !user.empty()) req.Params = Json{{"user_id", user}};
  if (mode == "object_detail") {
    // A reference to an unknown parameter has become null by now, so a detail view that depends on
    // a list without rows ends here with an error instead of querying for null. The number 0 is
    // accepted as an id.
    if (b.ObjectID.is_null() || (b.ObjectID.is_string() && trimmed(b.ObjectID.get<std::string>()).empty()))
      return Fail(validation("组件 " + D(comp.ID) + " object_detail 模式缺少 object_id"));
    // The id filter is added to the binding's own filters rather than replacing them. The limit of
    // 1 overrides the page size set above.
    req.Filters.push_back(semantic::Filter{.Field = key, .Op = "eq", .Value = b.ObjectID});
    req.Limit = 1;
  }
  if (!deps_.Exec) return Fail(noExecutor());
  VT_TRY(auto r, deps_.Exec->ExecuteObject(c, req, type.DataSourceID));
  copyResult(out, std::move(r));
  return out;
}

Result<ComponentDataResult> AppService::LoadComponentData(const ctx::Context& c, uint64_t comp_id, const Json& params) {
  VT_TRY(AppComponent comp, GetComponentByID(c, comp_id));
  // Anything but an object counts as no parameters. No sibling is loaded here, so a reference such
  // as {{12.customer_name}} resolves only if the caller passes that name in params.
  Json runtime = params.is_object() ? params : Json::object();
  return loadComponent(c, comp, runtime);
}

Result<PageDataResult> AppService::LoadPageData(const ctx::Context& c, uint64_t page_id, const Json& params) {
  // Checked first so that a failed page lookup is reported as such, before its components are
  // listed.
  VT_CHECK(pageByID(c, page_id));
  VT_TRY(auto comps, ListComponents(c, page_id));
  // This copy is the state the components share during one load; linkage values are added to it
  // and the caller's params stay unchanged.
  Json runtime = params.is_object() ? params : Json::object();
  PageDataResult out{.PageID = page_id};
  for (const auto& comp : comps) {
    auto r = loadComponent(c, comp, runtime);
    // A failing component does not end the page load: its error becomes part of its entry and the
    // next one is loaded. It registers no linkage, so references to its columns stay unresolved
    // for those after it.
    if (!r) {
      out.Components.push_back(ComponentDataResult{.ComponentID = comp.ID,
                                                   .ComponentType = comp.ComponentType,
                                                   .Title = comp.Title,
                                                   .Error = ErrorText(r.error())});
      continue;
    }
    // Must come before the push, which moves the rows out of *r.
    registerLinkage(runtime, *r);
    out.Components.push_back(std::move(*r));
  }
  return out;
}

// ---- action triggers

writepath::Outcome AppService::ExecuteActionTrigger(const ctx::Context& c, uint64_t page_id,
                                                    const std::string& action_name, const ActionTriggerRequest& req) {
  auto fail = [](Error e) { return writepath::Outcome{.Err = std::move(e)}; };
  const std::string name = trimmed(action_name);
  if (name.empty()) return fail(validation("actionName 必填"));
  if (auto p = pageByID(c, page_id); !p) return fail(p.error());
  auto comps = ListComponents(c, page_id);
  if (!comps) return fail(comps.error());
  const AppComponent* trigger = nullptr;
  DataBinding binding;
  // Only an action bound on this page can be run, and the first match in layout order supplies the
  // mapping and the type. Components whose binding is empty or cannot be decoded are skipped, so a
  // broken one does not block the page's other actions.
  for (const auto& comp : *comps) {
    if (comp.DataBinding.Empty()) continue;
    auto doc = json::Parse(comp.DataBinding.Text());
    if (!doc) continue;
    auto b = DataBindingFromJson(*doc);
    if (!b || b->Mode != "action_trigger" || !b->ActionTrigger || b->ActionTrigger->ActionName != name) continue;
    // Points into comps, which must stay alive and unchanged until the audit entry is written.
    trigger = &comp;
    binding = std::move(*b);
    break;
  }
  if (!trigger)
    return fail(ierr::New(ierr::ErrNotFound,
                          "页面 " + D(page_id) + " 未绑定动作 " + text::Quote(name) + " 的 action_trigger 组件"));
  const auto& t = *binding.ActionTrigger;
  Json mapped = Json::object();
  if (req.Params.is_object())
    for (const auto& [k, v] : req.Params.items()) {
      auto m = t.ParamMapping.find(k);
      // With the mapping row to order_id, the parameters row = 7 and note = "x" become order_id =
      // 7 and note = "x". A name without a mapping, or mapped to an empty text, is kept. If two
      // names end up the same, the one visited last wins.
      mapped[m != t.ParamMapping.end() && !m->second.empty() ? m->second : k] = v;
    }
  const uint64_t type_id = t.ObjectTypeID       ? t.ObjectTypeID
                           : binding.ObjectTypeID ? binding.ObjectTypeID
                                                  : trigger->ObjectTypeID;
  // Here a type is required, whereas triggerMeta also describes a trigger without one.
  if (type_id == 0) return fail(validation("组件 " + D(trigger->ID) + " 动作触发缺少对象类型（object_type_id）"));
  if (!deps_.ActionExec)
    return fail(ierr::NewInternalServerError("Action 执行器未配置（AppService.WithActionExecutor 未注入）"));
  const std::string mode = req.Mode.empty() ? std::string(writepath::ModeValidateAndExecute) : req.Mode;
  // Every mode but pure validation needs the key. That includes a request that names no mode,
  // since it has just been given ModeValidateAndExecute.
  if (mode != writepath::ModeValidate && trimmed(req.IdempotencyKey).empty())
    return fail(ierr::NewInvalidRequestError("idempotency_key is required for run modes (RUN/ASYNC/VALIDATE_AND_EXECUTE)"));
  writepath::Outcome out = deps_.ActionExec(c, writepath::ExecuteRequest{.ActionName = name,
                                                                         .ObjectTypeID = type_id,
                                                                         .Params = std::move(mapped),
                                                                         .IdempotencyKey = req.IdempotencyKey,
                                                                         .Mode = mode,
                                                                         .UserID = req.UserID,
                                                                         .Username = req.Username});
  // Only calls that reached the executor are logged; the refusals above return without an entry.
  // The logger's own result is dropped, so a failed log entry does not change the outcome.
  if (deps_.Audit) {
    // An error takes precedence over a response's status; a response that is missing or has no
    // status is logged as "unknown".
    std::string result = out.Err                                       ? "error"
                         : out.Response && !out.Response->Status.empty() ? out.Response->Status
                                                                         : "unknown";
    // The mode is logged as the request gave it, so it is empty when the default was applied.
    Json details = {{"action_name", name},        {"object_type_id", type_id}, {"component_id", trigger->ID},
                    {"page_id", trigger->PageID}, {"mode", req.Mode},          {"idempotency_key", req.IdempotencyKey}};
    (void)deps_.Audit->LogEventRef(c, req.UserID, "APP_ACTION_TRIGGER", "app_page", D(trigger->PageID),
                                   "ACTION_TRIGGER_EXECUTE", details, result);
  }
  return out;
}

}  // namespace vantri::caldrin::apps
