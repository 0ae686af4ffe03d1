// Golden records: the winning member of a cluster and the surviving value
// of every scoring field.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "products/caldrin/fusion/config.h"
#include "products/caldrin/fusion/matching.h"

namespace vantri::caldrin::fusion {

struct goldenRecord {
  const member* winner = nullptr;
  // Every scoring field; null where no member has a value.
  std::map<std::string, Json> values{};
  const clusterPair* cluster = nullptr;
};

// Properties whose text is not blank after trimming.
int nonEmptyCount(const member& m);

// The first member (in cluster order) from exactly that source with a
// non-empty value of the field.
std::optional<Json> valueFromSource(const std::vector<const member*>& members, const std::string& source,
                                    const std::string& field);

// members in ascending index.
std::pair<const member*, std::map<std::string, Json>> selectWinner(const std::vector<const member*>& members,
                                                                   const RuleConfig& rules,
                                                                   const SurvivorshipConfig& surv);

}  // namespace vantri::caldrin::fusion
