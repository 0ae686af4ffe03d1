// Matching rules of entity resolution: object rows become members, members
// are split into blocking buckets, pairs are scored field by field and the
// accepted pairs are joined into clusters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "products/caldrin/fusion/config.h"

namespace vantri::caldrin::fusion {

// What a run needs of an object type.
struct ObjectTypeInfo {
  std::string Name{};
  std::string PkColumn{};
  uint64_t DataSourceID = 0;
  // Property names in the object type's order.
  std::vector<std::string> Properties{};
};

struct fieldSlots {
  std::vector<int> ofField{};
  size_t width = 0;  // entries of norm and runes
};

struct member {
  std::string objectID{};
  std::string pk{};
  std::string sourceRef{};
  std::map<std::string, Json> props{};
  int idx = 0;
  // The normalised text of each column that a scoring field names, in the
  // order of first naming, and its code points (filled by buildMembers).
  std::vector<std::string> norm{};
  std::vector<std::u32string> runes{};
  // Per scoring field, its entry in norm, or -1 for a name no column has
  // (shared by the members of one buildMembers call).
  std::shared_ptr<const fieldSlots> slots{};
};

struct pairScore {
  int a = 0;
  int b = 0;
  double score = 0;
  std::string matchedBy = "rule";
};

struct clusterPair {
  std::vector<int> members{};
  double score = 0;
  std::string matchedBy = "rule";
};

// The text of a value: "" for none and null, bytes as text, numbers in
// their shortest form, booleans as true/false.
std::string toString(const Json& v);
// Trimmed, lower-cased, inner runs of white space as one blank.
std::string normalize(std::string_view s);

std::vector<std::string> collectQueryFields(const ObjectTypeInfo& t);
std::vector<member> buildMembers(const std::vector<std::string>& columns, const std::vector<std::vector<Json>>& rows,
                                 const RuleConfig& cfg, const std::string& pk_column);
std::vector<std::vector<const member*>> bucketByKey(const std::vector<member>& members, const RuleConfig& cfg);

struct pairResult {
  double score = 0;
  bool counts = false;
};
pairResult scorePair(const member& a, const member& b, const RuleConfig& cfg);

double fieldSimilarity(std::string_view a, std::string_view b, std::string_view comparator);
// Levenshtein distance over code points.
int editDistance(std::string_view a, std::string_view b);
int editDistance(const std::u32string& a, const std::u32string& b);

std::vector<clusterPair> clusterPairs(const std::vector<pairScore>& pairs);

// "%d:%d" of two member indices.
std::string pairKey(int a, int b);

}  // namespace vantri::caldrin::fusion
