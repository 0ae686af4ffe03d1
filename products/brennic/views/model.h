// Linked views: named views with their own configuration and filter, the
// directed links that carry a view's filter changes to other views, their
// two tables, JSON forms, request bodies and coded errors.
//
//   VT_CHECK(views::AutoMigrate(c, db));
//   views::ViewSession v = ...;
//   Json shown = views::ToJson(v);        // config and filters embedded, null when empty
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "products/brennic/envelope/document.h"
#include "products/brennic/fusion/model.h"
#include "products/brennic/graph/graph.h"
#include "products/brennic/selection/selection.h"

namespace vantri::brennic::views {

using envelope::JSON;
using envelope::ToJSON;

inline constexpr std::string_view kLinkCrossFilter = "cross_filter";

// One row of view_sessions.
struct ViewSession {
  uint64_t ID = 0;
  std::string Name{};
  std::string Description{};
  std::string ViewType{};
  JSON Config{};
  // A JSON array of selection expressions, or empty.
  JSON Filters{};
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// One row of view_links, unique per (source, target, link type).
struct ViewLink {
  uint64_t ID = 0;
  uint64_t SourceSessionID = 0;
  uint64_t TargetSessionID = 0;
  std::string LinkType{kLinkCrossFilter};
  bool Enabled = true;
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

const db::Table<ViewSession>& DescribeTable(const ViewSession*);
const db::Table<ViewLink>& DescribeTable(const ViewLink*);

// Columns in table order, documents embedded (null when empty).
Json ToJson(const ViewSession& v);
Json ToJson(const ViewLink& l);

// Creates or updates view_sessions and view_links.
Status AutoMigrate(const ctx::Context& c, const db::Session& db);

// graph, map, timeline, list, entity.
bool IsValidViewType(std::string_view t);
bool IsValidTargetType(std::string_view t);

// ---- requests

struct CreateSessionRequest {
  std::string Name{};
  std::string Description{};
  std::string ViewType{};
  std::optional<Json> Config{};  // absent or null: none
  std::string CreatedBy{};
};

struct UpdateSessionRequest {
  std::string Name{};
  std::string Description{};
  std::string ViewType{};
  std::optional<Json> Config{};  // absent or null: keep the stored one
};

struct CreateLinkRequest {
  uint64_t SourceSessionID = 0;
  uint64_t TargetSessionID = 0;
  std::string LinkType{};
  std::optional<bool> Enabled{};  // absent or null: true
  std::string CreatedBy{};
};

struct ApplyFilterRequest {
  std::vector<selection::SelectionExpr> Exprs{};
  std::string Source{};
  std::optional<bool> Publish{};  // absent or null: true
};

// Decoded bodies (unknown keys ignored); a member of the wrong type is 400
// INVALID_REQUEST "invalid JSON body: ...". created_by is never read.
Result<CreateSessionRequest> CreateSessionRequestFromJson(const Json& body);
Result<UpdateSessionRequest> UpdateSessionRequestFromJson(const Json& body);
Result<CreateLinkRequest> CreateLinkRequestFromJson(const Json& body);
Result<ApplyFilterRequest> ApplyFilterRequestFromJson(const Json& body);

// ---- results

struct ViewState {
  uint64_t SessionID = 0;
  std::string ViewType{};
  std::vector<selection::SelectionExpr> Filters{};
  int64_t TargetCount = 0;
};
Json ToJson(const ViewState& s);

struct LinkedResult {
  std::string TargetType{};
  int64_t Count = 0;
  std::vector<graph::GraphNode> Nodes{};
  std::vector<fusion::FusedEntity> Entities{};
  std::vector<Json> Records{};
};
// The three lists left out when empty.
Json ToJson(const LinkedResult& r);

// ---- errors

inline const ierr::QErr ErrViewSessionNotFound =
    ierr::detail::Predefined("BRENNIC_VIEW_SESSION_NOT_FOUND", 404, "视图会话不存在");
inline const ierr::QErr ErrViewLinkNotFound =
    ierr::detail::Predefined("BRENNIC_VIEW_LINK_NOT_FOUND", 404, "视图联动关系不存在");
inline const ierr::QErr ErrViewLimitExceeded =
    ierr::detail::Predefined("BRENNIC_VIEW_LIMIT_EXCEEDED", 422, "联动查询 limit 超限（1~1000）");

// "视图会话 <id> 不存在" / "视图联动关系 <id> 不存在".
Error notFoundSessionErr(uint64_t id);
Error notFoundLinkErr(uint64_t id);

}  // namespace vantri::brennic::views
