// The save of a run's suggestions: one row per key within a data source;
// a stored row that a user decided on stays as it is, another is updated,
// a new key is inserted as "suggested".
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/audit/errors.h"
#include "platform/db/crud.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"

namespace vantri::ostrel::schemaai {

struct saveTexts {
  const char* read_failed;
  const char* update_failed;
  const char* insert_failed;
};

// The rows inserted or updated. `key` names a row, `decided` tells a
// stored row to keep, `update` writes a new row's values over the stored
// row of its key.
template <class T>
Result<int> saveSuggestions(const db::Session& s, const ctx::Context& c, const std::string& datasource_id,
                            const std::vector<T>& rows, const std::function<std::string(const T&)>& key,
                            const std::function<bool(const T&)>& decided,
                            const std::function<Status(const T& stored, const T& row)>& update,
                            const saveTexts& texts) {
  auto stored = db::Find<T>(c, s, "datasource_id = ?", {datasource_id});
  if (!stored) return Fail(audit::InternalError(texts.read_failed, stored.error()));
  std::map<std::string, T> index;
  for (auto& r : *stored) {
    std::string k = key(r);
    index[std::move(k)] = std::move(r);
  }
  int count = 0;
  for (const auto& row : rows) {
    const std::string k = key(row);
    if (auto it = index.find(k); it != index.end()) {
      if (decided(it->second)) continue;
      if (auto st = update(it->second, row); !st) return Fail(audit::InternalError(texts.update_failed, st.error()));
      ++count;
      continue;
    }
    T r = row;
    r.ID = util::NewUUID();
    r.DataSourceID = datasource_id;
    r.Status = "suggested";
    r.CreatedAt = text::Now();
    if (auto st = db::Insert(c, s, r); !st) return Fail(audit::InternalError(texts.insert_failed, st.error()));
    index[k] = std::move(r);
    ++count;
  }
  return count;
}

}  // namespace vantri::ostrel::schemaai
