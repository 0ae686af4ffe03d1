/*
 * Runs the knowledge routes over real HTTP on local servers, backed by a temporary SQLite database
 * and a vector store on disk. The fixture mounts a working service as server 0, and one test adds
 * a failing service as server 1. Requests go through Call, which sends the X-Admin and X-User
 * headers; the middleware set up in Mount turns them into access rights and a user id. Checks are
 * made on the status and the envelope, so they cover routing, field reading and the service
 * together.
 */
#include "products/ostrel/knowledge/handler.h"

#include <gtest/gtest.h>

#include <set>

#include <filesystem>

#include "platform/db/crud.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/server.h"
#include "platform/model/migrate.h"
#include "platform/util/uuid.h"
#include "platform/vector/disk_store.h"
#include "products/ostrel/knowledge/test_util.h"
#include "testing/testdb.h"

namespace vantri::ostrel::knowledge {
namespace {

// A service whose every operation fails with an uncoded error, and that
// offers no tree reads.
class BrokenService final : public KnowledgeService {
 public:
  // The error is built without a code, so it exercises the path where the envelope has no
  // error_code to report.
  Error e = NewError("storage offline");
  Result<model::KnowledgeDirectory> CreateDirectory(const ctx::Context&, const CreateDirectoryRequest&) override { return Fail(e); }
  Result<CreateDocResult> CreateDocument(const ctx::Context&, const CreateDocumentRequest&) override { return Fail(e); }
  Status DeleteDocument(const ctx::Context&, uint64_t) override { return Fail(e); }
  Result<DocumentDetail> GetDocument(const ctx::Context&, uint64_t, NodePaging) override { return Fail(e); }
  Result<std::vector<DirectoryNode>> ListDirectories(const ctx::Context&) override { return Fail(e); }
  Result<DocumentPage> ListDocuments(const ctx::Context&, int64_t, int64_t, const std::string&,
                                     std::optional<uint64_t>) override {
    return Fail(e);
  }
  Result<std::vector<std::string>> ListTags(const ctx::Context&) override { return Fail(e); }
  Result<std::vector<model::KnowledgeVersion>> ListVersions(const ctx::Context&, uint64_t) override { return Fail(e); }
  Result<model::KnowledgeDocument> RestoreVersion(const ctx::Context&, uint64_t, int64_t) override { return Fail(e); }
  Result<std::vector<SearchResult>> Search(const ctx::Context&, const std::string&, int64_t) override { return Fail(e); }
  Result<model::KnowledgeDocument> UpdateDocument(const ctx::Context&, uint64_t, const UpdateDocumentRequest&) override {
    return Fail(e);
  }
};

// Status 0 with a null body stands for a request that got no response at all.
struct Reply {
  int status = 0;
  Json body;
};

class KnowledgeRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb);
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(model::MigrateAIProductTables(ctx::Background(), tdb_->db()));
    // The UUID in the name keeps test runs that share the temp directory apart.
    dir_ = std::filesystem::temp_directory_path() / ("kb-routes-" + util::NewUUID());
    std::filesystem::create_directories(dir_);
    auto store = vector::NewDiskVectorStore((dir_ / "v.json").string());
    // A failed ASSERT leaves SetUp at once, so the service is never built on a store that could
    // not be opened.
    ASSERT_TRUE(store);
    svc_ = NewService(tdb_->db(), *store, std::make_shared<testing::WordEmbedding>());
    Mount(svc_);
  }
  void TearDown() override {
    // Servers stop before the directory goes, so that no request is still using the vector store
    // file. The error_code overload of remove_all keeps a failed cleanup from throwing.
    for (auto& s : servers_) (void)s->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The routes over `svc` on a server of their own; X-Admin: 1 stands for
  // the administrator.
  void Mount(std::shared_ptr<KnowledgeService> svc) {
    // The same header is used for two separate decisions: this predicate marks documents as
    // written by an administrator, while the middleware below guards the `admin` routes. Creating
    // a document passes only through the first.
    handlers_.push_back(std::make_unique<Handler>(svc, log::Default(),
                                                  [](const http::Context& c) { return c.Header("X-Admin") == "1"; }));
    routers_.push_back(std::make_unique<http::Router>());
    // X-User names the signed-in user ("u1" when absent).
    auto& api = routers_.back()->Group("/api/v1", {[](http::Context& c) {
      // Stored under ctx::kUserID, the key CreateDocument reads the author from.
      const std::string user = c.Header("X-User");
      c.Set(std::string(ctx::kUserID), user.empty() ? std::string("u1") : user);
    }});
    // Both groups add nothing to the prefix, so their routes share /api/v1/knowledge and differ
    // only in the middleware.
    auto& authed = api.Group("");
    auto& admin = api.Group("", {[](http::Context& c) {
      // The abort answers before the handler runs, so a caller without the header gets 403 even
      // when the id or body is bad as well.
      if (c.Header("X-Admin") != "1") c.AbortWithJSON(403, Json{{"code", "AUTHZ_ERROR"}});
    }});
    handlers_.back()->RegisterRoutes(authed, admin);
    // Port 0 lets the system choose a free port; Call asks the started server for the real one.
    servers_.push_back(std::make_unique<http::Server>(*routers_.back(), http::ServerOptions{.host = "127.0.0.1", .port = 0}));
    ASSERT_TRUE(servers_.back()->Start());
  }

  // Requests are sent as administrator unless told otherwise. `server` is an index into servers_
  // in the order of the Mount calls, and an empty `user` sends no X-User, which makes the caller
  // "u1".
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "", bool admin = true,
             size_t server = 0, const std::string& user = "") {
    http::Request req{.method = method,
                      .url = "http://127.0.0.1:" + std::to_string(servers_[server]->Port()) + "/api/v1/knowledge" + path,
                      .body = body};
    if (admin) req.headers.push_back({"X-Admin", "1"});
    if (!user.empty()) req.headers.push_back({"X-User", user});
    auto res = http::Client().Do(ctx::Background(), req);
    EXPECT_TRUE(res);
    if (!res) return {};
    // Parsing with exceptions turned off yields a discarded value for a body that is not JSON; it
    // is returned as null, so the checks fail on content instead of on an exception.
    auto j = Json::parse(res->body, nullptr, false);
    return {res->status, j.is_discarded() ? Json() : j};
  }

  // Members are destroyed from the last one up: servers before the routers they were given,
  // routers before the handlers their routes point to, and the database after the service that
  // uses it. Keep this order when adding members.
  std::optional<vantri::testing::TestDB> tdb_;
  std::filesystem::path dir_;
  std::shared_ptr<KnowledgeService> svc_;
  std::vector<std::unique_ptr<Handler>> handlers_;
  std::vector<std::unique_ptr<http::Router>> routers_;
  std::vector<std::unique_ptr<http::Server>> servers_;
};

// The table pairs bad requests with the reply of the check that should catch them first. PUT
// /documents/-1 carries broken JSON as well, yet must answer about the id.
TEST_F(KnowledgeRoutesTest, RefusalsComeBeforeTheBodyAndCarryTheTexts) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;  // prefix
  };
  const std::vector<Case> cases = {
      {"GET", "/documents/0", "", 400, "文档 ID 必须为正整数"},
      {"GET", "/documents/abc", "", 400, "文档 ID 必须为正整数"},
      {"PUT", "/documents/-1", "{broken", 400, "文档 ID 必须为正整数"},
      {"PUT", "/documents/1", "{broken", 400, "请求体不合法: "},
      {"PUT", "/documents/1", "{\"title\":\"t\"}", 400, "请求体不合法: "},
      {"POST", "/documents/1/versions/0/restore", "", 400, "版本号必须为正整数"},
      {"POST", "/documents/1/versions/x/restore", "", 400, "版本号必须为正整数"},
      {"POST", "/search", "{}", 400, "请求体不合法: "},
      {"POST", "/search", "{\"query\":\"x\",\"top_k\":\"many\"}", 400, "请求体不合法: "},
      {"POST", "/documents", "{\"title\":\"t\",\"format\":\"md\"}", 400, "请求体不合法: "},
      {"POST", "/directories", "{\"name\":\"d\",\"parent_id\":-3}", 400, "请求体不合法: "},
      {"GET", "/documents/9", "", 404, "文档不存在"},
      // Texts a database cannot hold as sent.
      {"POST", "/search", R"({"query":"a\u0000b"})", 400, "搜索关键词不能包含 NUL 字符"},
      {"GET", "/documents?keyword=%FF", "", 400, "关键词不能包含 NUL 字符"},
      {"POST", "/documents", R"({"title":"t\u0000","format":"md","content":"x"})", 400, "文档标题不能包含 NUL 字符"},
  };
  for (const auto& tc : cases) {
    // Call's default of admin keeps the PUT, restore and directory cases from ending in 403 before
    // they reach the handler.
    auto r = Call(tc.method, tc.path, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.path;
    // The envelope repeats the HTTP status as a number in "code"; the symbolic name is in
    // "error_code".
    EXPECT_EQ(r.body["code"], tc.status) << tc.path;
    // Only the start is compared because the body errors append a detail, such as the name of the
    // field.
    EXPECT_TRUE(r.body["message"].get<std::string>().starts_with(tc.message)) << tc.path << ": " << r.body.dump();
    EXPECT_EQ(r.body["error_code"], tc.status == 404 ? "NOT_FOUND" : "INVALID_REQUEST");
  }
}

// The steps build on one another: the document created here is listed, searched, updated, restored
// and deleted in turn, so moving one step changes the versions and counts expected after it.
TEST_F(KnowledgeRoutesTest, DocumentLifecycleOverHTTP) {
  auto created = Call("POST", "/documents",
                      R"({"title":"Shipping","format":"markdown","content":"# Rates\nShipping is free over 50.","tags":["ops"]})",
                      false);
  // An ASSERT, because the id read below is part of most later paths.
  ASSERT_EQ(created.status, 201) << created.body.dump();
  EXPECT_EQ(created.body["message"], "created");
  EXPECT_EQ(created.body["data"]["parser"], "markdown");
  EXPECT_EQ(created.body["data"]["chunk_count"], 1);
  const auto id = created.body["data"]["document"]["id"].get<uint64_t>();
  const std::string path = "/documents/" + std::to_string(id);

  // Neither "x" nor "zero" parses. The list falls back to page 1 without a directory filter, and
  // so still finds the document.
  auto list = Call("GET", "/documents?page=x&directory_id=zero", "", false);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["data"]["total"], 1);
  EXPECT_EQ(list.body["data"]["page"], 1);
  EXPECT_EQ(list.body["data"]["items"][0]["tags"], Json::array({"ops"}));

  auto found = Call("POST", "/search", R"({"query":"shipping"})", false);
  ASSERT_EQ(found.status, 200);
  ASSERT_FALSE(found.body["data"]["results"].empty());
  // The path starts with the document's title and goes down through its headings.
  EXPECT_EQ(found.body["data"]["results"][0]["node_path"], Json::array({"Shipping", "Rates"}));

  auto outline = Call("GET", path + "/outline", "", false);
  ASSERT_EQ(outline.status, 200);
  EXPECT_EQ(outline.body["data"]["outline"][0]["children"][0]["title"], "Rates");
  // The total counts the nodes of the document and matches the node_total of the paged read below.
  EXPECT_EQ(outline.body["data"]["node_total"], 3);
  EXPECT_FALSE(outline.body["data"].contains("truncated"));

  // The nodes come a page at a time; malformed paging takes the defaults.
  auto second = Call("GET", path + "?node_page=2&node_page_size=2", "", false);
  // Three nodes at two a page leave one for page 2, the node with ord 3.
  ASSERT_EQ(second.status, 200) << second.body.dump();
  EXPECT_EQ(second.body["data"]["node_total"], 3);
  EXPECT_EQ(second.body["data"]["node_page"], 2);
  ASSERT_EQ(second.body["data"]["nodes"].size(), 1u);
  EXPECT_EQ(second.body["data"]["nodes"][0]["ord"], 3);
  // One value is malformed and the other is empty; both parse to none and take the service's
  // defaults, which here put all three nodes on the first page.
  auto fallback = Call("GET", path + "?node_page=x&node_page_size=", "", false);
  ASSERT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.body["data"]["node_page"], 1);
  EXPECT_EQ(fallback.body["data"]["node_page_size"], kDefaultNodePageSize);
  EXPECT_EQ(fallback.body["data"]["nodes"].size(), 3u);

  // Changing or archiving a document is for administrators.
  EXPECT_EQ(Call("PUT", path, R"({"content":"new"})", false).status, 403);
  EXPECT_EQ(Call("DELETE", path, "", false).status, 403);
  EXPECT_EQ(Call("POST", "/directories", R"({"name":"d"})", false).status, 403);

  // Title and tags are left out, which an update allows; only content is required.
  auto updated = Call("PUT", path, R"({"content":"# Rates\nShipping costs 5.","change_note":"price"})");
  ASSERT_EQ(updated.status, 200) << updated.body.dump();
  EXPECT_EQ(updated.body["data"]["version"], 2);
  auto versions = Call("GET", path + "/versions", "", false);
  ASSERT_EQ(versions.body["data"]["versions"].size(), 2u);
  // Versions come newest first, so the note of the update is at index 0.
  EXPECT_EQ(versions.body["data"]["versions"][0]["change_note"], "price");
  auto restored = Call("POST", path + "/versions/1/restore");
  ASSERT_EQ(restored.status, 200);
  // Restoring version 1 does not turn the counter back: it adds version 3 after the update's
  // version 2.
  EXPECT_EQ(restored.body["data"]["version"], 3);

  auto deleted = Call("DELETE", path);
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body["data"], (Json{{"deleted", true}, {"id", id}}));
  // The deleted document was the only one with a tag, so the list must now be empty, and it must
  // be [] rather than null.
  EXPECT_EQ(Call("GET", "/tags", "", false).body["data"]["tags"], Json::array());

  auto dir = Call("POST", "/directories", R"({"name":"Ops","description":"team"})");
  ASSERT_EQ(dir.status, 201);
  auto dirs = Call("GET", "/directories", "", false);
  EXPECT_EQ(dirs.body["data"]["directories"][0]["name"], "Ops");
}

// The row is inserted straight into the database, past the parsing that creates nodes. The outline
// must then be an empty list with status 200, and not an error or null.
TEST_F(KnowledgeRoutesTest, OutlineOfADocumentWithoutNodesIsAnEmptyList) {
  model::KnowledgeDocument d;
  d.Title = "bare";
  ASSERT_TRUE(db::Insert(ctx::Background(), tdb_->db(), d));
  auto r = Call("GET", "/documents/" + std::to_string(d.ID) + "/outline", "", false);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"]["outline"], Json::array());
}

TEST_F(KnowledgeRoutesTest, UncodedFailuresAndAMissingTreeService) {
  // This becomes server 1; the working service from SetUp stays reachable as server 0.
  Mount(std::make_shared<BrokenService>());
  auto r = Call("GET", "/tags", "", true, 1);
  // An error without a code maps to 500, keeps its message and leaves error_code out.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["code"], 500);
  EXPECT_EQ(r.body["message"], "storage offline");
  EXPECT_FALSE(r.body.contains("error_code"));
  // BrokenService is no TreeService, so the handler answers 501 from the failed cast. A call into
  // the service would have given 500 instead.
  auto o = Call("GET", "/documents/3/outline", "", true, 1);
  EXPECT_EQ(o.status, 501);
  EXPECT_EQ(o.body["error_code"], "NOT_IMPLEMENTED");
  EXPECT_EQ(o.body["message"], "当前知识库服务未启用分层摘要树能力");
}

// What one user writes serves only that user's search; what an
// administrator writes serves everyone's.
TEST_F(KnowledgeRoutesTest, OthersDocumentsServeOnlyTheirAuthor) {
  ASSERT_EQ(Call("POST", "/documents", R"({"title":"Mine","format":"text","content":"refund rules of mallory"})", false,
                 0, "mallory")
                .status,
            201);
  ASSERT_EQ(Call("POST", "/documents", R"({"title":"Policy","format":"text","content":"refund policy of the shop"})",
                 true, 0, "root")
                .status,
            201);
  // Searches without the admin header for whichever user is given. Collecting titles in a set
  // makes the check independent of ranking and of several hits from one document.
  auto titles = [&](const std::string& user) {
    auto r = Call("POST", "/search", R"({"query":"refund"})", false, 0, user);
    EXPECT_EQ(r.status, 200);
    std::set<std::string> out;
    for (const auto& h : r.body["data"]["results"]) out.insert(h["title"].get<std::string>());
    return out;
  };
  EXPECT_EQ(titles("mallory"), (std::set<std::string>{"Mine", "Policy"}));
  EXPECT_EQ(titles("alice"), (std::set<std::string>{"Policy"}));
  // Having written as an administrator does not let root's search see another user's document.
  EXPECT_EQ(titles("root"), (std::set<std::string>{"Policy"}));
}

}  // namespace
}  // namespace vantri::ostrel::knowledge
