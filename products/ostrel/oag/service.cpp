/*
 * Builds prompt text from one search for a question. BuildOAGContext runs the steps in order:
 * search_ fetches the hits, groupByObject collects them per object, applyColumnMap rewrites column
 * names, trimObject cuts the lists, and groupCost decides how many groups renderObject may write.
 * The groups hold pointers into the response's hit vector, so that vector must stay alive and
 * unresized until the text is done. Translation precedes trimming, so trimming compares dimensions
 * and mapped columns under their new names. Hit payloads are loosely typed JSON; the payload
 * readers turn a field they can't read into an empty value or 0.
 */
#include "products/ostrel/oag/service.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::ostrel::oag {

namespace {

// Flat token estimates, not measured from the rendered text. BuildOAGContext tests the budget
// against a literal 10 before it writes the heading, so that literal and kHeadingCost have to
// change together.
constexpr int kHeadingCost = 10, kObjectCost = 42, kMetricCost = 35, kPropertyCost = 21;

// The strings are copies, but metrics and properties point at hits owned by the caller's vector.
// Writing through them changes those hits.
struct objectGroup {
  std::string name, displayName, baseTable;
  std::vector<std::string> actions;
  uint64_t objectTypeID = 0;
  double maxScore = 0;
  std::vector<SearchItem*> metrics, properties;
};

// Shortest text of v; exponent form from 1e6 up and below 1e-4.
std::string shortestNumber(double v) {
  const double a = std::fabs(v);
  if (a == 0 || (a >= 1e-4 && a < 1e6)) return text::FormatFloat(v);
  char buf[64];
  // Tries 1 to 17 significant digits and stops at the first text that reads back as the same
  // double: 1000000 stops at once with "1e+06". 17 digits are enough for any finite double.
  for (int p = 0; p < 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*e", p, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

// Takes unsigned char because isalnum is undefined for negative values, which bytes of UTF-8 text
// can be where char is signed.
bool isWordChar(unsigned char ch) { return std::isalnum(ch) || ch == '_'; }

// A description that isn't blank counts as much as a formula in the payload. The answer sets both
// the rank in selectProperties and the descriptor in renderObject.
bool propertyHasFormula(const SearchItem& p) {
  return !text::TrimSpace(p.description).empty() || !payloadString(p.payload, "formula").empty();
}

std::string label(const SearchItem& item) {
  if (!item.display_name.empty() && item.display_name != item.name)
    return item.name + "（" + item.display_name + "）";
  return item.name;
}

// The name breaks ties, so hits with equal scores come out in the same order however the search
// returned them.
bool byScoreThenName(const SearchItem* a, const SearchItem* b) {
  if (a->score != b->score) return a->score > b->score;
  return a->name < b->name;
}

// Groups stand in order of first appearance. A metric or property may come before its object hit,
// or without one, and still opens the group; a later object hit of that name fills in the rest.
std::vector<objectGroup> groupByObject(std::vector<SearchItem>& items) {
  std::vector<objectGroup> groups;
  std::map<std::string, size_t> index;
  // The returned reference lasts only until the next call, since emplace_back may move the groups.
  // The index map therefore stores positions, not pointers.
  auto group = [&](const std::string& key) -> objectGroup& {
    auto [it, added] = index.emplace(key, groups.size());
    if (added) {
      groups.emplace_back();
      groups.back().name = key;
    }
    return groups[it->second];
  };
  for (auto& item : items) {
    if (item.type == "metric") {
      std::string key = payloadString(item.payload, "entity");
      auto& g = group(key.empty() ? item.name : key);
      // A metric supplies the table only while the group has none, so one set by an earlier object
      // hit stays.
      if (g.baseTable.empty()) g.baseTable = payloadString(item.payload, "base_table");
      g.maxScore = std::max(g.maxScore, item.score);
      g.metrics.push_back(&item);
    } else if (item.type == "object") {
      auto& g = group(item.name);
      g.displayName = item.display_name;
      g.baseTable = payloadString(item.payload, "base_table");
      g.actions = payloadStrings(item.payload, "actions");
      g.objectTypeID = payloadUint(item.payload, "object_type_id");
      g.maxScore = std::max(g.maxScore, item.score);
    } else if (item.type == "property") {
      std::string key = payloadString(item.payload, "object");
      auto& g = group(key.empty() ? item.name : key);
      g.maxScore = std::max(g.maxScore, item.score);
      g.properties.push_back(&item);
    }
  }
  // Groups without a display name fall back to the name, which renderObject then prints once,
  // without the bracketed part.
  for (auto& g : groups)
    if (g.displayName.empty()) g.displayName = g.name;
  return groups;
}

// Edits the hits in place through the group pointers. Formulas are free text and go through
// replaceIdentifier, which ignores case; dimensions and mapped columns are whole names and must
// equal a map key exactly, so "Region" as a dimension isn't changed by an entry for "region".
void applyColumnMap(std::vector<objectGroup>& groups, const std::map<std::string, std::string>& columns) {
  auto rewriteFormula = [&](std::string f) {
    for (const auto& [from, to] : columns) f = replaceIdentifier(f, from, to);
    return f;
  };
  for (auto& g : groups) {
    for (auto* m : g.metrics) {
      if (std::string f = payloadString(m->payload, "formula"); !f.empty()) m->payload["formula"] = rewriteFormula(f);
      auto dims = payloadStrings(m->payload, "dimensions");
      if (!dims.empty()) {
        for (auto& d : dims)
          if (auto it = columns.find(d); it != columns.end()) d = it->second;
        m->payload["dimensions"] = dims;
      }
    }
    for (auto* p : g.properties) {
      std::string col = payloadString(p->payload, "mapped_column");
      // The test for an empty column keeps an empty map key from adding a mapped_column to a
      // property that has none.
      if (auto it = columns.find(col); !col.empty() && it != columns.end()) p->payload["mapped_column"] = it->second;
    }
  }
}

// Drops properties the kept metrics already show, matched by name or by mapped column, then ranks
// the rest by class before score.
std::vector<SearchItem*> selectProperties(const std::vector<SearchItem*>& props, const std::set<std::string>& used,
                                          int max) {
  std::set<std::string> seen;
  std::vector<std::pair<int, SearchItem*>> kept;
  for (auto* p : props) {
    // The first hit with a given name wins, even over a later one with a higher score.
    if (!p || p->name.empty() || !seen.insert(p->name).second) continue;
    const std::string col = payloadString(p->payload, "mapped_column");
    if (used.contains(p->name) || (!col.empty() && used.contains(col))) continue;
    // Class 0 holds properties with matched fields, 1 those with a formula, 2 the others. A class
    // 0 property at 0.05 thus comes before a class 2 property at 0.95.
    const int cls = !p->matched_fields.empty() ? 0 : propertyHasFormula(*p) ? 1 : 2;
    kept.emplace_back(cls, p);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return byScoreThenName(a.second, b.second);
  });
  std::vector<SearchItem*> out;
  // The comparison is done in int, so a negative max yields an empty list instead of turning into
  // a huge unsigned limit.
  for (size_t i = 0; i < kept.size() && static_cast<int>(i) < max; ++i) out.push_back(kept[i].second);
  return out;
}

// Metrics are cut first because only the survivors feed the used set. A property that only a
// dropped metric covered can still be listed.
void trimObject(objectGroup& g, const ServiceConfig& cfg) {
  std::stable_sort(g.metrics.begin(), g.metrics.end(), byScoreThenName);
  // Clamped at 0, as a negative limit would convert to an enormous size in resize.
  if (static_cast<int>(g.metrics.size()) > cfg.MaxMetricsPerObject) g.metrics.resize(std::max(0, cfg.MaxMetricsPerObject));
  std::set<std::string> used;
  for (const auto* m : g.metrics) {
    if (std::string measure = payloadString(m->payload, "measure"); !measure.empty()) used.insert(measure);
    for (auto& d : payloadStrings(m->payload, "dimensions"))
      if (!d.empty()) used.insert(d);
  }
  g.properties = selectProperties(g.properties, used, cfg.MaxPropsPerObject);
}

// Applies the same limits as groupCost, so the lines written are the ones charged for.
std::string renderObject(const objectGroup& g, const ServiceConfig& cfg) {
  std::string out = "对象: " + g.name;
  if (!g.displayName.empty() && g.displayName != g.name) out += "（" + g.displayName + "）";
  if (!g.baseTable.empty()) out += " 表: " + g.baseTable;
  if (!g.actions.empty()) out += " 动作: [" + text::Join(g.actions, ", ") + "]";
  out += "\n";
  for (size_t i = 0; i < g.metrics.size() && static_cast<int>(i) < cfg.MaxMetricsPerObject; ++i) {
    const auto* m = g.metrics[i];
    out += "  指标: " + label(*m);
    // The label tells the reader of the prompt that the formula must not be modified.
    if (std::string f = payloadString(m->payload, "formula"); !f.empty()) out += " 口径公式(不可修改): " + f;
    if (auto dims = payloadStrings(m->payload, "dimensions"); !dims.empty())
      out += " 维度: [" + text::Join(dims, ", ") + "]";
    out += "\n";
  }
  for (size_t i = 0; i < g.properties.size() && static_cast<int>(i) < cfg.MaxPropsPerObject; ++i) {
    const auto* p = g.properties[i];
    std::vector<std::string> descriptors;
    if (propertyHasFormula(*p)) {
      // Reads "measure (can be aggregated)"; the other branch reads "dimension/enum".
      descriptors.push_back("度量(可聚合)");
      if (std::string f = payloadString(p->payload, "formula"); !f.empty()) descriptors.push_back("公式: " + f);
    } else {
      descriptors.push_back("维度/枚举");
    }
    if (std::string col = payloadString(p->payload, "mapped_column"); !col.empty()) descriptors.push_back("列: " + col);
    if (std::string t = payloadString(p->payload, "data_type"); !t.empty()) descriptors.push_back("类型: " + t);
    out += "  属性: " + label(*p) + " " + text::Join(descriptors, "，") + "\n";
  }
  out += "\n";
  return out;
}

// Depends on counts alone; long formulas and action lists add nothing. Two metrics and three
// properties cost 42 + 2*35 + 3*21 = 175.
int groupCost(const objectGroup& g, const ServiceConfig& cfg) {
  const int metrics = std::min<int>(static_cast<int>(g.metrics.size()), cfg.MaxMetricsPerObject);
  const int props = std::min<int>(static_cast<int>(g.properties.size()), cfg.MaxPropsPerObject);
  return kObjectCost + kMetricCost * std::max(0, metrics) + kPropertyCost * std::max(0, props);
}

}  // namespace

std::string payloadString(const Json& payload, const std::string& key) {
  if (!payload.is_object()) return "";
  auto it = payload.find(key);
  if (it == payload.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer() || it->is_number_unsigned()) return shortestNumber(it->get<double>());
  if (it->is_number_float()) return shortestNumber(it->get<double>());
  return "";
}

uint64_t payloadUint(const Json& payload, const std::string& key) {
  if (!payload.is_object()) return 0;
  auto it = payload.find(key);
  if (it == payload.end()) return 0;
  // Has to come before the signed test, which is true for unsigned values too; reading through
  // int64_t would garble values above its maximum.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return it->get<int64_t>() >= 0 ? static_cast<uint64_t>(it->get<int64_t>()) : 0;
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // The bound is 2^64, exact as a double. Casting a value at or above it to uint64_t would be
    // undefined.
    if (d >= 0 && d == std::floor(d) && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
    return 0;
  }
  if (it->is_string()) return text::ParseUint(text::TrimSpace(it->get<std::string>())).value_or(0);
  return 0;
}

std::vector<std::string> payloadStrings(const Json& payload, const std::string& key) {
  std::vector<std::string> out;
  if (!payload.is_object()) return out;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string replaceIdentifier(const std::string& s, const std::string& old_name, const std::string& new_name) {
  // An empty name has no first or last character to classify below, and it would match at every
  // position.
  if (old_name.empty() || old_name == new_name) return s;
  // Offsets found in the lowered copy are used on s, so lowering must keep every byte at its
  // place.
  const std::string lower = text::ToLower(s), needle = text::ToLower(old_name);
  const bool word_start = isWordChar(static_cast<unsigned char>(old_name.front()));
  const bool word_end = isWordChar(static_cast<unsigned char>(old_name.back()));
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t p = lower.find(needle, i);
    if (p == std::string::npos) break;
    const size_t e = p + needle.size();
    // A boundary: word characters differ on its two sides (text ends count as non-word).
    const bool before = p == 0 ? false : isWordChar(static_cast<unsigned char>(s[p - 1]));
    const bool after = e >= s.size() ? false : isWordChar(static_cast<unsigned char>(s[e]));
    // With old_name "region", "order_region" fails on the "_" before it and "regional" on the "a"
    // after it.
    if (before != word_start && after != word_end) {
      out.append(s, i, p - i);
      out += new_name;
      i = e;
    } else {
      out.append(s, i, p + 1 - i);
      // After a rejected match the scan moves on by one byte, so an overlapping occurrence is
      // still found. After a replacement it jumps past the match, and the new name isn't scanned
      // again.
      i = p + 1;
    }
  }
  out.append(s, i, std::string::npos);
  return out;
}

Json ToJson(const OAGMeta& m) {
  Json j{{"hit", m.hit},
         {"object_count", m.object_count},
         {"metric_count", m.metric_count},
         {"tokens_used", m.tokens_used},
         {"truncated", m.truncated},
         {"total", m.total}};
  // The actions key is left out, not written as an empty list, when there are none.
  if (!m.actions.empty()) {
    Json list = Json::array();
    for (const auto& a : m.actions)
      list.push_back(
          {{"object_type_id", a.object_type_id}, {"object_type_name", a.object_type_name}, {"action_name", a.action_name}});
    j["actions"] = std::move(list);
  }
  return j;
}

Service::Service(std::shared_ptr<Client> client, ServiceConfig cfg, log::Logger logger)
    : client_(std::move(client)), cfg_(std::move(cfg)), logger_(std::move(logger)) {
  // The lambda keeps this, so it relies on the service staying at its address; NewService
  // constructs it in place on the heap.
  search_ = [this](const ctx::Context& c, const SearchRequest& r) { return searchHTTP(c, r); };
}

std::shared_ptr<Service> NewService(std::shared_ptr<Client> client, ServiceConfig cfg, log::Logger logger) {
  return std::make_shared<Service>(std::move(client), std::move(cfg), std::move(logger));
}

Result<SearchResponse> Service::searchHTTP(const ctx::Context& c, const SearchRequest& req) const {
  if (!client_) return Fail(ierr::New(ierr::ErrExternalAPI, "OAG 客户端未配置"));
  return client_->Search(c, req);
}

Result<OAGContext> Service::BuildOAGContext(const ctx::Context& c, const std::string& question,
                                            const std::string& data_source) const {
  std::string ds = data_source;
  // An entry with an empty target counts as no entry, and the caller's name goes through as given.
  if (auto it = cfg_.DataSourceMap.find(data_source); it != cfg_.DataSourceMap.end() && !it->second.empty())
    ds = it->second;
  SearchRequest req{.query = question, .scopes = {"metric", "object", "property"}, .limit = 20};
  if (!ds.empty()) req.filters = Json{{"data_source", ds}};
  req.object_level_visible = true;
  VT_TRY(auto res, search_(c, req));
  OAGContext out;
  out.meta.total = res.data.total;
  auto groups = groupByObject(res.data.items);
  // Reached with no hits, or with none of the three handled types. Only total is set: no heading,
  // no hit, not truncated.
  if (groups.empty()) return out;
  if (!cfg_.ColumnMap.empty()) applyColumnMap(groups, cfg_.ColumnMap);
  for (auto& g : groups) trimObject(g, cfg_);
  std::stable_sort(groups.begin(), groups.end(), [](const objectGroup& a, const objectGroup& b) {
    if (a.maxScore != b.maxScore) return a.maxScore > b.maxScore;
    return a.name < b.name;
  });
  // Reports whole groups left out, by MaxObjects or by budget. Metrics and properties cut by
  // trimObject don't set it.
  bool truncated = false;
  if (static_cast<int>(groups.size()) > cfg_.MaxObjects) {
    groups.resize(std::max(0, cfg_.MaxObjects));
    truncated = true;
  }
  // Budget.
  std::string text;
  int used = 0;
  size_t rendered = 0;
  if (cfg_.MaxTokens < 10) {
    truncated = true;
  } else {
    text = "[本体语义 OAG]\n";
    used = kHeadingCost;
    for (const auto& g : groups) {
      const int cost = groupCost(g, cfg_);
      // Stops at the first group that doesn't fit, even if a smaller one follows. The rendered
      // groups are thus a prefix of the sorted list, which the counting loop at the end relies on.
      if (used + cost > cfg_.MaxTokens) break;
      text += renderObject(g, cfg_);
      used += cost;
      ++rendered;
    }
    if (rendered < groups.size()) truncated = true;
  }
  out.text = std::move(text);
  // The heading alone makes this true: a budget of 50 gives a hit with no objects, as 10 + 42 is
  // over it.
  out.meta.hit = !out.text.empty();
  out.meta.object_count = static_cast<int>(rendered);
  out.meta.tokens_used = used;
  out.meta.truncated = truncated;
  for (size_t i = 0; i < rendered; ++i) {
    const auto& g = groups[i];
    out.meta.metric_count += static_cast<int>(g.metrics.size());
    for (const auto& a : g.actions) out.meta.actions.push_back({g.objectTypeID, g.name, a});
  }
  return out;
}

}  // namespace vantri::ostrel::oag
