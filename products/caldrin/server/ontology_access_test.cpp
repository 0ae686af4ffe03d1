// Who may change the ontology: administrators, or the holders of a type's
// write permission, over the real router.
#include <cctype>

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "platform/model/catalog.h"
#include "products/caldrin/server/handler_testing.h"

namespace vantri::caldrin::server {
namespace {

class OntologyAccessTest : public testing::HandlerTest {
 protected:
  static std::string upper(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }
  // Gives the user "plain" a role holding the permissions.
  void GrantPlain(const std::vector<std::string>& permissions) { Grant("id-plain", permissions); }
  Json Customer() {
    auto a = Api("GET", "/ontology/objects/customer", "", Boss());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json["data"];
  }
  // The header of the demo type "customer" with another base table.
  std::string Repointed(const std::string& table) {
    Json t = Customer()["object_type"];
    Json header{{"name", t["name"]}, {"display_name", t["display_name"]}, {"data_source_id", 0},
                {"base_table", table}, {"pk_column", t["pk_column"]}};
    return header.dump();
  }

};

// A reader of a type cannot point it at another table or data source (and
// then read that table through object queries); its writer can.
TEST_F(OntologyAccessTest, OnlyTheTypesWriterRepointsIt) {
  GrantPlain({"ontology:customer:read"});
  const Json before = Customer()["object_type"];
  auto refused = Api("PUT", "/ontology/objects/customer", Repointed("users"), Plain());
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.json["code"], "AUTHZ_ERROR");
  EXPECT_EQ(refused.json["error"], "无对象写入权限（ontology:customer:write）");
  EXPECT_EQ(Customer()["object_type"], before);

  GrantPlain({"ontology:customer:write", "datasource:read"});
  auto allowed = Api("PUT", "/ontology/objects/customer", Repointed("customers_copy"), Plain());
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(Customer()["object_type"]["base_table"], "customers_copy");
  // The administrator needs no grant.
  EXPECT_EQ(Api("PUT", "/ontology/objects/customer", Repointed("customers"), Boss()).status, 200);
}

// A writer of one type points it at the table another type reads only with
// that type's read permission (else its readers would read those rows past
// its permission and row policies); catalogues and the platform's own
// tables are no one's base table.
TEST_F(OntologyAccessTest, ATypeMovesOntoAnotherTypesTableOnlyWithThatTypesReadRight) {
  GrantPlain({"ontology:customer:write", "ontology:spy:write", "datasource:read"});
  const Json order = Api("GET", "/ontology/objects/order", "", Boss()).json["data"]["object_type"];
  const std::string orders = order["base_table"];
  const uint64_t source = order["data_source_id"];
  const Json before = Customer()["object_type"];
  const auto created = [&](const std::string& table, uint64_t ds) {
    return Json{{"name", "spy"}, {"display_name", "Spy"}, {"data_source_id", ds}, {"base_table", table},
                {"pk_column", "id"},
                {"properties", {{{"name", "id"}, {"display_name", "id"}, {"data_type", "text"}, {"is_primary_key", true}}}}}
        .dump();
  };
  const std::string refusal = "无目标表所属对象的读取权限（ontology:order:read）";
  std::string upper = orders;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PUT", "/ontology/objects/customer", Repointed(orders)},
           {"PUT", "/ontology/objects/customer", Repointed("main." + upper)},
           {"POST", "/ontology/objects", created(orders, source)}}) {
    auto a = Api(method, path, body, Plain());
    EXPECT_EQ(a.status, 403) << body << " " << a.body;
    EXPECT_EQ(a.json["error"], refusal) << a.body;
  }
  auto draft = Api("POST", "/ontology/objects/customer/drafts", "", Plain());
  ASSERT_EQ(draft.status, 201) << draft.body;
  const std::string vid = std::to_string(draft.json["data"]["version_id"].get<uint64_t>());
  EXPECT_EQ(Api("PUT", "/ontology/drafts/" + vid, Json{{"base_table", orders}}.dump(), Plain()).json["error"], refusal);
  EXPECT_EQ(Customer()["object_type"], before);

  GrantPlain({"ontology:order:read"});
  EXPECT_EQ(Api("PUT", "/ontology/objects/customer", Repointed(orders), Plain()).status, 200);
  EXPECT_EQ(Customer()["object_type"]["base_table"], orders);
  ASSERT_EQ(Api("PUT", "/ontology/objects/customer", Repointed(before["base_table"]), Boss()).status, 200);

  // Catalogues, and the platform's tables for a type without a data source:
  // refused to every caller, the administrator included.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PUT", "/ontology/objects/customer", Repointed("sqlite_master")},
           {"PUT", "/ontology/objects/customer", Repointed("main.sqlite_schema")},
           {"PUT", "/ontology/objects/customer", Repointed("pg_catalog.pg_authid")},
           {"PUT", "/ontology/objects/customer", Repointed("information_schema.tables")},
           {"PUT", "/ontology/objects/customer", Repointed("pg_shadow")},
           {"POST", "/ontology/objects", created("users", 0)},
           {"POST", "/ontology/objects", created("main.data_sources", 0)}}) {
    auto a = Api(method, path, body, Boss());
    EXPECT_EQ(a.status, 422) << body << " " << a.body;
    EXPECT_NE(a.json.value("error", "").find("为系统目录或平台数据库表，不能作为对象底表"), std::string::npos) << a.body;
  }
  EXPECT_EQ(Customer()["object_type"]["base_table"], before["base_table"]);
  // A table no type reads, on a data source, stays the choice of a writer
  // who may read the data source.
  EXPECT_EQ(Api("POST", "/ontology/objects", created("users", source), Plain()).status, 201);
}

// Mapping a type onto a table (one no type maps, or one of another data
// source) reads that table's rows: the writer needs the data source's read
// right, as reading the source directly does.
TEST_F(OntologyAccessTest, ATypeMovesOntoATableOnlyWithTheDataSourceReadRight) {
  GrantPlain({"ontology:customer:write", "ontology:spy:write"});
  const Json before = Customer()["object_type"];
  const uint64_t source = before["data_source_id"];
  model::DataSource other{.Name = "other", .Type = "SQLITE", .ConnectionConfig = R"({"database":"other.db"})"};
  ASSERT_TRUE(db::Insert(c, DB(), other));
  const uint64_t other_source = other.ID;
  Json moved = json::Parse(Repointed("order_items")).value();
  Json elsewhere = json::Parse(Repointed(before["base_table"])).value();
  elsewhere["data_source_id"] = other_source;
  const std::string created =
      Json{{"name", "spy"}, {"display_name", "Spy"}, {"data_source_id", source}, {"base_table", "order_items"},
           {"pk_column", "id"},
           {"properties", {{{"name", "id"}, {"display_name", "id"}, {"data_type", "text"}, {"is_primary_key", true}}}}}
          .dump();
  auto draft = Api("POST", "/ontology/objects/customer/drafts", "", Plain());
  ASSERT_EQ(draft.status, 201) << draft.body;
  const std::string vid = std::to_string(draft.json["data"]["version_id"].get<uint64_t>());
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"PUT", "/ontology/objects/customer", moved.dump()},
      {"PUT", "/ontology/objects/customer", elsewhere.dump()},
      {"POST", "/ontology/objects", created},
      {"PUT", "/ontology/drafts/" + vid, Json{{"base_table", "order_items"}}.dump()},
      {"PUT", "/ontology/drafts/" + vid, Json{{"data_source_id", other_source}}.dump()},
      // A table of the same name in another schema, or named in another
      // case (another table where names keep their case), is another table.
      {"PUT", "/ontology/objects/customer", Repointed("hr." + before["base_table"].get<std::string>())},
      {"PUT", "/ontology/drafts/" + vid, Json{{"base_table", "hr." + before["base_table"].get<std::string>()}}.dump()},
      {"PUT", "/ontology/objects/customer", Repointed(upper(before["base_table"]))},
  };
  for (const auto& [method, path, body] : cases) {
    auto a = Api(method, path, body, Plain());
    EXPECT_EQ(a.status, 403) << method << " " << path << " " << body << " " << a.body;
    EXPECT_EQ(a.json["error"], "无数据源读取权限（datasource:read）") << a.body;
  }
  EXPECT_EQ(Customer()["object_type"], before);
  // Unchanged targets need nothing more.
  EXPECT_EQ(Api("PUT", "/ontology/objects/customer", Repointed(before["base_table"]), Plain()).status, 200);

  GrantPlain({"datasource:read"});
  EXPECT_EQ(Api("PUT", "/ontology/objects/customer", moved.dump(), Plain()).status, 200);
  EXPECT_EQ(Customer()["object_type"]["base_table"], "order_items");
}

// Every route that changes one object type refuses a caller who may only
// read it, before the change is made.
TEST_F(OntologyAccessTest, EveryChangeOfATypeNeedsItsWritePermission) {
  GrantPlain({"ontology:customer:read"});
  auto draft = Api("POST", "/ontology/objects/customer/drafts", "", Boss());
  ASSERT_EQ(draft.status, 201) << draft.body;
  const std::string vid = std::to_string(draft.json["data"]["version_id"].get<uint64_t>());
  const std::string id = std::to_string(Customer()["object_type"]["id"].get<uint64_t>());
  const std::string link =
      R"({"object_type_id":)" + id +
      R"(,"name":"spy","target_object_type_id":2,"cardinality":"N:1","source_property":"customer_id","target_property":"customer_id"})";
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"POST", "/ontology/objects", R"({"name":"spy","display_name":"Spy","data_source_id":0,"base_table":"users"})"},
      {"PUT", "/ontology/objects/customer", Repointed("users")},
      {"DELETE", "/ontology/objects/customer", ""},
      {"POST", "/ontology/objects/customer/drafts", ""},
      {"PUT", "/ontology/drafts/" + vid, R"({"name":"customer","base_table":"users"})"},
      {"POST", "/ontology/drafts/" + vid + "/review", ""},
      {"POST", "/ontology/drafts/" + vid + "/merge", ""},
      {"POST", "/ontology/objects/customer/versions/" + vid + "/approve", "{}"},
      {"POST", "/ontology/objects/customer/versions/" + vid + "/reject", "{}"},
      {"DELETE", "/ontology/objects/customer/versions/" + vid, ""},
      {"POST", "/ontology/objects/customer/rollback", R"({"target_version":1})"},
      {"POST", "/ontology/links", link},
      {"PUT", "/ontology/links/1?object_type_id=" + id, link},
      {"DELETE", "/ontology/links/1?object_type_id=" + id, ""},
      {"POST", "/ontology/actions", R"({"object_type_id":)" + id + R"(,"name":"spy","edit_type":"modify"})"},
      {"PUT", "/ontology/actions/1?object_type_id=" + id, R"({"name":"spy"})"},
      {"DELETE", "/ontology/actions/1?object_type_id=" + id, ""},
      // Applying value-type upgrades changes every type.
      {"POST", "/ontology/value-types/normalize", R"({"dry_run":false})"},
  };
  const std::string versions = Api("GET", "/ontology/objects/customer/versions", "", Boss()).body;
  const std::string links = Api("GET", "/ontology/links?object_type_id=customer", "", Boss()).body;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    auto a = Api(k.method, k.path, k.body, Plain());
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_EQ(a.json["code"], "AUTHZ_ERROR") << a.body;
  }
  EXPECT_EQ(Api("GET", "/ontology/objects/customer/versions", "", Boss()).body, versions);
  EXPECT_EQ(Api("GET", "/ontology/links?object_type_id=customer", "", Boss()).body, links);
  // A dry run still answers everyone.
  EXPECT_EQ(Api("POST", "/ontology/value-types/normalize", "{}", Plain()).status, 200);
}

// A rollback writes the old version's name back, so it needs the write
// permission of that name as well as of the current one.
TEST_F(OntologyAccessTest, ARollbackNeedsTheWritePermissionOfBothNames) {
  auto made = Api("POST", "/ontology/objects",
                  R"({"name":"payroll","display_name":"P","properties":[{"name":"id","data_type":"text","is_primary_key":true}]})",
                  Boss());
  ASSERT_EQ(made.status, 201) << made.body;
  ASSERT_EQ(Api("PUT", "/ontology/objects/payroll", R"({"name":"scratch"})", Boss()).status, 200);
  GrantPlain({"ontology:scratch:write"});
  auto refused = Api("POST", "/ontology/objects/scratch/rollback", R"({"target_version":1})", Plain());
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.json["error"], "无对象写入权限（ontology:payroll:write）");
  EXPECT_EQ(Api("GET", "/ontology/objects/scratch", "", Boss()).status, 200);  // unchanged
  GrantPlain({"ontology:payroll:write"});
  EXPECT_EQ(Api("POST", "/ontology/objects/scratch/rollback", R"({"target_version":1})", Plain()).status, 200);
}

}  // namespace
}  // namespace vantri::caldrin::server
