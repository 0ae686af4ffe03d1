// OWL and SHACL exports of the ontology in Turtle: object types become
// classes, properties datatype properties, outgoing links object
// properties; the SHACL export writes one node shape per object type with a
// property shape per property.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "products/caldrin/ontology/service.h"

namespace vantri::caldrin::ontology::export_ {

// The ontology's own namespace, prefix caldrin:.
inline constexpr std::string_view kNamespaceIRI = "http://vantri.local/caldrin/ontology#";
inline constexpr size_t kMaxBatch = 50;

Result<std::string> ExportOWL(const ctx::Context& ctx, OntologyService& svc, uint64_t type_id);
Result<std::string> ExportOWLBatch(const ctx::Context& ctx, OntologyService& svc, const std::vector<uint64_t>& ids);
Result<std::string> ExportOWLAll(const ctx::Context& ctx, OntologyService& svc);
Result<std::string> ExportSHACL(const ctx::Context& ctx, OntologyService& svc, uint64_t type_id);

// Shared text rules.
std::string ttlLocal(std::string_view name, std::string_view fallback);
std::string ttlString(std::string_view s);
// The XSD type and the canonical type name (or the trimmed raw text).
std::pair<std::string, std::string> dataTypeToXSD(std::string_view data_type);
Result<std::vector<uint64_t>> normalizeBatchIDs(const std::vector<uint64_t>& ids);

}  // namespace vantri::caldrin::ontology::export_
