/*
 * Feeds federated search from three kinds of source and turns what each returns into the same hit
 * shape, with a URI, title, snippet, type and a score of 0. Object types come from the semantic
 * search, metrics are filtered in memory, and datasets, dashboards and notebooks are read by SQL
 * from their tables. The builder hands the searchers to the search service, which the route
 * registration then exposes.
 */
#include "products/caldrin/server/nexus_wiring.h"

#include "platform/auth/user_state.h"
#include "platform/ierr/ierr.h"
#include "platform/resource/resource.h"
#include "platform/text/text.h"
#include "products/caldrin/dashboard/dashboard.h"
#include "products/caldrin/metric/service.h"
#include "products/caldrin/semantic/search.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

namespace {

// When no URI can be generated the result is empty, and the hit is still listed without one.
std::string uriOf(std::string_view kind, std::string_view id) {
  auto uri = resource::Generate(kind, "caldrin", id);
  return uri ? *uri : std::string();
}

// A request with no current caller counts as not an administrator, so the owner condition below
// applies to it.
bool adminOf(const ctx::Context& c) {
  const auth::Caller* caller = currentCaller(c);
  return caller && caller->Admin;
}

class objectSearcher final : public nexus::SemanticSearcher {
 public:
  explicit objectSearcher(std::shared_ptr<semantic::SemanticSearchService> s) : s_(std::move(s)) {}
  Result<std::vector<nexus::Hit>> Search(const ctx::Context& c, const std::string& query, int64_t limit) override {
    // The search shows the object types the user may read.
    const ctx::Context as_user = c.WithValue(std::string(semantic::searchUserKey), c.StringValue(ctx::kUserID));
    VT_TRY(auto res, s_->Search(as_user, {.Query = query, .Scopes = {"object"}, .Limit = limit,
                                          .Filters = Json::object(), .ObjectLevelVisible = true}));
    std::vector<nexus::Hit> out;
    for (const auto& item : res.Data.Items)
      out.push_back({.URI = uriOf(resource::KindObject, item.Name),
                     .Title = item.DisplayName.empty() ? item.Name : item.DisplayName,
                     .Snippet = item.Description,
                     .Type = "objects",
                     .Score = 0});
    return out;
  }

 private:
  std::shared_ptr<semantic::SemanticSearchService> s_;
};

class metricSearcher final : public nexus::MetricSearcher {
 public:
  explicit metricSearcher(std::shared_ptr<metric::MetricService> s) : s_(std::move(s)) {}
  Result<std::vector<nexus::Hit>> Search(const ctx::Context& c, const std::string& query, int64_t limit) override {
    VT_TRY(auto entries, s_->GetSearchMetrics(c));
    // Lowering both sides makes this a substring match that ignores case, over name, display name,
    // description and synonyms.
    const std::string q = text::ToLower(query);
    std::vector<nexus::Hit> out;
    for (const auto& m : entries) {
      if (static_cast<int64_t>(out.size()) >= limit) break;
      bool match = false;
      for (const std::string* field : {&m.Name, &m.DisplayName, &m.Description, &m.Synonyms})
        match = match || text::ToLower(*field).find(q) != std::string::npos;
      if (!match) continue;
      std::string snippet = m.Description;
      // A description of blanks only gives way to the formula, marked by its prefix; with no
      // formula either, the snippet is empty.
      if (text::TrimUnicodeSpace(snippet).empty()) snippet = m.Formula.empty() ? "" : "口径: " + m.Formula;
      out.push_back({.URI = uriOf(resource::KindMetric, m.Name),
                     .Title = m.DisplayName.empty() ? m.Name : m.DisplayName,
                     .Snippet = snippet,
                     .Type = "metrics",
                     .Score = 0});
    }
    return out;
  }

 private:
  std::shared_ptr<metric::MetricService> s_;
};

// The three catalogue tables, newest first, name or description LIKE the
// query (its "%" and "_" act as the wildcards they are).
class tableSearcher final : public nexus::DatasetSearcher {
 public:
  tableSearcher(db::Database db, std::shared_ptr<dashboard::DashboardService> dashboards)
      : db_(std::move(db)), dashboards_(std::move(dashboards)) {}

  Result<std::vector<nexus::Hit>> Search(const ctx::Context& c, const std::string& query, const std::string& scope,
                                         int64_t limit) override {
    // Each statement selects id, name and description in that order, because the rows are read by
    // position below.
    struct table {
      const char* scope;
      const char* sql;
      std::string_view kind;
    };
    static const table tables[] = {
        {"datasets", "SELECT rid, name, description, owner FROM cd_datasets", resource::KindDataset},
        {"dashboards", "SELECT id, name, description, owner_id FROM dashboards", resource::KindDashboard},
        {"notebooks", "SELECT rid, name, description, owner FROM cn_notebooks", resource::KindNotebook},
    };
    const table* t = nullptr;
    for (const auto& candidate : tables)
      if (scope == candidate.scope) t = &candidate;
    // An unknown scope gives no hits rather than an error.
    if (!t) return std::vector<nexus::Hit>{};
    const std::string like = "%" + query + "%";
    const std::string user = c.StringValue(ctx::kUserID);
    const bool admin = adminOf(c);
    // The parentheses keep the owner condition added below binding to both halves; without them a
    // match on the name alone would pass whoever owns the row.
    std::string sql = std::string(t->sql) + " WHERE (name LIKE ? OR description LIKE ?)";
    // Arguments must be pushed in the order of their placeholders: for a user who is not an
    // administrator, a limit of 20 gives like, like, user, 20.
    db::Args args{like, like};
    // Datasets and notebooks are their owner's (and administrators').
    if (!admin && scope != "dashboards") {
      sql += " AND owner = ?";
      args.push_back(user);
    }
    sql += " ORDER BY updated_at DESC";
    // Dashboard access is decided row by row after the query, so a LIMIT here would count rows
    // that are then dropped. With a limit of 2 and the two newest unreadable, older readable ones
    // would never be reached; the loop stops at the limit instead.
    if (scope != "dashboards") {
      sql += " LIMIT ?";
      args.push_back(limit);
    }
    VT_TRY(auto rows, db_.Query(c, sql, args));
    std::vector<nexus::Hit> out;
    const std::vector<std::string> roles = dashboardRoles(c);
    for (const auto& row : rows) {
      if (static_cast<int64_t>(out.size()) >= limit) break;
      const std::string id(row.Text(0));
      if (scope == "dashboards") {
        // Shared dashboards are read by their viewers too.
        uint64_t dashboard_id = 0;
        // An id that is not a number stays 0, and the access check is asked about 0.
        if (auto n = text::ParseUint(id)) dashboard_id = *n;
        // Without a dashboard service no dashboard is shown, and a failed check skips the row like
        // a refusal does, without ending the search.
        if (!dashboards_ || !dashboards_->RequireDashboardAccess(c, dashboard_id, user, roles, false)) continue;
      }
      out.push_back({.URI = uriOf(t->kind, id),
                     .Title = std::string(row.Text(1)),
                     .Snippet = std::string(row.Text(2)),
                     .Type = scope,
                     .Score = 0});
    }
    return out;
  }

 private:
  db::Database db_;
  std::shared_ptr<dashboard::DashboardService> dashboards_;
};

}  // namespace

std::shared_ptr<nexus::Service> BuildNexus(const Server& s) {
  nexus::Deps deps;
  // Objects and metrics stay unset when the server has no such service, so this must run after the
  // server's services are in place.
  if (s.searchSvc) deps.Objects = std::make_shared<objectSearcher>(s.searchSvc);
  if (s.metricSvc) deps.Metrics = std::make_shared<metricSearcher>(s.metricSvc);
  deps.Datasets = std::make_shared<tableSearcher>(s.db, s.dashboardSvc);
  return std::make_shared<nexus::Service>(s.db, std::move(deps), s.logger);
}

void RegisterNexusWiring(http::RouterGroup& authed, std::shared_ptr<const nexus::Service> svc) {
  if (svc) nexus::RegisterNexusRoutes(authed, std::move(svc));
}

}  // namespace vantri::caldrin::server
