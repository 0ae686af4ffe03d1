// Report generation from investigation data: a title, a type line and one
// numbered part per data section, filled through the three readers.
#include <map>

#include "platform/text/template.h"
#include "platform/text/text.h"
#include "products/brennic/graph/graph.h"
#include "products/brennic/report/service.h"

namespace vantri::brennic::report {

namespace {

// An unknown kind gives an empty label. GenerateFromData rejects such kinds before any title is
// built from them.
std::string sectionLabel(std::string_view kind) {
  if (kind == "entity") return "实体情报";
  if (kind == "incident") return "事件态势";
  if (kind == "analysis") return "专项分析";
  if (kind == "general") return "通用简报";
  return "";
}

// The entity type is added in full-width brackets when present: kind entity with type 人物 gives
// 实体情报（人物）.
std::string sectionTitle(const Section& s) {
  std::string label = sectionLabel(s.Kind);
  if (!s.EntityType.empty()) label += "（" + s.EntityType + "）";
  return label;
}

std::string analysisText(const Section& s) {
  if (!s.Metric.empty()) return "本报告为分析型节（指标：" + s.Metric + "）。当前为结构化占位内容，可替换为分析结论。";
  return "本报告为分析型节。当前为结构化占位内容，可替换为分析结论。";
}

std::vector<std::string> eventTableHeaders() { return {"时间", "类型", "标题", "地点"}; }

// The cells follow the column order of eventTableHeaders; the two must be changed together or
// values land under the wrong heading.
std::vector<std::vector<std::string>> eventRows(const std::vector<EventInfo>& events) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& e : events) rows.push_back({DateMinute(e.EventTime), e.EventType, e.Title, e.Location});
  return rows;
}

std::string buildSummary(const std::string& title, std::string_view type, size_t n) {
  return title + "（" + reportTypeLabel(type) + "）：由 " + std::to_string(n) + " 个数据节自动生成。";
}

// Same local date and time a year earlier.
Time yearBefore(Time t) {
  // The cuts below count on a fixed layout with a four-digit year. For 2025-03-07 17:05:00 the
  // year is 2025, the rest from position 4 is kept as it is, and the shifted text reads 2024-03-07
  // 17:05:00.
  auto local = text::FormatLocalDateTime(t);
  int y = std::stoi(local.substr(0, 4));
  std::string shifted = std::to_string(y - 1) + local.substr(4);
  // Through the local-clock reading: the offset of t applies.
  auto offset = text::FormatLocalRFC3339(t).substr(19);
  // Position 19 of the RFC 3339 form is just past the seconds, where the offset begins, and
  // position 11 of the local form skips the separator. With an offset of +08:00 the example
  // becomes 2024-03-07T17:05:00+08:00.
  std::string rfc = shifted.substr(0, 10) + "T" + shifted.substr(11) + (offset.empty() ? "Z" : offset);
  // The shifted date may not exist: 2024-02-29 becomes 2023-02-29. If the parser refuses it, going
  // back 365 days gives 2023-03-01.
  if (auto back = text::ParseRFC3339(rfc)) return *back;
  return t - std::chrono::days(365);
}

Error validation(std::string d) { return ierr::New(ierr::ErrValidation, std::move(d)); }

// The events whose entity the reader may read.
Result<std::vector<EventInfo>> visibleEvents(Result<std::vector<EventInfo>> events, const ReaderView& view) {
  // A failed read passes through untouched, and an unset predicate means no filtering. The
  // predicate also goes to ListEvents; repeating it here makes the result hold for a reader that
  // ignores it, as the fake in the tests does.
  if (events && view.entity) std::erase_if(*events, [&](const EventInfo& e) { return !view.entity(e.EntityID); });
  return events;
}

}  // namespace

// Checks title, type, section count and section kinds in that order, and calls a reader only once
// all have passed. After that a failing reader does not fail the report: its message becomes a
// paragraph in the section concerned. The draft is returned to the caller and is not stored here.
Result<IntelligenceReport> ReportService::GenerateFromData(const ctx::Context& c, const GenerateRequest& req,
                                                           const ReaderView& view) {
  // The trim covers Unicode spaces, so a title made of one full-width space counts as empty.
  std::string title(text::TrimUnicodeSpace(req.Title));
  if (title.empty()) return Fail(validation("报告标题不能为空"));
  std::string type = req.ReportType.empty() ? "general" : req.ReportType;
  if (!IsValidReportType(type))
    return Fail(validation("不支持的 report_type " + text::Quote(type) + "（合法值：incident/entity/analysis/general）"));
  if (req.Sections.empty()) return Fail(validation("GenerateFromData 至少需要一个数据节（sections）"));
  // All kinds are checked before the first read, so a bad last section costs no queries. The
  // message counts from 0 while section headings count from 1: sections[2] names what would be 第 3
  // 节.
  for (size_t i = 0; i < req.Sections.size(); ++i) {
    if (!IsValidSectionKind(req.Sections[i].Kind))
      return Fail(ierr::New(ErrReportSectionInvalid, "sections[" + std::to_string(i) + "]: 未知节类型 " +
                                                         text::Quote(req.Sections[i].Kind) +
                                                         "（合法值：entity/incident/analysis/general）"));
  }
  // Taken once and handed to every section, so the printed generation time and the default time
  // windows share one instant.
  Time now = text::Now();
  std::vector<Block> blocks = {HeadingBlock(title, 1),
                               ParagraphBlock("报告类型：" + reportTypeLabel(type) + "；生成时间：" + DateMinute(now) + "。")};
  for (size_t i = 0; i < req.Sections.size(); ++i)
    for (auto& b : buildSectionBlocks(c, static_cast<int>(i + 1), req.Sections[i], now, view))
      blocks.push_back(std::move(b));
  // The request's sections are kept as JSON beside the rendered blocks, so the report still
  // records what it was built from.
  Json sections = Json::array();
  for (const auto& s : req.Sections) sections.push_back(ToJson(s));
  IntelligenceReport r{.Title = title,
                       .Status = "draft",
                       .ReportType = type,
                       .Summary = buildSummary(title, type, req.Sections.size()),
                       .Content = BlocksJSON(blocks),
                       .Sections = ToJSON(sections)};
  return r;
}

// Puts a level 2 heading before the body of the section. The last branch is reached only by a kind
// that passes IsValidSectionKind but has no case here, so a new kind needs a branch in this chain
// as well as a label.
std::vector<Block> ReportService::buildSectionBlocks(const ctx::Context& c, int position, const Section& s, Time now,
                                                     const ReaderView& view) {
  std::vector<Block> out = {HeadingBlock("第 " + std::to_string(position) + " 节：" + sectionTitle(s), 2)};
  std::vector<Block> body;
  if (s.Kind == "general") {
    body = {ParagraphBlock("本报告为通用简报节。当前为结构化占位内容，可替换为简报正文。")};
  } else if (s.Kind == "analysis") {
    body = {ParagraphBlock(analysisText(s))};
  } else if (s.Kind == "entity") {
    body = entitySection(c, s, now, view);
  } else if (s.Kind == "incident") {
    body = incidentSection(c, s, now, view);
  } else {
    body = {ParagraphBlock("未知节类型 " + text::Quote(s.Kind) + "（合法值：entity/incident/analysis/general）。")};
  }
  for (auto& b : body) out.push_back(std::move(b));
  return out;
}

// Builds three independent parts: entity details, events of the past year, and pattern hits. An
// absent reader, a failed read or an empty result leaves a paragraph in place of that part and the
// next one still runs, so each part adds at least one block.
std::vector<Block> ReportService::entitySection(const ctx::Context& c, const Section& s, Time now,
                                                const ReaderView& view) {
  std::vector<Block> out;
  if (!entities_) {
    out.push_back(ParagraphBlock("实体信息读取器未注入，跳过实体信息块。"));
  } else if (s.EntityID.empty()) {
    out.push_back(ParagraphBlock("本节能缺少 EntityID，无法读取实体信息。"));
  } else if (auto got = entities_->GetEntity(c, s.EntityID); !got) {
    out.push_back(ParagraphBlock("读取实体 " + s.EntityID + " 失败：" + ErrorText(got.error()) + "。"));
  } else {
    // A reader can report absence in two ways: an error is printed with its text above, while an
    // empty optional ends in the 不存在 paragraph below.
    std::optional<EntityInfo> e = *got;
    if (e && view.nodes) {
      // The caller's read filter: a hidden entity reads as missing, the
      // visible one with its sensitive values masked.
      auto seen = view.nodes({graph::GraphNode{.ID = e->ID, .Type = e->Type, .Label = e->Label, .Properties = e->Properties}});
      if (seen.empty()) {
        e.reset();
      } else {
        e->Properties = seen[0].Properties;
      }
    }
    if (!e) {
      out.push_back(ParagraphBlock("实体 " + s.EntityID + " 不存在。"));
    } else {
      std::vector<std::vector<std::string>> pairs = {{"实体 ID", e->ID}, {"实体类型", e->Type}, {"实体标签", e->Label}};
      // Properties that are null or not an object add nothing; the three fixed pairs are still
      // shown.
      if (e->Properties.is_object()) {
        // The map orders the rows by key whatever order the JSON yields: b, a, phone is printed as
        // a, b, phone. DefaultText turns values into cell text, so the number 2 becomes "2".
        std::map<std::string, Json> sorted;
        for (const auto& [k, v] : e->Properties.items()) sorted.emplace(k, v);
        for (const auto& [k, v] : sorted) pairs.push_back({k, tmpl::DefaultText(v)});
      }
      out.push_back(HeadingBlock("实体信息", 3));
      out.push_back(KVBlock(pairs));
    }
  }
  // The result is declared inside the else-if condition and stays in scope for the branches after
  // it, so they have to remain one chain. At most 20 events are asked for.
  if (!events_) {
    out.push_back(ParagraphBlock("事件读取器未注入，跳过时间轴事件块。"));
  } else if (auto evs = visibleEvents(events_->ListEvents(c, yearBefore(now), now, s.EntityID, 20, view.entity), view); !evs) {
    out.push_back(ParagraphBlock("读取时间轴事件失败：" + ErrorText(evs.error()) + "。"));
  } else if (!evs->empty()) {
    out.push_back(HeadingBlock("时间轴事件摘要", 3));
    out.push_back(TableBlock(eventTableHeaders(), eventRows(*evs)));
  } else {
    out.push_back(ParagraphBlock("该实体在近一年时间窗口内暂无关联事件。"));
  }
  for (auto& b : hitSection(c, s.EntityID, view)) out.push_back(std::move(b));
  return out;
}

// The events are the substance of this section, so without a reader, or when the read fails, it
// returns at once with one paragraph and leaves out the hits too. An empty but successful read
// does go on to the hits.
std::vector<Block> ReportService::incidentSection(const ctx::Context& c, const Section& s, Time now,
                                                  const ReaderView& view) {
  if (!events_) return {ParagraphBlock("事件读取器未注入，跳过事件节数据块。")};
  // Each bound defaults on its own: the start to 30 days before now, the end to now.
  Time start = s.StartTime.value_or(now - std::chrono::days(30));
  Time end = s.EndTime.value_or(now);
  auto evs = visibleEvents(events_->ListEvents(c, start, end, s.EntityID, 50, view.entity), view);
  if (!evs) return {ParagraphBlock("读取时间范围事件失败：" + ErrorText(evs.error()) + "。")};
  std::vector<Block> out;
  if (!evs->empty()) {
    out.push_back(HeadingBlock("事件明细", 3));
    out.push_back(TableBlock(eventTableHeaders(), eventRows(*evs)));
    // Counts the rows shown in the table above, not all events in the period. Events without a
    // location are left out, and the map sorts places by their bytes. Events in 上海, 北京 and 上海 give
    // 2 起 and 1 起.
    std::map<std::string, int64_t> per_location;
    for (const auto& e : *evs)
      if (!e.Location.empty()) ++per_location[e.Location];
    // When no event names a place, the heading is dropped along with the list, so no empty block
    // appears.
    if (!per_location.empty()) {
      std::vector<std::vector<std::string>> pairs;
      for (const auto& [loc, n] : per_location) pairs.push_back({loc, std::to_string(n) + " 起"});
      out.push_back(HeadingBlock("空间聚合", 3));
      out.push_back(KVBlock(pairs));
    }
  } else {
    out.push_back(ParagraphBlock(text::FormatLocalDate(start) + " ~ " + text::FormatLocalDate(end) + " 时间范围内无事件。"));
  }
  for (auto& b : hitSection(c, s.EntityID, view)) out.push_back(std::move(b));
  return out;
}

// Serves both the entity and the incident section and returns at least one block in each case: a
// notice, or a heading with its table.
std::vector<Block> ReportService::hitSection(const ctx::Context& c, const std::string& entity_id,
                                             const ReaderView& view) {
  if (!hits_) return {ParagraphBlock("命中读取器未注入，跳过模式命中块。")};
  auto hits = hits_->ListHits(c, entity_id, 20, view.entity);
  if (!hits) return {ParagraphBlock("读取模式命中失败：" + ErrorText(hits.error()) + "。")};
  if (hits->empty()) return {ParagraphBlock("相关模式识别命中为空。")};
  // The cells follow the column order of the header list in the return below, with numbers turned
  // into text.
  std::vector<std::vector<std::string>> rows;
  for (const auto& h : *hits)
    rows.push_back({std::to_string(h.ID), std::to_string(h.RuleID), h.Severity, std::to_string(h.Count), h.Status});
  return {HeadingBlock("模式命中", 3), TableBlock({"命中 ID", "规则 ID", "严重度", "计数", "状态"}, rows)};
}

}  // namespace vantri::brennic::report
