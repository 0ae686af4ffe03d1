// The late steps of an answer: verification of the fused evidence by the
// model, the Markdown answer (or the evidence summary written without the
// model) and the numbered citations with their identifiers.
#include <algorithm>
#include <set>

#include "platform/resource/resource.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/ostrel/decision/service.h"

namespace vantri::ostrel::decision {

namespace {

// One verdict object of the reply; index 0 when absent.
Result<std::pair<int64_t, std::string>> readVerdict(const Json& item) {
  // A null entry is read as index 0, which verifyEvidence drops because its indexes start at 1.
  if (item.is_null()) return std::pair<int64_t, std::string>{0, ""};
  // An error here rejects the whole reply, not just this entry.
  if (!item.is_object()) return Fail(NewError("verdict is not an object"));
  int64_t index = 0;
  std::string verdict;
  if (const Json* i = memberFold(item, "index"); i && !i->is_null()) {
    // Fractions are refused, and so is an unsigned value above INT64_MAX, which would turn
    // negative in the conversion below.
    if (!i->is_number_integer() || (i->is_number_unsigned() && i->get<uint64_t>() > INT64_MAX))
      return Fail(NewError("index is not an integer"));
    index = i->get<int64_t>();
  }
  if (const Json* v = memberFold(item, "verdict"); v && !v->is_null()) {
    if (!v->is_string()) return Fail(NewError("verdict is not a text"));
    verdict = v->get<std::string>();
  }
  // The reason is checked for its type but not handed back.
  if (const Json* r = memberFold(item, "reason"); r && !r->is_null() && !r->is_string())
    return Fail(NewError("reason is not a text"));
  return std::pair<int64_t, std::string>{index, verdict};
}

std::string hex16(std::string_view s) { return md5Hex(s).substr(0, 16); }

}  // namespace

const char* const kNoEvidenceAnswer =
    "## 结论\n\n根据当前知识库、实体库与数据源检索，**未找到与该问题相关的证据**，无法给出有依据的结论。\n\n## 建议\n\n"
    "- 确认提问所涉及的数据源与知识文档已导入；\n- 调整问题措辞（补充实体名、指标名或时间范围）后重试。";

// The index starts at 1 because the model repeats it in its verdicts, and verifyEvidence maps it
// back to a position in the same list.
Json evidencePayload(const std::vector<Evidence>& items) {
  Json list = Json::array();
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& e = items[i];
    list.push_back(Json{{"index", i + 1},
                        {"source", e.Source},
                        {"channel", e.Channel},
                        {"title", e.Title},
                        {"content", e.Content}});
  }
  return list;
}

// The limit is in bytes and the marker comes after it, so a cut result can be longer than the
// limit. It is then no longer valid JSON and fit only for reading, as in the prompt.
std::string marshalTruncated(const Json& value, size_t limit) {
  std::string s = json::WriteSorted(value);
  if (s.size() <= limit) return s;
  return std::string(text::TruncateUtf8(s, limit)) + " ...（已截断）";
}

// Asks the model for a verdict on each item and returns those it could use, keyed by the 1-based
// index. llm_ok stays false without a model or a readable reply, and an item the model passed over
// has no entry, so callers must cope with missing indexes.
verification DecisionService::verifyEvidence(const ctx::Context& c, const std::string& question,
                                             const std::vector<Evidence>& items) const {
  verification out;
  if (!llm_) return out;
  std::vector<std::pair<int64_t, std::string>> read_verdicts;
  auto read = [&](const std::string& reply) -> Status {
    VT_TRY(Json j, parseLLMJSON(reply));
    // Verdicts are gathered aside and moved out only once the whole reply has been read. A reply
    // that fails halfway leaves nothing behind, and a later one replaces the list instead of
    // adding to it.
    std::vector<std::pair<int64_t, std::string>> got;
    const Json* list = j.is_object() ? memberFold(j, "verdicts") : nullptr;
    // A missing or null list counts as a good reply with no verdicts; any other type is an error.
    if (list && !list->is_null()) {
      if (!list->is_array()) return Fail(NewError("verdicts is not a list"));
      for (const auto& item : *list) {
        VT_TRY(auto v, readVerdict(item));
        got.push_back(std::move(v));
      }
    }
    read_verdicts = std::move(got);
    return {};
  };
  auto reply = askJSON(c, verifyPrompt(question, marshalTruncated(evidencePayload(items))), read,
                       "decision verify LLM 失败，全部证据按 support 处理",
                       "decision verify 输出两次非法 JSON，全部证据按 support 处理（unverified）");
  // Copied before the check on ok, so that a failed verification reports its retries too.
  out.retries = reply.retries;
  if (!reply.ok) return out;
  out.llm_ok = true;
  const int64_t n = static_cast<int64_t>(items.size());
  for (const auto& [index, verdict] : read_verdicts) {
    // The model may invent numbers: with three items, 0 and 4 are dropped here.
    if (index < 1 || index > n) continue;
    // The words must match exactly, so "Support" is ignored. When an index comes twice, the last
    // accepted verdict wins.
    if (verdict != "support" && verdict != "refute" && verdict != "irrelevant") continue;
    out.verdicts[index] = verdict;
  }
  return out;
}

// The number in each heading is the item's position plus one. buildCitations resolves references
// by the same positions, so both need the same list in the same order.
std::string evidencePromptText(const std::vector<Evidence>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& e = items[i];
    out += "[证据" + std::to_string(i + 1) + "] (来源: " + e.Source;
    if (!e.Channel.empty() && e.Channel != e.Source) out += "/" + e.Channel;
    if (!e.Title.empty()) out += ", 标题: " + e.Title;
    out += ")\n" + e.Content + "\n\n";
  }
  return out;
}

std::string fallbackEvidenceMarkdown(const std::vector<Evidence>& items) {
  std::string out = "> 说明：LLM 服务暂不可用，以下为检索证据摘要（未经推理与核验），仅供参考。\n\n## 证据摘要\n\n";
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& e = items[i];
    const std::string title = e.Title.empty() ? truncateStr(e.Content, 40) : e.Title;
    out += std::to_string(i + 1) + ". **" + title + "**（来源: " + e.Source;
    if (!e.URI.empty()) out += ", " + e.URI;
    out += "）\n   " + truncateStr(e.Content, 200) + "\n";
  }
  return out;
}

// The flag is false only when the text is the evidence summary written in place of a model answer.
std::pair<std::string, bool> DecisionService::synthesize(const ctx::Context& c, const std::string& question,
                                                         const std::vector<Evidence>& supported) const {
  // Checked before the model, so a question without evidence gets the same fixed answer, flagged
  // true, whether or not a model is configured.
  if (supported.empty()) return {kNoEvidenceAnswer, true};
  if (!llm_) return {fallbackEvidenceMarkdown(supported), false};
  auto reply = generate(c, synthesizePrompt(question, evidencePromptText(supported)));
  if (!reply) {
    logger_.Warn(c, "decision synthesize LLM 失败，降级证据摘要", {{"error", ErrorText(reply.error())}});
    return {fallbackEvidenceMarkdown(supported), false};
  }
  std::string text(text::TrimUnicodeSpace(*reply));
  // A reply of nothing but white space falls back to the summary as well, though without a warning
  // in the log.
  if (text.empty()) return {fallbackEvidenceMarkdown(supported), false};
  return {text, true};
}

// Collects the numbers written as [n] with one or two digits, in order of first appearance and
// without repeats. The range is left to the caller, since the number of items is not known here.
std::vector<int> extractRefs(const std::string& answer) {
  std::vector<int> out;
  std::set<int> seen;
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  for (size_t i = 0; i < answer.size(); ++i) {
    if (answer[i] != '[') continue;
    // j stops after two digits at most: in "[123]" it rests on the 3, which is no closing bracket,
    // so the text is passed over.
    size_t j = i + 1;
    while (j < answer.size() && j - i - 1 < 2 && digit(answer[j])) ++j;
    const size_t digits = j - i - 1;
    // After a miss the scan goes on at the very next byte, so "[[3]" still yields 3.
    if (digits == 0 || j >= answer.size() || answer[j] != ']') continue;
    // One or two digits can neither overflow nor make stoi throw; "07" reads as 7.
    const int n = std::stoi(answer.substr(i + 1, digits));
    if (seen.insert(n).second) out.push_back(n);
  }
  return out;
}

std::string citationTitle(const Evidence& e) {
  std::string title = e.Title;
  if (title.empty()) {
    const size_t nl = e.Content.find('\n');
    title = std::string(text::TrimUnicodeSpace(nl == std::string::npos ? e.Content : e.Content.substr(0, nl)));
  }
  if (title.empty()) return "(无标题证据)";
  return truncateStr(title, 80);
}

// An identifier the evidence already carries wins. Otherwise one is built from the source,
// preferring Ref to the data source of the request, and a hash stands in where no name exists. The
// fixed last words make sure there is something to hash.
Result<std::string> citationURI(const std::string& data_source, const Evidence& e) {
  if (!e.URI.empty()) return e.URI;
  if (e.Source == "nlq")
    return resource::Generate(resource::KindDatasource, "ostrel", firstNonEmpty({e.Ref, data_source, "unknown"}),
                              {{"query", hex16(e.Content)}});
  if (e.Source == "entity") {
    if (!e.Ref.empty()) return resource::Generate(resource::KindObject, "oie", e.Ref);
    return resource::Generate(resource::KindObject, "oie", hex16(firstNonEmpty({e.Title, e.Content, "entity"})));
  }
  // A metadata item without a title names no table, so it falls through to the document
  // identifier.
  if (e.Channel == "metadata" && !e.Title.empty())
    return resource::Generate(resource::KindDatasource, "ostrel", firstNonEmpty({e.Ref, data_source, "catalog"}),
                              {{"table", e.Title}});
  return resource::Generate(resource::KindDoc, "ostrel", hex16(firstNonEmpty({e.Title, e.Content, "empty"})));
}

// Orders the evidence with the items the answer refers to first, in its own order, then the rest
// by falling score, and turns up to ten distinct ones into rows. The pointers refer into
// supported, which must not change meanwhile.
std::vector<CitationRow> DecisionService::buildCitations(const ctx::Context& c, const std::string& answer,
                                                         const std::vector<Evidence>& supported,
                                                         const std::string& data_source) const {
  std::vector<CitationRow> out;
  if (supported.empty()) return out;
  std::vector<const Evidence*> order;
  std::vector<bool> taken(supported.size(), false);
  for (int n : extractRefs(answer)) {
    if (n < 1 || static_cast<size_t>(n) > supported.size() || taken[static_cast<size_t>(n - 1)]) continue;
    taken[static_cast<size_t>(n - 1)] = true;
    order.push_back(&supported[static_cast<size_t>(n - 1)]);
  }
  std::vector<const Evidence*> rest;
  for (size_t i = 0; i < supported.size(); ++i)
    if (!taken[i]) rest.push_back(&supported[i]);
  // The stable sort keeps equal scores in evidence order, so the same input gives the same
  // citations.
  std::stable_sort(rest.begin(), rest.end(), [](const Evidence* a, const Evidence* b) { return a->Score > b->Score; });
  order.insert(order.end(), rest.begin(), rest.end());

  std::set<std::string> keys;
  for (const Evidence* e : order) {
    // The cap counts rows written, not candidates, so a duplicate skipped below does not use up a
    // place.
    if (out.size() >= 10) break;
    // Two positions can hold the same evidence. The earlier one in this order is kept, so a copy
    // the answer refers to beats an unreferenced one.
    if (!keys.insert(evidenceKey(*e)).second) continue;
    CitationRow row;
    row.ID = util::NewUUID();
    row.Seq = static_cast<int64_t>(out.size()) + 1;
    auto uri = citationURI(data_source, *e);
    if (uri) {
      row.URI = std::move(*uri);
    } else {
      // The row is kept with its URI unset: a failed identifier costs the link, not the citation.
      logger_.Warn(c, "决策引用标识生成失败", {{"seq", row.Seq}, {"error", ErrorText(uri.error())}});
    }
    row.Title = citationTitle(*e);
    row.Snippet = truncateStr(e->Content, 200);
    row.Score = e->Score;
    row.Source = e->Source;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace vantri::ostrel::decision
