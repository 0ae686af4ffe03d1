// The application tests: the service over a temporary SQLite database, with
// fakes of the object types, the query executor, the action executor and
// the audit logger that record what reaches them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ierr/ierr.h"
#include "products/caldrin/apps/apps.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::caldrin::apps::testing_util {

using vantri::testing::Must;

// "CODE status detail" of a coded error, the plain text otherwise, "ok" for success.
inline std::string Coded(const Error& err) {
  // An error without a code gets the prefix "plain", so a test expecting a coded refusal cannot
  // match it by accident. A coded one reads like "NOT_FOUND 404 ...".
  auto q = ierr::AsQuendel(err);
  return q ? q->Code + " " + std::to_string(q->Status) + " " + q->Detail : "plain " + ErrorText(err);
}
// Drops the value and keeps the outcome, so tests use it where a refusal is expected or the value
// does not matter.
template <class T>
std::string Coded(const Result<T>& r) {
  return r ? std::string("ok") : Coded(r.error());
}
inline std::string Coded(const Status& st) { return st ? std::string("ok") : Coded(st.error()); }

// The fixture passes one instance as both the object and the action source. Tests can change types
// and actions after the service is built, because both sides share that instance.
class FakeOntology final : public writepath::OntologyReader {
 public:
  std::map<uint64_t, ontology::ObjectTypeDetail> types;
  std::vector<ontology::OntologyAction> actions;
  // Names are matched within one object type, and the first match wins. A miss is a success
  // holding an empty optional, unlike GetObjectType, where an unknown id is an error.
  Result<std::optional<ontology::OntologyAction>> GetActionByName(const ctx::Context&, uint64_t type_id,
                                                                  const std::string& name) override {
    for (const auto& a : actions)
      if (a.ObjectTypeID == type_id && a.Name == name) return std::optional(a);
    return std::optional<ontology::OntologyAction>();
  }
  Result<ontology::ObjectTypeDetail> GetObjectType(const ctx::Context&, uint64_t id) override {
    auto it = types.find(id);
    if (it == types.end()) return Fail(ierr::New(ierr::ErrNotFound, "object type " + std::to_string(id) + " not found"));
    return it->second;
  }
};

// Answers each object query with `rows` of the columns asked for (all
// columns of the type when none), and records every request.
class FakeExec final : public SemanticDataExecutor {
 public:
  // Requests are stored in call order, before the answer is built.
  std::vector<semantic::QueryRequest> objects;
  std::vector<semantic::OOLQuery> aggregates;
  // Sent back as they stand with every object query, so a test that sets rows should give each row
  // one cell per entry here.
  std::vector<std::string> columns = {"id", "name"};
  std::vector<std::vector<Json>> rows;
  // The answer is fixed whatever the query: one row with the single column metric and the value 4.
  Result<domain::QueryResult> ExecuteAggregate(const ctx::Context&, const semantic::OOLQuery& q, uint64_t) override {
    aggregates.push_back(q);
    domain::QueryResult r;
    r.Columns = {"metric"};
    r.Rows = std::vector<std::vector<Json>>{{Json(4)}};
    return r;
  }
  Result<domain::QueryResult> ExecuteObject(const ctx::Context&, const semantic::QueryRequest& req, uint64_t) override {
    objects.push_back(req);
    domain::QueryResult r;
    r.Columns = columns;
    // Without rows, the result keeps the initial Rows of QueryResult instead of being assigned an
    // empty list.
    if (!rows.empty()) r.Rows = rows;
    return r;
  }
};

// FakeAudit fills this by position, so the fields must stay in the parameter order of LogEventRef.
// Swapping two of the strings would still compile and mix up the recorded values.
struct AuditEvent {
  std::string user, type, ref_type, ref_id, step;
  Json details;
  std::string result;
};

// Accepts every event and reports success, so audit failures cannot be provoked with it.
class FakeAudit final : public writepath::EventLogger {
 public:
  std::vector<AuditEvent> events;
  Status LogEventRef(const ctx::Context&, const std::string& user_id, const std::string& event_type,
                     const std::string& ref_type, const std::string& ref_id, const std::string& step_type,
                     const Json& details, const std::string& result) override {
    events.push_back({user_id, event_type, ref_type, ref_id, step_type, details, result});
    return {};
  }
};

// Builds an object type from pairs of property name and primary key flag. Type(1, {{"name",
// false}, {"customer_id", true}}) gives t1 with property 100 as name and 101 as the key
// customer_id. Numbering restarts at 100 for each type, so property ids repeat between types.
inline ontology::ObjectTypeDetail Type(uint64_t id, std::vector<std::pair<std::string, bool>> props) {
  ontology::ObjectTypeDetail d;
  d.object_type = ontology::OntologyObjectType{.ID = id, .Name = "t" + std::to_string(id), .DataSourceID = 3};
  uint64_t pid = 100;
  for (const auto& [name, pk] : props)
    d.properties.push_back(ontology::OntologyProperty{.ID = pid++, .ObjectTypeID = id, .Name = name, .IsPrimaryKey = pk});
  return d;
}

class AppsTest : public ::testing::Test {
 protected:
  // The order matters: the database has to exist before its handle is taken, and the tables are
  // migrated before the service is built on them.
  void SetUp() override {
    tdb_.emplace(Must(vantri::testing::TempSQLite()));
    db = tdb_->db();
    ASSERT_TRUE(AutoMigrate(c, db));
    // Type 1 has its primary key in second place and type 2 has none, so tests can reach both
    // situations.
    ontology->types[1] = Type(1, {{"name", false}, {"customer_id", true}});
    ontology->types[2] = Type(2, {{"code", false}, {"label", false}});
    // The action callback captures the fixture, which owns the service and so outlives it. It
    // records the request in executed and reports success without running anything.
    svc.emplace(db, Deps{.Objects = ontology, .Actions = ontology, .Exec = exec,
                         .ActionExec = [this](const ctx::Context&, writepath::ExecuteRequest req) {
                           executed.push_back(req);
                           writepath::ExecuteResponse resp;
                           resp.Status = "success";
                           writepath::Outcome out;
                           out.Response = resp;
                           return out;
                         },
                         .Audit = audit});
  }

  // An empty status leaves the choice to the service, which makes the application a draft.
  uint64_t MustApp(std::string name, std::string owner = "u1", std::string status = "") {
    return Must(svc->CreateApplication(c, {.Name = std::move(name), .DisplayName = "App", .Status = std::move(status),
                                           .OwnerID = std::move(owner)}));
  }
  // Mind the argument order: y comes before x, so (page, "", 1, 5) means y 1, x 5.
  uint64_t MustComponent(uint64_t page, const std::string& binding, int64_t y = 0, int64_t x = 0,
                         uint64_t type_id = 0) {
    return Must(svc->CreateComponent(c, page, {.ComponentType = "table", .Title = "c", .PositionX = x, .PositionY = y,
                                               .ObjectTypeID = type_id, .DataBinding = JSON::Raw(binding)}));
  }

  ctx::Context c = ctx::Background();
  // Optional because it is filled in SetUp. Members are destroyed in reverse order, so being
  // declared ahead of db and svc keeps the database alive until both are gone.
  std::optional<vantri::testing::TestDB> tdb_;
  db::Database db;
  // The fixture keeps its own pointer to each fake, through which a test prepares answers and
  // reads what was recorded.
  std::shared_ptr<FakeOntology> ontology = std::make_shared<FakeOntology>();
  std::shared_ptr<FakeExec> exec = std::make_shared<FakeExec>();
  std::shared_ptr<FakeAudit> audit = std::make_shared<FakeAudit>();
  std::vector<writepath::ExecuteRequest> executed;
  std::optional<AppService> svc;
};

}  // namespace vantri::caldrin::apps::testing_util
