#include "products/caldrin/semantic/kept_edits.h"

#include <algorithm>
#include <optional>

#include "products/caldrin/ontology/errors.h"

namespace vantri::caldrin::semantic {
namespace {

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

}  // namespace

Result<Json> DecodeEditValue(std::string_view stored) {
  if (auto plain = plainEditValue(stored)) return std::move(*plain);
  if (stored.empty()) return Json();
  auto parsed = json::Parse(stored);
  if (!parsed)
    return Fail(ontology::Coded("INTERNAL_SERVER_ERROR", 500,
                                "编辑态叠加 NewValue 反序列化失败: " + ErrorText(parsed.error()), parsed.error()));
  Json value = std::move(*parsed);
  numbersAsFloats(value);
  return value;
}

KeptEditValues BuildKeptEditValues(const std::vector<ontology::OntologyEdit>& rows) {
  KeptEditValues out;
  for (const auto& e : rows) out.Properties.push_back(e.PropertyAPIName);
  std::sort(out.Properties.begin(), out.Properties.end());
  out.Properties.erase(std::unique(out.Properties.begin(), out.Properties.end()), out.Properties.end());
  for (const auto& e : rows) {
    if (e.ObjectID.empty() && e.PropertyAPIName.empty()) continue;
    KeptEditValues::Cell cell;
    cell.Property = static_cast<uint32_t>(
        std::lower_bound(out.Properties.begin(), out.Properties.end(), e.PropertyAPIName) - out.Properties.begin());
    if (auto v = DecodeEditValue(e.NewValue)) {
      cell.Decoded = true;
      cell.Value = std::move(*v);
    }
    out.Objects[e.ObjectID].push_back(std::move(cell));
    ++out.Rows;
  }
  for (auto& [id, cells] : out.Objects)
    std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.Property < b.Property; });
  return out;
}

Result<std::shared_ptr<const KeptEditValues>> EditValueKeeper::Get(const ctx::Context& ctx, uint64_t type_id) {
  using Kept = std::shared_ptr<const KeptEditValues>;
  VT_TRY(int64_t version, repo_->GetEditVersion(ctx, type_id));
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = entries_.try_emplace(type_id);
    entry& e = it->second;
    if (fresh || e.version != version) {
      if (e.values) total_ -= e.values->Rows;
      e = entry{};
      e.version = version;
      return Kept();
    }
    if (e.values) return e.values;
    if (e.per_query || e.loading) return Kept();
    e.loading = true;
  }
  // Read after the version: what is kept is at least as new as it.
  auto rows = repo_->GetLatestEditValuesOfType(ctx, type_id, limits_.TypeRows + 1);
  Kept kept;
  if (rows && static_cast<int64_t>(rows->size()) <= limits_.TypeRows)
    kept = std::make_shared<const KeptEditValues>(BuildKeptEditValues(*rows));
  std::lock_guard lock(mu_);
  entry& e = entries_[type_id];
  const bool ours = e.version == version;
  if (ours) e.loading = false;
  if (!rows) return Fail(rows.error());
  if (!ours) return kept;
  // A type over the limit is read per query, as without the keeper.
  if (!kept) {
    e.per_query = true;
    return kept;
  }
  // Over the budget the other types' values go (those of types no longer
  // asked for among them), and those types are read per query until their
  // next edit.
  if (total_ + kept->Rows > limits_.TotalRows) {
    for (auto& [id, other] : entries_) {
      if (!other.values) continue;
      total_ -= other.values->Rows;
      other.values.reset();
      other.per_query = true;
    }
  }
  e.values = kept;
  total_ += kept->Rows;
  return kept;
}

}  // namespace vantri::caldrin::semantic
