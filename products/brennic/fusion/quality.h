// The data-quality report of a batch's records: completeness, uniqueness,
// consistency of value kinds per column, timeliness of the time columns,
// and their mean as the score; every figure rounded to 4 decimals.
#pragma once

#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/brennic/fusion/cleaning.h"

namespace vantri::brennic::fusion {

struct ColumnQuality {
  std::string Column{};
  double Completeness = 0;
  double Uniqueness = 0;
  double Consistency = 0;
};

struct QualityReport {
  double Completeness = 1;
  double Uniqueness = 1;
  double Consistency = 1;
  double Timeliness = 1;
  double Score = 1;
  std::vector<ColumnQuality> Detail{};  // empty: nothing assessed (null in JSON)
};
Json ToJson(const QualityReport& r);

// The report over `records` and `columns` (none: the first record's keys)
// as of `now`.
QualityReport AssessQuality(const std::vector<Record>& records, std::vector<std::string> columns,
                            Time now = text::Now());

// Null, or a text that is blank, "N/A", "-" or "null" after trimming.
bool IsEmptyValue(const Json& v);
// The text form used to compare values and read dates.
std::string Stringify(const Json& v);
// "null", "number", "bool", "empty", "date", "text" or "object".
std::string ValueClass(const Json& v);
// The lower-cased name holds "time" or "date", or ends with "_at" or "_ts".
bool IsTimeColumn(std::string_view name);

}  // namespace vantri::brennic::fusion
