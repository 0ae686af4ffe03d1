// One upload through the knowledge service, as the route makes it: the
// file (argv[2]) in base64 as a document of format argv[1], over a fresh
// SQLite file and vector file in argv[3]. Prints the parser, or the error.
// knowledge_hostile_bench runs it to measure time and peak memory.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/crypto/base64.h"
#include "platform/db/db.h"
#include "platform/model/migrate.h"
#include "platform/vector/disk_store.h"
#include "products/ostrel/knowledge/service.h"
#include "products/ostrel/knowledge/test_util.h"

int main(int argc, char** argv) {
  using namespace vantri;
  namespace fs = std::filesystem;
  if (argc < 4) {
    std::cerr << "usage: knowledge_upload_probe FORMAT FILE DIR\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const fs::path dir = argv[3];
  fs::create_directories(dir);
  auto db = db::Database::Open("sqlite://" + (dir / "probe.db").string());
  if (!db || !model::MigrateAIProductTables(ctx::Background(), *db)) return 3;
  auto store = vector::NewDiskVectorStore((dir / "probe.json").string());
  if (!store) return 3;
  auto svc = ostrel::knowledge::NewService(*db, *store, std::make_shared<ostrel::knowledge::testing::WordEmbedding>(),
                                           log::Logger());
  const auto c = ctx::Background().WithValue(std::string(ctx::kUserID), std::string("probe"));
  auto r = svc->CreateDocument(c, {.Title = "probe", .Format = argv[1], .Content = crypto::EncodeBase64(bytes.str())});
  if (!r) {
    std::cout << "error: " << ErrorText(r.error()) << "\n";
    return 0;
  }
  std::cout << "parser: " << r->Parser << "\n";
  return 0;
}
