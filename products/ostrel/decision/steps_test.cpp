// The pure parts of the steps: texts, cuts, identifiers, fusion, citations.
#include <gtest/gtest.h>

#include "platform/crypto/digest.h"
#include "products/ostrel/decision/decision_testing.h"
#include "products/ostrel/decision/service.h"
#include "testing/must.h"

namespace vantri::ostrel::decision {
namespace {

// The expected identifiers are computed here on their own: the first 16 of the 32 hex digits of an
// MD5, the same cut verify.cpp makes.
std::string hex16(const std::string& s) { return crypto::Md5Hex(s).substr(0, 16); }

TEST(TextsTest, CutsAndJSONExtraction) {
  // The limit counts characters, not bytes: five characters cut at 3 keep nine bytes of text. The
  // ellipsis comes on top of the limit, and a text of exactly the limit gets none.
  EXPECT_EQ(truncateStr("销售额同比", 3), "销售额…");
  EXPECT_EQ(truncateStr("销售额", 3), "销售额");
  EXPECT_EQ(truncateStr(std::string(500, 'e'), 300), std::string(300, 'e') + "…");
  EXPECT_EQ(extractJSON("  ```json\n{\"a\":1}\n```  "), "{\"a\":1}");
  EXPECT_EQ(extractJSON("```\n{\"a\":1}```"), "{\"a\":1}");
  // Without a fence the object is taken out of the surrounding prose. The nested object makes sure
  // that extraction does not stop at the first closing brace.
  EXPECT_EQ(extractJSON("前言 {\"a\":{\"b\":2}} 后记"), "{\"a\":{\"b\":2}}");
  // A closing brace ahead of the opening one encloses nothing, so the text comes back merely
  // trimmed.
  EXPECT_EQ(extractJSON(" } nothing { "), "} nothing {");
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(parseLLMJSON("```json\n```"))), "empty LLM output");
  // A list is valid JSON, yet the reply must be an object at the top level.
  EXPECT_FALSE(parseLLMJSON("[1]"));
}

TEST(TextsTest, PayloadCutAtACharacterBoundary) {
  // The expected text pins three things: keys in sorted order, an index that starts at 1, and no
  // URI or score in what the model sees.
  std::vector<Evidence> items{{.Source = "rag", .Channel = "knowledge", .Title = "t", .Content = "短"}};
  EXPECT_EQ(marshalTruncated(evidencePayload(items)),
            R"([{"channel":"knowledge","content":"短","index":1,"source":"rag","title":"t"}])");
  items[0].Content = std::string(30000, 'x') + "证据";
  const std::string cut = marshalTruncated(evidencePayload(items));
  EXPECT_TRUE(cut.ends_with(" ...（已截断）"));
  // The default limit is 20480 bytes and the marker is added after it. The size is exact because
  // the bytes kept are all ASCII, so the cut falls on the limit itself.
  EXPECT_EQ(cut.size(), 20480 + std::string(" ...（已截断）").size());
  // A three-byte character straddling the limit is left out whole.
  const std::string prefix = R"([{"channel":"knowledge","content":")";
  // The filler ends at byte 20479, one short of the limit, so the next character would take bytes
  // 20480 to 20482. Keeping part of it would leave broken UTF-8 in the prompt.
  items[0].Content = std::string(20480 - prefix.size() - 1, 'x') + "证";
  const std::string straddle = marshalTruncated(evidencePayload(items));
  EXPECT_EQ(straddle, prefix + std::string(20480 - prefix.size() - 1, 'x') + " ...（已截断）");
}

TEST(TextsTest, EvidenceBlocksForTheModelAndWithoutIt) {
  // The two items take opposite branches: the first has a title and a channel unlike its source,
  // the second has no title and a channel equal to its source, which is then not printed again.
  std::vector<Evidence> items{{.Source = "rag", .Channel = "knowledge", .Title = "T", .Content = "内容"},
                              {.Source = "nlq", .Channel = "nlq", .URI = "u://x", .Content = std::string(250, 'c')}};
  EXPECT_EQ(evidencePromptText(items),
            "[证据1] (来源: rag/knowledge, 标题: T)\n内容\n\n[证据2] (来源: nlq)\n" + std::string(250, 'c') + "\n\n");
  // The untitled item borrows the first 40 characters of its content as a title, while its snippet
  // is cut separately at 200.
  EXPECT_EQ(fallbackEvidenceMarkdown(items),
            "> 说明：LLM 服务暂不可用，以下为检索证据摘要（未经推理与核验），仅供参考。\n\n## 证据摘要\n\n"
            "1. **T**（来源: rag）\n   内容\n2. **" +
                std::string(40, 'c') + "…**（来源: nlq, u://x）\n   " + std::string(200, 'c') + "…\n");
}

TEST(CitationsTest, ReferencesInOrderOfFirstAppearance) {
  // Three digits and a bracket that starts with a word are no references, and the second [3] is
  // dropped. Zero and 99 are still returned, since the range is checked later by buildCitations.
  EXPECT_EQ(extractRefs("a [3] b [1] c [3] [0] [99] [123] [证据2] [07]"), (std::vector<int>{3, 1, 0, 99, 7}));
  std::vector<Evidence> items;
  // Scores rise with the position, so the order by score is the reverse of the list and can't be
  // mistaken for it.
  for (int i = 0; i < 15; ++i) items.push_back({.Source = "rag", .Content = "c" + std::to_string(i), .Score = i / 100.0});
  DecisionService svc({}, nullptr, nullptr, nullptr, nullptr, {});
  // [3] and [1] pick c2 and c0, while 0 and 99 lie outside 1..15. The other eight places go to the
  // best scores left, c14 down to c7.
  auto cites = svc.buildCitations(ctx::Background(), "x [3] y [1] z [3] [0] [99] [123]", items, "");
  ASSERT_EQ(cites.size(), 10u);
  EXPECT_EQ(cites[0].Snippet, "c2");
  EXPECT_EQ(cites[1].Snippet, "c0");
  EXPECT_EQ(cites[2].Snippet, "c14");
  EXPECT_EQ(cites[3].Snippet, "c13");
  // Seq numbers the rows from 1 without gaps; it is not the number written in the answer, as [3]
  // became row 1.
  for (size_t i = 0; i < cites.size(); ++i) EXPECT_EQ(cites[i].Seq, static_cast<int64_t>(i + 1));
  // The same evidence twice is cited once.
  std::vector<Evidence> twice{{.Source = "rag", .URI = "doc://a", .Content = "1"},
                              {.Source = "entity", .URI = "doc://a", .Content = "2"}};
  // One URI makes one citation, even though source and text differ.
  EXPECT_EQ(svc.buildCitations(ctx::Background(), "", twice, "").size(), 1u);
  EXPECT_TRUE(svc.buildCitations(ctx::Background(), "[1]", {}, "").empty());
}

TEST(CitationsTest, IdentifierTableAndTitles) {
  // Each row leaves out one more field than the choice before it needs, so the table walks down
  // the fallbacks: own URI, then Ref, then the data source or a hash of title or content, then a
  // fixed word.
  struct Case {
    Evidence e;
    std::string uri;
  } cases[] = {
      {{.Source = "rag", .URI = "doc://kept"}, "doc://kept"},
      {{.Source = "nlq", .Content = "SQL: x", .Ref = "sales"}, "datasource://ostrel/sales?query=" + hex16("SQL: x")},
      {{.Source = "nlq", .Content = "y"}, "datasource://ostrel/fallback?query=" + hex16("y")},
      {{.Source = "entity", .Title = "华东", .Ref = "e-7"}, "object://oie/e-7"},
      {{.Source = "entity", .Title = "华东"}, "object://oie/" + hex16("华东")},
      {{.Source = "entity"}, "object://oie/" + hex16("entity")},
      {{.Source = "rag", .Channel = "metadata", .Title = "orders", .Ref = "sales"},
       "datasource://ostrel/sales?table=orders"},
      {{.Source = "rag", .Channel = "metadata", .Title = "a b"}, "datasource://ostrel/fallback?table=a+b"},
      {{.Source = "rag", .Channel = "knowledge", .Content = "段落"}, "doc://ostrel/" + hex16("段落")},
      {{.Source = "rag"}, "doc://ostrel/" + hex16("empty")},
  };
  for (const auto& c : cases) {
    auto uri = citationURI("fallback", c.e);
    ASSERT_TRUE(uri);
    EXPECT_EQ(*uri, c.uri);
  }
  // With neither Ref nor data source, a query falls back to "unknown" but a table to "catalog".
  EXPECT_EQ(*citationURI("", {.Source = "nlq", .Content = "y"}), "datasource://ostrel/unknown?query=" + hex16("y"));
  EXPECT_EQ(*citationURI("", {.Source = "rag", .Channel = "metadata", .Title = "t"}), "datasource://ostrel/catalog?table=t");
  EXPECT_EQ(citationTitle({.Title = "T"}), "T");
  EXPECT_EQ(citationTitle({.Content = "  第一行 \n第二行"}), "第一行");
  // Only the first line is considered: when it is blank, the text on the second line is not used.
  EXPECT_EQ(citationTitle({.Content = " \nx"}), "(无标题证据)");
  EXPECT_EQ(citationTitle({.Content = std::string(100, 'a')}), std::string(80, 'a') + "…");
}

TEST(RetrievalTest, SearchTextTitlesAndQueryText) {
  // Terms are compared without case or outer spaces and the first spelling stays, so "WHY" gives
  // way to "Why".
  EXPECT_EQ(buildSearchQuery("Sales Drop", {" sales drop ", "", "Why", "WHY", "  "}), "Sales Drop Why");
  EXPECT_EQ(ragDocTitle(testing::Doc("knowledge", "x", 0, "orders")), "orders");
  EXPECT_EQ(ragDocTitle(testing::Doc("knowledge", "【销售口径】按日", 0)), "销售口径");
  // A bracketed title counts only at the very start of the text; otherwise the channel name
  // serves.
  EXPECT_EQ(ragDocTitle(testing::Doc("history", "无标题【x】", 0)), "history");
  NLQResult r{.SQL = "  SELECT a, b FROM t ", .Columns = {"a", "b"}};
  // Twenty rows exceed the eight that are shown, and the null in the second cell must print as
  // <nil>.
  for (int i = 0; i < 20; ++i) r.Rows.push_back({Json(i), Json(nullptr)});
  r.Rows[0] = {Json("上海"), Json(2.5)};
  std::string want = "SQL: SELECT a, b FROM t\n列: a, b\n行1: 上海 | 2.5\n";
  for (int i = 1; i < 8; ++i) want += "行" + std::to_string(i + 1) + ": " + std::to_string(i) + " | <nil>\n";
  want += "（共 20 行，仅展示前 8 行）";
  EXPECT_EQ(formatNLQResult(r), want);
  // This hash covers the question and the SQL, joined by a bar, unlike the one citationURI makes
  // from the content.
  EXPECT_EQ(*nlqURI("问题", "SELECT 1", "wh"), "datasource://ostrel/wh?query=" + hex16("问题|SELECT 1"));
  // What the identifiers refuse is an error value, never an abort.
  EXPECT_FALSE(nlqURI("问题", "SELECT 1", ""));
}

TEST(RetrievalTest, FusionByKeyScoreAndSource) {
  auto item = [](const char* source, double score, const char* content, const char* uri = "") {
    return Evidence{.Source = source, .URI = uri, .Content = content, .Score = score};
  };
  // Same text: the better survives at the first one's place until the sort.
  auto fused = fuseEvidence({item("rag", 0.5, "same"), item("entity", 0.9, "other"), item("entity", 0.5, "same"),
                             item("nlq", 0.5, "same")},
                            12);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0].Content, "other");
  // The three copies tie at 0.5, so source priority decides which one is kept, and nlq outranks
  // both entity and rag.
  EXPECT_EQ(fused[1].Source, "nlq");
  // Same URI: one item even with different texts; the first on a tie.
  fused = fuseEvidence({item("entity", 0.7, "a", "u"), item("entity", 0.7, "b", "u"), item("entity", 0.8, "c", "u")}, 12);
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0].Content, "c");
  // With score and source both equal, nothing outranks the first copy, so it stays.
  fused = fuseEvidence({item("entity", 0.7, "a", "u"), item("entity", 0.7, "b", "u")}, 12);
  EXPECT_EQ(fused[0].Content, "a");
  // Equal scores order by source priority, then the collected order.
  fused = fuseEvidence({item("rag", 0.5, "r1"), item("entity", 0.5, "e"), item("rag", 0.5, "r2"), item("nlq", 0.5, "n")}, 12);
  std::vector<std::string> order;
  for (const auto& e : fused) order.push_back(e.Content);
  EXPECT_EQ(order, (std::vector<std::string>{"n", "e", "r1", "r2"}));
  std::vector<Evidence> many;
  // The scores are 0 to 12 and the limit is 12. Cutting before the sort would lose "12", the best
  // item; cutting after it loses "0".
  for (int i = 0; i < 13; ++i) many.push_back(item("rag", i, std::to_string(i).c_str()));
  fused = fuseEvidence(many, 12);
  ASSERT_EQ(fused.size(), 12u);
  EXPECT_EQ(fused.front().Content, "12");
  EXPECT_EQ(fused.back().Content, "1");
  EXPECT_TRUE(fuseEvidence({}, 12).empty());
}

TEST(RetrievalTest, ChannelDetails) {
  auto rag = std::make_shared<testing::FakeRetriever>();
  // A failing channel must not fail the retrieval: its error goes into the detail, cut to 300
  // characters, and the other channels still run.
  rag->result = Fail(NewError(std::string(500, 'r')));
  auto nlq = std::make_shared<testing::FakeNLQ>();
  nlq->result = Fail(NewError("受控 NLQ 诚实拒答: 不行"));
  DecisionService svc({}, rag, nullptr, nlq, nullptr, {});
  auto [items, detail] = svc.retrieveAll(ctx::Background(), "q", {}, "wh", "request");
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(json::WriteSorted(detail),
            R"({"candidates":0,"entity":"skipped","fused":0,"nlq":"failed","nlq_datasource":"wh",)"
            R"("nlq_datasource_source":"request","nlq_error":"受控 NLQ 诚实拒答: 不行","rag":"failed","rag_error":")" +
                std::string(300, 'r') + "…\"}");
  // Without a data source the query channel is skipped though a client is present, and the key is
  // absent rather than empty.
  auto [none, no_ds] = svc.retrieveAll(ctx::Background(), "q", {}, "", "none");
  EXPECT_EQ(no_ds["nlq"], "skipped_no_datasource");
  EXPECT_EQ(no_ds["nlq_datasource_source"], "none");
  EXPECT_FALSE(no_ds.contains("nlq_datasource"));
  // A query item: its identifier, title and score.
  nlq->result = NLQResult{.SQL = "SELECT 1", .Columns = {"n"}, .Rows = {{Json(1)}}};
  auto [one, d] = svc.retrieveAll(ctx::Background(), std::string(70, 'q'), {}, "wh", "default");
  ASSERT_EQ(one.size(), 1u);
  // The identifier hashes the whole 70-character question, while the title shows only 60
  // characters of it.
  EXPECT_EQ(one[0].URI, "datasource://ostrel/wh?query=" + hex16(std::string(70, 'q') + "|SELECT 1"));
  EXPECT_EQ(one[0].Title, "查询结果: " + std::string(60, 'q') + "…");
  EXPECT_EQ(one[0].Score, 0.9);
  // On success the entry is a count, where a failed or skipped channel has a text.
  EXPECT_EQ(d["nlq"], 1);
}

}  // namespace
}  // namespace vantri::ostrel::decision
