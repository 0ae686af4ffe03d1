// Rendered configurations: a mapping of texts, nested as the input says,
// written as YAML reads back as the same mapping, and writing what was read
// gives the same bytes. The input is a list of pieces split at NUL bytes: a
// piece starting with 0x02 opens a mapping under the rest of it as key, a
// piece 0x03 closes one, other pieces are a key and then its text value.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/dorvane/configmgr/yaml.h"
#include "products/dorvane/hub/declaration.h"

using namespace vantri;

namespace {

constexpr size_t kMaxPieces = 64;
constexpr size_t kMaxDepth = 8;

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = text::DecodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  std::vector<std::string> pieces;
  std::string cur;
  for (char c : fuzz::Text(data, size)) {
    if (c == '\0') {
      pieces.push_back(std::move(cur));
      cur.clear();
      if (pieces.size() > kMaxPieces) return 0;
    } else {
      cur += c;
    }
  }
  pieces.push_back(std::move(cur));

  Json doc = Json::object();
  std::vector<Json*> open{&doc};
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& p = pieces[i];
    if (p == "\x03") {
      if (open.size() > 1) open.pop_back();
      continue;
    }
    if (!p.empty() && p[0] == '\x02') {
      const std::string key = p.substr(1);
      if (!ValidUtf8(key) || open.size() >= kMaxDepth) return 0;
      Json& child = (*open.back())[key];
      child = Json::object();
      open.push_back(&child);
      continue;
    }
    if (i + 1 >= pieces.size()) break;
    const std::string& value = pieces[++i];
    if (!ValidUtf8(p) || !ValidUtf8(value)) return 0;
    (*open.back())[p] = value;
  }
  // Empty mappings are written as "{}": keep the document's leaves texts.
  std::vector<const Json*> todo{&doc};
  while (!todo.empty()) {
    const Json* m = todo.back();
    todo.pop_back();
    for (const auto& [k, v] : m->items()) {
      if (v.is_object() && v.empty()) return 0;
      if (v.is_object()) todo.push_back(&v);
    }
  }

  const std::string written = dorvane::configmgr::WriteYAML(doc);
  auto back = dorvane::hub::YAMLDocumentJson(written);
  VT_FUZZ_CHECK(back.has_value());
  if (doc.empty()) return 0;
  // The writer orders keys; the document may hold them in another order.
  VT_FUZZ_CHECK(json::WriteSorted(*back) == json::WriteSorted(doc));
  VT_FUZZ_CHECK(dorvane::configmgr::WriteYAML(*back) == written);
  return 0;
}
