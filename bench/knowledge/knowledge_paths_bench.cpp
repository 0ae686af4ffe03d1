// Knowledge hot paths against anchors in the same run, alternated over 3
// rounds; min and median of ours / anchor are printed.
//
//   knowledge_paths_bench [pdf] [chunking] [search]   (SQLite and the vector file under /dev/shm)
//
//  1. ChunkText of a paragraph of 4 Mi characters (ASCII and CJK) into
//     500-character windows; anchor: cutting the same text into 1,500-byte
//     pieces.
//  2. BuildDocTree of 2,000 paragraphs of 2,000 characters each under 40
//     headings; anchor: the same cut of the joined text.
//  0. Parse and index of the 100-page PDF with the reader in a child
//     program; anchor: the reader in this process.
//  3. Search over 100,000 chunks (100 documents of 1,000 chunks under 20
//     headings each; the ten best hits lie in ten documents); anchor: the
//     vector scan of the same search alone.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/lib/compare.h"
#include "platform/crypto/base64.h"
#include "platform/db/db.h"
#include "platform/model/migrate.h"
#include "platform/vector/disk_store.h"
#include "products/ostrel/knowledge/service.h"
#include "products/ostrel/knowledge/test_util.h"
#include "products/ostrel/knowledge/tree.h"

namespace {

namespace fs = std::filesystem;
using namespace vantri;
using namespace vantri::ostrel::knowledge;

volatile size_t sink = 0;

// n characters, every fourth one CJK.
std::string Mixed(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i % 4 == 3 ? "文" : i % 9 == 8 ? " " : "a";
  return s;
}

// The anchor cut: the text into pieces of `bytes` bytes.
void Cut(const std::string& s, size_t bytes) {
  size_t total = 0;
  for (size_t at = 0; at < s.size(); at += bytes) total += s.substr(at, bytes).size();
  sink = sink + total;
}

void Chunking() {
  const std::string text = Mixed(4u << 20);
  bench::Compare(
      "ChunkText, 4 Mi-char paragraph, 500-char windows",
      [&] { sink = sink + ChunkText(text, 500, 0).size(); }, [&] { Cut(text, 1500); }, 3, bench::kMilliseconds);

  std::vector<ParsedBlock> blocks;
  std::string joined;
  for (int i = 0; i < 2000; ++i) {
    if (i % 50 == 0) blocks.push_back({"heading", 1 + (i / 50) % 3, "Section " + std::to_string(i)});
    blocks.push_back({"paragraph", 0, std::to_string(i) + " " + Mixed(2000)});
    joined += blocks.back().Text;
  }
  bench::Compare(
      "BuildDocTree, 2,000 paragraphs of 2,000 chars",
      [&] { sink = sink + BuildDocTree(7, "Manual", blocks, 0).Nodes.size(); }, [&] { Cut(joined, 1500); }, 3,
      bench::kMilliseconds);
}

void Searching() {
  const fs::path dir = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                       ("knowledge-paths-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto db = db::Database::Open("sqlite://" + (dir / "kb.db").string());
  auto store = vector::NewDiskVectorStore((dir / "v.json").string());
  if (!db || !store || !model::MigrateAIProductTables(ctx::Background(), *db)) {
    std::printf("search fixture failed\n");
    return;
  }
  auto embedding = std::make_shared<testing::WordEmbedding>();
  auto svc = NewService(*db, *store, embedding, log::Logger());
  const auto c = ctx::Background();
  const char* words[] = {"refund", "shipping", "invoice", "warranty", "password"};
  for (int d = 0; d < 100; ++d) {
    std::string content;
    for (int k = 0; k < 1000; ++k) {
      if (k % 50 == 0) content += "# Part " + std::to_string(k / 50) + "\n\n";
      // One chunk of every document is about warranty alone, so the best
      // hits come from ten documents.
      content += "Paragraph " + std::to_string(d) + "-" + std::to_string(k) + " about " +
                 (k == 500 ? std::string("warranty") : std::string(words[(d + k) % 5]) + " and " + words[(d + k + 1) % 5]) +
                 ".\n\n";
    }
    // Written by an administrator: every user's search finds it.
    auto r = svc->CreateDocument(
        c, {.Title = "Doc " + std::to_string(d), .Format = "md", .Content = content, .ByAdministrator = true});
    if (!r || r->ChunkCount != 1000) {
      std::printf("search fixture failed at document %d\n", d);
      return;
    }
  }
  auto hits = svc->Search(c, "warranty", 10);
  if (!hits || hits->empty() || hits->front().NodePath.size() != 2) {
    std::printf("search gives no node paths\n");
    return;
  }
  auto q = embedding->Embed(c, {"warranty"});
  bench::Compare(
      "Search over 100,000 chunks, top 10",
      [&] { sink = sink + svc->Search(c, "warranty", 10)->size(); },
      [&] { sink = sink + (*store)->Search(c, kCollection, (*q)[0], 10)->size(); }, 10, bench::kMilliseconds);
  // No chunk holds the word: the keyword reads go through every node.
  auto none = embedding->Embed(c, {"zeppelin"});
  bench::Compare(
      "Search over 100,000 chunks, a word none holds",
      [&] { sink = sink + svc->Search(c, "zeppelin", 10)->size(); },
      [&] { sink = sink + (*store)->Search(c, kCollection, (*none)[0], 10)->size(); }, 10, bench::kMilliseconds);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Parse and index of the 100-page PDF with the reader in a child program
// (what the server does) against the reader in this process.
void PDFReading() {
  const fs::path dir = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                       ("knowledge-pdf-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto db = db::Database::Open("sqlite://" + (dir / "kb.db").string());
  auto store = vector::NewDiskVectorStore((dir / "v.json").string());
  if (!db || !store || !model::MigrateAIProductTables(ctx::Background(), *db)) {
    std::printf("pdf fixture failed\n");
    return;
  }
  auto embedding = std::make_shared<testing::WordEmbedding>();
  ServiceOptions child, inside;
  child.UserQuotaBytes = inside.UserQuotaBytes = 0;
  child.PDF.Reader = OSTREL_PDF_READER_PATH;
  inside.PDFInProcess = true;
  auto in_child = NewService(*db, *store, embedding, log::Logger(), child);
  auto in_process = NewService(*db, *store, embedding, log::Logger(), inside);
  const std::string b64 = crypto::EncodeBase64(testing::HundredPagePDF());
  const auto c = ctx::Background();
  auto upload = [&](const std::shared_ptr<KnowledgeService>& svc) {
    auto r = svc->CreateDocument(c, {.Title = "Manual", .Format = "pdf", .Content = b64});
    if (!r || r->Parser != "pdf") std::printf("pdf upload failed\n");
    sink = sink + (r ? r->ChunkCount : 0);
  };
  bench::Compare(
      "Parse and index a 100-page PDF, reader in a child vs in process", [&] { upload(in_child); },
      [&] { upload(in_process); }, 5, bench::kMilliseconds);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

// With names (pdf, chunking, search), only those parts run.
int main(int argc, char** argv) {
  const std::vector<std::string> only(argv + 1, argv + argc);
  auto run = [&](const char* name, void (*part)()) {
    if (only.empty() || std::find(only.begin(), only.end(), name) != only.end()) part();
  };
  run("pdf", PDFReading);
  run("chunking", Chunking);
  run("search", Searching);
  return 0;
}
