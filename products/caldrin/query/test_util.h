// An ontology of a few object types for the tests of ontology SQL, and
// fakes of the service's collaborators.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/query/service.h"

namespace vantri::caldrin::query::testing_util {

// Builds object types from short literals, keeps them in an in-memory reader and offers a security
// enforcer that only appends text. P makes a property and D a type around such properties; Shop
// puts five types into a FakeReader, which answers by id, by list and by name. Both fakes log what
// they are asked in public vectors that grow until a test clears them, and FakeSecurity's errors
// and marks can be set before a call.
inline ontology::OntologyProperty P(std::string name, std::string col = "") {
  ontology::OntologyProperty p;
  p.Name = std::move(name);
  p.MappedColumn = std::move(col);
  return p;
}

// Links are given by name alone, so the other fields of an OntologyLink keep their defaults. The
// pk default fits types keyed by id; customer passes cust_id.
inline ObjectTypeDetail D(uint64_t id, std::string name, uint64_t source, std::string table,
                          std::vector<ontology::OntologyProperty> props, std::vector<std::string> links = {},
                          std::string pk = "id", std::string pks = "") {
  ObjectTypeDetail d;
  d.object_type = ontology::OntologyObjectType{};
  d.object_type->ID = id;
  d.object_type->Name = std::move(name);
  d.object_type->DataSourceID = source;
  d.object_type->BaseTable = std::move(table);
  d.object_type->PkColumn = std::move(pk);
  d.object_type->PkColumns = std::move(pks);
  d.properties = std::move(props);
  for (auto& l : links) {
    ontology::OntologyLink link;
    link.Name = std::move(l);
    d.links.push_back(std::move(link));
  }
  return d;
}

// Object types by id; names resolve exactly, as the ontology service does.
class FakeReader final : public OntologyReader {
 public:
  std::map<uint64_t, ObjectTypeDetail> types;
  std::vector<std::string> resolved;  // names asked, in order

  // object_type must be set, since the key is its ID. The ID is read before the detail is moved
  // from, because std::move is only a cast; a second type with the same ID replaces the first.
  void Add(ObjectTypeDetail d) { types[d.object_type->ID] = std::move(d); }

  Result<ObjectTypeDetail> GetObjectType(const ctx::Context&, uint64_t id) override {
    auto it = types.find(id);
    // An unknown id is a success with a default detail, not an error, so a caller has to look at
    // object_type itself.
    if (it == types.end()) return ObjectTypeDetail{};
    return it->second;
  }
  Result<std::vector<ObjectTypeSummary>> ListObjectTypes(const ctx::Context&, const std::string&) override {
    std::vector<ObjectTypeSummary> out;
    for (const auto& [id, d] : types) out.push_back({*d.object_type});
    return out;
  }
  Result<uint64_t> ResolveObjectTypeID(const ctx::Context&, const std::string& name) override {
    // Logged before the lookup, so names that fail are listed too.
    resolved.push_back(name);
    // The map is walked in id order: of two types with one name, the lower id wins.
    for (const auto& [id, d] : types)
      if (d.object_type->Name == name) return id;
    return Fail(ierr::New(ierr::ErrNotFound, "object type " + text::Quote(name) + " not found"));
  }
};

// Rewrites by appending markers, or fails with the set errors; records
// the dialect and the confirmations asked.
class FakeSecurity final : public SecurityEnforcer {
 public:
  // An unset error lets its method succeed; the three are independent.
  Error rls_error, cls_error, confirm_error;
  std::string rls_mark = " /*rls*/", cls_mark = " /*cls*/";
  std::vector<db::Dialect> dialects;
  std::vector<std::string> confirmed;

  Result<std::string> ApplyRLS(const ctx::Context&, const std::string& sql, const std::string&,
                               db::Dialect dialect) override {
    // Logged before the error check, so a refused call still leaves its dialect.
    dialects.push_back(dialect);
    if (rls_error) return Fail(rls_error);
    return sql + rls_mark;
  }
  Result<std::string> ApplyCLS(const ctx::Context&, const std::string& sql, const std::string&,
                               db::Dialect) override {
    if (cls_error) return Fail(cls_error);
    return sql + cls_mark;
  }
  Status ConfirmOnSource(const ctx::Context&, const std::string& sql, const std::string&,
                         const db::Session&) override {
    confirmed.push_back(sql);
    if (confirm_error) return Fail(confirm_error);
    return {};
  }
};

// The ontology of most tests: customers and orders on data source 1,
// products on data source 2, notes on none.
inline std::shared_ptr<FakeReader> Shop() {
  auto r = std::make_shared<FakeReader>();
  r->Add(D(1, "customer", 1, "crm_customer",
           {P("id", "cust_id"), P("name", "cust_name"), P("region"), P("total"), P("status", "cust_status")},
           {"orders"}, "cust_id"));
  r->Add(D(2, "order", 1, "sales.orders", {P("id"), P("customer_id"), P("amount")}));
  r->Add(D(3, "product", 2, "products", {P("id"), P("title")}));
  // The name resolves, so a statement on it gets as far as the check of the table name, which the
  // semicolon fails.
  r->Add(D(4, "broken", 1, "x;y", {P("id")}));
  r->Add(D(5, "note", 0, "notes", {P("id"), P("body")}));
  return r;
}

}  // namespace vantri::caldrin::query::testing_util
