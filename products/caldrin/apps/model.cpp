// The three tables, their JSON and the request bodies.
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "products/caldrin/apps/apps.h"

namespace vantri::caldrin::apps {

namespace {

// These three option sets are shared by all the tables below, so a change here alters each of
// them.
const db::ColumnOptions kID{.primary_key = true, .auto_increment = true, .json = "id"};
const db::ColumnOptions kCreatedAt{.set_at_insert = true, .json = "created_at"};
const db::ColumnOptions kUpdatedAt{.set_at_write = true, .json = "updated_at"};
// Raw JSON is kept as text, so that it reads back byte for byte everywhere.
db::ColumnOptions rawColumn(std::string key) { return {.type = "text", .json = std::move(key), .omit_empty = true}; }

// Gives the bare Error, which the readers wrap in Fail to return it as a Status.
Error badBody(const std::string& key, const char* want) {
  return ierr::NewInvalidRequestError("invalid JSON body: json: cannot unmarshal " + key + ": want " + want);
}

// An absent or null member leaves out untouched, so the input keeps what it was constructed with.
// Any other type than text is refused, not converted: a name of 5 is an error.
Status readText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(badBody(key, "a string"));
  out = it->get<std::string>();
  return {};
}

// Serves signed and unsigned fields alike, with absent and null treated as in readText.
template <class I>
Status readInt(const Json& j, const char* key, I& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  auto n = json::NumberAsInt64(*it);
  // The sign has to be tested before the cast: -1 cast to an unsigned 64-bit id would become
  // 18446744073709551615.
  if (!n || (std::is_unsigned_v<I> && *n < 0)) return Fail(badBody(key, "an integer"));
  out = static_cast<I>(*n);
  return {};
}

// The member's JSON text; absent or null is empty.
void readRaw(const Json& j, const char* key, JSON& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  // The kind of value is not checked, so a list or a number is taken as readily as an object.
  out = JSON::Of(*it);
}

// Runs first in each decoder, because the readers look their members up by key.
Status wantObject(const Json& j) {
  if (!j.is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: want an object"));
  return {};
}

}  // namespace

// The pointer only selects the overload by type and its value is not read. The description is a
// function-local static: built on first use, once even with several threads, and valid until the
// program ends.
const db::Table<Application>& DescribeTable(const Application*) {
  using T = Application;
  // The unique name backs up the service's own check, which two creations at the same moment could
  // both pass. Text defaults carry inner quotes because they are SQL literals.
  static const auto t =
      db::Table<T>("applications")
          .Column("id", &T::ID, kID)
          .Column("name", &T::Name, {.size = 64, .not_null = true, .unique = true, .json = "name"})
          .Column("display_name", &T::DisplayName, {.size = 128, .not_null = true, .json = "display_name"})
          .Column("description", &T::Description, {.type = "text", .json = "description"})
          .Column("icon", &T::Icon, {.size = 64, .json = "icon"})
          .Column("category", &T::Category, {.size = 16, .not_null = true, .default_value = "'运营'", .json = "category"})
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'draft'", .indexed = true, .json = "status"})
          .Column("owner_id", &T::OwnerID, {.size = 64, .indexed = true, .json = "owner_id"})
          .Column("created_at", &T::CreatedAt, kCreatedAt)
          .Column("updated_at", &T::UpdatedAt, kUpdatedAt);
  return t;
}

const db::Table<AppPage>& DescribeTable(const AppPage*) {
  using T = AppPage;
  // application_id is indexed but not declared as a foreign key, so the service itself removes the
  // pages of a deleted application. Names may repeat, even within one application.
  static const auto t =
      db::Table<T>("app_pages")
          .Column("id", &T::ID, kID)
          .Column("application_id", &T::ApplicationID, {.not_null = true, .indexed = true, .json = "application_id"})
          .Column("name", &T::Name, {.size = 64, .not_null = true, .json = "name"})
          .Column("path", &T::Path, {.size = 64, .json = "path"})
          .Column("ordinal", &T::Ordinal, {.default_value = "0", .json = "ordinal"})
          .Column("layout_type", &T::LayoutType,
                  {.size = 16, .not_null = true, .default_value = "'grid'", .json = "layout_type"})
          .Column("config", &T::Config, rawColumn("config"))
          .Column("created_at", &T::CreatedAt, kCreatedAt)
          .Column("updated_at", &T::UpdatedAt, kUpdatedAt);
  return t;
}

const db::Table<AppComponent>& DescribeTable(const AppComponent*) {
  using T = AppComponent;
  // The default width 6 and height 4 are also written out in CreateComponent; keep the two in
  // step. As with pages, page_id has no foreign key and the deletions cascade in the service.
  static const auto t =
      db::Table<T>("app_components")
          .Column("id", &T::ID, kID)
          .Column("page_id", &T::PageID, {.not_null = true, .indexed = true, .json = "page_id"})
          .Column("component_type", &T::ComponentType,
                  {.size = 32, .not_null = true, .indexed = true, .json = "component_type"})
          .Column("title", &T::Title, {.size = 128, .json = "title"})
          .Column("position_x", &T::PositionX, {.default_value = "0", .json = "position_x"})
          .Column("position_y", &T::PositionY, {.default_value = "0", .json = "position_y"})
          .Column("width", &T::Width, {.default_value = "6", .json = "width"})
          .Column("height", &T::Height, {.default_value = "4", .json = "height"})
          .Column("object_type_id", &T::ObjectTypeID, {.indexed = true, .json = "object_type_id"})
          .Column("data_binding", &T::DataBinding, rawColumn("data_binding"))
          .Column("action_binding", &T::ActionBinding, rawColumn("action_binding"))
          .Column("style_config", &T::StyleConfig, rawColumn("style_config"))
          .Column("created_at", &T::CreatedAt, kCreatedAt)
          .Column("updated_at", &T::UpdatedAt, kUpdatedAt);
  return t;
}

// Stops at the first table that fails, so the ones after it are not attempted.
Status AutoMigrate(const ctx::Context& c, const db::Session& s) {
  VT_CHECK(db::Migrate<Application>(c, s));
  VT_CHECK(db::Migrate<AppPage>(c, s));
  return db::Migrate<AppComponent>(c, s);
}

Json ToJson(const Application& a) { return model::ColumnsToJson(a); }

Json ToJson(const AppPage& p) {
  Json out = model::ColumnsToJson(p);
  // The list has to name the raw columns of the table; a raw column added there belongs here as
  // well.
  rawjson::EmbedDocuments(out, {"config"});
  return out;
}

Json ToJson(const AppComponent& c) {
  Json out = model::ColumnsToJson(c);
  rawjson::EmbedDocuments(out, {"data_binding", "action_binding", "style_config"});
  return out;
}

// Checks the types of the members only. Required fields and permitted values are left to the
// service, and members not listed here are ignored.
Result<ApplicationInput> ApplicationInputFromJson(const Json& j) {
  VT_CHECK(wantObject(j));
  ApplicationInput in;
  // Only the first entry spells out std::pair and the others take its type, so each target in this
  // list must be a string field. The first wrong member ends the loop with its error.
  for (auto [key, field] : {std::pair{"name", &in.Name}, {"display_name", &in.DisplayName},
                            {"description", &in.Description}, {"icon", &in.Icon}, {"category", &in.Category},
                            {"status", &in.Status}, {"owner_id", &in.OwnerID}})
    VT_CHECK(readText(j, key, *field));
  return in;
}

// Absent members pass here; whether a name is needed depends on creating or updating, which only
// the service knows.
Result<PageInput> PageInputFromJson(const Json& j) {
  VT_CHECK(wantObject(j));
  PageInput in;
  VT_CHECK(readText(j, "name", in.Name));
  VT_CHECK(readText(j, "path", in.Path));
  VT_CHECK(readInt(j, "ordinal", in.Ordinal));
  VT_CHECK(readText(j, "layout_type", in.LayoutType));
  readRaw(j, "config", in.Config);
  return in;
}

Result<ComponentInput> ComponentInputFromJson(const Json& j) {
  VT_CHECK(wantObject(j));
  ComponentInput in;
  VT_CHECK(readText(j, "component_type", in.ComponentType));
  VT_CHECK(readText(j, "title", in.Title));
  // The four share one integer type, as the list needs a single pair type.
  for (auto [key, field] : {std::pair{"position_x", &in.PositionX}, {"position_y", &in.PositionY},
                            {"width", &in.Width}, {"height", &in.Height}})
    VT_CHECK(readInt(j, key, *field));
  VT_CHECK(readInt(j, "object_type_id", in.ObjectTypeID));
  readRaw(j, "data_binding", in.DataBinding);
  readRaw(j, "action_binding", in.ActionBinding);
  readRaw(j, "style_config", in.StyleConfig);
  return in;
}

// Turns numbers kept as written into ordinary JSON values, at any depth. Values that are neither
// exact numbers nor containers come back unchanged.
Json PlainNumbers(Json v) {
  if (json::IsExactNumber(v)) {
    const std::string text(json::ExactNumberText(v));
    // The number is used only if it prints back to the same text. "42" becomes 42; "12.50" and
    // 21-digit integers stay text, and so does "-0", which would print as "0".
    if (auto n = text::ParseInt(text); n && std::to_string(*n) == text) return Json(*n);
    return Json(text);
  }
  // Elements are replaced in place, so keys and the order of lists are kept.
  if (v.is_array() || v.is_object())
    for (auto& e : v) e = PlainNumbers(std::move(e));
  return v;
}

}  // namespace vantri::caldrin::apps
