// What a reader may see of a record tied to an entity (a map feature, a
// timeline event): nothing when the entity is hidden from the reader, else
// the record with its properties masked.
#pragma once

#include <algorithm>
#include <cstdint>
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

// The items a list gives, in its order, that `keep` keeps, `skip` of them
// passed over, at most `limit` (0: all): read a page at a time, so the
// items left out take no place in the caller's limit and offset.
// `read(offset, size)` gives a page (Result<std::vector<T>>), `keep(page)`
// the items of it that stay.
template <class T, class Read, class Keep>
Result<std::vector<T>> KeptPages(int64_t limit, int64_t skip, Read&& read, Keep&& keep) {
  const int64_t page_size = std::clamp<int64_t>(limit, 100, 1000);
  std::vector<T> out;
  for (int64_t offset = 0;; offset += page_size) {
    Result<std::vector<T>> page = read(offset, page_size);
    if (!page) return page;
    const size_t got = page->size();
    for (auto& item : keep(std::move(*page))) {
      if (skip > 0) {
        --skip;
        continue;
      }
      out.push_back(std::move(item));
      if (limit > 0 && static_cast<int64_t>(out.size()) == limit) return out;
    }
    if (static_cast<int64_t>(got) < page_size) return out;
  }
}

}  // namespace vantri::brennic::abac
