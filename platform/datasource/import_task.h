// The background task "import_metadata": a metadata import run by the task
// manager for imports that outlast a request.
//
//   tasks->RegisterRunner(kImportMetadataTask, ImportMetadataTaskRunner(metadata));
#pragma once

#include <memory>

#include "platform/datasource/metadata_service.h"
#include "platform/task/manager.h"

namespace vantri::datasource {

inline constexpr const char* kImportMetadataTask = "import_metadata";

// Payload {"data_source_id": n, "ai_generate": bool, "prune_stale": bool
// (true when left out)}; the result is the import's summary map.
task::Runner ImportMetadataTaskRunner(std::shared_ptr<MetadataGenerationService> metadata);

}  // namespace vantri::datasource
