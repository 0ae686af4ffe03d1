// A knowledge document as a tree: the document root, one section per
// heading and the chunks (at most 500 code points) that are embedded and
// searched; the outline given to clients and the path of titles of a node.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/record.h"
#include "platform/json/json.h"
#include "products/ostrel/knowledge/parser.h"

namespace vantri::ostrel::knowledge {

struct TextChunk {
  std::string Content;
  int64_t Offset = 0;  // in code points
};

// One node of table kdoc_nodes.
struct DocNode {
  static std::string TableName() { return "kdoc_nodes"; }

  std::string ID;  // "kdoc.<doc>.<ord>"
  std::string DocID;
  std::optional<std::string> ParentID;
  std::string NodeType;  // "document", "section" or "chunk"
  int64_t Level = 0;
  std::string Title;
  std::string Content;
  int64_t Ord = 0;
  int64_t TokenCount = 0;
  std::string URI;
  std::string VectorID;
  Time CreatedAt{};
};
const db::Table<DocNode>& DescribeTable(const DocNode*);
Json ToJson(const DocNode& n);

struct DocTreeResult {
  std::vector<DocNode> Nodes;  // in order of creation, the root first
  std::vector<size_t> Chunks;  // positions of the chunk nodes in Nodes
  size_t Root = 0;
  // More than the max_nodes of BuildDocTree: the building stopped there.
  bool Overflow = false;
};

struct OutlineNode {
  std::string ID;
  std::optional<std::string> ParentID;
  std::string NodeType;
  int64_t Level = 0;
  std::string Title;
  std::string Content;
  int64_t Ord = 0;
  int64_t TokenCount = 0;
  std::string URI;
  std::vector<OutlineNode> Children;
};
Json ToJson(const OutlineNode& n);

// Windows of `size` code points (0 or less: 500) advancing by size - overlap.
std::vector<TextChunk> ChunkText(std::string_view text, int64_t size, int64_t overlap);
// The tree of a document's blocks; chunk size 0 or less means 500. With
// max_nodes above 0 the building stops soon after that many nodes (a block
// may add several chunks) and marks the result Overflow.
DocTreeResult BuildDocTree(uint64_t doc_id, std::string_view title, const std::vector<ParsedBlock>& blocks,
                           int64_t chunk_size, size_t max_nodes = 0);
// The roots of the outline of one document's nodes, each level sorted by ord.
std::vector<OutlineNode> BuildOutline(const std::vector<DocNode>& nodes);
void SortOutlineByOrd(std::vector<OutlineNode>& nodes);
// The titles from the root down to the node (at most 64 steps up).
std::vector<std::string> NodePathTitles(const DocNode& node, const std::map<std::string, const DocNode*>& by_id);
// Non-ASCII non-space code points count 1, ASCII letters and digits a
// quarter (rounded up).
int64_t EstimateTokens(std::string_view text);

}  // namespace vantri::ostrel::knowledge
