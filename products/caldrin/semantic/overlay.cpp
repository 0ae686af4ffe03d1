#include "products/caldrin/semantic/overlay.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "platform/db/crud.h"
#include "platform/text/number.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/semantic/service.h"

namespace vantri::caldrin::semantic {
namespace {

using ontology::Coded;

// Numbers as 64-bit floats, as the edit values are compared and aggregated.
void numbersAsFloats(Json& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) numbersAsFloats(e);
  }
}

// The common edit values read without the JSON parser: a short integer
// (as a float) or a string of printable ASCII without escapes; the same
// values json::Parse and numbersAsFloats give.
std::optional<Json> plainEditValue(std::string_view t) {
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    std::string_view in = t.substr(1, t.size() - 2);
    for (char c : in)
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return std::nullopt;
    return Json(std::string(in));
  }
  std::string_view digits = !t.empty() && t.front() == '-' ? t.substr(1) : t;
  if (digits.empty() || digits.size() > 15 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return Json(static_cast<double>(t.front() == '-' ? -n : n));
}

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

std::string valueString(const Json& v) { return v.is_null() ? std::string("\0nil", 4) : PlainText(v); }

std::optional<double> toFloatValue(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  return text::ParseFloat(text::TrimSpace(v.get_ref<const std::string&>()));
}

int compareValues(const Json& a, const Json& b) {
  auto x = toFloatValue(a), y = toFloatValue(b);
  if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
  std::string s = valueString(a), t = valueString(b);
  return s < t ? -1 : (s > t ? 1 : 0);
}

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
  const bool max = agg == "max";
  const Json* best = nullptr;
  for (const auto& v : values) {
    if (v.is_null()) continue;
    if (!best || (max ? compareValues(v, *best) > 0 : compareValues(v, *best) < 0)) best = &v;
  }
  return best ? *best : Json();
}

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
    Json value;
    if (auto plain = plainEditValue(e.NewValue)) {
      value = std::move(*plain);
    } else if (!e.NewValue.empty()) {
      auto parsed = json::Parse(e.NewValue);
      if (!parsed)
        return Fail(Coded("INTERNAL_SERVER_ERROR", 500, "编辑态叠加 NewValue 反序列化失败: " + ErrorText(parsed.error()),
                          parsed.error()));
      value = std::move(*parsed);
      numbersAsFloats(value);
    }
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
  if (!property_names.empty()) {
    where += " AND property_api_name IN ?";
    args.emplace_back(db::List(property_names.begin(), property_names.end()));
  }
  VT_TRY(auto rows, db::Find<ontology::OntologyEdit>(ctx, *platform_db, where, args, {.limit = 1}));
  return !rows.empty();
}

Result<bool> RepositoryEditReader::HasEdits(const ctx::Context& ctx, uint64_t object_type_id) {
  return HasRelevantEdits(ctx, &repo_->DB(), object_type_id, {});
}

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
  for (auto& row : *r.Rows) {
    if (row.size() != before) continue;
    std::vector<Json> kept;
    kept.reserve(r.Columns.size());
    for (size_t i = 0; i < before; ++i)
      if (keep[i]) kept.push_back(std::move(row[i]));
    row = std::move(kept);
  }
}

Status SemanticQueryService::applyEditOverlay(const ctx::Context& ctx, QueryResult& result, uint64_t object_type_id,
                                              const SemanticMapper& mapper,
                                              const std::vector<std::string>& injected,
                                              const std::vector<std::string>& hidden) const {
  struct stripper {
    QueryResult& r;
    const std::vector<std::string>& injected;
    ~stripper() { stripInjectedColumns(r, injected); }
  } strip{result, injected};
  if (!editReader_ || !result.Rows || result.Rows->empty()) return {};
  std::vector<size_t> key_at;
  for (const auto& name : overlayPKPropertyNames(mapper)) {
    auto it = std::find(result.Columns.begin(), result.Columns.end(), name);
    if (it == result.Columns.end()) return {};
    key_at.push_back(static_cast<size_t>(it - result.Columns.begin()));
  }
  if (key_at.empty()) return {};
  std::vector<std::string> identities(result.Rows->size());
  std::set<std::string, std::less<>> distinct;
  std::vector<std::string> parts;
  for (size_t r = 0; r < result.Rows->size(); ++r) {
    const auto& row = (*result.Rows)[r];
    parts.clear();
    bool any = false;
    for (size_t k : key_at) {
      parts.push_back(k < row.size() ? stringifyCell(row[k]) : std::string());
      any = any || !parts.back().empty();
    }
    if (!any) continue;
    identities[r] = joinNul(parts);
    distinct.insert(identities[r]);
  }
  if (distinct.empty()) return {};
  // A column hidden from the caller keeps its NULL.
  std::map<std::string, size_t, std::less<>> column_at;
  std::vector<std::string> visible;
  for (size_t i = 0; i < result.Columns.size(); ++i) {
    if (std::find(hidden.begin(), hidden.end(), result.Columns[i]) != hidden.end()) continue;
    column_at.emplace(result.Columns[i], i);
    visible.push_back(result.Columns[i]);
  }
  if (visible.empty()) return {};
  VT_TRY(EditMap edits, LoadEditValues(ctx, editReader_.get(), object_type_id,
                                       std::vector<std::string>(distinct.begin(), distinct.end()), visible));
  if (edits.empty()) return {};
  std::set<std::string> edited;
  for (size_t r = 0; r < result.Rows->size(); ++r) {
    if (identities[r].empty()) continue;
    auto it = edits.find(identities[r]);
    if (it == edits.end()) continue;
    auto& row = (*result.Rows)[r];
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
  std::unordered_map<std::string, size_t> index;
  std::vector<std::string> parts;
  for (const auto& row : rows) {
    parts.clear();
    for (const auto& d : dimensions) {
      auto it = row.find(d);
      parts.push_back(valueString(it == row.end() ? Json() : *it));
    }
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
