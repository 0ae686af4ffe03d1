// What a reader may see of a record tied to an entity (a map feature, a
// timeline event): nothing when the entity is hidden from the reader, else
// the record with its properties masked.
#pragma once

#include <string>
#include <vector>

#include "platform/ierr/error.h"
#include "products/brennic/abac/mask.h"

namespace vantri::brennic::abac {

// `visible(c, entity_id)`; an empty filter shows every entity.
template <class Context, class Filter, class Record>
bool ShownToReader(Context& c, const Filter& visible, Record& r) {
  if (visible && !visible(c, r.EntityID.value_or(""))) return false;
  r.Properties = decltype(r.Properties)(MaskDocumentText(r.Properties.String()));
  return true;
}

template <class Context, class Filter, class Record>
Result<std::vector<Record>> ShownToReader(Context& c, const Filter& visible, Result<std::vector<Record>> all) {
  if (all) std::erase_if(*all, [&](Record& r) { return !ShownToReader(c, visible, r); });
  return all;
}

}  // namespace vantri::brennic::abac
