// Low-code applications: an application owns pages, a page owns components
// placed on a grid. A component's data binding says what it shows (a list
// of objects, one object, an aggregate, nothing, or an action it triggers);
// a page loads its components in layout order, later ones reading values of
// the first row of earlier ones ({{selectedRowId}}, {{12.customer_name}}).
//
//   apps::AppService svc(db, {.Objects = reader, .Exec = adapter, .ActionExec = run, .Audit = audit});
//   VT_TRY(uint64_t app, svc.CreateApplication(ctx, {.Name = "sales", .DisplayName = "Sales", .OwnerID = uid}));
//   VT_TRY(uint64_t page, svc.CreatePage(ctx, app, {.Name = "home"}));
//   VT_TRY(auto data, svc.LoadPageData(ctx, page, Json{{"user_id", uid}}));
//
// The service checks no caller: the routes decide who may read or write an
// application (owner any status, everybody else only published ones,
// administrators write published ones). Failures are QuendelErrors, store
// errors pass through.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/domain/query.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/caldrin/rawjson/rawjson.h"
#include "products/caldrin/semantic/runner.h"
#include "products/caldrin/semantic/service.h"
#include "products/caldrin/writepath/executor.h"

namespace vantri::caldrin::apps {

using rawjson::JSON;

// Table applications.
struct Application {
  uint64_t ID = 0;
  std::string Name{};
  std::string DisplayName{};
  std::string Description{};
  std::string Icon{};
  std::string Category = "运营";
  std::string Status = "draft";
  std::string OwnerID{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table app_pages.
struct AppPage {
  uint64_t ID = 0;
  uint64_t ApplicationID = 0;
  std::string Name{};
  std::string Path{};
  int64_t Ordinal = 0;
  std::string LayoutType = "grid";
  JSON Config{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table app_components; ObjectTypeID 0 is none.
struct AppComponent {
  uint64_t ID = 0;
  uint64_t PageID = 0;
  std::string ComponentType{};
  std::string Title{};
  int64_t PositionX = 0;
  int64_t PositionY = 0;
  int64_t Width = 6;
  int64_t Height = 4;
  uint64_t ObjectTypeID = 0;
  JSON DataBinding{};
  JSON ActionBinding{};
  JSON StyleConfig{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

const db::Table<Application>& DescribeTable(const Application*);
const db::Table<AppPage>& DescribeTable(const AppPage*);
const db::Table<AppComponent>& DescribeTable(const AppComponent*);
// applications, app_pages, app_components.
Status AutoMigrate(const ctx::Context& c, const db::Session& s);

Json ToJson(const Application& a);
Json ToJson(const AppPage& p);
Json ToJson(const AppComponent& c);

struct ApplicationInput {
  std::string Name{};
  std::string DisplayName{};
  std::string Description{};
  std::string Icon{};
  std::string Category{};
  std::string Status{};
  std::string OwnerID{};
};

struct PageInput {
  std::string Name{};
  std::string Path{};
  int64_t Ordinal = 0;
  std::string LayoutType{};
  JSON Config{};
};

struct ComponentInput {
  std::string ComponentType{};
  std::string Title{};
  int64_t PositionX = 0;
  int64_t PositionY = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  uint64_t ObjectTypeID = 0;
  JSON DataBinding{};
  JSON ActionBinding{};
  JSON StyleConfig{};
};

// Request bodies (and payload records); a member of the wrong JSON type is
// 400 INVALID_REQUEST "invalid JSON body: ...". Document members keep the
// JSON text of their value.
Result<ApplicationInput> ApplicationInputFromJson(const Json& j);
Result<PageInput> PageInputFromJson(const Json& j);
Result<ComponentInput> ComponentInputFromJson(const Json& j);

// ---- data bindings

struct OrderByClause {
  std::string Field{};
  bool Desc = false;
};

struct AggregationConfig {
  std::string Aggregate{};
  std::string Field{};
  std::vector<std::string> Dimensions{};
};

struct ActionTriggerConfig {
  std::string ActionName{};
  uint64_t ObjectTypeID = 0;
  std::map<std::string, std::string> ParamMapping{};
};

// The document of a component's data_binding.
struct DataBinding {
  std::string Mode{};
  uint64_t ObjectTypeID = 0;
  std::string ObjectType{};
  std::vector<std::string> Properties{};
  std::vector<semantic::Filter> Filters{};
  std::vector<OrderByClause> OrderBy{};
  int64_t PageSize = 0;
  Json ObjectID{};  // null when absent
  std::optional<AggregationConfig> Aggregation{};
  std::optional<ActionTriggerConfig> ActionTrigger{};
};
// The decoder's message on a document of the wrong shape.
Result<DataBinding> DataBindingFromJson(const Json& j);

// A list's row limit when the binding names none, and the most it may name.
inline constexpr int64_t kDefaultPageSize = 100;
inline constexpr int64_t kMaxPageSize = 1000;

struct ActionTriggerMeta {
  uint64_t ComponentID = 0;
  std::string ActionName{};
  uint64_t ObjectTypeID = 0;
  std::string Description{};
  std::string EditType{};
  Json ParamSchema{};  // null: left out
  std::map<std::string, std::string> ParamMapping{};
};

struct ComponentDataResult {
  uint64_t ComponentID = 0;
  std::string ComponentType{};
  std::string Title{};
  std::optional<std::vector<std::string>> Columns{};
  std::optional<std::vector<std::vector<Json>>> Rows{};
  std::optional<ActionTriggerMeta> Action{};
  std::string Error{};
};
Json ToJson(const ComponentDataResult& r);

struct PageDataResult {
  uint64_t PageID = 0;
  std::vector<ComponentDataResult> Components{};
};
Json ToJson(const PageDataResult& r);

struct ActionTriggerRequest {
  Json Params = Json::object();
  std::string IdempotencyKey{};
  std::string Mode{};
  std::string UserID{};
  std::string Username{};
};

// ---- collaborators

// Object queries and aggregates of one data source.
class SemanticDataExecutor {
 public:
  virtual ~SemanticDataExecutor() = default;
  virtual Result<domain::QueryResult> ExecuteAggregate(const ctx::Context& c, const semantic::OOLQuery& q,
                                                       uint64_t data_source_id) = 0;
  virtual Result<domain::QueryResult> ExecuteObject(const ctx::Context& c, const semantic::QueryRequest& req,
                                                    uint64_t data_source_id) = 0;
};

// Who an object query or aggregate runs for: the request's user id, with
// the context's administrator flag where the program grants one.
using CallerOf = std::function<semantic::Caller(const ctx::Context& c, const std::string& user_id)>;

// The object query service as executor: object queries through its checks
// and pending-edit overlay; aggregates translated by it and run on a fresh
// connector of the data source (connected, used once, closed).
class SemanticExecutorAdapter final : public SemanticDataExecutor {
 public:
  SemanticExecutorAdapter(std::shared_ptr<const semantic::SemanticQueryService> svc,
                          semantic::ExecutionProvider conn_for, CallerOf caller_of = {});
  Result<domain::QueryResult> ExecuteAggregate(const ctx::Context& c, const semantic::OOLQuery& q,
                                               uint64_t data_source_id) override;
  Result<domain::QueryResult> ExecuteObject(const ctx::Context& c, const semantic::QueryRequest& req,
                                            uint64_t data_source_id) override;

 private:
  semantic::Caller callerFor(const ctx::Context& c, const std::string& user_id) const;
  std::shared_ptr<const semantic::SemanticQueryService> svc_;
  semantic::ExecutionProvider conn_for_;
  CallerOf caller_of_;
};

using ActionExecutor = std::function<writepath::Outcome(const ctx::Context& c, writepath::ExecuteRequest req)>;

struct Deps {
  // Object types and actions (GetObjectType, GetActionByName).
  std::shared_ptr<writepath::OntologyReader> Objects{};
  std::shared_ptr<writepath::OntologyReader> Actions{};
  std::shared_ptr<SemanticDataExecutor> Exec{};
  ActionExecutor ActionExec{};
  std::shared_ptr<writepath::EventLogger> Audit{};
};

class AppService {
 public:
  AppService(db::Database db, Deps deps = {});
  AppService(const AppService&);
  AppService& operator=(const AppService&) = delete;

  AppService& WithActionReader(std::shared_ptr<writepath::OntologyReader> r);
  AppService& WithActionExecutor(ActionExecutor e);
  AppService& WithTriggerAuditLogger(std::shared_ptr<writepath::EventLogger> l);

  // fn runs with a service whose every statement belongs to one
  // transaction: all of it is kept, or none when fn (or the commit) fails.
  Status Transaction(const ctx::Context& c, const std::function<Status(AppService&)>& fn) const;

  // ---- applications
  Result<uint64_t> CreateApplication(const ctx::Context& c, const ApplicationInput& in);
  Result<std::vector<Application>> ListApplications(const ctx::Context& c, const std::string& viewer);
  Result<Application> GetVisibleApplication(const ctx::Context& c, const std::string& viewer, uint64_t id);
  Result<Application> GetApplication(const ctx::Context& c, uint64_t id);
  Status UpdateApplication(const ctx::Context& c, uint64_t id, const ApplicationInput& in);
  // With its pages and their components, in one transaction.
  Status DeleteApplication(const ctx::Context& c, uint64_t id);
  Status PublishApplication(const ctx::Context& c, uint64_t id);
  Status ArchiveApplication(const ctx::Context& c, uint64_t id);
  Status UnarchiveApplication(const ctx::Context& c, uint64_t id);
  // Whether an application of exactly this name exists.
  Result<bool> ApplicationNameExists(const ctx::Context& c, const std::string& name);

  // ---- pages, by ordinal then id
  Result<std::vector<AppPage>> ListPages(const ctx::Context& c, uint64_t app_id);
  Result<uint64_t> CreatePage(const ctx::Context& c, uint64_t app_id, const PageInput& in);
  Result<AppPage> GetPage(const ctx::Context& c, uint64_t app_id, uint64_t page_id);
  Status UpdatePage(const ctx::Context& c, uint64_t app_id, uint64_t page_id, const PageInput& in);
  Status DeletePage(const ctx::Context& c, uint64_t app_id, uint64_t page_id);
  Result<Application> GetPageApplication(const ctx::Context& c, uint64_t page_id);

  // ---- components, in layout order (position_y, position_x, id)
  Result<std::vector<AppComponent>> ListComponents(const ctx::Context& c, uint64_t page_id);
  Result<uint64_t> CreateComponent(const ctx::Context& c, uint64_t page_id, const ComponentInput& in);
  Result<AppComponent> GetComponent(const ctx::Context& c, uint64_t page_id, uint64_t comp_id);
  Result<AppComponent> GetComponentByID(const ctx::Context& c, uint64_t comp_id);
  Status UpdateComponent(const ctx::Context& c, uint64_t page_id, uint64_t comp_id, const ComponentInput& in);
  Status DeleteComponent(const ctx::Context& c, uint64_t page_id, uint64_t comp_id);

  // ---- data and actions; params is a JSON object of runtime parameters
  Result<ComponentDataResult> LoadComponentData(const ctx::Context& c, uint64_t comp_id, const Json& params);
  Result<PageDataResult> LoadPageData(const ctx::Context& c, uint64_t page_id, const Json& params);
  writepath::Outcome ExecuteActionTrigger(const ctx::Context& c, uint64_t page_id, const std::string& action_name,
                                          const ActionTriggerRequest& req);

 private:
  const db::Session& s() const { return session_ ? *session_ : db_; }
  Result<AppPage> pageByID(const ctx::Context& c, uint64_t page_id);
  Result<ComponentDataResult> loadComponent(const ctx::Context& c, const AppComponent& comp, Json& params);
  Result<ontology::ObjectTypeDetail> objectTypeOf(const ctx::Context& c, uint64_t comp_id, uint64_t type_id);
  Result<ActionTriggerMeta> triggerMeta(const ctx::Context& c, const AppComponent& comp, const DataBinding& b);
  // Moves the application to the status `next` gives for the stored row
  // (none: nothing to do), on the status it was read in; a change made
  // meanwhile is read again and judged anew.
  Status setStatus(const ctx::Context& c, uint64_t id,
                   const std::function<Result<std::optional<std::string>>(const Application&)>& next);

  db::Database db_;
  const db::Session* session_ = nullptr;
  Deps deps_;
};

// ---- routes

struct RouteAccess {
  // The administrator test that answers 403 "需要 admin 权限" itself on a
  // refusal.
  std::function<bool(http::Context& c)> RequireAdmin{};
  // The same test, answering nothing.
  std::function<bool(const http::Context& c)> IsAdmin{};
  // The caller's user name (empty when none).
  std::function<std::string(const http::Context& c)> Username{};
};

// The nineteen "/apps" routes on `g` (1 MiB bodies).
void RegisterRoutes(http::RouterGroup& g, std::shared_ptr<AppService> svc, RouteAccess access);

// Runtime parameters of a body: exact numbers as plain integers when they
// are integers of 64 bits, else as texts holding their digits.
Json PlainNumbers(Json v);

}  // namespace vantri::caldrin::apps
