/*
 * Pins the exact results and error texts of the CSV and JSON readers, of the folder, query and
 * host checks, and of the mapper with its text form of values. Where inputs are alike they sit in
 * a table run by one loop, so a new case is one more row. The reader tests share a fixture that
 * writes real files to a scratch folder and names that folder in BRENNIC_IMPORT_DIRS, because the
 * readers refuse paths outside the list. Environment variables belong to the whole process, so a
 * test that sets one has to leave it unset for the next.
 */
#include "products/brennic/fusion/readers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/crypto/digest.h"
#include "products/brennic/fusion/service.h"

namespace vantri::brennic::fusion {
namespace {

namespace fs = std::filesystem;

class ReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at once out of each other's folder. Tests
    // within one process run in turn and can reuse the name, since TearDown removes the folder.
    dir_ = fs::temp_directory_path() / ("brennic-readers-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("BRENNIC_IMPORT_DIRS", dir_.c_str(), 1);
    ::unsetenv("BRENNIC_DB_HOSTS");
  }
  void TearDown() override {
    ::unsetenv("BRENNIC_IMPORT_DIRS");
    ::unsetenv("BRENNIC_DB_HOSTS");
    fs::remove_all(dir_);
  }
  std::string file(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // reader sees the whole body. Writing the same name again replaces the old content, which lets
    // a table reuse one file name.
    std::ofstream(p, std::ios::binary) << body;
    return p.string();
  }
  fs::path dir_;
};

// A short row yields only the keys it has values for, extra cells are dropped, and of two equal
// header names the later value wins. Blank lines are neither records nor bad rows. A stray quote,
// as in a"b or "c"d, spoils just its own row: that case gives two bad rows and still reads the 2
// after them. A byte order mark stays part of the first header name. An empty delimiter means a
// comma.
TEST_F(ReadersTest, CSVRowsAndBadRows) {
  const struct {
    std::string body, delimiter;
    std::vector<Json> records;
    int64_t bad;
  } cases[] = {
      {"a;b;c\n1;2\n", ";", {Json{{"a", "1"}, {"b", "2"}}}, 0},
      {"id,name\n1,  Ann\n\n2,\"Bo, \"\"B\"\"\"\n", "", {Json{{"id", "1"}, {"name", "Ann"}}, Json{{"id", "2"}, {"name", "Bo, \"B\""}}}, 0},
      {"id,note\r\n1,\"two\nlines\"\r\n2,x,extra\r\n", "", {Json{{"id", "1"}, {"note", "two\nlines"}}, Json{{"id", "2"}, {"note", "x"}}}, 0},
      {"k,k\n1,2\n", "", {Json{{"k", "2"}}}, 0},
      {"id\n1\na\"b\n\"c\"d\n2\n", "", {Json{{"id", "1"}}, Json{{"id", "2"}}}, 2},
      {"\xef\xbb\xbfid\n7\n", "", {Json{{"\xef\xbb\xbfid", "7"}}}, 0},
      {"id\n", "", {}, 0},
  };
  for (const auto& tc : cases) {
    auto got = ReadCSV({.Path = file("t.csv", tc.body), .Delimiter = tc.delimiter});
    ASSERT_TRUE(got) << tc.body << ": " << ErrorText(got.error());
    EXPECT_EQ(got->records, tc.records) << tc.body;
    EXPECT_EQ(got->bad_rows, tc.bad) << tc.body;
  }
}

// A file with no bytes fails because there is no header to read, while a header without rows, in
// the test above, succeeds with no records. A quote or newline as delimiter is refused while the
// header is read; a delimiter of two characters gets its own message.
TEST_F(ReadersTest, CSVFailures) {
  const std::string ok = file("ok.csv", "a\n1\n");
  const struct {
    ConnectionConfig cfg;
    std::string want;
  } cases[] = {
      {{.Path = " "}, "csv 源缺少 path"},
      {{.Path = file("empty.csv", "")}, "读取 csv 表头: EOF"},
      {{.Path = ok, .Delimiter = "\""}, "读取 csv 表头: invalid field delimiter"},
      {{.Path = ok, .Delimiter = "\n"}, "读取 csv 表头: invalid field delimiter"},
      {{.Path = ok, .Delimiter = ";;"}, "csv 分隔符须为单字符，当前 \";;\""},
      {{.Path = (dir_ / "none.csv").string()}, "文件不存在: " + (dir_ / "none.csv").string()},
      {{.Path = dir_.string()}, "路径 " + dir_.string() + " 是目录而非文件"},
  };
  for (const auto& tc : cases) {
    auto got = ReadCSV(tc.cfg);
    ASSERT_FALSE(got) << tc.want;
    EXPECT_EQ(got.error()->Error(), tc.want);
  }
}

// In [3, {"id": 1}, null] the 3 is a bad row, while null stays in as a record, so the counts are 2
// and 1. A document that is just null holds no records and is no error, unlike one that is just a
// string.
TEST_F(ReadersTest, JSONDocuments) {
  const struct {
    std::string body;
    size_t records;
    int64_t bad;
    std::string error;
  } cases[] = {
      {R"({"id": 1})", 1, 0, ""},
      {R"([3, {"id": 1}, null])", 2, 1, ""},
      {"null", 0, 0, ""},
      {R"("text")", 0, 0, "解析 json 数组: 文档是 string，既不是数组也不是对象"},
  };
  for (const auto& tc : cases) {
    auto got = ReadJSON({.Path = file("t.json", tc.body)});
    if (!tc.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error()->Error(), tc.error);
      continue;
    }
    ASSERT_TRUE(got) << tc.body << ": " << ErrorText(got.error());
    EXPECT_EQ(got->records.size(), tc.records) << tc.body;
    EXPECT_EQ(got->bad_rows, tc.bad) << tc.body;
  }
  // Numbers keep their digits.
  auto big = ReadJSON({.Path = file("big.json", R"({"id": 12345678901234567890123})")});
  ASSERT_TRUE(big);
  // The value has 23 digits, more than 64-bit integers or doubles can hold exactly, so it passes
  // only if the reader keeps the number's text.
  EXPECT_EQ(AnyToStr(big->records[0]["id"]), "12345678901234567890123");
}

// A path is judged by where it leads, not by how it is spelled: links to a file or a folder and
// ".." steps that end outside the listed folder are refused.
TEST_F(ReadersTest, ImportFoldersResolveLinks) {
  const fs::path allowed = dir_ / "allowed";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(allowed);
  fs::create_directories(outside);
  std::ofstream(outside / "secret.csv") << "a\n1\n";
  std::ofstream(allowed / "in.csv") << "a\n1\n";
  fs::create_symlink(outside / "secret.csv", allowed / "link.csv");
  fs::create_directory_symlink(outside, allowed / "sub");
  ::setenv("BRENNIC_IMPORT_DIRS", (" " + (dir_ / "other").string() + " : " + allowed.string() + " :").c_str(), 1);
  // The list set above has spaces around its entries, a folder that does not exist and an empty
  // last entry; none of these may hide the allowed folder or let in other paths. The "-twin" path
  // starts with the same text as the allowed folder but lies beside it, so a plain prefix
  // comparison would fail here.
  const struct {
    fs::path path;
    bool allowed;
  } cases[] = {
      {allowed / "in.csv", true},
      {allowed / "new.csv", true},  // not there yet: judged, then refused at read
      {allowed / ".." / "outside" / "secret.csv", false},
      {allowed / "link.csv", false},
      {allowed / "sub" / "secret.csv", false},
      {allowed.string() + "-twin/x.csv", false},
  };
  for (const auto& tc : cases) {
    auto st = CheckImportDir(tc.path.string());
    EXPECT_EQ(static_cast<bool>(st), tc.allowed) << tc.path;
    if (!tc.allowed && !st) {
      EXPECT_EQ(st.error()->Error(),
                "文件源路径 \"" + tc.path.string() + "\" 不在导入白名单目录内（BRENNIC_IMPORT_DIRS）");
    }
  }
  // The target exists and is valid CSV, so the refusal shows that the reader applies the folder
  // check itself and does not rely on its caller.
  auto read = ReadCSV({.Path = (allowed / "link.csv").string()});
  ASSERT_FALSE(read);
  EXPECT_NE(read.error()->Error().find("不在导入白名单目录内"), std::string::npos);
  // Without a list only the import folder under the program's data folder.
  ::unsetenv("BRENNIC_IMPORT_DIRS");
  for (const char* refused : {"/etc/passwd", "data/brennic_platform.db", "data/imports/../x.csv", "data/imports-x/a.csv"})
    EXPECT_FALSE(CheckImportDir(refused)) << refused;
  EXPECT_TRUE(CheckImportDir("data/imports/people.csv"));
  // The absolute form of a path under the working folder is judged like the relative one, and
  // neither file has to exist.
  EXPECT_TRUE(CheckImportDir((fs::current_path() / "data" / "imports" / "a" / "b.json").string()));
}

// Semicolons inside quotes, backticks and comments do not count, but one that ends the query does.
// The doubled quote in 'it''s' must not hide the semicolon after the string. SELECT or WITH must
// be a whole word with white space and more text behind it, which is why SELECT*FROM and a lone
// SELECT are refused.
TEST(GuardsTest, ReadOnlyQueries) {
  const struct {
    std::string query;
    std::string want;  // empty: accepted
  } cases[] = {
      {"SELECT * FROM t", ""},
      {"  select a\nfrom t", ""},
      {"WITH x AS (SELECT 1) SELECT * FROM x", ""},
      {"SELECT ';' AS s, \"a;b\", `c;d` FROM t -- ; trailing\n", ""},
      {"SELECT 1 /* ; */", ""},
      {"SELECT 1;", "database 源 query 不允许多语句（检测到分号）"},
      {"SELECT 1; DROP TABLE t", "database 源 query 不允许多语句（检测到分号）"},
      {"SELECT 'it''s'; x", "database 源 query 不允许多语句（检测到分号）"},
      {"SELECT 1 /* unterminated ;", ""},
      {"DELETE FROM t", "database 源 query 仅允许单条 SELECT/WITH 只读查询"},
      {"SELECT*FROM t", "database 源 query 仅允许单条 SELECT/WITH 只读查询"},
      {"SELECTED x", "database 源 query 仅允许单条 SELECT/WITH 只读查询"},
      {"SELECT ", "database 源 query 仅允许单条 SELECT/WITH 只读查询"},
  };
  for (const auto& tc : cases) {
    auto st = ValidateReadOnlyQuery(tc.query);
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << tc.query;
    } else {
      ASSERT_FALSE(st) << tc.query;
      EXPECT_EQ(st.error()->Error(), tc.want) << tc.query;
    }
  }
  // Strings and comments vanish while the blanks around them and the newline after a line comment
  // stay, hence three spaces between b and d. A single minus or slash opens no comment and is
  // kept.
  EXPECT_EQ(StripSQLForCheck("a -- x\nb 'q' /* c */ d - e / f"), "a \nb   d - e / f");
}

// Blanks around entries and empty entries are ignored. A bare host or host:* covers any port,
// host:5432 just that port, and letter case matters. A blank host passes, and so does a host when
// the variable is unset.
TEST(GuardsTest, DatabaseHosts) {
  ::setenv("BRENNIC_DB_HOSTS", " alpha , beta:5432,, gamma:* ", 1);
  const struct {
    std::string host;
    int64_t port;
    bool allowed;
  } cases[] = {
      {"alpha", 1, true}, {"beta", 5432, true}, {"beta", 5433, false}, {"gamma", 9, true},
      {"Alpha", 1, false}, {"  ", 5, true}, {"delta", 5432, false},
  };
  for (const auto& tc : cases) {
    auto st = CheckDBHost(tc.host, tc.port);
    EXPECT_EQ(static_cast<bool>(st), tc.allowed) << tc.host << ":" << tc.port;
  }
  auto refused = CheckDBHost("beta", 5433);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->Error(), "database 源目标 beta:5433 不在主机白名单内（BRENNIC_DB_HOSTS）");
  ::unsetenv("BRENNIC_DB_HOSTS");
  EXPECT_TRUE(CheckDBHost("anything", 1));
}

TEST(MapperTest, NodesAndEdges) {
  const MappingConfig node{.NodeType = "person", .IDField = "id", .LabelField = "name", .PropertyFields = {"org", "label", "none"}};
  auto n = MapToFusedEntity(3, 9, node, Json{{"id", 42}, {"name", "Ann"}, {"org", "Acme"}, {"label", "x"}});
  ASSERT_TRUE(n) << ErrorText(n.error());
  EXPECT_EQ(n->ExternalID, "42");
  EXPECT_EQ(n->SchemaType, "node");
  // The label comes from LabelField, so the record's own "label" value x does not replace Ann
  // although it is listed as a property. The listed field "none" is not in the record and is left
  // out.
  EXPECT_EQ(n->Properties.String(), R"({"label":"Ann","org":"Acme"})");
  EXPECT_EQ(n->Raw.String(), R"({"id":42,"label":"x","name":"Ann","org":"Acme"})");
  // A JSON number and the CSV text of it are one entity.
  auto text = MapToFusedEntity(3, 9, node, Json{{"id", "42"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Fingerprint, n->Fingerprint);
  auto real = MapToFusedEntity(3, 9, node, Json{{"id", 42.0}});
  ASSERT_TRUE(real);
  // 42.0 is written as 42 before hashing. This record and the text one hold just an id, so equal
  // fingerprints also show that name and org play no part.
  EXPECT_EQ(real->Fingerprint, n->Fingerprint);

  // The parts are joined with a separator: "ab"+"c" is not "a"+"bc".
  const MappingConfig c_type{.NodeType = "c", .IDField = "id"};
  const MappingConfig bc_type{.NodeType = "bc", .IDField = "id"};
  EXPECT_NE(MapToFusedEntity(1, 1, c_type, Json{{"id", "ab"}})->Fingerprint,
            MapToFusedEntity(1, 1, bc_type, Json{{"id", "a"}})->Fingerprint);
  // The literal is split because a hex escape takes as many hex digits as follow: written in one
  // piece, the c would become part of the escape.
  EXPECT_EQ(Fingerprint({"ab", "c"}), crypto::Sha256Hex("ab\x1f" "c"));

  const MappingConfig edge{.EdgeType = "pays", .SourceField = "from", .TargetField = "to", .TargetType = "org"};
  auto e = MapToFusedEntity(1, 1, edge, Json{{"from", "A"}, {"to", "B"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ExternalID, "A->B");
  EXPECT_EQ(e->SchemaType, "edge");
  EXPECT_EQ(e->Properties.String(), R"({"source":"A","target":"B","target_type":"org"})");
  // Direction counts: A to B and B to A are two edges with two fingerprints.
  EXPECT_NE(MapToFusedEntity(1, 1, edge, Json{{"from", "B"}, {"to", "A"}})->Fingerprint, e->Fingerprint);

  // An absent id and a null id give different messages. For edges, an absent end and an empty one
  // count alike.
  const struct {
    MappingConfig m;
    Json record;
    std::string want;
  } failures[] = {
      {node, nullptr, "空记录"},
      {node, Json{{"name", "x"}}, "节点映射缺 id_field=\"id\""},
      {node, Json{{"id", nullptr}}, "节点映射 id_field=\"id\" 为空"},
      {edge, Json{{"from", "A"}}, "边映射缺 source_field=\"from\" / target_field=\"to\" 有效值"},
      {edge, Json{{"from", "A"}, {"to", ""}}, "边映射缺 source_field=\"from\" / target_field=\"to\" 有效值"},
  };
  for (const auto& tc : failures) {
    auto got = MapToFusedEntity(1, 1, tc.m, tc.record);
    ASSERT_FALSE(got) << tc.record.dump();
    EXPECT_EQ(got.error()->Error(), tc.want);
  }
}

// Whole doubles lose the fraction and take no exponent, so 3.0 gives 3 and 1e21 gives 22 digits.
// Exact numbers drop trailing zeros but keep digits beyond 64 bits. Map keys come out sorted, so
// the text does not depend on the order of insertion.
TEST(MapperTest, TextFormOfValues) {
  const struct {
    Json v;
    std::string want;
  } cases[] = {
      {nullptr, ""},
      {"x", "x"},
      {true, "true"},
      {-7, "-7"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {3.0, "3"},
      {0.5, "0.5"},
      {1e21, "1000000000000000000000"},
      {json::ExactNumber("12.50"), "12.5"},
      {json::ExactNumber("98765432109876543210"), "98765432109876543210"},
      {Json::array({"a", 1, Json::array({true})}), "[a 1 [true]]"},
      {Json{{"b", 2}, {"a", "x"}}, "map[a:x b:2]"},
  };
  for (const auto& tc : cases) EXPECT_EQ(AnyToStr(tc.v), tc.want) << tc.v.dump();
}

}  // namespace
}  // namespace vantri::brennic::fusion
