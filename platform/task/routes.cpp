#include "platform/task/routes.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/auth/user_state.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::task {

namespace {

struct Caller {
  std::string user_id;
  bool admin = false;
};

// The caller the authentication middleware admitted (auth::kCallerKey);
// the request's user and roles values alone admit nobody.
Result<Caller> CallerOf(const http::Context& c) {
  const auth::Caller* admitted = auth::CurrentCaller(c.Ctx());
  if (!admitted || (admitted->UserID.empty() && !admitted->Admin)) return Fail(ierr::ErrUnauthorized);
  return Caller{.user_id = admitted->UserID, .admin = admitted->Admin};
}

void Answer(http::Context& c, Json data) { c.JSON(200, Json{{"code", 0}, {"data", std::move(data)}}); }

void Refuse(http::Context& c, const Error& err) {
  if (auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(err)) {
    c.JSON(q->Status, Json{{"code", q->Code}, {"error", q->Detail}});
    return;
  }
  c.JSON(500, Json{{"code", "INTERNAL_SERVER_ERROR"}, {"error", ErrorText(err)}});
}

// A query number; text that is no integer counts as 0.
int IntOrZero(const std::string& s) {
  auto v = text::ParseInt(s);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*v);
}

std::string QueryOr(const http::Context& c, std::string_view key, std::string fallback) {
  return c.HasQuery(key) ? c.Query(key) : std::move(fallback);
}

// The task when the caller may see it; another user's task is not found.
Result<Task> Visible(Manager& m, const http::Context& c, const Caller& who, const std::string& id) {
  VT_TRY(Task t, m.Get(c, id));
  if (!who.admin && t.CreatedBy != who.user_id) return Fail(ierr::New(ierr::ErrNotFound, "任务不存在: " + id));
  return t;
}

}  // namespace

void RegisterRoutes(http::RouterGroup& group, std::shared_ptr<Manager> manager) {
  group.GET("/tasks", [manager](http::Context& c) {
    auto who = CallerOf(c);
    if (!who) return Refuse(c, who.error());
    const int limit = IntOrZero(QueryOr(c, "limit", "50"));
    const int offset = IntOrZero(QueryOr(c, "offset", "0"));
    auto tasks = manager->List(c, c.Query("status"), limit, offset,
                               who->admin ? std::nullopt : std::optional<std::string>(who->user_id));
    if (!tasks) return Refuse(c, tasks.error());
    Json data = Json::array();
    for (const auto& t : *tasks) data.push_back(TaskResponse(t));
    Answer(c, std::move(data));
  });

  group.GET("/tasks/:id", [manager](http::Context& c) {
    auto who = CallerOf(c);
    if (!who) return Refuse(c, who.error());
    auto t = Visible(*manager, c, *who, c.Param("id"));
    if (!t) return Refuse(c, t.error());
    Answer(c, TaskResponse(*t));
  });

  group.POST("/tasks/:id/cancel", [manager](http::Context& c) {
    auto who = CallerOf(c);
    if (!who) return Refuse(c, who.error());
    const std::string id = c.Param("id");
    if (auto t = Visible(*manager, c, *who, id); !t) return Refuse(c, t.error());
    if (auto st = manager->Cancel(c, id); !st) return Refuse(c, st.error());
    Answer(c, Json{{"cancelled", true}, {"task_id", id}});
  });
}

}  // namespace vantri::task
