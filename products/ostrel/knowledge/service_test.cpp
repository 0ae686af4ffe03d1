/*
 * Drives a knowledge service end to end against a real database, a vector store kept on disk and a
 * word-based embedding, then checks a few pure helpers on their own. A fixture builds this set
 * afresh for each database test, and the tests go in through the service calls but often read or
 * damage the tables directly to see what a call really stored. The store wrapper and the embedding
 * carry switches and one-shot hooks, with which a test makes a step fail or runs a second update
 * in the middle of a first. Errors are compared as one string of code, status and detail, so the
 * wording of the messages is part of what is checked. The helper tests at the end and the trigram
 * query test need no database.
 */
#include "products/ostrel/knowledge/service.h"

#include <gtest/gtest.h>

#include <mutex>

#include <filesystem>
#include <fstream>
#include <thread>
#include <set>

#include "platform/crypto/base64.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/model/migrate.h"
#include "platform/vector/disk_store.h"
#include "products/ostrel/knowledge/test_util.h"
#include "products/ostrel/knowledge/text_index.h"
#include "platform/util/uuid.h"
#include "testing/at_once.h"
#include "testing/testdb.h"

namespace vantri::ostrel::knowledge {
namespace {

using testing::WordEmbedding;

// The disk store, with a batch write that can be made to fail.
class FlakyStore final : public vector::VectorStore {
 public:
  // The wrapper shares ownership of the real store and forwards each call to it, so vectors
  // written before a switch is flipped are still there afterwards.
  explicit FlakyStore(std::shared_ptr<vector::VectorStore> inner) : inner_(std::move(inner)) {}
  // Single writes pass even while batch writes are refused; the embedding trouble test relies on
  // this difference.
  Status Add(const ctx::Context& c, const std::string& col, const std::string& id, std::span<const float> v,
             vector::PayloadRef p) override {
    return inner_->Add(c, col, id, v, std::move(p));
  }
  Status ClearCollection(const ctx::Context& c, const std::string& col) override { return inner_->ClearCollection(c, col); }
  Result<std::int64_t> Count(const ctx::Context& c, const std::string& col) override { return inner_->Count(c, col); }
  Status Delete(const ctx::Context& c, const std::string& col, const std::string& id) override {
    return inner_->Delete(c, col, id);
  }
  Status DeleteByDoc(const ctx::Context& c, const std::string& col, const std::string& ref) override {
    return inner_->DeleteByDoc(c, col, ref);
  }
  Status Health(const ctx::Context& c) override { return inner_->Health(c); }
  Result<std::vector<vector::Hit>> QueryWithFilter(const ctx::Context& c, const std::string& col,
                                                   std::span<const float> q, int k, const vector::Filter& f) override {
    return inner_->QueryWithFilter(c, col, q, k, f);
  }
  Result<std::vector<vector::SearchHit>> Search(const ctx::Context& c, const std::string& col, std::span<const float> q,
                                                int k) override {
    // Answers success with no hits, not an error, so a search goes on with its keyword half alone.
    if (blind) return std::vector<vector::SearchHit>{};
    return inner_->Search(c, col, q, k);
  }
  Status UpsertBatch(const ctx::Context& c, const std::string& col, const std::vector<vector::Item>& items) override {
    // The refusal comes before the hook, so a refused batch leaves the hook armed for the next
    // one.
    if (fail_batch) return Fail(NewError("batch refused"));
    // The hook is taken out of the field before it runs. An update made inside the hook writes a
    // batch of its own through this same method, and would otherwise start the hook again without
    // end. The outer batch reaches the inner store only after the hook returns, so its vectors
    // arrive last.
    if (auto hook = std::exchange(before_batch, nullptr)) hook();
    return inner_->UpsertBatch(c, col, items);
  }
  // Refuses UpsertBatch only; Add, the deletes and the searches go on working.
  bool fail_batch = false;
  bool blind = false;  // searches find nothing
  std::function<void()> before_batch;  // run once, before the next batch write

 private:
  std::shared_ptr<vector::VectorStore> inner_;
};

// Gives code, status and detail in one string, such as "NOT_FOUND 404 文档不存在". An error that
// carries no code gets the prefix "uncoded: ", so it cannot pass for an expected one.
std::string codeOf(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code + " " + std::to_string(q->Status) + " " + q->Detail : "uncoded: " + ErrorText(e);
}

// Runs its tests once per database dialect. The store and the embedding are kept by their concrete
// types beside the service that uses them, so a test can flip their switches after the service is
// built.
class KnowledgeServiceTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here; going on would use a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(model::MigrateAIProductTables(ctx, db));
    // Calls made with this context act as user u1. Search serves the caller's own documents, so
    // without a user id the documents made by Create would not be found.
    ctx = ctx.WithValue(std::string(ctx::kUserID), std::string("u1"));
    // A fresh name per test keeps vectors of one test out of another, also when several test
    // processes share the temp directory.
    dir_ = std::filesystem::temp_directory_path() / ("kb-" + util::NewUUID());
    std::filesystem::create_directories(dir_);
    auto disk = vector::NewDiskVectorStore((dir_ / "vectors.json").string());
    ASSERT_TRUE(disk);
    store = std::make_shared<FlakyStore>(*disk);
    embedding = std::make_shared<WordEmbedding>();
    svc = NewService(db, store, embedding);
    // The tree reads are a separate interface of the same object. This raw pointer is owned
    // through svc, so a test that assigns a new service to svc must not use it afterwards.
    tree = dynamic_cast<TreeService*>(svc.get());
  }
  void TearDown() override {
    std::error_code ec;
    // The path is still empty when SetUp returned early. The error code overload keeps a failed
    // removal from throwing out of the teardown.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    DialectTest::TearDown();
  }

  // A refused upload is recorded as a test failure and a default document is returned; callers
  // that cannot go on without a document check its ID against 0. The request names no author, so
  // the document belongs to the context's user.
  model::KnowledgeDocument Create(const std::string& title, const std::string& content, const std::string& format = "md",
                                  std::vector<std::string> tags = {}) {
    auto r = svc->CreateDocument(ctx, {.Title = title, .Format = format, .Content = content, .Tags = std::move(tags)});
    EXPECT_TRUE(r) << (r ? "" : codeOf(r.error()));
    return r ? r->Document : model::KnowledgeDocument{};
  }

  // Sends neither title nor tags, which leaves both as they are, and hands errors back unasserted
  // because several tests expect one.
  Result<model::KnowledgeDocument> Update(uint64_t id, const std::string& content) {
    return svc->UpdateDocument(ctx, id, {.Content = content, .ChangeNote = "edit"});
  }

  // Lists the ids in the store by a search whose k of 1000 is far above what these tests write. A
  // failed search gives an empty list too. Sorting takes the scores out of the comparison.
  std::vector<std::string> VectorIDs() {
    std::vector<float> q(6, 1.0f);
    auto hits = store->Search(ctx, kCollection, q, 1000);
    std::vector<std::string> ids;
    if (hits) {
      for (const auto& h : *hits) ids.push_back(h.ID);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // A hook that runs an update of document `id` to "beta words", its
  // version 3, to its end.
  std::function<void()> Overtake(uint64_t id) {
    // Version 3 holds only if the interrupted update has already stored its version 2, so a hook
    // placed too early shows up here. The assertion returns from the lambda alone; the outer
    // update carries on after it.
    return [this, id] {
      auto later = Update(id, "beta words");
      ASSERT_TRUE(later) << codeOf(later.error());
      EXPECT_EQ(later->Version, 3);
    };
  }

  // Cuts the text at 20 bytes, not characters, so "kiwi in the first plain." becomes "kiwi in the
  // first pl". Text outside ASCII could be cut inside a character.
  std::vector<std::string> Titles(const std::vector<SearchResult>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.Title + ":" + h.Content.substr(0, 20));
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<FlakyStore> store;
  std::shared_ptr<WordEmbedding> embedding;
  std::shared_ptr<KnowledgeService> svc;
  TreeService* tree = nullptr;
};

TEST_P(KnowledgeServiceTest, CreatedDocumentsAreFoundAndUpdatesReplaceWhatSearchFinds) {
  // The tree is Policies, then Money with the first chunk and the subsection Goods, which holds
  // the second chunk.
  auto doc = Create("Policies", "# Money\nRefund requests are paid in 14 days.\n\n## Goods\nShipping takes a week.");
  EXPECT_EQ(doc.Status, "active");
  EXPECT_EQ(doc.Version, 1);

  auto hits = svc->Search(ctx, "refund", 5);
  ASSERT_TRUE(hits) << codeOf(hits.error());
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].Content, "Refund requests are paid in 14 days.");
  EXPECT_EQ((*hits)[0].Source, "tree");
  // The path lists the titles from the document down to the section holding the chunk; the chunk
  // itself adds no entry.
  EXPECT_EQ((*hits)[0].NodePath, (std::vector<std::string>{"Policies", "Money"}));
  // Chunks are numbered from 1 across the document, and the number is part of the URI.
  EXPECT_EQ((*hits)[0].URI, "doc://ostrel/" + std::to_string(doc.ID) + "?chunk=1");
  auto nested = svc->Search(ctx, "shipping", 1);
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->size(), 1u);
  EXPECT_EQ((*nested)[0].NodePath, (std::vector<std::string>{"Policies", "Money", "Goods"}));

  auto updated = Update(doc.ID, "# Care\nWarranty lasts two years.");
  ASSERT_TRUE(updated) << codeOf(updated.error());
  EXPECT_EQ(updated->Version, 2);
  EXPECT_EQ(updated->Status, "active");
  const std::string id = std::to_string(doc.ID);
  // A vector id is built from document, version and chunk number: document 7 at version 2 has
  // kb.7.2.1 for its first chunk. One id left means the update also removed both vectors of
  // version 1.
  EXPECT_EQ(VectorIDs(), (std::vector<std::string>{"kb." + id + ".2.1"}));
  auto after = svc->Search(ctx, "refund", 5);
  ASSERT_TRUE(after);
  // The list need not be empty, since the semantic half may return the new text for an old word;
  // what matters is that no old text comes back.
  for (const auto& h : *after) EXPECT_EQ(h.Content.find("Refund"), std::string::npos) << h.Content;
  auto warranty = svc->Search(ctx, "warranty", 5);
  ASSERT_TRUE(warranty);
  ASSERT_FALSE(warranty->empty());
  EXPECT_EQ((*warranty)[0].Content, "Warranty lasts two years.");
  EXPECT_EQ((*warranty)[0].Version, 2);

  auto outline = tree->GetOutline(ctx, doc.ID);
  ASSERT_TRUE(outline);
  ASSERT_EQ(outline->Roots.size(), 1u);
  // The single root stands for the document, so the first heading is its child.
  EXPECT_EQ(outline->Roots[0].Children.at(0).Title, "Care");
  auto chunks = tree->ListChunkNodes(ctx, doc.ID);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].VectorID, "kb." + id + ".2.1");
}

// A few kilobytes of one-line headings make a node each: the tree has a
// bound, and its reads answer a page of nodes and a capped outline.
TEST_P(KnowledgeServiceTest, TreesHaveANodeBoundAndAreReadInPages) {
  // Each line is a level-one heading without a body, which gives one section and no chunk. With
  // the root, headings(3) makes 4 nodes.
  auto headings = [](size_t n) {
    std::string md;
    for (size_t i = 1; i <= n; ++i) md += "# h" + std::to_string(i) + "\n";
    return md;
  };
  // The root and kMaxDocumentNodes sections: one node too many.
  auto over = svc->CreateDocument(ctx, {.Title = "Too many", .Format = "md", .Content = headings(kMaxDocumentNodes)});
  ASSERT_FALSE(over);
  EXPECT_EQ(codeOf(over.error()), "DOCUMENT_TOO_LARGE 413 文档结构过大：目录与文本块节点超过上限 " +
                                      std::to_string(kMaxDocumentNodes) + " 个，请拆分后分别上传");
  // The refusal must come before the first write: neither the document row nor a part of its tree
  // may remain.
  EXPECT_EQ(*db::Count<model::KnowledgeDocument>(ctx, db, ""), 0);
  EXPECT_EQ(*db::Count<DocNode>(ctx, db, ""), 0);

  // 2100 sections and the root make 2101 nodes, above the outline's 2000 but far below the 20000
  // of a document, so the upload passes and the outline is cut.
  const size_t sections = static_cast<size_t>(kMaxOutlineNodes) + 100;
  auto doc = Create("Many", headings(sections));
  ASSERT_NE(doc.ID, 0u);
  const int64_t total = static_cast<int64_t>(sections) + 1;
  // An update to too large a tree changes nothing.
  auto grown = Update(doc.ID, headings(kMaxDocumentNodes + 5));
  ASSERT_FALSE(grown);
  EXPECT_TRUE(codeOf(grown.error()).starts_with("DOCUMENT_TOO_LARGE 413")) << codeOf(grown.error());
  EXPECT_EQ(svc->GetDocument(ctx, doc.ID)->Document.Version, 1);

  auto first = svc->GetDocument(ctx, doc.ID);
  ASSERT_TRUE(first) << codeOf(first.error());
  EXPECT_EQ(first->NodeTotal, total);
  ASSERT_EQ(static_cast<int64_t>(first->Nodes.size()), kDefaultNodePageSize);
  // Ord counts from 1 in document order and the root is node 1, so the first node of a page is
  // (page - 1) * size + 1.
  EXPECT_EQ(first->Nodes.front().Ord, 1);
  struct Case {
    NodePaging ask;
    int64_t page, size, count, first_ord;
  };
  // Of 2101 nodes, page 2 with size 1000 is cut to 500 and starts at node 501; page 5 of 500 holds
  // the last 101 from node 2001; page 6 is empty. Page 0 and size -3 fall back to page 1 and 100.
  // For the largest page number the offset would not fit in 64 bits, and the answer must be an
  // empty page, not an error or a wrapped offset.
  const Case cases[] = {
      {{2, 1000}, 2, kMaxNodePageSize, kMaxNodePageSize, kMaxNodePageSize + 1},
      {{5, 500}, 5, 500, total - 2000, 2001},
      {{6, 500}, 6, 500, 0, 0},
      {{0, -3}, 1, kDefaultNodePageSize, kDefaultNodePageSize, 1},
      {{INT64_MAX, 500}, INT64_MAX, 500, 0, 0},
  };
  for (const auto& tc : cases) {
    auto page = svc->GetDocument(ctx, doc.ID, tc.ask);
    ASSERT_TRUE(page) << codeOf(page.error());
    EXPECT_EQ(page->NodePage.Page, tc.page);
    EXPECT_EQ(page->NodePage.PageSize, tc.size);
    // The total is reported on pages past the end too, so a reader can find its way back.
    EXPECT_EQ(page->NodeTotal, total);
    ASSERT_EQ(static_cast<int64_t>(page->Nodes.size()), tc.count) << tc.ask.Page;
    // An empty page has no first node, and front() on an empty vector is undefined.
    if (tc.count > 0) {
      EXPECT_EQ(page->Nodes.front().Ord, tc.first_ord);
    }
  }

  auto outline = tree->GetOutline(ctx, doc.ID);
  ASSERT_TRUE(outline) << codeOf(outline.error());
  EXPECT_TRUE(outline->Truncated);
  EXPECT_EQ(outline->NodeTotal, total);
  ASSERT_EQ(outline->Roots.size(), 1u);
  // The root takes one of the 2000 places, so 1999 sections remain and the last one is h1999.
  EXPECT_EQ(static_cast<int64_t>(outline->Roots[0].Children.size()), kMaxOutlineNodes - 1);
  EXPECT_EQ(outline->Roots[0].Children.back().Title, "h" + std::to_string(kMaxOutlineNodes - 1));
}

// Text, Markdown and HTML parse in the same bounded slots as PDF and DOCX:
// with the only slot held by one user's PDF, nobody's text parse runs.
TEST_P(KnowledgeServiceTest, EveryFormatTakesAParseSlot) {
  // Two marker files tie the test to the reader script: the script creates the first when it runs,
  // the test creates the second to let it end.
  const auto started = dir_ / "started", go = dir_ / "go", reader = dir_ / "reader.sh";
  {
    std::ofstream f(reader);
    // The script stands in for the PDF reader. It holds its parse slot until the go file appears
    // and then exits with 1, so it never delivers a parsed document.
    f << "#!/bin/sh\n: > '" << started.string() << "'\nwhile [ ! -e '" << go.string()
      << "' ]; do sleep 0.02; done\nexit 1\n";
  }
  // The script is started as a program, so it needs the execute bit.
  std::filesystem::permissions(reader, std::filesystem::perms::owner_all);
  ServiceOptions opts;
  // One slot and no waiting places turn a second parse away at once instead of queueing it. User b
  // has no other parse running, so the limit of two per user cannot be what refuses b.
  opts.ParseSlots = 1;
  opts.ParseWaiting = 0;
  opts.PDF.Reader = reader.string();
  auto gated = NewService(db, store, embedding, std::nullopt, opts);
  auto as = [&](const char* user) { return ctx.WithValue(std::string(ctx::kUserID), std::string(user)); };
  // Starts as an error, so an upload that never ran cannot look like a success. The thread writes
  // it, and it is read only after the join.
  Result<CreateDocResult> held = Fail(NewError("not run"));
  std::thread pdf([&] {
    held = gated->CreateDocument(as("a"), {.Title = "p", .Format = "pdf", .Content = crypto::EncodeBase64("%PDF-1.4 x")});
  });
  while (!std::filesystem::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The marker file exists by now, so the slot is known to be taken and the refusals do not depend
  // on timing.
  for (const char* format : {"text", "md", "html"}) {
    auto r = gated->CreateDocument(as("b"), {.Title = format, .Format = format, .Content = "<h1>Busy</h1> words"});
    ASSERT_FALSE(r) << format;
    EXPECT_EQ(codeOf(r.error()), "TOO_MANY_REQUESTS 429 文档解析繁忙，请稍后重试") << format;
  }
  // Opening the stream creates the file, and the temporary closes it at once; the waiting script
  // then ends.
  std::ofstream{go};
  pdf.join();
  ASSERT_TRUE(held) << codeOf(held.error());
  // A reader that fails does not fail the upload; the document is kept and the parser name tells
  // of the fallback.
  EXPECT_EQ(held->Parser, "pdf-degraded");
  // The slot must be free again after a failed read, for another user and another format.
  EXPECT_TRUE(gated->CreateDocument(as("b"), {.Title = "after", .Format = "md", .Content = "# Free\nwords"}));
}

TEST_P(KnowledgeServiceTest, DocumentsOverSixtyFourKibibytesAreKeptWhole) {
  std::string content;
  // Each line is a little under 500 bytes, and lines are added until the text passes 65536 bytes.
  // MySQL's plain TEXT type ends at 65535 bytes, so a column of that type could not hold it.
  for (int i = 0; content.size() <= (64u << 10); ++i) content += "line " + std::to_string(i) + " " + std::string(480, 'w') + "\n";
  content += "closing words";
  auto doc = Create("Long", content, "text");
  ASSERT_NE(doc.ID, 0u);
  EXPECT_EQ(doc.Status, "active");
  auto detail = svc->GetDocument(ctx, doc.ID);
  ASSERT_TRUE(detail) << codeOf(detail.error());
  // The length and the last words are compared instead of the whole text, which keeps a failure
  // message short and still shows a cut at the end.
  EXPECT_EQ(detail->Content.size(), content.size());
  EXPECT_TRUE(detail->Content.ends_with("closing words"));
}

TEST_P(KnowledgeServiceTest, RefusesBadInputWithTheTexts) {
  // Whether this upload is accepted is left open; the row count below follows its outcome.
  auto pdf_text = svc->CreateDocument(ctx, {.Title = "t", .Format = "pdf", .Content = "***"});
  struct Case {
    const char* name;
    CreateDocumentRequest req;
    std::string want;
  };
  // Each request is meant to fail on one rule. The format is trimmed and lowercased before it is
  // judged, so " DOC " is reported as "doc". The size bound applies to the decoded bytes, not to
  // the longer base64 text. The last two hold a byte that is not UTF-8 and a reference to U+D800,
  // half of a surrogate pair, which XML does not allow as a character.
  const std::vector<Case> cases = {
      {"blank title", {.Title = "  ", .Content = "x"}, "INVALID_REQUEST 400 文档标题不能为空"},
      {"unknown format", {.Title = "t", .Format = " DOC ", .Content = "x"},
       "INVALID_REQUEST 400 不支持的文档格式 \"doc\"（支持 text/markdown/html/pdf/docx）"},
      {"blank content", {.Title = "t", .Content = " \n "}, "INVALID_REQUEST 400 文档内容不能为空"},
      {"missing directory", {.Title = "t", .DirectoryID = 99, .Content = "x"}, "NOT_FOUND 404 目录不存在"},
      {"pdf not base64", {.Title = "t", .Format = "pdf", .Content = "not base64!"},
       "PARSE_ERROR 400 文档解析失败: 格式 pdf 为二进制格式，content 须为 base64 编码的文件字节"},
      {"pdf of too many pages",
       {.Title = "t", .Format = "pdf", .Content = crypto::EncodeBase64(testing::MakeManyPagePDF(kMaxPDFPages + 1))},
       "PARSE_ERROR 400 文档解析失败: PDF 共 " + std::to_string(kMaxPDFPages + 1) + " 页，超过上限 " +
           std::to_string(kMaxPDFPages) + " 页"},
      {"docx not a zip", {.Title = "t", .Format = "docx", .Content = crypto::EncodeBase64("plain words")},
       "PARSE_ERROR 400 文档解析失败: docx 不是合法的 zip 包: "},
      // The size bound: a file of exactly the bound reaches its parser, one
      // byte more is refused first.
      {"docx of the bound",
       {.Title = "t", .Format = "docx", .Content = crypto::EncodeBase64(std::string(kMaxDocumentBytes, 'x'))},
       "PARSE_ERROR 400 文档解析失败: docx 不是合法的 zip 包: "},
      {"docx over the bound",
       {.Title = "t", .Format = "docx", .Content = crypto::EncodeBase64(std::string(kMaxDocumentBytes + 1, 'x'))},
       "PARSE_ERROR 400 文档解析失败: 格式 docx 的文件超过 32 MiB"},
      {"docx text not UTF-8",
       {.Title = "t", .Format = "docx",
        .Content = crypto::EncodeBase64(testing::MakeZip(
            {{"word/document.xml", testing::DocumentXML(testing::Para("bad \xff byte")) }}))},
       "PARSE_ERROR 400 文档解析失败: document.xml 解析失败: "},
      {"docx reference to a surrogate",
       {.Title = "t", .Format = "docx",
        .Content = crypto::EncodeBase64(
            testing::MakeZip({{"word/document.xml", testing::DocumentXML(testing::Para("half &#xD800; pair"))}}))},
       "PARSE_ERROR 400 文档解析失败: document.xml 解析失败: "},
  };
  for (const auto& tc : cases) {
    auto r = svc->CreateDocument(ctx, tc.req);
    ASSERT_FALSE(r) << tc.name;
    // Compared by prefix because some messages end in a colon followed by the underlying parser's
    // own words.
    EXPECT_TRUE(codeOf(r.error()).starts_with(tc.want)) << tc.name << ": " << codeOf(r.error());
  }
  // Nothing was stored by any of them.
  EXPECT_EQ(*db::Count<model::KnowledgeDocument>(ctx, db, ""), pdf_text ? 1 : 0);
  auto s = svc->Search(ctx, "  ", 5);
  ASSERT_FALSE(s);
  EXPECT_EQ(codeOf(s.error()), "INVALID_REQUEST 400 搜索关键词不能为空");
}

TEST_P(KnowledgeServiceTest, FormatsAndBinaryUploads) {
  // The format is stored trimmed and lowercased as md, while the parser that took it is reported
  // under its longer name.
  auto md = svc->CreateDocument(ctx, {.Title = "a", .Format = " MD ", .Content = "# x\ny"});
  ASSERT_TRUE(md);
  EXPECT_EQ(md->Document.Format, "md");
  EXPECT_EQ(md->Parser, "markdown");
  // A request without a format is stored as text.
  auto plain = svc->CreateDocument(ctx, {.Title = "b", .Content = "line"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Document.Format, "text");

  // The larger bold line is taken as a heading over the smaller one, which gives a root, a section
  // and a chunk: 3 nodes, 1 chunk.
  auto pdf = testing::MakePDF({{{"Helvetica-Bold", 22, 72, 760, "Invoice rules"},
                                {"Helvetica", 11, 72, 720, "Every invoice is due in 30 days."}}});
  std::string b64 = crypto::EncodeBase64(pdf);
  // URL-safe alphabet, no padding, broken into lines.
  std::string url;
  // Rewrites the standard base64 into the URL-safe alphabet, with a line break after each 76
  // characters. Padding is skipped, so the decoder has to cope with all three differences at once.
  for (size_t i = 0; i < b64.size(); ++i) {
    char ch = b64[i] == '+' ? '-' : b64[i] == '/' ? '_' : b64[i];
    if (ch == '=') continue;
    url += ch;
    if (i % 76 == 75) url += "\r\n";
  }
  auto created = svc->CreateDocument(ctx, {.Title = "Billing", .Format = "pdf", .Content = url});
  ASSERT_TRUE(created) << codeOf(created.error());
  EXPECT_EQ(created->Parser, "pdf");
  EXPECT_EQ(created->ChunkCount, 1);
  EXPECT_EQ(created->NodeCount, 3);
  auto detail = svc->GetDocument(ctx, created->Document.ID);
  ASSERT_TRUE(detail);
  // The stored content is the text read out of the PDF, not the base64 that was sent.
  EXPECT_EQ(detail->Content, "Invoice rules\nEvery invoice is due in 30 days.");

  auto docx = testing::MakeZip({{"word/document.xml", testing::DocumentXML(testing::Para("Password reset", "Heading1") +
                                                                         testing::Para("Use the portal."))}});
  auto d = svc->CreateDocument(ctx, {.Title = "IT", .Format = "docx", .Content = crypto::EncodeBase64(docx)});
  ASSERT_TRUE(d) << codeOf(d.error());
  EXPECT_EQ(d->Parser, "docx");
  auto found = svc->Search(ctx, "password", 3);
  ASSERT_TRUE(found);
  ASSERT_FALSE(found->empty());
  // The word stands in the heading only, not in the paragraph below it, and the document must
  // still come first.
  EXPECT_EQ((*found)[0].Title, "IT");
}

TEST_P(KnowledgeServiceTest, UpdatesOfTagsAndUnchangedContent) {
  auto doc = Create("T", "same text", "text", {"a", "<b>"});
  // Tags are kept as one JSON text, with angle brackets written as Unicode escapes.
  EXPECT_EQ(doc.Tags, "[\"a\",\"\\u003cb\\u003e\"]");
  // Read back through the service, so the comparison uses the stored time and not the one in the
  // answer to the upload.
  const auto stored = svc->GetDocument(ctx, doc.ID)->Document.UpdatedAt;
  // Unchanged content with nothing else to change is no write at all: version and update time both
  // stay.
  auto same = svc->UpdateDocument(ctx, doc.ID, {.Content = "same text"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Version, 1);
  EXPECT_EQ(same->UpdatedAt, stored);
  // A list that is present but empty clears the tags. This is a change of the document but not of
  // its content, so the version stays 1.
  auto tagged = svc->UpdateDocument(ctx, doc.ID, {.Content = "same text", .Tags = std::vector<std::string>{}});
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->Tags, "[]");
  EXPECT_EQ(tagged->Version, 1);
  // A blank title counts as not given, and absent tags leave the cleared list alone. Only the new
  // content raises the version.
  auto kept = svc->UpdateDocument(ctx, doc.ID, {.Title = "  ", .Content = "other text"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Tags, "[]");
  EXPECT_EQ(kept->Title, "T");
  EXPECT_EQ(kept->Version, 2);
  // The new tag is valid, but an update is refused as a whole when its content is blank.
  auto blank = svc->UpdateDocument(ctx, doc.ID, {.Content = " ", .Tags = std::vector<std::string>{"x"}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(codeOf(blank.error()), "INVALID_REQUEST 400 文档内容不能为空");
  auto missing = svc->UpdateDocument(ctx, 999, {.Content = "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), "NOT_FOUND 404 文档不存在");
}

TEST_P(KnowledgeServiceTest, VersionHistoryIsPrunedAndRestoresMakeNewVersions) {
  auto doc = Create("H", "v1", "text");
  // The upload and 20 updates make 21 versions. With 20 kept, version 1 is dropped and the list
  // runs from 21 down to 2.
  for (int v = 2; v <= 21; ++v) ASSERT_TRUE(Update(doc.ID, "v" + std::to_string(v)));
  auto versions = svc->ListVersions(ctx, doc.ID);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), kMaxVersions);
  EXPECT_EQ(versions->front().Version, 21);
  EXPECT_EQ(versions->back().Version, 2);

  auto pruned = svc->RestoreVersion(ctx, doc.ID, 1);
  ASSERT_FALSE(pruned);
  EXPECT_EQ(codeOf(pruned.error()), "NOT_FOUND 404 版本 1 不存在");
  // Restoring the version that is already current makes no new one.
  auto current = svc->RestoreVersion(ctx, doc.ID, 21);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Version, 21);

  // An archived document can be restored. The result is version 22 with the text of version 2, the
  // oldest one still kept, and the status goes back to active.
  ASSERT_TRUE(svc->DeleteDocument(ctx, doc.ID));
  auto restored = svc->RestoreVersion(ctx, doc.ID, 2);
  ASSERT_TRUE(restored) << codeOf(restored.error());
  EXPECT_EQ(restored->Version, 22);
  EXPECT_EQ(restored->Status, "active");
  auto latest = svc->ListVersions(ctx, doc.ID);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->front().ChangeNote, "从版本 2 回滚");
  EXPECT_EQ(latest->front().Content, "v2");
}

// A restore brings back a version's content only: a rename made while it
// runs stays.
TEST_P(KnowledgeServiceTest, ARestoreLeavesARenameMadeMeanwhile) {
  auto doc = Create("title", "c0", "text");
  // The two calls race, so a lost rename need not show each time. The losses are counted over 30
  // rounds and reported together.
  int lost = 0;
  std::string last;
  for (int i = 1; i <= 30; ++i) {
    const std::string content = "c" + std::to_string(i), title = "title " + std::to_string(i);
    auto current = Update(doc.ID, content);
    ASSERT_TRUE(current) << codeOf(current.error());
    // In round 1 the current text is c1 at version 2. One thread restores version 1 with c0 while
    // the other renames and sends c1 again. Whichever comes last decides the content, but both
    // orders must end with the title "title 1".
    vantri::testing::AtOnce(2, [&](int k) {
      auto r = k == 0 ? svc->RestoreVersion(ctx, doc.ID, current->Version - 1)
                      : svc->UpdateDocument(ctx, doc.ID, {.Title = title, .Content = content});
      // Neither call may be refused because of the other.
      EXPECT_TRUE(r) << k << " " << codeOf(r.error());
    });
    auto now = svc->GetDocument(ctx, doc.ID);
    ASSERT_TRUE(now);
    if (now->Document.Title != title) {
      ++lost;
      last = now->Document.Title;
    }
  }
  EXPECT_EQ(lost, 0) << "the rename lost in " << lost << " of 30 tries; last title " << last;
}

TEST_P(KnowledgeServiceTest, AFailedVersionWriteChangesNothingAndBlocksNothing) {
  auto doc = Create("X", "first", "text");
  // Someone else's version 2 is already there: this update's version write fails.
  model::KnowledgeVersion clash;
  clash.DocumentID = doc.ID;
  clash.Version = 2;
  clash.Content = "clash";
  clash.ContentHash = "h";
  // Written past the service, so the document row still says version 1 while the history already
  // has a version 2.
  ASSERT_TRUE(db::Insert(ctx, db, clash));
  auto failed = Update(doc.ID, "second");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(codeOf(failed.error()).starts_with("DB_ERROR 500 创建文档版本失败: ")) << codeOf(failed.error());
  auto still = svc->GetDocument(ctx, doc.ID);
  ASSERT_TRUE(still);
  // Document and version are written together or not at all: after the failure the version, the
  // status and the content hash are the old ones.
  EXPECT_EQ(still->Document.Version, 1);
  EXPECT_EQ(still->Document.Status, "active");
  EXPECT_EQ(still->Document.ContentHash, doc.ContentHash);

  // With the clashing row gone the same update goes through as version 2, so the failed try left
  // nothing behind that blocks it.
  ASSERT_TRUE(db::Delete<model::KnowledgeVersion>(ctx, db, "id = ?", {clash.ID}));
  auto ok = Update(doc.ID, "second");
  ASSERT_TRUE(ok) << codeOf(ok.error());
  EXPECT_EQ(ok->Version, 2);
}

TEST_P(KnowledgeServiceTest, OldVectorsStayWhenTheNewTreeDoesNotCommit) {
  auto doc = Create("Keep", "Refund in full.", "text");
  const auto before = VectorIDs();
  ASSERT_EQ(before.size(), 1u);
  // Without the node table the new tree cannot be written, while the document and its versions
  // still can.
  ASSERT_TRUE(db.Exec(ctx, "DROP TABLE kdoc_nodes"));
  auto r = Update(doc.ID, "Refund in part.");
  // The update itself counts as done, since its version is stored; the failed tree shows only in
  // the status.
  ASSERT_TRUE(r) << codeOf(r.error());
  EXPECT_EQ(r->Status, "error");
  // The old vectors may go only after the new tree is committed, otherwise a failure in between
  // would leave the document with none.
  EXPECT_EQ(VectorIDs(), before);
}

TEST_P(KnowledgeServiceTest, VectorsOfAnOvertakenUpdateAreNotFound) {
  auto doc = Create("Notes", "alpha words");
  // A second update of the same document runs to its end while the first
  // is about to write its vectors, which then arrive last.
  store->before_batch = Overtake(doc.ID);
  // The order is: version 2 stored, version 3 run to its end by the hook, then the vectors of
  // version 2 written. Those late vectors belong to a version that is no longer current.
  ASSERT_TRUE(Update(doc.ID, "gamma words"));
  EXPECT_EQ(svc->GetDocument(ctx, doc.ID)->Content, "beta words");
  auto hits = svc->Search(ctx, "gamma", 5);
  ASSERT_TRUE(hits) << codeOf(hits.error());
  // Asked through Search and not through the store, because the promise is about what a caller
  // sees, whatever vectors are still lying there.
  for (const auto& h : *hits) EXPECT_EQ(h.Content.find("gamma"), std::string::npos) << h.Content << " v" << h.Version;
  auto beta = svc->Search(ctx, "beta", 5);
  ASSERT_TRUE(beta);
  ASSERT_FALSE(beta->empty());
  EXPECT_EQ((*beta)[0].Content, "beta words");
  EXPECT_EQ((*beta)[0].Version, 3);
}

TEST_P(KnowledgeServiceTest, AnOlderTreeNeverReplacesANewerOne) {
  auto doc = Create("Notes", "alpha words");
  // The update to version 2 has stored its version when an update to
  // version 3 runs to its end; the older tree then comes to be written last.
  embedding->before_available = Overtake(doc.ID);
  auto first = Update(doc.ID, "gamma words");
  ASSERT_TRUE(first) << codeOf(first.error());
  // The overtaken update answers with the document as it now stands, at version 3, and not with
  // the version 2 it wrote itself.
  EXPECT_EQ(first->Version, 3);
  EXPECT_EQ(first->Status, "active");
  const std::string id = std::to_string(doc.ID);
  auto chunks = tree->ListChunkNodes(ctx, doc.ID);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].Content, "beta words");
  EXPECT_EQ((*chunks)[0].VectorID, "kb." + id + ".3.1");
  // Only the vector of version 3 may exist: the older update must neither add its own nor remove
  // the newer one.
  EXPECT_EQ(VectorIDs(), (std::vector<std::string>{"kb." + id + ".3.1"}));
  for (const char* word : {"gamma", "beta"}) {
    auto hits = svc->Search(ctx, word, 5);
    ASSERT_TRUE(hits) << codeOf(hits.error());
    // A search for the lost word may still return the document by meaning, but only with its
    // current text.
    for (const auto& h : *hits) EXPECT_EQ(h.Content, "beta words") << word << " v" << h.Version;
  }
}

TEST_P(KnowledgeServiceTest, AnOvertakenIndexingLeavesTheNewerStatusAndVectorIDs) {
  auto doc = Create("Notes", "alpha words");
  // The newer update runs to its end while the older one writes its
  // vectors; the newer one's status and vector ids stay.
  store->before_batch = [&, overtake = Overtake(doc.ID)] {
    // The nested update has to be finished before the status is changed by hand, or its own final
    // status would overwrite the mark.
    overtake();
    // The newer one ends in "error", so that the older one's "active"
    // would show.
    ASSERT_TRUE(db.Exec(ctx, "UPDATE knowledge_documents SET status = ? WHERE id = ?", {"error", doc.ID}));
  };
  ASSERT_TRUE(Update(doc.ID, "gamma words"));
  auto after = svc->GetDocument(ctx, doc.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Document.Version, 3);
  // The older update indexed its chunks without trouble, yet it may set the status only while its
  // version is the current one.
  EXPECT_EQ(after->Document.Status, "error");
  auto chunks = tree->ListChunkNodes(ctx, doc.ID);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].VectorID, "kb." + std::to_string(doc.ID) + ".3.1");
}

TEST_P(KnowledgeServiceTest, TextsNoDatabaseStoresAsSentAreRefusedBeforeAnyWrite) {
  auto doc = Create("Kept", "kept words", "text");
  // The length is given because a string built from the literal alone would end at the NUL.
  const std::string nul("a\0b", 3);
  // The byte 0xff does not occur in valid UTF-8.
  const std::string bad = "a\xff";
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::string want;
  };
  // Turns results of different types into a plain Error, empty when the call succeeded.
  auto err = [](auto r) { return r ? Error() : r.error(); };
  // The third entry is the field named at the start of the message; the rest of the message is the
  // same for all cases and is added in the loop.
  const std::vector<Case> cases = {
      {"title", [&] { return err(svc->CreateDocument(ctx, {.Title = nul, .Content = "x"})); }, "文档标题"},
      {"content", [&] { return err(svc->CreateDocument(ctx, {.Title = "t", .Content = "x " + nul})); }, "文档内容"},
      {"markdown content", [&] { return err(svc->CreateDocument(ctx, {.Title = "t", .Format = "md", .Content = nul})); },
       "文档内容"},
      {"invalid title", [&] { return err(svc->CreateDocument(ctx, {.Title = bad, .Content = "x"})); }, "文档标题"},
      {"invalid content", [&] { return err(svc->CreateDocument(ctx, {.Title = "t", .Content = bad})); }, "文档内容"},
      {"directory name", [&] { return err(svc->CreateDirectory(ctx, {.Name = nul})); }, "目录名称"},
      {"directory description",
       [&] { return err(svc->CreateDirectory(ctx, {.Name = "d", .Description = nul})); }, "目录描述"},
      {"update title", [&] { return err(svc->UpdateDocument(ctx, doc.ID, {.Title = nul, .Content = "new"})); },
       "文档标题"},
      {"update content", [&] { return err(svc->UpdateDocument(ctx, doc.ID, {.Content = nul})); }, "文档内容"},
      {"change note",
       [&] { return err(svc->UpdateDocument(ctx, doc.ID, {.Content = "new", .ChangeNote = nul})); }, "版本说明"},
      {"search", [&] { return err(svc->Search(ctx, nul, 5)); }, "搜索关键词"},
      {"invalid search", [&] { return err(svc->Search(ctx, bad, 5)); }, "搜索关键词"},
      {"list keyword", [&] { return err(svc->ListDocuments(ctx, 1, 20, nul, std::nullopt)); }, "关键词"},
      {"invalid list keyword", [&] { return err(svc->ListDocuments(ctx, 1, 20, bad, std::nullopt)); }, "关键词"},
  };
  for (const auto& tc : cases) {
    auto e = tc.call();
    // An accepted text is recorded and the loop goes on, so one run shows the outcome of each
    // case.
    if (!e) {
      ADD_FAILURE() << tc.name << " was accepted";
      continue;
    }
    EXPECT_EQ(codeOf(e), "INVALID_REQUEST 400 " + tc.want + "不能包含 NUL 字符或不合法的 UTF-8") << tc.name;
  }
  // Only the rows of the document made at the start may exist: one document, one version and no
  // directory.
  EXPECT_EQ(*db::Count<model::KnowledgeDocument>(ctx, db, ""), 1);
  EXPECT_EQ(*db::Count<model::KnowledgeVersion>(ctx, db, ""), 1);
  EXPECT_EQ(*db::Count<model::KnowledgeDirectory>(ctx, db, ""), 0);
  auto kept = svc->GetDocument(ctx, doc.ID);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Document.Title, "Kept");
  EXPECT_EQ(kept->Content, "kept words");
}

TEST_P(KnowledgeServiceTest, TitlesOverTheColumnSizeAreRefusedOnEveryDatabase) {
  // The character takes three bytes in UTF-8, so 255 of them are 765 bytes. A limit that counted
  // bytes would refuse the title that fits.
  auto chars = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "文";
    return s;
  };
  // The surrounding blanks are trimmed before the title is measured, and the trimmed title is what
  // gets stored.
  auto fits = svc->CreateDocument(ctx, {.Title = "  " + chars(255) + "  ", .Content = "x"});
  ASSERT_TRUE(fits) << codeOf(fits.error());
  EXPECT_EQ(fits->Document.Title, chars(255));
  auto created = svc->CreateDocument(ctx, {.Title = chars(256), .Content = "x"});
  ASSERT_FALSE(created);
  EXPECT_EQ(codeOf(created.error()), "INVALID_REQUEST 400 文档标题不能超过 255 个字符");
  auto updated = svc->UpdateDocument(ctx, fits->Document.ID, {.Title = chars(256), .Content = "y"});
  ASSERT_FALSE(updated);
  EXPECT_EQ(codeOf(updated.error()), "INVALID_REQUEST 400 文档标题不能超过 255 个字符");
  EXPECT_EQ(*db::Count<model::KnowledgeDocument>(ctx, db, ""), 1);
  // The refused update also carried new content, which must not have been stored without its
  // title.
  EXPECT_EQ(svc->GetDocument(ctx, fits->Document.ID)->Document.Version, 1);

  // A longer title stored before (where the column took it) still lets
  // the document be updated and restored.
  if (GetParam() == db::Dialect::MySQL) return;
  ASSERT_TRUE(db.Exec(ctx, "UPDATE knowledge_documents SET title = ? WHERE id = ?", {chars(300), fits->Document.ID}));
  // Neither this update nor the restore sends a title, so the length check must not be applied to
  // the stored one.
  ASSERT_TRUE(Update(fits->Document.ID, "y"));
  auto restored = svc->RestoreVersion(ctx, fits->Document.ID, 1);
  ASSERT_TRUE(restored) << codeOf(restored.error());
  EXPECT_EQ(restored->Version, 3);
}

TEST_P(KnowledgeServiceTest, EmbeddingTroubleShowsInCountsAndStatus) {
  embedding->fail = true;
  // The blank line splits the text into two chunks, and both fail to embed. The upload still
  // succeeds, and the trouble shows only in the counts and the status.
  auto failed = svc->CreateDocument(ctx, {.Title = "E", .Format = "md", .Content = "one\n\ntwo"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->ChunkCount, 2);
  EXPECT_EQ(failed->Failed, 2);
  EXPECT_EQ(failed->Indexed, 0);
  EXPECT_EQ(failed->Document.Status, "error");
  auto nodes = tree->ListChunkNodes(ctx, failed->Document.ID);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 2u);
  // An empty vector id marks a chunk that has no vector in the store.
  EXPECT_EQ((*nodes)[0].VectorID, "");

  embedding->fail = false;
  // Only the batch write is refused; single writes still pass, and both chunks are expected to be
  // counted as indexed.
  store->fail_batch = true;
  auto single = svc->CreateDocument(ctx, {.Title = "S", .Format = "md", .Content = "a\n\nb"});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->Indexed, 2);
  EXPECT_EQ(single->Failed, 0);
  EXPECT_EQ(single->Document.Status, "active");

  // The service is a temporary that is gone after this statement, which works because a call
  // finishes its work before it returns.
  auto degraded = NewService(db, store, std::make_shared<WordEmbedding>(false))
                      ->CreateDocument(ctx, {.Title = "D", .Content = "x"});
  ASSERT_TRUE(degraded);
  EXPECT_TRUE(degraded->Degraded);

  // A heading alone gives a root and a section but no chunk. Having nothing to index is not a
  // failure, so the status is active.
  auto empty = svc->CreateDocument(ctx, {.Title = "Only heading", .Format = "md", .Content = "# Just a title"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ChunkCount, 0);
  EXPECT_EQ(empty->NodeCount, 2);
  EXPECT_EQ(empty->Document.Status, "active");
}

TEST_P(KnowledgeServiceTest, ArchivedDocumentsAreKeptButNeverFound) {
  auto doc = Create("Refund FAQ", "Refund within 14 days.", "text", {"faq"});
  ASSERT_TRUE(svc->DeleteDocument(ctx, doc.ID));
  // Archiving removes the vectors but keeps the document row, which can still be read by its id.
  EXPECT_TRUE(VectorIDs().empty());
  auto hits = svc->Search(ctx, "Refund", 10);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  auto detail = svc->GetDocument(ctx, doc.ID);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->Document.Status, "archived");
  // Archived documents leave the list, its total and the collected tags as well as the search.
  EXPECT_EQ(svc->ListDocuments(ctx, 1, 20, "", std::nullopt)->Total, 0);
  EXPECT_TRUE(svc->ListTags(ctx)->empty());
  // Archiving twice succeeds, while an id that never existed is an error.
  EXPECT_TRUE(svc->DeleteDocument(ctx, doc.ID));
  auto unknown = svc->DeleteDocument(ctx, 4242);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(codeOf(unknown.error()), "NOT_FOUND 404 文档不存在");
  auto outline = tree->GetOutline(ctx, 4242);
  ASSERT_FALSE(outline);
  EXPECT_EQ(codeOf(outline.error()), "NOT_FOUND 404 文档不存在");
  // The two tree reads differ for an unknown document: the outline is an error, the chunk list is
  // merely empty.
  EXPECT_TRUE(tree->ListChunkNodes(ctx, 4242)->empty());
}

TEST_P(KnowledgeServiceTest, ListsPageAndMatchLiterally) {
  // The titles come in pairs that a LIKE wildcard would confuse: an unescaped percent sign in
  // "50%" also matches "rate 500 off", and the underscore in "a_b" also matches "axb".
  for (const char* title : {"rate 50% off", "rate 500 off", "a_b", "axb"}) Create(title, "x", "text");
  struct Case {
    std::string keyword;
    int64_t page, size;
    int64_t total;
    size_t items;
    int64_t page_out, size_out;
  };
  // Page and size of 0 or less take 1 and 20, and size 500 is cut to 100. A page past the end
  // keeps its number and the total but has no items. In the last case the offset is
  // 184467440737095515 * 100, which would wrap to -116 in 64 bits.
  const std::vector<Case> cases = {
      {"50%", 1, 20, 1, 1, 1, 20}, {"a_b", 0, 0, 1, 1, 1, 20}, {"", -1, 500, 4, 4, 1, 100},
      {"", 3, 2, 4, 0, 3, 2},      {"rate", 1, 1, 2, 1, 1, 1},
      // A page whose offset does not fit in 64 bits lies past the end.
      {"", INT64_MAX, 20, 4, 0, INT64_MAX, 20}, {"", INT64_MAX / 50, 100, 4, 0, INT64_MAX / 50, 100},
  };
  for (const auto& tc : cases) {
    auto p = svc->ListDocuments(ctx, tc.page, tc.size, tc.keyword, std::nullopt);
    ASSERT_TRUE(p) << codeOf(p.error());
    EXPECT_EQ(p->Total, tc.total) << tc.keyword;
    EXPECT_EQ(p->Items.size(), tc.items) << tc.keyword;
    EXPECT_EQ(p->Page, tc.page_out);
    EXPECT_EQ(p->PageSize, tc.size_out);
  }
  auto hits = svc->Search(ctx, "50%", 10);
  ASSERT_TRUE(hits);
  ASSERT_FALSE(hits->empty());
  // Only the literal match gets a keyword score on top of the semantic one.
  EXPECT_EQ((*hits)[0].Title, "rate 50% off");
  // First in both halves gives the full 0.6 for meaning and 0.4 for the keyword. The other titles
  // have the semantic share alone and stay at 0.6 or less.
  EXPECT_DOUBLE_EQ((*hits)[0].Score, 1.0);
  for (size_t i = 1; i < hits->size(); ++i) EXPECT_LE((*hits)[i].Score, 0.6) << (*hits)[i].Title;
}

// Keyword hits rank a matching title and text above a title alone, that
// above text alone, earlier chunks first within a rank (SQLite's order of
// ties), fused with the semantic hits; the cut falls after top_k.
TEST_P(KnowledgeServiceTest, KeywordHitsRankTitleThenText) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "the order of ties is SQLite's";
  const auto zero = Create("Plain zero", "pear text.", "text");
  // Chunks whose own title alone holds the word (rows of an older layout):
  // they rank after every text hit.
  for (int i = 0; i < 2; ++i) {
    // Inserted as a bare row, so it has no vector and can be found by keyword only. The high Ord
    // values place both rows after the document's own nodes.
    DocNode n;
    n.ID = "old." + std::to_string(i);
    n.DocID = std::to_string(zero.ID);
    n.NodeType = "chunk";
    n.Title = "kiwi heading";
    n.Content = "old layout " + std::to_string(i);
    n.Ord = 90 + i;
    ASSERT_TRUE(db::Insert(ctx, db, n));
  }
  Create("Plain one", "apple text here.\n\nkiwi in the first plain.", "text");
  Create("kiwi guide", "nothing relevant at all.", "text");
  Create("kiwi notes", "a kiwi inside the notes.", "text");
  Create("Plain two", "kiwi in the second plain.", "text");
  // Entries are title and start of the text; "kiwi guide:" is a hit without text of its own. The
  // number asked for does more than cut one fixed list: at 1 and 2 no kiwi hit appears, while at 3
  // one comes first. The rows are therefore not prefixes of each other, and each needs its own
  // search.
  const std::vector<std::pair<int64_t, std::vector<std::string>>> cases = {
      {1, {"Plain zero:pear text."}},
      {2, {"Plain zero:pear text.", "Plain one:apple text here."}},
      {3,
       {"Plain one:kiwi in the first pl", "Plain zero:pear text.",
        "Plain one:apple text here."}},
      {4,
       {"kiwi guide:nothing relevant at ", "Plain one:kiwi in the first pl",
        "Plain one:apple text here.", "Plain zero:pear text."}},
      {5,
       {"kiwi guide:nothing relevant at ", "kiwi notes:a kiwi inside the no",
        "Plain one:kiwi in the first pl", "Plain one:apple text here.",
        "Plain zero:pear text."}},
      {6,
       {"kiwi guide:nothing relevant at ", "kiwi notes:a kiwi inside the no",
        "Plain one:kiwi in the first pl", "Plain two:kiwi in the second p",
        "Plain one:apple text here.", "Plain zero:pear text."}},
      {8,
       {"kiwi guide:nothing relevant at ", "kiwi notes:a kiwi inside the no",
        "Plain one:kiwi in the first pl", "Plain two:kiwi in the second p",
        "Plain one:apple text here.", "Plain zero:pear text.",
        "kiwi guide:", "kiwi notes:"}},
      {10,
       {"kiwi guide:nothing relevant at ", "kiwi notes:a kiwi inside the no",
        "Plain one:kiwi in the first pl", "Plain two:kiwi in the second p",
        "Plain one:apple text here.", "Plain zero:pear text.", "kiwi guide:",
        "kiwi notes:", "Plain zero:old layout 0", "Plain zero:old layout 1"}},
  };
  for (const auto& [k, want] : cases) {
    auto hits = svc->Search(ctx, "kiwi", k);
    ASSERT_TRUE(hits) << codeOf(hits.error());
    EXPECT_EQ(Titles(*hits), want) << k;
  }
}

// On SQLite the keyword hits come through the trigram index of the nodes
// for terms of three characters or more; they are LIKE's over every node,
// hit for hit and in order, before and after writes to the nodes and when
// the index is built for nodes stored before it.
TEST_P(KnowledgeServiceTest, IndexedKeywordHitsAreThoseOfLikeOverEveryNode) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "the index is SQLite's";
  // Asks SQLite whether FTS5 was built in. Without it there could be no trigram index, and the
  // comparison would prove nothing.
  auto fts5 = db.QueryRow(ctx, "SELECT sqlite_compileoption_used('ENABLE_FTS5')");
  ASSERT_TRUE(fts5);
  ASSERT_EQ(db::ToInt((*fts5)[0]).value_or(0), 1);
  store->blind = true;  // the answers are the keyword hits alone
  // The reference service shares the database, the store and the embedding and differs in the
  // index alone, so a difference in the answers comes from the index.
  ServiceOptions like_opts = ServiceOptionsFromEnv();
  like_opts.KeywordIndex = false;
  auto like = NewService(db, store, embedding, std::nullopt, like_opts);

  // The documents mix letter case, Chinese text, wildcards, backslashes, quotes and accented
  // capitals, the places where an index and LIKE are most likely to disagree.
  Create("Returns policy", "Refund within 30 days.\n\nREFUND twice, then refund again.\n\nNothing here.", "text");
  const auto cjk = Create("退货政策", "七天无理由退货。\n\n退款将在三个工作日内到账。\n\n如需退款请联系客服。", "text");
  Create("Specials", "rate 50% off\n\nrate 500 off\n\na_b and axb\n\npath C:\\dir\\file\n\nbang! here\n\n"
         "100%_!\\ mixed\n\nsay \"quoted\" words", "text");
  Create("École", "ÉCOLE in capitals.\n\nune école ici.\n\néCOLE mixed.", "text");
  Create("kiwi guide", "nothing relevant at all.\n\na kiwi inside the guide.", "text");
  const auto later = Create("Later", "the zeppelin flies.\n\ngone soon: walrus.", "text");
  // A chunk whose own title alone holds a word, written without the service.
  DocNode old;
  old.ID = "old.0";
  old.DocID = std::to_string(cjk.ID);
  old.NodeType = "chunk";
  old.Title = "kiwi 退款 heading";
  old.Content = "old layout";
  old.Ord = 90;
  // A plain insert has to reach the index too, which is the work of the triggers on the node
  // table.
  ASSERT_TRUE(db::Insert(ctx, db, old));

  struct Case {
    std::string term;
    size_t hits;  // at top 50
  };
  // A title match counts the root and each chunk of the document. SQLite's LIKE folds the case of
  // ASCII letters only: "ÉCOLE" matches the title "École" and so its root and three chunks, 4
  // hits, while "école" matches just the two chunks written with a small é. "退货政策" gives 5: the
  // root, three chunks and the row inserted by hand.
  const std::vector<Case> cases = {
      {"refund", 2},   {"REFUND", 2},     {"Refund within", 1}, {"退款", 3},     {"款", 3},
      {"退款将在", 1}, {"退货政策", 5},   {"无理由退货", 1},    {"50%", 1},      {"0%", 2},
      {"% o", 1},      {"a_b", 1},        {"_", 2},             {"ab", 0},       {"!", 2},
      {"bang!", 1},    {"\\dir\\", 1},    {"C:\\", 1},            {"_!\\", 1},     {"\"quoted\"", 1},
      {"\"", 1},       {"école", 2},      {"ÉCOLE", 4},         {"cole", 4},     {"kiwi", 4},
      {"zeppelin", 1}, {"walrus", 1},     {"flies", 1},         {"nowhere", 0},  {"没有的词", 0},
  };
  // Asks both services the same and compares the hits one by one as JSON, so order, score and each
  // field written there must agree. The absolute count is checked at 50 only, because smaller
  // limits cut it.
  auto compare = [&](const std::string& phase, const std::vector<Case>& table) {
    for (const auto& tc : table) {
      for (int64_t k : {1, 3, 50}) {
        auto want = like->Search(ctx, tc.term, k);
        auto got = svc->Search(ctx, tc.term, k);
        // A failed assertion leaves only this helper, so the later phases still run.
        ASSERT_TRUE(want && got) << tc.term;
        ASSERT_EQ(got->size(), want->size()) << phase << " " << tc.term << " top " << k;
        if (k == 50) {
          EXPECT_EQ(got->size(), tc.hits) << phase << " " << tc.term;
        }
        for (size_t i = 0; i < got->size(); ++i) {
          EXPECT_EQ(ToJson((*got)[i]).dump(), ToJson((*want)[i]).dump()) << phase << " " << tc.term << " top " << k;
        }
      }
    }
  };
  compare("written", cases);

  // Nodes replaced by an update, and one changed and one deleted by hand.
  ASSERT_TRUE(Update(later.ID, "the airship flies.\n\nstill here: narwhal."));
  // Changing a row must take its old words out of the index as well as add the new ones: "old
  // layout" then finds nothing and "walrus" finds this row.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE kdoc_nodes SET content = ? WHERE id = ?", {"new layout with walrus", "old.0"}));
  auto gone = db.Exec(ctx, "DELETE FROM kdoc_nodes WHERE node_type = ? AND content LIKE ?", {"chunk", "%三个工作日%"});
  ASSERT_TRUE(gone);
  // Exactly one chunk holds that phrase; the counts in the next table depend on it.
  ASSERT_EQ(gone->rows_affected, 1);
  // "退款" falls from 3 hits to 2 with the deleted chunk. "kiwi" stays at 4, because the row changed
  // by hand kept its title.
  const std::vector<Case> changed = {
      {"zeppelin", 0}, {"airship", 1}, {"narwhal", 1}, {"walrus", 1}, {"old layout", 0},
      {"退款", 2},     {"退款将在", 0}, {"flies", 1},   {"kiwi", 4},
  };
  compare("changed", changed);

  // A database whose nodes were stored before the index: built when a
  // service starts on it.
  for (const char* sql : {"DROP TRIGGER kdoc_nodes_fts_insert", "DROP TRIGGER kdoc_nodes_fts_delete",
                          "DROP TRIGGER kdoc_nodes_fts_update", "DROP TABLE kdoc_nodes_fts"}) {
    // The triggers are dropped before the table they write to; a trigger left without its table
    // would make the next write to the nodes fail.
    ASSERT_TRUE(db.Exec(ctx, sql)) << sql;
  }
  Create("Stored before", "an ostrich walks.\n\n鸵鸟在走。", "text");
  // This document was written while no trigger existed, so only the build at the start of the new
  // service can bring it into the index. The fixture's tree pointer belongs to the replaced
  // service and is not used after this.
  svc = NewService(db, store, embedding);
  for (const char* word : {"ostrich", "airship"}) {
    // Counts inside the index table itself, since right answers from Search alone would not show
    // that the index holds the older nodes.
    auto indexed = db.QueryRow(ctx, "SELECT COUNT(*) FROM kdoc_nodes_fts WHERE kdoc_nodes_fts MATCH ?",
                               {"\"" + std::string(word) + "\""});
    auto holding =
        db.QueryRow(ctx, "SELECT COUNT(*) FROM kdoc_nodes WHERE content LIKE ?", {"%" + std::string(word) + "%"});
    ASSERT_TRUE(indexed && holding);
    // Keeps the comparison below from passing as 0 against 0.
    EXPECT_GT(db::ToInt((*holding)[0]).value_or(0), 0) << word;
    EXPECT_EQ(db::ToInt((*indexed)[0]), db::ToInt((*holding)[0])) << word;
  }
  const std::vector<Case> rebuilt = {{"ostrich", 1}, {"鸵鸟在", 1}, {"鸵鸟", 1}, {"airship", 1}, {"refund", 2}};
  compare("rebuilt", rebuilt);
}

TEST(TrigramQuery, QuotesThePhraseAndLeavesShortTermsToLike) {
  // A trigram needs three characters, not bytes: "退款" is six bytes but two characters and gets no
  // query. A NUL or invalid UTF-8 gives none either. Otherwise the term becomes one quoted phrase,
  // with inner quotes doubled and the LIKE wildcards left as they are.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"ab", std::nullopt},
      {"退款", std::nullopt},
      {std::string("ab\0cd", 5), std::nullopt},
      {"\xff\xfe\xfd", std::nullopt},
      {"abc", "\"abc\""},
      {"退款将", "\"退款将\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"50%_\\", "\"50%_\\\""},
  };
  for (const auto& [term, want] : cases) EXPECT_EQ(TrigramQuery(term), want) << term;
}

TEST_P(KnowledgeServiceTest, DirectoriesAndTags) {
  // The name is trimmed, while the description is stored as sent, blanks included.
  auto root = svc->CreateDirectory(ctx, {.Name = " Root "});
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name, "Root");
  auto child = svc->CreateDirectory(ctx, {.Name = "Child", .ParentID = root->ID, .Description = " d "});
  ASSERT_TRUE(child);
  auto missing = svc->CreateDirectory(ctx, {.Name = "x", .ParentID = 999});
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), "NOT_FOUND 404 父目录不存在");
  auto blank = svc->CreateDirectory(ctx, {.Name = " "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(codeOf(blank.error()), "INVALID_REQUEST 400 目录名称不能为空");
  auto dirs = svc->ListDirectories(ctx);
  ASSERT_TRUE(dirs);
  ASSERT_EQ(dirs->size(), 1u);
  ASSERT_EQ((*dirs)[0].Children.size(), 1u);
  EXPECT_EQ((*dirs)[0].Children[0].Dir.Description, " d ");

  // A cycle of parents: every directory, flat.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE knowledge_directories SET parent_id = ? WHERE id = ?", {child->ID, root->ID}));
  // With each of the two as the other's parent there is no root to start from, and a walk from the
  // roots would list nothing.
  auto flat = svc->ListDirectories(ctx);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->size(), 2u);

  // Tags are trimmed and the blank one is dropped. Together with the second document's "b", the
  // tag list holds each tag once, in order.
  auto in_dir = svc->CreateDocument(ctx, {.Title = "in", .DirectoryID = child->ID, .Content = "x", .Tags = {" b ", "a", ""}});
  ASSERT_TRUE(in_dir);
  Create("out", "y", "text", {"b"});
  EXPECT_EQ(svc->ListDocuments(ctx, 1, 20, "", child->ID)->Total, 1);
  EXPECT_EQ(*svc->ListTags(ctx), (std::vector<std::string>{"a", "b"}));
}

TEST_P(KnowledgeServiceTest, RetrievalServesAdministratorsDocumentsAndOnlyTheAuthorsOwn) {
  // No author is named here, so the document belongs to the context's user, u1.
  ASSERT_TRUE(svc->CreateDocument(ctx, {.Title = "Own", .Content = "refund words of u1"}));
  ASSERT_TRUE(svc->CreateDocument(ctx, {.Title = "Shop", .Content = "refund words for all", .CreatedBy = "root",
                                        .ByAdministrator = true}));
  // An empty name stands for a caller without a user id, who must see the shared documents only.
  // Titles go into a set because neither rank nor repeated chunks matter here.
  auto titles = [&](const std::string& user) {
    auto as = user.empty() ? ctx::Background() : ctx.WithValue(std::string(ctx::kUserID), user);
    auto hits = svc->Search(as, "refund", 10);
    EXPECT_TRUE(hits);
    std::set<std::string> out;
    if (hits) {
      for (const auto& h : *hits) out.insert(h.Title);
    }
    return out;
  };
  EXPECT_EQ(titles("u1"), (std::set<std::string>{"Own", "Shop"}));
  EXPECT_EQ(titles("u2"), (std::set<std::string>{"Shop"}));
  EXPECT_EQ(titles(""), (std::set<std::string>{"Shop"}));
  // New content from an administrator makes a document everyone's.
  auto own = db::First<model::KnowledgeDocument>(ctx, db, "title = ?", {"Own"});
  // The lookup can fail or find no row, so both layers are checked before the document is used.
  ASSERT_TRUE(own && *own);
  ASSERT_TRUE(Update((**own).ID, "refund words checked by an administrator"));
  EXPECT_EQ(titles("u2"), (std::set<std::string>{"Own", "Shop"}));
}

TEST_P(KnowledgeServiceTest, StoredBytesPerUserHaveAQuota) {
  ServiceOptions opts;
  opts.UserQuotaBytes = 100;
  auto small = NewService(db, store, embedding, std::nullopt, opts);
  auto as = [&](const char* user) { return ctx.WithValue(std::string(ctx::kUserID), std::string(user)); };
  const std::string sixty(60, 'x');
  // 60 of the 100 bytes are used, so a second text of 60 no longer fits.
  ASSERT_TRUE(small->CreateDocument(as("a"), {.Title = "1", .Content = sixty}));
  auto over = small->CreateDocument(as("a"), {.Title = "2", .Content = sixty});
  ASSERT_FALSE(over);
  EXPECT_TRUE(codeOf(over.error()).starts_with("QUOTA_EXCEEDED 403")) << codeOf(over.error());
  // Bytes, not characters.
  std::string wide;
  // 14 characters of three bytes make 42 bytes, and 60 + 42 = 102 is over the quota. Counted as
  // characters, 60 + 14 = 74 would have fitted.
  for (int i = 0; i < 14; ++i) wide += "中";
  EXPECT_FALSE(small->CreateDocument(as("a"), {.Title = "3", .Content = wide}));
  // Another user has a quota of their own, untouched by what the first one stored.
  EXPECT_TRUE(small->CreateDocument(as("b"), {.Title = "4", .Content = sixty}));
  EXPECT_EQ(*db::Count<model::KnowledgeDocument>(ctx, db, ""), 2);
}

// One user's uploads sent to two instances at once (two services, each on
// its own handle of the database): together they never pass the quota, and
// the one that fits is kept.
TEST_P(KnowledgeServiceTest, UploadsOnTwoInstancesAtOnceKeepTheQuota) {
  if (GetParam() == db::Dialect::SQLite) GTEST_SKIP() << "one process owns a SQLite file";
  ServiceOptions opts;
  opts.UserQuotaBytes = 100;
  // A second handle on the same database takes the part of another instance, so no lock inside one
  // service can be what keeps the order; it has to come from the database.
  auto second = db::Database::Open(test_db().url());
  ASSERT_TRUE(second) << ErrorText(second.error());
  std::shared_ptr<KnowledgeService> svcs[2] = {NewService(db, store, embedding, std::nullopt, opts),
                                               NewService(*second, store, embedding, std::nullopt, opts)};
  const std::string sixty(60, 'x');
  constexpr int kTries = 12;
  for (int i = 0; i < kTries; ++i) {
    // A new user for each try starts with an empty quota, so the race is run 12 times under the
    // same conditions.
    const std::string user = "u" + std::to_string(i);
    auto as = ctx.WithValue(std::string(ctx::kUserID), user);
    int made = 0;
    std::mutex mu;
    vantri::testing::AtOnce(2, [&](int k) {
      auto r = svcs[k]->CreateDocument(as, {.Title = "t" + std::to_string(k), .Content = sixty});
      // Locked after the upload, not around it: the uploads must overlap, and only the shared
      // counter needs guarding.
      std::lock_guard lock(mu);
      if (r) ++made;
      else EXPECT_TRUE(codeOf(r.error()).starts_with("QUOTA_EXCEEDED 403")) << codeOf(r.error());
    });
    // Two texts of 60 bytes exceed 100, so exactly one fits. Two would mean that both checked
    // before either wrote, none that they refused each other.
    EXPECT_EQ(made, 1) << user;
    EXPECT_EQ(*db::Count<model::KnowledgeDocument>(ctx, db, "created_by = ?", {user}), made) << user;
  }
}

// The tags are stored with the document and again with each of its chunk
// vectors: a few short lines under long tags store far more than the text.
TEST_P(KnowledgeServiceTest, TagsCountAgainstTheQuotaAsOftenAsTheyAreStored) {
  ServiceOptions opts;
  opts.UserQuotaBytes = 10000;
  auto small = NewService(db, store, embedding, std::nullopt, opts);
  auto as = ctx.WithValue(std::string(ctx::kUserID), std::string("a"));
  std::string lines;
  // 40 short paragraphs make 40 chunks from a few hundred bytes of text. A tag of 1000 bytes
  // stored with each chunk comes to 40000, four times the quota, while counted once it would fit.
  for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(i) + "\n\n";
  const std::vector<std::string> tags{std::string(1000, 't')};
  auto over = small->CreateDocument(as, {.Title = "t", .Format = "text", .Content = lines, .Tags = tags});
  ASSERT_FALSE(over);
  EXPECT_TRUE(codeOf(over.error()).starts_with("QUOTA_EXCEEDED 403")) << codeOf(over.error());
  // The same lines with a short tag fit; then long tags on one line do not.
  ASSERT_TRUE(small->CreateDocument(as, {.Title = "u", .Format = "text", .Content = lines, .Tags = {"x"}}));
  // With a single chunk the same tag is stored twice, about 2000 bytes, and still fits.
  EXPECT_TRUE(small->CreateDocument(as, {.Title = "v", .Format = "text", .Content = "one", .Tags = tags}));
  // Nine tags of 1000 bytes stored twice are 18000 bytes, over the quota by themselves.
  std::vector<std::string> more(9, std::string(1000, 'm'));
  EXPECT_FALSE(small->CreateDocument(as, {.Title = "w", .Format = "text", .Content = "two", .Tags = more}));
}

TEST_P(KnowledgeServiceTest, DirectoriesNestOnlySoDeepAndDeepRowsAreWalkedWithoutRecursion) {
  // Empty at first, so the first directory is a root at depth 1; each later one goes below the one
  // before it, down to depth 32.
  std::optional<uint64_t> parent;
  for (size_t depth = 1; depth <= kMaxDirectoryDepth; ++depth) {
    auto d = svc->CreateDirectory(ctx, {.Name = "d" + std::to_string(depth), .ParentID = parent});
    ASSERT_TRUE(d) << depth << ": " << codeOf(d.error());
    parent = d->ID;
  }
  auto deeper = svc->CreateDirectory(ctx, {.Name = "too deep", .ParentID = parent});
  ASSERT_FALSE(deeper);
  EXPECT_EQ(codeOf(deeper.error()), "INVALID_REQUEST 400 目录层级不能超过 32 层");

  // A chain written past the bound (as before it existed) is listed down to
  // the bound, without exhausting the stack.
  if (GetParam() != db::Dialect::SQLite) return;
  // Clears the 32 directories made above, so the long chain is the only tree in the table.
  ASSERT_TRUE(db.Exec(ctx, "DELETE FROM knowledge_directories", {}));
  const int n = 100000;
  // A single transaction spares a commit for each of the 200 batches, and batches of 500 keep the
  // size of one statement bounded. A failed insert leaves through the returned status and ends the
  // whole fill.
  Status filled = db.Transaction(ctx, [&](db::Tx& tx) -> Status {
    for (int i = 0; i < n; i += 500) {
      std::vector<model::KnowledgeDirectory> batch(500);
      for (auto& b : batch) b.Name = "x";
      VT_CHECK(db::InsertMany(ctx, tx, batch));
    }
    return {};
  });
  ASSERT_TRUE(filled) << codeOf(filled.error());
  // Links the rows by their consecutive ids: row 34 gets 33 as its parent, and the smallest id
  // stays the root. That gives one chain of 100000 directories.
  ASSERT_TRUE(db.Exec(ctx,
                      "UPDATE knowledge_directories SET parent_id = id - 1 WHERE id > (SELECT MIN(id) FROM "
                      "knowledge_directories)",
                      {}));
  // Hides the fixture's member of the same name within this test.
  auto tree = svc->ListDirectories(ctx);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->size(), 1u);
  size_t depth = 1;
  // Follows the first child in a loop; each level has one child here, so the count is the depth of
  // the whole answer.
  for (const DirectoryNode* at = &(*tree)[0]; !at->Children.empty(); at = &at->Children[0]) ++depth;
  EXPECT_EQ(depth, kMaxDirectoryDepth);
}

// The parameterised tests run only through this line, once per dialect; the plain tests run once
// without it.
VT_INSTANTIATE_DIALECTS(KnowledgeServiceTest);

TEST(Fusion, NormalisesAndMerges) {
  // The lowest value maps to 0 and the highest to 1. Here 0.5 is the highest, so both of them
  // become 1; in the second list, 3 lies halfway between 2 and 4 and becomes 0.5.
  std::vector<double> same{0.5, 0.5, 0};
  NormalizeMinMax(same);
  EXPECT_EQ(same, (std::vector<double>{1, 1, 0}));
  std::vector<double> spread{2, 4, 3};
  NormalizeMinMax(spread);
  EXPECT_EQ(spread, (std::vector<double>{0, 1, 0.5}));

  // Builds a hit whose document, version and content decide whether two hits are the same one; the
  // version is fixed at 1.
  auto r = [](uint64_t doc, std::string content, double score, std::string source = "tree") {
    SearchResult s;
    s.DocumentID = doc;
    s.Version = 1;
    s.Content = std::move(content);
    s.Score = score;
    s.Source = std::move(source);
    return s;
  };
  // The equal semantic scores both count as 1 and weigh 0.6, the keyword scores weigh 0.4. Hit a
  // is in both lists and gets 0.6 + 0.4 = 1.0, b gets 0.6, and c can reach 0.4 at most.
  auto fused = HybridFusion({r(1, "a", 0.9), r(2, "b", 0.9)}, {r(1, "a", 1.0, "blocks"), r(3, "c", 0.6, "blocks")}, 10);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].Content, "a");  // both searches
  // When both searches find a chunk, one entry remains and it keeps the source of the semantic
  // hit.
  EXPECT_EQ(fused[0].Source, "tree");
  EXPECT_DOUBLE_EQ(fused[0].Score, 1.0);
  EXPECT_DOUBLE_EQ(fused[1].Score, 0.6);  // semantic only
  EXPECT_LE(fused[2].Score, 0.4);         // keyword only
  // The cut is made after the merge, and an empty keyword list is no obstacle.
  EXPECT_EQ(HybridFusion({r(1, "a", 1), r(2, "b", 1)}, {}, 1).size(), 1u);
}

TEST(Payload, ReadersTakeEveryForm) {
  // Numbers may arrive as text, as fractions or as whole floats: "12" is read as 12, 3.9 is cut to
  // 3 and 2.0 gives 2. A payload with a node id is reported as coming from the tree.
  const Json p = Json::parse(R"({"document_id":"12","directory_id":3.9,"version":2.0,"content":"c","node_id":"n"})");
  auto r = SearchResultFromPayload(p, 0.5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->DocumentID, 12u);
  EXPECT_EQ(r->DirectoryID, 3u);
  EXPECT_EQ(r->Version, 2);
  EXPECT_EQ(r->Source, "tree");
  // A payload without text gives no result, since there would be nothing to show.
  EXPECT_FALSE(SearchResultFromPayload(Json::parse(R"({"content":""})"), 1));
  const Json empty_dir = "";
  // Unreadable values differ by reader: the optional one answers with no value for an empty
  // string, while the plain ones answer 0 for a word or a null pointer.
  EXPECT_FALSE(UintPtrFromAny(&empty_dir));
  const Json word = "x";
  EXPECT_EQ(UintFromAny(&word), 0u);
  EXPECT_EQ(IntFromAny(nullptr), 0);
}

TEST(Base64, Flexible) {
  // Padding may be missing, blanks and line breaks are skipped, and both alphabets are read. Empty
  // or blank input counts as a failure, not as zero bytes. A data URI is refused, and so is a
  // single character, whose 6 bits do not fill a byte.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"aGk=", "hi"}, {"aGk", "hi"}, {"a G\nk=", "hi"}, {"-_8", "\xfb\xff"}, {"+/8=", "\xfb\xff"},
      {"", std::nullopt}, {" \n", std::nullopt}, {"data:text/plain;base64,aGk=", std::nullopt}, {"a", std::nullopt}};
  for (const auto& [in, want] : cases) EXPECT_EQ(DecodeBase64Flexible(in), want) << in;
  // Each backslash, percent sign and underscore gets a backslash in front, so the term matches
  // literally in a LIKE pattern.
  EXPECT_EQ(EscapeLike("a\\%_b"), "a\\\\\\%\\_b");
}

}  // namespace
}  // namespace vantri::ostrel::knowledge
