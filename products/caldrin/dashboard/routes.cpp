// The chart and dashboard routes: path numbers first, then the body, then
// the access check, then the service.
#include "products/caldrin/dashboard/routes.h"

#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/envelope/envelope.h"

namespace vantri::caldrin::dashboard {
namespace {

namespace env = envelope;

// The shift gives 1,048,576, and RegisterRoutes sets it for the whole group of routes.
constexpr size_t kBodyLimit = size_t{1} << 20;

// Wraps each successful answer as {"code":0,"data":...}. The creating handlers pass 201; failures
// go through env::Fail instead.
void ok(http::Context& c, Json data, int status = 200) {
  Json body = Json::object();
  body["code"] = 0;
  body["data"] = std::move(data);  // moved: a list of initialisers would copy it
  c.JSON(status, std::move(body));
}

// Scalars come from the body as decoded; JSON-valued members from the same
// body read with its numbers as written, so that they are stored as sent.
using members = env::Body;

// No value means that the body does not have the member, which an update must tell apart from a
// member that was sent.
std::optional<JSON> raw(const members& m, const char* key) {
  auto v = m.Raw(key);
  return v ? std::optional<JSON>(JSON::Of(*v)) : std::nullopt;
}

// Every member is optional, so the service can see which ones the body named. The first member of
// a wrong type ends the reading with its error.
Result<UpdateChartRequest> updateChartRequest(const members& m) {
  UpdateChartRequest r;
  VT_TRY(r.Name, m.Optional("name"));
  VT_TRY(r.Description, m.Optional("description"));
  VT_TRY(r.ChartType, m.Optional("chart_type"));
  VT_TRY(r.ObjectTypeID, m.Unsigned("object_type_id"));
  VT_TRY(r.MetricName, m.Optional("metric_name"));
  r.Filters = raw(m, "filters");
  r.XAxis = raw(m, "x_axis");
  r.YAxis = raw(m, "y_axis");
  r.GroupBy = raw(m, "group_by");
  r.StyleConfig = raw(m, "style_config");
  return r;
}

// Reads the body as an update and fills the gaps, so both requests accept the same members and
// types. Nothing is refused here for being absent: a missing object_type_id arrives as 0, which
// the service has to judge.
Result<CreateChartRequest> createChartRequest(const members& m) {
  VT_TRY(UpdateChartRequest u, updateChartRequest(m));
  return CreateChartRequest{.Name = u.Name.value_or(""),
                            .Description = u.Description.value_or(""),
                            .ChartType = u.ChartType.value_or(""),
                            .ObjectTypeID = u.ObjectTypeID.value_or(0),
                            .MetricName = u.MetricName.value_or(""),
                            .Filters = u.Filters.value_or(JSON{}),
                            .XAxis = u.XAxis.value_or(JSON{}),
                            .YAxis = u.YAxis.value_or(JSON{}),
                            .GroupBy = u.GroupBy.value_or(JSON{}),
                            .StyleConfig = u.StyleConfig.value_or(JSON{})};
}

// The body's user_id is read and dropped: the data is the caller's.
Result<ChartDataRequest> chartDataRequest(const members& m) {
  // The UserID stays blank here. The handler must set it before calling the service, which refuses
  // a blank caller.
  ChartDataRequest r;
  if (auto f = m.Value("filters")) {
    // Told apart from a list with a bad entry: this reports the wrong type of the member, the next
    // step the entry itself.
    if (!f->is_array()) return Fail(members::Mismatch("filters", "a list"));
    auto filters = semantic::FiltersFromJson(*f);
    if (!filters) return Fail(ierr::NewInvalidRequestError("invalid JSON body: " + ErrorText(filters.error())));
    r.Filters = std::move(*filters);
  }
  VT_TRY(auto limit, m.Signed("limit"));
  // Zero stands for a limit that was not sent, and the service answers it with its default of
  // 1000.
  r.Limit = limit.value_or(0);
  // Only the type is checked: a user_id that is no string is still refused, although its value is
  // not used.
  VT_CHECK(m.Optional("user_id"));
  return r;
}

// Serves creation as well, where the handler fills in what is missing. There is no owner among the
// members, so a body cannot name one.
Result<UpdateDashboardRequest> updateDashboardRequest(const members& m) {
  UpdateDashboardRequest r;
  VT_TRY(r.Name, m.Optional("name"));
  VT_TRY(r.Description, m.Optional("description"));
  VT_TRY(r.LayoutType, m.Optional("layout_type"));
  VT_TRY(r.RefreshIntervalSec, m.Signed("refresh_interval_sec"));
  VT_TRY(r.IsPublished, m.Bool("is_published"));
  return r;
}

// Reads one placement, both for adding a chart and for each item of a layout.
// {"chart_id":7,"position_x":2} gives chart 7 at (2, 0) with width and height 0, so an absent
// number cannot be told from a zero after this.
Result<AddChartRequest> placement(const members& m) {
  AddChartRequest r;
  VT_TRY(auto chart, m.Unsigned("chart_id"));
  VT_TRY(auto x, m.Signed("position_x"));
  VT_TRY(auto y, m.Signed("position_y"));
  VT_TRY(auto w, m.Signed("width"));
  VT_TRY(auto h, m.Signed("height"));
  r.ChartID = chart.value_or(0);
  r.PositionX = x.value_or(0);
  r.PositionY = y.value_or(0);
  r.Width = w.value_or(0);
  r.Height = h.value_or(0);
  return r;
}

// Absent members become empty strings. Whether the type and its target fit together is not checked
// here.
Result<ShareRequest> shareRequest(const members& m) {
  VT_TRY(auto type, m.Optional("share_type"));
  VT_TRY(auto user, m.Optional("user_id"));
  VT_TRY(auto role, m.Optional("role"));
  return ShareRequest{.ShareType = type.value_or(""), .UserID = user.value_or(""), .Role = role.value_or("")};
}

// For bodies without chart JSON to be stored. The handlers that read a chart use ReadExact, so
// that its numbers keep their written form.
Result<members> objectBody(const http::Context& c) { return members::Read(c); }

// One object serves all the routes. It holds nothing of a single request, only the service and the
// administrator check given at the start. Each method answers exactly once: env::Fail sends the
// refusal, and the return beside it keeps the success answer from following.
class handlers {
 public:
  handlers(std::shared_ptr<DashboardService> svc, AdminCheck admin) : svc_(std::move(svc)), admin_(std::move(admin)) {}

  void listCharts(http::Context& c) {
    auto charts = svc_->ListCharts(c);
    if (!charts) return env::Fail(c, charts.error());
    ok(c, env::List(*charts));
  }
  void createChart(http::Context& c) {
    auto m = members::ReadExact(c);
    if (!m) return env::Fail(c, m.error());
    auto req = createChartRequest(*m);
    if (!req) return env::Fail(c, req.error());
    // The caller is recorded as the creator, which later decides who may change the chart.
    auto id = svc_->CreateChart(c, *req, viewer(c));
    if (!id) return env::Fail(c, id.error());
    ok(c, Json{{"id", *id}}, 201);
  }
  // An unsaved chart's data, read as the caller; no access rule of its own.
  void preview(http::Context& c) {
    auto m = members::ReadExact(c);
    if (!m) return env::Fail(c, m.error());
    auto chart_members = m->Object("chart");
    if (!chart_members) return env::Fail(c, chart_members.error());
    std::optional<Chart> chart;
    // Two layers are unwrapped here: the result, which fails when "chart" has the wrong type, and
    // the optional, which is empty when it is absent. An absent chart is passed on as none, and
    // the service answers it with a 422.
    if (*chart_members) {
      auto req = createChartRequest(**chart_members);
      if (!req) return env::Fail(c, req.error());
      req->MetricName.clear();  // a preview illustrates no metric
      chart = ChartOf(*req);
    }
    auto data_members = m->Object("data");
    if (!data_members) return env::Fail(c, data_members.error());
    // Without "data" the request keeps its defaults: no filters and the default limit.
    ChartDataRequest data;
    if (*data_members) {
      auto req = chartDataRequest(**data_members);
      if (!req) return env::Fail(c, req.error());
      data = std::move(*req);
    }
    // Must follow the assignment above, which replaces the whole request and would blank the
    // caller again.
    data.UserID = viewer(c);
    auto result = svc_->PreviewChartData(c, chart, data);
    if (!result) return env::Fail(c, result.error());
    ok(c, ToJson(std::move(*result)));
  }
  void getChart(http::Context& c) {
    auto id = pathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto chart = svc_->GetChart(c, *id);
    if (!chart) return env::Fail(c, chart.error());
    ok(c, ToJson(*chart));
  }
  void updateChart(http::Context& c) {
    auto id = pathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto m = members::ReadExact(c);
    if (!m) return env::Fail(c, m.error());
    auto req = updateChartRequest(*m);
    if (!req) return env::Fail(c, req.error());
    // The check comes after the body was read, so a malformed body is answered as such whoever
    // sends it, and before the update, so a refused caller changes nothing.
    if (auto st = svc_->RequireChartWriteAccess(c, *id, viewer(c), roles(c)); !st) return env::Fail(c, st.error());
    if (auto st = svc_->UpdateChart(c, *id, *req); !st) return env::Fail(c, st.error());
    ok(c, Json{{"id", *id}});
  }
  void deleteChart(http::Context& c) {
    auto id = pathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    // A missing chart is already answered here, with the 404 of the access check.
    if (auto st = svc_->RequireChartWriteAccess(c, *id, viewer(c), roles(c)); !st) return env::Fail(c, st.error());
    if (auto st = svc_->DeleteChart(c, *id); !st) return env::Fail(c, st.error());
    ok(c, Json{{"deleted", true}, {"id", *id}});
  }
  // The saved chart's data, read as the caller whatever the body says.
  void chartData(http::Context& c) {
    auto id = pathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto m = objectBody(c);
    if (!m) return env::Fail(c, m.error());
    auto req = chartDataRequest(*m);
    if (!req) return env::Fail(c, req.error());
    // Checks the access and returns the chart in one step. The same chart is then handed to
    // GetChartDataOf, so the one that passed the check is the one whose data is read, without a
    // second lookup by id.
    auto chart = svc_->ReadableChart(c, *id, viewer(c), roles(c));
    if (!chart) return env::Fail(c, chart.error());
    // chartDataRequest leaves the caller blank, and the service refuses a blank one, so this line
    // cannot be dropped.
    req->UserID = viewer(c);
    auto data = svc_->GetChartDataOf(c, std::move(*chart), *req);
    if (!data) return env::Fail(c, data.error());
    ok(c, ToJson(std::move(*data)));
  }

  void listDashboards(http::Context& c) {
    // The caller and the roles go along, since the list depends on who asks.
    auto boards = svc_->ListDashboards(c, viewer(c), roles(c));
    if (!boards) return env::Fail(c, boards.error());
    ok(c, env::List(*boards));
  }
  // The caller owns the new dashboard; an owner_id of the body is no member.
  void createDashboard(http::Context& c) {
    auto m = objectBody(c);
    if (!m) return env::Fail(c, m.error());
    // The update's reader gives optionals; below, the missing ones become empty text, 0 and false.
    auto u = updateDashboardRequest(*m);
    if (!u) return env::Fail(c, u.error());
    CreateDashboardRequest req{.Name = u->Name.value_or(""),
                               .Description = u->Description.value_or(""),
                               .LayoutType = u->LayoutType.value_or(""),
                               .RefreshIntervalSec = u->RefreshIntervalSec.value_or(0),
                               .IsPublished = u->IsPublished.value_or(false)};
    auto id = svc_->CreateDashboard(c, req, viewer(c));
    if (!id) return env::Fail(c, id.error());
    ok(c, Json{{"id", *id}}, 201);
  }
  void getDashboard(http::Context& c) {
    auto id = dashboardFor(c, false);
    // No error is sent here because dashboardFor has already answered; a second answer would
    // follow the first.
    if (!id) return;
    auto d = svc_->GetDashboard(c, *id);
    if (!d) return env::Fail(c, d.error());
    ok(c, ToJson(*d));
  }
  void updateDashboard(http::Context& c) {
    auto id = pathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto m = objectBody(c);
    if (!m) return env::Fail(c, m.error());
    auto req = updateDashboardRequest(*m);
    if (!req) return env::Fail(c, req.error());
    // Called on its own and not through dashboardFor, so that the body is judged before the
    // access, in the order the other routes with a body keep.
    if (!allowed(c, *id, true)) return;
    if (auto st = svc_->UpdateDashboard(c, *id, *req); !st) return env::Fail(c, st.error());
    ok(c, Json{{"id", *id}});
  }
  void deleteDashboard(http::Context& c) {
    // There is no body to read, so the path number and the write check can be taken in one step.
    auto id = dashboardFor(c, true);
    if (!id) return;
    if (auto st = svc_->DeleteDashboard(c, *id); !st) return env::Fail(c, st.error());
    ok(c, Json{{"deleted", true}, {"id", *id}});
  }
  void addChart(http::Context& c) {
    auto id = pathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto m = objectBody(c);
    if (!m) return env::Fail(c, m.error());
    auto req = placement(*m);
    if (!req) return env::Fail(c, req.error());
    // The right to change the dashboard is asked first, so a caller without it learns nothing
    // about the chart named in the body.
    if (!allowed(c, *id, true)) return;
    // A placement holds the chart's changes to its dashboard's owner: it
    // needs the right to change the chart (chart 0 is the service's 422).
    if (req->ChartID != 0)
      if (auto st = svc_->RequireChartWriteAccess(c, req->ChartID, viewer(c), roles(c)); !st)
        return env::Fail(c, st.error());
    // Reached with chart 0 too, as the check above lets it through for the service to refuse.
    auto placed = svc_->AddChartToDashboard(c, *id, *req);
    if (!placed) return env::Fail(c, placed.error());
    ok(c, Json{{"id", *placed}}, 201);
  }
  void updateLayout(http::Context& c) {
    auto id = pathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    // The whole list is read before anything is written, so one malformed item refuses the request
    // and leaves the layout as it was.
    auto items = layout(c);
    if (!items) return env::Fail(c, items.error());
    if (!allowed(c, *id, true)) return;
    if (auto st = svc_->UpdateDashboardLayout(c, *id, *items); !st) return env::Fail(c, st.error());
    ok(c, Json{{"updated", true}, {"id", *id}});
  }
  void removeChart(http::Context& c) {
    auto id = pathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    // Both path numbers are read before the access check, so a malformed chart number is answered
    // as such even to a caller without access.
    auto chart = pathID(c, "chartId");
    if (!chart) return env::Fail(c, chart.error());
    if (!allowed(c, *id, true)) return;
    if (auto st = svc_->RemoveChartFromDashboard(c, *id, *chart); !st) return env::Fail(c, st.error());
    ok(c, Json{{"removed", true}, {"dashboard_id", *id}, {"chart_id", *chart}});
  }
  void share(http::Context& c) {
    auto id = pathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto m = objectBody(c);
    if (!m) return env::Fail(c, m.error());
    auto req = shareRequest(*m);
    if (!req) return env::Fail(c, req.error());
    if (!allowed(c, *id, true)) return;
    // The caller is passed along as the one who shares; the body has no say in that.
    auto created = svc_->ShareDashboard(c, *id, *req, viewer(c));
    if (!created) return env::Fail(c, created.error());
    ok(c, Json{{"id", *created}}, 201);
  }
  void listShares(http::Context& c) {
    // Read access is enough to see the shares; adding and removing them takes write access.
    auto id = dashboardFor(c, false);
    if (!id) return;
    auto shares = svc_->ListShares(c, *id);
    if (!shares) return env::Fail(c, shares.error());
    ok(c, env::List(*shares));
  }
  void removeShare(http::Context& c) {
    auto id = pathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto share = pathID(c, "shareId");
    if (!share) return env::Fail(c, share.error());
    if (!allowed(c, *id, true)) return;
    // The dashboard's number goes along with the share's because access was checked for that
    // dashboard alone.
    if (auto st = svc_->RemoveShare(c, *id, *share); !st) return env::Fail(c, st.error());
    ok(c, Json{{"removed", true}, {"dashboard_id", *id}, {"share_id", *share}});
  }

 private:
  // The caller's id ("anonymous" when missing).
  static std::string viewer(const http::Context& c) { return env::ActingUser(c); }
  // The caller's roles, and "admin" for the program's administrator: the
  // service's rules know administrators by that role.
  std::vector<std::string> roles(const http::Context& c) const {
    // Starts empty and stays so when the request carries no roles, which leaves the caller with
    // the rights of his id only.
    std::vector<std::string> out;
    if (const auto* r = c.Ctx().ValueAs<std::vector<std::string>>(ctx::kRoles)) out = *r;
    // An unset check makes nobody an administrator. A caller whose roles already hold "admin" gets
    // it twice, which makes no difference to a search of the list.
    if (admin_ && admin_(c)) out.emplace_back("admin");
    return out;
  }
  static Result<uint64_t> pathID(const http::Context& c, std::string_view name) { return env::PathID(c, name); }

  // Answers the refusal itself.
  bool allowed(http::Context& c, uint64_t dashboard_id, bool write) {
    auto st = svc_->RequireDashboardAccess(c, dashboard_id, viewer(c), roles(c), write);
    if (!st) env::Fail(c, st.error());
    return static_cast<bool>(st);
  }
  // The path's dashboard when the caller may use it; none after answering.
  std::optional<uint64_t> dashboardFor(http::Context& c, bool write) {
    auto id = pathID(c, "id");
    if (!id) {
      env::Fail(c, id.error());
      return std::nullopt;
    }
    if (!allowed(c, *id, write)) return std::nullopt;
    return *id;
  }
  static Result<std::vector<LayoutItem>> layout(const http::Context& c) {
    // Decoded directly and not through objectBody, as this body is a list at its top level and not
    // an object.
    VT_TRY(Json body, env::DecodeBody(c));
    if (!body.is_array()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: want a list of layout items"));
    // An empty list passes as an empty layout. Items keep the order of the body, and two items for
    // the same chart are both passed on.
    std::vector<LayoutItem> items;
    for (const auto& item : body) {
      VT_TRY(members m, members::Of(item));
      VT_TRY(LayoutItem it, placement(m));
      items.push_back(it);
    }
    return items;
  }

  std::shared_ptr<DashboardService> svc_;
  // May be unset; roles tests it before the call.
  AdminCheck admin_;
};

}  // namespace

void RegisterRoutes(http::RouterGroup& parent, std::shared_ptr<DashboardService> svc, AdminCheck admin) {
  // The empty prefix leaves the paths as they are. The group exists so that the body limit is set
  // on these routes and not on the parent.
  auto& g = parent.Group("");
  g.SetBodyLimit(kBodyLimit);
  // Shared ownership, because this function returns while the routes live on: each bound route
  // holds its own reference and keeps the handlers alive.
  auto h = std::make_shared<handlers>(std::move(svc), std::move(admin));
  // Turns a method of handlers into the plain callable a route takes. The inner lambda captures
  // the pointer by value, so nothing refers back to this function's locals.
  auto bind = [h](void (handlers::*fn)(http::Context&)) { return [h, fn](http::Context& c) { (h.get()->*fn)(c); }; };
  g.GET("/charts", bind(&handlers::listCharts));
  g.POST("/charts", bind(&handlers::createChart));
  // Both data routes wait on the object type's data source.
  g.POST("/charts/preview", bind(&handlers::preview)).Blocking();
  // The word preview cannot be taken for an id: it is bound to POST, and /charts/:id has only GET,
  // PUT and DELETE.
  g.GET("/charts/:id", bind(&handlers::getChart));
  g.PUT("/charts/:id", bind(&handlers::updateChart));
  g.DELETE("/charts/:id", bind(&handlers::deleteChart));
  g.POST("/charts/:id/data", bind(&handlers::chartData)).Blocking();
  g.GET("/dashboards", bind(&handlers::listDashboards));
  g.POST("/dashboards", bind(&handlers::createDashboard));
  g.GET("/dashboards/:id", bind(&handlers::getDashboard));
  g.PUT("/dashboards/:id", bind(&handlers::updateDashboard));
  g.DELETE("/dashboards/:id", bind(&handlers::deleteDashboard));
  g.POST("/dashboards/:id/charts", bind(&handlers::addChart));
  g.PUT("/dashboards/:id/layout", bind(&handlers::updateLayout));
  // The names after the colons are the ones the handlers pass to pathID, chartId here and shareId
  // below; a renamed one has to change in both places.
  g.DELETE("/dashboards/:id/charts/:chartId", bind(&handlers::removeChart));
  g.POST("/dashboards/:id/share", bind(&handlers::share));
  // The list is found under /shares, while adding and removing go by /share.
  g.GET("/dashboards/:id/shares", bind(&handlers::listShares));
  g.DELETE("/dashboards/:id/share/:shareId", bind(&handlers::removeShare));
}

}  // namespace vantri::caldrin::dashboard
