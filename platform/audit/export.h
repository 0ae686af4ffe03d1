// The export forms of audit rows: CSV with a byte-order mark, an indented
// JSON array, and the row object shared by the JSON export and the archive
// files.
#pragma once

#include <string>
#include <vector>

#include "platform/domain/audit.h"
#include "platform/ierr/error.h"
#include "platform/model/audit.h"

namespace vantri::audit {

// The nine column names of the CSV header row.
extern const std::vector<std::string> csvHeader;

// The row as exported: id in decimal, empty reference fields, the details
// parsed as a JSON object (null when absent, not an object or unparsable).
// domain::ToJson writes it with the export's keys.
domain::AuditLogResponse toExportRow(const model::AuditLog& rec);

// The CSV export piece by piece: AppendAuditCSVHead (EF BB BF and the
// header row), then AppendAuditCSVRow per record.
void AppendAuditCSVHead(std::string& out);
void AppendAuditCSVRow(std::string& out, const model::AuditLog& record);
// The JSON export piece by piece: AppendAuditJSONRow per record (`first`
// for the first one), then AppendAuditJSONEnd with whether any came.
void AppendAuditJSONRow(std::string& out, const model::AuditLog& record, bool first);
void AppendAuditJSONEnd(std::string& out, bool any);

// EF BB BF, the header row, one row per record; "\n" line ends; a field is
// quoted when it holds a comma, a quote, CR or LF, or begins with white space.
std::string MarshalAuditCSV(const std::vector<model::AuditLog>& records);
// The export rows as one JSON array indented by two blanks ("[]" for none).
Result<std::string> MarshalAuditJSON(const std::vector<model::AuditLog>& records);

}  // namespace vantri::audit
