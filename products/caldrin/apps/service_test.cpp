/*
 * Runs the application service against a fresh temporary SQLite database and compares its answers
 * as flat strings. Writes go through svc, with Must unwrapping the results that have to succeed
 * and Coded turning a refusal into code, status and detail, so the exact message is part of what
 * is checked. Effects are read back through svc, or straight from the tables through db where row
 * counts or stored values matter. Rows stay until the end of a test, so later steps depend on
 * earlier ones and cannot be freely reordered.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/db/crud.h"
#include "products/caldrin/apps/test_util.h"

namespace vantri::caldrin::apps {
namespace {

using testing_util::AppsTest;
using testing_util::Coded;
using testing_util::Must;

// The cases share one database and run in order: the last is refused as a duplicate because the
// one before it stored sales_app. All faults of one input come back in a single detail joined by
// "; ", so the empty input reports both missing names.
TEST_F(AppsTest, CreateValidatesAndJoinsEveryMessage) {
  struct Case {
    ApplicationInput in;
    std::string want;
  } cases[] = {
      {{}, "VALIDATION_ERROR 422 应用 api_name（name）必填; 应用显示名称（display_name）必填"},
      {{.Name = "Sales_App", .DisplayName = "x"}, "VALIDATION_ERROR 422 应用 name 须为小写字母开头的小写字母/数字/下划线"},
      {{.Name = "a", .DisplayName = "x", .Category = " 运营", .Status = "deleted"},
       "VALIDATION_ERROR 422 非法应用分类 \" 运营\"，允许 运营/分析/审批/其他; 非法应用状态 \"deleted\"，允许 draft/published/archived"},
      {{.Name = " sales_app ", .DisplayName = " Sales "}, "ok"},
      {{.Name = "sales_app", .DisplayName = "again"}, "DUPLICATE_ENTRY 409 应用 \"sales_app\" 已存在"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Coded(svc->CreateApplication(c, tc.in)), tc.want) << tc.in.Name;
  // The lookup uses the name without spaces, so it finds the row only if " sales_app " was trimmed
  // before the insert. ASSERT is needed because the lines below dereference the result.
  auto stored = Must(db::First<Application>(c, db, "name = ?", {std::string("sales_app")}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->DisplayName, "Sales");
  // The accepted case gave neither category nor status, so both values are creation defaults.
  EXPECT_EQ(stored->Category, "运营");
  EXPECT_EQ(stored->Status, "draft");
}

// The moves that succeed are draft to published, published to archived and archived back to
// published. A refused move has to leave the stored status as it was.
TEST_F(AppsTest, StatusMovesOnlyAlongItsTable) {
  uint64_t id = MustApp("flow");
  // Takes the operation as a member pointer, runs it on the one application, then reads the status
  // back. Each string thus shows both the answer and the stored state: archiving a draft yields
  // the 422 text followed by " -> draft".
  auto step = [&](Status (AppService::*op)(const ctx::Context&, uint64_t)) {
    auto st = ((*svc).*op)(c, id);
    return (st ? std::string("ok") : Coded(st.error())) + " -> " + Must(svc->GetApplication(c, id)).Status;
  };
  EXPECT_EQ(step(&AppService::ArchiveApplication), "VALIDATION_ERROR 422 应用 \"flow\" 未发布，不可归档 -> draft");
  EXPECT_EQ(step(&AppService::UnarchiveApplication), "VALIDATION_ERROR 422 应用 \"flow\" 未归档，不可恢复 -> draft");
  EXPECT_EQ(step(&AppService::PublishApplication), "ok -> published");
  // Read after the first publication, so that the equal timestamp below shows that publishing
  // again succeeds without touching the row.
  const Time before = Must(svc->GetApplication(c, id)).UpdatedAt;
  EXPECT_EQ(step(&AppService::PublishApplication), "ok -> published");
  EXPECT_EQ(Must(svc->GetApplication(c, id)).UpdatedAt, before);
  EXPECT_EQ(step(&AppService::ArchiveApplication), "ok -> archived");
  EXPECT_EQ(step(&AppService::PublishApplication), "VALIDATION_ERROR 422 应用 \"flow\" 已归档（archived），不可发布 -> archived");
  // Restoring leads to published and not to draft. Publishing from archived was refused just
  // above, so the two operations are not interchangeable.
  EXPECT_EQ(step(&AppService::UnarchiveApplication), "ok -> published");
}

// An owner lists their own applications in whatever status, here a draft and an archived one,
// while another user's appear only once published.
TEST_F(AppsTest, OthersSeeOnlyPublishedApplications) {
  uint64_t draft = MustApp("draft_app", "u1");
  uint64_t pub = MustApp("pub_app", "u1", "published");
  uint64_t mine = MustApp("mine", "u2", "archived");
  // Returns ids, in the order the service gives them, so the comparisons check order as well as
  // membership. Here that is the order of creation.
  auto names = [&](const std::string& viewer) {
    std::vector<uint64_t> ids;
    for (const auto& a : Must(svc->ListApplications(c, viewer))) ids.push_back(a.ID);
    return ids;
  };
  EXPECT_EQ(names("u1"), (std::vector<uint64_t>{draft, pub}));
  EXPECT_EQ(names("u2"), (std::vector<uint64_t>{pub, mine}));
  // The other user's draft is answered as not found and not as forbidden, so the reply does not
  // reveal that the id exists.
  EXPECT_EQ(Coded(svc->GetVisibleApplication(c, "u2", draft)), "NOT_FOUND 404 应用 " + std::to_string(draft) + " 不存在");
  EXPECT_EQ(Coded(svc->GetVisibleApplication(c, "u2", pub)), "ok");
}

// Blank fields do not all mean the same in an update: a blank display name or category keeps the
// stored value, while a missing description or icon clears it. Name and status are ignored, and
// the owner is replaced.
TEST_F(AppsTest, UpdateKeepsNameStatusAndBlankDisplayName) {
  uint64_t id = Must(svc->CreateApplication(
      c, {.Name = "keep", .DisplayName = "Keep", .Description = "d", .Icon = "i", .Category = "分析", .OwnerID = "u1"}));
  // The status is checked against the allowed values even though a valid one, such as "archived"
  // below, has no effect.
  EXPECT_EQ(Coded(svc->UpdateApplication(c, id, {.Status = "deleted"})),
            "VALIDATION_ERROR 422 非法应用状态 \"deleted\"，允许 draft/published/archived");
  ASSERT_TRUE(svc->UpdateApplication(c, id, {.Name = "other", .DisplayName = " ", .Status = "archived", .OwnerID = "u9"}));
  auto a = Must(svc->GetApplication(c, id));
  EXPECT_EQ(a.Name, "keep");
  EXPECT_EQ(a.DisplayName, "Keep");
  EXPECT_EQ(a.Status, "draft");
  EXPECT_EQ(a.Description, "");
  EXPECT_EQ(a.Icon, "");
  EXPECT_EQ(a.Category, "分析");
  EXPECT_EQ(a.OwnerID, "u9");
  // The update writes only its own columns, so a status changed between its
  // read and its write (an archive, a publication) is not written back.
  {
    // A trigger body holds statements of its own: written through the library.
    std::string file = tdb_->url().substr(tdb_->url().find("://") + 3);
    if (auto q = file.find('?'); q != std::string::npos) file.resize(q);
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
    // SQLite fires an UPDATE OF trigger when a listed column appears in the SET clause, even if
    // its value stays the same. That catches a write-back that reading the row could not show. The
    // code is kept in rc so that the connection is closed before the ASSERT, which may leave the
    // test.
    const int rc = sqlite3_exec(conn,
                                "CREATE TRIGGER keep_status BEFORE UPDATE OF name, status ON applications "
                                "BEGIN SELECT RAISE(ABORT, 'name or status written'); END",
                                nullptr, nullptr, nullptr);
    sqlite3_close(conn);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  EXPECT_EQ(Coded(svc->UpdateApplication(c, id, {.DisplayName = "Kept", .Status = "published"})), "ok");
  EXPECT_EQ(Must(svc->GetApplication(c, id)).DisplayName, "Kept");
}

TEST_F(AppsTest, PagesValidateLayoutAndBelongToTheirApplication) {
  uint64_t app = MustApp("pages");
  uint64_t other = MustApp("other");
  EXPECT_EQ(Coded(svc->CreatePage(c, app, {.Name = " "})), "VALIDATION_ERROR 422 页面名称（name）必填");
  EXPECT_EQ(Coded(svc->CreatePage(c, app, {.Name = "p", .LayoutType = " grid"})),
            "VALIDATION_ERROR 422 非法布局类型 \" grid\"，允许 grid/tabs/sidebar");
  // Created as ordinals 2, 1, 2, so creation order and page order differ. The list must give
  // first, second, tie: by ordinal, with equal ordinals in order of creation.
  uint64_t second = Must(svc->CreatePage(c, app, {.Name = "b", .Ordinal = 2}));
  uint64_t first = Must(svc->CreatePage(c, app, {.Name = "a", .Ordinal = 1, .Config = JSON::Raw("{ \"k\" : 1 }")}));
  uint64_t tie = Must(svc->CreatePage(c, app, {.Name = "c", .Ordinal = 2}));
  std::vector<uint64_t> order;
  for (const auto& p : Must(svc->ListPages(c, app))) order.push_back(p.ID);
  EXPECT_EQ(order, (std::vector<uint64_t>{first, second, tie}));
  // The odd spacing must survive, which shows that the config text is stored as given and not
  // reformatted.
  EXPECT_EQ(Must(svc->GetPage(c, app, first)).Config.Text(), "{ \"k\" : 1 }");
  EXPECT_EQ(Must(svc->GetPage(c, app, second)).LayoutType, "grid");
  EXPECT_EQ(Coded(svc->GetPage(c, other, first)),
            "NOT_FOUND 404 页面 " + std::to_string(first) + " 不存在（或不属于应用 " + std::to_string(other) + "）");
  // Ordinal 0 is a real value here and replaces 1, while the blank name and the absent config keep
  // what is stored.
  ASSERT_TRUE(svc->UpdatePage(c, app, first, {.Name = "", .Path = "", .Ordinal = 0}));
  auto p = Must(svc->GetPage(c, app, first));
  EXPECT_EQ(p.Name, "a");
  EXPECT_EQ(p.Ordinal, 0);
  EXPECT_EQ(p.Config.Text(), "{ \"k\" : 1 }");
}

TEST_F(AppsTest, ComponentsDefaultSizesAndUpdatePartially) {
  uint64_t app = MustApp("comps");
  uint64_t page = Must(svc->CreatePage(c, app, {.Name = "p"}));
  struct Case {
    ComponentInput in;
    std::string want;
  } refused[] = {
      {{.ComponentType = "Table", .Title = "t"},
       "VALIDATION_ERROR 422 非法组件类型 \"Table\"，允许 table/object_detail/metric_card/chart/button/filter_bar/form/text"},
      {{.ComponentType = "table", .Title = "  "}, "VALIDATION_ERROR 422 组件标题（title）必填"},
      {{.ComponentType = "table", .Title = "t", .DataBinding = JSON::Raw("{")}, "VALIDATION_ERROR 422 组件 data_binding 不是合法 JSON"},
      {{.ComponentType = "table", .Title = "t", .StyleConfig = JSON::Raw("[1,")}, "VALIDATION_ERROR 422 组件 style_config 不是合法 JSON"},
  };
  for (const auto& tc : refused) EXPECT_EQ(Coded(svc->CreateComponent(c, page, tc.in)), tc.want);
  // The double space and 1.50 would be lost if the JSON were parsed and written out again, so
  // comparing with this text proves that it is kept verbatim.
  const std::string binding = "{\"mode\": \"static\",  \"n\": 1.50}";
  uint64_t id = Must(svc->CreateComponent(
      c, page, {.ComponentType = "text", .Title = "t", .PositionX = 3, .DataBinding = JSON::Raw(binding)}));
  auto stored = Must(svc->GetComponentByID(c, id));
  // No size was given on creation, so 6 by 4 is the default.
  EXPECT_EQ(stored.Width, 6);
  EXPECT_EQ(stored.Height, 4);
  EXPECT_EQ(stored.DataBinding.Text(), binding);
  // For a component, zero counts as not given: PositionX stays 3 while Width goes from 6 to 2. A
  // JSON null likewise leaves the stored binding alone, and a blank title keeps "t".
  ASSERT_TRUE(svc->UpdateComponent(c, page, id, {.Title = " ", .PositionX = 0, .Width = 2, .DataBinding = JSON::Raw("null")}));
  stored = Must(svc->GetComponentByID(c, id));
  EXPECT_EQ(stored.Title, "t");
  EXPECT_EQ(stored.PositionX, 3);
  EXPECT_EQ(stored.Width, 2);
  EXPECT_EQ(stored.DataBinding.Text(), binding);
  EXPECT_EQ(Coded(svc->GetComponent(c, page + 99, id)),
            "NOT_FOUND 404 组件 " + std::to_string(id) + " 不存在（或不属于页面 " + std::to_string(page + 99) + "）");
}

// Order is by y, then x, then creation. MustComponent takes y before x, so low_right sits at y 1,
// x 5.
TEST_F(AppsTest, ComponentsComeInLayoutOrder) {
  uint64_t page = Must(svc->CreatePage(c, MustApp("layout"), {.Name = "p"}));
  uint64_t low_right = MustComponent(page, "", 1, 5);
  uint64_t top = MustComponent(page, "", 0, 9);
  uint64_t low_left = MustComponent(page, "", 1, 0);
  uint64_t low_left_tie = MustComponent(page, "", 1, 0);
  std::vector<uint64_t> order;
  for (const auto& comp : Must(svc->ListComponents(c, page))) order.push_back(comp.ID);
  // The component at y 0 leads despite its x of 9, and the two at y 1, x 0 keep their creation
  // order.
  EXPECT_EQ(order, (std::vector<uint64_t>{top, low_left, low_left_tie, low_right}));
}

TEST_F(AppsTest, DeleteRemovesPagesAndComponentsTogether) {
  uint64_t app = MustApp("gone");
  uint64_t kept = MustApp("kept");
  // Both applications get one page and two components, so the totals fall from 2, 2 and 4 to 1, 1
  // and 2. The kept application shows that the delete does not reach beyond its own rows.
  for (uint64_t a : {app, kept}) {
    uint64_t page = Must(svc->CreatePage(c, a, {.Name = "p"}));
    MustComponent(page, "");
    MustComponent(page, "");
  }
  ASSERT_TRUE(svc->DeleteApplication(c, app));
  EXPECT_EQ(Must(db::Count<Application>(c, db, "", {})), 1);
  EXPECT_EQ(Must(db::Count<AppPage>(c, db, "", {})), 1);
  EXPECT_EQ(Must(db::Count<AppComponent>(c, db, "", {})), 2);
  EXPECT_EQ(Coded(svc->DeleteApplication(c, app)),
            "NOT_FOUND 404 应用 " + std::to_string(app) + " 不存在");
}

// The application and the page are created through tx before the bogus component type fails.
// VT_CHECK hands that error back from the lambda, and the zero counts show that both earlier
// inserts were rolled back.
TEST_F(AppsTest, AFailingTransactionKeepsNothing) {
  auto st = svc->Transaction(c, [&](AppService& tx) -> Status {
    VT_TRY(uint64_t app, tx.CreateApplication(c, {.Name = "half", .DisplayName = "Half"}));
    VT_TRY(uint64_t page, tx.CreatePage(c, app, {.Name = "p"}));
    VT_CHECK(tx.CreateComponent(c, page, {.ComponentType = "bogus", .Title = "t"}));
    return {};
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(Must(db::Count<Application>(c, db, "", {})), 0);
  EXPECT_EQ(Must(db::Count<AppPage>(c, db, "", {})), 0);
}

}  // namespace
}  // namespace vantri::caldrin::apps
