// NewVectorStore builds the one vector store of a server from the
// vector_store configuration section: "disk", "milvus" (the default) or
// "zivozezi". A remote backend that fails its health check at start is
// replaced by the disk store at DiskPath.
#pragma once

#include <memory>

#include "platform/config/config.h"
#include "platform/log/log.h"
#include "platform/vector/vector.h"

namespace vantri::vector {

// logger may be null: the process's default logger.
Result<std::shared_ptr<VectorStore>> NewVectorStore(const log::Logger* logger, const config::VectorStoreConfig& cfg);

}  // namespace vantri::vector
