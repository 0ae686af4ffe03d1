// The ontology document: the YAML form in which object types travel
// between installations. Export writes one object type; import creates any
// number, reviving deprecated types of the same name and adding links to
// later objects once all exist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/json/json.h"
#include "products/caldrin/ontology/service.h"

namespace vantri::caldrin::ontology {

inline constexpr std::string_view kOntologyDocAPIVersion = "vantri-caldrin/ontology/v1";
// A document expands to at most this many nodes (aliases counted at every
// use) and nests at most this deep.
inline constexpr size_t kMaxDocumentNodes = 100000;
inline constexpr int kMaxDocumentDepth = 64;

struct ImportError {
  std::string object, error;
};

struct ImportResult {
  int64_t total = 0, created = 0, revived = 0, skipped = 0;
  std::vector<std::string> revived_names;  // omitted when empty
  std::vector<ImportError> errors;         // null when empty
};
Json ToJson(const ImportResult& r);

Result<std::string> ExportObject(const ctx::Context& ctx, OntologyService& svc, uint64_t type_id);
// The error is set only when the document as a whole is refused.
Result<ImportResult> ImportObjects(const ctx::Context& ctx, OntologyService& svc, std::string_view doc);

}  // namespace vantri::caldrin::ontology
