/*
 * Tests the JSON forms of data sources and query results, and how request bodies and stored
 * settings are read. Written records are compared as whole JSON texts, which covers key order,
 * values and left-out keys at once. Reading is tested along two paths: ParseJSONConfig, which
 * updates an existing record, and Bind, which fills a new one and turns a failure into its detail
 * text.
 */
#include "platform/domain/datasource.h"

#include <gtest/gtest.h>

#include "platform/domain/bind_testing.h"
#include "platform/domain/query.h"

namespace vantri::domain {
namespace {

using testing::Bind;

TEST(DomainDataSource, ConnectionConfigAlwaysWrittenAndOmittedKeys) {
  ConnectionConfigSchema c;
  c.Host = "local";
  c.Database = "./data/demo.db";
  c.Active = true;
  EXPECT_EQ(json::Write(ToJson(c)),
            R"({"host":"local","port":0,"user":"","password":"","database":"./data/demo.db",)"
            R"("description":"","active":true})");

  // Every text field is filled, so the keys that were left out above now appear, while active
  // shows that a plain key is written even when false.
  ConnectionConfigSchema all{.Host = "h",
                             .Port = 5432,
                             .User = "u",
                             .Password = "****",
                             .Database = "d",
                             .Description = "x",
                             .Active = false,
                             .Schema = "s",
                             .ServiceName = "sn",
                             .Account = "ac",
                             .Warehouse = "w",
                             .Role = "r",
                             .HTTPPath = "/p",
                             .Catalog = "c"};
  std::string text = json::Write(ToJson(all));
  EXPECT_EQ(text,
            R"({"host":"h","port":5432,"user":"u","password":"****","database":"d","description":"x",)"
            R"("active":false,"schema":"s","service_name":"sn","account":"ac","warehouse":"w","role":"r",)"
            R"("http_path":"/p","catalog":"c"})");

  // The stored form reads back as it was written.
  ConnectionConfigSchema back;
  // Writing the record again and comparing texts checks all the listed fields without an equality
  // operator on the struct.
  ASSERT_TRUE(FromJson(Json::parse(text), back));
  EXPECT_EQ(json::Write(ToJson(back)), text);
}

TEST(DomainDataSource, ParseJSONConfigFillsOnlyWhatTheTextHolds) {
  ConnectionConfigSchema before;
  before.Host = "old";
  before.Port = 1;
  before.User = "u";
  before.Password = "p";
  before.Active = true;
  struct Case {
    std::string text;
    bool ok;
    ConnectionConfigSchema want;
  };
  // The expected result of the host and port case: user, password and active must survive from
  // before.
  ConnectionConfigSchema moved = before;
  moved.Host = "db.local";
  moved.Port = 5432;
  for (const Case& tc : {
           Case{"", true, before},
           Case{R"({})", true, before},
           Case{R"({"host":"db.local","port":5432,"unknown":[1,2]})", true, moved},
           Case{"not json", false, before},
           Case{"null", true, before},
           Case{R"({"host":"h2","port":"five"})", false, before},
           Case{R"([1])", false, before},
       }) {
    SCOPED_TRACE(tc.text);
    // Each case starts from its own copy, so one result cannot carry over into the next.
    ConnectionConfigSchema c = before;
    auto st = ParseJSONConfig(tc.text, c);
    EXPECT_EQ(bool(st), tc.ok);
    // Runs for failing cases too. In the "five" case host is read before port fails, yet "h2" must
    // not show up, because the fields are collected in a separate record first.
    EXPECT_EQ(json::Write(ToJson(c)), json::Write(ToJson(tc.want)));
  }
}

TEST(DomainDataSource, RequestBinding) {
  DataSourceCreate c;
  ASSERT_EQ(Bind(R"({"name":"n","type":"SQLITE","connection_config":{"database":"a.db","port":1,"active":true}})", c),
            "ok");
  EXPECT_EQ(c.Name, "n");
  EXPECT_EQ(c.Type, "SQLITE");
  EXPECT_EQ(c.ConnectionConfig.Database, "a.db");
  EXPECT_EQ(c.ConnectionConfig.Port, 1);
  EXPECT_TRUE(c.ConnectionConfig.Active);

  // The empty body binds although it has no name: that rule sits in ValidateDataSourceBase, which
  // Bind does not call. The value 1e30 parses as a floating-point number, so it is refused as an
  // integer and shown as 1e+30.
  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {R"({})", "ok"},
      {R"({"name":"n","connection_config":null})", "ok"},
      {R"({"connection_config":"host=x"})", "connection_config: expected an object, got string"},
      {R"({"connection_config":{"port":"5432"}})", "connection_config.port: expected an integer, got string"},
      {R"({"connection_config":{"port":1e30}})", "connection_config.port: expected an integer, got 1e+30"},
      {R"({"connection_config":{"active":"yes"}})", "connection_config.active: expected a boolean, got string"},
      {R"({"type":1})", "type: expected a string, got 1"},
  };
  for (const auto& k : cases) {
    DataSourceUpdate u;
    EXPECT_EQ(Bind(k.body, u), k.want) << k.body;
  }
}

TEST(DomainDataSource, SchemaTimesOmittedWhenAbsent) {
  DataSourceSchema s;
  s.ID = 3;
  s.Name = "n";
  s.Type = "MYSQL";
  EXPECT_EQ(json::Write(ToJson(s)),
            R"({"id":3,"name":"n","type":"MYSQL","connection_config":{"host":"","port":0,"user":"",)"
            R"("password":"","database":"","description":"","active":false}})");
  // Whole seconds are written without a fraction, and .25 keeps just its two digits.
  s.CreatedAt = *text::ParseRFC3339("2024-01-02T03:04:05Z");
  s.UpdatedAt = *text::ParseRFC3339("2024-01-02T03:04:06.25Z");
  Json j = ToJson(s);
  EXPECT_EQ(j["created_at"], "2024-01-02T03:04:05Z");
  EXPECT_EQ(j["updated_at"], "2024-01-02T03:04:06.25Z");
}

TEST(DomainQuery, RowsAndEditedFields) {
  // Rows is left unset here, which gives null; a present but empty list would give [].
  QueryResult none;
  none.Columns = {"id"};
  EXPECT_EQ(json::Write(ToJson(none)), R"({"columns":["id"],"rows":null})");

  // The nullptr cell becomes a JSON null inside its row, so the row still has one value per
  // column.
  QueryResult r{.Columns = {"id", "name"},
                .Rows = std::vector<std::vector<Json>>{{"1", nullptr}, {"2", "b"}},
                .EditedFields = {"name"}};
  EXPECT_EQ(json::Write(ToJson(r)),
            R"({"columns":["id","name"],"rows":[["1",null],["2","b"]],"edited_fields":["name"]})");
}

}  // namespace
}  // namespace vantri::domain
