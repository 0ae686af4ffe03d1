// The rule and survivorship configurations of a project, parsed from their
// raw JSON with defaults and normalisation, and the output-mode check.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"
#include "products/caldrin/fusion/model.h"

namespace vantri::caldrin::fusion {

inline constexpr std::string_view kModeInPlaceEdit = "in_place_edit";
inline constexpr std::string_view kModeMaterialize = "materialize";

struct RuleField {
  std::string name{};
  double weight = 0;
  // "exact", "prefix" or "levenshtein".
  std::string comparator{};
  double threshold = 0;
  bool required = false;
};

struct RuleConfig {
  std::vector<std::string> key_fields{};
  std::vector<std::string> blocking_fields{};
  std::string source_field{};
  std::vector<RuleField> fields{};
  double match_threshold = 0.8;
  double llm_confirm_score = 0.85;
  bool llm_enabled = false;
  std::map<std::string, int64_t> source_ranks{};
};

struct SurvivorshipConfig {
  std::string strategy = "source_priority";
  std::map<std::string, std::string> field_priority{};
};

// Empty: the defaults without fields. Otherwise at least one scoring field
// (422 VALIDATION_ERROR), values out of range replaced by their defaults.
Result<RuleConfig> ParseRuleConfig(const JSON& raw);
Result<SurvivorshipConfig> ParseSurvivorship(const JSON& raw);

// "materialize" needs a dataset id; "in_place_edit" passes; anything else
// is refused (422).
Status checkOutputMode(std::string_view mode, std::string_view dataset_id);

}  // namespace vantri::caldrin::fusion
