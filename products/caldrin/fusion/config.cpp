/*
 * Turns raw JSON settings into typed configurations and vets the output mode. Both parsers first
 * pass the text through document, then let the readers fill a struct that already holds its
 * defaults, so a key that is absent or null keeps them. Syntax errors and type mismatches travel
 * as the same decodeError, which lets each parser add its prefix and the validation code in one
 * place. Normalisation comes after decoding: a value of the wrong type is refused, while a number
 * out of range is replaced.
 */
#include "products/caldrin/fusion/config.h"

#include <variant>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::caldrin::fusion {

namespace {

// A decoding failure in the decoder's words.
struct decodeError {
  std::string message;
};

// Anything that is none of the four tested kinds is reported as a number, so the read functions
// return on null before they call mismatch.
std::string typeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "number";
}

// A weight given as "heavy" reads: json: cannot unmarshal string into field fields.weight of type
// float64.
decodeError mismatch(const Json& v, std::string_view field, std::string_view want) {
  return {"json: cannot unmarshal " + typeName(v) + " into field " + std::string(field) + " of type " +
          std::string(want)};
}

// Each reader leaves the target unchanged for null, as the decoder does.
std::optional<decodeError> readText(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return mismatch(v, field, "string");
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<decodeError> readNumber(const Json& v, std::string_view field, double& out) {
  if (v.is_null()) return std::nullopt;
  // An empty result, whatever its cause, is reported as a type mismatch, and out keeps its earlier
  // value.
  auto n = json::NumberAsDouble(v);
  if (!n) return mismatch(v, field, "float64");
  out = *n;
  return std::nullopt;
}

std::optional<decodeError> readBool(const Json& v, std::string_view field, bool& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) return mismatch(v, field, "bool");
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<decodeError> readTexts(const Json& v, std::string_view field, std::vector<std::string>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) return mismatch(v, field, "[]string");
  // Collected aside and moved over at the end, so a bad element leaves out as it was.
  std::vector<std::string> list;
  for (const auto& e : v) {
    // A null element leaves s empty and is still added: ["a",null] gives "a" and "".
    std::string s;
    if (auto err = readText(e, field, s)) return err;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return std::nullopt;
}

// Fills f key by key and stops at the first bad value. Keys are compared by exact case, and an
// unknown key leaves err unset, so it is skipped without complaint.
std::optional<decodeError> readRuleField(const Json& v, RuleField& f) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return mismatch(v, "fields", "fusion.RuleField");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    std::optional<decodeError> err;
    if (k == "name")
      err = readText(*it, "fields.name", f.name);
    else if (k == "weight")
      err = readNumber(*it, "fields.weight", f.weight);
    else if (k == "comparator")
      err = readText(*it, "fields.comparator", f.comparator);
    else if (k == "threshold")
      err = readNumber(*it, "fields.threshold", f.threshold);
    else if (k == "required")
      err = readBool(*it, "fields.required", f.required);
    if (err) return err;
  }
  return std::nullopt;
}

// Writes straight into cfg, so after an error cfg may be half filled; ParseRuleConfig then returns
// the error and drops it. Unknown keys are ignored here as well.
std::optional<decodeError> decodeRuleConfig(const Json& v, RuleConfig& cfg) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return mismatch(v, "", "fusion.RuleConfig");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    std::optional<decodeError> err;
    if (k == "key_fields") {
      err = readTexts(*it, k, cfg.key_fields);
    } else if (k == "blocking_fields") {
      err = readTexts(*it, k, cfg.blocking_fields);
    } else if (k == "source_field") {
      err = readText(*it, k, cfg.source_field);
    } else if (k == "match_threshold") {
      err = readNumber(*it, k, cfg.match_threshold);
    } else if (k == "llm_confirm_score") {
      err = readNumber(*it, k, cfg.llm_confirm_score);
    } else if (k == "llm_enabled") {
      err = readBool(*it, k, cfg.llm_enabled);
    } else if (k == "fields") {
      if (it->is_null()) continue;
      if (!it->is_array()) return mismatch(*it, k, "[]fusion.RuleField");
      std::vector<RuleField> fields;
      for (const auto& e : *it) {
        // Fresh for each element, so nothing carries over from the one before. A null element is
        // still added, with the struct's initial values, and ParseRuleConfig then raises its
        // weight to 1 and sets its comparator to "exact".
        RuleField f;
        if (auto fe = readRuleField(e, f)) return fe;
        fields.push_back(std::move(f));
      }
      cfg.fields = std::move(fields);
    } else if (k == "source_ranks") {
      if (it->is_null()) continue;
      if (!it->is_object()) return mismatch(*it, k, "map[string]int");
      for (auto r = it->begin(); r != it->end(); ++r) {
        auto n = json::NumberAsInt64(*r);
        if (!n) return mismatch(*r, k, "int");
        cfg.source_ranks[r.key()] = *n;
      }
    }
    if (err) return err;
  }
  return std::nullopt;
}

// Zero is outside and 1 is inside, so an explicit 0 is treated like an unset threshold. NaN fails
// the comparison and also counts as outside.
bool inUnitInterval(double v) { return v > 0 && v <= 1; }

// The raw text as a document; a syntax error in the decoder's words.
std::variant<Json, decodeError> document(const JSON& raw) {
  auto v = json::ParseExact(raw.Raw(), true);
  if (!v) {
    // The bare detail is preferred because the parsers wrap it in a validation error of their own;
    // the full error text serves when the error carries no such detail.
    auto q = ierr::AsQuendel(v.error());
    return decodeError{q ? q->Detail : ErrorText(v.error())};
  }
  return std::move(*v);
}

}  // namespace

Result<RuleConfig> ParseRuleConfig(const JSON& raw) {
  RuleConfig cfg;
  // Returns ahead of the check for scoring fields at the end, so an unset configuration is
  // accepted without fields, while {"match_threshold":0.9} is refused for having none.
  if (raw.Empty()) return cfg;
  auto doc = document(raw);
  std::optional<decodeError> err;
  if (auto* bad = std::get_if<decodeError>(&doc))
    err = *bad;
  else
    err = decodeRuleConfig(std::get<Json>(doc), cfg);
  if (err) return Fail(ierr::New(ierr::ErrValidation, "rule_config 非法 JSON: " + err->message));
  if (!inUnitInterval(cfg.match_threshold)) cfg.match_threshold = 0.8;
  if (!inUnitInterval(cfg.llm_confirm_score)) cfg.llm_confirm_score = 0.85;
  for (auto& f : cfg.fields) {
    // Weights above zero keep the divisor in scorePair above zero. A field that omits its weight
    // arrives here with 0 and so counts as 1.
    if (f.weight <= 0) f.weight = 1;
    if (f.threshold < 0) f.threshold = 0;
    // The comparison is by exact case: "Levenshtein" is not recognised and becomes "exact".
    if (f.comparator != "exact" && f.comparator != "prefix" && f.comparator != "levenshtein") f.comparator = "exact";
  }
  if (cfg.fields.empty()) return Fail(ierr::New(ierr::ErrValidation, "rule_config.fields 至少需要一个打分字段"));
  return cfg;
}

Result<SurvivorshipConfig> ParseSurvivorship(const JSON& raw) {
  SurvivorshipConfig cfg;
  if (raw.Empty()) return cfg;
  auto doc = document(raw);
  std::optional<decodeError> err;
  if (auto* bad = std::get_if<decodeError>(&doc)) {
    err = *bad;
  } else if (const Json& v = std::get<Json>(doc); !v.is_null()) {
    if (!v.is_object()) {
      err = mismatch(v, "", "fusion.SurvivorshipConfig");
    } else {
      // The !err condition ends the loop at the first failure, so a later key cannot overwrite the
      // error.
      for (auto it = v.begin(); it != v.end() && !err; ++it) {
        if (it.key() == "strategy") {
          err = readText(*it, "strategy", cfg.strategy);
        } else if (it.key() == "field_priority" && !it->is_null()) {
          if (!it->is_object()) {
            err = mismatch(*it, "field_priority", "map[string]string");
            break;
          }
          for (auto p = it->begin(); p != it->end() && !err; ++p) {
            // A null source leaves this empty, and the field is then stored with an empty source
            // instead of being skipped.
            std::string source;
            err = readText(*p, "field_priority", source);
            if (!err) cfg.field_priority[p.key()] = source;
          }
        }
      }
    }
  }
  if (err) return Fail(ierr::New(ierr::ErrValidation, "survivorship 非法 JSON: " + err->message));
  // Only an empty strategy is replaced. Other text, such as "latest", passes through unchecked, so
  // code that uses the strategy must be ready for unknown names.
  if (cfg.strategy.empty()) cfg.strategy = "source_priority";
  return cfg;
}

Status checkOutputMode(std::string_view mode, std::string_view dataset_id) {
  if (mode == kModeMaterialize) {
    // The id is looked at in this mode only, and one made of blanks counts as missing.
    if (text::TrimSpace(dataset_id).empty())
      return Fail(ierr::New(ierr::ErrValidation, "materialize 输出模式须提供 output_dataset_id"));
    return {};
  }
  if (mode == kModeInPlaceEdit) return {};
  return Fail(
      ierr::New(ierr::ErrValidation, "非法 output_mode: " + std::string(mode) + "（in_place_edit|materialize）"));
}

}  // namespace vantri::caldrin::fusion
