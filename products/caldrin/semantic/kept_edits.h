// The latest edit values of object types kept in memory, each under the
// type's edit version as the database holds it: every query reads that
// version (one row) and the values are read again once any process wrote
// an edit of the type. What is kept is the stored values only; the overlay
// matches them to the caller's columns per query, so a change of the
// ontology never makes them stale.
//
//   EditValueKeeper keeper(repo);
//   VT_TRY(auto kept, keeper.Get(ctx, type_id));  // null: read them per query
//   if (kept) if (const auto* cells = kept->Find("42")) ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/caldrin/ontology/repository.h"

namespace vantri::caldrin::semantic {

// A stored edit value decoded as the overlay lays it over a cell: numbers
// as 64-bit floats, an empty text as null; INTERNAL_SERVER_ERROR 500 for a
// text that is no JSON.
Result<Json> DecodeEditValue(std::string_view stored);

// The decoded latest edit values of one object type.
struct KeptEditValues {
  struct Cell {
    uint32_t Property = 0;  // index into Properties
    bool Decoded = false;   // false: the stored text is no JSON
    Json Value;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // The property names, sorted.
  std::vector<std::string> Properties;
  // Object id -> its cells in property order.
  std::unordered_map<std::string, std::vector<Cell>, TextHash, std::equal_to<>> Objects;
  int64_t Rows = 0;

  const std::vector<Cell>* Find(std::string_view object_id) const {
    auto it = Objects.find(object_id);
    return it == Objects.end() ? nullptr : &it->second;
  }
};

// The values as the repository holds them (the same rows the overlay reads
// per query): a record whose object and property are both empty is left out.
KeptEditValues BuildKeptEditValues(const std::vector<ontology::OntologyEdit>& rows);

class EditValueKeeper {
 public:
  struct Limits {
    int64_t TypeRows = 50000;    // a type with more values is read per query
    int64_t TotalRows = 200000;  // past this the other types' values are dropped
  };
  explicit EditValueKeeper(std::shared_ptr<ontology::OntologyRepository> repo) : EditValueKeeper(std::move(repo), Limits{}) {}
  EditValueKeeper(std::shared_ptr<ontology::OntologyRepository> repo, Limits limits)
      : repo_(std::move(repo)), limits_(limits) {}

  // The values at the type's current edit version, or null when they are
  // not kept: the first query at a new version reads per query (a type
  // edited between every two queries is never read whole), and so does
  // every query of a type with more than Limits::TypeRows values.
  Result<std::shared_ptr<const KeptEditValues>> Get(const ctx::Context& ctx, uint64_t type_id);

 private:
  struct entry {
    int64_t version = 0;
    std::shared_ptr<const KeptEditValues> values;
    bool per_query = false;  // over a limit at this version
    bool loading = false;    // one query reads the values; the others meanwhile per query
  };
  std::shared_ptr<ontology::OntologyRepository> repo_;
  Limits limits_;
  std::mutex mu_;
  std::map<uint64_t, entry> entries_;
  int64_t total_ = 0;  // rows kept over all types
};

}  // namespace vantri::caldrin::semantic
