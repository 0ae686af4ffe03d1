/*
 * Turns audit records into CSV or JSON text by appending to the caller's string, so whole exports
 * and exports sent in pieces share the same row code. CSV fields pass through one quoting step,
 * while JSON first reshapes the record with toExportRow and then indents it to sit inside an
 * array. Nothing is remembered between calls, so the caller must keep the order head, rows, end
 * and say which JSON row is first.
 */
#include "platform/audit/export.h"

#include <cstdint>

#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::audit {

// The order must match the field list in AppendAuditCSVRow, because nothing else ties a column to
// its name.
const std::vector<std::string> csvHeader = {"ID", "用户ID", "时间", "事件类型", "操作详情", "结果", "引用类型", "引用ID", "步骤类型"};

namespace {

// The code point starting s, or -1 for an invalid sequence.
int32_t FirstCodePoint(std::string_view s) {
  // Reads s[0] unchecked, so s must not be empty; NeedsQuotes returns earlier for an empty field.
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return b;
  int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < static_cast<size_t>(n)) return -1;
  // The mask keeps the lead byte's payload bits: for E3 80 80, n is 3, 0x7F >> 3 is 0x0F and
  // leaves 3, and the two following bytes shift that to 0x3000.
  int32_t cp = b & (0x7F >> n);
  for (int i = 1; i < n; ++i) {
    auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  return cp;
}

bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // An invalid sequence gives -1, which the cast turns into 0xFFFFFFFF, a value beyond the Unicode
  // range.
  return text::IsUnicodeSpace(static_cast<uint32_t>(FirstCodePoint(field)));
}

void AppendField(std::string& out, std::string_view field) {
  if (!NeedsQuotes(field)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void AppendRow(std::string& out, const std::vector<std::string_view>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    AppendField(out, fields[i]);
  }
  out.push_back('\n');
}

}  // namespace

domain::AuditLogResponse toExportRow(const model::AuditLog& rec) {
  domain::AuditLogResponse r;
  r.ID = std::to_string(rec.ID);
  r.UserID = rec.UserID;
  r.Timestamp = rec.Timestamp;
  r.EventType = rec.EventType;
  if (rec.ActionDetails) {
    auto parsed = json::Parse(*rec.ActionDetails);
    // Anything but an object leaves ActionDetails at its default, so one bad row does not stop an
    // export.
    if (parsed && parsed->is_object()) r.ActionDetails = std::move(*parsed);
  }
  r.Result = rec.Result;
  r.RefType = rec.RefType.value_or("");
  r.RefID = rec.RefID.value_or("");
  r.StepType = rec.StepType.value_or("");
  return r;
}

void AppendAuditCSVHead(std::string& out) {
  out.append("\xEF\xBB\xBF");
  AppendRow(out, std::vector<std::string_view>(csvHeader.begin(), csvHeader.end()));
}

void AppendAuditCSVRow(std::string& out, const model::AuditLog& r) {
  // The row is passed as string views, so id and ts need names to stay alive until AppendRow has
  // copied them.
  const std::string id = std::to_string(r.ID);
  const std::string ts = text::FormatRFC3339Fixed(r.Timestamp, 0);
  AppendRow(out, {id, r.UserID, ts, r.EventType, r.ActionDetails ? *r.ActionDetails : std::string_view(), r.Result,
                  r.RefType ? *r.RefType : std::string_view(), r.RefID ? *r.RefID : std::string_view(),
                  r.StepType ? *r.StepType : std::string_view()});
}

// An element of the array indented by two blanks is the element written
// alone with every line moved in by two (strings hold no raw line breaks).
void AppendAuditJSONRow(std::string& out, const model::AuditLog& record, bool first) {
  // The separator goes before each row, which avoids a trailing comma without knowing which record
  // is last.
  out.append(first ? "[\n  " : ",\n  ");
  const std::string row = json::Write(domain::ToJson(toExportRow(record)), {.indent = 2});
  for (char c : row) {
    out.push_back(c);
    if (c == '\n') out.append("  ");
  }
}

void AppendAuditJSONEnd(std::string& out, bool any) { out.append(any ? "\n]" : "[]"); }

std::string MarshalAuditCSV(const std::vector<model::AuditLog>& records) {
  std::string out;
  AppendAuditCSVHead(out);
  for (const auto& r : records) AppendAuditCSVRow(out, r);
  return out;
}

Result<std::string> MarshalAuditJSON(const std::vector<model::AuditLog>& records) {
  std::string out;
  for (size_t i = 0; i < records.size(); ++i) AppendAuditJSONRow(out, records[i], i == 0);
  AppendAuditJSONEnd(out, !records.empty());
  return out;
}

}  // namespace vantri::audit
