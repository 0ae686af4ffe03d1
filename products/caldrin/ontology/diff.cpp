/*
 * Reduces ontology elements to a name and a sorted JSON form without ids, timestamps and version,
 * then reports how two sets of them differ. Equal forms mean no change. computeChangeDiff compares
 * the type record first, then runs properties, links and actions through diffNamedLists and
 * appends the results in that order.
 */
#include "products/caldrin/ontology/diff.h"

#include <map>
#include <set>

namespace vantri::caldrin::ontology {

std::string normalizeJsonForDiff(Json j) {
  if (j.is_object())
    for (const char* k : {"id", "rid", "created_at", "updated_at", "object_type_id", "source_object_type_id", "version"})
      j.erase(k);
  return json::WriteSorted(j);
}

namespace {
template <class T>
NamedList Named(const std::vector<T>& v) {
  NamedList out;
  for (const auto& e : v)
    if (!e.Name.empty()) out.emplace_back(e.Name, normalizeForDiff(e));
  return out;
}
}  // namespace

NamedList toPropNamedJSON(const std::vector<OntologyProperty>& v) { return Named(v); }
NamedList toLinkNamedJSON(const std::vector<OntologyLink>& v) { return Named(v); }
NamedList toActionNamedJSON(const std::vector<OntologyAction>& v) { return Named(v); }

std::vector<ChangeItem> diffNamedLists(const std::string& kind, const NamedList& base, const NamedList& next) {
  // For a repeated name the later form wins in these maps.
  std::map<std::string, std::string, std::less<>> base_by, next_by;
  for (const auto& [n, f] : base) base_by[n] = f;
  for (const auto& [n, f] : next) next_by[n] = f;
  std::vector<ChangeItem> out;
  std::vector<bool> used(next.size(), false);
  for (size_t i = 0; i < base.size(); ++i) {
    const auto& [name, form] = base[i];
    if (next_by.contains(name)) continue;
    // A base name gone from next, with a new name at the same index, counts as a rename: a,
    // amount, c against a, total, c gives one modify for total that carries amount's old form. Had
    // total moved to index 2, amount would be a delete and total an add.
    if (i < next.size() && !base_by.contains(next[i].first)) {
      out.push_back({kind, "modify", next[i].first, form, next[i].second});
      used[i] = true;
    } else {
      out.push_back({kind, "delete", name, "", ""});
    }
  }
  for (size_t i = 0; i < next.size(); ++i) {
    // Already reported as a rename above; without this test the name would come out again as an
    // add.
    if (used[i]) continue;
    const auto& [name, form] = next[i];
    auto it = base_by.find(name);
    if (it != base_by.end()) {
      if (it->second != form) out.push_back({kind, "modify", name, it->second, form});
    } else {
      out.push_back({kind, "add", name, "", form});
    }
  }
  return out;
}

std::vector<ChangeItem> computeChangeDiff(const ObjectSnapshot* base, const ObjectSnapshot* next) {
  std::vector<ChangeItem> out;
  if (!base || !next) return out;
  if (base->object_type && next->object_type) {
    std::string b = normalizeForDiff(*base->object_type), n = normalizeForDiff(*next->object_type);
    if (b != n) out.push_back({"object_type", "modify", next->object_type->Name, b, n});
  }
  auto add = [&](std::vector<ChangeItem> items) {
    for (auto& c : items) out.push_back(std::move(c));
  };
  add(diffNamedLists("property", toPropNamedJSON(base->properties), toPropNamedJSON(next->properties)));
  add(diffNamedLists("link", toLinkNamedJSON(base->links), toLinkNamedJSON(next->links)));
  add(diffNamedLists("action", toActionNamedJSON(base->actions), toActionNamedJSON(next->actions)));
  return out;
}

}  // namespace vantri::caldrin::ontology
