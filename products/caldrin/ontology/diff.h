// Change lists between two definitions of one object type, the normalised
// form under which two elements count as equal, and the replay of a
// draft's named-list changes onto a newer definition.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "products/caldrin/ontology/model.h"

namespace vantri::caldrin::ontology {

// The record's JSON without its identity and bookkeeping keys, keys sorted
// at every level, compact.
template <class T>
std::string normalizeForDiff(const T& rec);
std::string normalizeJsonForDiff(Json j);

using NamedList = std::vector<std::pair<std::string, std::string>>;  // name, normalised form
NamedList toPropNamedJSON(const std::vector<OntologyProperty>& v);
NamedList toLinkNamedJSON(const std::vector<OntologyLink>& v);
NamedList toActionNamedJSON(const std::vector<OntologyAction>& v);

std::vector<ChangeItem> diffNamedLists(const std::string& kind, const NamedList& base, const NamedList& next);
// Empty when either snapshot is absent.
std::vector<ChangeItem> computeChangeDiff(const ObjectSnapshot* base, const ObjectSnapshot* next);

// The first element named exactly `name`, or -1.
template <class T>
int indexByName(const std::vector<T>& list, const std::string& name) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].Name == name) return static_cast<int>(i);
  return -1;
}
// The first element whose normalised form is `normalized` byte for byte; -1
// when none or when normalized is empty.
template <class T>
int indexByNormalized(const std::vector<T>& list, const std::string& normalized) {
  if (normalized.empty()) return -1;
  for (size_t i = 0; i < list.size(); ++i)
    if (normalizeForDiff(list[i]) == normalized) return static_cast<int>(i);
  return -1;
}

// Replays the changes of one kind (in stored order) onto main's list, taking
// the changed elements from the draft's list.
template <class T>
std::vector<T> applyNamedListChanges(const std::vector<T>& merged, const std::vector<T>& draft,
                                     const std::vector<ChangeItem>& changes) {
  if (changes.empty()) return merged;
  std::vector<T> out = merged;
  for (const auto& c : changes) {
    if (c.op == "delete") {
      int i = indexByName(out, c.api_name);
      if (i >= 0) out.erase(out.begin() + i);
      continue;
    }
    if (c.op != "add" && c.op != "modify") continue;
    const T* d = nullptr;
    for (const auto& e : draft)
      if (e.Name == c.api_name) d = &e;  // the later of repeated names
    if (!d) continue;
    int i = indexByName(out, c.api_name);
    if (i >= 0) {
      out[static_cast<size_t>(i)] = *d;
      continue;
    }
    if (c.op == "modify" && !c.before.empty()) {
      int j = indexByNormalized(out, c.before);
      if (j >= 0) out.erase(out.begin() + j);
    }
    out.push_back(*d);
  }
  return out;
}

template <class T>
std::string normalizeForDiff(const T& rec) {
  return normalizeJsonForDiff(ToJson(rec));
}

}  // namespace vantri::caldrin::ontology
