// The real caldrin program answering ontology SQL over its demo warehouse:
// the physical SQL and arguments of a translation, run by the sqlite3
// program with the arguments bound, give exactly the rows of the execution,
// for the administrator and under a row policy; a user without an object's
// read permission is refused; macros of a code repository expand in
// execution only, and the repository's files keep their versions.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "testing/program_process.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::caldrin::e2e {
namespace {

using namespace std::chrono_literals;

// Checks ontology SQL by reaching the same rows in two ways: the server executes a statement, and
// sqlite3 runs the server's own translation of it against the warehouse file. Both results are
// reduced to rows of text cells, so differences in value types do not matter while order and
// content do. Each test has its own server process, and what users may see is decided by the token
// sent with each call. Starting is kept apart from the fixture's setup because one test stops the
// server, writes rights into its database and starts it again, after which everyone signs in anew.
constexpr const char* kKey = "e2e-signing-key-8d4b2f6a1c9e3d7b5a0f2c4e6b8d1a3f";

// A cell as text: what execute answers for every value.
std::string cellText(const Json& v) {
  // NULL gets a mark of its own, so it does not compare equal to an empty string.
  if (v.is_null()) return "~";
  if (v.is_string()) return v.get<std::string>();
  // dump would write a float 199 as "199.0", while the tests expect a price to read "199".
  if (v.is_number_float()) return text::FormatFloat(v.get<double>());
  return v.dump();
}

// The rows the sqlite3 program reads for the statement, each "?" bound to
// the next text argument, cells as text.
std::vector<std::vector<std::string>> Sqlite3Rows(const std::filesystem::path& file, const std::string& sql,
                                                  const Json& args) {
  // JSON mode keeps NULL, numbers and text apart for cellText; parameter init creates the table
  // that the bindings below are stored in.
  std::string script = ".mode json\n.parameter init\n";
  // The array check lets a null Json stand for a statement without arguments.
  for (size_t i = 0; args.is_array() && i < args.size(); ++i) {
    std::string v;
    for (char c : args[i].get<std::string>()) {
      if (c == '\'') v += "''";
      else if (c == '\\' || c == '"') v += std::string("\\") + c;
      else v += c;
    }
    // SQLite numbers plain "?" marks from 1 in order, so args[0] belongs to ?1. The single quotes
    // keep an argument such as 2 a text, not a number.
    script += ".parameter set ?" + std::to_string(i + 1) + " \"'" + v + "'\"\n";
  }
  script += sql + ";\n";
  const auto path = file.parent_path() / "bound.sql";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before sqlite3 reads it. Each call overwrites the previous script.
  std::ofstream(path, std::ios::trunc) << script;
  // Opened read-only, so the check cannot change the warehouse, and with up to 10 s of patience
  // for a lock the server may hold. Error text is merged into the output, where it fails to parse
  // as JSON and appears in the failure message. The paths must not contain a single quote.
  const std::string cmd = "sqlite3 -readonly -cmd '.timeout 10000' '" + file.string() + "' < '" + path.string() + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  std::vector<std::vector<std::string>> rows;
  // In JSON mode sqlite3 prints nothing at all for an empty result, so blank output means no rows,
  // not an error.
  if (text::TrimSpace(out).empty()) return rows;
  auto j = json::Parse(out);
  EXPECT_TRUE(j && j->is_array()) << out;
  if (!j || !j->is_array()) return rows;
  for (const auto& obj : *j) {
    std::vector<std::string> row;
    // The names are dropped and cells are later compared by position. This relies on the members
    // standing in the statement's column order and on the columns having distinct names.
    for (const auto& [k, v] : obj.items()) row.push_back(cellText(v));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Brings an execution's answer into the same shape as Sqlite3Rows. Its rows are arrays already in
// column order; a rows member that is not an array counts as no rows.
std::vector<std::vector<std::string>> answerRows(const Json& data) {
  std::vector<std::vector<std::string>> rows;
  if (!data["rows"].is_array()) return rows;
  for (const auto& r : data["rows"]) {
    std::vector<std::string> row;
    for (const auto& v : r) row.push_back(cellText(v));
    rows.push_back(std::move(row));
  }
  return rows;
}

class CaldrinQueryE2E : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << proc.LogTail() << "\n";
  }
  // Also called from a test body after the program was stopped, so it renews the administrator's
  // token along with the process.
  void Start() {
    auto st = proc.Start(SQLiteLaunch(kKey));
    ASSERT_TRUE(st) << ErrorText(st.error());
    admin = SignIn("admin", "gnomz4");
  }

  // An empty auth is passed on as it is, which suits registration, where nobody is signed in yet.
  Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr,
              const std::string& auth = "") {
    return e2e::Call(client, proc.BaseURL(), method, path, body, auth);
  }
  std::string SignIn(const std::string& user, const std::string& password) {
    return e2e::SignIn(client, proc.BaseURL(), user, password);
  }
  Answer Translate(const std::string& sql, const std::string& who) {
    return Call("POST", "/ontology/sql/translate", Json{{"sql", sql}}, who);
  }
  // The limit of 0 sent by default leaves the choice to the server, which reports limit_mode
  // "defaulted" for a statement without a LIMIT of its own.
  Answer Execute(const std::string& sql, const std::string& who, int limit = 0) {
    return Call("POST", "/ontology/sql/execute", Json{{"sql", sql}, {"limit", limit}}, who);
  }
  // The translation run by sqlite3 gives the rows of the execution; the
  // execution's answer.
  Json SameRows(const std::string& sql, const std::string& who) {
    // Meant for statements that this user may run, since both calls are expected to answer 200.
    // Rows are compared in order, so a statement with several rows needs an ORDER BY to give a
    // stable result.
    auto t = Translate(sql, who);
    EXPECT_EQ(t.status, 200) << t.body;
    auto e = Execute(sql, who);
    EXPECT_EQ(e.status, 200) << e.body;
    const std::string physical = t.json["data"]["physical_sql"].get<std::string>();
    EXPECT_EQ(Sqlite3Rows(Warehouse(), physical, t.json["data"]["args"]), answerRows(e.json["data"]))
        << physical << "\n" << e.body;
    EXPECT_EQ(e.json["data"]["row_count"], e.json["data"]["rows"].size());
    return e.json["data"];
  }
  // Answers 0 after recording a failure if the demo source is not listed.
  uint64_t DemoSourceID() {
    auto sources = Call("GET", "/datasources", nullptr, admin);
    for (const auto& s : sources.json["data"]["data_sources"])
      if (s["name"] == "caldrin_demo_warehouse") return s["id"];
    ADD_FAILURE() << "no demo data source: " << sources.body;
    return 0;
  }
  // Both paths depend only on the work directory, so the platform file can also be opened while
  // the program is stopped.
  std::filesystem::path Warehouse() const { return proc.WorkDir() / "data" / "caldrin_demo.db"; }
  std::filesystem::path Platform() const { return proc.WorkDir() / "data" / "caldrin_platform.db"; }

  // A signed-up user's id.
  std::string Register(const std::string& name) {
    // The password follows from the name: rita gets rita-pass-1, which the tests later write out
    // when they sign in again. The id comes from /me and is empty if that answer lacks it, so
    // callers check it.
    auto r = Call("POST", "/auth/register", Json{{"username", name}, {"password", name + "-pass-1"}});
    EXPECT_EQ(r.status, 201) << r.body;
    auto me = Call("GET", "/me", nullptr, SignIn(name, name + "-pass-1"));
    return me.json["data"].value("user_id", std::string());
  }

  http::Client client{http::ClientOptions{.timeout = 60s, .connect_timeout = 5s}};
  testing::ProgramProcess proc{CaldrinProgram()};
  std::string admin;
};

TEST_F(CaldrinQueryE2E, TheAdministratorsTranslationRunsAsItsExecution) {
  // The literal with a doubled quote and "--" must survive as one value through translation,
  // binding and the script for sqlite3. It matches no region, so the status condition alone
  // decides the three rows.
  const Json joined = SameRows(
      "SELECT c.name, o.order_id, o.amount, o.status FROM customer c JOIN order o ON c.customer_id = o.customer_id "
      "WHERE o.status = 'shipped' AND c.region <> 'it''s -- not a comment' ORDER BY o.order_id",
      admin);
  EXPECT_EQ(joined["columns"], Json::array({"name", "order_id", "amount", "status"}));
  EXPECT_EQ(joined["rows"].size(), 3u);
  // objects lists the names used in the statement, base_tables the physical tables behind them.
  EXPECT_EQ(joined["meta"]["objects"], Json::array({"customer", "order"}));
  EXPECT_EQ(joined["meta"]["base_tables"], Json::array({"customers", "orders"}));
  EXPECT_EQ(joined["meta"]["limit_mode"], "defaulted");
  EXPECT_EQ(joined["meta"]["rls_injected"], true);

  auto t = Translate("SELECT name FROM customer WHERE region = '华东' LIMIT 99999", admin);
  ASSERT_EQ(t.status, 200) << t.body;
  // The literal moved into args and left a "?" behind, customer became customers, and the limit of
  // 99999 was cut to 5000.
  EXPECT_EQ(t.json["data"]["physical_sql"], "SELECT name FROM customers WHERE region = ? LIMIT 5000");
  EXPECT_EQ(t.json["data"]["args"], Json::array({"华东"}));
  EXPECT_EQ(t.json["data"]["meta"]["limit_mode"], "clamped");

  // A type of our own whose properties map to other columns.
  auto type = Call("POST", "/ontology/objects",
                   Json{{"name", "catalog_item"},
                        {"display_name", "Catalog item"},
                        {"data_source_id", DemoSourceID()},
                        {"base_table", "products"},
                        {"pk_column", "product_id"},
                        {"properties",
                         {{{"name", "sku"}, {"data_type", "number"}, {"mapped_column", "product_id"},
                           {"is_primary_key", true}, {"ordinal", 1}},
                          {{"name", "title"}, {"data_type", "text"}, {"mapped_column", "name"}, {"ordinal", 2}},
                          {{"name", "price"}, {"data_type", "number"}, {"mapped_column", "price"}, {"ordinal", 3}}}}},
                   admin);
  ASSERT_EQ(type.status, 201) << type.body;
  const Json items = SameRows("SELECT sku, title, price FROM catalog_item WHERE price > 100 ORDER BY price", admin);
  // The answer carries the property names, not the mapped columns product_id and name.
  EXPECT_EQ(items["columns"], Json::array({"sku", "title", "price"}));
  EXPECT_EQ(answerRows(items), (std::vector<std::vector<std::string>>{{"2", "蓝牙耳机", "199"}, {"3", "办公椅", "499"}}));

  // One statement for each kind of refusal: a second statement after a semicolon, a function
  // outside the allowed list, and a table that is no ontology object.
  for (const auto& [sql, detail] : std::vector<std::pair<std::string, std::string>>{
           {"SELECT * FROM order; DROP TABLE orders", "仅允许单条 SELECT 语句（检测到多语句或残留分号）"},
           {"SELECT load_extension('x') FROM order", "不支持的函数 \"load_extension\"（Ontology SQL 仅允许白名单函数）"},
           {"SELECT name FROM users", "标识符 \"users\" 无法解析为本体对象（支持 对象 api_name / object_ 前缀对象名 / 对象物理表名）"}}) {
    auto refused = Execute(sql, admin);
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(refused.json["error"], detail) << sql;
  }
  // Reads the file directly: all five orders are still there after the refused DROP.
  EXPECT_EQ(Sqlite3Rows(Warehouse(), "SELECT COUNT(*) AS n FROM orders", Json()),
            (std::vector<std::vector<std::string>>{{"5"}}));
}

// Users and their rights are written while the program is stopped: the
// program has no role routes.
TEST_F(CaldrinQueryE2E, ReadPermissionAndARowPolicyDecideForUsers) {
  // rita gets no role, otto a role that may read, and paula the same rights plus a row policy, so
  // differences in their answers come from those rights alone.
  const std::string rita = Register("rita"), otto = Register("otto"), paula = Register("paula");
  ASSERT_FALSE(rita.empty() || otto.empty() || paula.empty());
  ASSERT_EQ(proc.Terminate(), 0) << proc.LogTail();
  {
    // The handle lives in its own block, so it is closed before the server opens the file again.
    auto platform = db::Database::Open("sqlite://" + Platform().string());
    ASSERT_TRUE(platform);
    const ctx::Context bg = ctx::Background();
    for (const auto& [role, user] : std::vector<std::pair<std::string, std::string>>{{"e2e_readers", otto},
                                                                                   {"e2e_shipped", paula}}) {
      ASSERT_TRUE(platform->Exec(bg, "INSERT INTO roles (role_name) VALUES (?)", {role}));
      // The role's id is looked up by name, so the role must be inserted first; otherwise the
      // SELECT finds nothing and no link is written.
      ASSERT_TRUE(platform->Exec(bg, "INSERT INTO user_roles (user_id, role_id) SELECT ?, id FROM roles WHERE role_name = ?",
                                 {user, role}));
      for (const char* perm : {"ontology:order:read", "ontology:customer:read"})
        ASSERT_TRUE(platform->Exec(bg,
                                   "INSERT INTO role_permissions (role_id, permission_type, resource_name, created_at, "
                                   "updated_at) SELECT id, 'TABLE_ACCESS', ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP FROM "
                                   "roles WHERE role_name = ?",
                                   {std::string(perm), role}));
    }
    // The doubled quotes store the rule as status = 'shipped'. The policy names the physical table
    // orders, whereas the permissions above name the object order.
    ASSERT_TRUE(platform->Exec(bg, "INSERT INTO row_level_security_policies (policy_name, target_table, policy_type, "
                                   "policy_rule, created_at, updated_at) VALUES ('e2e_shipped_only', 'orders', 'filter', "
                                   "'status = ''shipped''', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)"));
    // The two names pick one role and one policy out of the cross join. Without this link the
    // policy would not be tied to paula's role.
    ASSERT_TRUE(platform->Exec(bg, "INSERT INTO role_rls_policies (role_id, row_level_security_policy_id) SELECT r.id, "
                                   "p.id FROM roles r, row_level_security_policies p WHERE r.role_name = 'e2e_shipped' "
                                   "AND p.policy_name = 'e2e_shipped_only'"));
  }
  Start();
  const std::string rita_token = SignIn("rita", "rita-pass-1");
  const std::string otto_token = SignIn("otto", "otto-pass-1");
  const std::string paula_token = SignIn("paula", "paula-pass-1");
  const std::string sql = "SELECT order_id, status, amount FROM order ORDER BY order_id";

  for (const auto& call : {Translate(sql, rita_token), Execute(sql, rita_token)}) {
    EXPECT_EQ(call.status, 403) << call.body;
    EXPECT_EQ(call.json["code"], "AUTHZ_ERROR");
  }
  EXPECT_EQ(Execute(sql, rita_token).json["error"], "无对象读取权限（ontology:order:read）");
  // This statement reads no object, so it needs no read permission and even rita gets an answer.
  auto anyone = Execute("SELECT 1 AS one", rita_token);
  ASSERT_EQ(anyone.status, 200) << anyone.body;
  EXPECT_EQ(answerRows(anyone.json["data"]), (std::vector<std::vector<std::string>>{{"1"}}));

  const Json all = SameRows(sql, otto_token);
  EXPECT_EQ(all["rows"].size(), 5u);
  // The note says that column-level injection was skipped because the user has no column
  // permissions configured.
  EXPECT_EQ(all["meta"]["security_note"], "CLS 跳过注入（用户未配置列级权限，无列限制）");

  // The policy's filter is in the statement that sqlite3 runs, too.
  const Json shipped = SameRows(sql, paula_token);
  EXPECT_EQ(shipped["rows"].size(), 3u);
  for (const auto& r : shipped["rows"]) EXPECT_EQ(r[1], "shipped");
  // The statement itself never mentions "shipped", so finding it here shows that the policy's rule
  // was written into the physical SQL.
  EXPECT_NE(Translate(sql, paula_token).json["data"]["physical_sql"].get<std::string>().find("shipped"),
            std::string::npos);
  // The policy exists by now but does not narrow what the administrator sees.
  EXPECT_EQ(SameRows(sql, admin)["rows"].size(), 5u);
}

TEST_F(CaldrinQueryE2E, MacrosOfACodeRepositoryExpandInExecutionOnly) {
  auto repo = Call("POST", "/coderepo/repos", Json{{"name", "analyst_macros"}, {"repo_type", "macro"}}, admin);
  ASSERT_EQ(repo.status, 200) << repo.body;
  const std::string repo_id = repo.json["data"]["id"];
  // The file's path is the name the macro is called by, and its content is the text put in its
  // place.
  auto file = Call("POST", "/coderepo/repos/" + repo_id + "/files",
                   Json{{"path", "shipped"}, {"content", "status = 'shipped'"}}, admin);
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.json["data"]["language"], "sql");
  EXPECT_EQ(file.json["data"]["version"], 1);
  const std::string file_id = file.json["data"]["id"];

  const std::string sql = "SELECT order_id FROM order WHERE {{ macro:shipped }} ORDER BY order_id";
  auto preview = Translate(sql, admin);
  // Translation leaves the reference unexpanded, so the first brace is refused as an unsupported
  // character.
  EXPECT_EQ(preview.status, 422) << preview.body;
  EXPECT_EQ(preview.json["error"], "SQL 含不支持字符 \"{\"");
  auto run = Execute(sql, admin);
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(answerRows(run.json["data"]), (std::vector<std::vector<std::string>>{{"1"}, {"3"}, {"5"}}));
  auto resolved = Call("POST", "/coderepo/macros/resolve", Json{{"sql", sql}}, admin);
  EXPECT_EQ(resolved.json["data"]["sql"], "SELECT order_id FROM order WHERE status = 'shipped' ORDER BY order_id");

  // Another user reads and expands, but changes nothing of the repository.
  Call("POST", "/auth/register", Json{{"username", "mia"}, {"password", "mia-pass-1"}});
  const std::string mia = SignIn("mia", "mia-pass-1");
  EXPECT_EQ(Call("GET", "/coderepo/files/" + file_id, nullptr, mia).status, 200);
  // Each entry is a writing route with a body for it; all must refuse a user who may read the same
  // file.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, Json>>{
           {"PUT", "/coderepo/files/" + file_id, Json{{"content", "1 = 1"}}},
           {"DELETE", "/coderepo/files/" + file_id, nullptr},
           {"POST", "/coderepo/repos/" + repo_id + "/files", Json{{"path", "more"}}},
           {"PUT", "/coderepo/repos/" + repo_id, Json{{"repo_type", "snippet"}}},
           {"DELETE", "/coderepo/repos/" + repo_id, nullptr}}) {
    auto refused = Call(method, path, body, mia);
    EXPECT_EQ(refused.status, 403) << method << " " << path << " " << refused.body;
    EXPECT_EQ(refused.json["error"], "需要 admin 权限");
  }

  // Two content changes: version 3, the earlier versions newest first.
  ASSERT_EQ(Call("PUT", "/coderepo/files/" + file_id, Json{{"content", "status = 'pending'"}}, admin).status, 200);
  // A null language leaves the stored one in place, while the new content raises the version.
  auto third = Call("PUT", "/coderepo/files/" + file_id, Json{{"content", "status <> 'shipped'"}, {"language", nullptr}},
                    admin);
  ASSERT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(third.json["data"]["version"], 3);
  EXPECT_EQ(third.json["data"]["language"], "sql");
  // Null content is no change, so the version stays at 3.
  auto same = Call("PUT", "/coderepo/files/" + file_id, Json{{"content", nullptr}}, admin);
  EXPECT_EQ(same.json["data"]["version"], 3) << same.body;
  auto revs = Call("GET", "/coderepo/files/" + file_id + "/revisions", nullptr, mia);
  ASSERT_EQ(revs.status, 200) << revs.body;
  // Revisions hold only replaced contents: with version 3 current, versions 1 and 2 are listed.
  EXPECT_EQ(revs.json["data"]["total"], 2);
  EXPECT_EQ(revs.json["data"]["revisions"][0]["version"], 2);
  EXPECT_EQ(revs.json["data"]["revisions"][0]["content"], "status = 'pending'");
  EXPECT_EQ(revs.json["data"]["revisions"][1]["version"], 1);
  EXPECT_EQ(revs.json["data"]["revisions"][1]["content"], "status = 'shipped'");
  // The same statement now expands to status <> 'shipped' and gives orders 2 and 4, the complement
  // of 1, 3 and 5 above, so the macro's current content is what counts.
  auto now = Execute(sql, admin);
  EXPECT_EQ(answerRows(now.json["data"]), (std::vector<std::vector<std::string>>{{"2"}, {"4"}})) << now.body;

  auto listed = Call("GET", "/coderepo/repos/" + repo_id, nullptr, mia);
  EXPECT_EQ(listed.json["data"]["repo"]["name"], "analyst_macros");
  EXPECT_EQ(listed.json["data"]["files"].size(), 1u);
  // A macro repository no more: the reference stays as written.
  ASSERT_EQ(Call("DELETE", "/coderepo/repos/" + repo_id, nullptr, admin).status, 200);
  auto gone = Execute(sql, admin);
  EXPECT_EQ(gone.status, 422) << gone.body;
  // The file went with its repository.
  EXPECT_EQ(Call("GET", "/coderepo/files/" + file_id, nullptr, admin).status, 404);
}


// A property a marking hides reaches no one through ontology SQL, in
// whatever form the statement reads it.
TEST_F(CaldrinQueryE2E, AMarkedPropertyIsReadInNoFormOfStatement) {
  auto made = Call("POST", "/markings", Json{{"name", "PII"}, {"category", "privacy"}}, admin);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string marking = made.json["data"]["id"];
  // The binding names the property alone, without its object type. It has to exist before the
  // statements below are tried.
  ASSERT_EQ(Call("POST", "/markings/" + marking + "/bindings",
                 Json{{"target_type", "property"}, {"target_id", "credit_score"}}, admin).status,
            201);
  // The forms cover more than selected columns: stars, aliases, subqueries, aggregates and
  // expressions, and also filters and sorting, where the value is not returned but shows in which
  // rows come back or in their order.
  for (const std::string sql : {
           "SELECT credit_score FROM customer",
           "SELECT customer_id, \"credit_score\" FROM customer",
           "SELECT c.credit_score FROM customer c",
           "SELECT `credit_score` FROM customers",
           "SELECT max(credit_score) AS m FROM customer",
           "SELECT * FROM customer",
           "SELECT c.* FROM customer c",
           "SELECT customer_id FROM customer WHERE credit_score > 700",
           "SELECT customer_id FROM customer ORDER BY credit_score DESC",
           "SELECT x.s FROM (SELECT credit_score AS s FROM customer) x",
           "SELECT a.customer_id, b.credit_score FROM customer a JOIN customer b ON a.customer_id = b.customer_id",
           "SELECT customer_id, credit_score + 0 AS s FROM customer",
           "SELECT group_concat(credit_score) AS s FROM customer",
           "SELECT CASE WHEN credit_score > 700 THEN 1 ELSE 0 END AS hi FROM customer",
           "SELECT c.customer_id FROM customer c WHERE EXISTS (SELECT 1 FROM customer d WHERE d.credit_score > 700 AND d.customer_id = c.customer_id)",
       }) {
    // Adds the statement to any failure message, since all of them share one check.
    SCOPED_TRACE(sql);
    // Run as the administrator, so the marking holds even for the role that created it.
    auto a = Execute(sql, admin);
    EXPECT_EQ(a.status, 403) << a.body;
  }
  // Other properties stay readable.
  EXPECT_EQ(Execute("SELECT customer_id, name FROM customer", admin).status, 200);
}

}  // namespace
}  // namespace vantri::caldrin::e2e
