// Applications, pages and components: validation, status changes,
// visibility and the deletion cascades.
#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/apps/apps.h"

namespace vantri::caldrin::apps {

namespace {

// The permitted values are repeated in the refusal messages further down, so a new value has to be
// added in both places.
constexpr std::array<std::string_view, 4> kCategories = {"运营", "分析", "审批", "其他"};
constexpr std::array<std::string_view, 3> kStatuses = {"draft", "published", "archived"};
constexpr std::array<std::string_view, 3> kLayoutTypes = {"grid", "tabs", "sidebar"};
constexpr std::array<std::string_view, 8> kComponentTypes = {"table",      "object_detail", "metric_card", "chart",
                                                             "button",     "filter_bar",    "form",        "text"};

template <size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view v) {
  // An exact comparison: "Draft" and " draft" are both outside a set that holds "draft".
  return std::find(set.begin(), set.end(), v) != set.end();
}

// "^[a-z][a-z0-9_]*$"
bool validAppName(std::string_view n) {
  // The empty test must come first, since n[0] is read right after it. "order_2" passes; "2order",
  // "_order" and "Order" do not.
  if (n.empty() || n[0] < 'a' || n[0] > 'z') return false;
  return std::all_of(n.begin(), n.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'; });
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }
Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }
Error notFound(std::string detail) { return ierr::New(ierr::ErrNotFound, std::move(detail)); }
// Also the answer for an application that exists but is hidden from the viewer, so the wording
// must not tell the two apart.
Error appMissing(uint64_t id) { return notFound("应用 " + std::to_string(id) + " 不存在"); }
Error pageMissing(uint64_t id) { return notFound("页面 " + std::to_string(id) + " 不存在"); }

// Collects every complaint before failing, so that one answer lists them all, joined by "; ". On
// an update the names are not looked at, because leaving them out means no change.
Status validateApplication(const ApplicationInput& in, bool create) {
  std::vector<std::string> msgs;
  if (create) {
    const std::string name = trimmed(in.Name);
    if (name.empty())
      msgs.push_back("应用 api_name（name）必填");
    else if (!validAppName(name))
      msgs.push_back("应用 name 须为小写字母开头的小写字母/数字/下划线");
    if (trimmed(in.DisplayName).empty()) msgs.push_back("应用显示名称（display_name）必填");
  }
  // Empty means not given. The value is compared untrimmed, so a category of blanks is refused
  // here.
  if (!in.Category.empty() && !among(kCategories, in.Category))
    msgs.push_back("非法应用分类 " + text::Quote(in.Category) + "，允许 运营/分析/审批/其他");
  if (!in.Status.empty() && !among(kStatuses, in.Status))
    msgs.push_back("非法应用状态 " + text::Quote(in.Status) + "，允许 draft/published/archived");
  if (msgs.empty()) return {};
  return Fail(validation(text::Join(msgs, "; ")));
}

// Shared by creating and updating a page, so both refuse in the same words.
Error layoutRefused(const std::string& layout) {
  return validation("非法布局类型 " + text::Quote(layout) + "，允许 grid/tabs/sidebar");
}

Status wellFormed(const JSON& doc, const char* name) {
  // Tests the syntax only. {"filters": 3} passes and is stored; it is refused when the component's
  // data is loaded. An empty document means there is none.
  if (doc.Empty() || json::Parse(doc.Text())) return {};
  return Fail(validation(std::string("组件 ") + name + " 不是合法 JSON"));
}

}  // namespace

AppService::AppService(db::Database db, Deps deps) : db_(std::move(db)), deps_(std::move(deps)) {}
// The session is copied too, so a copy made inside a transaction goes on working in it.
AppService::AppService(const AppService& o) : db_(o.db_), session_(o.session_), deps_(o.deps_) {}

// Replaces a dependency after construction and returns the service itself, so that calls can be
// chained.
AppService& AppService::WithActionReader(std::shared_ptr<writepath::OntologyReader> r) {
  deps_.Actions = std::move(r);
  return *this;
}
AppService& AppService::WithActionExecutor(ActionExecutor e) {
  deps_.ActionExec = std::move(e);
  return *this;
}
AppService& AppService::WithTriggerAuditLogger(std::shared_ptr<writepath::EventLogger> l) {
  deps_.Audit = std::move(l);
  return *this;
}

// Runs fn in a transaction and hands it an AppService bound to that transaction. fn must work
// through the service it is given, not through the one it was called on.
Status AppService::Transaction(const ctx::Context& c, const std::function<Status(AppService&)>& fn) const {
  if (session_) {  // already inside one
    // A nested call joins the running transaction and starts none of its own; its failure goes
    // back through the outer function, which decides what becomes of the whole.
    AppService same(*this);
    return fn(same);
  }
  return db_.Transaction(c, [&](db::Tx& tx) -> Status {
    AppService inner(*this);
    // tx lives only as long as this callback, and inner ends with it, so fn must not keep a
    // reference to the service.
    inner.session_ = &tx;
    return fn(inner);
  });
}

// ---- applications

Result<uint64_t> AppService::CreateApplication(const ctx::Context& c, const ApplicationInput& in) {
  // Comes before any database access, so bad input costs no query.
  VT_CHECK(validateApplication(in, true));
  const std::string name = trimmed(in.Name);
  // This check gives a readable error in the usual case. If two requests pass it together, the
  // unique column refuses the second insert.
  VT_TRY(bool taken, ApplicationNameExists(c, name));
  if (taken) return Fail(ierr::New(ierr::ErrDuplicateEntry, "应用 " + text::Quote(name) + " 已存在"));
  // The names are stored trimmed. Category and status are stored as given, which is exact enough
  // because validation accepted only the listed spellings; an empty one takes the default.
  Application a{.Name = name,
                .DisplayName = trimmed(in.DisplayName),
                .Description = in.Description,
                .Icon = in.Icon,
                .Category = trimmed(in.Category).empty() ? "运营" : in.Category,
                .Status = trimmed(in.Status).empty() ? "draft" : in.Status,
                .OwnerID = in.OwnerID};
  VT_CHECK(db::Insert(c, s(), a));
  // Read after the insert, which fills in the generated id.
  return a.ID;
}

// Compares the name as it is passed, so the caller trims it first.
Result<bool> AppService::ApplicationNameExists(const ctx::Context& c, const std::string& name) {
  VT_TRY(int64_t n, db::Count<Application>(c, s(), "name = ?", {name}));
  return n > 0;
}

Result<std::vector<Application>> AppService::ListApplications(const ctx::Context& c, const std::string& viewer) {
  // Shows published applications to everyone and drafts or archived ones to their owner only.
  // Ordering by the generated id lists them in order of creation.
  return db::Find<Application>(c, s(), "status = ? OR owner_id = ?", {std::string("published"), viewer},
                               {.order_by = "id"});
}

Result<Application> AppService::GetApplication(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto a, db::First<Application>(c, s(), "id = ?", {id}));
  // A failed query has already returned its own error; an empty result is the case that means not
  // found.
  if (!a) return Fail(appMissing(id));
  return std::move(*a);
}

Result<Application> AppService::GetVisibleApplication(const ctx::Context& c, const std::string& viewer, uint64_t id) {
  VT_TRY(Application a, GetApplication(c, id));
  // The same error as for an unknown id, so the answer does not reveal that the application
  // exists. Archived applications are hidden like drafts.
  if (a.Status != "published" && a.OwnerID != viewer) return Fail(appMissing(id));
  return a;
}

// The name cannot be changed here, and a status in the request is validated but not stored: it
// moves only through the publish, archive and unarchive calls.
Status AppService::UpdateApplication(const ctx::Context& c, uint64_t id, const ApplicationInput& in) {
  VT_CHECK(validateApplication(in, false));
  VT_TRY(Application a, GetApplication(c, id));
  // Only what the request sets (description and icon always): a field it
  // leaves out, or a status, changed meanwhile stays.
  std::vector<std::string> columns = {"description", "icon"};
  // The field and its column name go together: a field changed without its column would not be
  // written. A display name of " Shop " is stored as "Shop", and one of blanks changes nothing.
  if (std::string dn = trimmed(in.DisplayName); !dn.empty()) a.DisplayName = dn, columns.push_back("display_name");
  a.Description = in.Description;
  a.Icon = in.Icon;
  if (!trimmed(in.Category).empty()) a.Category = in.Category, columns.push_back("category");
  if (!in.OwnerID.empty()) a.OwnerID = in.OwnerID, columns.push_back("owner_id");
  VT_TRY(auto n, db::UpdateFields(c, s(), a, columns));
  // The application was there a moment ago, so no updated row is taken to mean that it was deleted
  // in between.
  if (n == 0) return Fail(appMissing(id));
  return {};
}

Status AppService::DeleteApplication(const ctx::Context& c, uint64_t id) {
  // Reports an unknown id before a transaction is opened; the deletes themselves do not complain
  // about rows that are not there.
  VT_CHECK(GetApplication(c, id));
  return Transaction(c, [&](AppService& tx) -> Status {
    // Components go first because the subquery finds them through the pages. With the pages
    // deleted before them it would match nothing and the components would be left behind.
    VT_CHECK(db::Delete<AppComponent>(c, tx.s(), "page_id IN (SELECT id FROM app_pages WHERE application_id = ?)", {id}));
    VT_CHECK(db::Delete<AppPage>(c, tx.s(), "application_id = ?", {id}));
    VT_CHECK(db::Delete<Application>(c, tx.s(), "id = ?", {id}));
    return {};
  });
}

// Changes the status only if it is still the one the decision was based on. next sees the current
// application and returns an error to refuse, an empty optional when nothing needs doing, or the
// new status.
Status AppService::setStatus(const ctx::Context& c, uint64_t id,
                             const std::function<Result<std::optional<std::string>>(const Application&)>& next) {
  for (;;) {
    VT_TRY(Application a, GetApplication(c, id));
    VT_TRY(auto status, next(a));
    if (!status) return {};
    // Kept aside because the next line overwrites it, and the update below needs the old value for
    // its condition.
    const std::string read = a.Status;
    a.Status = *status;
    // If another request changed the status meanwhile, no row matches and the loop reads again.
    // Two archive calls may both read "published"; the loser then reads "archived" and is refused.
    // If the application is gone, the new read ends the loop with not found.
    VT_TRY(auto moved, db::UpdateFields(c, s(), a, {"status"}, "status = ?", {read}));
    if (moved > 0) return {};
  }
}

Status AppService::PublishApplication(const ctx::Context& c, uint64_t id) {
  return setStatus(c, id, [](const Application& a) -> Result<std::optional<std::string>> {
    if (a.Status == "archived")
      return Fail(validation("应用 " + text::Quote(a.Name) + " 已归档（archived），不可发布"));
    // Publishing twice succeeds without a write. An archived application has to be unarchived
    // instead, and a draft goes on to the change below.
    if (a.Status == "published") return std::optional<std::string>();
    return std::optional<std::string>("published");
  });
}

Status AppService::ArchiveApplication(const ctx::Context& c, uint64_t id) {
  return setStatus(c, id, [](const Application& a) -> Result<std::optional<std::string>> {
    // Refuses drafts and applications already archived, so a second archive call is an error,
    // unlike a second publish.
    if (a.Status != "published") return Fail(validation("应用 " + text::Quote(a.Name) + " 未发布，不可归档"));
    return std::optional<std::string>("archived");
  });
}

Status AppService::UnarchiveApplication(const ctx::Context& c, uint64_t id) {
  return setStatus(c, id, [](const Application& a) -> Result<std::optional<std::string>> {
    if (a.Status != "archived") return Fail(validation("应用 " + text::Quote(a.Name) + " 未归档，不可恢复"));
    // Returns to published and not to draft, as only published applications can be archived.
    return std::optional<std::string>("published");
  });
}

// ---- pages

Result<AppPage> AppService::pageByID(const ctx::Context& c, uint64_t page_id) {
  // Looks the page up whatever application it belongs to; callers that must tie it to one use
  // GetPage.
  VT_TRY(auto p, db::First<AppPage>(c, s(), "id = ?", {page_id}));
  if (!p) return Fail(pageMissing(page_id));
  return std::move(*p);
}

Result<std::vector<AppPage>> AppService::ListPages(const ctx::Context& c, uint64_t app_id) {
  // Tells an unknown application from one without pages, which gives an empty list.
  VT_CHECK(GetApplication(c, app_id));
  // Pages may share an ordinal; the id then keeps their order stable.
  return db::Find<AppPage>(c, s(), "application_id = ?", {app_id}, {.order_by = "ordinal, id"});
}

Result<uint64_t> AppService::CreatePage(const ctx::Context& c, uint64_t app_id, const PageInput& in) {
  VT_CHECK(GetApplication(c, app_id));
  const std::string name = trimmed(in.Name);
  if (name.empty()) return Fail(validation("页面名称（name）必填"));
  // A blank layout becomes "grid", but any other value is compared as given, so " tabs" is
  // refused.
  std::string layout = trimmed(in.LayoutType).empty() ? "grid" : in.LayoutType;
  if (!among(kLayoutTypes, layout)) return Fail(layoutRefused(layout));
  AppPage p{.ApplicationID = app_id, .Name = name, .Path = in.Path, .Ordinal = in.Ordinal, .LayoutType = layout,
            .Config = in.Config};
  VT_CHECK(db::Insert(c, s(), p));
  return p.ID;
}

Result<AppPage> AppService::GetPage(const ctx::Context& c, uint64_t app_id, uint64_t page_id) {
  // Both ids are in the condition, so a page of another application is answered like one that does
  // not exist.
  VT_TRY(auto p, db::First<AppPage>(c, s(), "id = ? AND application_id = ?", {page_id, app_id}));
  if (!p)
    return Fail(notFound("页面 " + std::to_string(page_id) + " 不存在（或不属于应用 " + std::to_string(app_id) + "）"));
  return std::move(*p);
}

Status AppService::UpdatePage(const ctx::Context& c, uint64_t app_id, uint64_t page_id, const PageInput& in) {
  VT_TRY(AppPage p, GetPage(c, app_id, page_id));
  // Path and position always; name and layout only when the request sets
  // them, so another change of them meanwhile stays.
  std::vector<std::string> columns = {"path", "ordinal"};
  if (std::string n = trimmed(in.Name); !n.empty()) p.Name = n, columns.push_back("name");
  if (!trimmed(in.LayoutType).empty()) {
    // Returns before anything is written, so a bad layout leaves the other fields unchanged as
    // well.
    if (!among(kLayoutTypes, in.LayoutType)) return Fail(layoutRefused(in.LayoutType));
    p.LayoutType = in.LayoutType, columns.push_back("layout_type");
  }
  // Written on every update, so a caller who wants to keep the path and ordinal has to send them
  // again.
  p.Path = in.Path;
  p.Ordinal = in.Ordinal;
  // An empty config leaves the stored one in place.
  if (!in.Config.Empty()) p.Config = in.Config, columns.push_back("config");
  VT_TRY(auto n, db::UpdateFields(c, s(), p, columns));
  if (n == 0) return Fail(pageMissing(page_id));
  return {};
}

Status AppService::DeletePage(const ctx::Context& c, uint64_t app_id, uint64_t page_id) {
  // Makes sure that the page belongs to the application, because the deletes below go by the page
  // id alone.
  VT_CHECK(GetPage(c, app_id, page_id));
  return Transaction(c, [&](AppService& tx) -> Status {
    // Both deletes share one transaction, so a failure of the second does not leave the page
    // stripped of its components.
    VT_CHECK(db::Delete<AppComponent>(c, tx.s(), "page_id = ?", {page_id}));
    VT_CHECK(db::Delete<AppPage>(c, tx.s(), "id = ?", {page_id}));
    return {};
  });
}

// The route checks rest on this to find whose rights apply to a page. An unknown page and a
// missing application give their own not-found errors.
Result<Application> AppService::GetPageApplication(const ctx::Context& c, uint64_t page_id) {
  VT_TRY(AppPage p, pageByID(c, page_id));
  return GetApplication(c, p.ApplicationID);
}

// ---- components

Result<std::vector<AppComponent>> AppService::ListComponents(const ctx::Context& c, uint64_t page_id) {
  VT_CHECK(pageByID(c, page_id));
  // Reading order: from top to bottom, then left to right. Components at (x 0, y 0), (6, 0) and
  // (0, 4) come back in that order; the id settles equal positions.
  return db::Find<AppComponent>(c, s(), "page_id = ?", {page_id}, {.order_by = "position_y, position_x, id"});
}

Result<uint64_t> AppService::CreateComponent(const ctx::Context& c, uint64_t page_id, const ComponentInput& in) {
  VT_CHECK(pageByID(c, page_id));
  // An empty type is not in the set either, so this also makes the type required.
  if (!among(kComponentTypes, in.ComponentType))
    return Fail(validation("非法组件类型 " + text::Quote(in.ComponentType) +
                           "，允许 table/object_detail/metric_card/chart/button/filter_bar/form/text"));
  // Trimmed only for the test; the title is stored with its blanks, unlike a page name.
  if (trimmed(in.Title).empty()) return Fail(validation("组件标题（title）必填"));
  VT_CHECK(wellFormed(in.DataBinding, "data_binding"));
  VT_CHECK(wellFormed(in.ActionBinding, "action_binding"));
  VT_CHECK(wellFormed(in.StyleConfig, "style_config"));
  // A size of 0 means not given and becomes 6 by 4, while a position of 0 is a real place and is
  // kept.
  AppComponent comp{.PageID = page_id,
                    .ComponentType = in.ComponentType,
                    .Title = in.Title,
                    .PositionX = in.PositionX,
                    .PositionY = in.PositionY,
                    .Width = in.Width == 0 ? 6 : in.Width,
                    .Height = in.Height == 0 ? 4 : in.Height,
                    .ObjectTypeID = in.ObjectTypeID,
                    .DataBinding = in.DataBinding,
                    .ActionBinding = in.ActionBinding,
                    .StyleConfig = in.StyleConfig};
  VT_CHECK(db::Insert(c, s(), comp));
  return comp.ID;
}

Result<AppComponent> AppService::GetComponent(const ctx::Context& c, uint64_t page_id, uint64_t comp_id) {
  // Matching the page as well lets callers who checked access to the page rely on the component
  // being part of it.
  VT_TRY(auto comp, db::First<AppComponent>(c, s(), "id = ? AND page_id = ?", {comp_id, page_id}));
  if (!comp)
    return Fail(notFound("组件 " + std::to_string(comp_id) + " 不存在（或不属于页面 " + std::to_string(page_id) + "）"));
  return std::move(*comp);
}

// Does not look at the page, so a caller that limits access by page has to check that separately.
Result<AppComponent> AppService::GetComponentByID(const ctx::Context& c, uint64_t comp_id) {
  VT_TRY(auto comp, db::First<AppComponent>(c, s(), "id = ?", {comp_id}));
  if (!comp) return Fail(notFound("组件 " + std::to_string(comp_id) + " 不存在"));
  return std::move(*comp);
}

Status AppService::UpdateComponent(const ctx::Context& c, uint64_t page_id, uint64_t comp_id,
                                   const ComponentInput& in) {
  VT_TRY(AppComponent comp, GetComponent(c, page_id, comp_id));
  std::vector<std::string> columns;
  // A type equal to the stored one is skipped, without a write and without a check against the
  // set.
  if (!in.ComponentType.empty() && in.ComponentType != comp.ComponentType) {
    if (!among(kComponentTypes, in.ComponentType))
      return Fail(validation("非法组件类型 " + text::Quote(in.ComponentType)));
    comp.ComponentType = in.ComponentType, columns.push_back("component_type");
  }
  if (!trimmed(in.Title).empty()) comp.Title = in.Title, columns.push_back("title");
  // 0 counts as not sent, so x 3 with the other three at 0 writes position_x alone. The inputs are
  // copied into the tuples, while the stored fields are reached by pointer so that the loop can
  // change them.
  for (auto [input, stored, column] :
       {std::tuple{in.PositionX, &comp.PositionX, "position_x"}, {in.PositionY, &comp.PositionY, "position_y"},
        {in.Width, &comp.Width, "width"}, {in.Height, &comp.Height, "height"}})
    if (input != 0) *stored = input, columns.push_back(column);
  if (in.ObjectTypeID != 0) comp.ObjectTypeID = in.ObjectTypeID, columns.push_back("object_type_id");
  // The same pattern for the documents: an empty one keeps what is stored, and the others are
  // written whole, not merged.
  for (auto [input, stored, column] :
       {std::tuple{&in.DataBinding, &comp.DataBinding, "data_binding"},
        {&in.ActionBinding, &comp.ActionBinding, "action_binding"}, {&in.StyleConfig, &comp.StyleConfig, "style_config"}})
    if (!input->Empty()) *stored = *input, columns.push_back(column);
  // A request that changes nothing succeeds here, before a row count of 0 could be taken for a
  // missing component.
  if (columns.empty()) return {};
  VT_TRY(auto n, db::UpdateFields(c, s(), comp, columns));
  if (n == 0) return Fail(notFound("组件 " + std::to_string(comp_id) + " 不存在"));
  return {};
}

Status AppService::DeleteComponent(const ctx::Context& c, uint64_t page_id, uint64_t comp_id) {
  // Ties the component to its page first, as the delete goes by the component id alone.
  VT_CHECK(GetComponent(c, page_id, comp_id));
  VT_CHECK(db::Delete<AppComponent>(c, s(), "id = ?", {comp_id}));
  return {};
}

}  // namespace vantri::caldrin::apps
