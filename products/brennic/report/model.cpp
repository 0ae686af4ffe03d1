/*
 * Maps the four report records to their tables and JSON, and turns content blocks from JSON into
 * typed records and back. Client blocks go through validateBlocks, which checks type, required
 * field, full structure and image source in that order. Stored content takes the looser path:
 * decodeBlocks checks only the outer list, and each block's data is decoded later through the
 * DecodeData overload for its record. Absent data and a JSON null are kept apart throughout: the
 * first is an error when decoded, the second an empty record. The builders produce blocks in the
 * same shape that the decoders read.
 */
#include "products/brennic/report/model.h"

#include <re2/re2.h>

#include <set>

#include "platform/db/migrate.h"
#include "platform/model/json.h"
#include "platform/text/text.h"

namespace vantri::brennic::report {

namespace {

db::ColumnOptions Key() { return {.primary_key = true, .auto_increment = true, .json = "id"}; }
// For columns holding a JSON document as text. Each one also needs a line in the matching ToJson,
// which puts the document itself into the output.
db::ColumnOptions Doc(std::string json) { return {.type = "text", .json = std::move(json)}; }

// Built on first use and shared afterwards. The transparent comparator std::less<> allows a lookup
// by string_view without making a string.
const std::set<std::string, std::less<>>& blockTypes() {
  static const std::set<std::string, std::less<>> s = {"heading", "paragraph", "table",         "list",
                                                       "kv",      "image",     "embedded_object"};
  return s;
}

// The one required key of each block type and its JSON kind.
std::pair<const char*, const char*> requiredField(std::string_view type) {
  if (type == "heading" || type == "paragraph") return {"text", "string"};
  if (type == "table") return {"headers", "array"};
  if (type == "list") return {"items", "array"};
  if (type == "kv") return {"pairs", "array"};
  if (type == "image") return {"base64", "string"};
  // Meant for embedded_object alone, since validateOneBlock rejects unknown types before asking. A
  // type added to blockTypes without its own line above would be asked for an object_id.
  return {"object_id", "number"};
}

Error structError(std::string_view what) { return NewError(std::string(what)); }

// A missing or null key leaves out untouched, so the DecodeData callers reset their record first.
Status textField(const Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(structError(std::string("字段 ") + key + " 须为字符串"));
  out = it->get<std::string>();
  return {};
}

// A null list reads as empty, but a null element becomes an empty string and is not skipped. That
// holds positions: ["a", null, "b"] gives three entries, so the cells of a table row stay under
// their headers.
Status textList(const Json& v, const char* key, std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(structError(std::string("字段 ") + key + " 须为字符串数组"));
  for (const auto& e : v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return Fail(structError(std::string("字段 ") + key + " 的元素须为字符串"));
    }
  }
  return {};
}

// Unlike textRowsField, this does not clear out when the key is missing; it relies on the record
// having been reset.
Status textListField(const Json& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end()) return {};
  return textList(*it, key, out);
}

// A null row is kept as an empty row: [["a"], null] gives two rows. The first bad row ends the
// decoding with an error naming the outer key, not the row.
Status textRowsField(const Json& o, const char* key, std::vector<std::vector<std::string>>& out) {
  out.clear();
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(structError(std::string("字段 ") + key + " 须为数组"));
  for (const auto& row : *it) {
    std::vector<std::string> r;
    VT_CHECK(textList(row, key, r));
    out.push_back(std::move(r));
  }
  return {};
}

// Null passes on purpose: each decoder follows this check with its own null test and then returns
// the empty record.
Status wantObject(const Json& v) {
  if (v.is_null() || v.is_object()) return {};
  return Fail(structError("data 须为对象"));
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
Json textRows(const std::vector<std::vector<std::string>>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(r);
  return out;
}

Block makeBlock(std::string type, const Json& data) { return Block{std::move(type), ToJSON(data)}; }

}  // namespace

// The unnamed pointer is never read; its type alone selects the overload. The table is built on
// the first call and the same object is returned from then on.
const db::Table<IntelligenceReport>& DescribeTable(const IntelligenceReport*) {
  using T = IntelligenceReport;
  // The defaults are written as SQL text, so strings carry their own quotes ('draft') and numbers
  // do not. They repeat the member defaults of the struct, and a change to one side needs the same
  // change on the other.
  static const auto t =
      db::Table<T>("intelligence_reports")
          .Column("id", &T::ID, Key())
          .Column("title", &T::Title, {.size = 256, .not_null = true, .json = "title"})
          .Column("description", &T::Description, {.type = "text", .json = "description"})
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'draft'", .indexed = true, .json = "status"})
          .Column("report_type", &T::ReportType,
                  {.size = 16, .not_null = true, .default_value = "'general'", .indexed = true, .json = "report_type"})
          .Column("summary", &T::Summary, {.type = "text", .json = "summary"})
          .Column("content", &T::Content, Doc("content"))
          .Column("sections", &T::Sections, Doc("sections"))
          .Column("version", &T::Version, {.not_null = true, .default_value = "0", .json = "version"})
          .Column("template_id", &T::TemplateID, {.size = 64, .indexed = true, .json = "template_id"})
          .Column("author", &T::Author, {.size = 64, .json = "author"})
          .Column("entity_id", &T::EntityID, {.size = 255, .indexed = true, .json = "entity_id"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

const db::Table<ReportTemplate>& DescribeTable(const ReportTemplate*) {
  using T = ReportTemplate;
  // The unique type column allows a single template per type, built-in or not.
  static const auto t =
      db::Table<T>("brennic_report_templates")
          .Column("id", &T::ID, Key())
          .Column("name", &T::Name, {.size = 128, .not_null = true, .json = "name"})
          .Column("type", &T::Type, {.size = 32, .not_null = true, .unique = true, .json = "type"})
          .Column("description", &T::Description, {.type = "text", .json = "description"})
          .Column("content", &T::Content, Doc("content"))
          .Column("built_in", &T::BuiltIn, {.not_null = true, .default_value = "false", .json = "built_in"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

const db::Table<ReportEmbeddedObject>& DescribeTable(const ReportEmbeddedObject*) {
  using T = ReportEmbeddedObject;
  static const auto t =
      db::Table<T>("brennic_report_embedded_objects")
          .Column("id", &T::ID, Key())
          .Column("report_id", &T::ReportID, {.not_null = true, .indexed = true, .json = "report_id"})
          .Column("object_type", &T::ObjectType, {.size = 16, .not_null = true, .indexed = true, .json = "object_type"})
          .Column("title", &T::Title, {.size = 256, .json = "title"})
          .Column("query_params", &T::QueryParams, Doc("query_params"))
          .Column("data_snapshot", &T::DataSnapshot, Doc("data_snapshot"))
          .Column("thumbnail_base64", &T::ThumbnailBase64, {.type = "text", .json = "thumbnail_base64", .omit_empty = true})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

const db::Table<ReportVersion>& DescribeTable(const ReportVersion*) {
  using T = ReportVersion;
  // The last argument makes the two-column index unique: report 7 can have one row for version 3,
  // while report 8 may still have its own version 3. This table has no updated_at column, unlike
  // the other three.
  static const auto t =
      db::Table<T>("brennic_report_versions")
          .Column("id", &T::ID, Key())
          .Column("report_id", &T::ReportID, {.not_null = true, .indexed = true, .json = "report_id"})
          .Column("version", &T::Version, {.not_null = true, .indexed = true, .json = "version"})
          .Column("content", &T::Content, Doc("content"))
          .Column("created_by", &T::CreatedBy, {.size = 64, .json = "created_by"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Index("uq_brennic_report_versions_report_version", {"report_id", "version"}, true);
  return t;
}

// The columns are written first, then the document keys are assigned over them. The key strings
// must equal the json names given in DescribeTable, or the output would carry an extra key beside
// the column's own.
Json ToJson(const IntelligenceReport& r) {
  Json out = model::ColumnsToJson(r);
  out["content"] = r.Content.Document();
  out["sections"] = r.Sections.Document();
  return out;
}

Json ToJson(const ReportTemplate& t) {
  Json out = model::ColumnsToJson(t);
  out["content"] = t.Content.Document();
  return out;
}

Json ToJson(const ReportEmbeddedObject& o) {
  Json out = model::ColumnsToJson(o);
  out["query_params"] = o.QueryParams.Document();
  out["data_snapshot"] = o.DataSnapshot.Document();
  return out;
}

Json ToJson(const ReportVersion& v) {
  Json out = model::ColumnsToJson(v);
  out["content"] = v.Content.Document();
  return out;
}

// The tables are migrated one after another; the first failure is returned and the later ones are
// not tried.
Status AutoMigrate(const ctx::Context& c, const db::Session& db) {
  VT_CHECK(db::Migrate<IntelligenceReport>(c, db));
  VT_CHECK(db::Migrate<ReportTemplate>(c, db));
  VT_CHECK(db::Migrate<ReportEmbeddedObject>(c, db));
  return db::Migrate<ReportVersion>(c, db);
}

// ---- blocks

Json ToJson(const Block& b) { return Json{{"type", b.Type}, {"data", b.Data.Document()}}; }

// Checks only the outer shape: a list of objects whose type, if given, is a string. Unknown types
// and malformed data pass here and are caught by validateBlocks or when a block is rendered. A
// null list counts as no blocks.
Result<std::vector<Block>> BlocksFromJson(const Json& list) {
  std::vector<Block> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return Fail(NewError("content 须为数组"));
  for (const auto& e : list) {
    if (!e.is_object()) return Fail(NewError("内容块须为对象"));
    Block b;
    if (auto t = e.find("type"); t != e.end() && !t->is_null()) {
      if (!t->is_string()) return Fail(NewError("内容块 type 须为字符串"));
      b.Type = t->get<std::string>();
    }
    // A present null is stored as the text null, which is not empty, while a missing key leaves
    // Data empty. decodeBlockData depends on this difference.
    if (auto d = e.find("data"); d != e.end()) b.Data = JSON(json::Write(*d));
    out.push_back(std::move(b));
  }
  return out;
}

JSON BlocksJSON(const std::vector<Block>& blocks) {
  Json arr = Json::array();
  // Absent data is written as "data":null. Read back, it is a present null, so the difference
  // between the two is lost once a list has been stored.
  for (const auto& b : blocks) arr.push_back(ToJson(b));
  return ToJSON(arr);
}

Status DecodeData(const Json& v, HeadingData& out) {
  VT_CHECK(wantObject(v));
  // The reset follows the shape check: a value that is not an object leaves the caller's record as
  // it was, whereas a bad field further on leaves it reset or partly filled.
  out = {};
  if (v.is_null()) return {};
  VT_CHECK(textField(v, "text", out.Text));
  if (auto it = v.find("level"); it != v.end() && !it->is_null()) {
    // Whole numbers outside 1..3 are accepted and kept as they are; HeadingLevel corrects them
    // when the heading is drawn. A fraction such as 1.5 is an error.
    if (!it->is_number_integer() && !it->is_number_unsigned()) return Fail(structError("字段 level 须为整数"));
    out.Level = it->get<int64_t>();
  }
  return {};
}

Status DecodeData(const Json& v, ParagraphData& out) {
  VT_CHECK(wantObject(v));
  out = {};
  if (v.is_null()) return {};
  return textField(v, "text", out.Text);
}

// Row lengths are not compared with the headers, so uneven tables decode; tableToHTML copes with
// the difference.
Status DecodeData(const Json& v, TableData& out) {
  VT_CHECK(wantObject(v));
  out = {};
  if (v.is_null()) return {};
  VT_CHECK(textListField(v, "headers", out.Headers));
  return textRowsField(v, "rows", out.Rows);
}

Status DecodeData(const Json& v, ListData& out) {
  VT_CHECK(wantObject(v));
  out = {};
  if (v.is_null()) return {};
  return textListField(v, "items", out.Items);
}

// Pairs are read as plain rows of any length. PairKey and PairValue supply empty strings for what
// is missing.
Status DecodeData(const Json& v, KVData& out) {
  VT_CHECK(wantObject(v));
  out = {};
  if (v.is_null()) return {};
  return textRowsField(v, "pairs", out.Pairs);
}

Status DecodeData(const Json& v, ImageData& out) {
  VT_CHECK(wantObject(v));
  out = {};
  if (v.is_null()) return {};
  VT_CHECK(textField(v, "base64", out.Base64));
  return textField(v, "caption", out.Caption);
}

Status DecodeData(const Json& v, EmbeddedObjectData& out) {
  VT_CHECK(wantObject(v));
  out = {};
  if (v.is_null()) return {};
  if (auto it = v.find("object_id"); it != v.end() && !it->is_null()) {
    // The unsigned test comes first so that an id above the int64 maximum is not read through the
    // signed type, where it would turn negative. The second half admits signed values from 0 up;
    // -1 and 1.5 fail both. A missing id stays 0.
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0)) {
      out.ObjectID = it->get<uint64_t>();
    } else {
      return Fail(structError("字段 object_id 须为非负整数"));
    }
  }
  return {};
}

Block HeadingBlock(std::string_view text, int level) {
  // Out-of-range levels become 1, not the nearest limit: 4 gives 1, not 3. Built blocks thus store
  // a corrected level, while client blocks keep the number they came with.
  if (level < 1 || level > 3) level = 1;
  return makeBlock("heading", Json{{"text", std::string(text)}, {"level", level}});
}
Block ParagraphBlock(std::string_view text) { return makeBlock("paragraph", Json{{"text", std::string(text)}}); }
Block TableBlock(const std::vector<std::string>& headers,
                 const std::optional<std::vector<std::vector<std::string>>>& rows) {
  // No rows given is written as null and an empty list as []. Both decode to a table without rows.
  return makeBlock("table", Json{{"headers", headers}, {"rows", rows ? textRows(*rows) : Json(nullptr)}});
}
Block ListBlock(const std::vector<std::string>& items) { return makeBlock("list", Json{{"items", items}}); }
Block KVBlock(const std::vector<std::vector<std::string>>& pairs) {
  return makeBlock("kv", Json{{"pairs", textRows(pairs)}});
}

int64_t HeadingLevel(int64_t level) { return level < 1 || level > 3 ? 1 : level; }
std::string PairKey(const std::vector<std::string>& pair) { return pair.empty() ? std::string() : pair[0]; }
std::string PairValue(const std::vector<std::string>& pair) { return pair.size() < 2 ? std::string() : pair[1]; }

// ---- vocabularies

bool IsValidBlockType(std::string_view t) { return blockTypes().contains(t); }
// These four words are repeated in reportTypeLabel. A type added here but not there would be shown
// with an empty label on the report page.
bool IsValidReportType(std::string_view t) {
  return t == "incident" || t == "entity" || t == "analysis" || t == "general";
}
bool IsValidStatus(std::string_view s) { return s == "draft" || s == "published" || s == "archived"; }
// Section kinds share the vocabulary of report types, so extending one extends the other.
bool IsValidSectionKind(std::string_view k) { return IsValidReportType(k); }

std::string reportTypeLabel(std::string_view t) {
  if (t == "incident") return "事件报告";
  if (t == "entity") return "实体情报报告";
  if (t == "analysis") return "分析报告";
  if (t == "general") return "通用简报";
  return "";
}

bool MatchesImageDataURL(std::string_view src) {
  // blockToHTML writes a matching source into an attribute without escaping, so the character
  // class must never admit quotes, angle brackets or ampersands. White space is allowed for
  // line-wrapped base64, and at least one character must follow the comma. The match covers
  // characters only; it does not prove that the data decodes to a picture.
  static const RE2 re(R"(^data:image/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/=\s]+$)");
  return RE2::FullMatch(src, re);
}

// ---- validation and decoding

bool validImageSrc(std::string_view src) {
  static const RE2 raw(R"(^[A-Za-z0-9+/=\s]+$)");
  // Trimming serves the check alone; the block keeps its text unchanged.
  auto s = text::TrimSpace(src);
  // Blank passes because an image block may exist without picture data.
  if (s.empty()) return true;
  if (MatchesImageDataURL(s)) return true;
  // The bare form has no colon in its character class, so web addresses are refused. image/svg+xml
  // data URLs fail the first pattern and are refused here too.
  return !s.starts_with("data:") && RE2::FullMatch(s, raw);
}

namespace {

// Decodes into a record that is thrown away; only the error matters. This applies the exporters'
// own decoding rules to client input, so the two cannot drift apart.
template <class T>
Status tryDecodeBlockData(std::string_view type, const Json& data) {
  T rec;
  if (auto st = DecodeData(data, rec); !st)
    return Fail(NewError("内容块 " + text::Quote(type) + " data 结构非法: " + ErrorText(st.error())));
  return {};
}

Status tryDecodeAny(std::string_view type, const Json& data) {
  if (type == "heading") return tryDecodeBlockData<HeadingData>(type, data);
  if (type == "paragraph") return tryDecodeBlockData<ParagraphData>(type, data);
  if (type == "table") return tryDecodeBlockData<TableData>(type, data);
  if (type == "list") return tryDecodeBlockData<ListData>(type, data);
  if (type == "kv") return tryDecodeBlockData<KVData>(type, data);
  if (type == "image") return tryDecodeBlockData<ImageData>(type, data);
  return tryDecodeBlockData<EmbeddedObjectData>(type, data);
}

}  // namespace

// The order decides which message a client gets, and later steps lean on earlier ones:
// requiredField needs a known type, and the image check needs a string already confirmed.
Status validateOneBlock(std::string_view type, const JSON& data) {
  const std::string q = text::Quote(type);
  if (!IsValidBlockType(type))
    return Fail(NewError("未知内容块类型 " + q + "（合法值：heading/paragraph/table/list/kv/embedded_object/image）"));
  if (data.Empty()) return Fail(NewError("内容块 " + q + " 缺少 data"));
  auto parsed = data.Parse();
  if (!parsed) return Fail(NewError("内容块 " + q + " data 须为 JSON 对象: " + ErrorText(parsed.error())));
  // Null is let through so that it is reported below as a missing required field and not as a
  // wrong data type.
  if (!parsed->is_object() && !parsed->is_null())
    return Fail(NewError("内容块 " + q + " data 须为 JSON 对象: 值不是对象"));
  auto [key, kind] = requiredField(type);
  const std::string k(key);
  // This must precede the lookup below, since operator[] on a JSON object that can be modified
  // would insert a null for a missing key.
  if (parsed->is_null() || !parsed->contains(k))
    return Fail(NewError("内容块 " + q + " 缺少必填字段 data." + k + "（" + kind + "）"));
  const Json& v = (*parsed)[k];
  const std::string_view want(kind);
  // Only the outer kind is tested: 1.5 passes as a number and [1] as an array. The full decode
  // below then rejects 1.5 as an object_id and [1] as headers.
  bool ok = want == "array" ? v.is_array() : want == "number" ? v.is_number() : v.is_string();
  if (!ok) {
    const char* msg = want == "array" ? " 须为数组" : want == "number" ? " 须为数字" : " 须为字符串";
    return Fail(NewError("内容块 " + q + " 字段 data." + k + msg));
  }
  VT_CHECK(tryDecodeAny(type, *parsed));
  if (type == "image" && !validImageSrc(v.get<std::string>()))
    return Fail(NewError("内容块 " + q +
                         " 的 data.base64 仅允许 data:image/(png|jpeg|gif|webp);base64 形态的 data URL 或纯 base64 字符串"));
  return {};
}

Status validateBlocks(const std::vector<Block>& blocks) {
  // Positions count from 0, so a fault in the second block is reported as blocks[1]. An empty list
  // passes.
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (auto st = validateOneBlock(blocks[i].Type, blocks[i].Data); !st)
      return Fail(ierr::New(ierr::ErrInvalidRequest,
                            "blocks[" + std::to_string(i) + "]: " + ErrorText(st.error())));
  }
  return {};
}

// Stored content is not validated again. A block of unknown type comes back from here without
// error and fails only when it is rendered.
Result<std::vector<Block>> decodeBlocks(const JSON& stored) {
  // Handled before parsing, because empty text is not valid JSON and a report without content must
  // still export.
  if (stored.Empty()) return std::vector<Block>{};
  auto v = stored.Parse();
  if (!v) return Fail(WrapText("解析报告 content 失败: " + ErrorText(v.error()), v.error()));
  auto blocks = BlocksFromJson(*v);
  if (!blocks) return Fail(WrapText("解析报告 content 失败: " + ErrorText(blocks.error()), blocks.error()));
  return blocks;
}

}  // namespace vantri::brennic::report
