/*
 * Runs publishing, listing, changing, deleting and installing against a temporary SQLite database
 * with a real application service behind it. The base fixture makes one application and names the
 * caller through the context, with "boss" as administrator; a derived fixture adds a metric model
 * and its own service setup. Refusals are compared as full text with code, and row counts before
 * and after show whether failed work left anything behind. The last test checks the text helpers
 * without a database.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/apps/apps.h"
#include "products/caldrin/apps/test_util.h"
#include "products/caldrin/marketplace/marketplace.h"
#include "products/caldrin/metric/test_util.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::caldrin::marketplace {
namespace {

using apps::testing_util::Coded;
using vantri::testing::Must;

// GoogleTest builds a new fixture for each test, so rows and versions start afresh and expected
// counts can be exact.
class MarketplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tdb_.emplace(Must(vantri::testing::TempSQLite()));
    db = tdb_->db();
    // The tables must exist before the application below is created.
    ASSERT_TRUE(AutoMigrate(bg, db));
    ASSERT_TRUE(apps::AutoMigrate(bg, db));
    appSvc = std::make_shared<apps::AppService>(db);
    // The services of the other kinds are left out on purpose: the tests expect the errors their
    // absence gives.
    svc.emplace(Deps{.DB = db, .Apps = appSvc,
                     .IsAdmin = [](const ctx::Context& c) { return c.StringValue(ctx::kUserID) == "boss"; }});
    app = Must(appSvc->CreateApplication(bg, {.Name = "sales", .DisplayName = "Sales", .OwnerID = "ann"}));
    // Two pages of three components make 2 pages and 6 components, the base of the counts below:
    // one install doubles them to 4 and 12.
    for (int p = 0; p < 2; ++p) {
      uint64_t page = Must(appSvc->CreatePage(bg, app, {.Name = "p" + std::to_string(p), .Ordinal = p}));
      for (int k = 0; k < 3; ++k)
        Must(appSvc->CreateComponent(bg, page, {.ComponentType = "table", .Title = "c", .PositionY = k,
                                                .DataBinding = rawjson::JSON::Raw(R"({"mode":"static"})")}));
    }
  }
  // Sets the user id the service reads for ownership and CreatedBy; bg itself carries no user.
  ctx::Context as(const std::string& user) const { return bg.WithValue(std::string(ctx::kUserID), user); }
  // The condition is pasted into the SQL as it stands, so it is for text the tests build
  // themselves.
  int64_t count(const char* table, const std::string& where = "") {
    auto row = Must(db.QueryRow(bg, std::string("SELECT COUNT(*) FROM ") + table + (where.empty() ? "" : " WHERE " + where)));
    return Must(db::ToInt(row[0]));
  }

  ctx::Context bg = ctx::Background();
  // Declared ahead of the handle and the services that use it. Members are destroyed in reverse
  // order, so the database goes last.
  std::optional<vantri::testing::TestDB> tdb_;
  db::Database db;
  std::shared_ptr<apps::AppService> appSvc;
  // Optional so that it can be built in SetUp and replaced by the derived fixture.
  std::optional<Service> svc;
  uint64_t app = 0;
};

TEST_F(MarketplaceTest, PublishingAgainRaisesTheVersionForThePublisherOrAnAdministrator) {
  auto first = Must(svc->Publish(as("ann"), "app", std::to_string(app), {.Tags = std::vector<std::string>{"x"}}));
  // No name was given, so the application's own is taken.
  EXPECT_EQ(first.Name, "sales");
  EXPECT_EQ(first.CreatedBy, "ann");
  EXPECT_EQ(first.RID, "marketplace:app:" + std::to_string(app));
  EXPECT_EQ(Coded(svc->Publish(as("eve"), "app", std::to_string(app), {})), "AUTHZ_ERROR 403 需要 admin 权限");
  // An empty tag list is a given value and clears the tags; an absent one would keep "x".
  auto second = Must(svc->Publish(as("ann"), "app", std::to_string(app), {.Name = "renamed", .Tags = std::vector<std::string>{}}));
  auto third = Must(svc->Publish(as("boss"), "app", std::to_string(app), {}));
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.Version, 2);
  EXPECT_EQ(second.Tags, "");
  EXPECT_EQ(third.Version, 3);
  EXPECT_EQ(third.Name, "renamed");  // a publication that names no field keeps the stored ones
  // The administrator's publication leaves the publisher as before.
  EXPECT_EQ(third.CreatedBy, "ann");
  EXPECT_EQ(count("cm_items"), 1);
  // The rows pin the order of the checks. "App" fails on case alone. Id 999 with a bad status
  // reports the missing application, since the source is read first; the real id behind a space is
  // read without trouble, so there the status is what fails.
  struct Case {
    std::string type, id, status, want;
  } refused[] = {
      {"App", "1", "", "VALIDATION_ERROR 422 非法 source_type \"App\""},
      {"app", "abc", "", "INVALID_REQUEST 400 app source_id 须为应用数字 id"},
      {"app", "999", "Published", "NOT_FOUND 404 应用 999 不存在"},
      {"app", " " + std::to_string(app), "Published", "VALIDATION_ERROR 422 非法 status \"Published\"，允许 draft/published/unlisted"},
      {"metric", "m", "", "INTERNAL_SERVER_ERROR 500 指标服务未注入（marketplace 无法导出 metric）"},
      {"dashboard", "1", "", "INTERNAL_SERVER_ERROR 500 仪表盘服务未注入（marketplace 无法导出 dashboard）"},
  };
  for (const auto& tc : refused)
    EXPECT_EQ(Coded(svc->Publish(as("ann"), tc.type, tc.id, {.Status = tc.status})), tc.want) << tc.type << tc.id;
  // None of the refused publications stored an item.
  EXPECT_EQ(count("cm_items"), 1);
}

TEST_F(MarketplaceTest, ChangesAndDeletionsAreThePublishersOrAnAdministrators) {
  auto item = Must(svc->Publish(as("ann"), "app", std::to_string(app), {.Description = "d", .Tags = std::vector<std::string>{"a"}}));
  EXPECT_EQ(Coded(svc->Update(as("eve"), item.ID, {.Name = "x"})), "AUTHZ_ERROR 403 需要 admin 权限");
  EXPECT_EQ(Coded(svc->Update(as("ann"), item.ID, {.Status = "gone"})),
            "VALIDATION_ERROR 422 非法 status \"gone\"，允许 draft/published/unlisted");
  // Two spaces leave the name alone, while an empty description and an empty tag list are taken as
  // given and clear the stored ones.
  auto changed = Must(svc->Update(as("boss"), item.ID, {.Name = "  ", .Description = "", .Tags = std::vector<std::string>{}}));
  EXPECT_EQ(changed.Name, "sales");
  EXPECT_EQ(changed.Description, "");
  EXPECT_EQ(changed.Tags, "");
  EXPECT_EQ(Coded(svc->Delete(as("eve"), item.ID)), "AUTHZ_ERROR 403 需要 admin 权限");
  ASSERT_TRUE(svc->Delete(as("ann"), item.ID));
  // Not found rather than a refusal of rights: with the item gone there is no owner to compare.
  EXPECT_EQ(Coded(svc->Delete(as("ann"), item.ID)), "NOT_FOUND 404 商品 " + item.ID + " 不存在");
}

// An install and a publication landing between a change's read and its
// write (here from inside the administrator test) are kept.
TEST_F(MarketplaceTest, ChangesKeepDownloadsAndVersionsWrittenMeanwhile) {
  auto item = Must(svc->Publish(as("ann"), "app", std::to_string(app), {}));
  // A second service on the same database whose administrator test makes the competing writes.
  // Update asks it after reading the item and before writing, as "boss" is not the publisher. The
  // lambda refers to racy itself, which is filled by the time it runs.
  std::optional<Service> racy;
  // Set while the nested calls run, so that the callback can't start another round from inside
  // itself.
  bool busy = false;
  racy.emplace(Deps{.DB = db, .Apps = appSvc, .IsAdmin = [&](const ctx::Context& c) {
                      const bool boss = c.StringValue(ctx::kUserID) == "boss";
                      if (boss && !busy) {
                        busy = true;
                        EXPECT_EQ(Must(racy->Install(as("zed"), item.ID, "zed")).Status, "success");
                        // "ann" is the publisher, so the ownership check passes without coming
                        // back to this callback.
                        Must(racy->Publish(as("ann"), "app", std::to_string(app), {}));
                        busy = false;
                      }
                      return boss;
                    }});
  auto changed = Must(racy->Update(as("boss"), item.ID, {.Description = "d2"}));
  EXPECT_EQ(changed.Description, "d2");
  auto stored = *Must(svc->Get(bg, item.ID));
  // Both numbers come from the callback: one install, and one publication that raised version 1 to
  // 2. Had Update written the whole item it had read, they would be 0 and 1 again.
  EXPECT_EQ(stored.Downloads, 1);
  EXPECT_EQ(stored.Version, 2);
  EXPECT_EQ(stored.Description, "d2");
  // The callback is about to install for "zed" once more, perhaps within the same second, and the
  // copy's suffixed name has to be free.
  ASSERT_TRUE(db.Exec(bg, "DELETE FROM applications WHERE owner_id = 'zed'"));
  auto again = Must(racy->Publish(as("boss"), "app", std::to_string(app), {.Name = "boss"}));
  // From 2, the nested publication makes 3 and this one makes 4. The returned item shows both
  // because it is read back after the write.
  EXPECT_EQ(again.Version, 4);
  EXPECT_EQ(again.Downloads, 2);
  stored = *Must(svc->Get(bg, item.ID));
  EXPECT_EQ(stored.Version, 4);
  EXPECT_EQ(stored.Downloads, 2);
  EXPECT_EQ(stored.Name, "boss");
}

TEST_F(MarketplaceTest, ListFiltersByTextTypeStatusAndTags) {
  uint64_t other = Must(appSvc->CreateApplication(bg, {.Name = "ops", .DisplayName = "Ops", .OwnerID = "ann"}));
  Must(svc->Publish(as("ann"), "app", std::to_string(app), {.Description = "monthly revenue", .Tags = std::vector<std::string>{"Finance", "kpi"}}));
  // Differs from the first item in tags, status and description, so each filter below can tell the
  // two apart.
  Must(svc->Publish(as("ann"), "app", std::to_string(other), {.Tags = std::vector<std::string>{"ops"}, .Status = "draft"}));
  // "kpi, ops" takes one tag from each item and finds both. "finance" misses "Finance" because
  // tags are compared with case, and "," is a filter without a tag, which matches nothing.
  struct Case {
    ListQuery q;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"ops", "sales"}},
      {{.Q = "revenue"}, {"sales"}},
      {{.Q = "o_s"}, {"ops"}},  // the underscore keeps its wildcard meaning
      {{.Status = "draft"}, {"ops"}},
      {{.Tags = "kpi, ops"}, {"ops", "sales"}},
      {{.Tags = "finance"}, {}},
      {{.Tags = ","}, {}},
      {{.ItemType = "object"}, {}},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> names;
    for (const auto& i : Must(svc->List(bg, tc.q))) names.push_back(i.Name);
    // The two items may carry the same update time, so the test compares which names come back and
    // not their order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, tc.want) << tc.q.Q << "|" << tc.q.Tags << "|" << tc.q.Status;
  }
}

TEST_F(MarketplaceTest, InstallCopiesTheApplicationUnderASuffixedNameForTheInstaller) {
  auto item = Must(svc->Publish(as("ann"), "app", std::to_string(app), {}));
  auto rec = Must(svc->Install(as("bob"), item.ID, "bob"));
  EXPECT_EQ(rec.Status, "success");
  ASSERT_TRUE(rec.TargetRef.starts_with("app:sales_imported_")) << rec.TargetRef;
  // Cuts the four characters of "app:" to leave the name of the copy.
  const std::string name = rec.TargetRef.substr(4);
  EXPECT_EQ(count("applications", "name = '" + name + "' AND owner_id = 'bob'"), 1);
  // The publisher's 2 pages and 6 components plus as many for the copy.
  EXPECT_EQ(count("app_pages"), 4);
  EXPECT_EQ(count("app_components"), 12);
  EXPECT_EQ(Must(svc->Get(bg, item.ID))->Downloads, 1);
  EXPECT_EQ(Must(svc->ListInstalls(bg, item.ID)).size(), 1u);
  // An unknown item has an empty list of installs, not an error.
  EXPECT_TRUE(Must(svc->ListInstalls(bg, "never")).empty());
}

TEST_F(MarketplaceTest, AFailedInstallLeavesNothingAndRecordsWhy) {
  auto item = Must(svc->Publish(as("ann"), "app", std::to_string(app), {}));
  // The payloads fail at later and later steps: unreadable text, no application, a name of the
  // wrong type, and finally a component refused when part of the copy is already made.
  struct Case {
    std::string payload, error_prefix;
  } cases[] = {
      {"{not json", "INVALID_REQUEST: 商品 payload 非法: "},
      {R"({"format":"json","content":{}})", "INVALID_REQUEST: app 商品 payload 缺少 application"},
      {R"({"format":"json","content":{"application":{"name":7}}})", "INVALID_REQUEST: app 商品 payload 非法: "},
      // The second page's component is refused after the application and
      // its first page were made.
      {R"({"format":"json","content":{"application":{"name":"half","display_name":"H"},"pages":[
          {"page":{"name":"a"},"components":[{"component_type":"table","title":"ok"}]},
          {"page":{"name":"b"},"components":[{"component_type":"bogus","title":"t"}]}]}})",
       "VALIDATION_ERROR: 非法组件类型 \"bogus\""},
  };
  for (const auto& tc : cases) {
    // Written straight into the table, as Publish would replace the payload with a well-formed
    // export.
    ASSERT_TRUE(db.Exec(bg, "UPDATE cm_items SET payload = ? WHERE id = ?", {tc.payload, item.ID}));
    // Must succeeds here: a failure while installing is reported in the returned record, not as an
    // error of the call.
    auto rec = Must(svc->Install(as("bob"), item.ID, "bob"));
    EXPECT_EQ(rec.Status, "failed");
    EXPECT_TRUE(rec.Error.starts_with(tc.error_prefix)) << rec.Error;
    EXPECT_EQ(rec.TargetRef, "");
  }
  // Exactly what SetUp made. The last payload is the telling one, since its application and first
  // page had to be taken back.
  EXPECT_EQ(count("applications"), 1);
  EXPECT_EQ(count("app_pages"), 2);
  EXPECT_EQ(count("app_components"), 6);
  // One record for each of the four payloads, so undoing the copy does not undo the record of the
  // failure.
  EXPECT_EQ(count("cm_installs", "status = 'failed'"), 4);
  EXPECT_EQ(Must(svc->Get(bg, item.ID))->Downloads, 0);

  ASSERT_TRUE(db.Exec(bg, "UPDATE cm_items SET status = 'unlisted' WHERE id = ?", {item.ID}));
  // An unlisted or unknown item is refused as an error of the call, and the count below stays at 4
  // because no record is written for it.
  EXPECT_EQ(Coded(svc->Install(as("bob"), item.ID, "bob")), "VALIDATION_ERROR 422 unlisted 商品不可安装");
  EXPECT_EQ(Coded(svc->Install(as("bob"), "nope", "bob")), "NOT_FOUND 404 商品 nope 不存在");
  EXPECT_EQ(count("cm_installs"), 4);
}

TEST_F(MarketplaceTest, KindsWithoutTheirServiceFailTheirInstallOnly) {
  // "widget" is a kind the service does not know. It gets a validation error, where a known kind
  // without its service gets an internal one.
  struct Case {
    std::string kind, want;
  } cases[] = {
      {"object", "INTERNAL_SERVER_ERROR: 本体服务未注入（marketplace 无法安装 object）"},
      {"dashboard", "INTERNAL_SERVER_ERROR: 仪表盘服务未注入（marketplace 无法安装 dashboard）"},
      {"notebook", "INTERNAL_SERVER_ERROR: Notebook 服务未注入（marketplace 无法安装 notebook）"},
      {"fusion_project", "INTERNAL_SERVER_ERROR: Fusion 服务未注入（marketplace 无法安装 fusion_project）"},
      {"widget", "VALIDATION_ERROR: 不支持的 item_type \"widget\""},
  };
  for (const auto& tc : cases) {
    // Inserted directly, because Publish would refuse "widget" and could not export the others
    // without their services.
    MarketplaceItem item{.ID = "id-" + tc.kind, .RID = "marketplace:" + tc.kind + ":1", .Name = tc.kind,
                         .ItemType = tc.kind, .Payload = R"({"format":"json","content":{}})"};
    ASSERT_TRUE(db::Insert(bg, db, item));
    // The empty content is not what is complained about: the missing service or unknown kind is
    // reported first.
    EXPECT_EQ(Must(svc->Install(as("boss"), item.ID, "boss")).Error, tc.want);
  }
}

// A metric item: measures named in the payload, installed in one
// transaction as suffixed copies of the installer, or not at all.
class MetricItemTest : public MarketplaceTest {
 protected:
  void SetUp() override {
    // Comes first, as it opens the database the metric tables go into.
    MarketplaceTest::SetUp();
    ASSERT_TRUE(metric::AutoMigrate(bg, db));
    auto loader = std::make_shared<semantic::testing_util::FakeLoader>();
    loader->types[1] = metric::testing_util::OrderType();
    metrics = metric::NewMetricService(db, loader, nullptr, nullptr, nullptr);
    model = metric::testing_util::BuildSales(*metrics, bg);
    // A ratio with three different measures, so that a mix-up between measure, numerator and
    // denominator shows in the names.
    Must(metrics->CreateMetric(bg, {.Name = "avg_order", .MeasureID = model.aov, .EntityID = model.entity,
                                    .MetricType = "ratio", .NumeratorMeasureID = model.gmv,
                                    .DenominatorMeasureID = model.count,
                                    .Dimensions = std::vector<std::string>{"status"},
                                    .Filters = std::vector<semantic::Filter>{{"status", "eq", Json("paid")}},
                                    .Owner = "ann", .Status = "active"}));
    // Replaces the base service with one that has no application service and no administrator
    // test. The write callback refuses "eve"; for others it checks that it is asked about type 1
    // and table "orders", taken from the item.
    svc.emplace(Deps{.DB = db, .Metric = metrics,
                     .CanWriteMetric = [](const ctx::Context& c, uint64_t type, const std::string& table, uint64_t) -> Status {
                       if (c.StringValue(ctx::kUserID) == "eve") return Fail(ierr::New(ierr::ErrAuthorization, "需要 admin 权限"));
                       EXPECT_EQ(type, 1u);
                       EXPECT_EQ(table, "orders");
                       return {};
                     }});
  }
  // Puts the four row counts into one text, so a single comparison covers entities, dimensions,
  // measures and metrics.
  std::string counts() {
    std::string out;
    for (const char* t : {"metric_entities", "metric_dimensions", "metric_measures", "caldrin_metrics"})
      out += std::to_string(count(t)) + " ";
    return out;
  }

  std::shared_ptr<metric::metricService> metrics;
  metric::testing_util::SalesModel model;
};

TEST_F(MetricItemTest, PublishesMeasuresByNameAndInstallsAllOrNothing) {
  // The leading space shows that the metric's name is trimmed before the lookup.
  auto item = Must(svc->Publish(as("ann"), "metric", " avg_order", {}));
  EXPECT_EQ(item.Name, "avg_order");
  const Json content = Must(json::Parse(item.Payload))["content"];
  EXPECT_EQ(content["metric"]["measure"], "aov");
  EXPECT_EQ(content["metric"]["numerator_measure"], "gmv");
  EXPECT_EQ(content["metric"]["denominator_measure"], "count");
  // Ids stay out of the payload because they would point at the publisher's measures.
  EXPECT_FALSE(content["metric"].contains("measure_id"));
  EXPECT_EQ(content["metric"]["dimensions"], Json::array({"status"}));
  EXPECT_EQ(content["metric"]["filters"], Json::parse(R"([{"field":"status","op":"eq","value":"paid"}])"));
  EXPECT_EQ(content["measures"].size(), 3u);
  EXPECT_EQ(content["dimensions"].size(), 4u);
  EXPECT_EQ(Coded(svc->Publish(as("ann"), "metric", "nope", {})), "NOT_FOUND 404 指标 \"nope\" 不存在");

  const std::string before = counts();
  auto rec = Must(svc->Install(as("bob"), item.ID, "bob"));
  ASSERT_EQ(rec.Status, "success") << rec.Error;
  ASSERT_TRUE(rec.TargetRef.starts_with("metric:avg_order_imported_")) << rec.TargetRef;
  // Skips the seven characters of "metric:". The inner Must takes the result of the call, the
  // outer one the optional metric in it.
  auto copy = Must(Must(metrics->GetMetricByName(bg, rec.TargetRef.substr(7))));
  EXPECT_EQ(copy.Owner, "bob");
  EXPECT_EQ(copy.MetricType, "ratio");
  EXPECT_EQ(copy.Filters, R"([{"field":"status","op":"eq","value":"paid"}])");
  auto entity = Must(metrics->GetEntity(bg, copy.EntityID));
  EXPECT_TRUE(entity.Entity.Name.starts_with("sales_imported_")) << entity.Entity.Name;
  // The copied measures have ids of their own, so the copy's references are turned back into names
  // through its own entity. An id from the publisher's entity would find no name there.
  std::map<uint64_t, std::string> names;
  for (const auto& m : entity.Measures) names[m.ID] = m.Name;
  EXPECT_EQ(names[copy.MeasureID], "aov");
  EXPECT_EQ(names[copy.NumeratorMeasureID], "gmv");
  EXPECT_EQ(names[copy.DenominatorMeasureID], "count");
  EXPECT_EQ(entity.Dimensions.size(), 4u);
  // Every copy is the installer's, not the publisher's records' creator.
  std::vector<std::string> creators{copy.CreatedBy, entity.Entity.CreatedBy};
  for (const auto& d : entity.Dimensions) creators.push_back(d.CreatedBy);
  for (const auto& m : entity.Measures) creators.push_back(m.CreatedBy);
  // Nine records: the metric, the entity, four dimensions and three measures.
  EXPECT_EQ(creators, std::vector<std::string>(9, "bob"));
  const std::string after = counts();
  EXPECT_NE(after, before);

  // Refused to the installer, and failing at the definition after the
  // entity, its dimensions and its measures were made: nothing stays.
  EXPECT_EQ(Must(svc->Install(as("eve"), item.ID, "eve")).Error, "AUTHZ_ERROR: 需要 admin 权限");
  std::string payload = item.Payload;
  // The 15 characters are the whole text "measure":"aov" with its quotes. The quote before the key
  // keeps the search from stopping inside "numerator_measure". No measure is called "zzz", so the
  // definition ends up without a measure id and is refused.
  payload.replace(payload.find(R"("measure":"aov")"), 15, R"("measure":"zzz")");
  ASSERT_TRUE(db.Exec(bg, "UPDATE cm_items SET payload = ? WHERE id = ?", {payload, item.ID}));
  // In another second, so that the suffixed names are free.
  const auto start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  while (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) == start)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto failed = Must(svc->Install(as("bob"), item.ID, "bob"));
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Error, "VALIDATION_ERROR: measure_id 与 entity_id 必填");
  // Equal to the counts after the first install, so neither the refusal nor the late failure left
  // a row in the four tables.
  EXPECT_EQ(counts(), after);
  // Just the first install counted as a download.
  EXPECT_EQ(Must(svc->Get(bg, item.ID))->Downloads, 1);
}

TEST(MarketplaceText, RIDsAndTags) {
  EXPECT_EQ(parseRID("marketplace:app:7")->SourceID, "7");
  // The source id is everything after the second colon, so ids that contain colons survive.
  EXPECT_EQ(parseRID("marketplace:notebook:a:b")->SourceID, "a:b");
  // A rid without a source id is refused, as is one with another prefix.
  EXPECT_FALSE(parseRID("marketplace:app"));
  EXPECT_FALSE(parseRID("market:app:7"));
  // Typed tag lists are trimmed and lose their blank entries, whereas SetTags and TagList below
  // hand " x" back with its space.
  EXPECT_EQ(splitTags(" a, ,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(TagList(SetTags({"x", " x"})), (std::vector<std::string>{"x", " x"}));
  // A list whose element is not text gives no tags rather than an error.
  EXPECT_TRUE(TagList("[1]").empty());
  EXPECT_EQ(SetTags({}), "");
}

}  // namespace
}  // namespace vantri::caldrin::marketplace
