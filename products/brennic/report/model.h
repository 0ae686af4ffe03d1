// Intelligence reports: the four tables, the content blocks a report body is
// made of, their builders, the validation every client block list passes and
// the decoding the exporters use.
//
//   VT_CHECK(report::AutoMigrate(c, db));
//   std::vector<Block> body = {HeadingBlock("一、概述", 2), ParagraphBlock("……")};
//   VT_CHECK(validateBlocks(body));                  // 400 INVALID_REQUEST "blocks[i]: ..."
//   JSON content = BlocksJSON(body);                 // stored as the content column
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/brennic/envelope/document.h"

namespace vantri::brennic::report {

using envelope::JSON;
using envelope::ToJSON;

struct IntelligenceReport {
  uint64_t ID = 0;
  std::string Title{};
  std::string Description{};
  std::string Status = "draft";
  std::string ReportType = "general";
  std::string Summary{};
  JSON Content{};
  JSON Sections{};
  int64_t Version = 0;
  std::string TemplateID{};
  std::string Author{};
  std::optional<std::string> EntityID{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct ReportTemplate {
  uint64_t ID = 0;
  std::string Name{};
  std::string Type{};
  std::string Description{};
  JSON Content{};
  bool BuiltIn = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct ReportEmbeddedObject {
  uint64_t ID = 0;
  uint64_t ReportID = 0;
  std::string ObjectType{};
  std::string Title{};
  JSON QueryParams{};
  JSON DataSnapshot{};
  std::string ThumbnailBase64{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Unique per (report_id, version).
struct ReportVersion {
  uint64_t ID = 0;
  uint64_t ReportID = 0;
  int64_t Version = 0;
  JSON Content{};
  std::string CreatedBy{};
  Time CreatedAt{};
};

const db::Table<IntelligenceReport>& DescribeTable(const IntelligenceReport*);
const db::Table<ReportTemplate>& DescribeTable(const ReportTemplate*);
const db::Table<ReportEmbeddedObject>& DescribeTable(const ReportEmbeddedObject*);
const db::Table<ReportVersion>& DescribeTable(const ReportVersion*);

// Columns in table order, documents embedded (null when empty).
Json ToJson(const IntelligenceReport& r);
Json ToJson(const ReportTemplate& t);
Json ToJson(const ReportEmbeddedObject& o);
Json ToJson(const ReportVersion& v);

// Creates or updates the four report tables.
Status AutoMigrate(const ctx::Context& c, const db::Session& db);

// ---- blocks

struct Block {
  std::string Type{};
  JSON Data{};  // raw; empty: absent
};
Json ToJson(const Block& b);
// {type, data} objects, data kept raw; absent data stays empty.
Result<std::vector<Block>> BlocksFromJson(const Json& list);
JSON BlocksJSON(const std::vector<Block>& blocks);

struct HeadingData {
  std::string Text{};
  int64_t Level = 0;
};
struct ParagraphData {
  std::string Text{};
};
struct TableData {
  std::vector<std::string> Headers{};
  std::vector<std::vector<std::string>> Rows{};
};
struct ListData {
  std::vector<std::string> Items{};
};
struct KVData {
  std::vector<std::vector<std::string>> Pairs{};
};
struct ImageData {
  std::string Base64{};
  std::string Caption{};
};
struct EmbeddedObjectData {
  uint64_t ObjectID = 0;
};

Status DecodeData(const Json& v, HeadingData& out);
Status DecodeData(const Json& v, ParagraphData& out);
Status DecodeData(const Json& v, TableData& out);
Status DecodeData(const Json& v, ListData& out);
Status DecodeData(const Json& v, KVData& out);
Status DecodeData(const Json& v, ImageData& out);
Status DecodeData(const Json& v, EmbeddedObjectData& out);

Block HeadingBlock(std::string_view text, int level);
Block ParagraphBlock(std::string_view text);
Block TableBlock(const std::vector<std::string>& headers, const std::optional<std::vector<std::vector<std::string>>>& rows);
Block ListBlock(const std::vector<std::string>& items);
Block KVBlock(const std::vector<std::vector<std::string>>& pairs);

// A heading level outside 1..3 read as 1.
int64_t HeadingLevel(int64_t level);
// Element 0 / 1 of a pair, empty when missing.
std::string PairKey(const std::vector<std::string>& pair);
std::string PairValue(const std::vector<std::string>& pair);

// ---- vocabularies

bool IsValidBlockType(std::string_view t);
bool IsValidReportType(std::string_view t);
bool IsValidStatus(std::string_view s);
bool IsValidSectionKind(std::string_view k);
// "事件报告", "实体情报报告", "分析报告", "通用简报"; empty for other types.
std::string reportTypeLabel(std::string_view t);
// The image-source pattern, matched in full.
bool MatchesImageDataURL(std::string_view src);

// ---- validation and decoding

Status validateOneBlock(std::string_view type, const JSON& data);
// 400 INVALID_REQUEST "blocks[%d]: %s" for the first failing block.
Status validateBlocks(const std::vector<Block>& blocks);
bool validImageSrc(std::string_view src);
// Empty: no blocks; not an array of blocks: "解析报告 content 失败: ...".
Result<std::vector<Block>> decodeBlocks(const JSON& stored);

template <class T>
Status decodeBlockData(const Block& b, T& out) {
  if (b.Data.Empty()) return Fail(NewError("内容块 " + text::Quote(b.Type) + " 缺少 data"));
  auto v = b.Data.Parse();
  if (!v) return Fail(v.error());
  return DecodeData(*v, out);
}

// ---- errors

inline const ierr::QErr ErrReportNotFound = ierr::detail::Predefined("BRENNIC_REPORT_NOT_FOUND", 404, "报告不存在");
inline const ierr::QErr ErrReportObjectNotFound =
    ierr::detail::Predefined("BRENNIC_REPORT_OBJECT_NOT_FOUND", 404, "嵌入对象不存在");
inline const ierr::QErr ErrReportInvalidStatus =
    ierr::detail::Predefined("BRENNIC_REPORT_INVALID_STATUS", 400, "报告状态流转非法");
inline const ierr::QErr ErrReportSectionInvalid =
    ierr::detail::Predefined("BRENNIC_REPORT_SECTION_INVALID", 422, "生成报告的节类型非法");
inline const ierr::QErr ErrReportVersionNotFound =
    ierr::detail::Predefined("BRENNIC_REPORT_VERSION_NOT_FOUND", 404, "报告版本不存在");

}  // namespace vantri::brennic::report
