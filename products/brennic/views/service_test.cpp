/*
 * Exercises the view service against a temporary SQLite database, with an in-memory graph store, a
 * canned entity reader and a publisher that records events. The fixture wires these together once
 * per test; tests that need an access check or absent dependencies build a second service over the
 * same database. Most cases go through the public interface and then read the state back, so a
 * refused call is also shown to have changed nothing. The last test runs on its own fixture, once
 * per database dialect, since it concerns text length in the column.
 */
#include "products/brennic/views/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "platform/db/crud.h"
#include "products/brennic/analysis/memstore.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::brennic::views {
namespace {

using selection::SelectionExpr;
using vantri::testing::Must;

// Keeps each event and then reports failure. Every test that announces through it therefore also
// shows that a failing publisher does not fail the call or lower TargetCount.
class RecordingPublisher final : public eventbus::EventPublisher {
 public:
  Status Publish(const ctx::Context&, const eventbus::Event& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
    return Fail(NewError("subscriber failed"));  // ignored by the views
  }
  std::mutex mu;
  std::vector<eventbus::Event> events;
};

// Returns its whole list whatever limit or offset is asked for. That ends the service's paging
// after one read, because these lists are far shorter than a page.
class FakeEntities final : public EntityReader {
 public:
  Result<std::vector<fusion::FusedEntity>> ListFusedEntities(const ctx::Context&,
                                                             const fusion::FusedEntityFilter& f) override {
    limit = f.Limit;
    return entities;
  }
  std::vector<fusion::FusedEntity> entities;
  // The limit of the latest call, so a test can check how many entities the service asks for.
  int64_t limit = 0;
};

// A coded error's parts; any other error is an internal one (500).
std::string Code(const Error& err) { return ierr::AsQuendel(err) ? ierr::AsQuendel(err)->Code : ErrorText(err); }
std::string Detail(const Error& err) { return ierr::AsQuendel(err) ? ierr::AsQuendel(err)->Detail : ""; }
// An error without a code counts as 500, so an expected 4xx cannot be met by an unplanned error.
int StatusOf(const Error& err) { return ierr::AsQuendel(err) ? ierr::AsQuendel(err)->Status : 500; }

SelectionExpr Eq(std::string field, Json value) { return {.Field = std::move(field), .Op = "eq", .Value = std::move(value)}; }

// The doubles are created with the fixture, before SetUp hands them to the service, so tests can
// fill the store and the entities and read the publisher directly.
class ViewServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb) << ErrorText(tdb.error());
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(AutoMigrate(c, db()));
    // The fixed trace id replaces the random default and lets a test compare it exactly.
    svc = NewViewService(db(), store, entities, publisher, {[](Options& o) { o.TraceIDGen = [] { return "t-1"; }; }});
  }
  const db::Database& db() const { return tdb_->db(); }
  // Views made here belong to "u-1", which matters only in the test that sets may_change.
  uint64_t View(const std::string& name, const std::string& type = "graph") {
    return Must(svc->CreateSession(c, {.Name = name, .ViewType = type, .CreatedBy = "u-1"}));
  }
  // Without a third argument Enabled stays unset, which exercises the service's default of an
  // active link.
  uint64_t Link(uint64_t from, uint64_t to, std::optional<bool> enabled = std::nullopt) {
    return Must(svc->CreateLink(c, {.SourceSessionID = from, .TargetSessionID = to, .Enabled = enabled}));
  }
  // Carries no user id; tests that need a caller derive a context from it.
  ctx::Context c = ctx::Background();
  // Optional because the database can only be opened in SetUp, where a failure can be asserted.
  std::optional<vantri::testing::TestDB> tdb_;
  std::shared_ptr<analysis::MemoryStore> store = std::make_shared<analysis::MemoryStore>();
  std::shared_ptr<FakeEntities> entities = std::make_shared<FakeEntities>();
  std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
  std::shared_ptr<ViewService> svc;
};

TEST_F(ViewServiceTest, FilterMergeKeepsFirstOccurrences) {
  const uint64_t v = View("graph-1");
  ASSERT_TRUE(svc->ApplyFilter(c, v, {Eq("city", "杭州")}, "map", false));
  // The same expression again (1 and 1.0, keys in another order count as
  // the same), then another value for the same field and operator.
  ASSERT_TRUE(svc->ApplyFilter(c, v, {Eq("city", "杭州"), Eq("n", 1), Eq("box", Json{{"a", 1}, {"b", 2}})}, "map", false));
  // Stored so far are city 杭州, n and box. Here n and box repeat stored keys and only city 宁波 is
  // new, so 3 + 1 = 4 expressions remain, the new one last.
  auto state = Must(svc->ApplyFilter(c, v, {Eq("n", 1.0), Eq("box", Json{{"b", 2}, {"a", 1.0}}), Eq("city", "宁波")},
                                     "map", false));
  ASSERT_EQ(state.Filters.size(), 4u);
  EXPECT_EQ(state.Filters[0].Value, Json("杭州"));
  EXPECT_EQ(state.Filters[1].Field, "n");
  EXPECT_EQ(state.Filters[2].Field, "box");
  EXPECT_EQ(state.Filters[3].Value, Json("宁波"));
  // Without publish no links are looked up and the count is 0.
  EXPECT_EQ(state.TargetCount, 0);
  // Stored as merged; an empty list keeps it.
  auto again = Must(svc->ApplyFilter(c, v, {}, "map", false));
  EXPECT_EQ(again.Filters.size(), 4u);
  EXPECT_EQ(Must(svc->GetViewState(c, v)).Filters.size(), 4u);
  EXPECT_TRUE(publisher->events.empty());
}

TEST_F(ViewServiceTest, AnnouncesOncePerActiveLink) {
  // Four views for three links out of src and one into it; only the links to a and b are both
  // active and start at src.
  const uint64_t src = View("src"), a = View("a"), b = View("b"), off = View("off");
  Link(src, a);
  Link(src, b, true);
  Link(src, off, false);
  Link(a, src);  // starts elsewhere
  // Stored without an announcement, so every recorded event belongs to the second apply.
  ASSERT_TRUE(svc->ApplyFilter(c, src, {Eq("city", "杭州")}, "map", false));
  auto state = Must(svc->ApplyFilter(c, src, {Eq("type", "person")}, "timeline", true));
  // The disabled link to off and the link that starts at a are left out, which leaves 2.
  EXPECT_EQ(state.TargetCount, 2);
  ASSERT_EQ(publisher->events.size(), 2u);
  std::set<uint64_t> targets;
  for (const auto& e : publisher->events) {
    EXPECT_EQ(e.Topic, "global:cross_filter");
    EXPECT_EQ(e.Type, "cross_filter");
    EXPECT_EQ(e.Source, "timeline");
    EXPECT_EQ(e.TraceID, "t-1");
    EXPECT_EQ(e.Payload["source"], src);
    EXPECT_EQ(e.Payload["exprs"].size(), 2u) << "the whole merged filter";
    targets.insert(e.Payload["target"].get<uint64_t>());
  }
  // Compared as a set, so the test does not depend on the order in which the links are read.
  EXPECT_EQ(targets, (std::set<uint64_t>{a, b}));
  EXPECT_EQ(Must(svc->GetViewState(c, src)).TargetCount, 2);

  // Emptied so that the size check below counts the events of the clear alone.
  publisher->events.clear();
  auto cleared = Must(svc->ClearFilter(c, src, true));
  EXPECT_TRUE(cleared.Filters.empty());
  EXPECT_EQ(cleared.TargetCount, 2);
  ASSERT_EQ(publisher->events.size(), 2u);
  EXPECT_EQ(publisher->events[0].Source, "global");
  // An empty array and not null, so a target can read exprs as a list after a clear too.
  EXPECT_EQ(publisher->events[0].Payload["exprs"], Json::array());
  EXPECT_TRUE(Must(svc->GetSession(c, src)).Filters.Empty());
}

TEST_F(ViewServiceTest, ChangesNeedTheCreatorWhereACheckIsSet) {
  // Replaces the fixture's service. The check compares the caller's user id with the stored
  // creator, so a context without a user id is refused as well.
  svc = NewViewService(db(), store, entities, publisher, {[](Options& o) {
                         o.may_change = [](const ctx::Context& rc, const std::string& owner) {
                           return rc.StringValue(ctx::kUserID) == owner;
                         };
                       }});
  // Created with the plain context: creating a view asks no may_change, and only CreatedBy decides
  // who may change it later.
  const uint64_t mine = View("mine"), other = View("other");
  const uint64_t link = Must(svc->CreateLink(c, {.SourceSessionID = mine, .TargetSessionID = other, .CreatedBy = "u-1"}));
  // The creator passes the check. The one expression stored here is what the reads below must
  // still find.
  ASSERT_TRUE(svc->ApplyFilter(c.WithValue(std::string(ctx::kUserID), std::string("u-1")), mine, {Eq("a", 1)}, "", false));
  const ctx::Context stranger = c.WithValue(std::string(ctx::kUserID), std::string("u-2"));
  // Drops the view state, so the two filter calls fit into one list with the calls that return a
  // plain Status.
  auto status = [](const Result<ViewState>& r) -> Status {
    if (r) return {};
    return Fail(r.error());
  };
  // One call for each write that needs the creator. All five run while the list is built, so the
  // checks after the loop see their combined effect.
  const std::vector<Status> refused{
      svc->UpdateSession(stranger, mine, {.Name = "taken"}),
      svc->DeleteSession(stranger, mine),
      status(svc->ApplyFilter(stranger, mine, {Eq("b", 2)}, "", true)),
      status(svc->ClearFilter(stranger, mine, true)),
      svc->DeleteLink(stranger, link),
  };
  for (const auto& st : refused) {
    ASSERT_FALSE(st);
    EXPECT_EQ(StatusOf(st.error()), 403);
    EXPECT_EQ(Code(st.error()), "AUTHZ_ERROR");
  }
  // Read by the stranger on purpose: reads are open to anyone, and they show the name, the filter
  // and the link unchanged.
  auto kept = Must(svc->GetSession(stranger, mine));
  EXPECT_EQ(kept.Name, "mine");
  EXPECT_EQ(Must(svc->GetViewState(stranger, mine)).Filters.size(), 1u);
  EXPECT_EQ(Must(svc->ListLinks(stranger)).size(), 1u);
  EXPECT_TRUE(publisher->events.empty());
  // Reads, links and a missing view answer as before.
  EXPECT_TRUE(svc->QueryLinked(stranger, mine, "graph", 0));
  EXPECT_TRUE(svc->CreateLink(stranger, {.SourceSessionID = other, .TargetSessionID = mine, .CreatedBy = "u-2"}));
  // The view is looked up before its owner is checked, so a missing id answers 404 and not 403.
  EXPECT_EQ(StatusOf(::vantri::testing::MustFail(svc->DeleteSession(stranger, 999))), 404);
}

TEST_F(ViewServiceTest, StoredFilterHasABudget) {
  const uint64_t v = View("grows");
  // 600 × 1024 = 614400 bytes. One such value fits under the limit of 1048576; two make 1228800
  // and do not.
  const std::string half(600 * 1024, 'x');
  ASSERT_TRUE(svc->ApplyFilter(c, v, {Eq("a", half)}, "", false));
  // Each apply of another value adds to the filter: past 1 MiB it is refused.
  auto refused = svc->ApplyFilter(c, v, {Eq("b", half)}, "", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusOf(refused.error()), 422);
  EXPECT_EQ(Code(refused.error()), "VALIDATION_ERROR");
  // The first expression is still there alone: the size is checked before the write.
  auto kept = Must(svc->GetViewState(c, v));
  ASSERT_EQ(kept.Filters.size(), 1u);
  EXPECT_EQ(kept.Filters[0].Field, "a");
  EXPECT_TRUE(publisher->events.empty());
  // A cleared filter takes new expressions again.
  ASSERT_TRUE(svc->ClearFilter(c, v, false));
  EXPECT_TRUE(svc->ApplyFilter(c, v, {Eq("b", half)}, "", false));
}

TEST_F(ViewServiceTest, InvalidExpressionSavesNothing) {
  const uint64_t v = View("v");
  // Runs with an existing and a missing view. Both give the selection error, since expressions are
  // validated before the view is loaded.
  for (uint64_t id : {v, uint64_t{999}}) {
    auto r = svc->ApplyFilter(c, id, {{.Field = "city", .Op = "like", .Value = "x"}}, "map", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(Code(r.error()), "BRENNIC_SELECTION_INVALID");
    EXPECT_EQ(StatusOf(r.error()), 400);
    // The detail names the unknown operator, so the reason found by the validation reaches the
    // caller.
    EXPECT_NE(Detail(r.error()).find("未知算子 \"like\""), std::string::npos) << Detail(r.error());
  }
  EXPECT_TRUE(Must(svc->GetSession(c, v)).Filters.Empty());
}

TEST_F(ViewServiceTest, SessionNamesAndTypes) {
  // Blanks around the name are trimmed before it is stored, which also makes the first case below
  // a duplicate.
  const uint64_t v = View("  情报图  ");
  EXPECT_EQ(Must(svc->GetSession(c, v)).Name, "情报图");
  // Each case breaks one rule: a name taken after trimming, a missing view type, and a name of
  // blanks only.
  struct Case {
    CreateSessionRequest req;
    int status;
    std::string detail;
  } cases[] = {
      {{.Name = "情报图 ", .ViewType = "graph"}, 409, "视图会话 \"情报图\" 已存在"},
      {{.Name = "x"}, 422, "不支持的 view_type \"\"（合法值：graph/map/timeline/list/entity）"},
      {{.Name = "   ", .ViewType = "graph"}, 422, "视图会话 name 不能为空"},
  };
  for (const auto& tc : cases) {
    auto r = svc->CreateSession(c, tc.req);
    ASSERT_FALSE(r) << tc.detail;
    EXPECT_EQ(StatusOf(r.error()), tc.status);
    EXPECT_EQ(Detail(r.error()), tc.detail);
  }
  // Its own name needs no check; a name of blanks becomes the empty name,
  // which another view then cannot take.
  EXPECT_TRUE(svc->UpdateSession(c, v, {.Name = "情报图"}));
  // A second view, because the empty name has to be held by one view before another can clash with
  // it.
  const uint64_t w = View("w");
  ASSERT_TRUE(svc->UpdateSession(c, w, {.Name = "  ", .Config = Json{{"zoom", 2}}}));
  auto stored = Must(svc->GetSession(c, w));
  EXPECT_EQ(stored.Name, "");
  EXPECT_EQ(stored.Config.String(), R"({"zoom":2})");
  // The blank trims to the empty name, which differs from this view's own, so the uniqueness check
  // runs and finds w.
  auto dup = svc->UpdateSession(c, v, {.Name = " "});
  ASSERT_FALSE(dup);
  EXPECT_EQ(Detail(dup.error()), "视图会话 \"\" 已存在");
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->GetSession(c, 999))), "BRENNIC_VIEW_SESSION_NOT_FOUND");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->GetSession(c, 999))), "视图会话 999 不存在");
}

TEST_F(ViewServiceTest, LinksAndDeletion) {
  const uint64_t a = View("a"), b = View("b"), other = View("other");
  Link(a, b);
  Link(b, a);  // the reverse is another link
  // The one link that does not touch a, and so the only one that may remain after a is deleted.
  const uint64_t keep = Link(other, b);
  // In order: a repeated link, both ends the same, an id of 0, a target that does not exist, and
  // an unknown link type.
  struct Case {
    CreateLinkRequest req;
    int status;
    std::string detail;
  } cases[] = {
      {{.SourceSessionID = a, .TargetSessionID = b}, 409, "该会话间联动关系已存在"},
      {{.SourceSessionID = a, .TargetSessionID = a}, 422, "source 与 target 不能为同一会话"},
      {{.SourceSessionID = 0, .TargetSessionID = a}, 422, "source_session_id / target_session_id 不能为空"},
      {{.SourceSessionID = a, .TargetSessionID = 77}, 404, "视图会话 77 不存在"},
      {{.SourceSessionID = a, .TargetSessionID = other, .LinkType = "mirror"}, 422,
       "不支持的 link_type \"mirror\"（合法值：cross_filter）"},
  };
  for (const auto& tc : cases) {
    auto r = svc->CreateLink(c, tc.req);
    ASSERT_FALSE(r) << tc.detail;
    EXPECT_EQ(StatusOf(r.error()), tc.status);
    EXPECT_EQ(Detail(r.error()), tc.detail);
  }
  // Deleting a removes the links that start and that end at it.
  ASSERT_TRUE(svc->DeleteSession(c, a));
  // Of the three links, a to b and b to a go with the view; other to b stays.
  auto links = Must(svc->ListLinks(c));
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].ID, keep);
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->DeleteSession(c, a))), "BRENNIC_VIEW_SESSION_NOT_FOUND");
  ASSERT_TRUE(svc->DeleteLink(c, keep));
  // A second delete finds no row and is answered as not found, so deleting twice is not silently
  // accepted.
  auto gone = svc->DeleteLink(c, keep);
  ASSERT_FALSE(gone);
  EXPECT_EQ(Detail(gone.error()), "视图联动关系 " + std::to_string(keep) + " 不存在");
}

TEST_F(ViewServiceTest, LinkedQueryLimitsAndTargets) {
  // 150 lies between the default limit of 100 and the maximum of 1000, so the first two cases can
  // tell "cut at the default" from "all nodes".
  for (int i = 0; i < 150; ++i) store->Node("n" + std::to_string(i), "person", "p", Json{{"i", i}});
  const uint64_t v = View("v");
  struct Case {
    std::string target;
    int64_t limit;
    int64_t count;  // -1: refused
    std::string detail;
  } cases[] = {
      {"graph", 0, 100, ""},
      {"graph", 1000, 150, ""},
      {"list", 7, 7, ""},
      {"graph", -1, -1, "联动查询 limit 超限（1~1000）"},
      {"graph", 1001, -1, "联动查询 limit 超限（1~1000）"},
      {"table", 10, -1, "不支持的 target_type \"table\"（合法值：graph/entity/list/timeline/map）"},
  };
  for (const auto& tc : cases) {
    auto r = svc->QueryLinked(c, v, tc.target, tc.limit);
    if (tc.count < 0) {
      ASSERT_FALSE(r) << tc.target << " " << tc.limit;
      EXPECT_EQ(StatusOf(r.error()), 422);
      EXPECT_EQ(Detail(r.error()), tc.detail);
      continue;
    }
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->Count, tc.count);
    EXPECT_EQ(r->TargetType, tc.target);
    // Graph results arrive as nodes, the other targets as records; the list that belongs to the
    // target must match Count.
    EXPECT_EQ(static_cast<int64_t>(tc.target == "graph" ? r->Nodes.size() : r->Records.size()), tc.count);
  }
  // Compares the whole text, so it also fixes the key order: node columns, then properties, then
  // entity_id and entity_type.
  auto rec = Must(svc->QueryLinked(c, v, "map", 1)).Records.at(0);
  EXPECT_EQ(json::Write(rec), R"({"id":"n0","type":"person","label":"p","i":0,"entity_id":"n0","entity_type":"person"})");
}

TEST_F(ViewServiceTest, LinkedQueryAppliesTheFilterAfterTheReadFilter) {
  store->Node("p1", "person", "甲", Json{{"entity_id", "other"}, {"city", "杭州"}})
      .Node("p2", "person", "乙", Json{{"city", "杭州"}, {"classification", "secret"}})
      .Node("p3", "org", "丙", Json{{"city", "宁波"}});
  // p1 and p2 share the city, and only p2 is classified, so the view's filter and the read filter
  // each have something of their own to remove.
  const uint64_t v = View("v");
  ASSERT_TRUE(svc->ApplyFilter(c, v, {Eq("city", "杭州")}, "map", false));
  ReadFilter hide_secret{.nodes = [](std::vector<graph::GraphNode> nodes) {
    std::erase_if(nodes, [](const graph::GraphNode& n) { return n.Properties.contains("classification"); });
    return nodes;
  }};
  // p3 falls to the city and p2 to the read filter, which leaves p1; without the read filter, two
  // nodes match.
  auto seen = Must(svc->QueryLinked(c, v, "graph", 0, hide_secret));
  ASSERT_EQ(seen.Count, 1);
  EXPECT_EQ(seen.Nodes[0].ID, "p1");
  EXPECT_EQ(Must(svc->QueryLinked(c, v, "graph", 0)).Count, 2);
  // The record targets read nodes through the same path, so the read filter has to hold there too.
  EXPECT_EQ(Must(svc->QueryLinked(c, v, "timeline", 0, hide_secret)).Records.size(), 1u);

  // entity_id is the node id, whatever a property says.
  const uint64_t by_id = View("by-id");
  // p1 carries a property entity_id of "other". The filter still finds it by "p1", because the
  // record's entity_id is set after the properties.
  ASSERT_TRUE(svc->ApplyFilter(c, by_id, {Eq("entity_id", "p1")}, "map", false));
  EXPECT_EQ(Must(svc->QueryLinked(c, by_id, "graph", 0)).Count, 1);
}

TEST_F(ViewServiceTest, EntityTarget) {
  // The first entity has a property called status, to show which value wins over the column of
  // that name; the second has no such property and another city.
  entities->entities = {
      {.ID = 1, .ExternalID = "e1", .EntityType = "person", .Properties = JSON(R"({"city":"杭州","status":"x"})"),
       .ResolvedEntityID = "r1"},
      {.ID = 2, .ExternalID = "e2", .EntityType = "person", .Properties = JSON(R"({"city":"宁波"})")},
  };
  const uint64_t v = View("v", "entity");
  ASSERT_TRUE(svc->ApplyFilter(c, v, {Eq("city", "杭州")}, "map", false));
  auto r = Must(svc->QueryLinked(c, v, "entity", 0));
  // The scan size is asked for and not the result limit, since the view's filter runs after the
  // read.
  EXPECT_EQ(entities->limit, 10000);
  ASSERT_EQ(r.Count, 1);
  EXPECT_EQ(r.Entities[0].ID, 1u);
  // status is "x" from the properties, yet it keeps the place of the column it replaces; city, a
  // new key, comes last.
  EXPECT_EQ(json::Write(entityToRecord(r.Entities[0])),
            R"({"id":1,"external_id":"e1","entity_type":"person","schema_type":"node","status":"x","entity_id":"r1","city":"杭州"})");
  EXPECT_FALSE(ToJson(r).contains("nodes"));

  // The caller's read filter applies to entities as to nodes.
  entities->entities.push_back({.ID = 3, .ExternalID = "e3", .EntityType = "person",
                                .Properties = JSON(R"({"city":"杭州","classification":"secret"})")});
  // Entity 3 matches the city but is marked secret, so the count is 2 without this filter and 1
  // with it.
  ReadFilter hide_secret{.entities = [](std::vector<fusion::FusedEntity> all) {
    std::erase_if(all, [](const fusion::FusedEntity& e) { return e.Properties.String().find("secret") != std::string::npos; });
    return all;
  }};
  EXPECT_EQ(Must(svc->QueryLinked(c, v, "entity", 0)).Count, 2);
  auto filtered = Must(svc->QueryLinked(c, v, "entity", 0, hide_secret));
  ASSERT_EQ(filtered.Count, 1);
  EXPECT_EQ(filtered.Entities[0].ID, 1u);

  // The same database without store, reader or publisher: an entity query then fails, while a
  // graph query gives an empty result.
  auto bare = NewViewService(db(), nullptr, nullptr, nullptr);
  auto missing = bare->QueryLinked(c, v, "entity", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(StatusOf(missing.error()), 500);
  EXPECT_EQ(Detail(missing.error()), "未注入 entityReader，无法联动过滤 entity 数据");
  EXPECT_EQ(Must(bare->QueryLinked(c, v, "graph", 0)).Count, 0);
}

TEST_F(ViewServiceTest, UnreadableStoredFilter) {
  const uint64_t v = View("v");
  // Written with plain SQL, because ApplyFilter only stores what it has serialized itself.
  ASSERT_TRUE(db().Exec(c, "UPDATE view_sessions SET filters = ? WHERE id = ?", {"{not json", v}));
  auto r = svc->GetViewState(c, v);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "INTERNAL_SERVER_ERROR");
  EXPECT_TRUE(Detail(r.error()).starts_with("视图会话 filters 解析失败: ")) << Detail(r.error());
}

class ViewTextLengthTest : public vantri::testing::DialectTest {};

// A name is measured in characters after trimming, alike on every
// database: at the column's size it is stored, one character more is 422
// with nothing written.
TEST_P(ViewTextLengthTest, NamesLongerThanTheColumnAreRefused) {
  ASSERT_TRUE(AutoMigrate(ctx, db));
  auto svc = NewViewService(db, nullptr, nullptr, nullptr);
  const uint64_t v = Must(svc->CreateSession(ctx, {.Name = "v", .ViewType = "graph"}));
  // Repeats a whole character, so n counts characters and not bytes: 128 of these take 384 bytes
  // in UTF-8. A check that counted bytes would refuse them.
  auto chars = [](const char* fill, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += fill;
    return s;
  };
  // All views as one text. Comparing it before and after shows that a refused write neither added
  // a view nor changed one.
  auto stored = [&] {
    std::string out;
    for (const auto& s : Must(svc->ListSessions(ctx))) out += ToJson(s).dump();
    return out;
  };
  // Create and update each check the length on their own, so both are run. Different characters
  // keep the two names from clashing.
  const struct {
    const char* fill;
    std::function<Status(const std::string&)> write;
  } cases[] = {
      {"图",
       [&](const std::string& s) -> Status {
         VT_CHECK(svc->CreateSession(ctx, {.Name = s, .ViewType = "graph"}));
         return {};
       }},
      {"视", [&](const std::string& s) { return svc->UpdateSession(ctx, v, {.Name = s}); }},
  };
  for (const auto& tc : cases) {
    const std::string before = stored();
    // 129 characters are one too many even after the blanks are trimmed away.
    auto st = tc.write(" " + chars(tc.fill, 129) + " ");
    // Reports the failure and goes on with the next case, since st holds no error to inspect.
    if (st) {
      ADD_FAILURE() << tc.fill << ": stored";
      continue;
    }
    EXPECT_EQ(Code(st.error()), "VALIDATION_ERROR") << ErrorText(st.error());
    EXPECT_EQ(StatusOf(st.error()), 422);
    EXPECT_EQ(Detail(st.error()), "视图会话 name 长度不能超过 128 个字符");
    EXPECT_EQ(stored(), before) << tc.fill;

    // With its blanks the text has 130 characters, so it is accepted only if trimming comes before
    // measuring.
    auto at_size = tc.write(" " + chars(tc.fill, 128) + " ");
    EXPECT_TRUE(at_size) << tc.fill << ": " << ErrorText(at_size.error());
  }
  // The stored names have all 128 characters and no blanks, so nothing was cut off on the way to
  // the column.
  EXPECT_EQ(Must(svc->GetSession(ctx, v)).Name, chars("视", 128));
  EXPECT_EQ(Must(db::Count<ViewSession>(ctx, db, "name = ?", {chars("图", 128)})), 1);
}

VT_INSTANTIATE_DIALECTS(ViewTextLengthTest);

}  // namespace
}  // namespace vantri::brennic::views
