/*
 * Turns the parsed blocks of a document into a flat list of nodes linked by parent ids, and turns
 * such a list back into a nested outline or a path of titles. Headings open sections, and other
 * text becomes chunks under the innermost open section, split by code points when it is too long.
 * Ids, parent links and order all rest on one running number per document, so the same blocks give
 * the same nodes. Stored links may be broken or circular, so the functions that follow them limit
 * their steps.
 */
#include "products/ostrel/knowledge/tree.h"

#include <algorithm>
#include <functional>
#include <set>

#include "platform/model/json.h"
#include "platform/text/text.h"

namespace vantri::ostrel::knowledge {
namespace {

// The byte position n code points after byte position i, or the end of s
// (an invalid byte counts as one code point).
size_t advance(std::string_view s, size_t i, int64_t n) {
  // A decode length of 0 marks an invalid byte; stepping over it as 1 keeps the loop moving and
  // stops it from stalling on bad input.
  for (; n > 0 && i < s.size(); --n) {
    uint32_t cp = 0;
    const size_t len = text::DecodeUtf8(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return i;
}

std::string cut300(std::string_view s) {
  // Text of exactly 300 code points also ends at s.size(), so the ellipsis appears only when
  // something was really dropped.
  const size_t end = advance(s, 0, 300);
  if (end == s.size()) return std::string(s);
  return std::string(s.substr(0, end)) + "…";
}

// Without a key this is the address of the document itself, which the root node uses; sections and
// chunks add a query such as "?section=4".
std::string docURI(const std::string& id, std::string_view key = "", int64_t value = 0) {
  std::string uri = "doc://ostrel/" + id;
  if (!key.empty()) uri += "?" + std::string(key) + "=" + std::to_string(value);
  return uri;
}

}  // namespace

// The pointer is never read and only its type picks the overload. The table description is built
// on the first call and shared by later ones.
const db::Table<DocNode>& DescribeTable(const DocNode*) {
  using R = DocNode;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.type = "varchar(64)", .primary_key = true, .json = "id"})
      .Column("doc_id", &R::DocID, {.type = "varchar(32)", .not_null = true, .json = "doc_id"})
      .Column("parent_id", &R::ParentID, {.type = "varchar(64)", .json = "parent_id", .omit_empty = true})
      .Column("node_type", &R::NodeType, {.type = "varchar(16)", .not_null = true, .json = "node_type"})
      .Column("level", &R::Level, {.not_null = true, .default_value = "0", .json = "level"})
      .Column("title", &R::Title, {.json = "title"})
      .Column("content", &R::Content, {.json = "content"})
      .Column("ord", &R::Ord, {.not_null = true, .default_value = "0", .json = "ord"})
      .Column("token_count", &R::TokenCount, {.not_null = true, .default_value = "0", .json = "token_count"})
      .Column("uri", &R::URI, {.type = "varchar(255)", .json = "uri"})
      .Column("vector_id", &R::VectorID, {.type = "varchar(255)", .json = "vector_id", .omit_empty = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Index("idx_kdoc_doc_parent", {"doc_id", "parent_id"});
  return t;
}

Json ToJson(const DocNode& n) { return model::ColumnsToJson(n); }

// Absent parent, content, uri and children leave their keys out instead of giving null or empty
// values, so a reader has to test for the key. The children are converted recursively.
Json ToJson(const OutlineNode& n) {
  Json j = Json::object();
  j["id"] = n.ID;
  if (n.ParentID) j["parent_id"] = *n.ParentID;
  j["node_type"] = n.NodeType;
  j["level"] = n.Level;
  j["title"] = n.Title;
  if (!n.Content.empty()) j["content"] = n.Content;
  j["ord"] = n.Ord;
  j["token_count"] = n.TokenCount;
  if (!n.URI.empty()) j["uri"] = n.URI;
  if (!n.Children.empty()) {
    Json children = Json::array();
    for (const auto& c : n.Children) children.push_back(ToJson(c));
    j["children"] = std::move(children);
  }
  return j;
}

// With 20 code points, size 10 and overlap 3 the step is 7, so windows start at 0, 7 and 14, and
// the last one is cut short at the end of the input.
std::vector<TextChunk> ChunkText(std::string_view input, int64_t size, int64_t overlap) {
  if (size <= 0) size = 500;
  if (overlap < 0) overlap = 0;
  // An overlap as large as the window would leave no step forward, so it is halved: size 10 with
  // overlap 12 becomes overlap 5.
  if (overlap >= size) overlap = size / 2;
  const int64_t step = std::max<int64_t>(size - overlap, 1);
  if (input.empty()) return {};
  std::vector<TextChunk> out;
  // Byte positions of the window's start and of the next window's start
  // (step <= size, so the window's end lies beyond it).
  size_t from = 0;
  for (int64_t start = 0; from < input.size(); start += step) {
    const size_t next = advance(input, from, step);
    const size_t to = advance(input, next, size - step);
    auto window = input.substr(from, to - from);
    if (!text::TrimUnicodeSpace(window).empty()) {
      out.push_back({std::string(window), start});
      // A window that reaches the end already holds the whole tail; going on would only add
      // windows repeating part of it.
      if (to == input.size()) break;
    }
    from = next;
  }
  // Blank windows are skipped, so input made only of spaces arrives here and is returned whole:
  // non-empty input gives at least one chunk.
  if (out.empty()) out.push_back({std::string(input), 0});
  return out;
}

// "中文 world" gives 2 for the wide characters plus (5 + 3) / 4 = 2 for the letters, so 4. ASCII
// punctuation and spaces add nothing.
int64_t EstimateTokens(std::string_view s) {
  if (s.empty()) return 0;
  int64_t wide = 0, alnum = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(s, i, cp);
    if (n == 0) {
      // The replacement character lies above 0x7F and is no space, so each invalid byte counts as
      // one wide character.
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    if (cp > 0x7F) {
      if (!text::IsUnicodeSpace(cp)) ++wide;
    } else if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) {
      ++alnum;
    }
  }
  return wide + (alnum + 3) / 4;
}

// Walks the blocks once, keeping a stack of open sections. Nodes are appended as they are met, so
// a parent stands before its children and Ord is the position in Nodes plus one.
DocTreeResult BuildDocTree(uint64_t doc_id, std::string_view title, const std::vector<ParsedBlock>& blocks,
                           int64_t chunk_size, size_t max_nodes) {
  const std::string id = std::to_string(doc_id);
  int64_t seq = 0, chunks = 0;
  DocTreeResult out;
  auto next = [&] { return ++seq; };
  auto nodeID = [&](int64_t n) { return "kdoc." + id + "." + std::to_string(n); };

  std::string summary;
  // The root's summary is the first block that is not a heading, even if that block is blank after
  // trimming.
  for (const auto& b : blocks) {
    if (b.Type == "heading") continue;
    summary = cut300(text::TrimUnicodeSpace(b.Text));
    break;
  }
  DocNode root;
  root.Ord = next();
  root.ID = nodeID(root.Ord);
  root.DocID = id;
  root.NodeType = "document";
  root.Title = std::string(title);
  root.Content = summary;
  root.TokenCount = EstimateTokens(summary);
  root.URI = docURI(id);
  out.Nodes.push_back(std::move(root));
  out.Root = 0;

  // Holds positions in out.Nodes, not pointers, because push_back may move the nodes. Position 0,
  // the root, is never popped, so back() is valid throughout.
  std::vector<size_t> stack{0};
  if (chunk_size <= 0) chunk_size = 500;
  std::set<std::string, std::less<>> seen;

  auto addChunk = [&](std::string text) {
    if (max_nodes > 0 && out.Nodes.size() > max_nodes) {
      out.Overflow = true;
      return;
    }
    // Texts are unique in the whole document, not per section. A repeat returns before either
    // counter moves, so it leaves no gap in Ord or in the chunk numbers.
    if (seen.contains(text)) return;
    seen.insert(text);
    const size_t parent = stack.back();
    DocNode n;
    ++chunks;
    n.Ord = next();
    n.ID = nodeID(n.Ord);
    n.DocID = id;
    n.ParentID = out.Nodes[parent].ID;
    n.NodeType = "chunk";
    n.Level = out.Nodes[parent].Level + 1;
    // Has to be computed before the text is moved into Content below.
    n.TokenCount = EstimateTokens(text);
    n.URI = docURI(id, "chunk", chunks);
    n.Content = std::move(text);
    // A section shows its first own chunk as content. Chunks of a subsection do not fill the outer
    // section, and the root keeps its summary.
    if (out.Nodes[parent].NodeType == "section" && out.Nodes[parent].Content.empty()) {
      out.Nodes[parent].Content = n.Content;
      out.Nodes[parent].TokenCount = n.TokenCount;
    }
    out.Chunks.push_back(out.Nodes.size());
    out.Nodes.push_back(std::move(n));
  };

  for (const auto& b : blocks) {
    // The test is "more than", so building goes on until one node above the limit exists: with
    // max_nodes 3 the fourth node is still added.
    if (max_nodes > 0 && out.Nodes.size() > max_nodes) {
      out.Overflow = true;
      break;
    }
    std::string t(text::TrimUnicodeSpace(b.Text));
    if (t.empty()) continue;
    if (b.Type == "heading") {
      // Closes sections of the same or a deeper level. After levels 1 and 3, a heading of level 2
      // closes the 3 and becomes a child of the 1.
      const int64_t level = std::clamp<int64_t>(b.Level, 1, 6);
      while (stack.size() > 1 && out.Nodes[stack.back()].Level >= level) stack.pop_back();
      DocNode s;
      s.Ord = next();
      s.ID = nodeID(s.Ord);
      s.DocID = id;
      s.ParentID = out.Nodes[stack.back()].ID;
      s.NodeType = "section";
      s.Level = level;
      s.Title = cut300(t);
      s.URI = docURI(id, "section", s.Ord);
      stack.push_back(out.Nodes.size());
      out.Nodes.push_back(std::move(s));
      continue;
    }
    // Tables stay whole whatever their length; other text is split only when it is longer than
    // chunk_size code points.
    if (b.Type == "table" || advance(t, 0, chunk_size) == t.size()) {
      addChunk(std::move(t));
      continue;
    }
    for (auto& piece : ChunkText(t, chunk_size, 0)) {
      std::string p(text::TrimUnicodeSpace(piece.Content));
      if (!p.empty()) addChunk(std::move(p));
    }
  }
  // Catches the case where the very last node crossed the limit and no later check ran.
  if (max_nodes > 0 && out.Nodes.size() > max_nodes) out.Overflow = true;
  return out;
}

// An insertion sort with a strict comparison, so nodes with equal Ord keep their order; then each
// child list is sorted the same way.
void SortOutlineByOrd(std::vector<OutlineNode>& nodes) {
  for (size_t i = 1; i < nodes.size(); ++i) {
    for (size_t j = i; j > 0 && nodes[j - 1].Ord > nodes[j].Ord; --j) std::swap(nodes[j - 1], nodes[j]);
  }
  for (auto& n : nodes) SortOutlineByOrd(n.Children);
}

std::vector<OutlineNode> BuildOutline(const std::vector<DocNode>& nodes) {
  if (nodes.empty()) return {};
  std::map<std::string, const DocNode*> by_id;
  for (const auto& n : nodes) by_id[n.ID] = &n;
  // Children lists by parent id first; the nested records are assembled
  // afterwards, since a child may come before its parent.
  std::map<std::string, std::vector<const DocNode*>> children;
  std::vector<const DocNode*> roots;
  for (const auto& n : nodes) {
    // A node with no parent, with itself as parent or with an unknown parent becomes a root, so it
    // still appears in the outline.
    if (!n.ParentID || *n.ParentID == n.ID || !by_id.contains(*n.ParentID)) {
      roots.push_back(&n);
      continue;
    }
    bool cycle = false;
    const DocNode* cur = by_id[*n.ParentID];
    // Climbs from the parent looking for the node itself. The limit also ends the climb for a node
    // that hangs below a loop without being part of it, which would otherwise circle forever.
    for (int steps = 0; steps < 64; ++steps) {
      if (cur->ID == n.ID) {
        cycle = true;
        break;
      }
      if (!cur->ParentID) break;
      auto it = by_id.find(*cur->ParentID);
      if (it == by_id.end()) break;
      cur = it->second;
    }
    if (cycle) {
      // Each member of a detected loop becomes a root of its own: if x and y name each other, both
      // end up at the top level.
      roots.push_back(&n);
    } else {
      children[*n.ParentID].push_back(&n);
    }
  }
  // Assembled without recursion over the parent links' depth beyond what
  // the nodes hold; a node is placed once, so the walk ends.
  std::set<std::string> placed;
  std::function<OutlineNode(const DocNode*)> make = [&](const DocNode* d) {
    placed.insert(d->ID);
    OutlineNode o{d->ID, d->ParentID, d->NodeType, d->Level, d->Title, d->Content, d->Ord, d->TokenCount, d->URI, {}};
    if (auto it = children.find(d->ID); it != children.end()) {
      for (const auto* c : it->second) {
        if (!placed.contains(c->ID)) o.Children.push_back(make(c));
      }
    }
    return o;
  };
  std::vector<OutlineNode> out;
  for (const auto* r : roots) out.push_back(make(r));
  SortOutlineByOrd(out);
  return out;
}

// The path stops at a parent missing from by_id. Empty titles are skipped, so a chunk yields just
// the titles above it.
std::vector<std::string> NodePathTitles(const DocNode& node, const std::map<std::string, const DocNode*>& by_id) {
  std::vector<std::string> titles;
  const DocNode* cur = &node;
  for (int i = 0; i < 64 && cur; ++i) {
    if (!cur->Title.empty()) titles.push_back(cur->Title);
    if (!cur->ParentID) break;
    auto it = by_id.find(*cur->ParentID);
    cur = it == by_id.end() ? nullptr : it->second;
  }
  return {titles.rbegin(), titles.rend()};
}

}  // namespace vantri::ostrel::knowledge
