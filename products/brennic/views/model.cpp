/*
 * Ties the view types to their tables, their JSON and the request bodies that create or change
 * them. The table descriptions serve the migration and name the columns that go into a row's JSON.
 * The body decoders check types alone and stop at the first bad member; absent members become
 * empty strings, zeros or unset optionals. Whether a name is required or a view type is known is
 * therefore for the code that receives the request to decide.
 */
#include "products/brennic/views/model.h"

#include <array>

#include "platform/db/migrate.h"
#include "platform/model/json.h"
#include "products/brennic/envelope/envelope.h"

namespace vantri::brennic::views {

namespace {

// Matching is exact and case-sensitive. A new name must fit the 16 characters of the view_type
// column.
constexpr std::array<std::string_view, 5> kViewTypes = {"graph", "map", "timeline", "list", "entity"};

db::ColumnOptions Key() { return {.primary_key = true, .auto_increment = true, .json = "id"}; }
db::ColumnOptions Doc(std::string json) { return {.type = "text", .json = std::move(json)}; }

// After this an absent text and an empty one look the same to whoever reads the request.
std::string textOr(const std::optional<std::string>& v) { return v.value_or(""); }

}  // namespace

// The pointer merely selects the overload and is never read, so a null one will do.
const db::Table<ViewSession>& DescribeTable(const ViewSession*) {
  using T = ViewSession;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. Names are unique across all sessions, so the database refuses a second one with the
  // same name.
  static const auto t =
      db::Table<T>("view_sessions")
          .Column("id", &T::ID, Key())
          .Column("name", &T::Name, {.size = 128, .not_null = true, .unique = true, .json = "name"})
          .Column("description", &T::Description, {.type = "text", .json = "description"})
          .Column("view_type", &T::ViewType, {.size = 16, .not_null = true, .indexed = true, .json = "view_type"})
          .Column("config", &T::Config, Doc("config"))
          .Column("filters", &T::Filters, Doc("filters"))
          .Column("created_by", &T::CreatedBy, {.size = 64, .json = "created_by"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

const db::Table<ViewLink>& DescribeTable(const ViewLink*) {
  using T = ViewLink;
  // The unique index spans source, target and link type: 1 to 2 and 2 to 1 may both exist, a
  // second 1 to 2 of the same type may not. The default for link_type carries its own single
  // quotes because it is an SQL literal.
  static const auto t =
      db::Table<T>("view_links")
          .Column("id", &T::ID, Key())
          .Column("source_session_id", &T::SourceSessionID, {.not_null = true, .indexed = true, .json = "source_session_id"})
          .Column("target_session_id", &T::TargetSessionID, {.not_null = true, .indexed = true, .json = "target_session_id"})
          .Column("link_type", &T::LinkType,
                  {.size = 16, .not_null = true, .default_value = "'cross_filter'", .json = "link_type"})
          .Column("enabled", &T::Enabled, {.not_null = true, .indexed = true, .json = "enabled"})
          .Column("created_by", &T::CreatedBy, {.size = 64, .json = "created_by"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"})
          .Index("uq_view_links_source_target_type", {"source_session_id", "target_session_id", "link_type"}, true);
  return t;
}

Json ToJson(const ViewSession& v) {
  Json out = model::ColumnsToJson(v);
  // Set after the columns are written, so that these keys end up holding the embedded documents
  // whatever ColumnsToJson put there.
  out["config"] = v.Config.Document();
  out["filters"] = v.Filters.Document();
  return out;
}

Json ToJson(const ViewLink& l) { return model::ColumnsToJson(l); }

Status AutoMigrate(const ctx::Context& c, const db::Session& db) {
  // A failure here returns at once, and view_links is not attempted.
  VT_CHECK(db::Migrate<ViewSession>(c, db));
  return db::Migrate<ViewLink>(c, db);
}

bool IsValidViewType(std::string_view t) {
  for (auto v : kViewTypes)
    if (v == t) return true;
  return false;
}

// Targets share the list of view types, so a name added to kViewTypes becomes a valid target too.
bool IsValidTargetType(std::string_view t) { return IsValidViewType(t); }

// Members are read in a fixed order: with both name and view_type of the wrong type, the error is
// about name. CreatedBy stays empty for the caller to fill in.
Result<CreateSessionRequest> CreateSessionRequestFromJson(const Json& body) {
  VT_CHECK(envelope::wantObject(body, "CreateSessionRequest"));
  std::optional<std::string> name, description, view_type;
  VT_CHECK(envelope::readText(body, "name", name));
  VT_CHECK(envelope::readText(body, "description", description));
  VT_CHECK(envelope::readText(body, "view_type", view_type));
  CreateSessionRequest r{.Name = textOr(name), .Description = textOr(description), .ViewType = textOr(view_type)};
  // Any JSON value is acceptable as config, so there is no type check to pass on.
  envelope::readAny(body, "config", r.Config);
  return r;
}

// Since absent texts come out as "", the request cannot tell {"name": ""} from {}. Config stays
// optional, which lets the receiver keep the stored one.
Result<UpdateSessionRequest> UpdateSessionRequestFromJson(const Json& body) {
  VT_CHECK(envelope::wantObject(body, "UpdateSessionRequest"));
  std::optional<std::string> name, description, view_type;
  VT_CHECK(envelope::readText(body, "name", name));
  VT_CHECK(envelope::readText(body, "description", description));
  VT_CHECK(envelope::readText(body, "view_type", view_type));
  UpdateSessionRequest r{.Name = textOr(name), .Description = textOr(description), .ViewType = textOr(view_type)};
  envelope::readAny(body, "config", r.Config);
  return r;
}

Result<CreateLinkRequest> CreateLinkRequestFromJson(const Json& body) {
  VT_CHECK(envelope::wantObject(body, "CreateLinkRequest"));
  std::optional<uint64_t> source, target;
  std::optional<std::string> link_type;
  CreateLinkRequest r;
  VT_CHECK(envelope::readUint(body, "source_session_id", source));
  VT_CHECK(envelope::readUint(body, "target_session_id", target));
  VT_CHECK(envelope::readText(body, "link_type", link_type));
  VT_CHECK(envelope::readBool(body, "enabled", r.Enabled));
  // 0 marks a missing ID, so the receiver must not take it for a real session. Enabled remains
  // optional because an absent value means true and has to differ from an explicit false.
  r.SourceSessionID = source.value_or(0);
  r.TargetSessionID = target.value_or(0);
  r.LinkType = textOr(link_type);
  return r;
}

Result<ApplyFilterRequest> ApplyFilterRequestFromJson(const Json& body) {
  VT_CHECK(envelope::wantObject(body, "applyFilterRequest"));
  ApplyFilterRequest r;
  // Without "exprs" the list stays empty; when the key is there, even as null, its value goes to
  // the selection decoder, whose error comes before any about source or publish.
  if (auto it = body.find("exprs"); it != body.end()) {
    VT_TRY(r.Exprs, selection::SelectionExprsFromJson(*it));
  }
  std::optional<std::string> source;
  VT_CHECK(envelope::readText(body, "source", source));
  r.Source = textOr(source);
  VT_CHECK(envelope::readBool(body, "publish", r.Publish));
  return r;
}

Json ToJson(const ViewState& s) {
  // Starts as an array so that a view without filters shows [] and not null.
  Json filters = Json::array();
  for (const auto& e : s.Filters) filters.push_back(selection::ToJson(e));
  return Json{{"session_id", s.SessionID}, {"view_type", s.ViewType}, {"filters", std::move(filters)},
              {"target_count", s.TargetCount}};
}

Json ToJson(const LinkedResult& r) {
  // The count is written even when it is 0 and no list follows, so a reader must treat a missing
  // list as empty: {"target_type": "graph", "count": 0}.
  Json out{{"target_type", r.TargetType}, {"count", r.Count}};
  if (!r.Nodes.empty()) {
    Json nodes = Json::array();
    for (const auto& n : r.Nodes) nodes.push_back(graph::ToJson(n));
    out["nodes"] = std::move(nodes);
  }
  if (!r.Entities.empty()) out["entities"] = fusion::ToJson(r.Entities);
  if (!r.Records.empty()) out["records"] = r.Records;
  return out;
}

// The predefined error supplies the code and the 404; the text adds which ID was asked for.
Error notFoundSessionErr(uint64_t id) {
  return ierr::New(ErrViewSessionNotFound, "视图会话 " + std::to_string(id) + " 不存在");
}

Error notFoundLinkErr(uint64_t id) {
  return ierr::New(ErrViewLinkNotFound, "视图联动关系 " + std::to_string(id) + " 不存在");
}

}  // namespace vantri::brennic::views
