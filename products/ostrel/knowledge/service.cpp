/*
 * Stores knowledge documents with numbered versions, indexes each as a tree of nodes with one
 * vector per chunk, and searches them. Create and content update follow one order: check the
 * input, parse it under the gate, refuse an oversized tree, commit the document and version rows,
 * then write tree and vectors and set the final status. The document row's status and version are
 * the state these steps share: "indexing" hides a document from search, "active" shows it, and a
 * version number that has moved on tells slower work to stand back. A search runs a semantic and a
 * keyword pass, each limited to active documents the caller may read, and fuses their scores. The
 * free functions at the end convert payload values, results and settings.
 */
#include "products/ostrel/knowledge/service.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "platform/crypto/base64.h"
#include "platform/crypto/digest.h"
#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "products/ostrel/knowledge/parse_gate.h"
#include "products/ostrel/knowledge/parser.h"
#include "products/ostrel/knowledge/text_index.h"

namespace vantri::ostrel::knowledge {
namespace {

using model::KnowledgeChunk;
using model::KnowledgeDirectory;
using model::KnowledgeDocument;
using model::KnowledgeVersion;

// Builds the error kind that ierr::AsQuendel finds again. The transaction callers below use that
// to pass a ready refusal through unchanged and wrap only bare database errors, so a message is
// not prefixed twice.
ierr::QErr coded(std::string code, int status, std::string detail) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), std::move(code), status);
}
// Accepts a null err and then writes "unknown error", so callers need not check before wrapping.
ierr::QErr dbErr(std::string_view prefix, const Error& err) {
  return coded("DB_ERROR", 500, std::string(prefix) + ": " + (err ? err->Error() : std::string("unknown error")));
}
ierr::QErr invalid(std::string detail) { return coded("INVALID_REQUEST", 400, std::move(detail)); }
ierr::QErr notFound(std::string detail) { return coded("NOT_FOUND", 404, std::move(detail)); }

std::string trim(std::string_view s) { return std::string(text::TrimUnicodeSpace(s)); }

// A text that every database stores and compares as sent: well-formed
// UTF-8 without NUL (PostgreSQL refuses the one and cuts at the other).
// `what` names it in the refusal.
std::optional<ierr::QErr> refuseText(std::string_view what, std::string_view s) {
  if (s.find('\0') == std::string_view::npos && WellFormedUtf8(s)) return std::nullopt;
  return invalid(std::string(what) + "不能包含 NUL 字符或不合法的 UTF-8");
}

// A title that is well-formed UTF-8 and fits its column.
std::optional<ierr::QErr> refuseTitle(std::string_view title) {
  if (auto bad = refuseText("文档标题", title)) return bad;
  size_t chars = 0;
  // Counts characters, not bytes: every byte that is not a UTF-8 continuation byte (10xxxxxx)
  // starts one. The two bytes C3 A9 count as one, since C3 & C0 is C0 and A9 & C0 is 80. This
  // holds only for well-formed text, so refuseText has to run first.
  for (unsigned char ch : title) chars += (ch & 0xC0) != 0x80;
  if (chars > kMaxTitleChars) return invalid("文档标题不能超过 " + std::to_string(kMaxTitleChars) + " 个字符");
  return std::nullopt;
}

// A text in double quotes with special characters escaped.
std::string quotedText(std::string_view s) {
  // The format names quoted here have not been through refuseText. The default handler of dump
  // throws on invalid UTF-8; replace writes U+FFFD instead, so the refusal can still be built.
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The compact JSON array of the tags, with <, > and & escaped as the
// suite's other writers do.
std::string tagsJSON(const std::vector<std::string>& tags) {
  // Exactly "[]" stands for no tags: CreateDocument and checkQuota both compare with this text to
  // count no tag bytes.
  if (tags.empty()) return "[]";
  std::string raw = Json(tags).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    if (ch == '<') {
      out += "\\u003c";
    } else if (ch == '>') {
      out += "\\u003e";
    } else if (ch == '&') {
      out += "\\u0026";
    } else {
      out += ch;
    }
  }
  return out;
}

// Gives nullopt for an empty, malformed or non-array text and when a single element is not a
// string, so a list is never returned in part. A stored "[]" gives an empty list instead; the JSON
// writers keep the two apart as null and [].
std::optional<std::vector<std::string>> unmarshalTags(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto j = Json::parse(s, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : j) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Names the backslash as the escape character that EscapeLike writes, so every LIKE on an escaped
// pattern needs this clause. MySQL reads backslashes inside string literals as escapes itself and
// must be sent two to mean one; the other dialects get one.
std::string likeEscape(db::Dialect d) { return d == db::Dialect::MySQL ? " ESCAPE '\\\\'" : " ESCAPE '\\'"; }
// A node's doc_id (the decimal text of the document id) as an integer, so
// that the join to the documents goes through their primary key.
std::string docIDNumber(db::Dialect d, std::string_view col) {
  // The type name has to follow the dialect: MySQL's CAST takes UNSIGNED and has no BIGINT target.
  const char* type = d == db::Dialect::MySQL ? " AS UNSIGNED)" : d == db::Dialect::Postgres ? " AS BIGINT)" : " AS INTEGER)";
  return "CAST(" + std::string(col) + type;
}

// Reindexing and archiving both hand this reference to DeleteByDoc, so they address a document's
// tree vectors in the same way.
std::string docRef(uint64_t id) { return "doc://ostrel/" + std::to_string(id); }

// Serves both interfaces from one object. No request leaves state in it apart from the parse gate;
// calls that touch the same document or the same user's quota are ordered by row locks in the
// database, which also hold between several instances.
class Service final : public KnowledgeService, public TreeService {
 public:
  // A failed migration is logged and does not stop construction. What depends on the missing table
  // then fails or degrades call by call: GetDocument leaves the nodes out, and keyword search
  // returns the older table's rows alone.
  Service(db::Database db, std::shared_ptr<vector::VectorStore> store,
          std::shared_ptr<llm::EmbeddingService> embeddings, log::Logger logger, ServiceOptions opts)
      : db_(std::move(db)), store_(std::move(store)), embeddings_(std::move(embeddings)),
        parsers_(DefaultRegistry()), logger_(std::move(logger)), opts_(opts),
        gate_(opts.ParseSlots, opts.ParsesPerUser, opts.ParseWaiting) {
    if (!opts_.PDFInProcess) parsers_.Register(std::make_shared<ChildPDFParser>(opts_.PDF));
    if (auto st = db::Migrate<QuotaHolder>(ctx::Background(), db_); !st)
      logger_.Warn("知识库: knowledge_quota_holders 表迁移失败", {{"error", st.error()->Error()}});
    if (auto st = db::Migrate<DocNode>(ctx::Background(), db_); !st) {
      logger_.Warn("知识库: kdoc_nodes 表迁移失败（分层树能力不可用）", {{"error", st.error()->Error()}});
    } else if (auto indexed = MigrateNodeTextIndex(ctx::Background(), db_); !indexed) {
      logger_.Warn("知识库: kdoc_nodes 全文索引迁移失败（关键词检索逐行匹配）", {{"error", indexed.error()->Error()}});
    } else {
      // Set only when the index migration succeeded, reported the index as usable and the option
      // asks for it. Otherwise the flag stays false and keyword search matches the node rows
      // directly.
      text_index_ = *indexed && opts_.KeywordIndex;
    }
  }

  Result<KnowledgeDirectory> CreateDirectory(const ctx::Context& c, const CreateDirectoryRequest& req) override {
    auto name = trim(req.Name);
    if (name.empty()) return Fail(invalid("目录名称不能为空"));
    if (auto bad = refuseText("目录名称", name)) return Fail(*bad);
    if (auto bad = refuseText("目录描述", req.Description)) return Fail(*bad);
    if (req.ParentID) {
      auto n = db::Count<KnowledgeDirectory>(c, db_, "id = ?", {*req.ParentID});
      if (!n) return Fail(dbErr("校验父目录失败", n.error()));
      if (*n == 0) return Fail(notFound("父目录不存在"));
      // The parent's depth, walked up without recursion; a chain that loops
      // counts as too deep.
      std::optional<int64_t> at = static_cast<int64_t>(*req.ParentID);
      size_t depth = 0;
      // Each pass climbs one level, so depth ends as the parent's own depth, counting a root as 1.
      // With a bound of 3, a parent at depth 2 passes and the new directory lands at 3, while a
      // parent at depth 3 is refused. The bound also ends the walk on a chain that loops.
      while (at && depth < kMaxDirectoryDepth) {
        auto p = db::First<KnowledgeDirectory>(c, db_, "id = ?", {*at});
        if (!p) return Fail(dbErr("校验父目录失败", p.error()));
        // A missing ancestor ends the chain as a root would, which agrees with ListDirectories,
        // where a row whose parent is missing is listed as a root.
        if (!*p) break;
        ++depth;
        at = (**p).ParentID;
      }
      if (depth >= kMaxDirectoryDepth) {
        return Fail(invalid("目录层级不能超过 " + std::to_string(kMaxDirectoryDepth) + " 层"));
      }
    }
    KnowledgeDirectory d;
    d.Name = name;
    if (req.ParentID) d.ParentID = static_cast<int64_t>(*req.ParentID);
    d.Description = req.Description;
    if (auto st = db::Insert(c, db_, d); !st) return Fail(dbErr("创建目录失败", st.error()));
    return d;
  }

  // Works in three steps on row indexes: sort the rows into roots and children, fix a visiting
  // order from the roots, then build the nodes in the reverse of that order. Siblings stay in id
  // order throughout.
  Result<std::vector<DirectoryNode>> ListDirectories(const ctx::Context& c) override {
    auto dirs = db::Find<KnowledgeDirectory>(c, db_, "", {}, {.order_by = "id ASC"});
    if (!dirs) return Fail(dbErr("查询目录失败", dirs.error()));
    // Children are gathered by index first and assembled from the leaves
    // up, so no node is copied before its subtree is complete.
    std::map<int64_t, size_t> at;
    for (size_t i = 0; i < dirs->size(); ++i) at[static_cast<int64_t>((*dirs)[i].ID)] = i;
    std::vector<std::vector<size_t>> kids(dirs->size());
    std::vector<size_t> roots;
    for (size_t i = 0; i < dirs->size(); ++i) {
      const auto& p = (*dirs)[i].ParentID;
      // A row whose parent does not exist becomes a root, so it and its subtree still show up. The
      // contains test must come before at[*p], which would otherwise insert index 0 for an unknown
      // parent.
      if (p && at.contains(*p)) {
        kids[at[*p]].push_back(i);
      } else {
        roots.push_back(i);
      }
    }
    // Pre-order from the roots with an explicit stack, no deeper than the
    // depth bound (deeper rows can only predate it); then each node takes
    // its built children, leaves first.
    std::vector<size_t> order;
    std::vector<bool> seen(dirs->size(), false);
    std::vector<std::pair<size_t, size_t>> stack;  // index, depth
    // Pushed in reverse because the stack pops the last one first; the roots, and likewise the
    // children below, are then visited in id order.
    for (auto r = roots.rbegin(); r != roots.rend(); ++r) stack.emplace_back(*r, 1);
    while (!stack.empty()) {
      auto [i, depth] = stack.back();
      stack.pop_back();
      if (seen[i]) continue;
      seen[i] = true;
      order.push_back(i);
      // A node at the depth bound is listed itself, but its children are not visited and so do not
      // appear in the result.
      if (depth >= kMaxDirectoryDepth) continue;
      for (auto k = kids[i].rbegin(); k != kids[i].rend(); ++k) {
        if (!seen[*k]) stack.emplace_back(*k, depth + 1);
      }
    }
    std::vector<DirectoryNode> built(dirs->size());
    std::vector<bool> done(dirs->size(), false);
    // In pre-order a parent precedes its descendants, so going backwards finishes every child
    // before its parent takes it. For A with child B with child C the order is A, B, C, and C is
    // moved into B before B is moved into A.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const size_t i = *it;
      built[i].Dir = (*dirs)[i];
      for (size_t k : kids[i]) {
        // done is false for children cut off by the depth bound. A row names at most one parent,
        // so a built child is moved once.
        if (done[k]) built[i].Children.push_back(std::move(built[k]));
      }
      done[i] = true;
    }
    std::vector<DirectoryNode> out;
    if (!roots.empty() || dirs->empty()) {
      for (size_t r : roots) out.push_back(std::move(built[r]));
      return out;
    }
    // Every directory names an existing parent (a cycle): all of them, each
    // with its direct children.
    for (size_t i = 0; i < dirs->size(); ++i) {
      // Two directories that name each other as parent, A and B, come out as A holding B and B
      // holding A, each inner entry without children, so the output stays finite.
      DirectoryNode n{(*dirs)[i], {}};
      for (size_t k : kids[i]) n.Children.push_back({(*dirs)[k], {}});
      out.push_back(std::move(n));
    }
    return out;
  }

  // The same condition and arguments serve the count and the page, so the total matches the
  // filter. Archived documents are left out of both; those still indexing or in error are listed.
  Result<DocumentPage> ListDocuments(const ctx::Context& c, int64_t page, int64_t page_size, const std::string& keyword,
                                     std::optional<uint64_t> directory_id) override {
    std::string where = "status <> ?";
    db::Args args{"archived"};
    if (!keyword.empty()) {
      if (auto bad = refuseText("关键词", keyword)) return Fail(*bad);
      where += " AND title LIKE ?" + likeEscape(db_.GetDialect());
      // The keyword is matched literally: 50% becomes the pattern %50\%%, where only the outer
      // signs are wildcards.
      args.push_back("%" + EscapeLike(keyword) + "%");
    }
    if (directory_id) {
      where += " AND directory_id = ?";
      args.push_back(*directory_id);
    }
    auto total = db::Count<KnowledgeDocument>(c, db_, where, args);
    if (!total) return Fail(dbErr("统计文档失败", total.error()));
    if (page_size <= 0) page_size = 20;
    if (page_size > 100) page_size = 100;
    if (page <= 0) page = 1;
    // Reports the page and size after clamping, which can differ from those asked for: page 0 with
    // size 500 comes back as page 1 with size 100.
    DocumentPage out{*total, page, page_size, {}};
    // A page whose offset does not fit lies past every row.
    if (page - 1 > INT64_MAX / page_size) return out;
    // The id breaks ties between equal update times. Without it such rows could change places
    // between two requests and turn up on two pages or on none.
    auto rows = db::Find<KnowledgeDocument>(c, db_, where, args,
                                            {.order_by = "updated_at DESC, id DESC",
                                             .limit = page_size,
                                             .offset = (page - 1) * page_size});
    if (!rows) return Fail(dbErr("查询文档列表失败", rows.error()));
    for (auto& d : *rows) {
      // The tags are parsed before the row is moved into the item, as the move may empty d.Tags.
      auto tags = unmarshalTags(d.Tags);
      out.Items.push_back({std::move(d), std::move(tags)});
    }
    return out;
  }

  // Whatever can refuse the request without writing runs before the first write. From the commit
  // on the document exists: indexing trouble shows in its status and in the returned counts, not
  // as a failed call.
  Result<CreateDocResult> CreateDocument(const ctx::Context& c, const CreateDocumentRequest& req) override {
    auto title = trim(req.Title);
    if (title.empty()) return Fail(invalid("文档标题不能为空"));
    if (auto bad = refuseTitle(title)) return Fail(*bad);
    auto format = NormalizeFormat(req.Format);
    if (format.empty()) format = "text";
    if (!parsers_.Get(format)) {
      return Fail(invalid("不支持的文档格式 " + quotedText(format) + "（支持 text/markdown/html/pdf/docx）"));
    }
    if (text::TrimUnicodeSpace(req.Content).empty()) return Fail(invalid("文档内容不能为空"));
    if (auto bad = refuseText("文档内容", req.Content)) return Fail(*bad);
    if (req.DirectoryID) {
      auto n = db::Count<KnowledgeDirectory>(c, db_, "id = ?", {*req.DirectoryID});
      if (!n) return Fail(dbErr("校验目录失败", n.error()));
      if (*n == 0) return Fail(notFound("目录不存在"));
    }
    // An author named in the request wins over the caller in the context. The same name is used
    // for the parse gate, for the quota and as created_by, which later decides who may read an
    // unshared document.
    const std::string author = req.CreatedBy.empty() ? c.StringValue(ctx::kUserID) : req.CreatedBy;
    auto parsed = parseToBlocks(c, author, format, req.Content, false);
    if (!parsed) return Fail(parseFailure(parsed.error()));
    // The hash covers the content as sent, while the version row keeps the parsed plain text. For
    // a binary format that means the hash of the base64 text, and UpdateDocument compares the same
    // form to notice an unchanged upload.
    const std::string hash = crypto::Sha256Hex(req.Content);
    const std::string text = parsed->PlainText();

    KnowledgeDocument doc;
    doc.CreatedBy = author;
    // A shared document serves every caller's search; any other serves only its author's (see
    // readableBy).
    doc.Shared = req.ByAdministrator;
    doc.Title = title;
    if (req.DirectoryID) doc.DirectoryID = static_cast<int64_t>(*req.DirectoryID);
    doc.Format = format;
    doc.ContentHash = hash;
    doc.Status = "indexing";
    doc.Tags = tagsJSON(req.Tags);
    doc.Version = 1;
    // The quota is checked and the document written while the user's
    // holder row is held, so that parallel uploads of one user (on any
    // instances) cannot pass it together.
    // The tags are stored with the row and with each chunk's vector.
    VT_TRY(const size_t chunk_count, countChunks(title, *parsed));
    size_t stored = text.size();
    // Must follow the same formula as checkQuota, which counts tags once for the row and once per
    // chunk. With 1000 bytes of text, 12 bytes of tags and 4 chunks this adds 12 * 5 = 60 and asks
    // for 1060 bytes.
    if (doc.Tags != "[]") stored += doc.Tags.size() * (1 + chunk_count);
    const bool quota = opts_.UserQuotaBytes > 0;
    if (quota) {
      // Made once, outside the transaction: inside, MySQL's shared lock of
      // a row already there would deadlock two uploads taking it.
      QuotaHolder holder{author};
      if (auto st = db::InsertOrIgnore(c, db_, holder); !st) return Fail(dbErr("创建文档失败", st.error()));
    }
    // The document and its version 1 together: a failed write leaves
    // neither.
    Status written = db_.Transaction(c, [&](db::Tx& tx) -> Status {
      if (quota) {
        // The lock has to precede the sum in checkQuota. A second upload by the same user waits
        // here until the first has committed, and then counts the first one's bytes as well.
        if (auto st = db::LockRow(c, tx, QuotaHolder::TableName(), author); !st)
          return Fail(dbErr("创建文档失败", st.error()));
        VT_CHECK(checkQuota(c, tx, author, stored));
      }
      // The insert also fills doc.ID, which the version row below and the indexing after the
      // commit need.
      if (auto st = db::Insert(c, tx, doc); !st) return Fail(dbErr("创建文档失败", st.error()));
      KnowledgeVersion v;
      v.DocumentID = doc.ID;
      v.Version = 1;
      v.Content = text;
      v.ContentHash = hash;
      v.ChangeNote = "初始版本";
      if (auto st = db::Insert(c, tx, v); !st) return Fail(dbErr("创建文档版本失败", st.error()));
      return {};
    });
    if (!written) {
      // An error made inside the callback already has its code and message, such as
      // QUOTA_EXCEEDED, and passes unchanged; a bare one from the transaction itself is wrapped as
      // DB_ERROR.
      if (ierr::AsQuendel(written.error())) return Fail(written.error());
      return Fail(dbErr("创建文档失败", written.error()));
    }
    // Runs after the commit, so no lock is held on the user's holder row while embeddings are
    // computed. A new document has no older tree or vectors, hence reindex is false.
    auto idx = indexTreeDocument(c, doc, *parsed, false);
    // One failed chunk is enough for "error", which keeps the whole document out of search,
    // including the chunks that were stored.
    if (auto st = setStatus(c, doc, idx.failed > 0 ? "error" : "active"); !st) return Fail(st.error());
    return CreateDocResult{doc, idx.chunks, idx.indexed, idx.failed, idx.degraded, idx.nodes, parsed->Format};
  }

  // The document row and its chunks are required, and a failure to read them fails the call. The
  // version text and the tree nodes are not: if they cannot be read, the content stays empty or
  // the nodes are left out.
  Result<DocumentDetail> GetDocument(const ctx::Context& c, uint64_t id, NodePaging paging) override {
    VT_TRY(auto doc, loadDocument(c, id));
    DocumentDetail out;
    if (auto v = db::First<KnowledgeVersion>(c, db_, "document_id = ? AND version = ?", {id, doc.Version}); v && *v) {
      out.Content = (*v)->Content;
    }
    auto chunks = db::Find<KnowledgeChunk>(c, db_, "document_id = ?", {id}, {.order_by = "chunk_index ASC"});
    if (!chunks) return Fail(dbErr("查询文档分块失败", chunks.error()));
    if (paging.PageSize <= 0) paging.PageSize = kDefaultNodePageSize;
    paging.PageSize = std::min(paging.PageSize, kMaxNodePageSize);
    if (paging.Page <= 0) paging.Page = 1;
    out.NodePage = paging;
    const std::string doc_id = std::to_string(id);
    auto total = db::Count<DocNode>(c, db_, "doc_id = ?", {doc_id});
    // Begins as an empty list, so a page past the end reports the node total with no nodes. With
    // 45 nodes and 20 per page, 45 / 20 is 2, so pages 1 to 3 are read and page 4 is not.
    Result<std::vector<DocNode>> nodes = std::vector<DocNode>{};
    if (!total) {
      // Carries the count's error over to nodes, so the single check below covers both queries and
      // *total is read only when the count succeeded.
      nodes = Fail(total.error());
    } else if (paging.Page - 1 <= *total / paging.PageSize) {
      // (a page past every node, whose offset might not fit, reads nothing)
      nodes = db::Find<DocNode>(c, db_, "doc_id = ?", {doc_id},
                                {.order_by = "ord ASC",
                                 .limit = paging.PageSize,
                                 .offset = (paging.Page - 1) * paging.PageSize});
    }
    if (!nodes) {
      logger_.Warn("知识库: 查询分层树节点失败", {{"doc_id", id}, {"error", nodes.error()->Error()}});
    } else {
      out.NodeTotal = *total;
      out.Nodes = std::move(*nodes);
    }
    out.Tags = unmarshalTags(doc.Tags);
    out.Document = std::move(doc);
    out.Chunks = std::move(*chunks);
    return out;
  }

  // Works in two ways. If the content hash is unchanged, only title, directory and tags are
  // written; otherwise the content is parsed, stored as the next version and indexed again. The
  // local doc is kept in step with the changes because indexing reads it, not the row.
  Result<KnowledgeDocument> UpdateDocument(const ctx::Context& c, uint64_t id, const UpdateDocumentRequest& req) override {
    VT_TRY(auto doc, loadDocument(c, id));
    auto format = NormalizeFormat(req.Format);
    if (format.empty()) format = doc.Format;
    if (!parsers_.Get(format)) return Fail(invalid("不支持的文档格式 " + quotedText(format)));
    if (text::TrimUnicodeSpace(req.Content).empty()) return Fail(invalid("文档内容不能为空"));
    // A restore brings back texts already stored.
    if (!req.restoreFallback) {
      if (auto bad = refuseText("文档内容", req.Content)) return Fail(*bad);
      if (auto bad = refuseText("版本说明", req.ChangeNote)) return Fail(*bad);
    }
    const std::string hash = crypto::Sha256Hex(req.Content);

    db::ColumnValues changes;
    if (req.Title) {
      // A title that is blank after trimming leaves the stored one as it is and is not refused.
      if (auto t = trim(*req.Title); !t.empty()) {
        // Only a changed title is checked, so a stored title that the present rules would refuse
        // does not block an update that sends it back.
        if (t != doc.Title) {
          if (auto bad = refuseTitle(t)) return Fail(*bad);
        }
        changes.emplace_back("title", t);
        doc.Title = t;
      }
    }
    if (req.DirectoryID) {
      changes.emplace_back("directory_id", *req.DirectoryID);
      doc.DirectoryID = static_cast<int64_t>(*req.DirectoryID);
    }
    if (req.Tags) {
      doc.Tags = tagsJSON(*req.Tags);
      changes.emplace_back("tags", doc.Tags);
    }

    // The same content gets no new version, no parse and no indexing. With no other change either,
    // the stored row is simply returned.
    if (hash == doc.ContentHash) {
      if (!changes.empty()) {
        if (auto st = db::UpdateColumns(c, db_, "knowledge_documents", id, changes); !st) return Fail(dbErr("更新文档失败", st.error()));
      }
      return readBack(c, id);
    }

    auto parsed = parseToBlocks(c, c.StringValue(ctx::kUserID), format, req.Content, req.restoreFallback);
    if (!parsed) return Fail(parseFailure(parsed.error()));
    // Only the refusal matters here, so the count is dropped. It comes before the transaction so
    // that a document with too many nodes leaves its current version untouched.
    VT_CHECK(countChunks(doc.Title, *parsed));
    // New content comes from an administrator (the route's group): the
    // document now serves everyone's retrieval.
    changes.emplace_back("shared", true);
    changes.emplace_back("content_hash", hash);
    // Committed together with the new version number. Both search passes ask for "active", so the
    // document drops out of search until setStatus ends the indexing.
    changes.emplace_back("status", "indexing");
    // The version and the row that names it together, so a failed write
    // never leaves a number that blocks every later update. The number is
    // taken under the row's lock: updates at once each get their own.
    int64_t next = 0;
    Status written = db_.Transaction(c, [&](db::Tx& tx) -> Status {
      if (auto st = db::LockRow(c, tx, "knowledge_documents", id); !st) return Fail(dbErr("锁定文档失败", st.error()));
      auto current = tx.Query(c, "SELECT version FROM knowledge_documents WHERE id = ?", {id});
      if (!current) return Fail(dbErr("读取文档版本失败", current.error()));
      if (current->empty()) return Fail(notFound("文档不存在"));
      // Read after the lock was taken, so two updates that both began at version 3 store 4 and 5.
      // A value that cannot be read as a number counts as 0 and gives version 1.
      next = db::ToInt((*current)[0][0]).value_or(0) + 1;
      KnowledgeVersion v;
      v.DocumentID = id;
      v.Version = next;
      v.Content = parsed->PlainText();
      v.ContentHash = hash;
      v.ChangeNote = req.ChangeNote;
      if (auto st = db::Insert(c, tx, v); !st) return Fail(dbErr("创建文档版本失败", st.error()));
      // A copy, because changes lives outside the callback: appending there would add another
      // version entry each time the callback ran.
      db::ColumnValues row = changes;
      row.emplace_back("version", next);
      if (auto st = db::UpdateColumns(c, tx, "knowledge_documents", id, row); !st) return Fail(dbErr("更新文档失败", st.error()));
      return {};
    });
    if (!written) {
      if (ierr::AsQuendel(written.error())) return Fail(written.error());
      return Fail(dbErr("更新文档失败", written.error()));
    }
    doc.ContentHash = hash;
    // Has to be set before indexing. The version goes into the vector ids and payloads and is what
    // the overtaking check and setStatus compare with the row.
    doc.Version = next;
    doc.Status = "indexing";
    doc.Format = format;  // carried by the new index entries only
    auto idx = indexTreeDocument(c, doc, *parsed, true);
    if (auto st = setStatus(c, doc, idx.failed > 0 ? "error" : "active"); !st) return Fail(st.error());
    // Runs last, once the new version is stored; a failure here does not affect the update.
    pruneVersions(c, id);
    return readBack(c, id);
  }

  // Archives rather than removes: the row, its versions and its tree nodes stay, and the vectors
  // are deleted. Archiving a document twice succeeds, while an unknown id is NOT_FOUND.
  Status DeleteDocument(const ctx::Context& c, uint64_t id) override {
    auto r = db_.Exec(c, "UPDATE knowledge_documents SET status = ?, updated_at = ? WHERE id = ? AND status <> ?",
                      {"archived", text::Now(), id, "archived"});
    if (!r) return Fail(dbErr("归档文档失败", r.error()));
    if (r->rows_affected > 0) {
      purgeVectors(c, id);
      return {};
    }
    // No row changed means either archived already or no such document. The count tells the two
    // apart.
    auto n = db::Count<KnowledgeDocument>(c, db_, "id = ?", {id});
    if (!n) return Fail(dbErr("校验文档失败", n.error()));
    if (*n == 0) return Fail(notFound("文档不存在"));
    return {};
  }

  Result<std::vector<KnowledgeVersion>> ListVersions(const ctx::Context& c, uint64_t doc_id) override {
    // The check comes first because an empty version list alone would not show whether the
    // document exists.
    auto n = db::Count<KnowledgeDocument>(c, db_, "id = ?", {doc_id});
    if (!n) return Fail(dbErr("校验文档失败", n.error()));
    if (*n == 0) return Fail(notFound("文档不存在"));
    auto rows = db::Find<KnowledgeVersion>(c, db_, "document_id = ?", {doc_id}, {.order_by = "version DESC"});
    if (!rows) return Fail(dbErr("查询版本列表失败", rows.error()));
    return std::move(*rows);
  }

  // Does not go back to the old number. At version 5, restoring 2 runs the text of version 2
  // through UpdateDocument, which stores it as version 6 unless its hash equals the current
  // content hash. Later versions therefore remain in the list.
  Result<KnowledgeDocument> RestoreVersion(const ctx::Context& c, uint64_t doc_id, int64_t version) override {
    VT_TRY(auto doc, loadDocument(c, doc_id));
    auto v = db::First<KnowledgeVersion>(c, db_, "document_id = ? AND version = ?", {doc_id, version});
    if (!v) return Fail(dbErr("查询版本失败", v.error()));
    if (!*v) return Fail(notFound("版本 " + std::to_string(version) + " 不存在"));
    if (version == doc.Version) return doc;
    // The title is not the version's: left out, so a rename made meanwhile
    // stays.
    UpdateDocumentRequest req;
    req.Format = doc.Format;
    req.Content = (*v)->Content;
    req.ChangeNote = "从版本 " + std::to_string(version) + " 回滚";
    // For binary formats the version holds extracted plain text, not base64. The flag makes
    // parseToBlocks split it into lines instead of decoding it, and it skips the text checks.
    req.restoreFallback = true;
    return UpdateDocument(c, doc_id, req);
  }

  // Collects the tags of active documents only. Each is trimmed, blank ones are dropped, and the
  // set makes them unique and sorts them by byte value.
  Result<std::vector<std::string>> ListTags(const ctx::Context& c) override {
    auto docs = db::Find<KnowledgeDocument>(c, db_, "status = ?", {"active"});
    if (!docs) return Fail(dbErr("查询文档标签失败", docs.error()));
    std::set<std::string> tags;
    for (const auto& d : *docs) {
      for (const auto& t : unmarshalTags(d.Tags).value_or(std::vector<std::string>{})) {
        if (auto s = trim(t); !s.empty()) tags.insert(std::move(s));
      }
    }
    return std::vector<std::string>(tags.begin(), tags.end());
  }

  Result<std::vector<SearchResult>> Search(const ctx::Context& c, const std::string& query, int64_t top_k) override {
    auto q = trim(query);
    if (q.empty()) return Fail(invalid("搜索关键词不能为空"));
    if (auto bad = refuseText("搜索关键词", q)) return Fail(*bad);
    if (top_k <= 0) top_k = 10;
    if (top_k > 50) top_k = 50;
    // An error of either pass fails the whole search. The keyword pass reports one only when the
    // older table cannot be read; trouble with the tree is logged there and its rows left out.
    VT_TRY(auto semantic, semanticSearch(c, q, top_k));
    VT_TRY(auto keyword, keywordSearch(c, q, top_k));
    // Each pass may contribute more than is finally wanted; the cut to top_k happens here. Node
    // paths are looked up afterwards, so only for results that are returned.
    auto fused = HybridFusion(semantic, keyword, top_k);
    attachNodeInfo(c, fused);
    return fused;
  }

  Result<DocOutline> GetOutline(const ctx::Context& c, uint64_t doc_id) override {
    auto n = db::Count<KnowledgeDocument>(c, db_, "id = ?", {doc_id});
    if (!n) return Fail(dbErr("校验文档失败", n.error()));
    if (*n == 0) return Fail(notFound("文档不存在"));
    const std::string id = std::to_string(doc_id);
    auto total = db::Count<DocNode>(c, db_, "doc_id = ?", {id});
    if (!total) return Fail(dbErr("查询大纲树失败", total.error()));
    // Parents come before their children, so the first nodes hang together.
    auto nodes = db::Find<DocNode>(c, db_, "doc_id = ?", {id}, {.order_by = "ord ASC", .limit = kMaxOutlineNodes});
    if (!nodes) return Fail(dbErr("查询大纲树失败", nodes.error()));
    // The count is of all nodes, so a caller can see how many are missing when the outline was cut
    // at kMaxOutlineNodes. Exactly that many nodes are not marked as cut.
    return DocOutline{BuildOutline(*nodes), *total, *total > kMaxOutlineNodes};
  }

  // Does not check that the document exists: an unknown id gives an empty list, not NOT_FOUND.
  Result<std::vector<DocNode>> ListChunkNodes(const ctx::Context& c, uint64_t doc_id) override {
    auto nodes = db::Find<DocNode>(c, db_, "doc_id = ? AND node_type = ?", {std::to_string(doc_id), "chunk"},
                                   {.order_by = "ord ASC"});
    if (!nodes) return Fail(dbErr("查询文档 chunk 节点失败", nodes.error()));
    return std::move(*nodes);
  }

 private:
  // On return from indexTreeDocument, indexed plus failed equals chunks on every path, so a caller
  // can judge the outcome from failed alone. degraded records that the embedding service was
  // unavailable and is not a failure by itself.
  struct IndexCounts {
    int64_t chunks = 0, indexed = 0, failed = 0;
    bool degraded = false;
    int64_t nodes = 0;
  };

  // Finds archived documents too, since no status is asked for.
  Result<KnowledgeDocument> loadDocument(const ctx::Context& c, uint64_t id) {
    auto doc = db::First<KnowledgeDocument>(c, db_, "id = ?", {id});
    if (!doc) return Fail(dbErr("查询文档失败", doc.error()));
    if (!*doc) return Fail(notFound("文档不存在"));
    return std::move(**doc);
  }

  // Called only after a successful write, so a missing row is a DB_ERROR here and not the
  // NOT_FOUND of loadDocument.
  Result<KnowledgeDocument> readBack(const ctx::Context& c, uint64_t id) {
    auto doc = db::First<KnowledgeDocument>(c, db_, "id = ?", {id});
    if (!doc) return Fail(dbErr("查询更新后文档失败", doc.error()));
    if (!*doc) return Fail(dbErr("查询更新后文档失败", db::ErrNoRows()));
    return std::move(**doc);
  }

  // The status of the indexing of doc's version; a newer version's status
  // is left to its own indexing.
  Status setStatus(const ctx::Context& c, KnowledgeDocument& doc, const std::string& status) {
    // Cut to microseconds, the finest step that PostgreSQL and MySQL timestamps keep, so the time
    // left in doc is one those databases can hold exactly.
    const Time now = std::chrono::time_point_cast<std::chrono::microseconds>(text::Now());
    auto r = db_.Exec(c, "UPDATE knowledge_documents SET status = ?, updated_at = ? WHERE id = ? AND version = ?",
                      {status, now, doc.ID, doc.Version});
    if (!r) return Fail(dbErr("更新文档状态失败", r.error()));
    // No row matched because the version has moved on. That is no error: the newer update sets the
    // status itself, and doc keeps its old one.
    if (r->rows_affected == 0) return {};
    doc.Status = status;
    doc.UpdatedAt = now;
    return {};
  }

  // The chunks of the document's tree; a tree of more than
  // kMaxDocumentNodes nodes is refused (its building stops there).
  static Result<size_t> countChunks(std::string_view title, const ParsedDocument& parsed) {
    // A trial build, used only for its size: the id is 0 because a new document has none yet.
    // indexTreeDocument builds the tree again without a limit, so both callers must pass this
    // check first.
    auto tree = BuildDocTree(0, title, parsed.Blocks, 0, kMaxDocumentNodes);
    if (tree.Overflow) {
      return Fail(coded("DOCUMENT_TOO_LARGE", 413,
                        "文档结构过大：目录与文本块节点超过上限 " + std::to_string(kMaxDocumentNodes) +
                            " 个，请拆分后分别上传"));
    }
    return tree.Chunks.size();
  }

  // A refusal of the parse gate keeps its own code.
  static Error parseFailure(const Error& e) {
    if (auto q = ierr::AsQuendel(e); q && q->Code == "TOO_MANY_REQUESTS") return e;
    return coded("PARSE_ERROR", 400, "文档解析失败: " + e->Error());
  }

  // Bytes of the version texts of the author's documents and of their tags
  // (with the row and each chunk vector), plus `adding`, against the quota.
  Status checkQuota(const ctx::Context& c, const db::Session& s, const std::string& author, size_t adding) {
    // Call it inside the transaction that holds the author's holder row, or two uploads could both
    // read the old sum. A quota of 0 or less turns the check off.
    if (opts_.UserQuotaBytes <= 0) return {};
    const auto d = db_.GetDialect();
    // Measures bytes in each dialect. LENGTH counts characters for text on SQLite and PostgreSQL,
    // hence the cast to BLOB and OCTET_LENGTH; on MySQL LENGTH already counts bytes.
    auto len = [d](const std::string& col) {
      return d == db::Dialect::SQLite     ? "LENGTH(CAST(" + col + " AS BLOB))"
             : d == db::Dialect::Postgres ? "OCTET_LENGTH(" + col + ")"
                                          : "LENGTH(" + col + ")";
    };
    // kdoc_nodes keeps the document id as text, so the number is turned into text to compare them.
    const std::string id_text = d == db::Dialect::MySQL ? "CAST(d.id AS CHAR)" : "CAST(d.id AS TEXT)";
    // Two separate sums, because joining versions and tags in one would count a document's tags
    // once per version. Neither filters on status, so archived documents still use up the quota.
    auto rows = s.Query(
        c,
        "SELECT (SELECT COALESCE(SUM(" + len("v.content") +
            "), 0) FROM knowledge_versions v JOIN knowledge_documents d ON d.id = v.document_id WHERE d.created_by = "
            "?), (SELECT COALESCE(SUM(" + len("d.tags") +
            " * (1 + (SELECT COUNT(*) FROM kdoc_nodes n WHERE n.doc_id = " + id_text +
            " AND n.node_type = 'chunk'))), 0) FROM knowledge_documents d WHERE d.created_by = ? AND d.tags <> '[]')",
        {author, author});
    if (!rows) return Fail(dbErr("统计知识库存储失败", rows.error()));
    const int64_t used = rows->empty() ? 0
                                       : db::ToInt((*rows)[0][0]).value_or(0) + db::ToInt((*rows)[0][1]).value_or(0);
    // Filling the quota exactly is allowed: with a limit of 1000 and 900 used, 100 more passes and
    // 101 is refused.
    if (used + static_cast<int64_t>(adding) > opts_.UserQuotaBytes) {
      return Fail(coded("QUOTA_EXCEEDED", 403,
                        "知识库存储已达上限（每位用户 " + std::to_string(opts_.UserQuotaBytes >> 20) + " MiB）"));
    }
    return {};
  }

  // Every format's parse holds a slot of the gate, for as long as it runs.
  Result<ParsedDocument> parseToBlocks(const ctx::Context& c, const std::string& user, const std::string& format,
                                       const std::string& content, bool restore_fallback) {
    VT_TRY(auto ticket, gate_.Enter(c, user));
    if (IsBinaryFormat(format)) {
      // Must come before the base64 decoding: the content of a restored binary document is the
      // plain text stored with its version.
      if (restore_fallback) return ParsedDocument{format + "-text-restore", TextLinesToBlocks(content)};
      auto bytes = DecodeBase64Flexible(content);
      if (!bytes) return Fail(NewError("格式 " + format + " 为二进制格式，content 须为 base64 编码的文件字节"));
      // The limit is on the decoded file. Base64 turns 3 bytes into 4 characters, so the content
      // sent may be about a third longer.
      if (bytes->size() > kMaxDocumentBytes) {
        return Fail(NewError("格式 " + format + " 的文件超过 " + std::to_string(kMaxDocumentBytes >> 20) + " MiB"));
      }
      const auto* parser = parsers_.GetBinary(format);
      if (!parser) return Fail(NewError("格式 " + format + " 缺少二进制解析器"));
      return parser->ParseBytes(c, *bytes);
    }
    // A text format with a structured parser uses it; any other accepted format is split into
    // lines as plain text.
    if (const auto* parser = parsers_.GetStructured(format)) return parser->ParseStructured(content);
    return ParsedDocument{format, TextLinesToBlocks(content)};
  }

  // Writes the tree and the chunk vectors of the document's current
  // version. The old tree is replaced in one transaction; the old vectors
  // go only after it has committed (the document is "indexing" meanwhile,
  // so search does not see the gap).
  IndexCounts indexTreeDocument(const ctx::Context& c, const KnowledgeDocument& doc, const ParsedDocument& parsed,
                                bool reindex) {
    // Built without a node limit, because countChunks has already refused an oversized tree for
    // both callers. tree.Chunks holds positions in tree.Nodes, and everything below relies on that
    // order.
    auto tree = BuildDocTree(doc.ID, doc.Title, parsed.Blocks, 0);
    IndexCounts out;
    out.chunks = static_cast<int64_t>(tree.Chunks.size());
    out.degraded = !embeddings_->Available();
    out.nodes = static_cast<int64_t>(tree.Nodes.size());
    const std::string doc_id = std::to_string(doc.ID);

    bool overtaken = false;
    Status stored = db_.Transaction(c, [&](db::Tx& tx) -> Status {
      // Trees follow the version order: the row lock waits for another
      // indexing of this document, and a tree of a version older than the
      // document's is never written.
      auto current = tx.Query(c, std::string("SELECT version FROM knowledge_documents WHERE id = ?") +
                                     (tx.GetDialect() == db::Dialect::SQLite ? "" : " FOR UPDATE"),
                              {doc.ID});
      if (!current) {
        logger_.Error("知识库: 读取文档版本失败", {{"doc_id", doc_id}, {"error", current.error()->Error()}});
        return Fail(current.error());
      }
      // Say updates made versions 4 and 5, and 5 was committed first to the row's latest number
      // before 4 reached this point. The row then reads 5, greater than 4, so 4 writes nothing and
      // the tree is left to 5. An equal number goes on.
      if (!current->empty() && db::ToInt((*current)[0][0]).value_or(0) > doc.Version) {
        overtaken = true;
        return {};
      }
      if (reindex) {
        if (auto n = db::Delete<DocNode>(c, tx, "doc_id = ?", {doc_id}); !n) {
          logger_.Warn("知识库: 清理旧树节点失败", {{"doc_id", doc_id}, {"error", n.error()->Error()}});
        }
      }
      // Inserts in batches of 200 to bound the size of one statement; 450 nodes go in as 200, 200
      // and 50. The std::min keeps the last range within the vector.
      for (size_t from = 0; from < tree.Nodes.size(); from += 200) {
        std::vector<DocNode> batch(tree.Nodes.begin() + static_cast<ptrdiff_t>(from),
                                   tree.Nodes.begin() + static_cast<ptrdiff_t>(std::min(from + 200, tree.Nodes.size())));
        if (auto st = db::InsertMany(c, tx, batch); !st) {
          logger_.Error("知识库: 写入 kdoc_nodes 失败", {{"doc_id", doc_id}, {"error", st.error()->Error()}});
          return st;
        }
      }
      return {};
    });
    // Returns before the stored vectors are touched. Counting every chunk as failed makes the
    // caller ask for "error"; for an overtaken version setStatus then matches no row, so the newer
    // version's status stays.
    if (!stored || overtaken) {
      out.failed = out.chunks;
      return out;
    }
    if (reindex) {
      // Removes by document, not by version, so it has to run before the new vectors are written
      // or it would take them along.
      if (auto st = store_->DeleteByDoc(c, kCollection, docRef(doc.ID)); !st) {
        logger_.Warn("知识库: 清理旧树向量失败", {{"doc_id", doc_id}, {"error", st.error()->Error()}});
      }
    }
    // A document without chunks has nothing to embed. failed stays 0 and it becomes "active".
    if (tree.Chunks.empty()) return out;

    std::vector<std::string> texts;
    texts.reserve(tree.Chunks.size());
    // From here on position k means the same chunk in tree.Chunks, texts, vectors, items and ok.
    // Skipping an element in one of them would attach vectors to the wrong texts.
    for (size_t i : tree.Chunks) texts.push_back(tree.Nodes[i].Content);
    auto vectors = embeddings_->Embed(c, texts);
    if (!vectors) {
      logger_.Warn("知识库: embedding 整体失败，树 chunk 向量未入库", {{"doc_id", doc_id}, {"error", vectors.error()->Error()}});
      out.failed = out.chunks;
      return out;
    }
    // Holds pointers into tree.Nodes, so that vector must not be changed while the map is in use.
    std::map<std::string, const DocNode*> by_id;
    for (const auto& n : tree.Nodes) by_id[n.ID] = &n;
    std::vector<vector::Item> items;
    for (size_t k = 0; k < tree.Chunks.size(); ++k) {
      const auto& node = tree.Nodes[tree.Chunks[k]];
      // SearchResultFromPayload reads these keys back, so the names have to match. The document id
      // travels as text and is parsed there; a document without a directory gets an empty string.
      auto payload = std::make_shared<Json>(Json{
          {"title", doc.Title},
          {"content", node.Content},
          {"document_id", doc_id},
          {"directory_id", doc.DirectoryID ? std::to_string(*doc.DirectoryID) : std::string()},
          {"version", doc.Version},
          {"format", doc.Format},
          {"tags", doc.Tags},
          {"node_id", node.ID},
          {"node_path", text::Join(NodePathTitles(node, by_id), " / ")},
          {"uri", node.URI},
          {"parser", parsed.Format},
      });
      // The first chunk of document 42 at version 3 gets the id kb.42.3.1. With the version in it,
      // vectors of different versions cannot overwrite each other. If fewer vectors than texts
      // came back, the chunk gets an empty vector instead of a read past the end.
      items.push_back({"kb." + doc_id + "." + std::to_string(doc.Version) + "." + std::to_string(k + 1),
                       k < vectors->size() ? (*vectors)[k] : llm::Vector{}, std::move(payload)});
    }
    std::vector<bool> ok(items.size(), false);
    if (auto st = store_->UpsertBatch(c, kCollection, items); st) {
      std::fill(ok.begin(), ok.end(), true);
    } else {
      logger_.Warn("知识库: 树 chunk 向量批量入库失败，降级逐条写入",
                   {{"doc_id", doc_id}, {"items", static_cast<int64_t>(items.size())}, {"error", st.error()->Error()}});
      // After a failed batch each item is tried alone, so one that the store refuses costs only
      // its own chunk.
      for (size_t k = 0; k < items.size(); ++k) {
        if (auto one = store_->Add(c, kCollection, items[k].ID, items[k].Vector, items[k].Payload); one) {
          ok[k] = true;
        } else {
          logger_.Warn("知识库: 向量入库失败",
                       {{"doc_id", doc_id}, {"vector_id", items[k].ID}, {"error", one.error()->Error()}});
        }
      }
    }
    for (size_t k = 0; k < items.size(); ++k) {
      if (!ok[k]) {
        ++out.failed;
        continue;
      }
      // Counted before the node row is updated: if writing vector_id fails, that is only logged,
      // because the vector itself is stored and can be found.
      ++out.indexed;
      const auto& node = tree.Nodes[tree.Chunks[k]];
      // Only into this version's tree: a newer one has the same node ids.
      if (auto r = db_.Exec(c,
                            "UPDATE kdoc_nodes SET vector_id = ? WHERE id = ? AND EXISTS (SELECT 1 FROM "
                            "knowledge_documents WHERE id = ? AND version = ?)",
                            {items[k].ID, node.ID, doc.ID, doc.Version});
          !r) {
        logger_.Warn("知识库: 回填树节点 vector_id 失败", {{"node_id", node.ID}, {"error", r.error()->Error()}});
      }
    }
    return out;
  }

  // Removes both kinds of vectors: those of the tree by document reference, and those of
  // knowledge_chunks rows one by one by their id. Failures are only logged, since filterActive
  // drops hits of an archived document anyway.
  void purgeVectors(const ctx::Context& c, uint64_t id) {
    if (auto st = store_->DeleteByDoc(c, kCollection, docRef(id)); !st) {
      logger_.Warn("知识库: 清理归档文档树向量失败", {{"doc_id", id}, {"error", st.error()->Error()}});
    }
    auto chunks = db::Find<KnowledgeChunk>(c, db_, "document_id = ?", {id});
    if (!chunks) {
      logger_.Warn("知识库: 查询待清理向量失败", {{"doc_id", id}, {"error", chunks.error()->Error()}});
      return;
    }
    for (const auto& ch : *chunks) {
      if (ch.VectorID.empty()) continue;
      if (auto st = store_->Delete(c, kCollection, ch.VectorID); !st) {
        logger_.Warn("知识库: 清理归档文档向量失败", {{"vector_id", ch.VectorID}, {"error", st.error()->Error()}});
      }
    }
  }

  // Keeps the newest kMaxVersions versions. With a limit of 10 and 12 stored, the 2 with the
  // lowest numbers go, so the current one, which has the highest, stays. If a query fails nothing
  // is deleted, and the next content update tries again.
  void pruneVersions(const ctx::Context& c, uint64_t id) {
    auto n = db::Count<KnowledgeVersion>(c, db_, "document_id = ?", {id});
    if (!n || *n <= static_cast<int64_t>(kMaxVersions)) return;
    auto old = db::Find<KnowledgeVersion>(c, db_, "document_id = ?", {id},
                                          {.order_by = "version ASC", .limit = *n - static_cast<int64_t>(kMaxVersions)});
    if (!old || old->empty()) return;
    db::List ids;
    // The id is unsigned, so the list's signed integer alternative is named explicitly instead of
    // being left to conversion.
    for (const auto& v : *old) ids.emplace_back(std::in_place_type<int64_t>, static_cast<int64_t>(v.ID));
    if (auto d = db::Delete<KnowledgeVersion>(c, db_, "id IN ?", {ids}); !d) {
      logger_.Warn("知识库: 裁剪旧版本失败", {{"document_id", id}, {"error", d.error()->Error()}});
    }
  }

  // Embeds the query and asks the store for the nearest chunks. No vector for the query gives an
  // empty result, while a failing embedding or store is an error.
  Result<std::vector<SearchResult>> semanticSearch(const ctx::Context& c, const std::string& query, int64_t top_k) {
    auto vectors = embeddings_->Embed(c, {query});
    if (!vectors) return Fail(coded("EMBEDDING_ERROR", 500, "查询向量化失败: " + vectors.error()->Error()));
    if (vectors->empty()) return std::vector<SearchResult>{};
    auto hits = store_->Search(c, kCollection, (*vectors)[0], static_cast<int>(top_k));
    if (!hits) return Fail(coded("VECTOR_SEARCH_ERROR", 500, "语义检索失败: " + hits.error()->Error()));
    std::vector<SearchResult> out;
    for (const auto& h : *hits) {
      if (!h.Payload) continue;
      // Hits without usable content are skipped, since there would be nothing to show.
      if (auto r = SearchResultFromPayload(*h.Payload, h.Score)) out.push_back(std::move(*r));
    }
    // The filter runs after the store has applied top_k, so this pass can return fewer results
    // than asked for even when more readable ones exist.
    return filterActive(c, std::move(out));
  }

  std::vector<SearchResult> filterActive(const ctx::Context& c, std::vector<SearchResult> results) {
    if (results.empty()) return results;
    db::List ids;
    for (const auto& r : results) ids.emplace_back(std::in_place_type<int64_t>, static_cast<int64_t>(r.DocumentID));
    // The values must stand in the order of their placeholders: ids, status, then those that
    // readableBy appends for the condition at the end.
    db::Args args{ids, "active"};
    const std::string readable = readableBy(c, "", args);
    auto rows = db_.Query(c, "SELECT id, version FROM knowledge_documents WHERE id IN ? AND status = ? AND " + readable,
                          args);
    if (!rows) {
      // Nothing unchecked goes out.
      logger_.Warn("知识库: 过滤非 active 检索结果失败", {{"error", rows.error()->Error()}});
      return {};
    }
    std::map<uint64_t, int64_t> active;  // id -> current version
    for (const auto& row : *rows) {
      if (auto v = db::ToInt(row[0])) active[static_cast<uint64_t>(*v)] = db::ToInt(row[1]).value_or(0);
    }
    // A tree chunk of another version is left behind by an update that a
    // later one overtook (its vectors were written after the later purge).
    std::vector<SearchResult> out;
    for (auto& r : results) {
      auto it = active.find(r.DocumentID);
      // Only tree results are compared by version: with the document at version 5, a chunk left
      // from version 4 is dropped. Results of source "blocks" need only an active, readable
      // document.
      if (it != active.end() && (r.Source != "tree" || r.Version == it->second)) out.push_back(std::move(r));
    }
    return out;
  }

  // The condition (on the documents under `alias`) of the documents that
  // serve the caller's retrieval; its values are appended to args.
  static std::string readableBy(const ctx::Context& c, const std::string& alias, db::Args& args) {
    const std::string reader = c.StringValue(ctx::kUserID);
    // Call this at the point where the condition stands in the statement: it appends its values at
    // once, first the flag and then the reader. The alias comes with its dot, as in "d.", or
    // empty. A caller without a user id gets shared documents only.
    args.push_back(true);
    if (reader.empty()) return "(" + alias + "shared = ?)";
    args.push_back(reader);
    return "(" + alias + "shared = ? OR " + alias + "created_by = ?)";
  }

  // Reads a row by position. Columns 0 to 4 are the same for both sources; 5 and 6, the node id
  // and URI, exist only in tree rows. The SQLite read may add a column 7, which is not used here.
  static SearchResult keywordRow(const db::Row& row, const std::string& query, const char* source) {
    SearchResult r;
    r.Source = source;
    if (auto v = db::ToInt(row[0])) r.DocumentID = static_cast<uint64_t>(*v);
    if (auto v = db::ToText(row[1])) r.Title = *v;
    if (!row.IsNull(2)) {
      if (auto v = db::ToInt(row[2])) r.DirectoryID = static_cast<uint64_t>(*v);
    }
    if (auto v = db::ToInt(row[3])) r.Version = *v;
    // Null when the LEFT JOIN found no chunk for a document whose title matched; the result then
    // has an empty content.
    if (!row.IsNull(4)) {
      if (auto v = db::ToText(row[4])) r.Content = *v;
    }
    if (row.size() > 6) {
      if (auto v = db::ToText(row[5])) r.NodeID = *v;
      if (!row.IsNull(6)) {
        if (auto v = db::ToText(row[6])) r.URI = *v;
      }
    }
    // A coarse score for fusion: 1.0 when the title holds the query, 0.6 for a match elsewhere.
    // The find compares bytes, so a title that LIKE matched only by ignoring case gets 0.6.
    r.Score = r.Title.find(query) != std::string::npos ? 1.0 : 0.6;
    return r;
  }

  // Queries the older chunk table first and the node tree second, each up to top_k rows. The
  // joined list may exceed top_k; HybridFusion cuts it.
  Result<std::vector<SearchResult>> keywordSearch(const ctx::Context& c, const std::string& query, int64_t top_k) {
    const auto d = db_.GetDialect();
    const std::string p = "%" + EscapeLike(query) + "%";
    // On SQLite the pattern goes through unary plus (the same text): a LIKE
    // over a bare parameter makes SQLite plan the statement again each time
    // a new pattern is bound, and a pattern that starts with % has no plan
    // of its own to gain.
    const std::string like = (d == db::Dialect::SQLite ? " LIKE +?" : " LIKE ?") + likeEscape(d);
    db::Args legacy_args{"active"};
    std::string readable = readableBy(c, "d.", legacy_args);
    // Four uses of the pattern, two in the condition and two in the ordering, then the limit. A
    // title match weighs 2 and a text match 1, so both together rank first with 3.
    for (const auto& a : db::Args{p, p, p, p, top_k}) legacy_args.push_back(a);
    auto legacy = db_.Query(
        c,
        "SELECT d.id, d.title, d.directory_id, d.version, c.content FROM knowledge_documents d "
        "LEFT JOIN knowledge_chunks c ON c.document_id = d.id WHERE d.status = ? AND " + readable + " AND (d.title" + like +
            " OR c.content" + like + ") ORDER BY (CASE WHEN d.title" + like + " THEN 2 ELSE 0 END) + (CASE WHEN c.content" +
            like + " THEN 1 ELSE 0 END) DESC LIMIT ?",
        legacy_args);
    if (!legacy) return Fail(dbErr("关键词检索失败", legacy.error()));
    std::vector<SearchResult> out;
    for (const auto& row : *legacy) out.push_back(keywordRow(row, query, "blocks"));
    auto tree = d == db::Dialect::SQLite ? treeKeywordRowsSQLite(c, query, p, like, top_k)
                                         : treeKeywordRows(c, p, like, top_k);
    if (!tree) {
      logger_.Warn("知识库: 分层树关键词检索失败（降级仅旧表结果）", {{"error", tree.error()->Error()}});
      return out;
    }
    for (const auto& row : *tree) out.push_back(keywordRow(row, query, "tree"));
    // Stable, so equal scores keep the order of the SQL ranking, with rows of the older table
    // before those of the tree.
    std::stable_sort(out.begin(), out.end(), [](const SearchResult& a, const SearchResult& b) { return a.Score > b.Score; });
    return out;
  }

  static constexpr const char* kTreeKeywordColumns =
      "SELECT d.id, d.title, d.directory_id, d.version, n.content, n.id, n.uri";

  // Chunks whose document title, title or text holds the pattern p, best
  // first: title and text, title alone, text alone, chunk title alone.
  Result<std::vector<db::Row>> treeKeywordRows(const ctx::Context& c, const std::string& p, const std::string& like,
                                               int64_t top_k) {
    db::Args args{"active", "chunk"};
    const std::string readable = readableBy(c, "d.", args);
    // Five uses of the pattern: three in the condition and two in the ordering. A match in the
    // chunk title alone adds nothing to the rank and sorts last.
    for (const auto& a : db::Args{p, p, p, p, p, top_k}) args.push_back(a);
    VT_TRY(auto rows, db_.Query(
        c,
        std::string(kTreeKeywordColumns) + " FROM kdoc_nodes n LEFT JOIN knowledge_documents d ON d.id = " +
            docIDNumber(db_.GetDialect(), "n.doc_id") + " WHERE d.status = ? AND n.node_type = ? AND " + readable +
            " AND (d.title" + like + " OR n.title" + like + " OR n.content" + like + ") ORDER BY (CASE WHEN d.title" +
            like + " THEN 2 ELSE 0 END) + (CASE WHEN n.content" + like + " THEN 1 ELSE 0 END) DESC LIMIT ?",
        args));
    return std::vector<db::Row>(rows.begin(), rows.end());
  }

  // The same rows on SQLite, whose plan scans the nodes in rowid order and
  // keeps ties in that order: reads in scan order that stop at the rows
  // still wanted, instead of scoring every node. The classes of a matching
  // document title are read only when one matches; the others (text, chunk
  // title alone) come in one read, split again when it was cut short of
  // the text hits. A read whose rows must hold the query in the text or
  // the chunk title goes only through the nodes the trigram index gives,
  // in the same order, when the index can answer for the query.
  Result<std::vector<db::Row>> treeKeywordRowsSQLite(const ctx::Context& c, const std::string& query,
                                                     const std::string& p, const std::string& like, int64_t top_k) {
    // A null content makes LIKE null, and NOT null is null too, so such a row would fall out of
    // both the text class and its opposite. COALESCE turns it into 0, which puts it among the rows
    // without a text hit.
    const std::string text_hit = "COALESCE(n.content" + like + ", 0)";
    // Without a value, because the index is off or cannot answer this query, each read scans the
    // nodes instead and yields the same rows.
    const std::optional<std::string> match = text_index_ ? TrigramQuery(query) : std::nullopt;
    const std::string fts = kNodeTextIndex;
    // Chunks of readable active documents where `where` (with `patterns`
    // uses of p) holds, in scan order; with_hit adds text_hit as a column;
    // in_text: `where` holds only where the text or chunk title holds p.
    auto read = [&](const std::string& where, int patterns, int64_t limit, bool with_hit,
                    bool in_text) -> Result<std::vector<db::Row>> {
      // The index covers only rows that hold the query in the text or chunk title. A read that
      // also wants rows without either must scan, or it would lose them.
      const bool indexed = in_text && match;
      db::Args args;
      // The values are pushed in the order of their placeholders: the extra column in the SELECT,
      // MATCH, status, node type, the reader's condition, the patterns and last the limit. Moving
      // a part of the statement means moving its push.
      if (with_hit) args.push_back(p);
      if (indexed) args.push_back(*match);
      args.push_back("active");
      args.push_back("chunk");
      const std::string readable = readableBy(c, "d.", args);
      for (int i = 0; i < patterns; ++i) args.push_back(p);
      args.push_back(limit);
      const std::string from = indexed ? " FROM " + fts + " JOIN kdoc_nodes n ON n.rowid = " + fts + ".rowid"
                                       : std::string(" FROM kdoc_nodes n");
      VT_TRY(auto rows, db_.Query(c,
                                  std::string(kTreeKeywordColumns) + (with_hit ? ", " + text_hit : "") + from +
                                      " JOIN knowledge_documents d ON d.id = " +
                                      docIDNumber(db::Dialect::SQLite, "n.doc_id") + " WHERE " +
                                      (indexed ? fts + " MATCH ? AND " : std::string()) +
                                      "d.status = ? AND n.node_type = ? AND " + readable + " AND " + where +
                                      " ORDER BY " + (indexed ? fts : std::string("n")) + ".rowid LIMIT ?",
                                  args));
      return std::vector<db::Row>(rows.begin(), rows.end());
    };
    std::vector<db::Row> out;
    auto take = [&](std::vector<db::Row> rows) { out.insert(out.end(), rows.begin(), rows.end()); };
    auto left = [&] { return top_k - static_cast<int64_t>(out.size()); };
    db::Args title_args{"active"};
    const std::string doc_readable = readableBy(c, "d.", title_args);
    title_args.push_back(p);
    // A cheap probe for one readable document whose title matches. When there is none, the two
    // title reads below are skipped.
    VT_TRY(auto titled, db_.Query(c,
                                  "SELECT 1 FROM knowledge_documents d WHERE d.status = ? AND " + doc_readable +
                                      " AND d.title" + like + " LIMIT 1",
                                  title_args));
    if (!titled.empty()) {
      // The classes are read best first and exclude one another, so a chunk is not returned twice.
      // Each read asks only for what is still left of top_k.
      VT_TRY(auto both, read("d.title" + like + " AND " + text_hit, 2, left(), false, true));
      take(std::move(both));
      if (left() > 0) {
        // Not marked as in_text: these chunks match through the document title and may hold the
        // query nowhere themselves, so the index cannot supply them.
        VT_TRY(auto title_only, read("d.title" + like + " AND NOT " + text_hit, 2, left(), false, false));
        take(std::move(title_only));
      }
    }
    if (left() <= 0) return out;
    const int64_t wanted = left();
    VT_TRY(auto rest, read("(" + text_hit + " OR n.title" + like + ") AND NOT d.title" + like, 3, wanted, true, true));
    auto is_text = [](const db::Row& r) { return db::ToInt(r[7]).value_or(0) != 0; };
    // Suppose 3 rows are wanted and the read gives text, chunk title, text. It was full, so
    // another text hit may lie beyond the cut, and the classes must be read apart. Had 5 been
    // wanted, these 3 would be all there are, and moving the text hits to the front is enough.
    if (static_cast<int64_t>(rest.size()) < wanted || std::all_of(rest.begin(), rest.end(), is_text)) {
      // Every such row, or only text hits: text hits first, each in scan order.
      std::stable_partition(rest.begin(), rest.end(), is_text);
      take(std::move(rest));
      return out;
    }
    // Reads again from the start of the scan. The mixed rows in rest are thrown away, so nothing
    // is counted twice.
    VT_TRY(auto text, read(text_hit + " AND NOT d.title" + like, 2, wanted, false, true));
    take(std::move(text));
    if (left() > 0) {
      VT_TRY(auto chunk_title,
             read("n.title" + like + " AND NOT " + text_hit + " AND NOT d.title" + like, 3, left(), false, true));
      take(std::move(chunk_title));
    }
    return out;
  }

  // Adds the titles on the way to each hit, and the URI where it is missing. A failed query is
  // logged and leaves the results as they are, because they are usable without a path.
  void attachNodeInfo(const ctx::Context& c, std::vector<SearchResult>& results) {
    db::List ids;
    std::set<std::string> seen;
    for (const auto& r : results) {
      // Results without a node id come from the older table and have no path. A node that occurs
      // twice is asked for once.
      if (!r.NodeID.empty() && seen.insert(r.NodeID).second) ids.push_back(r.NodeID);
    }
    if (ids.empty()) return;
    auto hit_nodes = db::Find<DocNode>(c, db_, "id IN ?", {ids});
    if (!hit_nodes) {
      logger_.Warn("知识库: 查询树节点失败", {{"error", hit_nodes.error()->Error()}});
      return;
    }
    if (hit_nodes->empty()) return;
    db::List docs;
    std::set<std::string> seen_docs;
    for (const auto& n : *hit_nodes) {
      if (seen_docs.insert(n.DocID).second) docs.push_back(n.DocID);
    }
    // The nodes a path can pass: roots and sections (chunks are leaves),
    // without their texts.
    auto rows = db_.Query(c, "SELECT id, parent_id, title FROM kdoc_nodes WHERE doc_id IN ? AND node_type <> ?",
                          {docs, "chunk"});
    if (!rows) {
      logger_.Warn("知识库: 查询树节点路径失败", {{"error", rows.error()->Error()}});
      return;
    }
    // Given its full size at once and not grown later, because by_id keeps pointers to its
    // elements.
    std::vector<DocNode> above(rows->size());
    for (size_t i = 0; i < rows->size(); ++i) {
      const auto& row = (*rows)[i];
      above[i].ID = db::ToText(row[0]).value_or("");
      if (!row.IsNull(1)) above[i].ParentID = db::ToText(row[1]).value_or("");
      if (!row.IsNull(2)) above[i].Title = db::ToText(row[2]).value_or("");
    }
    std::map<std::string, const DocNode*> by_id;
    for (const auto& n : above) by_id[n.ID] = &n;
    // Entered after the rows above so that a hit which is itself a root or section points to its
    // full row; the reduced one carries no URI.
    for (const auto& n : *hit_nodes) by_id[n.ID] = &n;
    for (auto& r : results) {
      auto it = by_id.find(r.NodeID);
      if (r.NodeID.empty() || it == by_id.end()) continue;
      r.NodePath = NodePathTitles(*it->second, by_id);
      if (r.URI.empty()) r.URI = it->second->URI;
    }
  }

  db::Database db_;
  std::shared_ptr<vector::VectorStore> store_;
  std::shared_ptr<llm::EmbeddingService> embeddings_;
  // Changed only in the constructor and read from then on.
  Registry parsers_;
  log::Logger logger_;
  ServiceOptions opts_;
  ParseGate gate_;
  bool text_index_ = false;  // keyword search reads the nodes' trigram index
};

// Unreadable tags become null and an empty list becomes [], so a client can tell them apart.
Json optionalTags(const std::optional<std::vector<std::string>>& tags) { return tags ? Json(*tags) : Json(nullptr); }

}  // namespace

// Puts a backslash before the two LIKE wildcards and before the backslash itself: a_b% becomes
// a\_b\%. The result is right only in a LIKE with the clause from likeEscape.
std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  return out;
}

// Drops ASCII whitespace, such as line breaks in wrapped base64, and tries standard and then URL
// alphabet, each with padding first. "-_8=" fits only the padded URL form and gives the bytes FB
// FF. Input that decodes to nothing counts as undecodable.
std::optional<std::string> DecodeBase64Flexible(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (char ch : in) {
    if ((ch >= 9 && ch <= 13) || ch == ' ') continue;
    s += ch;
  }
  if (s.empty()) return std::nullopt;
  for (auto [url, padded] : {std::pair{false, true}, {false, false}, {true, true}, {true, false}}) {
    if (auto out = crypto::DecodeBase64Form(s, url ? crypto::Base64Alphabet::URL : crypto::Base64Alphabet::Standard, padded);
        out && !out->empty())
      return out;
  }
  return std::nullopt;
}

// Stretches the values to the range 0 to 1: 0.2, 0.8 and 0.5 become 0, 1 and 0.5.
void NormalizeMinMax(std::vector<double>& values) {
  if (values.empty()) return;
  auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  const double min = *lo, max = *hi;
  // Equal values would mean dividing by zero. They become 1 if positive and otherwise stay, so a
  // pass that found nothing, with 0 everywhere, adds nothing to the fused score.
  if (max - min < 1e-9) {
    for (auto& v : values) {
      if (v > 0) v = 1;
    }
    return;
  }
  for (auto& v : values) v = (v - min) / (max - min);
}

// Merges both lists into one entry per chunk and ranks by a weighted sum. A chunk missing from one
// pass counts as 0 there, which also pulls that pass's minimum down to 0.
std::vector<SearchResult> HybridFusion(const std::vector<SearchResult>& semantic,
                                       const std::vector<SearchResult>& keyword, int64_t top_k) {
  struct Merged {
    SearchResult r;
    double sem = 0, kw = 0;
  };
  std::vector<Merged> entries;
  std::map<std::string, size_t> at;
  auto add = [&](const SearchResult& r, bool is_sem) {
    // The key uses the content, not the node id, so the same text of one document version merges
    // whichever table it came from. The semantic list is added first, so its title and ids are
    // kept.
    auto key = std::to_string(r.DocumentID) + "|" + std::to_string(r.Version) + "|" + r.Content;
    auto [it, fresh] = at.try_emplace(key, entries.size());
    if (fresh) entries.push_back({r, 0, 0});
    (is_sem ? entries[it->second].sem : entries[it->second].kw) = r.Score;
  };
  for (const auto& r : semantic) add(r, true);
  for (const auto& r : keyword) add(r, false);
  std::vector<double> sem, kw;
  for (const auto& e : entries) {
    sem.push_back(e.sem);
    kw.push_back(e.kw);
  }
  NormalizeMinMax(sem);
  NormalizeMinMax(kw);
  // Say the semantic pass gives A 0.9 and B 0.5, the keyword pass B 1.0 and C 0.6. Normalized,
  // semantic is 1, 0.56, 0 and keyword 0, 1, 0.6, so A gets 0.6, B about 0.73 and C 0.24. B leads
  // because both passes found it.
  for (size_t i = 0; i < entries.size(); ++i) entries[i].r.Score = 0.6 * sem[i] + 0.4 * kw[i];
  std::stable_sort(entries.begin(), entries.end(), [](const Merged& a, const Merged& b) { return a.r.Score > b.r.Score; });
  std::vector<SearchResult> out;
  for (size_t i = 0; i < entries.size() && static_cast<int64_t>(i) < top_k; ++i) out.push_back(std::move(entries[i].r));
  return out;
}

uint64_t UintFromAny(const Json* v) {
  if (!v || v->is_null()) return 0;
  // Tested before is_number_integer, which is also true for unsigned values; reading those as
  // int64_t would not fit the upper half of the range.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) return static_cast<uint64_t>(v->get<int64_t>());
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // Converting a double outside the target range is undefined, so it is checked first. 3.9 gives
    // 3; a negative value, one from 2^64 up or NaN gives 0.
    return d >= 0 && d < 1.8446744073709552e19 ? static_cast<uint64_t>(d) : 0;
  }
  if (v->is_string()) return text::ParseUint(v->get<std::string>()).value_or(0);
  return 0;
}

// Keeps "no value" apart from 0. A missing key, null, text that is no number or another type stays
// empty, so no directory is not reported as directory 0.
std::optional<uint64_t> UintPtrFromAny(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number()) return UintFromAny(v);
  if (v->is_string()) return text::ParseUint(v->get<std::string>());
  return std::nullopt;
}

int64_t IntFromAny(const Json* v) {
  if (!v || v->is_null()) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // The limits lie just inside the int64_t range of about 9.22e18, so the cast is defined;
    // values beyond them and NaN give 0.
    return d > -9.2e18 && d < 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  if (v->is_string()) return text::ParseInt(v->get<std::string>()).value_or(0);
  return 0;
}

// Only the content is required. Other missing or mistyped fields become empty or 0, and a document
// id of 0 is then left to filterActive, which looks it up like any other.
std::optional<SearchResult> SearchResultFromPayload(const Json& payload, double score) {
  if (!payload.is_object()) return std::nullopt;
  auto str = [&](const char* k) -> std::string {
    auto it = payload.find(k);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto get = [&](const char* k) -> const Json* {
    auto it = payload.find(k);
    return it == payload.end() ? nullptr : &*it;
  };
  SearchResult r;
  r.Content = str("content");
  if (r.Content.empty()) return std::nullopt;
  r.Title = str("title");
  r.NodeID = str("node_id");
  r.URI = str("uri");
  r.DocumentID = UintFromAny(get("document_id"));
  r.DirectoryID = UintPtrFromAny(get("directory_id"));
  r.Version = IntFromAny(get("version"));
  r.Score = score;
  // The source also decides whether filterActive compares versions, which it does for "tree".
  r.Source = r.NodeID.empty() ? "blocks" : "tree";
  return r;
}

// The recursion goes no deeper than the tree it is given, which ListDirectories limits to
// kMaxDirectoryDepth. A directory without children has no "children" key.
Json ToJson(const DirectoryNode& n) {
  Json j = model::ColumnsToJson(n.Dir);
  if (!n.Children.empty()) {
    Json kids = Json::array();
    for (const auto& k : n.Children) kids.push_back(ToJson(k));
    j["children"] = std::move(kids);
  }
  return j;
}

Json ToJson(const DocumentListItem& i) {
  Json j = model::ColumnsToJson(i.Doc);
  // The list leaves the hash out; the detail view below passes the document's columns on as they
  // are.
  j.erase("content_hash");
  // Replaces the stored tag text with a real JSON array, or null when it could not be read.
  j["tags"] = optionalTags(i.Tags);
  return j;
}

Json ToJson(const DocumentPage& p) {
  Json items = Json::array();
  for (const auto& i : p.Items) items.push_back(ToJson(i));
  return Json{{"total", p.Total}, {"page", p.Page}, {"page_size", p.PageSize}, {"items", std::move(items)}};
}

Json ToJson(const DocumentDetail& d) {
  Json chunks = Json::array();
  for (const auto& c : d.Chunks) chunks.push_back(model::ColumnsToJson(c));
  Json j{{"document", model::ColumnsToJson(d.Document)},
         {"content", d.Content},
         {"tags", optionalTags(d.Tags)},
         {"chunks", std::move(chunks)}};
  // The key is absent when the page holds no nodes, while the total and paging below are written
  // regardless.
  if (!d.Nodes.empty()) {
    Json nodes = Json::array();
    for (const auto& n : d.Nodes) nodes.push_back(ToJson(n));
    j["nodes"] = std::move(nodes);
  }
  j["node_total"] = d.NodeTotal;
  j["node_page"] = d.NodePage.Page;
  j["node_page_size"] = d.NodePage.PageSize;
  return j;
}

Json ToJson(const CreateDocResult& r) {
  return Json{{"document", model::ColumnsToJson(r.Document)},
              {"chunk_count", r.ChunkCount},
              {"indexed", r.Indexed},
              {"failed", r.Failed},
              {"degraded", r.Degraded},
              {"node_count", r.NodeCount},
              {"parser", r.Parser}};
}

Json ToJson(const SearchResult& r) {
  Json j{{"document_id", r.DocumentID}, {"title", r.Title}, {"content", r.Content}};
  // Optional fields are left out when empty instead of being written as null or an empty string.
  if (r.DirectoryID) j["directory_id"] = *r.DirectoryID;
  j["version"] = r.Version;
  j["score"] = r.Score;
  j["source"] = r.Source;
  if (!r.NodeID.empty()) j["node_id"] = r.NodeID;
  if (!r.NodePath.empty()) j["node_path"] = r.NodePath;
  if (!r.URI.empty()) j["uri"] = r.URI;
  return j;
}

// One row per user, with the user's id as primary key. That lets InsertOrIgnore skip an existing
// row and gives CreateDocument a single row to lock.
const db::Table<QuotaHolder>& DescribeTable(const QuotaHolder*) {
  static const auto t = db::Table<QuotaHolder>(QuotaHolder::TableName())
      .Column("id", &QuotaHolder::ID, {.type = "varchar(255)", .primary_key = true});
  return t;
}

// Without an author a document matches no reader in readableBy, so only the shared flag lets it
// serve a search. Rows already shared are not touched: a second run returns 0.
Result<int64_t> ShareDocumentsWithoutAuthor(const ctx::Context& c, const db::Session& s) {
  // Every document written since has its author's user id.
  VT_TRY(auto res, s.Exec(c,
                          "UPDATE knowledge_documents SET shared = ? "
                          "WHERE (created_by IS NULL OR created_by = '') AND shared = ?",
                          {true, false}));
  return res.rows_affected;
}

std::shared_ptr<KnowledgeService> NewService(db::Database db, std::shared_ptr<vector::VectorStore> store,
                                             std::shared_ptr<llm::EmbeddingService> embeddings,
                                             std::optional<log::Logger> logger, ServiceOptions opts) {
  // Without a logger from the caller the default one is used.
  return std::make_shared<Service>(std::move(db), std::move(store), std::move(embeddings),
                                   logger ? *logger : log::Default(), std::move(opts));
}

// Starts from the defaults of ServiceOptions. A variable that is unset, empty, not a number or out
// of range is ignored without a message.
ServiceOptions ServiceOptionsFromEnv() {
  ServiceOptions o;
  if (const char* v = std::getenv("OSTREL_KNOWLEDGE_USER_QUOTA_MB"); v && *v) {
    // Given in MiB: 100 becomes 104857600 bytes. The upper limit keeps the shift from overflowing,
    // and 0 is accepted and turns the quota off.
    if (auto mb = text::ParseInt(v); mb && *mb >= 0 && *mb <= (INT64_MAX >> 20)) o.UserQuotaBytes = *mb << 20;
  }
  if (const char* v = std::getenv("OSTREL_KNOWLEDGE_PARSE_SLOTS"); v && *v) {
    // Takes 1 to 256 slots. Zero is ignored here, unlike for the quota, so it cannot be used to
    // switch parsing off.
    if (auto n = text::ParseInt(v); n && *n > 0 && *n <= 256) o.ParseSlots = static_cast<size_t>(*n);
  }
  return o;
}

}  // namespace vantri::ostrel::knowledge
