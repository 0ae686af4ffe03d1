/*
 * Maps the configured backend name to a store, handing each one back as the shared base type. A
 * remote client is probed once, before it is returned, so the choice between it and the disk store
 * is made here and not revisited by this code.
 */
#include "platform/vector/factory.h"

#include "platform/text/text.h"
#include "platform/vector/disk_store.h"
#include "platform/vector/milvus.h"
#include "platform/vector/zivozezi.h"

namespace vantri::vector {

namespace {

// A failure to open the disk store is passed on unchanged, so the caller gets an error and no
// store.
Result<std::shared_ptr<VectorStore>> Fallback(const config::VectorStoreConfig& cfg) {
  VT_TRY(auto disk, NewDiskVectorStore(cfg.DiskPath));
  return std::shared_ptr<VectorStore>(std::move(disk));
}

}  // namespace

Result<std::shared_ptr<VectorStore>> NewVectorStore(const log::Logger* logger, const config::VectorStoreConfig& cfg) {
  const log::Logger& lg = logger != nullptr ? *logger : log::Default();
  const std::string backend = cfg.Backend.empty() ? "milvus" : cfg.Backend;
  if (backend == "disk") {
    // With "disk" chosen there is nothing to fall back to: a damaged file ends in "init disk
    // vector store: load disk vector store: ...".
    auto disk = NewDiskVectorStore(cfg.DiskPath);
    if (!disk) return Fail(Wrap("init disk vector store: ", disk.error()));
    return std::shared_ptr<VectorStore>(std::move(*disk));
  }
  if (backend == "milvus") {
    auto client = NewMilvusClient(cfg.MilvusURI);
    if (auto st = client->Health(ctx::Background()); !st) {
      lg.Warn("Milvus 不可用，自动降级为 disk 向量引擎", {{"uri", cfg.MilvusURI}, {"error", ErrorText(st.error())}});
      return Fallback(cfg);
    }
    lg.Info("向量引擎已连接 Milvus", {{"uri", cfg.MilvusURI}});
    return std::shared_ptr<VectorStore>(std::move(client));
  }
  if (backend == "zivozezi") {
    auto client = std::make_shared<ZivozeziClient>(cfg.ZivozeziURL);
    if (auto st = client->Health(ctx::Background()); !st) {
      lg.Warn("Zivozezi 不可用，自动降级为 disk 向量引擎", {{"url", cfg.ZivozeziURL}, {"error", ErrorText(st.error())}});
      return Fallback(cfg);
    }
    lg.Info("向量引擎已连接 Zivozezi", {{"url", cfg.ZivozeziURL}});
    return std::shared_ptr<VectorStore>(std::move(client));
  }
  // Names are compared exactly, so "Disk" ends up here too.
  return Fail(NewError("unsupported vector store backend: " + text::Quote(backend) + " (支持 milvus/zivozezi/disk)"));
}

}  // namespace vantri::vector
