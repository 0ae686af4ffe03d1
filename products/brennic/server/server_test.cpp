// The brennic server over HTTP: middleware, sign-in and sessions, the
// policy enforcement point, masking, the audit check, metrics and shutdown.
#include <set>

#include "platform/auth/user_state.h"
#include "platform/audit/hash.h"
#include "platform/db/crud.h"
#include "platform/model/audit.h"
#include "platform/repository/user_repository.h"
#include "platform/security/jwt.h"
#include "platform/text/text.h"
#include "products/brennic/graph/graph.h"
#include "products/brennic/server/handler_testing.h"
#include "testing/poll.h"

namespace vantri::brennic::server {
namespace {

// Adds one policy helper to the shared fixture, which supplies the server, its database, the Call
// helper and the tokens of an ordinary user and an administrator.
class BrennicServerTest : public testing::ServerTest {
 protected:
  // Callers with the role User may not read nodes classified "secret".
  void DenyUsersReadingSecrets() {
    // Not part of the common set-up: a test that expects hidden nodes has to call this first.
    DenySecretToUsers();
  }
};

// The scheme is case-sensitive and followed by exactly one blank. Another spelling, or no token at
// all, counts as a missing header, while a second blank makes the token itself invalid.
TEST_F(BrennicServerTest, AuthorizationHeaderForms) {
  struct Case {
    std::string header;
    int status;
    std::string error;
  } cases[] = {
      {"", 401, "missing authorization header"},
      {"bearer " + user_token, 401, "missing authorization header"},
      {"Bearer", 401, "missing authorization header"},
      {"Bearer  " + user_token, 401, "invalid token"},
      {"Bearer not-a-token", 401, "invalid token"},
      {"Bearer " + user_token, 200, ""},
  };
  for (const auto& tc : cases) {
    http::Headers h;
    // The empty case sends no Authorization header at all, not one with an empty value.
    if (!tc.header.empty()) h.push_back({"Authorization", tc.header});
    auto a = Call("GET", "/api/v1/graph/nodes", "", "", h);
    EXPECT_EQ(a.status, tc.status) << tc.header;
    if (tc.status == 401) {
      EXPECT_EQ(a.json["code"], "AUTH_ERROR");
      EXPECT_EQ(a.json["error"], tc.error);
    }
  }
}

TEST_F(BrennicServerTest, TraceIdIsEchoed) {
  // The blanks around the caller's id are trimmed before it is echoed, so the answer carries
  // "abc-1".
  auto a = Call("GET", "/health", "", "", {{"X-Request-ID", "  abc-1  "}});
  EXPECT_EQ(a.raw.Header("X-Request-ID"), "abc-1");
  auto b = Call("GET", "/api/v1/graph/nodes");  // refused, still traced
  EXPECT_EQ(b.status, 401);
  // Without an id from the caller the server makes one of 36 characters, the length of a UUID in
  // text form. The refusal carries it too, so the id must be set before the token check ends the
  // request.
  EXPECT_EQ(b.raw.Header("X-Request-ID").size(), 36u);
}

// Follows one session through its life: a refresh swaps the token for a new one, the old one stops
// working, and a logout ends the new one. The order matters, since each step uses the token the
// step before it left.
TEST_F(BrennicServerTest, SessionsRotateAndTheOldTokenIsSpent) {
  std::string refresh;
  SignIn("ana", "ana-pass-1", &refresh);
  ASSERT_EQ(refresh.size(), 43u);
  auto first = Call("POST", "/api/v1/auth/refresh", Json{{"refresh_token", refresh}}.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string next = first.json["refresh_token"];
  EXPECT_NE(next, refresh);
  EXPECT_EQ(first.json["username"], "ana");
  auto me = Call("GET", "/api/v1/auth/me", "", first.json["token"]);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.json["data"]["username"], "ana");
  // Using the spent token again is refused but does not end the session that replaced it: the
  // logout below still finds next to revoke.
  auto again = Call("POST", "/api/v1/auth/refresh", Json{{"refresh_token", refresh}}.dump());
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.json["error"], "refresh token 已吊销");
  auto out = Call("POST", "/api/v1/auth/logout", Json{{"refresh_token", next}}.dump(), user_token);
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(out.json["data"]["revoked"], true);
  EXPECT_EQ(Call("POST", "/api/v1/auth/refresh", Json{{"refresh_token", next}}.dump()).status, 401);
  auto empty = Call("POST", "/api/v1/auth/refresh", R"({"refresh_token":"  "})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.json["error"], "refresh_token 不能为空");
  // The two routes answer an absent token differently. Refresh gives 400 for a blank one, logout
  // gives 401 for an object without the member, and logout gives 400 when there is no body to
  // parse.
  auto nobody = Call("POST", "/api/v1/auth/logout", "{}", user_token);
  EXPECT_EQ(nobody.status, 401);
  EXPECT_EQ(nobody.json["error"], "refresh token 不能为空");
  EXPECT_EQ(Call("POST", "/api/v1/auth/logout", "", user_token).status, 400);
}

// A refresh signs its user in again: not once the user is gone or locked.
// Either way the presented token is spent and no new one is handed out.
TEST_F(BrennicServerTest, RefreshNeedsAUserWhoMaySignIn) {
  struct Case {
    std::string name, sql;
    int status;
    std::string error;
  } cases[] = {
      {"gone", "DELETE FROM users WHERE username = ?", 401, "会话对应用户不存在"},
      {"locked", "UPDATE users SET is_locked = true WHERE username = ?", 403,
       "Account locked. Please try again later."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The case's name doubles as the user name, so both cases can run in one database without
    // meeting the same user.
    const std::string user = Json{{"username", tc.name}, {"password", "pass-123"}}.dump();
    ASSERT_EQ(Call("POST", "/api/v1/auth/register", user).status, 201);
    std::string refresh;
    SignIn(tc.name, "pass-123", &refresh);
    ASSERT_TRUE(db().Exec(c, tc.sql, {tc.name}));
    // The SQL above goes round the repositories, so what is cached about users has to be told of
    // the change. Without this call the refresh could still be judged by the user's earlier state.
    repository::IdentityChanged();
    auto a = Call("POST", "/api/v1/auth/refresh", Json{{"refresh_token", refresh}}.dump());
    EXPECT_EQ(a.status, tc.status) << a.body;
    EXPECT_EQ(a.json["error"], tc.error);
    EXPECT_FALSE(a.json.contains("refresh_token")) << a.body;
    // The second try answers 401 for the locked user as well, whose first try gave 403. The
    // different status shows that the token was spent and not just refused once more for the same
    // reason.
    EXPECT_EQ(Call("POST", "/api/v1/auth/refresh", Json{{"refresh_token", refresh}}.dump()).status, 401);
  }
}

TEST_F(BrennicServerTest, LoginAndRegisterRefusals) {
  // A name of blanks counts as empty and gives 400, as a malformed request does, whereas a wrong
  // password for a known user gives 401 at the end of this test.
  auto blank = Call("POST", "/api/v1/auth/login", R"({"username":"  ","password":"x"})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json["error"], "username 和 password 不能为空");
  auto taken = Call("POST", "/api/v1/auth/register", R"({"username":"ana","password":"other-pass"})");
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.json["error"], "Username already registered");
  EXPECT_EQ(Call("POST", "/api/v1/auth/login", R"({"username":"ana","password":"wrong"})").status, 401);
}

// The write guard's subject is the stored user: the token's roles claim
// neither lifts a deny nor adds one, and one more role lifts no deny whose
// role condition is a list.
TEST_F(BrennicServerTest, TheWriteGuardJudgesTheStoredRoles) {
  auto created = Call("POST", "/api/v1/access-policies",
                      R"({"name":"no-guest-writes","effect":"deny","subject_attrs":{"role":["User","guest"]},
                          "resource_attrs":{"type":"graph.node"},"action":"execute:write"})",
                      admin_token);
  ASSERT_EQ(created.status, 201) << created.body;
  auto ana = repository::NewUserRepository(db())->GetByUsername(c, "ana");
  // Two checks in one: the query must have succeeded, and it must have found a user.
  ASSERT_TRUE(ana && *ana);
  model::Role analyst;
  analyst.RoleName = "analyst";
  ASSERT_TRUE(db::Insert(c, db(), analyst));
  // Gives ana a second role beside User directly in the table, so the caches are told again on the
  // next line. The policy does not list this role, but it must still match through User.
  ASSERT_TRUE(db().Exec(c, "INSERT INTO user_roles (user_id, role_id) VALUES (?, ?)", {(*ana)->ID, analyst.ID}));
  repository::IdentityChanged();

  const Time later = text::Now() + std::chrono::hours(1);
  // The exp claim of a JWT counts seconds since the epoch, so the time an hour ahead is cut down
  // to whole seconds.
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(later.time_since_epoch()).count();
  // Signs a token that is valid in every respect, with the test key, the stored id, a future
  // expiry and the server's own instance value. Only the roles claim is chosen freely, so a
  // difference in the answer could come from nothing else.
  auto forged = [&](std::vector<std::string> roles) {
    auto t = security::SignToken("HS256",
                                 Json{{"sub", "ana"}, {"id", (*ana)->ID}, {"roles", roles}, {"exp", exp},
                                      {"inst", server->userStates->Instance()}},
                                 testing::kSigningKey);
    EXPECT_TRUE(t);
    return t ? *t : std::string();
  };
  const std::string node = R"({"type":"person","label":"x"})";
  // One real token, one that claims no role and one that claims only the unlisted role. If the
  // guard read the claim, the last two would escape the deny; all three must get 403.
  const std::vector<std::string> tokens = {SignIn("ana", "ana-pass-1"), forged({}), forged({"analyst"})};
  for (const std::string& token : tokens) {
    EXPECT_EQ(Call("POST", "/api/v1/graph/nodes", node, token).status, 403);
  }
  // The opposite direction: a token that claims admin gains nothing, and the answer lists the two
  // stored roles.
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", "", forged({"admin"})).json["data"]["roles"], (Json{"User", "analyst"}));
}

TEST_F(BrennicServerTest, DenyPolicyRefusesWritesButNotReads) {
  // The condition names the role User and the action execute:write on graph nodes. Reads by that
  // role and writes by the administrator do not match it, and the requests below try both.
  auto created = Call("POST", "/api/v1/access-policies",
                      R"({"name":"no-writes","effect":"deny","subject_attrs":{"role":"User"},
                          "resource_attrs":{"type":"graph.node"},"action":"execute:write"})",
                      admin_token);
  ASSERT_EQ(created.status, 201) << created.body;
  auto refused = Call("POST", "/api/v1/graph/nodes", R"({"type":"person","label":"x"})", user_token);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json, (Json{{"code", "ABAC_DENIED"}, {"error", "ABAC 策略禁止该操作"}}));
  EXPECT_EQ(Call("GET", "/api/v1/graph/nodes", "", user_token).status, 200);
  auto admin = Call("POST", "/api/v1/graph/nodes", R"({"type":"person","label":"x"})", admin_token);
  ASSERT_EQ(admin.status, 201) << admin.body;
  const std::string id = admin.json["data"]["id"];
  EXPECT_TRUE(id.starts_with("graph:person:"));
  // The prefix "graph:person:" has 13 characters and the generated part 36, which makes 49.
  EXPECT_EQ(id.size(), 49u);
  // Policy management is for administrators; evaluation for everybody.
  EXPECT_EQ(Call("POST", "/api/v1/access-policies", R"({"name":"x","effect":"deny","action":"*"})", user_token).status,
            403);
  // The request names another user and asks for simulated to be false. Neither is taken over: the
  // trace checked below is marked simulated and filed under the caller, and "someone" appears only
  // in its context.
  auto eval = Call("POST", "/api/v1/access-policies/evaluate",
                   R"({"user_id":"someone","roles":["User"],"user_attrs":{"role":"User"},
                       "resource_attrs":{"type":"graph.node"},"action":"execute:write","simulated":false})",
                   user_token);
  ASSERT_EQ(eval.status, 200) << eval.body;
  EXPECT_EQ(eval.json["data"]["decision"], "deny");
  // With limit=1 the test relies on the newest trace coming first, since the user's earlier
  // requests left traces as well.
  auto traces = Call("GET", "/api/v1/access-policies/traces?limit=1", "", user_token);
  ASSERT_EQ(traces.status, 200);
  ASSERT_EQ(traces.json["data"].size(), 1u);
  EXPECT_EQ(traces.json["data"][0]["simulated"], true);
  EXPECT_NE(traces.json["data"][0]["user_id"], "someone");
  EXPECT_EQ(traces.json["data"][0]["context"]["user_id"], "someone");
  // An id that is not a number is a malformed request, so the answer is 400 and not 404.
  auto bad = Call("GET", "/api/v1/access-policies/x", "", user_token);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["error"], "invalid id: x");
}

// A trace names who asked for what: a user sees the traces filed under
// themselves, an administrator everybody's.
TEST_F(BrennicServerTest, TracesOfOthersAreForAdministrators) {
  // One read by each caller, so that both have at least one trace before the lists are compared.
  ASSERT_EQ(Call("GET", "/api/v1/graph/nodes", "", user_token).status, 200);
  ASSERT_EQ(Call("GET", "/api/v1/graph/nodes", "", admin_token).status, 200);
  const std::string ana = Call("GET", "/api/v1/auth/me", "", user_token).json["data"]["user_id"];
  const std::string admin = Call("GET", "/api/v1/auth/me", "", admin_token).json["data"]["user_id"];
  // Reduces a list of traces to the set of users they are filed under, so the number of traces
  // each request leaves does not matter.
  auto traceUsers = [&](const std::string& query, const std::string& token) {
    auto a = Call("GET", "/api/v1/access-policies/traces" + query, "", token);
    EXPECT_EQ(a.status, 200) << a.body;
    std::set<std::string> users;
    for (const auto& t : a.json["data"]) users.insert(t["user_id"].get<std::string>());
    return users;
  };
  EXPECT_EQ(traceUsers("", user_token), std::set<std::string>{ana});
  EXPECT_EQ(traceUsers("?user_id=" + ana, user_token), std::set<std::string>{ana});
  EXPECT_EQ(traceUsers("", admin_token), (std::set<std::string>{ana, admin}));
  EXPECT_EQ(traceUsers("?user_id=" + ana, admin_token), std::set<std::string>{ana});
  // Asking for another user's traces is refused outright. An empty list would not tell the caller
  // that the filter was not allowed.
  auto refused = Call("GET", "/api/v1/access-policies/traces?user_id=" + admin, "", user_token);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json, (Json{{"code", "AUTHZ_ERROR"}, {"error", "admin role required"}}));
}

TEST_F(BrennicServerTest, ReadFilterHidesClassifiedNodesAndValuesAreMasked) {
  DenyUsersReadingSecrets();
  // The same digits are stored under two names. "Phone " has a capital and a trailing blank and
  // must still be recognised, while "note" must come back as it is, which shows that masking goes
  // by the property's name and not by its value.
  ASSERT_EQ(Call("POST", "/api/v1/graph/nodes",
                 R"({"id":"p-phone","type":"person","properties":{"Phone ":"13812345678","note":"13812345678"}})",
                 admin_token)
                .status,
            201);
  auto list = Call("GET", "/api/v1/graph/nodes", "", user_token);
  ASSERT_EQ(list.status, 200);
  bool saw_secret = false;
  for (const auto& n : list.json["data"]) saw_secret = saw_secret || n["id"] == "graph:org:huachen";
  EXPECT_FALSE(saw_secret);
  auto hidden = Call("GET", "/api/v1/graph/nodes/graph:org:huachen", "", user_token);
  // The status is 404 and not 403, so the answer does not reveal that the node exists. The
  // administrator's read below proves that it does.
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.json["code"], "BRENNIC_GRAPH_NODE_NOT_FOUND");
  EXPECT_EQ(Call("GET", "/api/v1/graph/nodes/graph:org:huachen", "", admin_token).status, 200);
  auto phone = Call("GET", "/api/v1/graph/nodes/p-phone", "", user_token);
  ASSERT_EQ(phone.status, 200);
  // Three digits at the front and four at the end remain: 13812345678 becomes 138****5678. The
  // property keeps its name as stored, trailing blank included.
  EXPECT_EQ(phone.json["data"]["properties"]["Phone "], "138****5678");
  EXPECT_EQ(phone.json["data"]["properties"]["note"], "13812345678");
  // The subgraph drops the hidden node's edges as well.
  auto sub = Call("GET", "/api/v1/graph/subgraph?root_ids=graph:person:zhangwei&depth=1", "", user_token);
  ASSERT_EQ(sub.status, 200) << sub.body;
  // An edge that stayed would give away the hidden node's id even with the node itself gone.
  for (const auto& e : sub.json["data"]["edges"]) {
    EXPECT_NE(e["source"], "graph:org:huachen");
    EXPECT_NE(e["target"], "graph:org:huachen");
  }
}

// The neighbours answer lists, in the store's order, each neighbour as a
// read of that node answers it: hidden ones left out (a classification in
// any form), the others masked.
TEST_F(BrennicServerTest, NeighboursAnswerAsNodeReadsDo) {
  DenyUsersReadingSecrets();
  // The nodes vary the form of the classification. "SECRET " and a list that contains "secret"
  // must hide a node; the number 7, a list of "internal" alone and no properties at all must not.
  // nb:plain adds nested values, a fraction and the characters < and & to try masking and JSON
  // writing together.
  const char* nodes[] = {
      R"({"id":"nb:center","type":"person","properties":{"classification":"internal"}})",
      R"({"id":"nb:secret","type":"person","properties":{"classification":"secret","phone":"13812345678"}})",
      R"({"id":"nb:folded","type":"person","properties":{"classification":"SECRET "}})",
      R"({"id":"nb:list","type":"person","properties":{"classification":["internal","secret"]}})",
      R"({"id":"nb:open-list","type":"org","properties":{"classification":["internal"],"email":"ab@x.cn"}})",
      R"({"id":"nb:plain","type":"person","label":"<b>","properties":{"Phone ":"13812345678","id_card":"110101199001011234",
          "bank_card":"6222020200112233","mail":"not-a-mail","n":1.5,"deep":{"phone":"13812345678","b":[1,{"z":0,"a":"&"}]}}})",
      R"({"id":"nb:bare","type":"person"})",
      R"({"id":"nb:number","type":"person","properties":{"classification":7,"tel":"13912345678"}})",
      R"({"id":"nb:far","type":"person","properties":{"classification":"internal","mobile":"1381234567"}})",
  };
  for (const char* n : nodes) ASSERT_EQ(Call("POST", "/api/v1/graph/nodes", n, admin_token).status, 201) << n;
  // Edges run into the centre as well as out of it, and one joins the centre to itself. nb:far
  // hangs on both nb:secret and nb:plain, so the user still reaches it at depth 2 by the readable
  // way.
  const std::pair<const char*, const char*> edges[] = {
      {"nb:center", "nb:secret"}, {"nb:folded", "nb:center"}, {"nb:center", "nb:list"}, {"nb:center", "nb:open-list"},
      {"nb:plain", "nb:center"},  {"nb:center", "nb:bare"},   {"nb:center", "nb:number"}, {"nb:secret", "nb:far"},
      {"nb:plain", "nb:far"},     {"nb:center", "nb:center"},
  };
  for (const auto& [from, to] : edges) {
    const std::string body = R"({"source":")" + std::string(from) + R"(","target":")" + to + R"(","type":"knows"})";
    ASSERT_EQ(Call("POST", "/api/v1/graph/edges", body, admin_token).status, 201) << body;
  }
  // The expected answer is not written out but built from single reads. The store gives the order,
  // and each node is then fetched by the same caller; a 404 drops it and a 200 adds its data as
  // answered.
  for (const auto* token : {&user_token, &admin_token}) {
    for (int depth : {1, 2}) {
      auto stored = server->graphStore->GetNeighbors(c, "nb:center", depth);
      ASSERT_TRUE(stored);
      Json want = Json::array();
      size_t hidden = 0;
      for (const auto& n : *stored) {
        auto one = Call("GET", "/api/v1/graph/nodes/" + n.ID, "", *token);
        if (one.status == 404) {
          ++hidden;
          continue;
        }
        ASSERT_EQ(one.status, 200) << one.body;
        want.push_back(one.json["data"]);
      }
      auto nb = Call("GET", "/api/v1/graph/nodes/nb:center/neighbors?depth=" + std::to_string(depth), "", *token);
      ASSERT_EQ(nb.status, 200) << nb.body;
      // Compares the text of the body and not the parsed value, so the order of nodes and members,
      // the number format and the escaping must all agree.
      EXPECT_EQ(nb.body, R"({"code":0,"data":)" + json::Write(want) + "}") << depth;
      // Guards the test itself: if nothing were hidden, the comparison above would prove little.
      // Depth 2 adds only nb:far, which is readable, so the count is the same at both depths.
      EXPECT_EQ(hidden, token == &user_token ? 3u : 0u) << depth;  // secret, folded, list
    }
  }
  auto missing = Call("GET", "/api/v1/graph/nodes/nb:none/neighbors", "", user_token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["code"], "BRENNIC_GRAPH_NODE_NOT_FOUND");
  // A centre the caller may not read answers as a missing one: not its
  // existence, nor who it is tied to.
  for (const char* hidden : {"nb:secret", "nb:folded", "nb:list"}) {
    auto nb = Call("GET", std::string("/api/v1/graph/nodes/") + hidden + "/neighbors?depth=2", "", user_token);
    EXPECT_EQ(nb.status, missing.status) << hidden << " " << nb.body;
    // Equal bodies for different ids also mean that the answer does not repeat the id asked for.
    EXPECT_EQ(nb.body, missing.body) << hidden;
    EXPECT_EQ(Call("GET", std::string("/api/v1/graph/nodes/") + hidden + "/neighbors", "", admin_token).status, 200);
  }
}

// A hidden node is a missing one on the way as well: what lies only beyond
// it is left out at every depth, and what is reached another way is listed
// where that way reaches it.
TEST_F(BrennicServerTest, NeighboursBeyondAHiddenNodeAreLeftOut) {
  DenyUsersReadingSecrets();
  for (const char* id : {"w:center", "w:beyond", "w:open", "w:next", "w:last"}) {
    const std::string body = R"({"id":")" + std::string(id) + R"(","type":"person","properties":{"classification":"internal"}})";
    ASSERT_EQ(Call("POST", "/api/v1/graph/nodes", body, admin_token).status, 201) << id;
  }
  ASSERT_EQ(Call("POST", "/api/v1/graph/nodes", R"({"id":"w:secret","type":"person","properties":{"classification":"secret"}})",
                 admin_token)
                .status,
            201);
  // w:beyond hangs only on w:secret. w:last is two steps from the centre through w:secret but
  // three through w:open and w:next, so its depth tells which way was taken.
  const std::pair<const char*, const char*> edges[] = {{"w:center", "w:secret"}, {"w:secret", "w:beyond"},
                                                       {"w:center", "w:open"},   {"w:open", "w:next"},
                                                       {"w:next", "w:secret"},   {"w:secret", "w:last"},
                                                       {"w:next", "w:last"}};
  for (const auto& [from, to] : edges) {
    const std::string body = R"({"source":")" + std::string(from) + R"(","target":")" + to + R"(","type":"knows"})";
    ASSERT_EQ(Call("POST", "/api/v1/graph/edges", body, admin_token).status, 201) << body;
  }
  auto ids = [&](const std::string& token, int depth) {
    auto nb = Call("GET", "/api/v1/graph/nodes/w:center/neighbors?depth=" + std::to_string(depth), "", token);
    EXPECT_EQ(nb.status, 200) << nb.body;
    std::set<std::string> out;
    for (const auto& n : nb.json["data"]) out.insert(n.value("id", ""));
    // A set would swallow a node listed twice, so its size is held against the length of the list.
    EXPECT_EQ(out.size(), nb.json["data"].size());
    return out;
  };
  using Ids = std::set<std::string>;
  EXPECT_EQ(ids(admin_token, 2), (Ids{"w:secret", "w:open", "w:beyond", "w:next", "w:last"}));
  EXPECT_EQ(ids(user_token, 1), Ids{"w:open"});
  // Filtering the finished list instead of the walk would leave w:beyond and w:last in here, as
  // both are two steps away through the hidden node.
  EXPECT_EQ(ids(user_token, 2), (Ids{"w:open", "w:next"}));
  // Depth 5 is more than the three steps w:last needs. w:beyond is therefore absent because no
  // readable way leads to it, not because the walk ended too soon.
  EXPECT_EQ(ids(user_token, 5), (Ids{"w:open", "w:next", "w:last"}));
}

// A write names an existing node without its properties: the answer shows
// no more than a read would (the read filter, then the masking).
TEST_F(BrennicServerTest, WriteAnswersShowNoMoreThanAReadDoes) {
  DenyUsersReadingSecrets();
  for (const char* body :
       {R"({"id":"p-secret","type":"person","properties":{"classification":"secret","phone":"13812345678"}})",
        R"({"id":"p-open","type":"person","properties":{"phone":"13812345678"}})",
        R"({"id":"p-other","type":"person"})"})
    ASSERT_EQ(Call("POST", "/api/v1/graph/nodes", body, admin_token).status, 201);
  // The pointer is a JSON pointer to the one member of the answer that is compared, such as the
  // error code of a refusal or the masked phone of a success.
  struct Case {
    std::string path, body, pointer;
    Json want;
    int status;
  } cases[] = {
      {"/api/v1/graph/nodes", R"({"id":"p-secret","type":"person"})", "/code", "BRENNIC_GRAPH_NODE_NOT_FOUND", 404},
      {"/api/v1/graph/nodes", R"({"id":"p-open","type":"person"})", "/data/properties/phone", "138****5678", 201},
      {"/api/v1/graph/nodes/merge", R"({"primary_id":"p-secret","secondary_ids":["p-other"]})", "/code",
       "BRENNIC_GRAPH_NODE_NOT_FOUND", 404},
      {"/api/v1/graph/nodes", R"({"id":"p-new","type":"person","properties":{"classification":"secret"}})",
       "/data/properties/classification", "secret", 201},
  };
  // The first three cases name nodes the administrator made. Naming a hidden one, also as the
  // primary of a merge, answers like a missing node. The last case creates a node, and its answer
  // may show the classification, which the caller has just sent.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto a = Call("POST", tc.path, tc.body, user_token);
    ASSERT_EQ(a.status, tc.status) << a.body;
    // A path that is absent yields null, so a wrong answer fails the comparison with its body
    // printed instead of ending in an exception.
    EXPECT_EQ(a.json.value(Json::json_pointer(tc.pointer), Json(nullptr)), tc.want) << a.body;
    // Searches the whole body, so the full number must not turn up in another member or in an
    // error text either.
    EXPECT_EQ(a.body.find("13812345678"), std::string::npos) << a.body;
  }
}

TEST_F(BrennicServerTest, GraphWritesAndReads) {
  // Each body breaks one rule. The direction is trimmed before it is judged, so " both " is quoted
  // in the message as "both".
  struct Case {
    std::string body;
    std::string error;
  } bad_edges[] = {
      {R"({"target":"b","type":"t"})", "图边 source 字段必填"},
      {R"({"source":"a","type":"t"})", "图边 target 字段必填"},
      {R"({"source":"a","target":"b"})", "图边 type 字段必填"},
      {R"({"source":"a","target":"b","type":"t","direction":" both "})",
       "图边 direction 仅支持 directed/bidirectional（当前 both）"},
  };
  for (const auto& tc : bad_edges) {
    auto a = Call("POST", "/api/v1/graph/edges", tc.body, user_token);
    EXPECT_EQ(a.status, 400) << tc.body;
    EXPECT_EQ(a.json["error"], tc.error);
  }
  auto edge = Call("POST", "/api/v1/graph/edges",
                   R"({"source":"graph:person:wangqiang","target":"graph:ship:yufeng","type":"knows"})", user_token);
  ASSERT_EQ(edge.status, 201) << edge.body;
  // The request left the direction out, and the stored edge gets "directed".
  EXPECT_EQ(edge.json["data"]["direction"], "directed");
  const std::string edge_id = edge.json["data"]["id"];
  // A depth that is not a number is no error and falls back to a default. The new edge is the only
  // link found from this person, hence one neighbour.
  auto nb = Call("GET", "/api/v1/graph/nodes/graph:person:wangqiang/neighbors?depth=abc", "", user_token);
  ASSERT_EQ(nb.status, 200);
  ASSERT_EQ(nb.json["data"].size(), 1u);
  EXPECT_EQ(nb.json["data"][0]["id"], "graph:ship:yufeng");
  auto stats = Call("GET", "/api/v1/graph/stats", "", user_token);
  // The 9 edges include the one just made, and the four refused bodies added none. The delete and
  // the merge must stay below this line, because they change the totals.
  EXPECT_EQ(stats.json["data"], (Json{{"nodes", 10}, {"edges", 9}}));
  EXPECT_EQ(Call("DELETE", "/api/v1/graph/edges/" + edge_id, "", user_token).status, 200);
  // Deleting the same edge again is reported as not found and not as a second success.
  auto gone = Call("DELETE", "/api/v1/graph/edges/" + edge_id, "", user_token);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json["code"], "BRENNIC_GRAPH_EDGE_NOT_FOUND");
  auto merge = Call("POST", "/api/v1/graph/nodes/merge",
                    R"({"primary_id":"graph:person:wangqiang","secondary_ids":["graph:person:chenjun"]})", user_token);
  ASSERT_EQ(merge.status, 200) << merge.body;
  // Counts the nodes merged into the primary, not the primary itself.
  EXPECT_EQ(merge.json["data"]["merged_count"], 1);
  auto no_type = Call("POST", "/api/v1/graph/nodes", R"({"type":"  "})", user_token);
  EXPECT_EQ(no_type.json["error"], "图节点 type 字段必填");
}

TEST_F(BrennicServerTest, BodiesAreBoundedAndTheFirstValueCounts) {
  // Blanks fill the body: a label is bounded far below it.
  std::string exact = R"({"type":"person","label":"a")";
  // Fills the object up to the limit of 1 << 20, which is 1048576 bytes. The blanks take what the
  // opening text and the closing brace leave over, so the result is exactly at the limit and one
  // more byte goes past it.
  exact += std::string((1 << 20) - exact.size() - 1, ' ') + "}";
  ASSERT_EQ(exact.size(), size_t{1} << 20);
  EXPECT_EQ(Call("POST", "/api/v1/graph/nodes", exact, admin_token).status, 201);
  auto over = Call("POST", "/api/v1/graph/nodes", exact + " ", admin_token);
  EXPECT_EQ(over.status, 400);
  // Only the start of the message is compared, so the reason that follows it is free to change.
  EXPECT_TRUE(over.json.value("error", "").starts_with("invalid JSON body: "));
  // Parsing stops after the first complete value, so the text behind it is ignored. An empty body
  // holds no value and is refused.
  EXPECT_EQ(Call("POST", "/api/v1/graph/nodes", R"({"type":"person"} trailing)", admin_token).status, 201);
  EXPECT_EQ(Call("POST", "/api/v1/graph/nodes", "", admin_token).status, 400);
}

TEST_F(BrennicServerTest, AnalysisIsForAdministrators) {
  auto refused = Call("GET", "/api/v1/analysis/graph/pagerank", "", user_token);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json, (Json{{"code", "AUTHZ_ERROR"}, {"error", "admin role required"}}));
  // A count that is not a number is ignored and the default of 100 is used, as with the depth of
  // the neighbours.
  auto pr = Call("GET", "/api/v1/analysis/graph/pagerank?iterations=x", "", admin_token);
  ASSERT_EQ(pr.status, 200) << pr.body;
  EXPECT_EQ(pr.json["data"]["iterations"], 100);
  auto part = Call("POST", "/api/v1/analysis/graph/partition", "{}", admin_token);
  ASSERT_EQ(part.status, 200) << part.body;
  // Running the partition again on an unchanged graph must give the same answer, and the list
  // below must still hold a single entry. An empty object is a valid request here, but an empty
  // body is not.
  EXPECT_EQ(Call("POST", "/api/v1/analysis/graph/partition", "{}", admin_token).json, part.json);
  auto listed = Call("GET", "/api/v1/analysis/graph/partitions", "", admin_token);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json["data"].size(), 1u);
  EXPECT_EQ(Call("POST", "/api/v1/analysis/graph/partition", "", admin_token).status, 400);
  // The text has the shape of a date, but month 13 does not exist. The answer is 422, whereas a
  // body that cannot be read gives 400, and the message quotes the value.
  auto trend = Call("POST", "/api/v1/analysis/graph/temporal/trend", R"({"from":"2024-13-01"})", admin_token);
  EXPECT_EQ(trend.status, 422);
  EXPECT_EQ(trend.json["error"], "from 时间格式非法: 无法解析时间 \"2024-13-01\"");
  auto window = Call("POST", "/api/v1/analysis/graph/temporal/subgraph",
                     R"({"from":"2024-02-01","to":"2024-01-01"})", admin_token);
  EXPECT_EQ(window.json["error"], "时窗 from 不能晚于 to");
  // [1] is valid JSON, so this reaches the check that the value is an object.
  auto bad_props = Call("GET", "/api/v1/analysis/graph/subgraph?properties=[1]", "", admin_token);
  EXPECT_EQ(bad_props.json["error"], "properties 参数须为合法 JSON 对象");
}

TEST_F(BrennicServerTest, AuditVerifyDetectsTampering) {
  // The sign-ins of the fixture are audited by the writers in the background.
  auto rows = [&] {
    // WithName points the model at the table the server's audit writers fill. A failed count reads
    // as 0, which keeps the wait below going until its limit.
    auto n = db::Count<model::AuditLog>(c, db(), "", {}, {}, db::TableOf<model::AuditLog>().WithName(kAuditTable));
    return n ? *n : 0;
  };
  // Without this wait row 1 might not be there yet; the UPDATE below would then change nothing and
  // still succeed, and the last check would fail at random.
  ASSERT_TRUE(vantri::testing::Eventually([&] { return rows() >= 2; }));
  auto ok = Call("GET", "/api/v1/audit/verify", "", user_token);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["data"]["valid"], true);
  // Alters one stored field behind the service's back and nothing else, so the same request that
  // answered true before must now answer false.
  ASSERT_TRUE(db().Exec(c, std::string("UPDATE ") + kAuditTable + " SET result = 'tampered' WHERE id = 1"));
  EXPECT_EQ(Call("GET", "/api/v1/audit/verify", "", user_token).json["data"]["valid"], false);
}

TEST_F(BrennicServerTest, MetricsCountRoutePatterns) {
  // Two different ids share one route pattern, so they must add up to 2 in a single series. A
  // series for each id would grow with the data.
  Call("GET", "/api/v1/graph/nodes/graph:ship:haixing", "", user_token);
  Call("GET", "/api/v1/graph/nodes/graph:ship:yufeng", "", user_token);
  Call("GET", "/no/such/path");
  // PROPFIND and BREW are counted together as OTHER, which gives 2, while the GET to the same
  // unknown path has its own series with 1.
  Call("PROPFIND", "/no/such/path");
  Call("BREW", "/no/such/path");
  // Sent without a token, to show that a refused request is counted too, and under its route
  // pattern.
  Call("GET", "/api/v1/graph/stats");
  auto m = Call("GET", "/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_NE(m.body.find(R"(brennic_http_requests_total{method="GET",path="/api/v1/graph/nodes/:id",status="200"} 2)"),
            std::string::npos)
      << m.body;
  EXPECT_NE(m.body.find(R"(method="GET",path="unknown",status="404"} 1)"), std::string::npos) << m.body;
  // Methods outside the standard ones share one series.
  EXPECT_NE(m.body.find(R"(method="OTHER",path="unknown",status="404"} 2)"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find(R"(path="/api/v1/graph/stats",status="401"} 1)"), std::string::npos);
  EXPECT_NE(m.body.find("brennic_health_status 0\n"), std::string::npos);
  auto health = Call("GET", "/api/v1/ops/health", "", user_token);
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(health.json["data"]["overall"], "healthy");
  EXPECT_EQ(health.json["data"]["components"][0]["component"], "overall");
}

TEST_F(BrennicServerTest, ShutdownNeedsAnAdministratorToken) {
  // This route answers 403 even when no token is sent, where the graph routes answer 401.
  EXPECT_EQ(Call("POST", "/api/v1/admin/shutdown").status, 403);
  EXPECT_EQ(Call("POST", "/api/v1/admin/shutdown", "", user_token).status, 403);
  // Checked between the refusals and the accepted call, so a refused request that raised the
  // signal anyway would be noticed.
  EXPECT_FALSE(server->ShutdownRequested().Ready());
  auto ok = Call("POST", "/api/v1/admin/shutdown", "", admin_token);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json, (Json{{"code", 0}, {"message", "shutdown accepted"}}));
  // A repeated request is accepted like the first, and the signal simply stays raised.
  EXPECT_EQ(Call("POST", "/api/v1/admin/shutdown", "", admin_token).status, 200);
  EXPECT_TRUE(server->ShutdownRequested().Ready());
}

TEST(WatcherSourceTest, Ids) {
  struct Case {
    const char* id;
    const char* code;
  } cases[] = {{"0", "INVALID_REQUEST"}, {"-3", "INVALID_REQUEST"}, {"abc", "INVALID_REQUEST"}, {" 7 ", "NOT_FOUND"}};
  // Calls the function directly, without a server. The stored error is read back to compare its
  // code, because the messages contain the id and differ from case to case.
  for (const auto& tc : cases) EXPECT_EQ(ierr::AsQuendel(watcherSourceError(tc.id))->Code, tc.code) << tc.id;
}

// The last two cases mark the limit of the gate: an action that begins with "execute" passes for
// any role, so the tests above need a deny policy before a user's write is refused.
TEST(RoleGateTest, Actions) {
  EXPECT_FALSE(roleGate({"admin "}, "write", "admin"));
  EXPECT_TRUE(roleGate({"admin"}, "write", "admin"));
  EXPECT_TRUE(roleGate({}, "read", "admin"));
  EXPECT_FALSE(roleGate({"analyst"}, "write:report", "admin"));
  EXPECT_FALSE(roleGate({"analyst"}, "delete", "admin"));
  EXPECT_TRUE(roleGate({"analyst"}, "execute:write", "admin"));
  EXPECT_TRUE(roleGate({"analyst"}, "execute:delete", "admin"));
}

}  // namespace
}  // namespace vantri::brennic::server
