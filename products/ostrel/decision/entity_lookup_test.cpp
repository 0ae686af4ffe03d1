// The entity lookup over a real oie_entities table (SQLite reads the LIKE
// patterns; PostgreSQL and MariaDB where their servers run).
#include <gtest/gtest.h>

#include "products/ostrel/decision/service.h"
#include "testing/testdb.h"

namespace vantri::ostrel::decision {
namespace {

// Creates its own small oie_entities table, since the package under test only reads it. The tests
// of this fixture run once for each database dialect.
class EntityLookupTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    vantri::testing::DialectTest::SetUp();
    // The base SetUp can skip the test, and a skip does not leave this function by itself. Without
    // this return the table would be created although the test is not to run.
    if (IsSkipped()) return;
    ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE oie_entities (id varchar(64) PRIMARY KEY, doc_id varchar(32) NOT NULL, "
                             "chunk_index integer NOT NULL DEFAULT 0, name varchar(255) NOT NULL, type varchar(32) NOT "
                             "NULL, aliases text, attributes text, mention text, uri varchar(255), confidence double "
                             "precision NOT NULL DEFAULT 0.6, status varchar(16) NOT NULL DEFAULT 'auto')"));
  }
  // Type is fixed to 'org' and confidence to 0.8, and the URI is built from the document and
  // chunk. The exact values checked in LimitAndProseLine rest on these.
  void Add(const std::string& id, const std::string& name, const std::string& status, const std::string& aliases = "[]",
           const std::string& mention = "", const std::string& attributes = "{}", const std::string& doc = "12",
           int64_t chunk = 3) {
    ASSERT_TRUE(db.Exec(ctx,
                          "INSERT INTO oie_entities (id, doc_id, chunk_index, name, type, aliases, attributes, mention, "
                          "uri, confidence, status) VALUES (?, ?, ?, ?, 'org', ?, ?, ?, ?, 0.8, ?)",
                          {id, doc, chunk, name, aliases, attributes, mention, "doc://ostrel/" + doc + "?chunk=" + std::to_string(chunk), status}));
  }
  // Sorted because the query names no row order, so a comparison must not depend on the database.
  // A failed lookup is reported and then gives an empty list.
  std::vector<std::string> Ids(const std::string& q, int limit = 10) {
    auto hits = NewTableEntityLookup(db, {})->LookupEntities(ctx, q, limit);
    EXPECT_TRUE(hits) << ErrorText(hits.error());
    std::vector<std::string> out;
    if (hits)
      for (const auto& h : *hits) out.push_back(h.ID);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(EntityLookupTest, MatchesNamesAliasesAndMentionsButNotRejected) {
  Add("a", "华东区", "auto");
  Add("b", "华北", "confirmed", R"(["北方大区"])");
  Add("c", "华东区域", "rejected");
  Add("d", "华南", "auto", "[]", "华南大区的门店");
  Add("e", "甲乙丙", "auto");
  // Two tokens joined by OR: the first finds "a", the second finds nothing. "华东区域" contains the
  // first token too but is rejected.
  EXPECT_EQ(Ids("华东区 销售"), (std::vector<std::string>{"a"}));
  // The full-width question mark is blanked first, and the rest is found only in the aliases of
  // "b".
  EXPECT_EQ(Ids("北方大区？"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(Ids("大区的门店"), (std::vector<std::string>{"d"}));
  // "%" and "_" are blanks before the search, never wildcards.
  EXPECT_EQ(Ids("甲_丙"), (std::vector<std::string>{}));
  // The mark splits the text into two single characters, both too short to be tokens, so no query
  // runs. As a wildcard it would have matched "甲乙丙".
  EXPECT_EQ(Ids("甲%丙"), (std::vector<std::string>{}));
  EXPECT_EQ(Ids("甲乙丙"), (std::vector<std::string>{"e"}));
  // A backslash or the escape mark is an ordinary character on every database.
  Add("g", "甲\\乙丙", "auto");
  Add("h", "路径 C\\dir!x", "auto");
  EXPECT_EQ(Ids("甲\\乙"), (std::vector<std::string>{"g"}));
  // The pattern has a backslash right before its closing wildcard. Left unescaped, it could make
  // that wildcard an ordinary character and lose the hit.
  EXPECT_EQ(Ids("甲\\"), (std::vector<std::string>{"g"}));
  EXPECT_EQ(Ids("dir!x"), (std::vector<std::string>{"h"}));
  // One-character words and punctuation alone make no token.
  EXPECT_EQ(Ids("华 。 ， a"), (std::vector<std::string>{}));
}

TEST_P(EntityLookupTest, LimitAndProseLine) {
  for (int i = 0; i < 6; ++i) Add("x" + std::to_string(i), "指标" + std::to_string(i), "auto");
  // The query may read 3 * 2 = 6 rows, all of which match, so this checks that the loop itself
  // stops at three.
  EXPECT_EQ(Ids("指标", 3).size(), 3u);
  Add("p", "甲公司", "auto", R"(["A","B"])", "甲公司", R"({"行业":"制造"})");
  // A limit of 0 takes the default. The mention equals the name here, so the expected line has no
  // part for it.
  auto hits = NewTableEntityLookup(db, {})->LookupEntities(ctx, "甲公司", 0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  const auto& h = (*hits)[0];
  EXPECT_EQ(h.Text, "实体「甲公司」（类型: org），属性: {\"行业\":\"制造\"}，别名: A/B（来源文档 12 第 3 块）");
  EXPECT_EQ(h.Aliases, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(h.Score, 0.8);
  EXPECT_EQ(h.URI, "doc://ostrel/12?chunk=3");
  // Combines three edge cases: aliases that are not JSON, attributes of "null", and a mention of
  // 900 characters that forces the cut. The result is 801 characters long, the 800 kept and the
  // ellipsis.
  Add("q", "乙公司", "auto", "not json", std::string(900, 'm'), "null");
  hits = NewTableEntityLookup(db, {})->LookupEntities(ctx, "乙公司", 0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_TRUE((*hits)[0].Aliases.empty());
  EXPECT_EQ(charCount((*hits)[0].Text), 801u);
  EXPECT_TRUE((*hits)[0].Text.ends_with("…"));
}

VT_INSTANTIATE_DIALECTS(EntityLookupTest);

// The database is left without the table on purpose. The lookup must succeed with no hits, and the
// wordings of the other databases are checked directly as messages.
TEST(EntityLookupMissingTable, NoHitsNoError) {
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  auto hits = NewTableEntityLookup(tdb->db(), {})->LookupEntities(ctx::Background(), "华东区", 10);
  ASSERT_TRUE(hits) << ErrorText(hits.error());
  EXPECT_TRUE(hits->empty());
  EXPECT_TRUE(isMissingTableErr(NewError("ERROR: relation \"oie_entities\" does not exist")));
  EXPECT_TRUE(isMissingTableErr(NewError("Table 'x.oie_entities' doesn't exist")));
  EXPECT_FALSE(isMissingTableErr(NewError("syntax error")));
}

TEST(EntityTokensTest, EightTokensOfTwoCharactersOrMore) {
  EXPECT_EQ(entityTokens("aa bb cc dd ee ff gg hh ii jj"),
            (std::vector<std::string>{"aa", "bb", "cc", "dd", "ee", "ff", "gg", "hh"}));
  // "a" and "x" fall out as single characters, and the marks around the other words leave no trace
  // in the tokens.
  EXPECT_EQ(entityTokens("a 华东、华北：\"总部\"(x)"), (std::vector<std::string>{"华东", "华北", "总部"}));
  EXPECT_EQ(parseStringArray(" null "), std::vector<std::string>{});
  EXPECT_EQ(parseStringArray("[1]"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantri::ostrel::decision
