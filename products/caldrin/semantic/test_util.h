// Definitions and a loader for the tests of the semantic layer.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "products/caldrin/semantic/runner.h"
#include "products/caldrin/semantic/service.h"

namespace vantri::caldrin::semantic::testing_util {

// Leaving col empty gives a property with no mapped column, so a test can exercise whatever column
// ColumnOf falls back to.
inline OntologyProperty P(std::string name, std::string col = "", bool calc = false, std::string formula = "") {
  OntologyProperty p;
  p.Name = std::move(name);
  p.MappedColumn = std::move(col);
  p.IsCalculated = calc;
  p.Formula = std::move(formula);
  return p;
}

// Cardinality is fixed at many_to_one and Direction keeps its default, so a test that needs other
// values must set them on the returned link.
inline OntologyLink L(std::string name, uint64_t target, std::string src, std::string tgt, std::string ds = "") {
  OntologyLink l;
  l.Name = std::move(name);
  l.TargetObjectTypeID = target;
  l.SourceProperty = std::move(src);
  l.TargetProperty = std::move(tgt);
  l.Cardinality = "many_to_one";
  l.JoinDataset = std::move(ds);
  return l;
}

// The defaults give a type with no links and a single primary key column "id"; pks fills the
// separate PkColumns field and stays empty unless given.
inline ObjectTypeDetail D(uint64_t id, std::string name, std::string table, std::vector<OntologyProperty> props,
                   std::vector<OntologyLink> links = {}, std::string pk = "id", std::string pks = "") {
  ObjectTypeDetail d;
  d.object_type = OntologyObjectType{};
  d.object_type->ID = id;
  d.object_type->Name = std::move(name);
  d.object_type->BaseTable = std::move(table);
  d.object_type->PkColumn = std::move(pk);
  d.object_type->PkColumns = std::move(pks);
  d.properties = std::move(props);
  // The owner ID is stamped here because P leaves it unset; a property built once can therefore be
  // passed to several types, as props is taken by value.
  for (auto& p : d.properties) p.ObjectTypeID = id;
  d.links = std::move(links);
  return d;
}

// Serves definitions from a map and counts lookups per ID, so tests can check how often a type was
// loaded.
class FakeLoader : public ObjectTypeLoader {
 public:
  std::map<uint64_t, ObjectTypeDetail> types;
  std::map<uint64_t, int> calls;
  Result<ObjectTypeDetail> GetObjectType(const ctx::Context&, uint64_t id) override {
    // Counted before the outcome is known, so failed and unknown lookups show up in calls as well.
    ++calls[id];
    // ID 99 is reserved for the error path: it fails even if types holds an entry for it.
    if (id == 99) return Fail(NewError("loader down"));
    auto it = types.find(id);
    // An unknown ID is a success with an empty object_type, not an error; buildTraverse turns that
    // shape into its not-found answer.
    if (it == types.end()) return ObjectTypeDetail{};
    return it->second;
  }
};

// Rewrites by appending a marker, or fails with a set error.
class FakeSecurity : public SecurityEnforcer {
 public:
  Error rls_err, cls_err;
  // Shared by ApplyRLS and ApplyCLS and raised before the error check, so one pass through both
  // leaves 2.
  int calls = 0;
  Result<std::string> ApplyRLS(const ctx::Context&, const std::string& sql, const std::string& user,
                               db::Dialect) override {
    ++calls;
    if (rls_err) return Fail(rls_err);
    return sql + " /*rls " + user + "*/";
  }
  Result<std::string> ApplyCLS(const ctx::Context&, const std::string& sql, const std::string&, db::Dialect) override {
    ++calls;
    if (cls_err) return Fail(cls_err);
    return sql + " /*cls*/";
  }
};

class FakePerm : public PropertyPermissionEnforcer {
 public:
  std::map<std::string, int> levels;  // object.property -> level; default read
  std::vector<std::string> asked;
  Result<auth::PropertyPermissionLevel> PropertyPermissionLevel(const ctx::Context&, const std::string& user,
                                                                const std::string& object, const std::string& prop,
                                                                bool policy) override {
    // Logs the question in order, for example "u1 Order.amount policy" when the policy flag is set
    // and "u1 Order.amount" when it is not.
    asked.push_back(user + " " + object + "." + prop + (policy ? " policy" : ""));
    auto it = levels.find(object + "." + prop);
    return static_cast<auth::PropertyPermissionLevel>(it == levels.end() ? 1 : it->second);
  }
};

// Runs on a database and keeps what it was sent.
class RecordingRunner final : public QueryRunner {
 public:
  explicit RecordingRunner(db::Database db) : inner_(std::move(db)) {}
  db::Dialect Dialect() const override { return inner_.Dialect(); }
  Result<QueryResult> RunQuery(const ctx::Context& c, const std::string& sql, const QueryArgs& args) override {
    // Recorded before the inner runner is called, so a statement the database rejects can still be
    // inspected; the last_ fields keep the latest call.
    ++calls;
    last_sql = sql;
    last_args = args;
    return inner_.RunQuery(c, sql, args);
  }
  int calls = 0;
  std::string last_sql;
  QueryArgs last_args;

 private:
  PlatformDBQueryRunner inner_;
};

}  // namespace vantri::caldrin::semantic::testing_util
