/*
 * Lays user edits over rows that a query has already returned, and aggregates such rows in memory.
 * applyEditOverlay builds an identity from each row's key cells, looks up the edits for it, writes
 * them into the visible columns and finally removes key columns that were added only for this
 * purpose. Values come from a kept set in memory where possible and otherwise from a read per
 * query through LoadEditValues. OverlayAggregate groups rows and uses the value helpers at the
 * top, which fix how null, numbers and texts compare.
 */
#include "products/caldrin/semantic/overlay.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>

#include "platform/db/crud.h"
#include "platform/text/number.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/semantic/kept_edits.h"
#include "products/caldrin/semantic/service.h"

namespace vantri::caldrin::semantic {
namespace {

// The separator keeps neighbouring parts apart: "ab","c" and "a","bc" would be equal if simply
// joined.
std::string joinNul(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\0';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string stringifyCell(const Json& v) { return v.is_null() ? std::string() : PlainText(v); }

// Unlike stringifyCell, this keeps null apart from the empty text: the leading NUL makes a mark
// that ordinary text doesn't start with. The length is given because the constructor would
// otherwise stop at that first NUL.
std::string valueString(const Json& v) { return v.is_null() ? std::string("\0nil", 4) : PlainText(v); }

// Texts count as numbers if they parse after trimming, so " 12 " gives 12. Null, booleans, lists
// and objects give no number.
std::optional<double> toFloatValue(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  return text::ParseFloat(text::TrimSpace(v.get_ref<const std::string&>()));
}

// Numbers are compared as numbers only if both sides have one: "10" is above "9". Otherwise both
// are compared as texts, so "10" is below "9a".
int compareValues(const Json& a, const Json& b) {
  auto x = toFloatValue(a), y = toFloatValue(b);
  if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
  std::string s = valueString(a), t = valueString(b);
  return s < t ? -1 : (s > t ? 1 : 0);
}

// Follows SQL in leaving out nulls. For 1, "2", null and "x" the count is 3, the sum 3 and the
// average 1.5, because sum and avg also leave out what isn't a number. With nothing to add up the
// result is null and not 0, while count gives 0.
Json aggregateValues(std::string_view agg, const std::vector<Json>& values) {
  if (agg == "count") {
    int64_t n = 0;
    for (const auto& v : values) n += !v.is_null();
    return n;
  }
  if (agg == "sum" || agg == "avg") {
    double sum = 0;
    int64_t n = 0;
    for (const auto& v : values) {
      if (v.is_boolean()) continue;
      if (auto f = toFloatValue(v)) {
        sum += *f;
        ++n;
      }
    }
    if (n == 0) return nullptr;
    return agg == "sum" ? sum : sum / static_cast<double>(n);
  }
  // Any name other than max is treated as min from here on, so the caller has to check the name
  // first, as OverlayAggregate does.
  const bool max = agg == "max";
  const Json* best = nullptr;
  for (const auto& v : values) {
    if (v.is_null()) continue;
    // Strict comparison keeps the first of equal values, for example 1 and not a later "1".
    if (!best || (max ? compareValues(v, *best) > 0 : compareValues(v, *best) < 0)) best = &v;
  }
  return best ? *best : Json();
}

// An empty list of property names means all properties, not none. An empty list of objects, or no
// reader, gives an empty map without a read.
Result<EditMap> LoadEditValues(const ctx::Context& ctx, EditValueReader* reader, uint64_t object_type_id,
                               const std::vector<std::string>& object_ids,
                               const std::vector<std::string>& property_names) {
  EditMap out;
  if (!reader || object_ids.empty()) return out;
  VT_TRY(auto edits, reader->GetLatestEditValues(ctx, object_type_id, object_ids));
  const std::set<std::string, std::less<>> wanted(property_names.begin(), property_names.end());
  for (const auto& e : edits) {
    if (e.ObjectID.empty() && e.PropertyAPIName.empty()) continue;
    if (!wanted.empty() && !wanted.contains(e.PropertyAPIName)) continue;
    // One value that can't be decoded fails the whole load, but only if its property was asked
    // for, since the filter above runs first.
    VT_TRY(Json value, DecodeEditValue(e.NewValue));
    out[e.ObjectID][e.PropertyAPIName] = std::move(value);
  }
  return out;
}

Result<bool> HasRelevantEdits(const ctx::Context& ctx, const db::Database* platform_db, uint64_t object_type_id,
                              const std::vector<std::string>& property_names) {
  // Ids are signed 64-bit in the table: a larger one has no edits (bound as
  // it is, it would wrap to a negative id).
  if (!platform_db || object_type_id > static_cast<uint64_t>(INT64_MAX)) return false;
  std::string where = "object_type_id = ?";
  db::Args args{object_type_id};
  // Without names the condition is left out and an edit of any property counts.
  if (!property_names.empty()) {
    where += " AND property_api_name IN ?";
    args.emplace_back(db::List(property_names.begin(), property_names.end()));
  }
  // One row is enough to answer the question, however many edits the type has.
  VT_TRY(auto rows, db::Find<ontology::OntologyEdit>(ctx, *platform_db, where, args, {.limit = 1}));
  return !rows.empty();
}

Result<bool> RepositoryEditReader::HasEdits(const ctx::Context& ctx, uint64_t object_type_id) {
  return HasRelevantEdits(ctx, &repo_->DB(), object_type_id, {});
}

// Result columns carry property names while the primary key is given in table columns, so this
// translates back. With key column id and a property cid stored in id, the answer is cid. If
// several properties share the column, the first in definition order is taken.
std::vector<std::string> overlayPKPropertyNames(const SemanticMapper& m) {
  std::vector<std::string> out;
  for (const auto& col : m.PrimaryKeyColumns()) {
    for (const auto& name : m.PropertyNames()) {
      const OntologyProperty* p = m.Property(name);
      if (p && ColumnOf(*p) == col) {
        out.push_back(p->Name);
        break;
      }
    }
  }
  return out;
}

void stripInjectedColumns(QueryResult& r, const std::vector<std::string>& injected) {
  if (injected.empty()) return;
  const std::set<std::string, std::less<>> drop(injected.begin(), injected.end());
  const size_t before = r.Columns.size();
  std::vector<bool> keep(before);
  std::vector<std::string> cols;
  for (size_t i = 0; i < before; ++i) {
    keep[i] = !drop.contains(r.Columns[i]);
    if (keep[i]) cols.push_back(r.Columns[i]);
  }
  if (cols.size() == before) return;
  r.Columns = std::move(cols);
  if (!r.Rows) return;
  // The kept cells move forward in place.
  for (auto& row : *r.Rows) {
    // A row whose width differs from the column list can't be matched to it and stays as it is.
    if (row.size() != before) continue;
    size_t to = 0;
    for (size_t i = 0; i < before; ++i) {
      if (!keep[i]) continue;
      // The target is never ahead of the source, so no cell is overwritten before it was moved.
      // With the first of three columns dropped, cell 1 goes to 0 and cell 2 to 1, then the row
      // shrinks to 2. The test avoids moving a cell onto itself.
      if (to != i) row[to] = std::move(row[i]);
      ++to;
    }
    row.resize(to);
  }
}

namespace {

// A row's identity: its key cells' texts (stringifyCell) joined by NUL;
// empty when every key cell is.
void rowIdentity(const std::vector<Json>& row, const std::vector<size_t>& key_at, std::string& out) {
  out.clear();
  bool any = false;
  for (size_t n = 0; n < key_at.size(); ++n) {
    if (n) out += '\0';
    const size_t before = out.size();
    if (key_at[n] < row.size()) {
      const Json& v = row[key_at[n]];
      // The longest 64-bit integer has 20 characters including a sign, so it fits.
      char buf[24];
      if (v.is_string()) {
        out += v.get_ref<const std::string&>();
      } else if (v.is_number_integer() || v.is_number_unsigned()) {
        auto end = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>()).ptr
                                          : std::to_chars(buf, buf + sizeof buf, v.get<int64_t>()).ptr;
        out.append(buf, end);
      } else {
        out += stringifyCell(v);
      }
    }
    any = any || out.size() > before;
  }
  // With several key columns the separators remain even if all cells are empty; clearing them lets
  // callers test for a missing identity with empty().
  if (!any) out.clear();
}

}  // namespace

Status SemanticQueryService::applyEditOverlay(const ctx::Context& ctx, QueryResult& result, uint64_t object_type_id,
                                              const SemanticMapper& mapper,
                                              const std::vector<std::string>& injected,
                                              const std::vector<std::string>& hidden) const {
  // Removes the injected columns on each way out of the function, early returns and errors
  // included, so the caller never sees key columns it didn't ask for.
  struct stripper {
    QueryResult& r;
    const std::vector<std::string>& injected;
    ~stripper() { stripInjectedColumns(r, injected); }
  } strip{result, injected};
  if (!editReader_ || !result.Rows || result.Rows->empty()) return {};
  std::vector<size_t> key_at;
  for (const auto& name : overlayPKPropertyNames(mapper)) {
    auto it = std::find(result.Columns.begin(), result.Columns.end(), name);
    // Without all of these key columns a row can't be identified, so the result stays unedited.
    if (it == result.Columns.end()) return {};
    key_at.push_back(static_cast<size_t>(it - result.Columns.begin()));
  }
  if (key_at.empty()) return {};
  auto& rows = *result.Rows;
  std::vector<std::string> identities(rows.size());
  bool identified = false;
  for (size_t r = 0; r < rows.size(); ++r) {
    rowIdentity(rows[r], key_at, identities[r]);
    identified = identified || !identities[r].empty();
  }
  if (!identified) return {};
  // A column hidden from the caller keeps its NULL.
  std::map<std::string, size_t, std::less<>> column_at;
  std::vector<std::string> visible;
  for (size_t i = 0; i < result.Columns.size(); ++i) {
    if (std::find(hidden.begin(), hidden.end(), result.Columns[i]) != hidden.end()) continue;
    // If a name occurs twice, emplace keeps the first position, and only that column gets the
    // edit.
    column_at.emplace(result.Columns[i], i);
    visible.push_back(result.Columns[i]);
  }
  // Must stop here: LoadEditValues would read an empty list as a request for all properties.
  if (visible.empty()) return {};

  // The type's values kept in memory: each row's cells found by its
  // identity. What the per-query read may refuse is read per query, so
  // that its answer stays the same: identities joined by NUL (PostgreSQL
  // text holds none) and more rows than one statement binds as values on
  // PostgreSQL and MySQL.
  constexpr size_t kKeptRowLimit = 30000;
  std::shared_ptr<const KeptEditValues> kept;
  if (rows.size() <= kKeptRowLimit &&
      (key_at.size() == 1 || std::none_of(identities.begin(), identities.end(), [](const std::string& id) {
         return id.find('\0') != std::string::npos;
       }))) {
    VT_TRY(kept, editReader_->KeptValues(ctx, object_type_id));
  }
  if (kept) {
    // Marks kept properties that have no visible column in this result; the largest size_t can't
    // be a real position.
    constexpr size_t none = static_cast<size_t>(-1);
    std::vector<size_t> column_of(kept->Properties.size(), none);
    for (size_t p = 0; p < kept->Properties.size(); ++p)
      if (auto c = column_at.find(kept->Properties[p]); c != column_at.end()) column_of[p] = c->second;
    // The first pass only looks things up. No cell is written until all needed values are known to
    // be decoded, so the read below starts from untouched rows if this way is given up.
    std::vector<const std::vector<KeptEditValues::Cell>*> found(rows.size(), nullptr);
    bool undecoded = false;
    for (size_t r = 0; r < rows.size() && !undecoded; ++r) {
      if (identities[r].empty()) continue;
      found[r] = kept->Find(identities[r]);
      if (!found[r]) continue;
      // A broken value matters only if its property is shown; one in a hidden or absent column
      // doesn't force the second read.
      for (const auto& cell : *found[r]) undecoded = undecoded || (column_of[cell.Property] != none && !cell.Decoded);
    }
    // A value that is no JSON is read again below, for its error.
    if (!undecoded) {
      std::vector<bool> laid(kept->Properties.size());
      for (size_t r = 0; r < rows.size(); ++r) {
        if (!found[r]) continue;
        auto& row = rows[r];
        for (const auto& cell : *found[r]) {
          const size_t c = column_of[cell.Property];
          if (c == none || c >= row.size()) continue;
          row[c] = cell.Value;
          laid[cell.Property] = true;
        }
      }
      std::vector<std::string> edited;
      for (size_t p = 0; p < laid.size(); ++p)
        if (laid[p]) edited.push_back(kept->Properties[p]);
      // The list is set only if a cell was written, and it names properties whose edit was laid,
      // whether or not the value differs from the stored one.
      if (!edited.empty()) result.EditedFields = std::move(edited);
      return {};
    }
  }

  // Several rows may show the same object, as after a join; its identity is asked for once and the
  // edit goes into each of these rows.
  std::set<std::string, std::less<>> distinct;
  for (const auto& id : identities)
    if (!id.empty()) distinct.insert(id);
  VT_TRY(EditMap edits, LoadEditValues(ctx, editReader_.get(), object_type_id,
                                       std::vector<std::string>(distinct.begin(), distinct.end()), visible));
  if (edits.empty()) return {};
  std::set<std::string> edited;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (identities[r].empty()) continue;
    auto it = edits.find(identities[r]);
    if (it == edits.end()) continue;
    auto& row = rows[r];
    for (const auto& [prop, value] : it->second) {
      auto c = column_at.find(prop);
      if (c == column_at.end() || c->second >= row.size()) continue;
      row[c->second] = value;
      edited.insert(prop);
    }
  }
  if (!edited.empty()) result.EditedFields.assign(edited.begin(), edited.end());
  return {};
}

// The keeper takes the member repo_, because the parameter has been moved from by then. Members
// are initialised in the order of their declaration, so repo_ has to be declared before keeper_.
RepositoryEditReader::RepositoryEditReader(std::shared_ptr<ontology::OntologyRepository> repo)
    : repo_(std::move(repo)), keeper_(std::make_shared<EditValueKeeper>(repo_)) {}

Result<std::shared_ptr<const KeptEditValues>> RepositoryEditReader::KeptValues(const ctx::Context& ctx,
                                                                              uint64_t object_type_id) {
  return keeper_->Get(ctx, object_type_id);
}

// Groups appear in the order of their first row. A missing dimension counts as null, and null
// forms a group of its own, apart from the empty text.
Result<std::pair<std::vector<Json>, std::string>> OverlayAggregate(const std::vector<Json>& rows,
                                                                   const std::string& aggregate,
                                                                   const std::string& metric_field,
                                                                   const std::vector<std::string>& dimensions) {
  static const std::set<std::string, std::less<>> kAggs = {"count", "sum", "avg", "max", "min"};
  if (!kAggs.contains(aggregate)) return Fail(ontology::Validation("unsupported aggregate " + text::Quote(aggregate)));
  struct group {
    Json dims = Json::object();
    std::vector<Json> values;
  };
  std::vector<group> groups;
  // Holds positions and not pointers, because groups moves its elements when it grows.
  std::unordered_map<std::string, size_t> index;
  std::vector<std::string> parts;
  for (const auto& row : rows) {
    parts.clear();
    for (const auto& d : dimensions) {
      auto it = row.find(d);
      parts.push_back(valueString(it == row.end() ? Json() : *it));
    }
    // The position offered is the current size, which is where a new group lands when pushed
    // below. For a known key emplace changes nothing and returns the old position.
    auto [pos, fresh] = index.emplace(joinNul(parts), groups.size());
    if (fresh) {
      group g;
      for (const auto& d : dimensions) {
        auto it = row.find(d);
        g.dims[d] = it == row.end() ? Json() : *it;
      }
      groups.push_back(std::move(g));
    }
    auto m = row.find(metric_field);
    groups[pos->second].values.push_back(m == row.end() ? Json() : *m);
  }
  std::vector<Json> out;
  // No rows and no dimensions still give one record, with a null metric; with dimensions the list
  // is empty.
  if (groups.empty() && dimensions.empty()) out.push_back(Json{{"metric", nullptr}});
  for (auto& g : groups) {
    Json rec = Json::object();
    rec["metric"] = aggregateValues(aggregate, g.values);
    for (const auto& d : dimensions) rec[d] = g.dims[d];
    out.push_back(std::move(rec));
  }
  return std::pair{std::move(out), std::string("exact")};
}

}  // namespace vantri::caldrin::semantic
