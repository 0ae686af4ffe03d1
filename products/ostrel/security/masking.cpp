#include "products/ostrel/security/masking.h"

#include <map>

#include "platform/crypto/digest.h"
#include "platform/text/text.h"

namespace vantri::ostrel::security {

namespace {

std::string columnKey(std::string_view name) { return text::ToLower(text::TrimSpace(name)); }

// Byte offsets of each code point of s.
std::vector<size_t> codePointStarts(const std::string& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size();) {
    starts.push_back(i);
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(s, i, cp);
    i += n == 0 ? 1 : n;
  }
  return starts;
}

std::string partialMask(const std::string& s) {
  auto starts = codePointStarts(s);
  const size_t n = starts.size();
  if (n <= 7) return "****";
  std::string out = s.substr(0, starts[3]);
  out.append(n - 7, '*');
  out += s.substr(starts[n - 4]);
  return out;
}

}  // namespace

std::string cellText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) return json::FormatNumber(value.get<double>());
  if (value.is_null()) return "";
  return json::Write(value);
}

namespace {

// m: the method trimmed and in lower case.
Json maskNormalised(const Json& value, const std::string& m) {
  if (value.is_null()) return value;
  if (m == "hash") return crypto::Sha256Hex(cellText(value));
  if (m == "nullify") return nullptr;
  if (m == "tokenize") return "***";
  if (m == "full_mask") return "****";
  if (m == "partial_mask") return partialMask(cellText(value));
  return value;
}

}  // namespace

Json maskCellValue(const Json& value, const std::string& method) {
  return maskNormalised(value, text::ToLower(text::TrimSpace(method)));
}

bool cellChanged(const Json& before, const Json& after) {
  if (before.is_null() && after.is_null()) return false;
  if (before.is_null() != after.is_null()) return true;
  return cellText(before) != cellText(after);
}

std::pair<bool, int> ApplyColumnMasking(const std::vector<std::string>& columns, std::vector<std::vector<Json>>& rows,
                                        const std::vector<model::SensitiveColumn>& records,
                                        const std::vector<std::string>& origins) {
  if (records.empty() || columns.empty()) return {false, 0};
  std::map<std::string, std::string> methods;
  for (const auto& r : records) {
    std::string key = columnKey(r.ColumnName);
    if (!key.empty()) methods[key] = r.MaskingMethod;
  }
  // Position and method of every masked column, in column order.
  std::vector<std::pair<size_t, std::string>> selected;
  auto methodOf = [&](std::string_view name) -> const std::string* {
    auto it = methods.find(columnKey(name));
    return it != methods.end() && !it->second.empty() ? &it->second : nullptr;
  };
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string* m = methodOf(columns[i]);
    if (!m && i < origins.size() && !origins[i].empty()) m = methodOf(origins[i]);
    if (m) selected.emplace_back(i, text::ToLower(text::TrimSpace(*m)));
  }
  if (selected.empty()) return {false, 0};
  int marked = 0;
  for (auto& row : rows) {
    bool changed = false;
    for (const auto& [pos, method] : selected) {
      if (pos >= row.size()) continue;
      Json masked = maskNormalised(row[pos], method);
      if (cellChanged(row[pos], masked)) {
        row[pos] = std::move(masked);
        changed = true;
      }
    }
    if (changed) ++marked;
  }
  return {marked > 0, marked};
}

}  // namespace vantri::ostrel::security
