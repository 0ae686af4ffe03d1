/*
 * Checks policy matching, evaluation, management and trace writing. The first tests call the
 * matching and parsing functions directly on JSON literals. The fixture tests send the same kinds
 * of literals through a service on a temporary database, then compare the decision, its reason and
 * the stored trace. Traces go through a queue, so a test has to call ListTraces or Close before it
 * looks at them. The last test runs two services on one database to see a policy change travel
 * from one to the other.
 */
#include "products/brennic/abac/abac.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/db/crud.h"
#include "testing/testdb.h"

namespace vantri::brennic::abac {
namespace {

// Takes the parse result without checking it, so the text must be well-formed JSON. Used for test
// literals and for documents the service wrote itself.
Json J(const char* text) { return *json::Parse(text); }

// A pattern of two "HH:MM" strings is a time window with both ends included, and it wraps past
// midnight when the start is later than the end. For 22:00 to 06:00 (1320 to 360 minutes), 23:30
// is 1410 and lies past the start, 06:00 is 360 and sits on the end, and 12:00 is 720 and meets
// neither side. A trailing dot makes a prefix that needs the dot in the value, and "*" is a
// wildcard as a plain string but an ordinary entry inside a list.
TEST(MatchAttrTest, Patterns) {
  struct Case {
    const char* pattern;
    const char* value;
    bool want;
  } cases[] = {
      {R"(["analyst","viewer"])", R"(["analyst","admin"])", false},
      {R"("analyst")", R"(["viewer","analyst"])", true},
      {R"(["22:00","06:00"])", R"("23:30")", true},
      {R"(["22:00","06:00"])", R"("06:00")", true},
      {R"(["22:00","06:00"])", R"("12:00")", false},
      {R"(["22:00","06:00"])", R"("9:00")", false},
      {R"(["09:00","17:00"])", R"("12:00")", true},
      {"3", "3", true},
      {"3", R"("3")", true},
      {"null", R"("anything")", true},
      {R"("true")", "true", true},
      {R"("sales.")", R"("sales.east")", true},
      {R"("sales.")", R"("sales")", false},
      {R"(["sales."])", R"("sales.west")", true},
      // A prefix holds for any of several values, as a whole name does.
      {R"("sales.")", R"(["hr","sales.east"])", true},
      {R"("sales.")", R"(["hr","it"])", false},
      {R"(["*"])", R"("x")", false},
      {R"("*")", R"("x")", true},
      {R"("")", R"("x")", true},
      {"30.0", "30", true},
      {R"("0.0000001")", "1e-7", true},
      {R"(["a","b"])", "[]", true},
  };
  for (const auto& tc : cases) {
    // any_value stays false here, so a list matches a list when each value is found in the
    // pattern: "admin" fails the first row, and the empty list in the last row passes because
    // nothing in it can fail.
    EXPECT_EQ(matchAttr(J(tc.pattern), J(tc.value)), tc.want) << tc.pattern << " vs " << tc.value;
  }
}

// Action comparison is case-sensitive. "execute:*" matches by the prefix "execute:" with its
// colon, so "execute:" with nothing after it passes while the bare "execute" does not.
TEST(MatchAttrTest, Actions) {
  struct Case {
    const char* policy;
    const char* action;
    bool want;
  } cases[] = {
      {"", "anything", true},       {"*", "execute:write", true},  {"read", "Read", false},
      {"read", "read", true},       {"execute:*", "execute:write", true}, {"execute:*", "execute:", true},
      {"execute:*", "execute", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(actionMatches(tc.policy, tc.action), tc.want) << tc.policy << " " << tc.action;
}

// Classifications compare after NFKC, removal of default-ignorable code
// points, Unicode trimming and case folding, on the node's side (what the
// read filter sends) and on the policy's.
TEST(ClassificationTest, TrimmedAndFolded) {
  // The fields are std::string with explicit lengths where needed, because two rows contain a NUL
  // byte that a plain C string would end at.
  struct Case {
    std::string given, want;
  } cases[] = {
      {"secret", "secret"},
      {"SECRET", "secret"},
      {"Secret\u3000", "secret"},
      {"\u00a0secret\t", "secret"},
      {"\u3000 \u00a0", "unclassified"},
      {"", "unclassified"},
      {"\u0130", "i\u0307"},
      {"\uff33\uff25\uff23\uff32\uff25\uff34", "secret"},
      {"secret\u200b", "secret"},
      {"sec\u00adret", "secret"},
      {"\u2060secret", "secret"},
      {"\u200b\u3000Secret\ufeff", "secret"},
      {"\u200b", "unclassified"},
      {"\u039a\u03a3\u03a3", "\u03ba\u03c3\u03c3"},
      {"\u017f", "s"},
      {"\u03c2", "\u03c3"},
      {std::string("secret\0", 7), "secret"},
      {std::string("\0", 1), "unclassified"},
      {"se\x7f\u0085cret\x01", "secret"},
      {"\U000e0001s\U000e0073ecret\U000e007f", "secret"},
  };
  // The rows also pin two effects beyond trimming: control characters disappear even in mid-word
  // (DEL and U+0085 inside "secret"), and folding may lengthen the text, as U+0130 becomes "i"
  // plus a combining dot. Both lower-case sigmas end up as the same letter.
  for (const auto& tc : cases) EXPECT_EQ(NormalizeClassification(tc.given), tc.want) << tc.given;
  // These patterns reach the policy exactly as spelled, so matches has to normalize the policy's
  // side itself, including the entries of a list. The request side is already normalized, as the
  // read filter would send it.
  for (const char* pattern : {R"("SECRET ")", R"(["Top", " Secret"])", R"("\uff33ecret\u200b")"}) {
    // The condition columns hold JSON as text, which is why the document is put together as a
    // string. The columns left empty read as empty objects and an empty action matches any action,
    // so the classification alone decides.
    AccessPolicy p{.Effect = "deny", .ResourceAttrs = std::string(R"({"classification":)") + pattern + "}"};
    EXPECT_TRUE(matches(p, {.ResourceAttrs = Json{{"classification", NormalizeClassification("Secret")}}})) << pattern;
    // The counterpart: a different classification must still miss, or a normalization that made
    // everything equal would pass the check above.
    EXPECT_FALSE(matches(p, {.ResourceAttrs = Json{{"classification", "internal"}}})) << pattern;
  }
}

// An integer beyond the field's range is refused, never wrapped around.
TEST(PolicyRequestTest, PriorityOutsideItsRange) {
  struct Case {
    const char* body;
    bool ok;
    int64_t priority;
  } cases[] = {
      {R"({"priority":9223372036854775807})", true, INT64_MAX},
      {R"({"priority":-9223372036854775808})", true, INT64_MIN},
      {R"({"priority":9223372036854775808})", false, 0},
      {R"({"priority":18446744073709551615})", false, 0},
  };
  // 9223372036854775808 is one more than INT64_MAX. Converted blindly it would turn into
  // INT64_MIN, and 18446744073709551615 would turn into -1, so a huge priority would sort last.
  // Both parsers must refuse such values before converting.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto create = PolicyCreateRequestFromJson(J(tc.body));
    auto update = PolicyUpdateRequestFromJson(J(tc.body));
    ASSERT_EQ(static_cast<bool>(create), tc.ok);
    ASSERT_EQ(static_cast<bool>(update), tc.ok);
    // A refused body holds an error and no request, so there is no Priority to read.
    if (!tc.ok) continue;
    EXPECT_EQ(create->Priority, tc.priority);
    EXPECT_EQ(update->Priority, tc.priority);
  }
}

class AccessControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = vantri::testing::TempSQLite();
    ASSERT_TRUE(t) << ErrorText(t.error());
    tdb_.emplace(std::move(*t));
    // Evaluation reads policies from one table and writes traces to the other, so both must exist
    // before the service is used.
    ASSERT_TRUE(AutoMigrate(c_, tdb_->db()));
    svc_ = NewAccessControlService(tdb_->db());
  }
  // Returns the new id, or 0 after recording a failure. It uses EXPECT because the ASSERT macros
  // return without a value and cannot be used in a function that returns one.
  uint64_t Create(const char* body) {
    auto req = PolicyCreateRequestFromJson(J(body));
    EXPECT_TRUE(req);
    auto id = svc_->CreatePolicy(c_, *req);
    EXPECT_TRUE(id) << ErrorText(id.error());
    return id ? *id : 0;
  }
  // The limit 0 is out of range and therefore means the newest 100, and the empty user id applies
  // no filter. ListTraces waits for the queue, so the trace of the evaluation just made is already
  // included, at index 0.
  std::vector<AccessDecisionTrace> Traces() {
    auto t = svc_->ListTraces(c_, "", 0);
    EXPECT_TRUE(t);
    return t ? *t : std::vector<AccessDecisionTrace>{};
  }
  // Joins code and detail so that one comparison covers both. Any other kind of error gives its
  // full text, which then shows up in the failed comparison.
  std::string CodeOf(const Error& e) {
    auto q = ierr::AsQuendel(e);
    return q ? q->Code + " " + q->Detail : ErrorText(e);
  }

  ctx::Context c_;
  std::optional<vantri::testing::TestDB> tdb_;
  // Declared after tdb_ and so destroyed before it: the service, with its trace writer, goes away
  // while the temporary database still exists.
  std::shared_ptr<AccessControlService> svc_;
};

TEST_F(AccessControlTest, NoPolicyAllowsAndTracesEmptyLists) {
  auto r = svc_->EvaluatePolicies(c_, {.UserID = "u1", .Action = "read"});
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->Decision, "allow");
  EXPECT_EQ(r->Reason, "无策略默认");
  // The JSON result leaves the id list out when nothing matched, whereas the trace stores "[]". A
  // "null" in the trace is kept for a denial by the gate.
  EXPECT_FALSE(ToJson(*r).contains("matched_policy_ids"));
  auto traces = Traces();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].PolicyIDs, "[]");
  EXPECT_EQ(traces[0].MatchedPolicies, "[]");
  EXPECT_EQ(traces[0].UserID, "u1");
}

TEST_F(AccessControlTest, DenyWinsOverHigherPriorityAllow) {
  const uint64_t allow = Create(R"({"name":"a","effect":"allow","priority":100,"action":"execute:*"})");
  const uint64_t deny = Create(R"({"name":"d","effect":"deny","priority":1,"resource_attrs":{"type":"graph.node"}})");
  Create(R"({"name":"off","effect":"allow","enabled":false,"action":"*"})");
  EvalRequest req{.UserID = "u1", .ResourceAttrs = J(R"({"type":"graph.node"})"), .Action = "execute:write"};
  auto r = svc_->EvaluatePolicies(c_, req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Decision, "deny");
  EXPECT_EQ(r->Reason, "deny策略");
  // Priority sets the order of the matches, not the outcome: the allow at 100 comes before the
  // deny at 1, yet the deny decides. The disabled policy would match any action but must not be
  // listed.
  EXPECT_EQ(r->MatchedPolicyIDs, (std::vector<uint64_t>{allow, deny}));
  auto snaps = J(Traces()[0].MatchedPolicies.c_str());
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[1]["resource_attrs"], J(R"({"type":"graph.node"})"));
  // The allow policy was created without subject conditions, and its snapshot shows that as an
  // empty object, not as null.
  EXPECT_EQ(snaps[0]["subject_attrs"], Json::object());
  // A missing resource key fails the deny policy.
  auto other = svc_->EvaluatePolicies(c_, {.UserID = "u1", .Action = "execute:write"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Decision, "allow");
  // The allow on "execute:*" is now the one match left, so the reason names an allow policy and
  // not the default.
  EXPECT_EQ(other->Reason, "allow策略");
}

// A trace's documents, byte for byte: the matched policies' snapshots and
// the request with its reason as JSON writes them, for requests with and
// without roles and attributes (texts that need escapes too).
TEST_F(AccessControlTest, TraceDocumentsAsWritten) {
  const uint64_t allow = Create(R"({"name":"a<b>","effect":"allow","priority":5,"action":"read",
      "subject_attrs":{"role":"analyst"},"resource_attrs":{"type":"graph.node"},"environment_attrs":{"z":1,"a":[true,null]}})");
  const uint64_t deny = Create(R"({"name":"d","effect":"deny","priority":1,"resource_attrs":{"classification":"Secret"}})");
  auto a = svc_->GetPolicy(c_, allow);
  auto d = svc_->GetPolicy(c_, deny);
  ASSERT_TRUE(a && d);
  // The first request meets the deny's "Secret" with "SECRET ". The second gives an empty role
  // list and the third gives none, which the stored context must keep apart as [] and null.
  const EvalRequest requests[] = {
      {.UserID = "u\"1", .Roles = std::vector<std::string>{"analyst", "x&y"}, .UserAttrs = J(R"({"role":"analyst"})"),
       .ResourceAttrs = J(R"({"type":"graph.node","classification":"SECRET "})"), .Action = "read",
       .EnvironmentAttrs = J(R"({"z":1,"a":[true,null]})")},
      {.UserID = "u2", .Roles = std::vector<std::string>{}, .Action = "read"},
      {.UserID = "", .Action = "write"},
  };
  for (const auto& req : requests) {
    auto r = svc_->EvaluatePolicies(c_, req);
    ASSERT_TRUE(r) << ErrorText(r.error());
    // Newest first with a limit of 1 picks the trace of the evaluation made just above.
    auto listed = svc_->ListTraces(c_, "", 1);
    ASSERT_TRUE(listed && listed->size() == 1u);
    const auto& t = (*listed)[0];
    Json ids = Json::array();
    Json snaps = Json::array();
    // The ids come from the result, so this part checks that trace and result agree, in the same
    // order. The snapshots are built from the policies as read back from the database.
    for (auto id : r->MatchedPolicyIDs) {
      ids.push_back(id);
      if (r->Reason != "无策略默认") snaps.push_back(policySnapshot(id == allow ? *a : *d));
    }
    auto orNull = [](const std::optional<Json>& v) { return v ? *v : Json(nullptr); };
    // Built from the request as given, so the trace must show "SECRET " unchanged: folding serves
    // the comparison and must not alter what is recorded.
    const Json context{{"user_id", req.UserID},
                       {"roles", req.Roles ? Json(*req.Roles) : Json(nullptr)},
                       {"user_attrs", orNull(req.UserAttrs)},
                       {"resource_attrs", orNull(req.ResourceAttrs)},
                       {"action", req.Action},
                       {"environment_attrs", orNull(req.EnvironmentAttrs)},
                       {"reason", r->Reason}};
    // Compared as text and not as parsed JSON, so key order, spacing and escaping count too.
    EXPECT_EQ(t.PolicyIDs, json::Write(ids));
    EXPECT_EQ(t.MatchedPolicies, json::Write(snaps));
    EXPECT_EQ(t.Context, json::Write(context));
  }
  EXPECT_EQ(svc_->ListTraces(c_, "", 10)->size(), 3u);
}

TEST_F(AccessControlTest, GateDenialReadsNoPolicyAndTracesNullIds) {
  Create(R"({"name":"a","effect":"allow","action":"*"})");
  // This gate lets through any caller with at least one role. The request below has no roles,
  // which reaches the gate as an empty vector, so it is denied although the policy above would
  // allow every action.
  auto gated = NewAccessControlService(tdb_->db(), [](const std::vector<std::string>& roles, const std::string&) {
    return Result<bool>(!roles.empty());
  });
  auto r = gated->Evaluate(c_, {.UserID = "u2", .Action = "write", .TraceUserID = "caller"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Decision, "deny");
  EXPECT_EQ(r->Reason, "基础门拒绝");
  // Listed by the service that wrote it: it waits for its own queue.
  auto listed = gated->ListTraces(c_, "", 0);
  ASSERT_TRUE(listed);
  auto traces = *listed;
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].PolicyIDs, "null");
  // TraceUserID replaces UserID in the trace's own column, while the context still names the user
  // who was evaluated.
  EXPECT_EQ(traces[0].UserID, "caller");
  EXPECT_EQ(J(traces[0].Context.c_str())["user_id"], "u2");
}

// Each body breaks a single rule and is otherwise valid, so the message can come from that rule
// alone. The bodies parse without error; it is CreatePolicy that refuses them. Effect and action
// are case-sensitive.
TEST_F(AccessControlTest, ValidationAndNames) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"name":"  ","effect":"allow","action":"*"})", "VALIDATION_ERROR 策略 name 不能为空"},
      {R"({"name":"x","effect":"Allow","action":"*"})", "VALIDATION_ERROR effect 非法（allow/deny），got \"Allow\""},
      {R"({"name":"x","effect":"allow","action":"Write"})",
       "VALIDATION_ERROR action 格式非法（*、read、write、execute:name、execute:*），got \"Write\""},
      {R"({"name":"x","effect":"allow"})", "VALIDATION_ERROR 策略条件至少一类非空（subject/resource/action/environment）"},
  };
  for (const auto& tc : cases) {
    auto id = svc_->CreatePolicy(c_, *PolicyCreateRequestFromJson(J(tc.body)));
    ASSERT_FALSE(id) << tc.body;
    EXPECT_EQ(CodeOf(id.error()), tc.want);
  }
  const uint64_t a = Create(R"({"name":" a ","effect":"allow","action":"read"})");
  const uint64_t b = Create(R"({"name":"b","effect":"deny","action":"read"})");
  auto stored = svc_->GetPolicy(c_, a);
  ASSERT_TRUE(stored);
  // The name is trimmed before it is stored, so " a " takes the name "a" and the next create under
  // "a" collides with it.
  EXPECT_EQ(stored->Name, "a");
  EXPECT_TRUE(stored->Enabled);
  auto dup = svc_->CreatePolicy(c_, *PolicyCreateRequestFromJson(J(R"({"name":"a","effect":"allow","action":"*"})")));
  ASSERT_FALSE(dup);
  EXPECT_EQ(CodeOf(dup.error()), "DUPLICATE_ENTRY 策略名 \"a\" 已存在");
  // Keeping its own name is no duplicate, so the uniqueness check has to leave out the policy
  // being updated. The priority set here is what puts this policy first in the list below.
  EXPECT_TRUE(svc_->UpdatePolicy(c_, a, *PolicyUpdateRequestFromJson(J(R"({"name":"a","priority":5})"))));
  auto clash = svc_->UpdatePolicy(c_, a, *PolicyUpdateRequestFromJson(J(R"({"name":"b"})")));
  ASSERT_FALSE(clash);
  EXPECT_EQ(CodeOf(clash.error()), "DUPLICATE_ENTRY 策略名 \"b\" 已存在");
  auto list = svc_->ListPolicies(c_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, a);  // priority 5 first
  EXPECT_TRUE(svc_->DeletePolicy(c_, b));
  // Deleting an id that is already gone is an error and not a silent success.
  auto gone = svc_->DeletePolicy(c_, b);
  ASSERT_FALSE(gone);
  EXPECT_EQ(CodeOf(gone.error()), "BRENNIC_POLICY_NOT_FOUND 访问策略 " + std::to_string(b) + " 不存在");
}

// Without an environment, environment conditions cannot be judged: a deny
// that has them applies, an allow does not. With one, the conditions decide.
TEST_F(AccessControlTest, EnvironmentConditionsFailClosedForDeny) {
  const uint64_t night = Create(R"({"name":"no-night-writes","effect":"deny","action":"execute:write",
                                   "environment_attrs":{"hour":["22:00","06:00"]}})");
  Create(R"({"name":"office-reads","effect":"allow","action":"read","environment_attrs":{"hour":["09:00","17:00"]}})");
  // No environment and an empty one differ. With none, the hour is unknown and the deny applies;
  // with "{}" the environment is known to have no hour, so the condition fails and the deny does
  // not apply.
  struct Case {
    const char* action;
    const char* environment;  // nullptr: none given
    const char* decision;
    const char* reason;
  } cases[] = {
      {"execute:write", nullptr, "deny", "deny策略"},
      {"execute:write", R"({"hour":"23:30"})", "deny", "deny策略"},
      {"execute:write", R"({"hour":"12:00"})", "allow", "无策略默认"},
      {"execute:write", "{}", "allow", "无策略默认"},
      {"read", nullptr, "allow", "无策略默认"},
      {"read", R"({"hour":"10:00"})", "allow", "allow策略"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.action) + " " + (tc.environment ? tc.environment : "none"));
    EvalRequest req{.UserID = "u", .Action = tc.action};
    if (tc.environment) req.EnvironmentAttrs = J(tc.environment);
    auto r = svc_->EvaluatePolicies(c_, req);
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->Decision, tc.decision);
    // The decision alone cannot tell an allow by policy from the default allow. The two "read"
    // rows both end in "allow" and differ just in the reason.
    EXPECT_EQ(r->Reason, tc.reason);
    if (r->Decision == std::string("deny")) {
      EXPECT_EQ(r->MatchedPolicyIDs, std::vector<uint64_t>{night});
    }
  }
}

// Lists are judged by effect. For a deny one shared value is enough: ["analyst","guest"] meets
// ["guest","contractor"] through "guest". For an allow each of the caller's values must be listed,
// so the same roles miss ["analyst","auditor"] because of "guest".
TEST_F(AccessControlTest, ADenyOnAListOfRolesHoldsForAnyOfTheCallersRoles) {
  Create(R"({"name":"no-guest-writes","effect":"deny","action":"execute:write",
             "subject_attrs":{"role":["guest","contractor"]}})");
  Create(R"({"name":"analyst-reads","effect":"allow","action":"read","subject_attrs":{"role":["analyst","auditor"]}})");
  struct Case {
    const char* action;
    const char* role;  // the subject's "role" attribute
    const char* decision;
  } cases[] = {
      {"execute:write", R"("guest")", "deny"},
      {"execute:write", R"(["guest"])", "deny"},
      {"execute:write", R"(["analyst","guest"])", "deny"},  // one more role lifts no deny
      {"execute:write", R"(["analyst","auditor"])", "allow"},
      {"read", R"(["analyst","auditor"])", "allow"},
      {"read", R"(["analyst","guest"])", "allow"},  // an allow still needs every role listed
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.action) + " " + tc.role);
    // The policies' subject conditions look at UserAttrs, so the role is passed there and the
    // request's Roles field stays unset.
    EvalRequest req{.UserID = "u", .UserAttrs = Json{{"role", J(tc.role)}}, .Action = tc.action};
    auto r = svc_->EvaluatePolicies(c_, req);
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->Decision, tc.decision);
  }
  // The allow of the last case did not match: no policy decided.
  auto r = svc_->EvaluatePolicies(c_, {.UserID = "u", .UserAttrs = Json{{"role", J(R"(["analyst","guest"])")}},
                                       .Action = "read"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Reason, "无策略默认");
}

// A classification sent to the evaluation is folded as the read filter's:
// a deny on "secret" holds for the disguised spellings.
TEST_F(AccessControlTest, RequestClassificationsAreFoldedToo) {
  // The reverse of the test on matches: here the policy is spelled plainly and the request carries
  // the disguise, so the evaluation must fold what it receives.
  Create(R"({"name":"d","effect":"deny","resource_attrs":{"classification":"secret"},"action":"read"})");
  for (const char* cls : {"\uff53\uff45\uff43\uff52\uff45\uff54", "secret\u200b", "sec\u00adret", "\u2060secret",
                          "SECRET"}) {
    auto r = svc_->EvaluatePolicies(c_, {.UserID = "u", .ResourceAttrs = Json{{"classification", cls}}, .Action = "read"});
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->Decision, "deny") << cls;
  }
  // With several classifications on the resource, each is folded and one hit is enough for the
  // deny, even beside a harmless "internal".
  auto other = svc_->EvaluatePolicies(
      c_, {.UserID = "u", .ResourceAttrs = Json{{"classification", Json::array({"internal", "ｓｅｃｒｅｔ"})}}, .Action = "read"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Decision, "deny");
}

TEST_F(AccessControlTest, TraceLimitIsCapped) {
  for (int i = 0; i < 103; ++i) ASSERT_TRUE(svc_->EvaluatePolicies(c_, {.UserID = "u", .Action = "read"}));
  // With 103 traces stored, a limit of 501 that was merely cut to 500 would return all 103.
  // Getting 100 shows that an out-of-range limit falls back to the default.
  for (int64_t limit : {0, 501, -1}) {
    auto t = svc_->ListTraces(c_, "", limit);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 100u) << limit;
    EXPECT_GT((*t)[0].ID, (*t)[1].ID);
  }
  auto five = svc_->ListTraces(c_, "u", 5);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->size(), 5u);
  auto nobody = svc_->ListTraces(c_, "v", 5);
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->empty());
}

// Every change made through the service is seen by the next evaluation,
// also after a list was read.
TEST_F(AccessControlTest, PolicyChangesReachTheNextEvaluation) {
  const EvalRequest req{.UserID = "u", .ResourceAttrs = J(R"({"type":"graph.node"})"), .Action = "read"};
  // Gives an empty string when the evaluation fails, which equals neither decision.
  auto decision = [&](AccessControlService& s) {
    auto r = s.EvaluatePolicies(c_, req);
    EXPECT_TRUE(r);
    return r ? r->Decision : std::string();
  };
  // Evaluating before the first change matters: a policy list kept from this call would show up as
  // a stale answer in the checks below.
  EXPECT_EQ(decision(*svc_), "allow");
  const uint64_t deny = Create(R"({"name":"d","effect":"deny","resource_attrs":{"type":"graph.node"}})");
  EXPECT_EQ(decision(*svc_), "deny");
  ASSERT_TRUE(svc_->EnableDisable(c_, deny, false));
  EXPECT_EQ(decision(*svc_), "allow");
  // Sends Enabled alone. The deny coming back shows that the update left the effect and the
  // resource condition as they were.
  ASSERT_TRUE(svc_->UpdatePolicy(c_, deny, {.Enabled = true}));
  EXPECT_EQ(decision(*svc_), "deny");
  ASSERT_TRUE(svc_->UpdatePolicy(c_, deny, {.ResourceAttrs = J(R"({"type":"graph.edge"})")}));
  EXPECT_EQ(decision(*svc_), "allow");
  ASSERT_TRUE(svc_->UpdatePolicy(c_, deny, {.ResourceAttrs = J(R"({"type":"graph.node"})")}));
  EXPECT_EQ(decision(*svc_), "deny");
  ASSERT_TRUE(svc_->DeletePolicy(c_, deny));
  EXPECT_EQ(decision(*svc_), "allow");

}

// More evaluations than the queue holds: each trace is written, the ones
// that found it full at once, the queued ones when the service closes.
TEST_F(AccessControlTest, NoTraceIsLost) {
  constexpr int kCalls = 6000;
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(svc_->EvaluatePolicies(c_, {.UserID = "u", .Action = "read"}));
  // Count goes straight to the table and does not wait for the queue as ListTraces does, so the
  // service has to be closed first.
  svc_->Close();
  auto n = db::Count<AccessDecisionTrace>(c_, tdb_->db(), "", {});
  ASSERT_TRUE(n);
  // An exact count: no trace may be missing, and none may be written twice between the queue and
  // the direct path.
  EXPECT_EQ(*n, kCalls);
  // After closing, a trace is written before the evaluation returns.
  ASSERT_TRUE(svc_->EvaluatePolicies(c_, {.UserID = "late", .Action = "read"}));
  n = db::Count<AccessDecisionTrace>(c_, tdb_->db(), "user_id = ?", {std::string("late")});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
}

// Traces written in batches keep the order of the evaluations and what each
// recorded, its decision time too.
TEST_F(AccessControlTest, BatchedTracesKeepOrderAndFields) {
  constexpr int kCalls = 700;
  for (int i = 0; i < kCalls; ++i)
    ASSERT_TRUE(svc_->EvaluatePolicies(c_, {.UserID = "u" + std::to_string(i), .Action = "read"}));
  svc_->Close();
  // Read from the table directly, since ListTraces returns 500 rows at most and there are 700.
  // Ascending ids give the order of writing, which the numbered user ids then compare with the
  // order of the calls.
  auto rows = db::Find<AccessDecisionTrace>(c_, tdb_->db(), "", {}, {.order_by = "id ASC"});
  ASSERT_TRUE(rows) << ErrorText(rows.error());
  ASSERT_EQ(rows->size(), static_cast<size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    const auto& t = (*rows)[static_cast<size_t>(i)];
    EXPECT_EQ(t.UserID, "u" + std::to_string(i));
    EXPECT_EQ(t.Decision, "allow");
    EXPECT_EQ(J(t.Context.c_str())["user_id"], t.UserID);
    EXPECT_FALSE(text::IsZero(t.DecisionTime));
    // A creation time taken when the batch is written would be later than the decision, so
    // equality shows that both were fixed at the evaluation.
    EXPECT_EQ(t.CreatedAt, t.DecisionTime) << i;
    if (i) {
      // Neighbouring evaluations may fall on the same clock reading, so equal times are accepted
      // and just a step back fails.
      EXPECT_LE((*rows)[static_cast<size_t>(i) - 1].DecisionTime, t.DecisionTime) << i;
    }
  }
}

// A queued trace the database refuses is reported, not dropped in silence.
TEST_F(AccessControlTest, UnwrittenTraceIsReported) {
  // The callback fills this on the trace writer's thread. The test reads it after Close, when the
  // queue has been worked off, and it is declared before the service so that it outlives it.
  std::vector<std::string> failures;
  auto svc = NewAccessControlService(tdb_->db(), nullptr, [&](const Error& e) { failures.push_back(ErrorText(e)); });
  // Dropping the trace table makes the write fail while the policies stay readable. The evaluation
  // below still succeeds, since the failed write is reported to the callback and not to the
  // caller.
  ASSERT_TRUE(tdb_->db().Exec(c_, "DROP TABLE access_decision_traces"));
  ASSERT_TRUE(svc->EvaluatePolicies(c_, {.UserID = "u", .Action = "read"}));
  svc->Close();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("access_decision_traces"), std::string::npos) << failures[0];
}

// A change made by another process sharing the database (its own handle and
// service) is seen within about a second.
class PolicyCacheAcrossProcesses : public vantri::testing::DialectTest {};

TEST_P(PolicyCacheAcrossProcesses, ChangesAreSeenSoon) {
  ASSERT_TRUE(AutoMigrate(ctx, db));
  // A second handle on the same database plays the other process. The two services share no
  // objects created here, so the reader can learn of a change through the database alone.
  auto second = db::Database::Open(test_db().url());
  ASSERT_TRUE(second) << ErrorText(second.error());
  auto reader = NewAccessControlService(db);
  auto writer = NewAccessControlService(*second);
  const EvalRequest req{.UserID = "u", .ResourceAttrs = J(R"({"type":"graph.node"})"), .Action = "read"};
  auto decision = [&] {
    auto r = reader->EvaluatePolicies(ctx, req);
    EXPECT_TRUE(r);
    return r ? r->Decision : std::string();
  };
  // Polls every 50 ms until the decision appears or 10 seconds have passed. The bound is well
  // above the expected second, so a slow run does not fail. The final evaluation returns what is
  // really decided, which the failed comparison then prints.
  auto becomes = [&](const std::string& want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (decision() != want && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return decision();
  };
  // Makes the reader load the policies while there are none, so the later answers depend on it
  // noticing the writer's changes.
  EXPECT_EQ(decision(), "allow");
  auto id = writer->CreatePolicy(
      ctx, *PolicyCreateRequestFromJson(J(R"({"name":"o","effect":"deny","resource_attrs":{"type":"graph.node"}})")));
  ASSERT_TRUE(id) << ErrorText(id.error());
  EXPECT_EQ(becomes("deny"), "deny");
  // Disabling changes a row without changing the number of rows, so a reader that compared counts
  // alone would miss it.
  ASSERT_TRUE(writer->EnableDisable(ctx, *id, false));
  EXPECT_EQ(becomes("allow"), "allow");
}

// A TEST_P runs just for the parameters its suite is instantiated with; this line supplies the
// database dialects.
VT_INSTANTIATE_DIALECTS(PolicyCacheAcrossProcesses);

}  // namespace
}  // namespace vantri::brennic::abac
