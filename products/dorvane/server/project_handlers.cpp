// Projects and their members.
#include "platform/db/crud.h"
#include "platform/http/context.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/server/respond.h"
#include "products/dorvane/server/server.h"

namespace vantri::dorvane::server {

// Joins two queries in memory: all projects in id order, and one member count per project from a
// single grouped query, which avoids a count query for each project.
void Server::handleListProjects(http::Context& c) {
  auto projects = db::Find<access::Project>(c, db, "", {}, {.order_by = "id"});
  if (!projects) return fail(c, projects.error());
  auto counts = db.Query(c, "SELECT project_id, COUNT(*) FROM project_members GROUP BY project_id");
  if (!counts) return fail(c, counts.error());
  std::map<uint64_t, int64_t> by_project;
  for (const auto& row : *counts) {
    auto id = db::ToInt(row[0]);
    auto n = db::ToInt(row[1]);
    // Reports the error of whichever column failed to convert, the id first.
    if (!id || !n) return fail(c, id ? n.error() : id.error());
    by_project[static_cast<uint64_t>(*id)] = *n;
  }
  Json out = Json::array();
  for (const auto& p : *projects) {
    Json j = access::ToJson(p);
    // The grouped query has no row for a project without members, so a missing entry means 0.
    j["member_count"] = by_project.contains(p.ID) ? by_project[p.ID] : 0;
    out.push_back(std::move(j));
  }
  ok(c, std::move(out));
}

void Server::handleCreateProject(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return fail(c, body.error());
  access::Project p;
  if (auto st = member(*body, "name", p.Name); !st) return fail(c, st.error());
  if (auto st = member(*body, "description", p.Description); !st) return fail(c, st.error());
  // Trimming decides only whether the name is blank. The name is counted, stored and returned as
  // it was sent, so " a " keeps its spaces.
  if (text::TrimUnicodeSpace(p.Name).empty()) return fail(c, ierr::NewInvalidRequestError("项目名不能为空"));
  auto n = db::Count<access::Project>(c, db, "name = ?", {p.Name});
  if (!n) return fail(c, n.error());
  // The count comes before the insert so that a taken name gets its own 409 code and message.
  if (*n > 0) return fail(c, access::Coded("DUPLICATE_ENTRY", 409, "项目已存在"));
  p.CreatedBy = currentUsername(c);
  if (auto st = db::Insert(c, db, p); !st) return fail(c, st.error());
  // The id is read from p after Insert, as the request body does not supply one.
  okStatus(c, 201, Json{{"id", p.ID}, {"name", p.Name}});
}

void Server::handleListProjectMembers(http::Context& c) {
  auto id = parseUintParam(c, "id");
  if (!id) return fail(c, ierr::NewInvalidRequestError("invalid project id"));
  auto members = accessSvc->ListProjectMembers(c, *id);
  if (!members) return fail(c, access::Internal("查询项目成员失败", members.error()));
  Json out = Json::array();
  for (const auto& m : *members) out.push_back(access::ToJson(m));
  ok(c, std::move(out));
}

void Server::handleAddProjectMember(http::Context& c) {
  auto id = parseUintParam(c, "id");
  if (!id) return fail(c, ierr::NewInvalidRequestError("invalid project id"));
  auto body = decodeJSON(c);
  if (!body) return fail(c, body.error());
  std::string user_id;
  uint64_t role_id = 0;
  if (auto st = member(*body, "user_id", user_id); !st) return fail(c, st.error());
  if (auto st = member(*body, "role_id", role_id); !st) return fail(c, st.error());
  // Both variables start as empty and 0, so these values stand for "not given" and are refused
  // before the access service is called.
  if (user_id.empty() || role_id == 0) return fail(c, ierr::NewInvalidRequestError("user_id/role_id 不能为空"));
  if (auto st = accessSvc->AddProjectMember(c, *id, user_id, role_id, currentUsername(c)); !st)
    return fail(c, st.error());
  okStatus(c, 201, Json{{"project_id", *id}, {"user_id", user_id}, {"role_id", role_id}});
}

void Server::handleRemoveProjectMember(http::Context& c) {
  auto member_id = parseUintParam(c, "memberId");
  if (!member_id) return fail(c, ierr::NewInvalidRequestError("invalid member id"));
  auto id = parseUintParam(c, "id");
  if (!id) return fail(c, ierr::NewInvalidRequestError("invalid project id"));
  // Only a member of the project in the path: the project guard admitted the
  // caller for that project alone.
  auto n = db::Count<access::ProjectMember>(c, db, "id = ? AND project_id = ?", {*member_id, *id});
  if (!n) return fail(c, access::NotFound("项目成员不存在"));
  // A member of another project gets the same answer as one that does not exist. If member 7
  // belongs to project 3, a request through project 5 counts 0 rows and ends here.
  if (*n == 0) return fail(c, access::NotFound("项目成员不存在"));
  // The removal takes the member id alone and knows nothing of the project, so the count above
  // must stay ahead of it.
  if (auto st = accessSvc->RemoveProjectMember(c, *member_id); !st) return fail(c, st.error());
  ok(c, Json{{"id", *member_id}, {"deleted", true}});
}

}  // namespace vantri::dorvane::server
