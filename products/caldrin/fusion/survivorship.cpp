/*
 * Turns the members of a cluster into a golden record. Members are ranked by filled properties,
 * source rank and key, and the first becomes the winner; each scoring field then takes its value
 * from the preferred source, the winner or the next member that has one.
 */
#include "products/caldrin/fusion/survivorship.h"

#include <algorithm>

#include "platform/text/text.h"

namespace vantri::caldrin::fusion {

namespace {

// The text is tested untrimmed, whereas nonEmptyCount trims it first.
std::optional<Json> nonEmptyValue(const member& m, const std::string& field) {
  auto it = m.props.find(field);
  if (it == m.props.end() || toString(it->second).empty()) return std::nullopt;
  return it->second;
}

int64_t rankOf(const member& m, const RuleConfig& rules) {
  // Lower ranks win. An unlisted source gets 100, so it ties with one listed at 100.
  auto it = rules.source_ranks.find(m.sourceRef);
  return it == rules.source_ranks.end() ? 100 : it->second;
}

}  // namespace

int nonEmptyCount(const member& m) {
  int n = 0;
  for (const auto& [k, v] : m.props)
    if (!text::TrimUnicodeSpace(toString(v)).empty()) ++n;
  return n;
}

std::optional<Json> valueFromSource(const std::vector<const member*>& members, const std::string& source,
                                    const std::string& field) {
  for (const member* m : members) {
    if (m->sourceRef != source) continue;
    // A member without a value does not end the search; a later one from the same source may have
    // it.
    if (auto v = nonEmptyValue(*m, field)) return v;
  }
  return std::nullopt;
}

std::pair<const member*, std::map<std::string, Json>> selectWinner(const std::vector<const member*>& members,
                                                                   const RuleConfig& rules,
                                                                   const SurvivorshipConfig& surv) {
  struct ranked {
    const member* m;
    int filled;
    int64_t rank;
  };
  std::vector<ranked> order;
  for (const member* m : members) order.push_back({m, nonEmptyCount(*m), rankOf(*m, rules)});
  // The comparison falls through to the key only when count and rank are equal.
  std::stable_sort(order.begin(), order.end(), [](const ranked& x, const ranked& y) {
    if (x.filled != y.filled) return x.filled > y.filled;
    if (x.rank != y.rank) return x.rank < y.rank;
    return x.m->pk < y.m->pk;
  });
  std::map<std::string, Json> values;
  // No members means a null winner and no values, so callers must check the pointer.
  if (order.empty()) return {nullptr, values};
  const member* winner = order.front().m;
  for (const auto& f : rules.fields) {
    std::optional<Json> chosen;
    if (auto p = surv.field_priority.find(f.name); p != surv.field_priority.end())
      chosen = valueFromSource(members, p->second, f.name);
    if (!chosen) chosen = nonEmptyValue(*winner, f.name);
    for (size_t i = 0; !chosen && i < order.size(); ++i) chosen = nonEmptyValue(*order[i].m, f.name);
    values[f.name] = chosen ? *chosen : Json(nullptr);
  }
  return {winner, values};
}

}  // namespace vantri::caldrin::fusion
