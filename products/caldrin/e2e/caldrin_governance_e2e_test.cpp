// The real caldrin program with markings: a marking bound to the demo
// property credit_score empties it in the administrator's customer query
// until the administrator holds the marking; a signed-up user is refused
// every marking route and every governance change but reads the glossary,
// labels and policies.
#include <gtest/gtest.h>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "testing/at_once.h"
#include "testing/program_process.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::caldrin::e2e {
namespace {

constexpr const char* kKey = "e2e-signing-key-4c7a1e9d3b6f0a2c8e5d1b4f7a0c3e6d";

// Each test has its own program process and with it its own users, markings and labels. The tests
// sign in again after a restart through TypeWriters, which also replaces the admin token held
// here.
class CaldrinGovernanceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = proc.Start(SQLiteLaunch(kKey));
    ASSERT_TRUE(st) << ErrorText(st.error());
    admin = e2e::SignIn(client, proc.BaseURL(), "admin", "gnomz4");
    ASSERT_FALSE(admin.empty());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << proc.LogTail() << "\n";
  }
  Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr,
              const std::string& auth = "") {
    return e2e::Call(client, proc.BaseURL(), method, path, body, auth);
  }
  // The credit scores of customers 1 and 2 as the caller reads them.
  Json Scores(const std::string& who) {
    // A row is an array in the order of the requested fields, so the score is at index 1, and
    // order_by puts customer 1 first.
    auto a = Call("POST", "/objects/customer/query",
                  Json{{"fields", {"customer_id", "credit_score"}},
                       {"filters", {{{"field", "customer_id"}, {"op", "in"}, {"value", {1, 2}}}}},
                       {"order_by", "customer_id"}},
                  who);
    // A hidden property does not fail the query: the status stays 200 and the value is null.
    EXPECT_EQ(a.status, 200) << a.body;
    Json out = Json::array();
    for (const auto& r : a.json["data"]["rows"]) out.push_back(r[1]);
    return out;
  }

  // Signed-up users who may read and write the customer type (and write a
  // type named customer_keyed) and read data sources, none holding a
  // marking; their tokens. Their rights are written while the program is
  // stopped: it has no role routes.
  std::vector<std::string> TypeWriters(const std::vector<std::string>& names) {
    // ids, the returned tokens and the member users all follow the order of names, so index i
    // means the same user in each.
    std::vector<std::string> ids;
    for (const auto& name : names) {
      auto r = Call("POST", "/auth/register", Json{{"username", name}, {"password", name + "-pass-1"}});
      EXPECT_EQ(r.status, 201) << r.body;
      auto me = Call("GET", "/me", nullptr, e2e::SignIn(client, proc.BaseURL(), name, name + "-pass-1"));
      ids.push_back(me.json["data"].value("user_id", std::string()));
    }
    // The program must have ended before its database is opened here; exit code 0 also shows an
    // orderly stop.
    EXPECT_EQ(proc.Terminate(), 0) << proc.LogTail();
    {
      // The handle lives in this block only, so it is closed before the program starts again.
      auto platform = db::Database::Open("sqlite://" + (proc.WorkDir() / "data" / "caldrin_platform.db").string());
      EXPECT_TRUE(platform);
      const ctx::Context bg = ctx::Background();
      EXPECT_TRUE(platform->Exec(bg, "INSERT INTO roles (role_name) VALUES ('e2e_type_writers')"));
      // The customer_keyed right lets the request for that new type get as far as the marking
      // check. Without it a test could not tell a refusal over the marking from one over a missing
      // right.
      for (const char* perm : {"ontology:customer:read", "ontology:customer:write", "ontology:customer_keyed:write",
                               "datasource:read"})
        EXPECT_TRUE(platform->Exec(bg,
                                   "INSERT INTO role_permissions (role_id, permission_type, resource_name, created_at, "
                                   "updated_at) SELECT id, 'TABLE_ACCESS', ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP FROM "
                                   "roles WHERE role_name = 'e2e_type_writers'",
                                   {std::string(perm)}));
      for (const auto& id : ids)
        EXPECT_TRUE(platform->Exec(bg,
                                   "INSERT INTO user_roles (user_id, role_id) SELECT ?, id FROM roles WHERE role_name = "
                                   "'e2e_type_writers'",
                                   {id}));
    }
    // The same process object and key are used again, so the program comes up on the work
    // directory whose database was just changed.
    auto st = proc.Start(SQLiteLaunch(kKey));
    EXPECT_TRUE(st) << ErrorText(st.error());
    admin = e2e::SignIn(client, proc.BaseURL(), "admin", "gnomz4");
    std::vector<std::string> tokens;
    for (const auto& name : names) tokens.push_back(e2e::SignIn(client, proc.BaseURL(), name, name + "-pass-1"));
    users = ids;
    return tokens;
  }
  // A new marking bound to the property credit_score of customer; its id.
  std::string MarkCreditScore() {
    // The binding needs the id of the new marking, so the marking is made first. From the second
    // answer on, credit_score is hidden from callers who do not hold it.
    auto made = Call("POST", "/markings", Json{{"name", "PII"}}, admin);
    EXPECT_EQ(made.status, 201) << made.body;
    const std::string id = made.json["data"].value("id", std::string());
    auto bound = Call("POST", "/markings/" + id + "/bindings",
                      Json{{"target_type", "property"}, {"target_id", "credit_score"}}, admin);
    EXPECT_EQ(bound.status, 201) << bound.body;
    return id;
  }
  // Uses the administrator's token, so after TypeWriters it must be the renewed one that
  // TypeWriters stores in admin.
  void Grant(const std::string& user_id, const std::string& marking) {
    auto g = Call("POST", "/markings/user-markings", Json{{"user_id", user_id}, {"marking_id", marking}}, admin);
    EXPECT_EQ(g.status, 201) << g.body;
  }
  Json Customer() { return Call("GET", "/ontology/objects/customer", nullptr, admin).json["data"]; }

  testing::ProgramProcess proc{CaldrinProgram()};
  http::Client client;
  std::string admin;
  // The user ids of the last TypeWriters call; empty in tests that do not call it.
  std::vector<std::string> users;
};

// The one refusal expected for each attempt to move the key, whether by header update, draft or
// new type. Comparing the text proves that the marking, and not a missing write permission, caused
// the 403.
constexpr const char* kMovedMarking = "该变更改变了数据打标隐藏的属性映射，需持有该打标或管理员权限";

TEST_F(CaldrinGovernanceE2E, AMarkingEmptiesAPropertyUntilGranted) {
  // The baseline. Both scores must be non-null, or the nulls expected later would prove nothing.
  const Json plain = Scores(admin);
  ASSERT_EQ(plain.size(), 2u);
  ASSERT_FALSE(plain[0].is_null());
  ASSERT_FALSE(plain[1].is_null());

  auto made = Call("POST", "/markings", Json{{"name", "PII"}, {"category", "privacy"}}, admin);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string marking = made.json["data"]["id"];
  auto bound = Call("POST", "/markings/" + marking + "/bindings",
                    Json{{"target_type", "property"}, {"target_id", "credit_score"}}, admin);
  ASSERT_EQ(bound.status, 201) << bound.body;
  // The administrator role alone does not reveal the values; the marking has to be granted.
  EXPECT_EQ(Scores(admin), (Json{nullptr, nullptr}));

  const std::string admin_id = Call("GET", "/me", nullptr, admin).json["data"].value("user_id", std::string());
  ASSERT_FALSE(admin_id.empty());
  auto granted = Call("POST", "/markings/user-markings", Json{{"user_id", admin_id}, {"marking_id", marking}}, admin);
  ASSERT_EQ(granted.status, 201) << granted.body;
  EXPECT_EQ(Scores(admin), plain);

  auto grants = Call("GET", "/markings/user-markings?marking_id=" + marking, nullptr, admin);
  ASSERT_EQ(grants.json["data"].size(), 1u) << grants.body;
  EXPECT_EQ(grants.json["data"][0]["username"], "admin");
  EXPECT_EQ(grants.json["data"][0]["marking_name"], "PII");
  // A grant is removed by its own id, taken from the listing, not by user or marking id.
  ASSERT_EQ(Call("DELETE", "/markings/user-markings/" + grants.json["data"][0]["id"].get<std::string>(), nullptr, admin)
                .status,
            200);
  EXPECT_EQ(Scores(admin), (Json{nullptr, nullptr}));
  // Deleting the marking takes its binding with it.
  ASSERT_EQ(Call("DELETE", "/markings/" + marking, nullptr, admin).status, 200);
  // The administrator holds no grant at this point, so the scores return only because the binding
  // is gone.
  EXPECT_EQ(Scores(admin), plain);
  EXPECT_EQ(proc.Terminate(), 0) << proc.LogTail();
}

TEST_F(CaldrinGovernanceE2E, ANormalUserReadsButChangesNothing) {
  auto reg = Call("POST", "/auth/register", Json{{"username", "reader"}, {"password", "reader-pass-1"}});
  ASSERT_EQ(reg.status, 201) << reg.body;
  const std::string user = e2e::SignIn(client, proc.BaseURL(), "reader", "reader-pass-1");
  ASSERT_FALSE(user.empty());
  // A real label gives the update and delete routes below an existing target, so a wrongly
  // accepted request would show in the checks at the end.
  auto label = Call("POST", "/governance/classifications", Json{{"name", "机密"}, {"level", 2}}, admin);
  ASSERT_EQ(label.status, 201) << label.body;
  const std::string id = std::to_string(label.json["data"]["id"].get<uint64_t>());

  // The ids x and y name nothing, yet 403 is expected and not 404: the caller's role decides
  // before the record is looked up.
  const char* marking_routes[][2] = {
      {"GET", "/markings"}, {"POST", "/markings"}, {"GET", "/markings/bindings"},
      {"GET", "/markings/user-markings"}, {"POST", "/markings/user-markings"},
      {"DELETE", "/markings/user-markings/x"}, {"GET", "/markings/users"}, {"GET", "/markings/x"},
      {"PUT", "/markings/x"}, {"DELETE", "/markings/x"}, {"GET", "/markings/x/bindings"},
      {"POST", "/markings/x/bindings"}, {"DELETE", "/markings/x/bindings/y"},
  };
  const std::string governance_writes[][2] = {
      {"POST", "/governance/glossary"}, {"PUT", "/governance/glossary/1"}, {"DELETE", "/governance/glossary/1"},
      {"POST", "/governance/glossary/1/link"}, {"DELETE", "/governance/glossary-links/1"},
      {"POST", "/governance/classifications"}, {"PUT", "/governance/classifications/" + id},
      {"DELETE", "/governance/classifications/" + id}, {"POST", "/governance/properties/1/1/classify"},
      {"DELETE", "/governance/property-classifications/1"}, {"POST", "/governance/retention-policies"},
      {"PUT", "/governance/retention-policies/1"}, {"DELETE", "/governance/retention-policies/1"},
  };
  // Sends the same small body with each method, GET and DELETE included, and checks the text too,
  // so that a 403 with another reason fails.
  auto refused = [&](const std::string& method, const std::string& path) {
    auto a = Call(method, path, Json{{"name", "x"}}, user);
    EXPECT_EQ(a.status, 403) << method << " " << path << " " << a.body;
    EXPECT_EQ(a.json.value("error", std::string()), "需要 admin 权限") << method << " " << path;
  };
  for (const auto& [method, path] : marking_routes) refused(method, path);
  for (const auto& [method, path] : governance_writes) refused(method, path);

  // The same three collections whose writes were refused above stay open for reading.
  for (const std::string path : {"/governance/glossary", "/governance/classifications",
                                 "/governance/retention-policies"}) {
    auto a = Call("GET", path, nullptr, user);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
  }
  auto read = Call("GET", "/governance/classifications/" + id, nullptr, user);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json["data"]["name"], "机密");
  EXPECT_EQ(read.json["data"]["level"], 2);
  // The label was left as it was.
  EXPECT_EQ(Call("GET", "/governance/classifications", nullptr, admin).json["data"].size(), 1u);
  EXPECT_EQ(proc.Terminate(), 0) << proc.LogTail();
}


// The type's key feeds link joins and the pending-edit overlay: a type
// writer without the marking moves it onto the marked column in no way
// (header update, draft, new type over the table) and is answered as for
// mapping a property onto it; onto another column she moves it, and with
// the marking onto that one too.
TEST_F(CaldrinGovernanceE2E, MovingTheKeyOntoAMarkedColumnNeedsTheMarking) {
  const auto writer = TypeWriters({"keeper"})[0];
  ASSERT_FALSE(writer.empty());
  const std::string pii = MarkCreditScore();
  // Kept as the state before the moves, to compare with afterwards and to supply the data source
  // and table of the new type.
  const Json type = Customer()["object_type"];
  ASSERT_EQ(type.value("pk_column", ""), "customer_id") << type.dump();
  auto draft = Call("POST", "/ontology/objects/customer/drafts", nullptr, writer);
  ASSERT_EQ(draft.status, 201) << draft.body;
  const std::string vid = std::to_string(draft.json["data"]["version_id"].get<uint64_t>());
  // The only property maps region, so credit_score appears solely as the key. A refusal must
  // therefore come from the check of the key and not from that of the properties.
  const Json new_type = {{"name", "customer_keyed"},
                         {"data_source_id", type["data_source_id"]},
                         {"base_table", type["base_table"]},
                         {"display_name", "keyed"},
                         {"pk_column", "credit_score"},
                         {"properties", Json::array({Json{{"name", "region"}, {"data_type", "text"},
                                                          {"is_primary_key", true}}})}};
  const struct {
    std::string method, path;
    Json body;
  } moves[] = {
      {"PUT", "/ontology/objects/customer", {{"pk_column", "credit_score"}}},
      {"PUT", "/ontology/objects/customer", {{"pk_column", "Credit_Score"}}},
      {"PUT", "/ontology/objects/customer", {{"pk_columns", Json::array({"customer_id", "credit_score"})}}},
      {"PUT", "/ontology/drafts/" + vid, {{"pk_column", "credit_score"}}},
      {"PUT", "/ontology/drafts/" + vid, {{"pk_columns", Json::array({"credit_score"})}}},
      {"POST", "/ontology/objects", new_type},
  };
  for (const auto& m : moves) {
    auto a = Call(m.method, m.path, m.body, writer);
    EXPECT_EQ(a.status, 403) << m.method << " " << m.path << " " << m.body.dump() << " " << a.body;
    EXPECT_EQ(a.json.value("error", std::string()), kMovedMarking) << a.body;
  }
  // A refusal must also leave no trace: both forms of the key are as before, and the new type does
  // not exist.
  const Json after = Customer()["object_type"];
  EXPECT_EQ(after.value("pk_column", ""), "customer_id");
  EXPECT_EQ(after["pk_columns"], type["pk_columns"]);
  EXPECT_NE(Call("GET", "/ontology/objects/customer_keyed", nullptr, admin).status, 200);

  // The control: the same user and route succeed with an unmarked column, so she has the right to
  // change the key.
  auto elsewhere = Call("PUT", "/ontology/objects/customer", Json{{"pk_column", "region"}}, writer);
  EXPECT_EQ(elsewhere.status, 200) << elsewhere.body;
  // users[0] is the id of keeper, whose token is writer. The grant comes after the refused moves,
  // since with it they would be allowed.
  Grant(users[0], pii);
  auto held = Call("PUT", "/ontology/objects/customer", Json{{"pk_column", "credit_score"}}, writer);
  EXPECT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(Customer()["object_type"].value("pk_column", ""), "credit_score");
  EXPECT_EQ(proc.Terminate(), 0) << proc.LogTail();
}

// A draft that changes what a marking hides merges only with the approval
// of a holder other than its author given since its latest submission: an
// administrator's approval from before a rejection counts no more, even
// beside a current approval of a reviewer without the marking.
TEST_F(CaldrinGovernanceE2E, AnApprovalFromBeforeARejectionDoesNotMergeAMarkedDraft) {
  const auto tokens = TypeWriters({"author", "reviewer"});
  ASSERT_EQ(tokens.size(), 2u);
  const std::string& author = tokens[0];
  const std::string& reviewer = tokens[1];
  const std::string pii = MarkCreditScore();
  // The author holds the marking and may therefore edit the marked mapping, which leaves the
  // missing approval of another holder as the reason for the refused merge.
  Grant(users[0], pii);
  // The marked property goes; a copy reads its column.
  const Json type = Customer();
  Json props = Json::array();
  // Each property is taken by value, so type stays unchanged. The marking is bound to the name
  // credit_score; after the rename, score_copy would show the same column under a name the binding
  // does not cover.
  for (Json p : type["properties"]) {
    if (p.value("name", "") == "credit_score") {
      p["name"] = "score_copy";
      p["mapped_column"] = "credit_score";
    }
    props.push_back(p);
  }
  auto draft = Call("POST", "/ontology/objects/customer/drafts", nullptr, author);
  ASSERT_EQ(draft.status, 201) << draft.body;
  const std::string vid = std::to_string(draft.json["data"]["version_id"].get<uint64_t>());
  // Approving and rejecting go through the version route of the type, while submitting and merging
  // go through the draft route; both use the same version id.
  const std::string versions = "/ontology/objects/customer/versions/" + vid;
  auto edited = Call("PUT", "/ontology/drafts/" + vid, Json{{"properties", props}}, author);
  ASSERT_EQ(edited.status, 200) << edited.body;
  // The order is the point: submit, approval by the administrator, rejection, new submission,
  // approval by the reviewer. Afterwards the only current approval is from someone without the
  // marking, and the administrator's is older than the latest submission.
  ASSERT_EQ(Call("POST", "/ontology/drafts/" + vid + "/review", nullptr, author).status, 200);
  ASSERT_EQ(Call("POST", versions + "/approve", Json::object(), admin).status, 200);
  ASSERT_EQ(Call("POST", versions + "/reject", Json{{"comment", "not yet"}}, admin).status, 200);
  ASSERT_EQ(Call("POST", "/ontology/drafts/" + vid + "/review", nullptr, author).status, 200);
  ASSERT_EQ(Call("POST", versions + "/approve", Json::object(), reviewer).status, 200);

  auto merge = Call("POST", "/ontology/drafts/" + vid + "/merge", nullptr, author);
  EXPECT_EQ(merge.status, 409) << merge.body;
  EXPECT_EQ(merge.json.value("error", std::string()),
            "草稿改变了数据打标隐藏的属性映射：合并需草稿作者以外持有该打标的用户或管理员批准")
      << merge.body;
  // One new approval by the administrator is enough. The refused merge left the draft open, so the
  // same id merges without another submission.
  ASSERT_EQ(Call("POST", versions + "/approve", Json::object(), admin).status, 200);
  auto merged = Call("POST", "/ontology/drafts/" + vid + "/merge", nullptr, author);
  EXPECT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(proc.Terminate(), 0) << proc.LogTail();
}

// An update racing the delete of its record: once the delete answered,
// the record stays deleted, and the update that lost answers 404.
TEST_F(CaldrinGovernanceE2E, UpdatesRacingADeleteNeverBringTheRecordBack) {
  // One kind of record with its route and the bodies to create and change it; table only names the
  // kind in a failure message.
  struct Kind {
    std::string path, table;
    Json create, update;
  };
  const Kind kinds[] = {
      {"/governance/glossary", "glossary_terms", {{"name", "t"}}, {{"name", "t2"}, {"status", "approved"}}},
      {"/governance/classifications", "data_classifications", {{"name", "c"}, {"level", 1}}, {{"name", "c2"}, {"level", 2}}},
      {"/governance/retention-policies", "retention_policies",
       {{"name", "p"}, {"target_type", "audit_log"}, {"retention_days", 30}, {"action", "delete"}},
       {{"name", "p2"}, {"target_type", "audit_log"}, {"retention_days", 60}, {"action", "archive"}}},
      {"/markings", "cg_markings", {{"name", "m"}}, {{"name", "m2"}, {"category", "x"}}},
  };
  for (const auto& k : kinds) {
    int revived = 0;
    // Which request wins differs from round to round, so the race is repeated on a new record 40
    // times per kind.
    for (int i = 0; i < 40; ++i) {
      Json body = k.create, change = k.update;
      // The number keeps names apart between rounds, and the underscore keeps updates apart from
      // creations: round 3 renames t3 to t2_3, whereas a plain t23 would be the name created in
      // round 23.
      body["name"] = k.create["name"].get<std::string>() + std::to_string(i);
      change["name"] = k.update["name"].get<std::string>() + "_" + std::to_string(i);
      auto made = Call("POST", k.path, body, admin);
      ASSERT_EQ(made.status, 201) << k.path << " " << made.body;
      const Json id = made.json["data"]["id"];
      // The id may come as a string or as a number; writing a string as JSON would put quotes into
      // the path.
      const std::string one = k.path + "/" + (id.is_string() ? id.get<std::string>() : json::Write(id));
      Answer answers[2];
      // Each worker writes its own slot of answers, so the two do not touch the same element. Both
      // calls share the fixture's client.
      testing::AtOnce(2, [&](int n) {
        answers[n] = n == 0 ? Call("DELETE", one, nullptr, admin) : Call("PUT", one, change, admin);
      });
      // The delete must succeed whichever request comes first, as an update does not remove the
      // record.
      ASSERT_EQ(answers[0].status, 200) << one << " " << answers[0].body;
      // 200 means that the update came before the delete, 404 that it came after.
      EXPECT_TRUE(answers[1].status == 200 || answers[1].status == 404) << one << " " << answers[1].body;
      // Asked after both have answered, so a record found here was written back by the update.
      auto after = Call("GET", one, nullptr, admin);
      if (after.status != 404) ++revived;
    }
    // Counted over the 40 rounds and checked once, so a failure tells how often the race was lost.
    EXPECT_EQ(revived, 0) << k.table;
  }
}

}  // namespace
}  // namespace vantri::caldrin::e2e
