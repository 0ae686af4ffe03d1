// Statement shapes shared by the repositories (not part of the package's
// interface).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/crud.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/repository/key.h"

namespace vantri::repository::detail {

// The first matching row in key order, none, or `prefix` + the error.
template <class T>
Result<std::optional<T>> FirstOrWrap(const ctx::Context& ctx, const db::Session& s, std::string_view prefix,
                                     std::string_view where, const db::Args& args = {},
                                     const db::Select& select = {}) {
  auto r = db::First<T>(ctx, s, where, args, select);
  if (!r) return Fail(Wrap(prefix, r.error()));
  return r;
}

// Every matching row in the database's order, or `prefix` + the error.
template <class T>
Result<std::vector<T>> FindOrWrap(const ctx::Context& ctx, const db::Session& s, std::string_view prefix,
                                  std::string_view where, const db::Args& args = {},
                                  const db::Select& select = {}) {
  auto r = db::Find<T>(ctx, s, where, args, select);
  if (!r) return Fail(Wrap(prefix, r.error()));
  return r;
}

// At most `limit` rows (all when limit <= 0) after skipping `offset` (none
// when offset <= 0); errors unwrapped.
template <class T>
Result<std::vector<T>> ListRows(const ctx::Context& ctx, const db::Session& s, int limit, int offset) {
  db::Select select;
  if (limit > 0) select.limit = limit;
  if (offset > 0) select.offset = offset;
  return db::Find<T>(ctx, s, "", {}, select);
}

// Deletes the rows under the condition; none is no error.
template <class T>
Status DeleteWhere(const ctx::Context& ctx, const db::Session& s, std::string_view where, const db::Args& args) {
  auto r = db::Delete<T>(ctx, s, where, args);
  if (!r) return Fail(r.error());
  return {};
}

template <class T>
Status DeleteByKey(const ctx::Context& ctx, const db::Session& s, const Key& key) {
  VT_TRY(auto c, KeyCondition<T>(key));
  return DeleteWhere<T>(ctx, s, c.where, c.args);
}

// The first row under the key's condition; a refused key is wrapped too.
template <class T>
Result<std::optional<T>> FirstByKeyOrWrap(const ctx::Context& ctx, const db::Session& s, std::string_view prefix,
                                          const Key& key) {
  auto c = KeyCondition<T>(key);
  if (!c) return Fail(Wrap(prefix, c.error()));
  return FirstOrWrap<T>(ctx, s, prefix, c->where, c->args);
}

// `prefix` + the error of a failed step, the step's Status otherwise.
inline Status WrapStatus(std::string_view prefix, Status st) {
  if (!st) return Fail(Wrap(prefix, st.error()));
  return {};
}

// Inserts a carried related record that has no row yet under its numeric
// key (a zero key always inserts); an existing row keeps its values.
template <class T>
Status InsertIfMissing(const ctx::Context& ctx, const db::Session& s, T& rec) {
  if (rec.ID != 0) {
    VT_TRY(auto c, KeyCondition<T>(Key(rec.ID)));
    VT_TRY(auto n, db::Count<T>(ctx, s, c.where, c.args));
    if (n > 0) return {};
  }
  return db::Insert(ctx, s, rec);
}

}  // namespace vantri::repository::detail
