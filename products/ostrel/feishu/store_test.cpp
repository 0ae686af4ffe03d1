/*
 * Tests the bot's tables and the administrator routes for user bindings against real databases.
 * StoreTest and BindingRoutesOn run once per database dialect, while the other tests use a
 * temporary SQLite database. Each fixture migrates its tables first, and the route fixtures also
 * add the user alice, whom bindings refer to by name. Races are provoked in two ways: many threads
 * at once, and a session wrapper that slips a write in at an exact point.
 */
#include "products/ostrel/feishu/store.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/db/crud.h"
#include "products/ostrel/feishu/bindings.h"
#include "products/ostrel/ontology/route_testing.h"
#include "platform/model/identity.h"
#include "platform/model/migrate.h"
#include "platform/db/migrate.h"
#include "platform/http/context.h"
#include "testing/at_once.h"
#include "testing/testdb.h"

namespace vantri::ostrel::feishu {
namespace {

class StoreTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    ASSERT_TRUE(AutoMigrate(ctx, db)) << "a second migration changes nothing";
  }
  // Gives -1 on a failed query, a value no row count can equal, so the comparison in the test
  // fails as well.
  int64_t Count(const std::string& table) {
    auto row = db.QueryRow(ctx, "SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(row);
    return row ? *db::ToInt((*row)[0]) : -1;
  }
};

// Saves the same key twice with changed values; the row count shows that the second save updated
// rather than added.
TEST_P(StoreTest, ChannelSessionSavedTwiceKeepsOneRowWithTheSecondValues) {
  FeishuChannelSession row{.SessionKey = "feishu:oc_1:ou_1", .AutomationSessionID = "s1", .Channel = "nlq", .Title = "t1"};
  ASSERT_TRUE(saveChannelSession(ctx, &db, &row));
  const Time first = row.UpdatedAt;
  EXPECT_NE(first, Time{}) << "the caller's copy gets the time";
  row.Title = "t2";
  // Clearing a field has to reach the table too: an upsert that skipped empty values would leave
  // "s1" in place.
  row.AutomationSessionID = "";
  ASSERT_TRUE(saveChannelSession(ctx, &db, &row));
  // Not strictly greater, because two quick saves may get the same time.
  EXPECT_GE(row.UpdatedAt, first);
  EXPECT_EQ(Count("feishu_channel_sessions"), 1);
  auto back = loadChannelSession(ctx, &db, "feishu:oc_1:ou_1");
  // Two checks in one: the load succeeded, and it found a row.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Title, "t2");
  EXPECT_EQ((*back)->AutomationSessionID, "");
  EXPECT_EQ((*back)->Channel, "nlq");
}

// Covers three paths: an existing row that beats the passed default, a new row with an empty
// default, and a new row with a given one.
TEST_P(StoreTest, EnsureKeepsAnExistingChannelAndDefaultsToCopilot) {
  FeishuChannelSession row{.SessionKey = "k-nlq", .Channel = "nlq"};
  ASSERT_TRUE(saveChannelSession(ctx, &db, &row));
  auto kept = ensureChannelSession(ctx, &db, "k-nlq", "copilot");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Channel, "nlq");
  auto fresh = ensureChannelSession(ctx, &db, "k-new", "");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Channel, "copilot");
  // Read back separately to show that the defaulted channel was stored and not merely returned.
  auto stored = loadChannelSession(ctx, &db, "k-new");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Channel, "copilot");
  auto given = ensureChannelSession(ctx, &db, "k-given", "nlq");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->Channel, "nlq");
}

// Goes from a refused contact, which must leave the table empty, to a saved one whose chat changes
// from oc_a to oc_b.
TEST_P(StoreTest, ContactsAndLookup) {
  FeishuContact none_chat{.OpenID = "ou_1", .ChatID = ""};
  auto st = saveContact(ctx, &db, &none_chat);
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrorText(st.error()), "feishu: chat id is empty");
  EXPECT_EQ(Count("feishu_contacts"), 0);
  FeishuContact c1{.OpenID = "ou_1", .ChatID = "oc_a", .UserName = "张三"};
  ASSERT_TRUE(saveContact(ctx, &db, &c1));
  // Same open id with a new chat: the later chat replaces the earlier one, as the look-up then
  // shows.
  c1.ChatID = "oc_b";
  ASSERT_TRUE(saveContact(ctx, &db, &c1));
  EXPECT_EQ(LookupChatIDByOpenID(ctx, &db, "ou_1"), "oc_b");
  EXPECT_EQ(LookupChatIDByOpenID(ctx, &db, "ou_none"), "");
  auto missing = loadContactByOpenID(ctx, &db, "ou_none");
  // An unknown open id is a successful load with an empty optional, unlike the plain look-up
  // above, which can only answer with an empty string.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto found = loadContactByOpenID(ctx, &db, "ou_1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->UserName, "张三");
}
// Even indexes ensure one session and odd ones save one contact, so four threads compete for each
// key. All must succeed and leave one row per table.
TEST_P(StoreTest, ConcurrentFirstSavesOfOneKeyAllSucceed) {
  // One slot per thread, sized beforehand: each thread writes only its own element, so no lock is
  // needed.
  std::vector<Status> got(8);
  {
    // The inner block ends the threads: jthread joins in its destructor, so all results are
    // written before they are read below.
    std::vector<std::jthread> threads;
    // The index is captured by value, since the loop changes it while the threads run.
    for (size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] {
        if (i % 2 == 0) {
          auto r = ensureChannelSession(ctx, &db, "k-race", "nlq");
          if (!r) got[i] = Fail(r.error());
        } else {
          // Each thread brings a different chat id; which one wins is left open, and only the row
          // count is checked.
          FeishuContact contact{.OpenID = "ou_race", .ChatID = "oc_" + std::to_string(i)};
          got[i] = saveContact(ctx, &db, &contact);
        }
      });
  }
  for (const auto& st : got) EXPECT_TRUE(st) << (st ? std::string() : ErrorText(st.error()));
  EXPECT_EQ(Count("feishu_channel_sessions"), 1);
  EXPECT_EQ(Count("feishu_contacts"), 1);
}

// Runs `before_insert` once, just before the first INSERT it passes on.
class InterposedSession final : public db::Session {
 public:
  InterposedSession(const db::Database& inner, std::function<void()> before_insert)
      : inner_(inner), hook_(std::move(before_insert)) {}
  // Passed through so that statements are built for the wrapped database's own dialect.
  db::Dialect GetDialect() const override { return inner_.GetDialect(); }

 protected:
  Result<db::ExecResult> DoExec(const ctx::Context& c, std::string_view sql, const db::Args& args) const override {
    // Both the execute and the query path are watched, so the hook runs whichever of them the
    // insert takes.
    fire(sql);
    return inner_.Exec(c, sql, args);
  }
  Result<db::Rows> DoQuery(const ctx::Context& c, std::string_view sql, const db::Args& args) const override {
    fire(sql);
    return inner_.Query(c, sql, args);
  }

 private:
  void fire(std::string_view sql) const {
    // Look-ups pass by untouched, which places the hook after ensure's first read and before its
    // write.
    if (!hook_ || !sql.starts_with("INSERT")) return;
    // Taken out and cleared before it is called, so a later or nested INSERT cannot run it a
    // second time.
    auto hook = std::move(hook_);
    hook_ = nullptr;
    hook();
  }
  // Only a reference, so the database must outlive this wrapper.
  const db::Database& inner_;
  // Mutable because the overridden session methods are const, yet the hook has to be used up.
  mutable std::function<void()> hook_;
};

TEST_P(StoreTest, EnsureKeepsARowSavedWhileItWasCreatingOne) {
  // A /new of the same session binds the row between ensure's look-up and its insert.
  bool bound = false;
  // The hook saves through db, not through the wrapper, so its own statements do not come back
  // here.
  InterposedSession s(db, [&] {
    FeishuChannelSession row{.SessionKey = "k-bound", .AutomationSessionID = "s-new", .Channel = "copilot", .Title = "月报"};
    bound = static_cast<bool>(saveChannelSession(ctx, &db, &row));
  });
  // Asks for "nlq" while the interposed row says "copilot"; the result shows which of the two rows
  // was kept.
  auto got = ensureChannelSession(ctx, &s, "k-bound", "nlq");
  // Proves that the hook ran and its save worked; without it the test could pass with no race at
  // all.
  ASSERT_TRUE(bound);
  ASSERT_TRUE(got) << ErrorText(got.error());
  EXPECT_EQ(got->AutomationSessionID, "s-new");
  auto stored = loadChannelSession(ctx, &db, "k-bound");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->AutomationSessionID, "s-new") << "the binding made meanwhile is not overwritten";
  EXPECT_EQ((*stored)->Title, "月报");
  EXPECT_EQ((*stored)->Channel, "copilot");
}
VT_INSTANTIATE_DIALECTS(StoreTest);

// Calls the store with null databases, null rows and empty keys, and compares the exact error
// texts. Where both could be wrong the database is reported first, as the null database rows show
// with otherwise valid input.
TEST(Store, MissingInputsGiveTheFixedTexts) {
  const ctx::Context c = ctx::Background();
  FeishuChannelSession row{.SessionKey = "k"};
  FeishuChannelSession empty_key;
  FeishuContact contact{.OpenID = "ou_1", .ChatID = "oc"};
  FeishuContact no_open_id{.ChatID = "oc"};
  auto t = vantri::testing::TempSQLite();
  ASSERT_TRUE(t);
  // Not migrated: a load that gets this far would fail, so these prove no query ran.
  const db::Session* d = &t->db();
  // The calls run while the table is being filled, so each case already holds its finished status
  // when the loop starts.
  struct Case {
    Status got;
    const char* want;
  } cases[] = {
      {saveChannelSession(c, nullptr, &row), "feishu: db is nil"},
      {saveChannelSession(c, d, nullptr), "feishu: session key is empty"},
      {saveChannelSession(c, d, &empty_key), "feishu: session key is empty"},
      {saveContact(c, nullptr, &contact), "feishu: db is nil"},
      {saveContact(c, d, nullptr), "feishu: open id is empty"},
      {saveContact(c, d, &no_open_id), "feishu: open id is empty"},
  };
  for (const auto& k : cases) {
    ASSERT_FALSE(k.got) << k.want;
    EXPECT_EQ(ErrorText(k.got.error()), k.want);
  }
  auto none = ensureChannelSession(c, nullptr, "k", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(ErrorText(none.error()), "feishu: db is nil");
  // The database is valid here, so the look-up finds nothing for the empty key and the key check
  // supplies the error.
  auto no_key = ensureChannelSession(c, d, "", "");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(ErrorText(no_key.error()), "feishu: session key is empty");
  auto empty = loadChannelSession(c, d, "");
  ASSERT_TRUE(empty) << "an empty key touches no table";
  EXPECT_FALSE(*empty);
  auto contact_none = loadContactByOpenID(c, nullptr, "ou_1");
  ASSERT_TRUE(contact_none);
  EXPECT_FALSE(*contact_none);
  // The id is not empty, so this query does run and fails on the absent table; the caller sees the
  // same empty text as for an unknown user.
  EXPECT_EQ(LookupChatIDByOpenID(c, d, "ou_1"), "") << "a failing lookup gives the empty text";
  auto failing = loadChannelSession(c, d, "k");
  EXPECT_FALSE(failing) << "a database error is passed through";
}

// Serves the binding routes over a temporary SQLite database, with every request made as the user
// u-admin.
class BindingRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = vantri::testing::TempSQLite();
    ASSERT_TRUE(t);
    tdb.emplace(std::move(*t));
    const auto c = ctx::Background();
    ASSERT_TRUE(AutoMigrate(c, tdb->db()));
    // The user table is not part of the bot's own migration, but the routes need it to turn a
    // username into a user id.
    ASSERT_TRUE(db::Migrate<model::User>(c, tdb->db()));
    model::User u{.ID = "u-alice", .Username = "alice", .HashedPassword = "x"};
    ASSERT_TRUE(db::Insert(c, tdb->db(), u));
    auto h = std::make_shared<BindingHandler>(tdb->db(), log::Logger());
    srv.emplace([h](http::RouterGroup&, http::RouterGroup& admin) {
      // Stands in for a login: a handler ahead of the routes sets the caller's id, which then
      // appears as created_by.
      auto& as_admin = admin.Group("", {[](http::Context& c) { c.Set(std::string(ctx::kUserID), std::string("u-admin")); }});
      BindingHandler::RegisterRoutes(as_admin, h);
    });
  }
  // Declared before the server, so it is destroyed after it and the database outlives the routes
  // that use it.
  std::optional<vantri::testing::TestDB> tdb;
  std::optional<ostrel::testing::RouteServer> srv;
};

// Follows one binding through its life, so the steps depend on each other: the list expects
// exactly what the earlier puts left behind.
TEST_F(BindingRoutes, PutListDelete) {
  // The body also names a user_id, which must be ignored: the result carries u-alice, found
  // through the username.
  auto r = srv->Call("PUT", "/feishu/bindings/ou_1", R"({"username":"alice","created_by":"u-evil","user_id":"u-x"})");
  ASSERT_EQ(r.status, 200) << r.json;
  EXPECT_EQ(r.json["code"], 0);
  EXPECT_EQ(r.json["data"]["open_id"], "ou_1");
  EXPECT_EQ(r.json["data"]["user_id"], "u-alice");
  EXPECT_EQ(r.json["data"]["created_by"], "u-admin") << "the caller, never the body";

  // Refusals in the administrator routes' form: {"code":<code>,"error":<detail>}.
  r = srv->Call("PUT", "/feishu/bindings/ou_2", R"({"username":"bob"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json, (Json{{"code", "NOT_FOUND"}, {"error", "用户不存在: bob"}}));
  // No body, no username, an empty one, one of the wrong type, and JSON that is no object: all get
  // the same refusal.
  for (const char* body : {"", "{}", R"({"username":""})", R"({"username":5})", "[1]"}) {
    r = srv->Call("PUT", "/feishu/bindings/ou_2", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json["code"], "INVALID_REQUEST") << body;
    // Exactly the two fields code and error, so no data can slip into a refusal.
    EXPECT_TRUE(r.json["error"].is_string() && r.json.size() == 2) << r.json;
  }

  r = srv->Call("GET", "/feishu/bindings");
  ASSERT_EQ(r.status, 200);
  // Still one entry: none of the refused puts for ou_2 stored anything.
  ASSERT_EQ(r.json["data"].size(), 1u);
  EXPECT_EQ(r.json["data"][0]["open_id"], "ou_1");

  r = srv->Call("DELETE", "/feishu/bindings/ou_1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["message"], "deleted");
  // Deleting again reports 404, so a caller can tell a removed binding from one that was not
  // there.
  r = srv->Call("DELETE", "/feishu/bindings/ou_1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json, (Json{{"code", "NOT_FOUND"}, {"error", "绑定不存在: ou_1"}}));
  r = srv->Call("GET", "/feishu/bindings");
  EXPECT_EQ(r.json["data"].size(), 0u);
}

}  // namespace
}  // namespace vantri::ostrel::feishu

namespace vantri::ostrel::feishu {
namespace {

// The same routes as in BindingRoutes, but on the database of each dialect, for behaviour that
// could differ between them.
class BindingRoutesOn : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    ASSERT_TRUE(db::Migrate<model::User>(ctx, db));
    model::User u{.ID = "u-alice", .Username = "alice", .HashedPassword = "x"};
    ASSERT_TRUE(db::Insert(ctx, db, u));
    auto h = std::make_shared<BindingHandler>(db, log::Logger());
    srv.emplace([h](http::RouterGroup&, http::RouterGroup& admin) {
      auto& as_admin = admin.Group("", {[](http::Context& c) { c.Set(std::string(ctx::kUserID), std::string("u-admin")); }});
      BindingHandler::RegisterRoutes(as_admin, h);
    });
  }
  std::optional<ostrel::testing::RouteServer> srv;
};

TEST_P(BindingRoutesOn, OpenIdsNoColumnHoldsAreRefusedAlike) {
  // Longer than the column, a NUL, bytes that are no UTF-8: refused before
  // any database sees them, the same on every database.
  for (const std::string& id : {std::string(129, 'a'), std::string("a%00b"), std::string("a%FFb")}) {
    auto r = srv->Call("PUT", "/feishu/bindings/" + id, R"({"username":"alice"})");
    EXPECT_EQ(r.status, 400) << id << " " << r.json;
    EXPECT_EQ(r.json["code"], "INVALID_REQUEST") << id;
    // Delete refuses the id with 400 as well, rather than answering 404 for a binding that could
    // not exist.
    r = srv->Call("DELETE", "/feishu/bindings/" + id);
    EXPECT_EQ(r.status, 400) << id << " " << r.json;
  }
  auto r = srv->Call("PUT", "/feishu/bindings/" + std::string(128, 'b'), R"({"username":"alice"})");
  EXPECT_EQ(r.status, 200) << "the longest id the column holds";
  // The three encoded bytes form one valid UTF-8 character, so the id is accepted and comes back
  // decoded.
  r = srv->Call("PUT", "/feishu/bindings/ou_%E4%B8%AD", R"({"username":"alice"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["data"]["open_id"], "ou_中");
  // A name with a NUL names nobody.
  r = srv->Call("PUT", "/feishu/bindings/ou_1", R"({"username":"alice\u0000"})");
  EXPECT_EQ(r.status, 404) << r.json;
  // The NUL is appended on its own because a string built from a plain literal would end at it.
  EXPECT_EQ(r.json["error"], std::string("用户不存在: alice") + '\0');
  r = srv->Call("GET", "/feishu/bindings");
  // The id of 128 letters and the one with the Chinese character; the put for ou_1 was refused.
  EXPECT_EQ(r.json["data"].size(), 2u) << r.json;
}
// Of the sixteen calls, 3, 7, 11 and 15 delete and the other twelve bind the same open id, to
// alice for odd numbers and to bob for even ones.
TEST_P(BindingRoutesOn, SixteenCallersOnOneOpenId) {
  model::User bob{.ID = "u-bob", .Username = "bob", .HashedPassword = "x"};
  ASSERT_TRUE(db::Insert(ctx, db, bob));
  // Each caller writes its own element, which needs no lock.
  std::vector<int> status(16);
  vantri::testing::AtOnce(16, [&](int i) {
    const char* name = i % 2 ? "alice" : "bob";
    status[static_cast<size_t>(i)] =
        i % 4 == 3 ? srv->Call("DELETE", "/feishu/bindings/ou_race").status
                   : srv->Call("PUT", "/feishu/bindings/ou_race", std::string(R"({"username":")") + name + "\"}").status;
  });
  for (int i = 0; i < 16; ++i) {
    // A delete may come before any put or right after another delete, so 404 is as valid as 200. A
    // put has no such excuse and must succeed.
    if (i % 4 == 3) EXPECT_TRUE(status[static_cast<size_t>(i)] == 200 || status[static_cast<size_t>(i)] == 404) << i;
    else EXPECT_EQ(status[static_cast<size_t>(i)], 200) << i;
  }
  auto r = srv->Call("GET", "/feishu/bindings");
  // None if a delete came last, one if a put did; two would mean that concurrent puts had each
  // added a row.
  EXPECT_LE(r.json["data"].size(), 1u) << r.json;
}
VT_INSTANTIATE_DIALECTS(BindingRoutesOn);

}  // namespace
}  // namespace vantri::ostrel::feishu
