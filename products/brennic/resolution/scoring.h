// The pure steps of a run: candidates and their blocks, the layers that
// score a pair, the property bonus, the model's prompt and verdict, and the
// union-find that joins merged pairs into clusters.
//
//   auto blocks = buildCandidateBlocks(candidates);     // "person|Z" -> [...]
//   auto r = ruleScore(NormalizeName(a.Label), NormalizeName(b.Label));
//   double boosted = applyPropsBonus(reason, 0.6, a, b);  // reason += "+props"
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/brennic/fusion/model.h"

namespace vantri::brennic::resolution {

// The model's task on the gateway.
inline constexpr std::string_view kModelTask = "brennic.entity_resolution";

// One fused entity as a run sees it.
struct entityCandidate {
  uint64_t ID = 0;
  std::string ExternalID{};
  std::string Fingerprint{};
  std::string EntityType{};
  std::string Label{};
  Json Properties = Json::object();
  // Its classifications as the read filter sees them (one blank when none).
  std::vector<std::string> Classifications{};
};

// The candidate of a fused entity: its properties document as an object
// (empty when absent or unreadable) and its label property as text, else
// its external ID.
entityCandidate candidateOf(const fusion::FusedEntity& e);

// The text a label property reads as: strings unchanged, numbers in the
// shortest form with an exponent below 1e-4 and from 1e+06 up, true/false,
// other values as compact JSON; null gives "".
std::string labelText(const Json& v);

// "?" for a name that normalises to nothing; else its first character:
// a-z upper-cased, a table character by its initial, anything else itself.
std::string entityNameBucket(std::string_view label);

// Blocks by "entity type|bucket", keys in ascending byte order, each block
// in candidate order.
using CandidateBlocks = std::map<std::string, std::vector<const entityCandidate*>>;
CandidateBlocks buildCandidateBlocks(const std::vector<entityCandidate>& candidates);

struct ruleHit {
  double score = 0;
  bool hit = false;
};
// Equal non-empty names: 0.95; equal initials of more than one character:
// 0.85; else no hit.
ruleHit ruleScore(std::string_view na, std::string_view nb);

// The text of a property value for comparison: strings trimmed, numbers in
// plain decimals, null empty, arrays and objects in a stable form.
std::string propertyText(const Json& v);
std::string digitsOnly(std::string_view s);
// Equal e-mail or telephone 0.12 each, other equal properties 0.04 each up
// to 0.08, the whole at most 0.2; "label" never counts.
double propertyBonus(const entityCandidate& a, const entityCandidate& b);
// base below 1 raised by a positive bonus (at most 1), "+props" appended to
// the reason; else base unchanged.
double applyPropsBonus(std::string& reason, double base, const entityCandidate& a, const entityCandidate& b);

// The model's verdict.
struct aiDecision {
  bool same = false;
  double score = 0;
  std::string reason{};
};
std::string buildAIPrompt(double fuzzy, const entityCandidate& a, const entityCandidate& b);
// The first "{" through the last "}" of the answer as the verdict.
Result<aiDecision> parseAIDecision(std::string_view answer);

// Union-find over fused-entity IDs.
class unionFind {
 public:
  uint64_t find(uint64_t x);
  // On equal ranks the second's root goes under the first's.
  void unite(uint64_t a, uint64_t b);
  // Every ID seen, grouped by root, each group ascending, groups by their
  // first member.
  std::vector<std::vector<uint64_t>> components();

 private:
  std::unordered_map<uint64_t, uint64_t> parent_;
  std::unordered_map<uint64_t, int> rank_;
};

// The number of properties whose value is not null and whose text is not
// empty (a string of blanks counts).
int64_t nonEmptyProps(const Json& properties);
// The member with the most such properties, the lowest ID on a tie;
// members missing from the index are skipped (null when none is there).
const entityCandidate* pickRepresentative(const std::vector<uint64_t>& members,
                                          const std::unordered_map<uint64_t, const entityCandidate*>& index);

// "resolved:<type>:<external ID, else fingerprint, else e<ID>>".
std::string representativeNodeID(std::string_view entity_type, std::string_view external_id,
                                  std::string_view fingerprint, uint64_t id);

}  // namespace vantri::brennic::resolution
