/*
 * Runs the hub's repositories, services, agent operations and demonstration seed on a migrated
 * database, then checks the reading, validating and writing of declarations without one. The
 * database tests share a fixture that creates the tables before it wires the services, and they
 * mostly write through a service and read the row back through a repository. Refusals are compared
 * by error code and often by their full text, so a change of wording in the services shows up
 * here. Several tests release many calls at once and then check the stored rows as well as the
 * answers.
 */
#include "products/dorvane/hub/hub.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "testing/at_once.h"
#include "testing/testdb.h"

namespace vantri::dorvane::hub {
namespace {

// An error of another kind gives "", which equals none of the expected codes, so a raw database
// error fails the comparison.
std::string Code(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code : "";
}
// Falls back to the full error text, so a failed comparison prints the underlying cause.
std::string Detail(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Detail : ErrorText(e);
}

// A minimal valid declaration of one component. An empty channel leaves the key out altogether,
// and the version is the same each time, so states made with it differ only by name, app and
// channel.
std::string Decl(const std::string& name, const std::string& app = "shop", const std::string& channel = "") {
  return "name: " + name + "\napp: " + app + "\nversion: \"1.0\"\n" + (channel.empty() ? "" : "channel: " + channel + "\n") +
         "components:\n  - name: web\n";
}

// Each test starts with the tables created and both services wired to the same repositories and
// database. Tests rely on starting from empty tables: some expect ids or bundle versions to count
// from 1.
class HubTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be asked for again
    // before the database is touched.
    if (IsSkipped()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    // Has to follow AutoMigrate, since the index is built on desired_states. A failure would not
    // stop the test; it would only leave a warning in sink.
    EnsureAppBundleVersionIndex(ctx, db, log::Logger(sink));
    states = NewDesiredStateRepository(db);
    channels = NewChannelRepository(db);
    svc = NewDesiredStateService(db, states, channels);
    channel_svc = NewReleaseChannelService(db, channels, states);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A missing row
  // marks the test failed and yields a blank state instead of dereferencing an empty optional.
  DesiredState Get(uint64_t id) {
    auto s = states->GetByID(ctx, id);
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : DesiredState{};
  }

  // Shared by the index step in SetUp and the seed test. The seed test compares the messages of
  // its first run without clearing, so a warning logged during SetUp would fail it too.
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<DesiredStateRepository> states;
  std::shared_ptr<ChannelRepository> channels;
  std::shared_ptr<DesiredStateService> svc;
  std::shared_ptr<ReleaseChannelService> channel_svc;
};

TEST_P(HubTest, BundleVersionsCountPerAppAndNamesAreUnique) {
  // The blog state sits between two shop states to show that the counts are independent: a3 gets
  // 3, not 4. Only the first entry spells out std::tuple; the others convert to its type.
  for (auto [name, app, want] : {std::tuple{"a1", "shop", 1}, {"a2", "shop", 2}, {"b1", "blog", 1}, {"a3", "shop", 3}}) {
    auto id = svc->Create(ctx, Decl(name, app), "alice");
    ASSERT_TRUE(id) << ErrorText(id.error());
    EXPECT_EQ(Get(*id).BundleVersion, want) << name;
    EXPECT_EQ(Get(*id).Status, "draft");
  }
  auto dup = svc->Create(ctx, Decl("a1"), "bob");
  ASSERT_FALSE(dup);
  EXPECT_EQ(Code(dup.error()), "DESIRED_STATE_CONFLICT");
  // The text names the status of the state already stored, not that of the refused one.
  EXPECT_EQ(Detail(dup.error()), "同名期望状态 \"a1\" 已存在（status=draft）");
  // Missing rows are no error.
  auto none = states->GetByName(ctx, "nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Many new states of one app at once, made or rolled back: each gets its
// own bundle version, with no gap; one that loses every try answers a clear
// 409, never a 500 nor the database's text.
TEST_P(HubTest, ConcurrentCreatesOfOneAppGetDistinctVersions) {
  // Takes version 1 of "shop". With no refusals the creates then take 2 to 21 and the rollbacks 22
  // to 41, as both cases run on the same tables.
  auto base = svc->Create(ctx, Decl("base"), "x");
  ASSERT_TRUE(base) << ErrorText(base.error());
  struct Case {
    const char* name;
    std::function<Result<uint64_t>(int)> call;
  };
  const std::vector<Case> cases = {
      {"create", [&](int i) { return svc->Create(ctx, Decl("c" + std::to_string(i)), "x"); }},
      {"rollback", [&](int) { return svc->Rollback(ctx, *base, *base, "ops"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int n = 20;
    // Filled with an error beforehand, so a slot that no call wrote is not taken for a success.
    // Each call writes only its own slot, which is why no lock is needed.
    std::vector<Result<uint64_t>> ids(n, Fail(NewError("unset")));
    vantri::testing::AtOnce(n, [&](int i) { ids[i] = c.call(i); });
    int ok = 0;
    for (auto& id : ids) {
      if (!id) {
        auto q = ierr::AsQuendel(id.error());
        ASSERT_TRUE(q) << ErrorText(id.error());
        EXPECT_EQ(q->Status, 409) << ErrorText(id.error());
        EXPECT_EQ(q->Code, "DESIRED_STATE_CONFLICT") << ErrorText(id.error());
        // The word would come from the database's own message about the unique index.
        EXPECT_EQ(q->Detail.find("UNIQUE"), std::string::npos) << q->Detail;
        continue;
      }
      ++ok;
    }
    auto rows = db::Find<DesiredState>(ctx, db, "app = ?", {"shop"});
    ASSERT_TRUE(rows) << ErrorText(rows.error());
    std::set<int64_t> versions;
    // insert reports false in second when the version is already in the set, which is how a
    // duplicate is caught.
    for (const auto& r : *rows) EXPECT_TRUE(versions.insert(r.BundleVersion).second) << r.BundleVersion;
    EXPECT_EQ(static_cast<int>(versions.size()), static_cast<int>(rows->size()));
    EXPECT_EQ(*versions.begin(), 1);
    // With distinct versions starting at 1, the highest equals the count only when none is
    // missing: 1, 2, 4 has three versions but ends at 4.
    EXPECT_EQ(*versions.rbegin(), static_cast<int64_t>(versions.size())) << "a gap in the versions";
    // Stricter than the loop above: a well-formed 409 passes there, yet all n calls have to
    // succeed here.
    EXPECT_EQ(ok, n) << "of " << n << " at once, " << n - ok << " gave up";
  }
}

TEST_P(HubTest, ActivateOnceAndApprovalGuards) {
  // An object with a member makes the channel require approval; the "{}" of the next channel has
  // no member and so requires none.
  ASSERT_TRUE(channel_svc->CreateChannel(ctx, "gated", "", JSON{}, *JSON::Parse(R"({"approvers":["ops"]})")));
  ASSERT_TRUE(channel_svc->CreateChannel(ctx, "open", "", JSON{}, *JSON::Parse("{}")));
  auto gated = svc->Create(ctx, Decl("g", "shop", "gated"), "x");
  auto open = svc->Create(ctx, Decl("o", "shop", "open"), "x");
  ASSERT_TRUE(gated && open);
  EXPECT_EQ(Get(*gated).ApprovalStatus, "pending");
  EXPECT_EQ(Get(*open).ApprovalStatus, "");
  auto refused = svc->Activate(ctx, *gated);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Detail(refused.error()), "期望状态待审批（approval_status=pending），须先通过审批后方可激活");

  constexpr int n = 8;
  std::vector<Status> results(n);
  // All eight calls race for one draft. The conditional update lets a single one move it to
  // active.
  vantri::testing::AtOnce(n, [&](int i) { results[i] = svc->Activate(ctx, *open); });
  int won = 0;
  for (auto& r : results) {
    if (r) {
      ++won;
    } else {
      EXPECT_EQ(Code(r.error()), "INVALID_STATE_TRANSITION");
      // A loser has to report the status the winner left behind, so "active" and not the "draft"
      // it may have seen first.
      EXPECT_EQ(Detail(r.error()), "仅 draft 状态可激活（当前状态 active）");
    }
  }
  EXPECT_EQ(won, 1);
  auto missing = svc->Activate(ctx, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(Code(missing.error()), "NOT_FOUND");
  EXPECT_EQ(Detail(missing.error()), "desired state 999 not found");
}

TEST_P(HubTest, RollbackMarksCurrentOnceAndCopiesTarget) {
  // v1 is never activated, so the test also shows that a draft can be the target of a rollback.
  auto v1 = svc->Create(ctx, Decl("shop-v1"), "x");
  auto v2 = svc->Create(ctx, Decl("shop-v2"), "x");
  ASSERT_TRUE(v1 && v2);
  ASSERT_TRUE(svc->Activate(ctx, *v2));
  auto other = svc->Create(ctx, Decl("blog-v1", "blog"), "x");
  ASSERT_TRUE(other);
  // A target of another app is refused. v2 has to stay active through this, since the race below
  // starts from it.
  auto cross = svc->Rollback(ctx, *v2, *other, "x");
  ASSERT_FALSE(cross);
  EXPECT_EQ(Code(cross.error()), "DESIRED_STATE_INVALID");

  constexpr int n = 4;
  std::vector<Result<uint64_t>> ids(n, Fail(NewError("unset")));
  vantri::testing::AtOnce(n, [&](int i) { ids[i] = svc->Rollback(ctx, *v2, *v1, "ops"); });
  int ok = 0;
  for (auto& id : ids) {
    if (!id) {
      // Losing the change of v2's status and losing the bundle version are both acceptable
      // refusals. The number of winners is therefore only bounded from below.
      EXPECT_TRUE(Code(id.error()) == "INVALID_STATE_TRANSITION" || Code(id.error()) == "DESIRED_STATE_CONFLICT")
          << ErrorText(id.error());
      continue;
    }
    ++ok;
    DesiredState r = Get(*id);
    // The suffix is the version of the new draft, not of the target: v1 and v2 hold 1 and 2 of
    // "shop", so the first rollback is "shop-v1-rollback-3".
    EXPECT_EQ(r.Name, "shop-v1-rollback-" + std::to_string(r.BundleVersion));
    // Points at the target that was copied, not at the state that was rolled back.
    EXPECT_EQ(r.RollbackOf, std::optional<uint64_t>(*v1));
    EXPECT_EQ(r.Status, "draft");
    EXPECT_EQ(r.Declaration, Get(*v1).Declaration);
  }
  EXPECT_GE(ok, 1);
  EXPECT_EQ(Get(*v2).Status, "rolled_back");
}

TEST_P(HubTest, NumbersOfAnyLengthSurviveStorage) {
  // A number past the double range stays a text; a long integer keeps its
  // digits through the row and back into YAML.
  auto id = svc->Create(ctx,
                        "name: n\napp: a\nversion: '1'\ncomponents:\n  - name: w\n    source: {huge: 1e999, "
                        "long: 123456789012345678901234567890}\n",
                        "x");
  ASSERT_TRUE(id) << ErrorText(id.error());
  ASSERT_TRUE(svc->Activate(ctx, *id));
  auto d = DeclarationFromJson(Get(*id).Declaration.Value());
  ASSERT_TRUE(d);
  // 1e999 comes back in quotes, as text, while the 30-digit integer stays an unquoted number
  // although it fits no 64-bit type. Keys are sorted because the server may reorder them.
  EXPECT_EQ(json::WriteSorted(d->Components[0].Source.Value()), R"({"huge":"1e999","long":123456789012345678901234567890})");
  // The writer has to quote "1e999", or the second reading could not tell the text from a number.
  auto back = ParseDeclaration(DeclarationYAML(*d));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *d);
}

TEST_P(HubTest, JsonEmptyAndNullAreStoredAsSqlNull) {
  ReleaseChannel ch;
  ch.Name = "n";
  // Parse keeps the word null as raw text, whereas ApprovalPolicy holds no text at all. Both have
  // to reach the column as SQL NULL.
  ch.PromotionPolicy = *JSON::Parse("null");
  ASSERT_TRUE(db::Insert(ctx, db, ch));
  // Asks the database directly: FromColumnValue turns a stored JSON null into an empty value as
  // well, so a read through the repository could not tell the two apart.
  auto row = db.QueryRow(ctx, "SELECT promotion_policy IS NULL, approval_policy IS NULL FROM release_channels");
  ASSERT_TRUE(row);
  EXPECT_EQ(db::ToBool((*row)[0]).value_or(false), true);
  EXPECT_EQ(db::ToBool((*row)[1]).value_or(false), true);
  auto back = channels->GetByName(ctx, "n");
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->PromotionPolicy.Raw().empty());
  Json answer = RecordJson(**back);
  EXPECT_FALSE(answer.contains("promotion_policy"));
  EXPECT_EQ(RecordJson(ch), answer);  // what was written and what a re-read shows agree

  // A document is read back compact, whatever the server's own spelling.
  auto p = JSON::Parse(R"({ "a" : [1, 2] })");
  ASSERT_TRUE(p);
  ReleaseChannel with;
  with.Name = "w";
  with.PromotionPolicy = *p;
  ASSERT_TRUE(db::Insert(ctx, db, with));
  auto w = channels->GetByName(ctx, "w");
  ASSERT_TRUE(w && *w);
  // Checks FromColumnValue, which parses and rewrites the column's text; jsonb would otherwise
  // hand back blanks after the colon and comma.
  EXPECT_EQ((*w)->PromotionPolicy.Raw(), R"({"a":[1,2]})");
  EXPECT_EQ(json::Write(RecordJson(**w)["promotion_policy"]), R"({"a":[1,2]})");
}

TEST_P(HubTest, ChannelPoliciesAndPointer) {
  // All three are valid JSON, so Parse accepts them and the refusal has to come from
  // CreateChannel, which takes only objects or nothing.
  for (const char* bad : {"[1]", "\"x\"", "3"}) {
    auto r = channel_svc->CreateChannel(ctx, "c", "", *JSON::Parse(bad), JSON{});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(Code(r.error()), "CHANNEL_INVALID");
  }
  auto blank = channel_svc->CreateChannel(ctx, " ", "", JSON{}, JSON{});
  ASSERT_FALSE(blank);
  EXPECT_EQ(Code(blank.error()), "CHANNEL_INVALID");
  // Also proves that the refused attempts above stored nothing under "c", as the name is still
  // free.
  auto ch = channel_svc->CreateChannel(ctx, "c", "", JSON{}, JSON{});
  ASSERT_TRUE(ch);
  auto again = channel_svc->CreateChannel(ctx, "c", "", JSON{}, JSON{});
  ASSERT_FALSE(again);
  EXPECT_EQ(Code(again.error()), "CHANNEL_CONFLICT");
  auto draft = svc->Create(ctx, Decl("d"), "x");
  ASSERT_TRUE(draft);
  // An existing state that is not active gives CHANNEL_INVALID, while an unknown id gives
  // NOT_FOUND. The same call succeeds further down once the draft is activated.
  auto st = channel_svc->SetChannelDesiredState(ctx, *ch, *draft);
  ASSERT_FALSE(st);
  EXPECT_EQ(Code(st.error()), "CHANNEL_INVALID");
  auto missing = channel_svc->SetChannelDesiredState(ctx, *ch, 4242);
  ASSERT_FALSE(missing);
  EXPECT_EQ(Code(missing.error()), "NOT_FOUND");
  ASSERT_TRUE(svc->Activate(ctx, *draft));
  ASSERT_TRUE(channel_svc->SetChannelDesiredState(ctx, *ch, *draft));
  EXPECT_EQ((*channels->GetByID(ctx, *ch))->DesiredStateID, std::optional<uint64_t>(*draft));
}

TEST_P(HubTest, PolicyRulesDefaultsAndRefusals) {
  auto policies = NewPolicyRepository(db);
  auto psvc = NewDeploymentPolicyService(db, policies);
  auto id = psvc->CreatePolicy(ctx, "p", "");
  ASSERT_TRUE(id);
  // PostgreSQL's jsonb keeps its own key order: compared sorted.
  EXPECT_EQ(json::WriteSorted((*policies->GetByID(ctx, *id))->Rules.Value()),
            R"({"auto_rollback":true,"max_concurrent":2,"readiness_timeout_sec":60,"reconcile_backoff":{"initial_s":5,"max_s":300,"multiplier":2}})");
  // One refusal each for an empty name, rules that are not JSON, and a name already taken by the
  // policy created above.
  for (auto [name, rules, code] : {std::tuple{"", "{}", "POLICY_INVALID"}, {"q", "{nope", "POLICY_INVALID"},
                                   {"p", "{}", "POLICY_CONFLICT"}}) {
    auto r = psvc->CreatePolicy(ctx, name, rules);
    ASSERT_FALSE(r) << name << rules;
    EXPECT_EQ(Code(r.error()), code);
  }
}

TEST_P(HubTest, DriftEventsNewestFirstWithFilters) {
  auto events = NewDriftEventRepository(db);
  // On the empty table these get ids 1 to 4 in this order. State 1 with agent "a" therefore
  // matches 4 and 1, and a limit of 2 over everything leaves 4 and 3.
  for (auto [ds, agent] : {std::pair{1, "a"}, {2, "a"}, {1, "b"}, {1, "a"}}) {
    DriftEvent e;
    e.DesiredStateID = ds;
    e.AgentName = agent;
    e.HasDrift = true;
    ASSERT_TRUE(events->Create(ctx, e));
  }
  auto ids = [](const std::vector<DriftEvent>& v) {
    std::vector<uint64_t> out;
    for (const auto& e : v) out.push_back(e.ID);
    return out;
  };
  EXPECT_EQ(ids(*events->List(ctx, 0, "", 0)), (std::vector<uint64_t>{4, 3, 2, 1}));
  EXPECT_EQ(ids(*events->List(ctx, 1, "a", 0)), (std::vector<uint64_t>{4, 1}));
  EXPECT_EQ(ids(*events->List(ctx, 0, "", 2)), (std::vector<uint64_t>{4, 3}));
  Json j = RecordJson((*events->List(ctx, 0, "", 1))[0]);
  // No diff was set on the events, and an empty document is left out of the record instead of
  // being shown as null.
  EXPECT_FALSE(j.contains("diff"));
}

TEST_P(HubTest, AgentPullAndReport) {
  auto none = PullDesiredState(ctx, *states);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto a = svc->Create(ctx, Decl("a"), "x");
  auto b = svc->Create(ctx, Decl("b"), "x");
  ASSERT_TRUE(a && b && svc->Activate(ctx, *a) && svc->Activate(ctx, *b));
  EXPECT_EQ((*PullDesiredState(ctx, *states))->ID, *b);
  ASSERT_TRUE(RecordAgentReport(ctx, db, {.AgentName = "n1", .Status = "running", .DesiredStateID = *a}));
  // The second report of the same agent has to overwrite the first one's row, so a single row with
  // the later status, state and report is expected.
  ASSERT_TRUE(RecordAgentReport(ctx, db, {.AgentName = "n1", .Status = "ready", .DesiredStateID = *b,
                                          .Report = *JSON::Parse(R"({"ok":true})")}));
  auto rows = db::Find<SpokeAgent>(ctx, db, "");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Status, "ready");
  EXPECT_EQ((*rows)[0].DesiredStateID, *b);
  EXPECT_EQ((*rows)[0].LastReport.Raw(), R"({"ok":true})");
}

TEST_P(HubTest, SeedFirstSecondAndDeprecated) {
  log::Logger logger(sink);
  ASSERT_TRUE(SeedDemo(ctx, db, logger));
  std::vector<std::string> messages;
  for (const auto& r : sink->Records()) messages.push_back(r.message);
  // The order matters as well as the texts: the state is activated before the channel is pointed
  // at it, because a channel accepts only an active state.
  EXPECT_EQ(messages, (std::vector<std::string>{"Demo desired state created", "Demo desired state activated",
                                                "Demo trusted signer created", "Demo release channel created",
                                                "Demo channel pointed to desired state",
                                                "Demo deployment policy created", "Dorvane demo seeded"}));
  auto demo = states->GetByName(ctx, "demo-app");
  ASSERT_TRUE(demo && *demo);
  EXPECT_EQ((*demo)->Status, "active");
  auto stable = channels->GetByName(ctx, "stable");
  ASSERT_TRUE(stable && *stable);
  EXPECT_EQ((*stable)->DesiredStateID, std::optional<uint64_t>((*demo)->ID));

  sink->Clear();
  ASSERT_TRUE(SeedDemo(ctx, db, logger));
  // Everything exists by now, so a repeated seed logs its closing line and none of the creation
  // steps.
  ASSERT_EQ(sink->Records().size(), 1u);
  EXPECT_EQ(sink->Records()[0].message, "Dorvane demo seeded");

  // Deprecated and the channel pointing nowhere: the seed still ends, with
  // a warning, and leaves the channel alone.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE desired_states SET status = 'deprecated'"));
  ASSERT_TRUE(db.Exec(ctx, "UPDATE release_channels SET desired_state_id = NULL"));
  sink->Clear();
  ASSERT_TRUE(SeedDemo(ctx, db, logger));
  ASSERT_EQ(sink->Records().size(), 2u);
  EXPECT_EQ(sink->Records()[0].message, "Demo channel step skipped: demo-app is not active");
  EXPECT_EQ(sink->Records()[0].level, log::Level::Warn);
  EXPECT_FALSE((*channels->GetByName(ctx, "stable"))->DesiredStateID);

  // A start killed between creating and activating: the next one finishes.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE desired_states SET status = 'draft'"));
  sink->Clear();
  ASSERT_TRUE(SeedDemo(ctx, db, logger));
  EXPECT_EQ((*states->GetByName(ctx, "demo-app"))->Status, "active");
  // Compared with the id read after the first seed: the draft is activated in place, not replaced
  // by a new row.
  EXPECT_EQ((*channels->GetByName(ctx, "stable"))->DesiredStateID, std::optional<uint64_t>((*demo)->ID));
}

// The TEST_P cases above run only through this instantiation.
VT_INSTANTIATE_DIALECTS(HubTest);

// ---- declarations (no database)

TEST(Declaration, ValidateTexts) {
  // Each text parses without error and fails only in Validate, which keeps the two steps apart. In
  // the last one a needs b and b needs a, and the message names a.
  struct Case {
    std::string yaml, detail;
  } cases[] = {
      {"version: '1'\ncomponents: [{name: a}]", "期望状态缺少必填字段 app"},
      {"app: x\ncomponents: [{name: a}]", "期望状态缺少必填字段 version"},
      {"app: x\nversion: '1'", "期望状态 components 不能为空"},
      {"app: x\nversion: '1'\ncomponents: [{kind: k}]", "组件 name 不能为空"},
      {"app: x\nversion: '1'\ncomponents: [{name: a}, {name: a}]", "组件 name \"a\" 重复"},
      {"app: x\nversion: '1'\ncomponents: [{name: a, depends_on: [b]}, {name: b, depends_on: [a]}]",
       "组件依赖存在环（涉及 \"a\"）"},
  };
  for (const auto& c : cases) {
    auto d = ParseDeclaration(c.yaml);
    ASSERT_TRUE(d) << c.yaml;
    auto st = d->Validate();
    ASSERT_FALSE(st) << c.yaml;
    EXPECT_EQ(Code(st.error()), "DESIRED_STATE_INVALID");
    EXPECT_EQ(Detail(st.error()), c.detail);
  }
  // The cycle case with one edge removed. It passes although a depends on a component listed after
  // it.
  auto ok = ParseDeclaration("app: x\nversion: '1'\ncomponents: [{name: a, depends_on: [b]}, {name: b}]");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Validate());
}

TEST(Declaration, MarshalParsesBackToTheSameDeclaration) {
  // Many values change meaning when written back without care: 1.10 would shrink to 1.1 as a
  // number, "001" would lose its zeros, "true" and "null" would stop being texts, and "n: x" would
  // read as a mapping.
  const char* yaml = R"(api_version: v1
name: "n: x"
app: demo
version: 1.10
bundle_version: 7
digest: "true"
channel: stable
target: {env: prod, hosts: [a, b], weight: 2.5, none: ~}
components:
  - name: web
    kind: binary
    version: "001"
    source: {type: artifact, ref: "bundle/web.bin"}
    depends_on: [db]
    probes: {readiness: {type: tcp, url: "127.0.0.1:8080", interval_s: 1}}
  - name: db
policy: {require_guomi_signature: false, ignore_paths: ["/components/*/runtime/*"], note: "null"}
)";
  auto d = ParseDeclaration(yaml);
  ASSERT_TRUE(d) << ErrorText(d.error());
  EXPECT_EQ(d->Version, "1.10");
  EXPECT_EQ(d->Digest, "true");
  auto again = ParseDeclaration(DeclarationYAML(*d));
  ASSERT_TRUE(again) << DeclarationYAML(*d);
  // Compares the parsed declarations, not the YAML, so the writer is free to lay the text out
  // differently.
  EXPECT_EQ(*again, *d) << DeclarationYAML(*d);
  NewDesiredStateService(db::Database(), nullptr, nullptr);  // constructible without a database
  auto none = DesiredStateService(db::Database(), nullptr, nullptr).MarshalDeclaration(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(Detail(none.error()), "声明不能为空");
}

// Checks the writer against a second YAML reader, so that a mistake shared by our own reader and
// writer cannot hide. It needs python3 with its yaml module. That module also reads plain yes, no
// and on as booleans, which is why they appear here as a value, a list item and a key.
TEST(Declaration, PythonYamlReadsTheMarshalledText) {
  auto d = ParseDeclaration(R"(name: "a: b"
app: "yes"
version: "1.0"
target: {hosts: [x, "y z"], weight: 2.5, on: true, none: ~}
components: [{name: "web", depends_on: ["no"], source: {ref: "001"}}]
policy: {text: "line\nnext \u00e9 \"q\""}
)");
  ASSERT_TRUE(d) << ErrorText(d.error());
  // The process id keeps test processes running at the same time from sharing a file.
  const std::string file = ::testing::TempDir() + "/declaration-" + std::to_string(::getpid()) + ".yaml";
  {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // Python opens it.
    std::ofstream(file) << DeclarationYAML(*d);
  }
  const std::string cmd =
      "python3 -c 'import sys, yaml, json; print(json.dumps(yaml.safe_load(open(sys.argv[1])), ensure_ascii=False))' " +
      file + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::remove(file.c_str());
  auto read = json::Parse(out);
  // Python's error output is merged into out, so a missing module or a YAML error ends up here as
  // text that is not JSON and is printed.
  ASSERT_TRUE(read) << out;
  EXPECT_EQ(json::WriteSorted(*read), json::WriteSorted(ToJson(*d))) << DeclarationYAML(*d);
}

TEST(Declaration, ReadWithinNodeAndDepthBounds) {
  // Nine levels of ten aliases: 10^9 nodes once expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Adds b to j, each a list of ten aliases to the one before. b stands for 100 scalars and c for
  // 1000, so a short text grows tenfold with every line.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  // Few nodes but a hundred nested lists, so this one tests the depth and not the size.
  std::string deep = "app: x\nversion: '1'\ncomponents:\n  - name: a\n    source: " + std::string(100, '[') +
                     std::string(100, ']') + "\n";
  // The opposite case: flat and free of aliases, but with 60000 components.
  std::string huge = "app: x\nversion: '1'\ncomponents:\n";
  for (int i = 0; i < 60000; ++i) huge += "  - {name: c" + std::to_string(i) + "}\n";
  // The last two are refused for their form: an unclosed list, and a document whose root is a list
  // and not a mapping.
  for (const auto& text : {bomb, deep, huge, std::string("app: [unclosed"), std::string("- just\n- a list\n")}) {
    auto d = ParseDeclaration(text);
    ASSERT_FALSE(d) << text.substr(0, 40);
    EXPECT_EQ(Code(d.error()), "DESIRED_STATE_INVALID");
    // rfind from position 0 tests for a prefix. What follows it is the particular reason and
    // differs from text to text.
    EXPECT_EQ(Detail(d.error()).rfind("解析期望状态 YAML 失败: ", 0), 0u) << Detail(d.error());
  }
}

}  // namespace
}  // namespace vantri::dorvane::hub
