// Field-level cleaning of ingested records, and the lenient date reader
// the quality report shares.
//
//   CleaningStats stats;
//   auto out = ApplyCleaning(cfg, record, stats);
//   if (!out.err) use(out.record);
//   else if (out.skip) ++failed;       // "skip": the record fails alone
//   else return out.err;               // "strict": the batch stops
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/brennic/fusion/model.h"

namespace vantri::brennic::fusion {

// A record: an object of field name to value.
using Record = Json;

// Counters of one batch run; cleaning only increments them.
struct CleaningStats {
  int64_t Skipped = 0;   // records dropped under "skip"
  int64_t Warnings = 0;  // rule failures tolerated under "tolerant"
};

struct CleaningOutcome {
  Record record;   // the cleaned copy; null when the record is dropped
  bool skip = false;
  Error err;       // null on success
};

// The rules in order on a copy of `record` (the record itself when there
// are no rules), failures handled by the strategy: "strict" stops with the
// error, "tolerant" counts a warning and goes on, anything else skips the
// record.
CleaningOutcome ApplyCleaning(const CleaningConfig& cfg, const Record& record, CleaningStats& stats);
// One rule on `row` in place; an absent or null field is left alone.
Status ApplyRule(const CleaningRule& rule, Record& row);

// ASCII digits only; 13 digits beginning with 86 lose the 86.
std::string NormalizePhone(std::string_view s);
// U+3000 to a blank, U+FF01..U+FF5E to ASCII; invalid bytes to U+FFFD.
std::string FullToHalf(std::string_view s);
// The instant of a date text in one of the accepted forms (zone-less forms
// are UTC), else of a whole number of Unix seconds; none otherwise.
std::optional<Time> ParseAnyDate(std::string_view s);

}  // namespace vantri::brennic::fusion
