// Datasets through the real caldrin program: uploads with preview, profile
// and versions, owners and administrators, a copy of the demo warehouse, the
// lineage edges of datasets and actions, and a table of CSV files judged by
// Python's strict csv reader. sqlite3 reads what the program stored.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "testing/at_once.h"
#include "testing/program_process.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::caldrin::e2e {
namespace {

// Written into config.yaml by SetUp and by the second start in the kill test, so both processes of
// that test share one signing key.
constexpr const char* kKey = "e2e-signing-key-5c1e9a7b3d2f4068a1b7c3d9e5f2a8b4";

// status stays 0 when the request itself failed, and json stays null when the answer was not JSON.
// body keeps the raw text in either form, for the failure messages.
struct Answer {
  int status = 0;
  Json json;
  std::string body;
};

// The output of a command, or nothing when it failed to run.
std::optional<std::string> run(const std::string& cmd) {
  std::array<char, 4096> buf{};
  std::string out;
  // popen hands the line to a shell, so redirections and pipes work, and every argument that is
  // not a fixed word has to go through shellQuote first.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // A command that ran but exited non-zero counts as failed too, and its output is dropped. A
  // missing python3, for example, makes the shell exit with 127, which gives nullopt.
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// Wraps the text in single quotes, inside which a shell expands nothing. A quote in the text
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class DatasetE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // prepare writes config.yaml with the port it is handed, so the port is not fixed in the test.
    // The tests read the SQLite file under data, and DB_HOST and DB_PORT name an address where no
    // database server is expected.
    testing::ProgramLaunch l{
        .env = {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}},
        .prepare = [](const std::filesystem::path& work, int port) -> Status {
          std::ofstream(work / "config.yaml", std::ios::trunc)
              << "server:\n  port: " << port << "\nsecurity:\n  secret_key: \"" << kKey << "\"\n";
          return {};
        },
        .retry_lost_port = true};
    auto st = proc.Start(l);
    ASSERT_TRUE(st) << ErrorText(st.error());
    admin = SignIn("admin", "gnomz4");
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << proc.LogTail() << "\n";
  }

  // Takes the request by value because it appends the Authorization header; an empty auth sends
  // none. A failed connection records a test failure and returns an Answer with status 0, so
  // callers that assert on the status stop there.
  Answer Do(http::Request req, const std::string& auth) {
    if (!auth.empty()) req.headers.push_back({"Authorization", auth});
    auto res = client.Do(ctx::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : ErrorText(res.error()));
    if (!res) return {};
    Answer a{res->status, nullptr, res->body};
    // An answer that does not parse leaves json null instead of failing the test, since some
    // answers are judged by status alone.
    if (auto j = res->JSON()) a.json = *j;
    return a;
  }
  // Adds the /api/v1 prefix and sends JSON. A null body means no body and no Content-Type at all,
  // which is not the same as Json::object(), which would send an empty object.
  Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr,
              const std::string& auth = "") {
    http::Request req{.method = method, .url = proc.BaseURL() + "/api/v1" + path};
    if (!body.is_null()) {
      req.body = json::Write(body);
      req.headers.push_back({"Content-Type", "application/json"});
    }
    return Do(std::move(req), auth);
  }
  // Sends a multipart form with the CSV in the field called file. The name field is added just
  // when a name is given, so the default tests how the program names a dataset from its filename.
  Answer Upload(const std::string& filename, const std::string& data, const std::string& auth,
                const std::string& name = "") {
    http::Request req{.method = "POST", .url = proc.BaseURL() + "/api/v1/datasets/upload"};
    req.form.push_back({.name = "file", .value = data, .filename = filename, .content_type = "text/csv"});
    if (!name.empty()) req.form.push_back({.name = "name", .value = name});
    return Do(std::move(req), auth);
  }
  // Returns the complete header value, "Bearer " and the token, ready to pass as auth. After a
  // refused sign-in it returns an empty string, with which Do sends no Authorization header.
  std::string SignIn(const std::string& user, const std::string& password) {
    auto a = Call("POST", "/auth/login", Json{{"username", user}, {"password", password}});
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? "Bearer " + a.json["data"]["token"].get<std::string>() : std::string();
  }
  // Registers and signs in; the result is the user's authorization value, not her id. The password
  // follows from the name, so the kill test can sign in again after the restart.
  std::string Register(const std::string& user) {
    EXPECT_EQ(Call("POST", "/auth/register", Json{{"username", user}, {"password", user + "-pass-1"}}).status, 201);
    return SignIn(user, user + "-pass-1");
  }
  // Looks the source up by name, since its id is given by the program. Zero means it was not
  // listed; the failure is recorded here, and callers still assert on the value before using it.
  uint64_t DemoSourceID() {
    auto sources = Call("GET", "/datasources", nullptr, admin);
    for (const auto& s : sources.json["data"]["data_sources"])
      if (s["name"] == "caldrin_demo_warehouse") return s["id"];
    ADD_FAILURE() << "no demo data source: " << sources.body;
    return 0;
  }
  // sqlite3 on the program's own database file.
  std::string SQLite(const std::string& sql) {
    auto db = (proc.WorkDir() / "data" / "caldrin_platform.db").string();
    // -readonly keeps the check from changing the running program's database. Both arguments are
    // quoted because the SQL holds blanks, quotes and asterisks that the shell would otherwise act
    // on.
    auto out = run("sqlite3 -readonly " + shellQuote(db) + " " + shellQuote(sql) + " 2>&1");
    EXPECT_TRUE(out) << sql;
    // A failed sqlite3 call gives an empty string after the recorded failure, so the caller's
    // comparison fails as well instead of stopping the test.
    return out.value_or("");
  }

  testing::ProgramProcess proc{{.name = "caldrin-ds", .binary = CALDRIN_BINARY,
                                .listening_line = "Caldrin server listening", .lost_port_line = "Server failed"}};
  http::Client client;
  std::string admin;
};

TEST_F(DatasetE2E, UploadPreviewProfileVersionsAndOwners) {
  const std::string ann = Register("ann");
  const std::string bob = Register("bob");
  // The filename has a folder part and the Lima row has no amount. The checks below depend on
  // both: the first for the name, the second for the null count and the empty column.
  auto up = Upload("dir/sales.csv", "id,city,amount\n1,Oslo,10.5\n2,Lima,\n3,Oslo,7\n", ann);
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string id = up.json["data"]["id"];
  // The default name is the filename without folder and extension: dir/sales.csv gives sales,
  // while source_ref further down keeps sales.csv.
  EXPECT_EQ(up.json["data"]["name"], "sales");
  EXPECT_EQ(up.json["data"]["row_count"], 3);

  auto got = Call("GET", "/datasets/" + id, nullptr, ann);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json["data"]["source_ref"], (Json{{"filename", "sales.csv"}}));
  // The name of the dataset's row table, kept so that sqlite3 can read the stored rows directly
  // near the end of the test.
  const std::string table = got.json["data"]["table"];
  // Index 2 is amount. It counts as a number although one of its three cells is empty, so empty
  // cells do not turn a column into text.
  EXPECT_EQ(got.json["data"]["schema"][2]["type"], "number");

  auto preview = Call("GET", "/datasets/" + id + "/preview?limit=2", nullptr, ann);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.json["data"]["columns"], (Json{"id", "city", "amount"}));
  EXPECT_EQ(preview.json["data"]["rows"].size(), 2u);
  // limit=2 cuts the rows returned, but the total still counts all three.
  EXPECT_EQ(preview.json["data"]["total_row_count"], 3);

  auto profile = Call("GET", "/datasets/" + id + "/profile", nullptr, ann);
  ASSERT_EQ(profile.status, 200) << profile.body;
  // Column 1 is city, where Oslo occurs twice and Lima once, so Oslo leads the most frequent
  // values.
  EXPECT_EQ(profile.json["data"]["columns"][1]["top5"][0], (Json{{"value", "Oslo"}, {"count", 2}}));
  EXPECT_EQ(profile.json["data"]["columns"][2]["null_count"], 1);

  auto v1 = Call("POST", "/datasets/" + id + "/versions/publish", Json{{"changelog", "first"}}, ann);
  ASSERT_EQ(v1.status, 200) << v1.body;
  EXPECT_EQ(v1.json["data"]["version"], 1);
  // Built by hand because Call can send just JSON. A body that does not parse must not stop the
  // publishing: it still yields version 2.
  http::Request not_json{.method = "POST", .url = proc.BaseURL() + "/api/v1/datasets/" + id + "/versions/publish",
                         .body = "not json"};
  EXPECT_EQ(Do(not_json, ann).json["data"]["version"], 2);
  auto versions = Call("GET", "/datasets/" + id + "/versions", nullptr, ann);
  ASSERT_EQ(versions.json["data"]["versions"].size(), 2u);
  // Versions are listed newest first, so index 1 of the two is version 1 with its changelog.
  EXPECT_EQ(versions.json["data"]["versions"][1]["changelog"], "first");

  // Another user sees nothing of it; an administrator sees it.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"PUT", ""}, {"DELETE", ""}, {"POST", "/versions/publish"}, {"GET", "/versions"},
           {"GET", "/preview"}, {"GET", "/profile"}}) {
    auto a = Call(method, "/datasets/" + id + path, method == "PUT" ? Json{{"name", "mine"}} : Json(nullptr), bob);
    EXPECT_EQ(a.status, 404) << method << path << a.body;
    // bob gets the text for a dataset that does not exist, with the id he asked for, so the answer
    // does not tell him that somebody else owns it.
    EXPECT_EQ(a.json["error"], "数据集不存在: " + id) << method << path;
  }
  // bob has nothing at this point, so his total is 0 while ann's upload counts for her. His
  // registration further down would change that number.
  EXPECT_EQ(Call("GET", "/datasets", nullptr, bob).json["data"]["total"], 0);
  EXPECT_EQ(Call("GET", "/datasets", nullptr, ann).json["data"]["total"], 1);
  EXPECT_EQ(Call("GET", "/datasets/" + id, nullptr, admin).status, 200);
  // bob's PUT and DELETE above were refused, and this shows they also had no effect: the name is
  // not "mine".
  EXPECT_EQ(Call("GET", "/datasets/" + id, nullptr, ann).json["data"]["dataset"]["name"], "sales");

  // A body's owner is ignored: the acting user owns what she creates.
  auto reg = Call("POST", "/datasets",
                  Json{{"name", "reg"}, {"source_type", "pipeline_output"}, {"owner", "ann-id-forged"},
                       {"source_ref", {{"pipeline_id", "p1"}}}},
                  bob);
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_NE(reg.json["data"]["owner"], "ann-id-forged");
  // ann is the one to ask, since an administrator would see the dataset whoever owned it. Her 404
  // shows that the forged owner did not give it to her.
  EXPECT_EQ(Call("GET", "/datasets/" + reg.json["data"]["id"].get<std::string>(), nullptr, ann).status, 404);

  // sqlite3 reads the row table and the upload's edge from its file.
  EXPECT_EQ(SQLite("SELECT city, amount FROM " + table + " ORDER BY id"), "Oslo|10.5\nLima|\nOslo|7.0\n");
  EXPECT_EQ(SQLite("SELECT upstream_type, upstream_id, downstream_type FROM data_lineage WHERE downstream_id = '" +
                   up.json["data"]["rid"].get<std::string>() + "'"),
            "source|sales.csv|dataset\n");

  // Deleting archives the dataset: the record can still be read by its owner afterwards, with the
  // status changed.
  EXPECT_EQ(Call("DELETE", "/datasets/" + id, nullptr, ann).json["data"]["deleted"], true);
  EXPECT_EQ(Call("GET", "/datasets/" + id, nullptr, ann).json["data"]["dataset"]["status"], "archived");
}

// A rename and a new description sent at once: both stay.
TEST_F(DatasetE2E, RacingChangesKeepEachOthersFields) {
  const std::string ann = Register("ann");
  auto up = Upload("race.csv", "id\n1\n", ann);
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string path = "/datasets/" + up.json["data"]["id"].get<std::string>();
  int lost = 0;
  // A race shows itself by chance, so it is repeated. Each round writes values not used before,
  // which makes a lost write visible as the previous round's name or text.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "race_" + std::to_string(i), text = "text " + std::to_string(i);
    testing::AtOnce(2, [&](int k) {
      // The two callers send different fields of the same record. If a change stored the whole
      // record as it had read it, the later one would put back the other's old field.
      auto a = Call("PUT", path, k == 0 ? Json{{"name", name}} : Json{{"description", text}}, ann);
      EXPECT_EQ(a.status, 200) << a.body;
    });
    auto got = Call("GET", path, nullptr, ann);
    const Json& d = got.json["data"]["dataset"];
    // Losses are counted and judged once after the loop, so the result shows how often it happened
    // in the 40 rounds.
    if (d["name"] != name || d["description"] != text) ++lost;
  }
  EXPECT_EQ(lost, 0);
}

TEST_F(DatasetE2E, UploadSizeAndSpreadsheetRefusals) {
  const std::string ann = Register("ann");
  // Header line plus 32 MiB of x is two bytes too long; the resize cuts it to exactly 33,554,432
  // bytes, the largest upload accepted.
  std::string big = "a\n" + std::string(size_t{32} << 20, 'x');
  big.resize(size_t{32} << 20);
  auto at_limit = Upload("big.csv", big, ann);
  // Just the first 300 characters are printed, so a failure here cannot flood the output with a
  // huge body.
  EXPECT_EQ(at_limit.status, 200) << at_limit.body.substr(0, 300);
  // One byte over the limit must turn the 200 into a 400, which pins the limit as inclusive.
  big.push_back('x');
  auto over = Upload("big.csv", big, ann);
  EXPECT_EQ(over.status, 400) << over.body.substr(0, 300);
  EXPECT_EQ(over.json["error"], "上传文件超过大小上限（32MB）");
  auto xlsx = Upload("book.xlsx", "PK", ann);
  EXPECT_EQ(xlsx.status, 400);
  EXPECT_TRUE(xlsx.json["error"].get<std::string>().starts_with("暂不支持 XLSX/XLS 电子表格")) << xlsx.body;
  // A name sent in the form wins over the one derived from the file, which would have been x.
  EXPECT_EQ(Upload("x.csv", "a\n1\n", ann, "given").json["data"]["name"], "given");

  // JSON bodies: 2 MiB, not the default 1 MiB.
  const Json reg{{"name", "r"}, {"source_type", "pipeline_output"}, {"source_ref", {{"pipeline_id", "p"}}}};
  Json within = reg, beyond = reg;
  // 3 << 19 is 1,572,864 bytes, one and a half MiB: above 1 MiB and below 2 MiB, so a 200 shows
  // that the larger limit applies to this route.
  within["description"] = std::string(size_t{3} << 19, 'd');
  // The description alone is 2,097,153 bytes, one more than 2 MiB, so the body is over the limit
  // whatever the other fields add.
  beyond["description"] = std::string((size_t{2} << 20) + 1, 'd');
  EXPECT_EQ(Call("POST", "/datasets", within, ann).status, 200);
  EXPECT_EQ(Call("POST", "/datasets", beyond, ann).status, 413);

  // A valid form that lacks the file field, built by hand because Upload always adds one.
  http::Request none{.method = "POST", .url = proc.BaseURL() + "/api/v1/datasets/upload"};
  none.form.push_back({.name = "name", .value = "x"});
  EXPECT_EQ(Do(none, ann).json["error"], "缺少上传文件字段 file（multipart/form-data）");
}

TEST_F(DatasetE2E, DemoWarehouseCopyForAdministratorsOnly) {
  const uint64_t demo = DemoSourceID();
  ASSERT_NE(demo, 0u);
  // The same body is posted by the administrator and then by eve, so the two outcomes can differ
  // only through the caller. ds_id is sent as a string although the source's id is a number.
  const Json body{{"name", "customers"},
                  {"source_ref", {{"ds_id", std::to_string(demo)}, {"query", "SELECT * FROM customers"}}}};
  auto copy = Call("POST", "/datasets", body, admin);
  ASSERT_EQ(copy.status, 200) << copy.body;
  // Just "more than none" is checked, so the test does not depend on how many customers the demo
  // data holds.
  EXPECT_GT(copy.json["data"]["row_count"].get<int64_t>(), 0);
  const std::string rid = copy.json["data"]["rid"];
  // sqlite3 prints one line per edge, so the comparison also fails if the copy left a second edge.
  EXPECT_EQ(SQLite("SELECT upstream_type || ':' || upstream_id FROM data_lineage WHERE downstream_id = '" + rid + "'"),
            "datasource:" + std::to_string(demo) + "\n");

  const std::string eve = Register("eve");
  auto refused = Call("POST", "/datasets", body, eve);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.json["error"], "数据源 " + std::to_string(demo) +
                                       " 访问被拒绝：数据源表无归属字段（无 created_by），仅 admin 可访问");
  // A writing statement is refused before it reaches the warehouse.
  auto writes = Call("POST", "/datasets",
                     Json{{"name", "w"},
                          {"source_ref", {{"ds_id", std::to_string(demo)}, {"query", "DELETE FROM customers"}}}},
                     admin);
  EXPECT_EQ(writes.status, 422) << writes.body;
}

// An API key acts as its owner: the owner's datasets, the owner's role.
TEST_F(DatasetE2E, APIKeyCallersAreJudgedAsTheirOwners) {
  const uint64_t demo = DemoSourceID();
  ASSERT_NE(demo, 0u);
  const std::string ann = Register("ann");
  // Creates a key for the caller and returns it as an authorization value, used exactly like a
  // token in the calls below.
  auto key_of = [&](const std::string& auth) {
    auto k = Call("POST", "/api-keys", Json{{"name", "script"}}, auth);
    EXPECT_EQ(k.status, 201) << k.body;
    return "Bearer " + k.json["data"].value("api_key", "");
  };
  const std::string ann_key = key_of(ann), admin_key = key_of(admin);
  const Json copy{{"name", "c"}, {"source_ref", {{"ds_id", std::to_string(demo)}, {"query", "SELECT * FROM products"}}}};
  // The same copy with two keys: ann's is refused and the administrator's accepted, so the role of
  // the key's owner decides.
  EXPECT_EQ(Call("POST", "/datasets", copy, ann_key).status, 403);
  EXPECT_EQ(Call("POST", "/datasets", copy, admin_key).status, 200);
  auto up = Upload("k.csv", "a\n1\n", ann_key);
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string id = up.json["data"]["id"];
  // Uploaded with ann's key and read with her token: the dataset belongs to her and not to the
  // key, so her own list counts it too.
  EXPECT_EQ(Call("GET", "/datasets/" + id, nullptr, ann).status, 200);
  EXPECT_EQ(Call("GET", "/datasets", nullptr, ann).json["data"]["total"], 1);
  const std::string bob_key = key_of(Register("bob"));
  EXPECT_EQ(Call("GET", "/datasets/" + id, nullptr, bob_key).status, 404);
}

// A process killed during an upload leaves no dataset whose record and rows
// disagree, and the next start serves uploads again.
TEST_F(DatasetE2E, KilledDuringAnUploadRestartsConsistent) {
  const std::string ann = Register("ann");
  std::string csv = "id,name\n";
  // Rows run from 0,n0 to 399999,n399999, in all about 5.8 million bytes. That is enough work for
  // a kill to land in, yet well below the 32 MiB upload limit.
  for (int i = 0; i < 400000; ++i) csv += std::to_string(i) + ",n" + std::to_string(i) + "\n";
  // The thread reads ann and csv by reference, so it has to be joined while both still exist.
  std::jthread uploader([&] {
    // The connection is cut by the kill: no answer is expected.
    http::Request req{.method = "POST", .url = proc.BaseURL() + "/api/v1/datasets/upload"};
    req.headers.push_back({"Authorization", ann});
    req.form.push_back({.name = "file", .value = csv, .filename = "big.csv"});
    (void)client.Do(ctx::Background(), req);
  });
  // Gives the upload time to get under way. The checks below do not depend on where the kill
  // lands, because they compare records with rows and hold equally when nothing or everything was
  // stored.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  proc.Kill();
  uploader.join();
  // The same folder is started again, so the program meets the database as the kill left it.
  // config.yaml is written anew because the port may be another one.
  auto st = proc.Start({.env = {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}},
                        .prepare = [](const std::filesystem::path& work, int port) -> Status {
                          std::ofstream(work / "config.yaml", std::ios::trunc)
                              << "server:\n  port: " << port << "\nsecurity:\n  secret_key: \"" << kKey << "\"\n";
                          return {};
                        },
                        .retry_lost_port = true});
  ASSERT_TRUE(st) << ErrorText(st.error());
  const std::string again = SignIn("ann", "ann-pass-1");
  // No row table outlives an upload whose record was never written.
  EXPECT_EQ(SQLite("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'ds\\_%' ESCAPE '\\'"),
            SQLite("SELECT COUNT(*) FROM cd_datasets"));
  for (const auto& d : Call("GET", "/datasets", nullptr, again).json["data"]["datasets"]) {
    // One row is enough, since total_row_count is what counts: it must equal the row_count kept in
    // the record.
    auto p = Call("GET", "/datasets/" + d["id"].get<std::string>() + "/preview?limit=1", nullptr, again);
    EXPECT_EQ(p.json["data"]["total_row_count"], d["row_count"]) << p.body;
  }
  auto up = Upload("small.csv", "a\n1\n", again);
  EXPECT_EQ(up.status, 200) << up.body;
}

TEST_F(DatasetE2E, AnActionLeavesItsObjectToActionEdge) {
  auto types = Call("GET", "/ontology/objects", nullptr, admin);
  uint64_t type = 0;
  for (const auto& t : types.json["data"])
    if (t["object_type"]["name"] == "purchase_request") type = t["object_type"]["id"];
  ASSERT_NE(type, 0u);
  auto run = Call("POST", "/ontology/actions/create_purchase_request/execute",
                  Json{{"object_type_id", type}, {"idempotency_key", "e2e-lineage-1"},
                       {"params", {{"product_id", 1}, {"quantity", 3}}}},
                  admin);
  ASSERT_EQ(run.status, 200) << run.body;
  // The query selects all action edges without naming the run, which works because each test has
  // its own program and database and this one runs a single action.
  EXPECT_EQ(SQLite("SELECT upstream_type, upstream_id, downstream_type, downstream_id FROM data_lineage "
                   "WHERE downstream_type = 'action'"),
            "object|purchase_request|action|create_purchase_request\n");
}

// Python's csv module with strict quoting and leading blanks skipped reads
// the same files as ours: the same accepted and refused files, the same cells.
TEST_F(DatasetE2E, PythonStrictCSVReaderAgreesOnATableOfFiles) {
  // The check needs python3 on the machine; without it the test is skipped rather than failed.
  if (!run("python3 -c 'import csv'")) GTEST_SKIP() << "python3 is not available";
  const std::string ann = Register("ann");
  // The first eight files are valid, including quoted commas, quotes and line breaks, blank lines,
  // short rows and leading blanks. The last four break strict quoting: text or a blank after a
  // closing quote, and a quoted cell that is never closed.
  const std::vector<std::string> files = {
      "a,b\nx,y\n",
      "a,b\r\nx,\"y,z\"\r\n",
      "a,b\n\"say \"\"hi\"\"\",w\n",
      "a,b\n\"two\nlines\",w\n",
      "a,b\n\n\nx,y\n\n",
      "a, b\n x,  y\n",
      "a,b,c\nx\nx,y,z\n",
      "a,b\n \"q,r\",s\n",
      "a,b\nx,\"y\"z\n",
      "a,b\nx,\"y\" \n",
      "a,b\nx,\"open\n",
      "a\n\"x\"\"\n",
  };
  // newline='' hands line breaks to the reader unchanged, and "if r" drops the empty lists that
  // blank lines produce. One verdict is written per file, in input order, so index i below belongs
  // to files[i].
  const std::string script =
      "import csv, io, json, sys\n"
      "out = []\n"
      "for text in json.load(sys.stdin):\n"
      "    try:\n"
      "        rows = [r for r in csv.reader(io.StringIO(text, newline=''), strict=True, skipinitialspace=True) if r]\n"
      "        out.append({'ok': True, 'rows': rows})\n"
      "    except csv.Error:\n"
      "        out.append({'ok': False})\n"
      "print(json.dumps(out))\n";
  auto dir = proc.WorkDir();
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // on disk before python3 reads them.
  std::ofstream(dir / "judge.py") << script;
  std::ofstream(dir / "files.json") << json::Write(Json(files));
  auto judged = run("python3 " + shellQuote((dir / "judge.py").string()) + " < " +
                    shellQuote((dir / "files.json").string()));
  ASSERT_TRUE(judged);
  auto verdicts = json::Parse(*judged);
  ASSERT_TRUE(verdicts) << *judged;
  ASSERT_EQ(verdicts->size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const Json& v = (*verdicts)[i];
    auto up = Upload("f" + std::to_string(i) + ".csv", files[i], ann);
    // Accepting or refusing has to match first. ASSERT is used because the code below reads cells,
    // which a refused file does not have.
    ASSERT_EQ(up.status == 200, v["ok"].get<bool>()) << json::Write(Json(files[i])) << " " << up.body;
    if (!v["ok"]) {
      EXPECT_TRUE(up.json["error"].get<std::string>().starts_with("CSV 解析失败: ")) << up.body;
      continue;
    }
    auto p = Call("GET", "/datasets/" + up.json["data"]["id"].get<std::string>() + "/preview", nullptr, ann);
    ASSERT_EQ(p.status, 200) << p.body;
    const Json& rows = v["rows"];
    EXPECT_EQ(p.json["data"]["columns"], rows[0]) << files[i];
    const Json& ours = p.json["data"]["rows"];
    // rows[0] is the header, hence the minus one. A file with just a header may come back with
    // null rows, which counts as none.
    ASSERT_EQ(ours.is_null() ? 0 : ours.size(), rows.size() - 1) << files[i];
    for (size_t r = 1; r < rows.size(); ++r) {
      // The header sets the width. In the file "a,b,c / x / x,y,z" Python's first data row has one
      // cell, so b and c are compared with empty strings.
      for (size_t c = 0; c < rows[0].size(); ++c) {
        std::string theirs = c < rows[r].size() ? rows[r][c].get<std::string>() : "";
        const Json& cell = ours[r - 1][c];
        // An empty cell may be stored as null; it counts as equal to Python's empty string.
        EXPECT_EQ(cell.is_null() ? std::string() : cell.get<std::string>(), theirs) << files[i] << " row " << r;
      }
    }
  }
}

}  // namespace
}  // namespace vantri::caldrin::e2e
