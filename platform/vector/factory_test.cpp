/*
 * Runs NewVectorStore against fake servers, an unreachable address and a damaged file, then checks
 * which concrete store comes back and what is logged. Each test edits the fixture's config and
 * calls Build, so settings and log records carry over from one Build to the next within a test. A
 * dynamic_cast on the returned pointer tells which backend was chosen.
 */
#include "platform/vector/factory.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/vector/disk_store.h"
#include "platform/vector/milvus.h"
#include "platform/vector/zivozezi.h"
#include "testing/fake_vector.h"

namespace vantri::vector {
namespace {

namespace fs = std::filesystem;
using testing::FakeVectorServer;

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and other tests out of this directory;
    // removing it first clears leftovers under the same name.
    dir_ = fs::temp_directory_path() / ("vector-factory-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    cfg_.DiskPath = (dir_ / "store.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<std::shared_ptr<VectorStore>> Build() { return NewVectorStore(&logger_, cfg_); }

  fs::path dir_;
  config::VectorStoreConfig cfg_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_{sink_};
};

TEST_F(FactoryTest, Backends) {
  FakeVectorServer milvus(FakeVectorServer::Flavor::kMilvus), service(FakeVectorServer::Flavor::kService);
  ASSERT_TRUE(milvus.Start());
  ASSERT_TRUE(service.Start());

  cfg_.Backend = "disk";
  auto s = Build();
  ASSERT_TRUE(s);
  EXPECT_NE(dynamic_cast<DiskVectorStore*>(s->get()), nullptr);

  cfg_.Backend = "";
  cfg_.MilvusURI = milvus.URL();
  s = Build();
  ASSERT_TRUE(s);
  EXPECT_NE(dynamic_cast<MilvusClient*>(s->get()), nullptr);
  // One record after two builds also shows that the explicit disk build logged nothing.
  ASSERT_EQ(sink_->Records().size(), 1u);
  EXPECT_EQ(sink_->Records()[0].message, "向量引擎已连接 Milvus");

  cfg_.Backend = "zivozezi";
  // The added slash must be gone again from BaseURL below.
  cfg_.ZivozeziURL = service.URL() + "/";
  s = Build();
  ASSERT_TRUE(s);
  auto* z = dynamic_cast<ZivozeziClient*>(s->get());
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->BaseURL(), service.URL());
  EXPECT_EQ(sink_->Records().back().message, "向量引擎已连接 Zivozezi");

  // Backend names are matched with case, so the capital D is refused instead of selecting the disk
  // store.
  cfg_.Backend = "Disk";
  s = Build();
  ASSERT_FALSE(s);
  EXPECT_EQ(ErrorText(s.error()), "unsupported vector store backend: \"Disk\" (支持 milvus/zivozezi/disk)");
}

TEST_F(FactoryTest, UnhealthyRemoteFallsBackToDisk) {
  struct Case {
    std::string backend, message, attr;
  } cases[] = {
      {"milvus", "Milvus 不可用，自动降级为 disk 向量引擎", "uri"},
      {"zivozezi", "Zivozezi 不可用，自动降级为 disk 向量引擎", "url"},
  };
  for (const auto& c : cases) {
    sink_->Clear();
    cfg_.Backend = c.backend;
    cfg_.MilvusURI = "127.0.0.1:1";
    cfg_.ZivozeziURL = "http://127.0.0.1:1";
    auto s = Build();
    ASSERT_TRUE(s) << ErrorText(s.error());
    auto* disk = dynamic_cast<DiskVectorStore*>(s->get());
    ASSERT_NE(disk, nullptr) << c.backend;
    EXPECT_EQ(disk->Path(), cfg_.DiskPath);
    // The fallback store has to accept writes, not merely exist.
    ASSERT_TRUE((*s)->Add(ctx::Background(), "kb", "a", std::vector<float>{1}, nullptr));
    auto records = sink_->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].message, c.message);
    ASSERT_EQ(records[0].attrs.size(), 2u);
    EXPECT_EQ(records[0].attrs[0].key, c.attr);
    EXPECT_EQ(records[0].attrs[1].key, "error");
  }
}

TEST_F(FactoryTest, DamagedDiskFile) {
  fs::create_directories(dir_);
  // The stream is a temporary, closed at the end of this statement, so the broken text is on disk
  // before Build reads it.
  std::ofstream(cfg_.DiskPath) << "{broken";
  log::ScopedSink quiet(std::make_shared<log::MemorySink>());
  cfg_.Backend = "disk";
  auto s = Build();
  ASSERT_FALSE(s);
  EXPECT_TRUE(ErrorText(s.error()).starts_with("init disk vector store: load disk vector store: "));
  cfg_.Backend = "milvus";
  // The remote is unreachable and the disk file is still broken, so the fallback fails too, here
  // without the "init disk vector store: " prefix.
  cfg_.MilvusURI = "127.0.0.1:1";
  s = Build();
  ASSERT_FALSE(s);
  EXPECT_TRUE(ErrorText(s.error()).starts_with("load disk vector store: ")) << ErrorText(s.error());
}

}  // namespace
}  // namespace vantri::vector
