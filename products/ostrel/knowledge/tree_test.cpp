/*
 * Checks the splitting, the token estimate, the tree building, the outline and the title path on
 * small inputs with exact expected values. Trees are compared as one line of text per node, which
 * pins ids, parents, levels and addresses at once. The outline test makes its nodes by hand,
 * because the tree builder does not produce broken or circular links.
 */
#include "products/ostrel/knowledge/tree.h"

#include <gtest/gtest.h>

namespace vantri::ostrel::knowledge {
namespace {

// The level is passed on unchanged, so tests can hand over values outside 1 to 6.
ParsedBlock H(int level, std::string t) { return {"heading", level, std::move(t)}; }
ParsedBlock P(std::string t) { return {"paragraph", 0, std::move(t)}; }

// "id parent type level title|content" per node, for compact comparison.
std::vector<std::string> shape(const DocTreeResult& t) {
  std::vector<std::string> out;
  for (const auto& n : t.Nodes) {
    // "-" stands for a missing parent. Content is cut to 12 bytes, so differences further on do
    // not show here.
    out.push_back(n.ID + " " + n.ParentID.value_or("-") + " " + n.NodeType + " " + std::to_string(n.Level) + " " +
                  n.Title + "|" + n.Content.substr(0, 12) + " " + n.URI);
  }
  return out;
}

TEST(ChunkText, Windows) {
  struct Case {
    std::string text;
    int64_t size, overlap;
    std::vector<int64_t> offsets;
  };
  const std::string twenty(20, 'x');
  const std::vector<Case> cases = {
      {twenty, 10, 3, {0, 7, 14}},  // the window from 14 reaches the end
      {twenty, 10, 12, {0, 5, 10}}, // overlap 12 becomes 5
      {twenty, 0, 0, {0}},          // size 0 means 500
      {"", 10, 0, {}},
      {"     ", 2, 0, {0}},         // only spaces: the whole input
  };
  for (const auto& tc : cases) {
    auto chunks = ChunkText(tc.text, tc.size, tc.overlap);
    std::vector<int64_t> offsets;
    for (const auto& c : chunks) offsets.push_back(c.Offset);
    // The overlap of 12 is halved to 5, so windows start at 0, 5 and 10, and the one from 10 ends
    // exactly at 20, which stops the loop.
    EXPECT_EQ(offsets, tc.offsets) << tc.text.size() << "/" << tc.size << "/" << tc.overlap;
  }
  EXPECT_EQ(ChunkText("     ", 2, 0)[0].Content, "     ");
  // Code points, not bytes.
  auto cjk = ChunkText("一二三四五", 2, 0);
  ASSERT_EQ(cjk.size(), 3u);
  EXPECT_EQ(cjk[1].Content, "三四");
  EXPECT_EQ(cjk[2].Offset, 4);
  auto overlapping = ChunkText("一二三四五", 3, 1);
  // Size 3 with overlap 1 steps by 2: the windows cover 0 to 3 and 2 to 5, and the second reaches
  // the end, so there is no third.
  ASSERT_EQ(overlapping.size(), 2u);
  EXPECT_EQ(overlapping[1].Content, "三四五");
  EXPECT_EQ(overlapping[1].Offset, 2);
  // A byte that is not UTF-8 counts as one code point.
  auto bad = ChunkText("a\xff" "b\xff" "c", 2, 0);
  // The literal is in pieces because "\xffb" would read the b as another hex digit. Its five code
  // points make windows at 0, 2 and 4.
  ASSERT_EQ(bad.size(), 3u);
  EXPECT_EQ(bad[1].Content, "b\xff");
  EXPECT_EQ(bad[2].Offset, 4);
}

TEST(EstimateTokens, Counts) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"", 0}, {"hello world", 3}, {"中文", 2}, {"中文 world", 4}, {"，", 1}, {"abcde", 2}, {"abcdefgh", 2},
      {"abcdefghi", 3}, {"\xff", 1}, {"   !!", 0}};
  // "abcde" has 5 letters, and (5 + 3) / 4 = 2 shows the rounding up; the lone invalid byte counts
  // 1.
  for (const auto& [t, want] : cases) EXPECT_EQ(EstimateTokens(t), want) << t;
}

TEST(BuildDocTree, Shapes) {
  EXPECT_EQ(shape(BuildDocTree(12, "Empty", {}, 0)),
            (std::vector<std::string>{"kdoc.12.1 - document 0 Empty| doc://ostrel/12"}));

  auto t = BuildDocTree(7, "Doc", {H(1, "A"), P("intro"), H(3, "A3"), P("deep"), H(2, "A2"), P("mid")}, 0);
  // A2 closes A3 but not A, so its parent is kdoc.7.2. Section addresses carry the node's number,
  // while chunk addresses count chunks alone.
  EXPECT_EQ(shape(t), (std::vector<std::string>{
                          "kdoc.7.1 - document 0 Doc|intro doc://ostrel/7",
                          "kdoc.7.2 kdoc.7.1 section 1 A|intro doc://ostrel/7?section=2",
                          "kdoc.7.3 kdoc.7.2 chunk 2 |intro doc://ostrel/7?chunk=1",
                          "kdoc.7.4 kdoc.7.2 section 3 A3|deep doc://ostrel/7?section=4",
                          "kdoc.7.5 kdoc.7.4 chunk 4 |deep doc://ostrel/7?chunk=2",
                          "kdoc.7.6 kdoc.7.2 section 2 A2|mid doc://ostrel/7?section=6",
                          "kdoc.7.7 kdoc.7.6 chunk 3 |mid doc://ostrel/7?chunk=3",
                      }));
  // Positions in Nodes start at 0, so they are one less than the number in each chunk's id.
  EXPECT_EQ(t.Chunks, (std::vector<size_t>{2, 4, 6}));

  // Levels brought into 1..6; a duplicate text makes no node and no gap.
  auto c = BuildDocTree(1, "D", {H(0, "zero"), P("same"), H(9, "nine"), P("same"), P("other")}, 0);
  // Levels 0 and 9 become 1 and 6. The second "same" is dropped, so "nine" takes its content from
  // "other", which gets the next number, 5.
  EXPECT_EQ(shape(c), (std::vector<std::string>{
                          "kdoc.1.1 - document 0 D|same doc://ostrel/1",
                          "kdoc.1.2 kdoc.1.1 section 1 zero|same doc://ostrel/1?section=2",
                          "kdoc.1.3 kdoc.1.2 chunk 2 |same doc://ostrel/1?chunk=1",
                          "kdoc.1.4 kdoc.1.2 section 6 nine|other doc://ostrel/1?section=4",
                          "kdoc.1.5 kdoc.1.4 chunk 7 |other doc://ostrel/1?chunk=2",
                      }));
  // A section without its own chunk keeps an empty content.
  auto s = BuildDocTree(2, "D", {H(1, "Outer"), H(2, "Inner"), P("text")}, 0);
  // The text belongs to Inner, the innermost open section, and is not copied up to Outer.
  EXPECT_EQ(s.Nodes[1].Content, "");
  EXPECT_EQ(s.Nodes[1].TokenCount, 0);
  EXPECT_EQ(s.Nodes[2].Content, "text");
}

TEST(BuildDocTree, LongBlocksAndTables) {
  std::string long_text;
  for (int i = 0; i < 1200; ++i) long_text += static_cast<char>('a' + i % 26);
  auto t = BuildDocTree(3, "D", {P(long_text), P(std::string(500, 'z')), {"table", 0, std::string(900, 't')}}, 0);
  std::vector<size_t> sizes;
  for (size_t i : t.Chunks) sizes.push_back(t.Nodes[i].Content.size());
  // The 1200 letters split into 500, 500 and 200. Exactly 500 still fits one chunk, and the table
  // of 900 is not split. The alphabet pattern makes the pieces differ; equal ones would be merged
  // as duplicates.
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200, 500, 900}));
  // The root summary is cut to 300 code points and an ellipsis.
  EXPECT_EQ(t.Nodes[0].Content, long_text.substr(0, 300) + "…");

  // The chunk size counts code points.
  std::string cjk;
  for (int i = 0; i < 500; ++i) cjk += "文";
  EXPECT_EQ(BuildDocTree(3, "D", {P(cjk)}, 0).Chunks.size(), 1u);
  auto longer = BuildDocTree(3, "D", {P(cjk + "字")}, 0);
  ASSERT_EQ(longer.Chunks.size(), 2u);
  EXPECT_EQ(longer.Nodes[longer.Chunks[1]].Content, "字");
  // Each of these characters takes 3 bytes, so 300 code points are 900 bytes.
  EXPECT_EQ(longer.Nodes[0].Content, cjk.substr(0, 900) + "…");
}

TEST(Outline, SortedAndTolerantOfBrokenLinks) {
  auto node = [](std::string id, std::optional<std::string> parent, int64_t ord) {
    DocNode n;
    n.ID = std::move(id);
    n.ParentID = std::move(parent);
    n.Ord = ord;
    return n;
  };
  // Children come before and after their parent, x and y name each other, "self" names itself and
  // "orphan" names an id that is not in the list.
  std::vector<DocNode> nodes = {node("c", "a", 3), node("a", std::nullopt, 1), node("b", "a", 2),
                                node("x", "y", 9), node("y", "x", 8),          node("self", "self", 5),
                                node("orphan", "gone", 4)};
  auto roots = BuildOutline(nodes);
  std::vector<std::string> ids;
  for (const auto& r : roots) ids.push_back(r.ID);
  // The roots follow Ord: 1, 4, 5, 8 and 9. Both members of the loop are there, each as a root.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "orphan", "self", "y", "x"}));
  ASSERT_EQ(roots[0].Children.size(), 2u);
  EXPECT_EQ(roots[0].Children[0].ID, "b");
  EXPECT_EQ(roots[0].Children[1].ID, "c");
  EXPECT_TRUE(BuildOutline({}).empty());
  auto j = ToJson(roots[0]);
  // A root without a parent has no such key at all, while its children keep theirs.
  EXPECT_FALSE(j.contains("parent_id"));
  EXPECT_EQ(j["children"][0]["parent_id"], "a");
}

TEST(NodePathTitles, FromTheRootDown) {
  auto t = BuildDocTree(5, "Manual", {H(1, "Setup"), H(2, "Network"), P("Use DHCP.")}, 0);
  std::map<std::string, const DocNode*> by_id;
  // The map points into t.Nodes, so t must stay alive and unchanged while it is used.
  for (const auto& n : t.Nodes) by_id[n.ID] = &n;
  // The chunk has no title of its own, so the path ends with its section.
  EXPECT_EQ(NodePathTitles(t.Nodes[t.Chunks[0]], by_id), (std::vector<std::string>{"Manual", "Setup", "Network"}));
}

}  // namespace
}  // namespace vantri::ostrel::knowledge
