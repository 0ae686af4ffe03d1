// Intelligence reports through the real brennic program: a report from the
// built-in intel_brief template, its state rules, versions and restore, a
// graph snapshot embedded and exported, and the three exports read by
// pdftotext/pdfinfo, unzip/xmllint and the mammoth DOCX reader.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "products/brennic/e2e/brennic_process.h"

#ifndef DOCX_READER_RUN
#error "DOCX_READER_RUN must name the DOCX reader script"
#endif

namespace vantri::brennic::e2e {
namespace {

// Keeps the shell from splitting or expanding the text. A single quote within it would end the
// quoting, so it is meant for plain paths such as those of the work folder.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Each test starts its own program, so nodes, reports and policies of one test don't reach
// another. Call acts as the administrator; tests that need another user, or none, go through
// p.Call with the full path.
class BrennicReportE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = p.Run();
    ASSERT_TRUE(st) << ErrorText(st.error());
    // A reply without a token gives an empty string, which the next line turns into a stop before
    // the test body.
    admin = p.Login("admin", kAdminPassword).value("token", "");
    ASSERT_FALSE(admin.empty());
  }
  void TearDown() override {
    // The program's log is printed only when a check failed, while the program is still a member
    // of the fixture.
    if (HasFailure()) std::cerr << p.LogTail() << "\n";
  }
  // Takes the path without "/api/v1": "/reports" is sent as "/api/v1/reports". A null body is sent
  // as empty.
  Reply Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return p.Call(method, "/api/v1" + path, body.is_null() ? "" : json::Write(body), admin);
  }
  // The export written to a file of the work folder.
  fs::path Save(const std::string& path, const std::string& name) {
    // The path goes through Call, so it is given without "/api/v1".
    auto r = Call("GET", path);
    EXPECT_EQ(r.status, 200) << r.text;
    fs::path file = p.WorkDir() / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a shell tool opens it. Binary mode keeps the bytes as received.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << r.text;
    return file;
  }
  // A different exit code fails the test but the output is still returned, so the caller's checks
  // go on.
  std::string Shell(const std::string& cmd, int want_rc = 0) {
    std::string out;
    EXPECT_EQ(vantri::testing::RunShell(cmd, &out), want_rc) << cmd << ": " << out;
    return out;
  }

  Brennic p;
  std::string admin;
};

// Two signed-in users: a report and its exports open to its author and the
// administrator only; a graph snapshot the author made shows her, after a
// policy hides a node from her role, without that node.
TEST_F(BrennicReportE2E, AReportIsItsAuthorsAndItsSnapshotFollowsHerReadFilter) {
  // Registration gives the role "User" when the program has it.
  Shell("sqlite3 -cmd '.timeout 10000' " + Quote((p.WorkDir() / "data" / "brennic_platform.db").string()) +
        " \"INSERT INTO roles (role_name) VALUES ('User')\"");
  // Each password is built from the name, "ana" giving "ana-pass-1", and has to match the logins
  // below.
  for (const char* user : {"ana", "bob"})
    ASSERT_EQ(p.Call("POST", "/api/v1/auth/register", Json{{"username", user}, {"password", std::string(user) + "-pass-1"}}.dump())
                  .status,
              201);
  const std::string ana = p.Login("ana", "ana-pass-1").value("token", ""), bob = p.Login("bob", "bob-pass-1").value("token", "");
  ASSERT_EQ(Call("POST", "/graph/nodes", Json{{"id", "iso:a"}, {"type", "person"}, {"label", "Alder"}}).status, 201);
  // The value holds a soft hyphen, so its bytes differ from the "secret" the policy below names.
  // The last checks of this test pass only if the policy matches it all the same.
  ASSERT_EQ(Call("POST", "/graph/nodes",
                 Json{{"id", "iso:s"}, {"type", "person"}, {"label", "Sable"}, {"properties", {{"classification", "sec\u00adret"}}}})
                .status,
            201);
  // The body names bob as author while the token is ana's. The reads below show that the token
  // decides: ana gets the report and bob does not.
  auto made = p.Call("POST", "/api/v1/reports", R"({"title":"ana's","author":"bob"})", ana);
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string path = "/api/v1/reports/" + std::to_string(made.body["data"]["id"].get<uint64_t>());
  // Made with ana's token before any policy exists, so the snapshot holds both nodes.
  auto obj = p.Call("POST", path + "/objects", R"({"object_type":"graph","title":"net"})", ana);
  ASSERT_EQ(obj.status, 201) << obj.text;
  // The block refers to the snapshot by the id just returned, so the object has to exist before
  // the content is written.
  const std::string block = R"({"content":[{"type":"embedded_object","data":{"object_id":)" +
                            std::to_string(obj.body["data"]["id"].get<uint64_t>()) + R"(}}],"title":"ana's"})";
  ASSERT_EQ(p.Call("PUT", path, block, ana).status, 200);
  // The empty string stands for the report itself. Bob gets 404 rather than 403, the same answer
  // as for a report that does not exist.
  for (const char* read : {"", "/html", "/pdf", "/docx", "/objects"}) {
    EXPECT_EQ(p.Call("GET", path + read, "", bob).status, 404) << read;
    EXPECT_EQ(p.Call("GET", path + read, "", ana).status, 200) << read;
    EXPECT_EQ(p.Call("GET", path + read, "", admin).status, 200) << read;
  }
  EXPECT_EQ(p.Call("DELETE", path, "", bob).status, 404);
  // Every other route of the report answers bob as if it were missing.
  const std::string object = path + "/objects/" + std::to_string(obj.body["data"]["id"].get<uint64_t>());
  for (const auto& [method, route, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", path + "/versions", ""},
           {"POST", path + "/versions/1/restore", ""},
           {"POST", path + "/duplicate", ""},
           {"POST", path + "/objects", R"({"object_type":"graph","title":"mine"})"},
           {"POST", path + "/objects/refresh", ""},
           {"DELETE", object, ""},
           {"PUT", path, R"({"title":"bob's"})"},
           {"POST", path + "/publish", ""},
           {"POST", path + "/archive", ""}}) {
    auto r = p.Call(method, route, body, bob);
    EXPECT_EQ(r.status, 404) << method << " " << route << ": " << r.text;
  }
  // Shows that bob's PUT, besides being answered with 404, changed nothing.
  EXPECT_EQ(p.Call("GET", path, "", ana).body["data"]["title"], "ana's");
  auto searched = p.Call("GET", "/api/v1/search?q=ana", "", bob);
  ASSERT_EQ(searched.status, 200) << searched.text;
  EXPECT_EQ(searched.text.find("ana's"), std::string::npos) << searched.text;
  // The same search as ana finds the report, so bob's result without it is not just a search that
  // finds nothing.
  EXPECT_NE(p.Call("GET", "/api/v1/search?q=ana", "", ana).text.find("ana's"), std::string::npos);
  EXPECT_EQ(p.Call("GET", "/api/v1/reports", "", bob).body["data"], Json::array());
  // The state before the policy: ana still sees the node, which gives its later absence a meaning.
  EXPECT_NE(p.Call("GET", path + "/html", "", ana).text.find("iso:s"), std::string::npos);

  // Aimed at the role "User", which is why that role was inserted before the registrations. No
  // refresh follows, so the stored snapshot itself has to be filtered when it is read.
  ASSERT_EQ(Call("POST", "/access-policies",
                 Json{{"name", "users-no-secret"}, {"effect", "deny"}, {"subject_attrs", {{"role", "User"}}},
                      {"resource_attrs", {{"classification", "secret"}}}, {"action", "read"}})
                .status,
            201);
  // Three reads tell filtering from loss: ana no longer sees the hidden node, she still sees the
  // other one, and the administrator still sees the hidden one.
  EXPECT_EQ(p.Call("GET", path + "/html", "", ana).text.find("iso:s"), std::string::npos);
  EXPECT_NE(p.Call("GET", path + "/html", "", ana).text.find("iso:a"), std::string::npos);
  EXPECT_NE(p.Call("GET", path + "/html", "", admin).text.find("iso:s"), std::string::npos);
}

TEST_F(BrennicReportE2E, TemplateStateVersionsAndRestore) {
  auto templates = Call("GET", "/reports/templates");
  ASSERT_EQ(templates.status, 200);
  ASSERT_EQ(templates.body["data"].size(), 3u);
  EXPECT_EQ(templates.body["data"][1]["type"], "intel_brief");

  auto created = Call("POST", "/reports/from-template", Json{{"template_id", "intel_brief"}, {"title", "华辰集团情报简报"}});
  ASSERT_EQ(created.status, 201) << created.text;
  uint64_t id = created.body["data"]["id"];
  const std::string path = "/reports/" + std::to_string(id);
  auto got = Call("GET", path);
  EXPECT_EQ(got.body["data"]["content"].size(), 14u);
  EXPECT_EQ(got.body["data"]["summary"], "从模板「情报分析简报」创建（分析报告）");
  EXPECT_EQ(got.body["data"]["status"], "draft");
  // The request named no author, so the program has to fill one in.
  EXPECT_FALSE(got.body["data"]["author"].get<std::string>().empty());

  // A draft can't be archived directly; the same call succeeds at the end of this test, after
  // publishing.
  auto archive = Call("POST", path + "/archive");
  EXPECT_EQ(archive.status, 400);
  EXPECT_EQ(archive.body["code"], "BRENNIC_REPORT_INVALID_STATUS");
  EXPECT_EQ(archive.body["error"], "草稿报告不可直接归档（需先发布再归档）");

  // Each PUT stores a version: "第一版" becomes version 1 and "第二版" version 2. Creating the report
  // from the template stores none, which the count of three below confirms.
  for (const char* text : {"第一版", "第二版"}) {
    auto put = Call("PUT", path, Json{{"title", "华辰集团情报简报"}, {"updated_by", "analyst"},
                                      {"content", Json::array({Json{{"type", "paragraph"}, {"data", {{"text", text}}}}})}});
    ASSERT_EQ(put.status, 200) << put.text;
  }
  auto restore = Call("POST", path + "/versions/1/restore");
  ASSERT_EQ(restore.status, 200) << restore.text;
  // The reply names the version that was restored, 1, not the new one the restore makes.
  EXPECT_EQ(restore.body["data"], (Json{{"id", id}, {"version", 1}}));
  auto versions = Call("GET", path + "/versions");
  // Two updates and the restore make three versions, newest first: index 0 is the restore as
  // version 3, index 1 the second update. Restoring adds to the history instead of cutting it
  // back.
  ASSERT_EQ(versions.body["data"].size(), 3u);
  EXPECT_EQ(versions.body["data"][0]["version"], 3);
  EXPECT_EQ(versions.body["data"][0]["created_by"], "restore:1");
  EXPECT_EQ(versions.body["data"][1]["created_by"], "analyst");
  got = Call("GET", path);
  EXPECT_EQ(got.body["data"]["version"], 3);
  // The content of version 1 is back, under version number 3.
  EXPECT_EQ(got.body["data"]["content"][0]["data"]["text"], "第一版");

  EXPECT_EQ(Call("POST", path + "/versions/-1/restore").body["error"], "invalid version: -1");
  EXPECT_EQ(Call("GET", "/reports/abc").body["error"], "invalid id: abc");
  // Sent through p.Call without a token, unlike the calls around it.
  EXPECT_EQ(p.Call("GET", "/api/v1/reports").status, 401);
  EXPECT_EQ(Call("POST", path + "/publish").status, 200);
  EXPECT_EQ(Call("POST", path + "/archive").body["data"]["status"], "archived");

  // Generation with an unknown section kind stores nothing.
  const size_t before = Call("GET", "/reports").body["data"].size();
  // The first section kind is valid and only the second is unknown, so the unchanged count below
  // shows that the request is refused as a whole.
  auto gen = Call("POST", "/reports/generate",
                  Json{{"title", "t"}, {"sections", Json::array({Json{{"kind", "general"}}, Json{{"kind", "trend"}}})}});
  EXPECT_EQ(gen.status, 422);
  EXPECT_EQ(gen.body["code"], "BRENNIC_REPORT_SECTION_INVALID");
  EXPECT_EQ(Call("GET", "/reports").body["data"].size(), before);
  // The same request without the unknown kind succeeds, so that kind was the cause of the refusal.
  gen = Call("POST", "/reports/generate", Json{{"title", "t"}, {"sections", Json::array({Json{{"kind", "general"}}})}});
  EXPECT_EQ(gen.status, 201) << gen.text;
  EXPECT_EQ(Call("GET", "/reports").body["data"].size(), before + 1);
}

TEST_F(BrennicReportE2E, GraphSnapshotAndTheThreeExports) {
  // Both nodes come before the edge, which names them by id.
  ASSERT_EQ(Call("POST", "/graph/nodes", Json{{"id", "rpt:a"}, {"type", "person"}, {"label", "张伟"}}).status, 201);
  ASSERT_EQ(Call("POST", "/graph/nodes", Json{{"id", "rpt:b"}, {"type", "org"}, {"label", "华辰集团"}}).status, 201);
  ASSERT_EQ(Call("POST", "/graph/edges", Json{{"source", "rpt:a"}, {"target", "rpt:b"}, {"type", "works_at"}}).status, 201);

  // Holds the characters that HTML and XML must escape, along with Chinese text that the PDF can
  // show only with a suitable font.
  const std::string title = "情报<周报>&A";
  auto created = Call("POST", "/reports", Json{{"title", title}, {"report_type", "entity"}});
  ASSERT_EQ(created.status, 201) << created.text;
  uint64_t id = created.body["data"]["id"];
  const std::string path = "/reports/" + std::to_string(id);
  // Depth 1 from rpt:a takes in rpt:b over the one edge, so the snapshot has two nodes and an edge
  // to look for in the exports.
  auto obj = Call("POST", path + "/objects",
                  Json{{"object_type", "graph"}, {"title", "关联网络"}, {"query_params", {{"entity_id", "rpt:a"}, {"depth", 1}}}});
  ASSERT_EQ(obj.status, 201) << obj.text;
  uint64_t oid = obj.body["data"]["id"];
  // One block of each kind the exports are checked for. The pairs and rows use Json::array
  // explicitly, because a bare nested list of two strings would be read as an object with a key
  // and a value.
  Json content = Json::array({
      Json{{"type", "heading"}, {"data", {{"text", "一、目标概况"}, {"level", 2}}}},
      Json{{"type", "kv"}, {"data", {{"pairs", Json::array({Json::array({"目标名称", "华辰集团"})})}}}},
      Json{{"type", "embedded_object"}, {"data", {{"object_id", oid}}}},
      Json{{"type", "table"}, {"data", {{"headers", {"证据", "来源"}}, {"rows", Json::array({Json::array({"转账记录", "银行"})})}}}},
  });
  ASSERT_EQ(Call("PUT", path, Json{{"title", title}, {"report_type", "entity"}, {"content", content}}).status, 200);
  // One embedded object, so one refreshed.
  EXPECT_EQ(Call("POST", path + "/objects/refresh").body["data"], (Json{{"report_id", id}, {"refreshed", 1}}));

  auto html = Call("GET", path + "/html");
  ASSERT_EQ(html.status, 200);
  // The title in escaped form; the raw characters would break the markup.
  EXPECT_NE(html.text.find("<title>情报&lt;周报&gt;&amp;A</title>"), std::string::npos);
  EXPECT_NE(html.text.find("<table class=\"kv\">"), std::string::npos);
  EXPECT_NE(html.text.find("<h3>关联网络</h3>"), std::string::npos);
  EXPECT_NE(html.text.find("<td>rpt:b</td><td>org</td><td>华辰集团</td>"), std::string::npos) << html.text;
  EXPECT_NE(html.text.find("<td>works_at</td><td>rpt:a</td><td>rpt:b</td>"), std::string::npos);
  // The stored content keeps its embedded-object block.
  EXPECT_EQ(Call("GET", path).body["data"]["content"][2]["type"], "embedded_object");

  fs::path pdf = Save(path + "/pdf", "report.pdf");
  std::string text = Shell("pdftotext -enc UTF-8 " + Quote(pdf.string()) + " - 2>/dev/null");
  // The font on the test machine decides what the PDF can show. Without it the Chinese characters
  // are missing from the text, and the title "情报<周报>&A" shrinks to "<>&A".
  const bool cjk = fs::exists("/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf");
  if (cjk) {
    EXPECT_NE(text.find(title), std::string::npos) << text;
    EXPECT_NE(text.find("状态：draft"), std::string::npos) << text;
    EXPECT_NE(text.find("类型：实体情报报告"), std::string::npos) << text;
    EXPECT_NE(text.find("华辰集团"), std::string::npos);
  } else {
    EXPECT_NE(text.find("<>&A"), std::string::npos) << text;
    EXPECT_EQ(text.find("情报"), std::string::npos);
  }
  // Plain ASCII ids must be readable with or without the font.
  EXPECT_NE(text.find("rpt:b"), std::string::npos);
  std::string info = Shell("pdfinfo " + Quote(pdf.string()) + " 2>/dev/null");
  // The run of spaces is pdfinfo's own column padding and has to match exactly.
  EXPECT_NE(info.find("Creator:         vantri_action/varnholt-reports"), std::string::npos) << info;
  // A4 in points: 210 mm / 25.4 * 72 is 595.276, and 297 mm gives 841.89.
  EXPECT_NE(info.find("Page size:       595.276 x 841.89 pts (A4)"), std::string::npos) << info;

  fs::path docx = Save(path + "/docx", "report.docx");
  std::string listing = Shell("unzip -Z1 " + Quote(docx.string()));
  // Compares the full listing, so an extra part, a missing one or another order fails.
  EXPECT_EQ(listing, "[Content_Types].xml\n_rels/.rels\nword/document.xml\n");
  // unzip reads brackets as a wildcard class unless escaped.
  for (const char* part : {"\\[Content_Types\\].xml", "_rels/.rels", "word/document.xml"})
    Shell("unzip -p " + Quote(docx.string()) + " '" + std::string(part) + "' | xmllint --noout -");
  std::string out;
  // Run directly and not through Shell, which would report any exit code but 0 as a failure, while
  // 77 means here that the check is to be skipped.
  int rc = vantri::testing::RunShell(std::string(DOCX_READER_RUN) + " " + Quote(DOCX_READER_WORK) + " " +
                                         Quote(docx.string()) + " 2>/dev/null",
                                     &out);
  if (rc == 77) GTEST_SKIP() << out;
  ASSERT_EQ(rc, 0) << out;
  // The order follows the document: title and status, heading, key-value pair, the snapshot with
  // its nodes and then its edges, and last the table.
  std::vector<std::string> order = {title, "状态：draft", "一、目标概况", "目标名称", "华辰集团", "关联网络", "图节点",
                                    "rpt:a", "张伟", "rpt:b", "图边", "works_at", "证据", "来源", "转账记录", "银行"};
  size_t at = 0;
  for (const auto& want : order) {
    // Each search starts behind the previous match, so a text that occurs only earlier does not
    // count. "rpt:a" found at 100 moves the start to 105, and "张伟" must come after that.
    size_t found = out.find(want, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << want << "\n" << out;
    at = found + want.size();
  }
}

}  // namespace
}  // namespace vantri::brennic::e2e
