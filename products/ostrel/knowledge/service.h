// The knowledge base: directories, documents with a bounded history of
// versions, their trees and vectors, and search. Everything a call does is
// finished before it returns.
//
//   auto svc = NewService(db, store, embeddings, logger);
//   VT_TRY(auto created, svc->CreateDocument(ctx, {.Title = "FAQ", .Format = "md", .Content = text}));
//   VT_TRY(auto hits, svc->Search(ctx, "refund", 10));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/llm/embedding.h"
#include "platform/log/log.h"
#include "platform/model/ai_knowledge.h"
#include "platform/vector/vector.h"
#include "products/ostrel/knowledge/pdf_child.h"
#include "products/ostrel/knowledge/tree.h"

namespace vantri::ostrel::knowledge {

inline constexpr const char* kCollection = "knowledge_base";
inline constexpr size_t kMaxVersions = 20;
// The title column holds this many characters (an indexed varchar on MySQL).
inline constexpr size_t kMaxTitleChars = 255;
// Directories nest at most this deep (a root directory is at depth 1).
inline constexpr size_t kMaxDirectoryDepth = 32;
// Nodes of one document's tree (root, sections and chunks); an upload or
// update whose tree is larger is refused.
inline constexpr size_t kMaxDocumentNodes = 20000;
// Nodes of a document answer per page: the default and the most.
inline constexpr int64_t kDefaultNodePageSize = 100;
inline constexpr int64_t kMaxNodePageSize = 500;
// Nodes of an outline answer: the first ones in document order.
inline constexpr int64_t kMaxOutlineNodes = 2000;

struct CreateDirectoryRequest {
  std::string Name{};
  std::optional<uint64_t> ParentID{};
  std::string Description{};
};

struct CreateDocumentRequest {
  std::string Title{};
  std::optional<uint64_t> DirectoryID{};
  std::string Format{};
  std::string Content{};
  std::vector<std::string> Tags{};
  // The authenticated writer, set by the handler (never from the body).
  std::string CreatedBy{};
  bool ByAdministrator = false;
};

struct ServiceOptions {
  // Bytes of stored version texts per author; 0: no bound.
  int64_t UserQuotaBytes = int64_t{256} << 20;
  // Parses of uploads (every format) at once, per user (running or
  // waiting), waiting.
  size_t ParseSlots = 4, ParsesPerUser = 2, ParseWaiting = 16;
  ChildPDFOptions PDF{};
  bool PDFInProcess = false;  // the reader in this process (benchmarks only)
  // SQLite: keyword search reads the trigram index of the nodes (false:
  // LIKE over every node, the same hits; for comparison).
  bool KeywordIndex = true;
};
// The defaults, with OSTREL_KNOWLEDGE_USER_QUOTA_MB (a whole number of MiB,
// 0 for none) and OSTREL_KNOWLEDGE_PARSE_SLOTS when set.
ServiceOptions ServiceOptionsFromEnv();

struct UpdateDocumentRequest {
  std::optional<std::string> Title{};
  std::optional<uint64_t> DirectoryID{};
  std::string Format{};
  std::string Content{};
  std::optional<std::vector<std::string>> Tags{};  // absent and empty differ
  std::string ChangeNote{};
  bool restoreFallback = false;  // set by RestoreVersion only
};

struct DirectoryNode {
  model::KnowledgeDirectory Dir{};
  std::vector<DirectoryNode> Children{};
};

struct DocumentListItem {
  model::KnowledgeDocument Doc{};
  std::optional<std::vector<std::string>> Tags{};
};

struct DocumentPage {
  int64_t Total = 0;
  int64_t Page = 1;
  int64_t PageSize = 20;
  std::vector<DocumentListItem> Items;
};

// One page of a document's tree nodes in document order; a page or size
// of 0 or less takes the default, a size above the most takes the most.
struct NodePaging {
  int64_t Page = 1;
  int64_t PageSize = kDefaultNodePageSize;
};

struct DocumentDetail {
  model::KnowledgeDocument Document{};
  std::string Content{};
  std::optional<std::vector<std::string>> Tags{};
  std::vector<model::KnowledgeChunk> Chunks{};
  std::vector<DocNode> Nodes{};  // the page asked for
  int64_t NodeTotal = 0;         // nodes of the whole tree
  NodePaging NodePage{};         // as applied
};

// The outline of at most kMaxOutlineNodes nodes, the first in document
// order; Truncated when the tree holds more (NodeTotal).
struct DocOutline {
  std::vector<OutlineNode> Roots{};
  int64_t NodeTotal = 0;
  bool Truncated = false;
};

struct CreateDocResult {
  model::KnowledgeDocument Document{};
  int64_t ChunkCount = 0;
  int64_t Indexed = 0;
  int64_t Failed = 0;
  bool Degraded = false;
  int64_t NodeCount = 0;
  std::string Parser{};
};

struct SearchResult {
  uint64_t DocumentID = 0;
  std::string Title{};
  std::string Content{};
  std::optional<uint64_t> DirectoryID{};
  int64_t Version = 0;
  double Score = 0;
  std::string Source{};  // "tree" or "blocks"
  std::string NodeID{};
  std::vector<std::string> NodePath{};
  std::string URI{};
};

Json ToJson(const DirectoryNode& n);
Json ToJson(const DocumentListItem& i);
Json ToJson(const DocumentPage& p);
Json ToJson(const DocumentDetail& d);
Json ToJson(const CreateDocResult& r);
Json ToJson(const SearchResult& r);

class KnowledgeService {
 public:
  virtual ~KnowledgeService() = default;
  virtual Result<model::KnowledgeDirectory> CreateDirectory(const ctx::Context& c, const CreateDirectoryRequest& req) = 0;
  virtual Result<CreateDocResult> CreateDocument(const ctx::Context& c, const CreateDocumentRequest& req) = 0;
  virtual Status DeleteDocument(const ctx::Context& c, uint64_t id) = 0;
  virtual Result<DocumentDetail> GetDocument(const ctx::Context& c, uint64_t id, NodePaging nodes) = 0;
  // The first page of nodes.
  Result<DocumentDetail> GetDocument(const ctx::Context& c, uint64_t id) { return GetDocument(c, id, NodePaging{}); }
  virtual Result<std::vector<DirectoryNode>> ListDirectories(const ctx::Context& c) = 0;
  virtual Result<DocumentPage> ListDocuments(const ctx::Context& c, int64_t page, int64_t page_size,
                                             const std::string& keyword, std::optional<uint64_t> directory_id) = 0;
  virtual Result<std::vector<std::string>> ListTags(const ctx::Context& c) = 0;
  virtual Result<std::vector<model::KnowledgeVersion>> ListVersions(const ctx::Context& c, uint64_t doc_id) = 0;
  virtual Result<model::KnowledgeDocument> RestoreVersion(const ctx::Context& c, uint64_t doc_id, int64_t version) = 0;
  // Documents written by administrators, and the caller's own (the
  // context's user_id).
  virtual Result<std::vector<SearchResult>> Search(const ctx::Context& c, const std::string& query, int64_t top_k) = 0;
  virtual Result<model::KnowledgeDocument> UpdateDocument(const ctx::Context& c, uint64_t id,
                                                          const UpdateDocumentRequest& req) = 0;
};

// The tree reads, a capability a KnowledgeService may also offer.
class TreeService {
 public:
  virtual ~TreeService() = default;
  virtual Result<DocOutline> GetOutline(const ctx::Context& c, uint64_t doc_id) = 0;
  virtual Result<std::vector<DocNode>> ListChunkNodes(const ctx::Context& c, uint64_t doc_id) = 0;
};

// store and embeddings must be set; no logger: the process-wide one.
std::shared_ptr<KnowledgeService> NewService(db::Database db, std::shared_ptr<vector::VectorStore> store,
                                             std::shared_ptr<llm::EmbeddingService> embeddings,
                                             std::optional<log::Logger> logger = std::nullopt,
                                             ServiceOptions opts = ServiceOptionsFromEnv());

// Documents stored before documents had authors served everyone's
// retrieval; an upgrade leaves them without author and not shared, which
// would hide them from all. Marks each such document shared; the number
// marked (0 once done).
Result<int64_t> ShareDocumentsWithoutAuthor(const ctx::Context& c, const db::Session& s);

// One row per user who stores documents: the transaction that checks the
// user's quota and writes a document holds it, so that one user's uploads
// on every instance take their turns.
struct QuotaHolder {
  static std::string TableName() { return "knowledge_quota_holders"; }
  std::string ID;  // the user id
};
const db::Table<QuotaHolder>& DescribeTable(const QuotaHolder*);

// Exposed for tests.
std::string EscapeLike(std::string_view s);
std::optional<std::string> DecodeBase64Flexible(std::string_view text);
void NormalizeMinMax(std::vector<double>& values);
std::vector<SearchResult> HybridFusion(const std::vector<SearchResult>& semantic,
                                       const std::vector<SearchResult>& keyword, int64_t top_k);
std::optional<SearchResult> SearchResultFromPayload(const Json& payload, double score);
uint64_t UintFromAny(const Json* v);
std::optional<uint64_t> UintPtrFromAny(const Json* v);
int64_t IntFromAny(const Json* v);

}  // namespace vantri::ostrel::knowledge
