/*
 * Decodes report requests from JSON and keeps reports, their versions and the templates in the
 * database. The decoders check the shape of a body, while the service methods check its values and
 * then write. Edits that touch content lock the report row inside a transaction, change the row as
 * it then stands and append a version, so the row's content and its newest version go together.
 * Status moves take another path: a conditional update that is retried when a concurrent move
 * wins. Access by caller is not enforced by these methods; MayOpenReport is the rule for callers
 * to apply.
 */
#include "products/brennic/report/service.h"

#include "platform/db/crud.h"
#include "platform/text/text.h"
#include "products/brennic/envelope/envelope.h"

namespace vantri::brennic::report {

namespace {

// For a body of the wrong shape, such as an array where an object belongs; `validation` is for a
// well-formed request with an unacceptable value.
Error invalidBody(std::string_view msg) { return ierr::New(ierr::ErrInvalidRequest, "invalid JSON body: " + std::string(msg)); }
Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }

// A text member; absent or null: empty.
Result<std::string> str(const Json& body, const char* key) {
  std::optional<std::string> v;
  VT_CHECK(envelope::readText(body, key, v));
  return v.value_or("");
}

// Keeps the unset state that `str` flattens to "", so that UpdateReport can tell an entity_id that
// was left out from one that was sent.
Result<std::optional<std::string>> optStr(const Json& body, const char* key) {
  std::optional<std::string> v;
  VT_CHECK(envelope::readText(body, key, v));
  return v;
}

Result<std::optional<std::vector<Block>>> optBlocks(const Json& body) {
  auto it = body.find("content");
  // Unset means "no content given": UpdateReport then leaves the content alone and writes no
  // version. A list without blocks is still a value and replaces what is stored.
  if (it == body.end() || it->is_null()) return std::optional<std::vector<Block>>();
  auto b = BlocksFromJson(*it);
  if (!b) return Fail(invalidBody(ErrorText(b.error())));
  return std::optional<std::vector<Block>>(std::move(*b));
}

Status wantBody(const Json& body) { return envelope::wantObject(body, "request"); }

// Null gives an empty list, and the first bad section fails the whole list.
Result<std::vector<Section>> sectionsOf(const Json& v) {
  std::vector<Section> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(invalidBody("field sections must be an array"));
  for (const auto& e : v) {
    VT_TRY(auto s, SectionFromJson(e));
    out.push_back(std::move(s));
  }
  return out;
}

Error typeError(std::string_view t) {
  return validation("不支持的 report_type " + text::Quote(t) + "（合法值：incident/entity/analysis/general）");
}

// Type is the key of a preset: SeedTemplates looks it up to see whether the preset is there, and
// CreateFromTemplate matches it against template_id. Blocks is a function, so the content is built
// when a preset is seeded and not at program start.
struct PresetTemplate {
  const char* Type;
  const char* Name;
  const char* Description;
  std::vector<Block> (*Blocks)();
};

// The bracketed texts are prompts for the author to replace. The blocks are stored as JSON and
// decoded again for each report made from the template, so they must be ones decodeBlocks accepts.
std::vector<Block> caseBrief() {
  return {HeadingBlock("一、案件概述", 2),          ParagraphBlock("（请填写案件来源、调查范围与调查周期）"),
          HeadingBlock("二、关联关系分析", 2),      ParagraphBlock("（请插入关系图快照，并描述关键人物与关键组织）"),
          HeadingBlock("三、资金/行为流向分析", 2), ParagraphBlock("（请插入资金流向图快照，并描述资金链路）"),
          HeadingBlock("四、时间线分析", 2),        ParagraphBlock("（请插入事件时间轴快照，并梳理关键节点）"),
          HeadingBlock("五、证据汇总", 2),          TableBlock({"证据类型", "来源", "说明"}, {{{"", "", ""}}}),
          HeadingBlock("六、结论与建议", 2),        ParagraphBlock("（请填写研判结论与处置建议）")};
}

std::vector<Block> intelBrief() {
  return {HeadingBlock("一、分析摘要", 2),     ParagraphBlock("（请填写分析摘要）"),
          HeadingBlock("二、目标概况", 2),     KVBlock({{"目标名称", ""}, {"目标类型", ""}, {"关注级别", ""}}),
          HeadingBlock("三、关联网络", 2),     ParagraphBlock("（请插入图分析快照）"),
          HeadingBlock("四、地理分布", 2),     ParagraphBlock("（请插入地图快照）"),
          HeadingBlock("五、发展趋势", 2),     ParagraphBlock("（请插入时间轴快照）"),
          HeadingBlock("六、风险评估", 2),     ParagraphBlock("（请填写风险等级与评估依据）"),
          HeadingBlock("七、建议应对策略", 2), ListBlock({"（建议一）", "（建议二）", "（建议三）"})};
}

std::vector<Block> situationOverview() {
  return {HeadingBlock("一、总体态势", 2),   ParagraphBlock("（请填写总体态势描述）"),
          HeadingBlock("二、地理分布", 2),   ParagraphBlock("（请插入地图快照）"),
          HeadingBlock("三、时间趋势", 2),   ParagraphBlock("（请插入时间轴快照）"),
          HeadingBlock("四、重点实体", 2),   TableBlock({"实体", "类型", "重要度"}, {{{"", "", ""}}}),
          HeadingBlock("五、风险预警", 2),   ListBlock({"（预警一）", "（预警二）"}),
          HeadingBlock("六、下一步工作", 2), ParagraphBlock("（请填写下一步工作安排）")};
}

// An entry added here reaches the database with the next SeedTemplates. Editing an existing one
// does not change a row already seeded, because its type is then found and skipped.
const PresetTemplate kPresets[] = {
    {"case_brief", "案件调查报告", "适用于反欺诈调查、内部审计、执法案件：人物/事件/证据/时间线/结论", caseBrief},
    {"intel_brief", "情报分析简报", "适用于商业情报、竞争分析：概述/主体/关系图谱/风险/建议", intelBrief},
    {"situation_overview", "态势总览报告", "适用于定期态势汇报、项目总览：地理分布/时间趋势/重点实体/预警",
     situationOverview},
};

}  // namespace

// Outside the unnamed namespace because the routes use it too: a report closed to the caller must
// give the very error that mustReport gives for a missing one.
Error notFoundReportErr(uint64_t id) {
  return ierr::New(ErrReportNotFound, "报告 " + std::to_string(id) + " 不存在");
}


// ---- requests

Json ToJson(const Section& s) {
  // The kind is written even when empty; the other members are left out when empty or unset.
  // SectionFromJson reads an absent text as empty, so a section survives the round trip.
  Json o{{"kind", s.Kind}};
  if (!s.EntityType.empty()) o["entity_type"] = s.EntityType;
  if (!s.EntityID.empty()) o["entity_id"] = s.EntityID;
  if (!s.Metric.empty()) o["metric"] = s.Metric;
  if (s.StartTime) o["start_time"] = text::FormatRFC3339(*s.StartTime);
  if (s.EndTime) o["end_time"] = text::FormatRFC3339(*s.EndTime);
  return o;
}

Result<Section> SectionFromJson(const Json& v) {
  if (!v.is_object()) return Fail(invalidBody("a section must be an object"));
  Section s;
  VT_TRY(s.Kind, str(v, "kind"));
  VT_TRY(s.EntityType, str(v, "entity_type"));
  VT_TRY(s.EntityID, str(v, "entity_id"));
  VT_TRY(s.Metric, str(v, "metric"));
  // One loop for both times: each key is paired with the address of the member it fills. An unset
  // text leaves the member unset, and one that is not RFC 3339 fails the section with the key in
  // the message.
  for (auto [key, out] : {std::pair{"start_time", &s.StartTime}, std::pair{"end_time", &s.EndTime}}) {
    VT_TRY(auto t, optStr(v, key));
    if (!t) continue;
    auto parsed = text::ParseRFC3339(*t);
    if (!parsed) return Fail(invalidBody(std::string("field ") + key + " must be an RFC 3339 time"));
    *out = *parsed;
  }
  return s;
}

Result<CreateReportRequest> CreateReportRequestFromJson(const Json& body) {
  // Only the shape is checked in this function. The title, type and status rules belong to
  // CreateReport, so requests built in code, as the generate route does, meet them too.
  VT_CHECK(wantBody(body));
  CreateReportRequest r;
  VT_TRY(r.Title, str(body, "title"));
  VT_TRY(r.Description, str(body, "description"));
  VT_TRY(r.ReportType, str(body, "report_type"));
  VT_TRY(r.Summary, str(body, "summary"));
  VT_TRY(r.Content, optBlocks(body));
  // Absent and null leave Sections unset, and CreateReport then stores none; an empty array is a
  // value and is stored as one.
  if (auto it = body.find("sections"); it != body.end() && !it->is_null()) {
    VT_TRY(auto s, sectionsOf(*it));
    r.Sections = std::move(s);
  }
  VT_TRY(r.Author, str(body, "author"));
  VT_TRY(r.EntityID, optStr(body, "entity_id"));
  VT_TRY(r.Status, str(body, "status"));
  return r;
}

Result<UpdateReportRequest> UpdateReportRequestFromJson(const Json& body) {
  // There is no status member here: after creation the status moves through PublishReport and
  // ArchiveReport. A description or summary left out decodes to "" and so clears the stored text,
  // unlike content, report_type and entity_id, which are then kept.
  VT_CHECK(wantBody(body));
  UpdateReportRequest r;
  VT_TRY(r.Title, str(body, "title"));
  VT_TRY(r.Description, str(body, "description"));
  VT_TRY(r.ReportType, str(body, "report_type"));
  VT_TRY(r.Summary, str(body, "summary"));
  VT_TRY(r.Content, optBlocks(body));
  VT_TRY(r.Author, str(body, "author"));
  VT_TRY(r.EntityID, optStr(body, "entity_id"));
  VT_TRY(r.UpdatedBy, str(body, "updated_by"));
  return r;
}

Result<FromTemplateRequest> FromTemplateRequestFromJson(const Json& body) {
  VT_CHECK(wantBody(body));
  FromTemplateRequest r;
  VT_TRY(r.TemplateID, str(body, "template_id"));
  VT_TRY(r.Title, str(body, "title"));
  VT_TRY(r.EntityID, optStr(body, "entity_id"));
  VT_TRY(r.Author, str(body, "author"));
  return r;
}

Result<AddObjectRequest> AddObjectRequestFromJson(const Json& body) {
  VT_CHECK(wantBody(body));
  AddObjectRequest r;
  VT_TRY(r.ObjectType, str(body, "object_type"));
  VT_TRY(r.Title, str(body, "title"));
  if (auto it = body.find("query_params"); it != body.end() && !it->is_null()) {
    // A present value must be an object; absent or null leaves the member at its default.
    if (!it->is_object()) return Fail(invalidBody("field query_params must be an object"));
    r.QueryParams = *it;
  }
  return r;
}

Result<GenerateRequest> GenerateRequestFromJson(const Json& body) {
  VT_CHECK(wantBody(body));
  GenerateRequest r;
  VT_TRY(r.Title, str(body, "title"));
  VT_TRY(r.ReportType, str(body, "report_type"));
  // Null needs no test here, since sectionsOf turns it into an empty list.
  if (auto it = body.find("sections"); it != body.end()) {
    VT_TRY(r.Sections, sectionsOf(*it));
  }
  return r;
}

// ---- the service

ReportService::ReportService(db::Database db, std::shared_ptr<EntityReader> entities,
                             std::shared_ptr<EventReader> events, std::shared_ptr<HitReader> hits)
    : db_(std::move(db)), entities_(std::move(entities)), events_(std::move(events)), hits_(std::move(hits)) {}

std::shared_ptr<ReportService> NewReportService(db::Database db, std::shared_ptr<EntityReader> entities,
                                                std::shared_ptr<EventReader> events,
                                                std::shared_ptr<HitReader> hits) {
  return std::make_shared<ReportService>(std::move(db), std::move(entities), std::move(events), std::move(hits));
}

// A missing row is an empty optional and a failed query an error; mustReport turns the first into
// the not-found error.
Result<std::optional<IntelligenceReport>> ReportService::getReport(const ctx::Context& c, uint64_t id) {
  return db::First<IntelligenceReport>(c, db_, "id = ?", {id});
}

Result<IntelligenceReport> ReportService::mustReport(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto r, getReport(c, id));
  if (!r) return Fail(notFoundReportErr(id));
  return std::move(*r);
}

Result<IntelligenceReport> ReportService::GetReport(const ctx::Context& c, uint64_t id) { return mustReport(c, id); }

Result<std::vector<IntelligenceReport>> ReportService::ListReports(const ctx::Context& c) {
  // Higher ids first. No owner condition is applied, so a caller serving users must filter the
  // result, as the list route does.
  return db::Find<IntelligenceReport>(c, db_, "", {}, {.order_by = "id DESC"});
}

Result<uint64_t> ReportService::CreateReport(const ctx::Context& c, const CreateReportRequest& req) {
  // The trimmed title is what gets stored, and a title of blanks alone counts as empty.
  std::string title(text::TrimUnicodeSpace(req.Title));
  if (title.empty()) return Fail(validation("报告 title 不能为空"));
  std::string type = req.ReportType.empty() ? "general" : req.ReportType;
  if (!IsValidReportType(type)) return Fail(typeError(type));
  // A valid status is taken as given, so a report can be created as published or archived without
  // passing the rules of moveStatus. No version row is written here; the numbering starts with the
  // first writeVersion.
  std::string status = req.Status.empty() ? "draft" : req.Status;
  if (!IsValidStatus(status))
    return Fail(validation("不支持的 status " + text::Quote(status) + "（合法值：draft/published/archived）"));
  IntelligenceReport r{.Title = title,
                       .Description = req.Description,
                       .Status = status,
                       .ReportType = type,
                       .Summary = req.Summary,
                       .Author = req.Author,
                       .EntityID = req.EntityID};
  if (req.Content) {
    // Checked before the insert, so that blocks which fail validation do not reach the table.
    VT_CHECK(validateBlocks(*req.Content));
    r.Content = BlocksJSON(*req.Content);
  }
  if (req.Sections) {
    Json arr = Json::array();
    for (const auto& s : *req.Sections) arr.push_back(ToJson(s));
    r.Sections = ToJSON(arr);
  }
  VT_CHECK(db::Insert(c, db_, r));
  // Read after Insert, which fills in the new row's id.
  return r.ID;
}

namespace {

// Inside a transaction: the report row, its lock taken first so that what
// follows reads what the writer before us committed.
Result<std::optional<IntelligenceReport>> lockedReport(const ctx::Context& c, db::Tx& tx, uint64_t id) {
  VT_TRY(auto locked, tx.Exec(c, "UPDATE intelligence_reports SET updated_at = ? WHERE id = ?",
                              {db::detail::NowForWrite(), id}));
  if (locked.rows_affected != 1) return Fail(notFoundReportErr(id));
  VT_TRY(auto row, db::First<IntelligenceReport>(c, tx, "id = ?", {id}));
  if (!row) return Fail(notFoundReportErr(id));
  // The row is set whenever this succeeds, so callers dereference it without a test of their own.
  return row;
}

// Inside a transaction: the next version of the report row `r` (already
// holding the content to keep), written with the row's counter.
Status writeVersion(const ctx::Context& c, db::Tx& tx, IntelligenceReport& r, const std::string& user) {
  VT_TRY(auto newest, db::First<ReportVersion>(c, tx, "report_id = ?", {r.ID}, {.order_by = "version DESC"}));
  // Takes the higher of the row's counter and the newest stored version. A counter of 3 with a
  // newest version of 5 gives 6; a report without versions and with counter 0 gives 1. The row
  // lock of lockedReport must be held, or two writers could arrive at the same number.
  int64_t next = std::max<int64_t>(r.Version, newest ? newest->Version : 0) + 1;
  ReportVersion v{.ReportID = r.ID, .Version = next, .Content = r.Content,
                  .CreatedBy = user.empty() ? std::string("system") : user};
  VT_CHECK(db::Insert(c, tx, v));
  r.Version = next;
  // Content and counter go into the row in the same transaction as the version, so the highest
  // version holds what the report now shows.
  VT_TRY(auto res, tx.Exec(c, "UPDATE intelligence_reports SET content = ?, version = ?, updated_at = ? WHERE id = ?",
                           {r.Content.String(), r.Version, db::detail::NowForWrite(), r.ID}));
  if (res.rows_affected != 1) return Fail(notFoundReportErr(r.ID));
  return {};
}

// The edited columns only, so that a concurrent status move or content
// version is kept (a whole-row write would put back what it read).
Status writeFields(const ctx::Context& c, const db::Session& s, const IntelligenceReport& r) {
  VT_TRY(auto res, s.Exec(c,
                          "UPDATE intelligence_reports SET title = ?, description = ?, report_type = ?, summary = ?, "
                          "author = ?, entity_id = ?, updated_at = ? WHERE id = ?",
                          {r.Title, r.Description, r.ReportType, r.Summary, r.Author, r.EntityID,
                           db::detail::NowForWrite(), r.ID}));
  if (res.rows_affected != 1) return Fail(notFoundReportErr(r.ID));
  return {};
}

// A status move conditional on the status read; a lost race reads the row
// again and applies the same rules to what it then holds.
Status moveStatus(const ctx::Context& c, const db::Session& s, uint64_t id, const std::string& to,
                  const std::function<Status(const IntelligenceReport&)>& allowed) {
  // Of two callers publishing the same draft, both may read "draft". The first update matches; the
  // second finds no row with that status, reads "published" on its next round and succeeds without
  // writing. After five lost rounds the caller gets an error asking to try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    VT_TRY(auto r, db::First<IntelligenceReport>(c, s, "id = ?", {id}));
    if (!r) return Fail(notFoundReportErr(id));
    // The rule is tested before the equality check and again on each round, because the row may by
    // then hold a status from which the move is not allowed.
    VT_CHECK(allowed(*r));
    if (r->Status == to) return {};
    VT_TRY(auto res, s.Exec(c, "UPDATE intelligence_reports SET status = ?, updated_at = ? WHERE id = ? AND status = ?",
                            {to, db::detail::NowForWrite(), id, r->Status}));
    if (res.rows_affected == 1) return {};
  }
  return Fail(ierr::New(ErrReportInvalidStatus, "报告状态并发变更，请重试"));
}

}  // namespace

Status ReportService::UpdateReport(const ctx::Context& c, uint64_t id, const UpdateReportRequest& req) {
  // Comes before the value checks, so a missing report answers as not found even when the request
  // is invalid too.
  VT_CHECK(mustReport(c, id));
  std::string title(text::TrimUnicodeSpace(req.Title));
  if (title.empty()) return Fail(validation("报告 title 不能为空"));
  if (!req.ReportType.empty() && !IsValidReportType(req.ReportType)) return Fail(typeError(req.ReportType));
  if (req.Content) VT_CHECK(validateBlocks(*req.Content));
  // Run inside the transaction on the freshly locked row, once per attempt. It must therefore
  // build on the row it is given and not on one read earlier, or a retry would bring back old
  // values.
  auto apply = [&](IntelligenceReport& row) {
    if (!req.ReportType.empty()) row.ReportType = req.ReportType;
    row.Title = title;
    row.Description = req.Description;
    row.Summary = req.Summary;
    row.Author = req.Author;
    if (req.Content) row.Content = BlocksJSON(*req.Content);
    if (req.EntityID) row.EntityID = req.EntityID;
  };
  // The fields a request leaves out (type, entity) are those of the row as
  // held here, and the row and its version are written together; a lost
  // race on the unique version index is tried again on the row as it then
  // stands.
  Status last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    last = db_.Transaction(c, [&](db::Tx& tx) -> Status {
      VT_TRY(auto row, lockedReport(c, tx, id));
      apply(*row);
      // writeFields leaves content and version out; with new content, writeVersion stores those
      // two next. An edit without content ends here and adds no version.
      VT_CHECK(writeFields(c, tx, *row));
      if (!req.Content) return {};
      return writeVersion(c, tx, *row, req.UpdatedBy);
    });
    // Success ends the loop, and so does an error that AsQuendel recognises, such as the not-found
    // error, which a retry would not cure. Other failures are tried up to five times and the last
    // one is returned.
    if (last || ierr::AsQuendel(last.error())) return last;
  }
  return last;
}

Status ReportService::DeleteReport(const ctx::Context& c, uint64_t id) {
  // Looked up first, so that a missing report is told as not found.
  VT_CHECK(mustReport(c, id));
  VT_CHECK(db::Delete<IntelligenceReport>(c, db_, "id = ?", {id}));
  return {};
}

Status ReportService::PublishReport(const ctx::Context& c, uint64_t id) {
  return moveStatus(c, db_, id, "published", [](const IntelligenceReport& r) -> Status {
    // Drafts may be published, an archived report may not come back this way, and publishing twice
    // succeeds without a write.
    if (r.Status == "archived")
      return Fail(ierr::New(ErrReportInvalidStatus, "已归档报告不可发布（仅 draft/published 可发布）"));
    return {};
  });
}

Status ReportService::ArchiveReport(const ctx::Context& c, uint64_t id) {
  return moveStatus(c, db_, id, "archived", [](const IntelligenceReport& r) -> Status {
    // The way into the archive leads through publication: a draft is refused, a published report
    // moves, and an archived one stays as it is.
    if (r.Status == "draft") return Fail(ierr::New(ErrReportInvalidStatus, "草稿报告不可直接归档（需先发布再归档）"));
    return {};
  });
}

Result<std::vector<ReportTemplate>> ReportService::ListTemplates(const ctx::Context& c) {
  return db::Find<ReportTemplate>(c, db_, "", {}, {.order_by = "id"});
}

Result<uint64_t> ReportService::CreateFromTemplate(const ctx::Context& c, const FromTemplateRequest& req) {
  if (text::TrimUnicodeSpace(req.TemplateID).empty()) return Fail(validation("template_id 不能为空"));
  std::string title(text::TrimUnicodeSpace(req.Title));
  if (title.empty()) return Fail(validation("报告 title 不能为空"));
  // template_id is matched against the template's type, for instance "case_brief", not against its
  // row id.
  VT_TRY(auto t, db::First<ReportTemplate>(c, db_, "type = ?", {req.TemplateID}));
  // Exactly equal: MySQL's collations ignore trailing blanks in "=".
  if (t && t->Type != req.TemplateID) t.reset();
  if (!t) return Fail(validation("模板 " + text::Quote(req.TemplateID) + " 不存在"));
  // Decoded and written anew rather than copied as text, so a template whose content cannot be
  // read fails here and not later in a report made from it.
  VT_TRY(auto blocks, decodeBlocks(t->Content));
  IntelligenceReport r{.Title = title,
                       .Description = t->Description,
                       .Status = "draft",
                       .ReportType = "analysis",
                       .Summary = "从模板「" + t->Name + "」创建（" + reportTypeLabel("analysis") + "）",
                       .Content = BlocksJSON(blocks),
                       .TemplateID = t->Type,
                       .Author = req.Author,
                       .EntityID = req.EntityID};
  VT_CHECK(db::Insert(c, db_, r));
  return r.ID;
}

bool MayOpenReport(const IntelligenceReport& r, std::string_view user_id, bool admin) {
  // A blank user id opens nothing without admin rights. Without that test, an empty id would match
  // a report whose author is empty. The ids themselves are compared exactly, untrimmed.
  return admin || (!text::TrimSpace(user_id).empty() && r.Author == user_id);
}

Result<uint64_t> ReportService::DuplicateReport(const ctx::Context& c, uint64_t id, const std::string& author) {
  VT_TRY(auto src, mustReport(c, id));
  // Copies the whole row and then resets what must not carry over: id 0 for a new row, counter 0
  // because the source's versions stay under its own id, and blank timestamps. A copy of a
  // published or archived report starts as a draft. An empty `author` keeps the source's author.
  IntelligenceReport r = src;
  r.ID = 0;
  if (!author.empty()) r.Author = author;
  r.Title = src.Title + "（副本）";
  r.Status = "draft";
  r.Version = 0;
  r.CreatedAt = {};
  r.UpdatedAt = {};
  VT_CHECK(db::Insert(c, db_, r));
  return r.ID;
}

Status ReportService::CreateVersion(const ctx::Context& c, uint64_t report_id, const std::string& user) {
  VT_CHECK(mustReport(c, report_id));
  return db_.Transaction(c, [&](db::Tx& tx) -> Status {
    // Stores the content the row holds once locked, which a concurrent edit may have changed since
    // the check above.
    VT_TRY(auto row, lockedReport(c, tx, report_id));
    return writeVersion(c, tx, *row, user);
  });
}

Result<std::vector<ReportVersion>> ReportService::ListVersions(const ctx::Context& c, uint64_t report_id) {
  VT_CHECK(mustReport(c, report_id));
  return db::Find<ReportVersion>(c, db_, "report_id = ?", {report_id}, {.order_by = "version DESC"});
}

Status ReportService::RestoreVersion(const ctx::Context& c, uint64_t report_id, int64_t version) {
  VT_CHECK(mustReport(c, report_id));
  VT_TRY(auto v, db::First<ReportVersion>(c, db_, "report_id = ? AND version = ?", {report_id, version}));
  if (!v)
    return Fail(ierr::New(ErrReportVersionNotFound, "报告 " + std::to_string(report_id) + " 版本 " +
                                                        std::to_string(version) + " 不存在"));
  return db_.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_TRY(auto row, lockedReport(c, tx, report_id));
    // History is not rewound: restoring version 2 of a report with four versions adds version 5
    // with the content of 2, marked "restore:2". Title, summary and status stay as they are.
    row->Content = v->Content;
    return writeVersion(c, tx, *row, "restore:" + std::to_string(version));
  });
}

Result<int> SeedTemplates(const ctx::Context& c, const db::Session& db) {
  int inserted = 0;
  for (const auto& p : kPresets) {
    // Counting by type makes repeated runs harmless: a preset already present is left alone, edits
    // included, and the result counts the new rows only.
    VT_TRY(int64_t n, db::Count<ReportTemplate>(c, db, "type = ?", {std::string(p.Type)}));
    if (n > 0) continue;
    ReportTemplate t{.Name = p.Name, .Type = p.Type, .Description = p.Description, .Content = BlocksJSON(p.Blocks()),
                     .BuiltIn = true};
    VT_CHECK(db::Insert(c, db, t));
    ++inserted;
  }
  return inserted;
}

// The first 16 characters are the date, the separator and hh:mm; the seconds are cut off.
std::string DateMinute(Time t) { return text::FormatLocalDateTime(t).substr(0, 16); }

std::string MetaLine(const IntelligenceReport& r) {
  // The status appears as its stored value, the type through its label.
  return "状态：" + r.Status + "　类型：" + reportTypeLabel(r.ReportType) + "　作者：" + r.Author + "　更新时间：" +
         DateMinute(r.UpdatedAt);
}

}  // namespace vantri::brennic::report
