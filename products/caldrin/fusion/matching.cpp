/*
 * Turns table rows into members, splits them into buckets, scores pairs by weighted field
 * similarity and merges scored pairs into clusters. buildMembers normalises each scoring column
 * once per row, and scorePair reuses that text when both members come from the same build,
 * otherwise working it out again from the properties. Buckets hold pointers into the member
 * vector, so that vector must outlive them and must not be resized meanwhile. clusterPairs needs
 * only member indexes and scores, and its output order does not depend on hash order.
 */
#include "products/caldrin/fusion/matching.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <unordered_map>

#include "platform/text/text.h"
#include "platform/text/unicase.h"

namespace vantri::caldrin::fusion {

namespace {

// A byte that does not decode becomes one element holding the byte's value. The loop therefore
// always advances, and non-empty text never gives an empty result, which similarity relies on when
// it divides by the length.
std::u32string codePoints(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(s, i, cp);
    if (n == 0) {
      cp = static_cast<unsigned char>(s[i]);
      n = 1;
    }
    out.push_back(static_cast<char32_t>(cp));
    i += n;
  }
  return out;
}

const Json* prop(const member& m, const std::string& name) {
  auto it = m.props.find(name);
  return it == m.props.end() ? nullptr : &it->second;
}

// A missing property and a null one both read as empty text, which similarity scores as 0.
std::string normalizedProp(const member& m, const std::string& name) {
  const Json* v = prop(m, name);
  return v ? normalize(toString(*v)) : std::string();
}

// ra and rb must be the code points of a and b. The result lies between 0 and 1. Empty text on
// either side gives 0, so two records that both lack a value gain nothing from it.
double similarity(const std::string& a, const std::u32string& ra, const std::string& b, const std::u32string& rb,
                  std::string_view comparator) {
  if (a.empty() || b.empty()) return 0;
  const double n = static_cast<double>(std::max(ra.size(), rb.size()));
  // Shared leading code points over the longer length: "bern" and "berlin" share 3 of 6, giving
  // 0.5.
  if (comparator == "prefix") {
    size_t k = 0;
    while (k < ra.size() && k < rb.size() && ra[k] == rb[k]) ++k;
    return static_cast<double>(k) / n;
  }
  // The distance never exceeds the longer length, so this stays at 0 or above: "kitten" and
  // "sitting" are 3 edits apart over 7, about 0.57.
  if (comparator == "levenshtein") return 1 - static_cast<double>(editDistance(ra, rb)) / n;
  return a == b ? 1 : 0;
}

// Disjoint sets over arbitrary ints. An index joins the structure on its first find, so parent
// ends up holding exactly the indexes that were seen in pairs.
struct unionFind {
  std::unordered_map<int, int> parent;
  std::unordered_map<int, int> rank;

  int find(int x) {
    auto it = parent.find(x);
    if (it == parent.end()) {
      parent[x] = x;
      rank[x] = 0;
      return x;
    }
    int root = x;
    while (parent[root] != root) root = parent[root];
    // Second pass: points each node on the path straight at the root, so later lookups are short.
    while (parent[x] != root) {
      int next = parent[x];
      parent[x] = root;
      x = next;
    }
    return root;
  }

  void join(int a, int b) {
    int ra = find(a), rb = find(b);
    if (ra == rb) return;
    // The shallower tree goes under the deeper one; the rank grows only on a tie, the one case in
    // which the depth bound can increase.
    if (rank[ra] < rank[rb]) {
      parent[ra] = rb;
    } else if (rank[ra] > rank[rb]) {
      parent[rb] = ra;
    } else {
      parent[rb] = ra;
      rank[ra] += 1;
    }
  }
};

// Averages without forming the full sum. For 1e308 twice the sum would overflow, but here the mean
// is 1e308 after the first score and the second adds 1e308/2 - 1e308/2 = 0. The filter must match
// the one in clusterPairs, or the two means would cover different pairs.
double runningMean(const std::map<std::pair<int, int>, std::pair<double, bool>>& recorded,
                   std::map<int, size_t>& component_of, size_t component) {
  double mean = 0;
  int n = 0;
  for (const auto& [key, val] : recorded) {
    if (key.first >= key.second || component_of[key.first] != component) continue;
    ++n;
    mean += val.first / n - mean / n;
  }
  return mean;
}

}  // namespace

// Order matters: (1,2) and (2,1) give different keys. The colon keeps (1,23) apart from (12,3).
std::string pairKey(int a, int b) { return std::to_string(a) + ":" + std::to_string(b); }

std::string toString(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  // Keeps the number's own text instead of passing it through a double, which could change long
  // digits.
  if (json::IsExactNumber(v)) return std::string(json::ExactNumberText(v));
  if (v.is_binary()) {
    const auto& bytes = v.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Must precede the integer test, which also holds for unsigned values: 18446744073709551615 read
  // as int64_t would come out negative.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return text::FormatFloat(v.get<double>());
  return json::Write(v);
}

// Lowercases, trims and folds each run of whitespace into one space, so " New \t York " becomes
// "new york". A space is written only once another character follows it.
std::string normalize(std::string_view s) {
  const std::string lower = text::UnicodeLower(text::TrimUnicodeSpace(s));
  std::string out;
  out.reserve(lower.size());
  bool in_space = false;
  for (size_t i = 0; i < lower.size();) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(lower, i, cp);
    // Steps over one byte when nothing decodes; without this the loop would not end.
    if (n == 0) n = 1;
    if (text::IsUnicodeSpace(cp)) {
      in_space = true;
    } else {
      if (in_space) out.push_back(' ');
      in_space = false;
      out.append(lower, i, n);
    }
    i += n;
  }
  return out;
}

// The key column comes first, then the properties in their order, without empty names or repeats:
// key "id" with properties "name", "id" gives "id", "name".
std::vector<std::string> collectQueryFields(const ObjectTypeInfo& t) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& name) {
    if (name.empty() || seen.contains(name)) return;
    seen.insert(name);
    out.push_back(name);
  };
  add(t.PkColumn);
  for (const auto& p : t.Properties) add(p);
  return out;
}

std::vector<member> buildMembers(const std::vector<std::string>& columns, const std::vector<std::vector<Json>>& rows,
                                 const RuleConfig& cfg, const std::string& pk_column) {
  std::map<std::string, size_t> pos;
  // When a column name repeats, the last position wins.
  for (size_t i = 0; i < columns.size(); ++i) pos[columns[i]] = i;
  std::optional<size_t> pk_pos;
  if (auto it = pos.find(pk_column); it != pos.end()) pk_pos = it->second;

  // Fields naming one column share its text; names no column has share none.
  auto slots = std::make_shared<fieldSlots>();
  std::vector<std::string> slot_columns;
  {
    // For fields name, city, name, ghost, where no column is called ghost, ofField becomes 0, 1,
    // 0, -1 and width is 2.
    std::map<std::string, int> slot_of;
    for (const auto& f : cfg.fields) {
      if (!pos.contains(f.name)) {
        slots->ofField.push_back(-1);
        continue;
      }
      auto [it, added] = slot_of.emplace(f.name, static_cast<int>(slot_columns.size()));
      if (added) slot_columns.push_back(f.name);
      slots->ofField.push_back(it->second);
    }
    slots->width = slot_columns.size();
  }
  std::vector<member> out;
  out.reserve(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    member m;
    m.idx = static_cast<int>(r);
    // A row shorter than the header leaves its missing columns out of props, and they later read
    // as empty text.
    for (const auto& [name, p] : pos)
      if (p < row.size()) m.props.emplace(name, row[p]);
    if (pk_pos && *pk_pos < row.size()) m.pk = toString(row[*pk_pos]);
    // The key falls back from the key column to the first cell and then to the row number, so pk
    // is never empty. Uniqueness is not checked.
    if (m.pk.empty() && !row.empty()) m.pk = toString(row[0]);
    if (m.pk.empty()) m.pk = "row-" + std::to_string(r);
    m.objectID = m.pk;
    if (!cfg.source_field.empty()) m.sourceRef = normalizedProp(m, cfg.source_field);
    if (m.sourceRef.empty()) m.sourceRef = "default";
    // norm and runes grow together in slot order, which is what lets scorePair index both with one
    // slot number.
    for (const auto& name : slot_columns) {
      m.norm.push_back(normalizedProp(m, name));
      m.runes.push_back(codePoints(m.norm.back()));
    }
    m.slots = slots;
    out.push_back(std::move(m));
  }
  return out;
}

// Members share a bucket when their normalised values agree in all key and blocking fields. The
// result borrows pointers from members. Without such fields everything goes into a single bucket,
// which is returned even when there are no members.
std::vector<std::vector<const member*>> bucketByKey(const std::vector<member>& members, const RuleConfig& cfg) {
  std::vector<std::string> keys = cfg.key_fields;
  keys.insert(keys.end(), cfg.blocking_fields.begin(), cfg.blocking_fields.end());
  std::vector<std::vector<const member*>> out;
  if (keys.empty()) {
    std::vector<const member*> all;
    for (const auto& m : members) all.push_back(&m);
    out.push_back(std::move(all));
    return out;
  }
  // The ordered map makes the bucket order depend on the key text alone; inside a bucket the
  // members keep their input order.
  std::map<std::string, std::vector<const member*>> buckets;
  for (const auto& m : members) {
    std::string key;
    // City "Berlin" and zip "10115" give "|berlin|10115"; a missing value adds just the bar.
    for (const auto& k : keys) key += "|" + normalizedProp(m, k);
    buckets[key].push_back(&m);
  }
  for (auto& [k, list] : buckets) out.push_back(std::move(list));
  return out;
}

pairResult scorePair(const member& a, const member& b, const RuleConfig& cfg) {
  // The shared slots pointer shows that both members come from one buildMembers call. Of the
  // configuration only the number of fields is compared, not their names, so prepared members must
  // be scored with the configuration they were built from.
  const bool prepared = a.slots && a.slots == b.slots && a.slots->ofField.size() == cfg.fields.size() &&
                        a.norm.size() == a.slots->width && b.norm.size() == a.slots->width &&
                        a.runes.size() == a.slots->width && b.runes.size() == a.slots->width;
  double sum = 0, total = 0;
  for (size_t i = 0; i < cfg.fields.size(); ++i) {
    const RuleField& f = cfg.fields[i];
    double sim = 0;
    if (prepared) {
      // A name no column has is the empty text on both sides: similarity 0.
      if (const int s = a.slots->ofField[i]; s >= 0) {
        const auto k = static_cast<size_t>(s);
        sim = similarity(a.norm[k], a.runes[k], b.norm[k], b.runes[k], f.comparator);
      }
    } else {
      sim = fieldSimilarity(normalizedProp(a, f.name), normalizedProp(b, f.name), f.comparator);
    }
    // One required field below its threshold rejects the pair, whatever the others score. The
    // threshold of an optional field has no effect.
    if (f.required && sim < f.threshold) return {};
    sum += f.weight * sim;
    total += f.weight;
  }
  if (total == 0) return {};
  // Weighted mean: weights 2 and 1 with similarities 1 and 0.5 give 2.5 / 3, about 0.83.
  return {sum / total, true};
}

// Compares the texts as given; a caller that wants case and spacing ignored must normalise them
// first.
double fieldSimilarity(std::string_view a, std::string_view b, std::string_view comparator) {
  return similarity(std::string(a), codePoints(a), std::string(b), codePoints(b), comparator);
}

int editDistance(std::string_view a, std::string_view b) { return editDistance(codePoints(a), codePoints(b)); }

// Levenshtein distance with two rows instead of a full table. prev[j] is the distance from the
// part of a handled so far to the first j elements of b.
int editDistance(const std::u32string& a, const std::u32string& b) {
  if (a.empty()) return static_cast<int>(b.size());
  if (b.empty()) return static_cast<int>(a.size());
  // Kept per thread to reuse the allocation. Old contents remain after resize, so prev is refilled
  // below and each cell of cur is written before it is read.
  thread_local std::vector<int> prev, cur;
  prev.resize(b.size() + 1);
  cur.resize(b.size() + 1);
  std::iota(prev.begin(), prev.end(), 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of dropping an element of a, inserting one of b, or pairing the two, which is
      // free when they are equal.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The swap has put the last finished row in prev.
  return prev[b.size()];
}

// Pairs that share an index fall into one cluster, even if some of its members were never
// compared. Scores 0.9 for (1,2) and 0.7 for (2,3) give the cluster 1, 2, 3 with score 0.8.
std::vector<clusterPair> clusterPairs(const std::vector<pairScore>& pairs) {
  unionFind uf;
  // By (a, b): the last score recorded and whether the model decided it.
  std::map<std::pair<int, int>, std::pair<double, bool>> recorded;
  for (const auto& p : pairs) {
    uf.join(p.a, p.b);
    auto& slot = recorded[{p.a, p.b}];
    slot.first = p.score;
    // Unlike the score, which the latest entry replaces, this flag stays set once any entry for
    // the pair came from the model.
    slot.second = slot.second || p.matchedBy == "llm";
  }
  std::map<int, std::vector<int>> by_root;
  // Calling find inside the loop is sound because each key already exists: it rewrites parents but
  // inserts nothing, so the iteration stays valid.
  for (const auto& [idx, parent] : uf.parent) by_root[uf.find(idx)].push_back(idx);
  std::vector<std::vector<int>> components;
  for (auto& [root, list] : by_root) {
    // The hash map yields indexes in no fixed order. Sorting also puts the smallest first, which
    // the ordering of components below relies on.
    std::sort(list.begin(), list.end());
    components.push_back(std::move(list));
  }
  std::sort(components.begin(), components.end(),
            [](const std::vector<int>& x, const std::vector<int>& y) { return x.front() < y.front(); });

  std::map<int, size_t> component_of;
  for (size_t i = 0; i < components.size(); ++i)
    for (int idx : components[i]) component_of[idx] = i;
  std::vector<double> sums(components.size(), 0);
  std::vector<int> counts(components.size(), 0);
  std::vector<bool> by_llm(components.size(), false);
  for (const auto& [key, val] : recorded) {
    const auto [a, b] = key;
    // Only pairs recorded in ascending order count, as the cluster reads them.
    if (a >= b) continue;
    // Looking up a is enough, since join has put b in the same component.
    size_t c = component_of[a];
    sums[c] += val.first;
    counts[c] += 1;
    by_llm[c] = by_llm[c] || val.second;
  }
  std::vector<clusterPair> out;
  for (size_t i = 0; i < components.size(); ++i) {
    // An index paired only with itself forms a component of one and is dropped.
    if (components[i].size() < 2) continue;
    clusterPair cp;
    cp.members = components[i];
    // A cluster whose pairs were all recorded in descending order has a count of 0 and scores 0.
    cp.score = counts[i] ? sums[i] / counts[i] : 0;
    // A sum past the double range (model scores are not bounded): the mean
    // of the same scores, taken step by step.
    if (counts[i] && !std::isfinite(cp.score)) cp.score = runningMean(recorded, component_of, i);
    // A single counted pair decided by the model marks the whole cluster.
    cp.matchedBy = by_llm[i] ? "llm" : "rule";
    out.push_back(std::move(cp));
  }
  return out;
}

}  // namespace vantri::caldrin::fusion
