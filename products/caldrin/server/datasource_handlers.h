// The metadata import of a data source: a background task of its own type
// that the request waits for a bounded time (platform/task/wait.h).
//
//   tasks->RegisterRunner(kImportMetadataTask, ImportMetadataRunner(metadata));
#pragma once

#include <memory>

#include "platform/task/manager.h"

namespace vantri::datasource {
class MetadataGenerationService;
}

namespace vantri::caldrin::server {

inline constexpr const char* kImportMetadataTask = "caldrin_import_metadata";

// Payload {"data_source_id": n, "ai_generate": bool, "prune_stale": bool
// (true when left out)}. A payload that does not decode, or one without a
// data source, fails with 400 "INVALID_REQUEST"; otherwise the import's
// summary map is the result.
task::Runner ImportMetadataRunner(std::shared_ptr<datasource::MetadataGenerationService> metadata);

}  // namespace vantri::caldrin::server
