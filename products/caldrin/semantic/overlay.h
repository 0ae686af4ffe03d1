// Pending edits laid over object query results: the latest edit of each
// property of an object replaces what the data source returned. Rows are
// identified by their key values in key-column order joined by a NUL byte
// (a single key is its plain value text), the form in which the action
// executor records ObjectID, so objects with composite keys match too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/caldrin/ontology/model.h"
#include "products/caldrin/ontology/repository.h"
#include "products/caldrin/semantic/mapper.h"
#include "products/caldrin/semantic/runner.h"

namespace vantri::caldrin::semantic {

struct KeptEditValues;
class EditValueKeeper;

// The latest edit per object and property of an object type.
class EditValueReader {
 public:
  virtual ~EditValueReader() = default;
  virtual Result<std::vector<ontology::OntologyEdit>> GetLatestEditValues(const ctx::Context& ctx,
                                                                          uint64_t object_type_id,
                                                                          const std::vector<std::string>& ids) = 0;
  // Whether the object type may have edits at all; false lets a query skip
  // the overlay (and the key columns it adds).
  virtual Result<bool> HasEdits(const ctx::Context& ctx, uint64_t object_type_id) {
    (void)ctx;
    (void)object_type_id;
    return true;
  }
  // All the type's latest values as kept in memory, current for this
  // query; null where the reader keeps none (GetLatestEditValues then).
  virtual Result<std::shared_ptr<const KeptEditValues>> KeptValues(const ctx::Context& ctx, uint64_t object_type_id) {
    (void)ctx;
    (void)object_type_id;
    return std::shared_ptr<const KeptEditValues>();
  }
};

// The edit records of the ontology repository, the latest values of a
// type kept under its edit version (kept_edits.h).
class RepositoryEditReader final : public EditValueReader {
 public:
  explicit RepositoryEditReader(std::shared_ptr<ontology::OntologyRepository> repo);
  Result<std::vector<ontology::OntologyEdit>> GetLatestEditValues(const ctx::Context& ctx, uint64_t object_type_id,
                                                                  const std::vector<std::string>& ids) override {
    return repo_->GetLatestEditValues(ctx, object_type_id, ids);
  }
  Result<bool> HasEdits(const ctx::Context& ctx, uint64_t object_type_id) override;
  Result<std::shared_ptr<const KeptEditValues>> KeptValues(const ctx::Context& ctx, uint64_t object_type_id) override;

 private:
  std::shared_ptr<ontology::OntologyRepository> repo_;
  std::shared_ptr<EditValueKeeper> keeper_;
};

// The most rows the aggregate overlay recomputes in memory.
inline constexpr size_t OverlayRowLimit = 10000;

// object id -> property name -> new value.
using EditMap = std::unordered_map<std::string, std::map<std::string, Json, std::less<>>>;

// The decoded latest edits of the objects, restricted to property_names when
// given; numbers decode as 64-bit floats, an empty value as null.
Result<EditMap> LoadEditValues(const ctx::Context& ctx, EditValueReader* reader, uint64_t object_type_id,
                               const std::vector<std::string>& object_ids,
                               const std::vector<std::string>& property_names);

// Whether any edit of the object type (of those properties when given) exists.
Result<bool> HasRelevantEdits(const ctx::Context& ctx, const db::Database* platform_db, uint64_t object_type_id,
                              const std::vector<std::string>& property_names);

// Rows as maps from column name to cell, aggregated per group of dimension
// values in memory; the note is "exact".
Result<std::pair<std::vector<Json>, std::string>> OverlayAggregate(const std::vector<Json>& rows,
                                                                   const std::string& aggregate,
                                                                   const std::string& metric_field,
                                                                   const std::vector<std::string>& dimensions);

Json aggregateValues(std::string_view aggregate, const std::vector<Json>& values);
std::optional<double> toFloatValue(const Json& v);
int compareValues(const Json& a, const Json& b);
// A cell's identity text: empty for null, the text itself, else its plain form.
std::string stringifyCell(const Json& v);
// Grouping text: NUL "nil" for null, so that null never equals the text nil.
std::string valueString(const Json& v);

// The properties mapped to the object's key columns, in key order.
std::vector<std::string> overlayPKPropertyNames(const SemanticMapper& m);
// Drops the injected columns, and their cells from rows of full length.
void stripInjectedColumns(QueryResult& result, const std::vector<std::string>& injected);

}  // namespace vantri::caldrin::semantic
