// The "retrieve" step: the three channels (document and metadata
// retrieval, extracted entities, a query on a data source) one after
// another, each result turned into evidence, fused into one ranked list.
#include <algorithm>
#include <map>
#include <set>

#include "platform/resource/resource.h"
#include "platform/text/text.h"
#include "products/ostrel/decision/service.h"

namespace vantri::ostrel::decision {

namespace {

// The entity lookup is asked for at most this many hits, before fusion applies its own cap to all
// sources together.
constexpr int kEntityLimit = 10;
// The three cuts count code points, as truncateStr does, while kRowsShown counts result rows and
// kFusionCap fused items.
constexpr size_t kErrorCut = 300, kContentCut = 600, kTitleCut = 60, kRowsShown = 8, kFusionCap = 12;
// A query result brings no score of its own, so it gets this fixed one. In fusion it comes before
// anything scored below 0.9, and a tie at 0.9 goes to it through sourcePriority.
constexpr double kQueryScore = 0.9;

// Texts come out bare, without JSON quotes, and lists and objects fall through to the JSON writer.
// The unsigned test has to stay before the integer one, which also accepts unsigned values: a
// number above the int64 range would otherwise be read as signed and come out wrong.
std::string valueText(const Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return text::FormatFloat(v.get<double>());
  return json::Write(v);
}

}  // namespace

// Sub-questions are compared in lower case but added in their own spelling. "Sales 2023" with "
// sales 2023 ", "" and "Why?" gives "Sales 2023 Why?".
std::string buildSearchQuery(const std::string& question, const std::vector<std::string>& sub_questions) {
  std::vector<std::string> parts{question};
  std::set<std::string> seen{text::ToLower(question)};
  for (const auto& s : sub_questions) {
    std::string t(text::TrimUnicodeSpace(s));
    // The insert both tests and records the text. The empty test runs first, so blanks never enter
    // the set.
    if (t.empty() || !seen.insert(text::ToLower(t)).second) continue;
    parts.push_back(std::move(t));
  }
  return text::Join(parts, " ");
}

// The table name wins, then a leading bracketed heading, then the channel name. Without a table
// name, "【订单表】每日更新" gives "订单表".
std::string ragDocTitle(const nlq::RAGDocument& d) {
  if (!d.TableName.empty()) return d.TableName;
  static const std::string open = "【", close = "】";
  if (d.Content.starts_with(open)) {
    // The search starts behind the opening bracket, and the lengths are taken in bytes because
    // each bracket is several bytes long in UTF-8. A heading that is never closed falls through to
    // the channel.
    const size_t end = d.Content.find(close, open.size());
    if (end != std::string::npos) return d.Content.substr(open.size(), end - open.size());
  }
  return d.Channel;
}

// Columns region and total with one row East, 12 give the lines "列: region, total" and "行1: East |
// 12" under the SQL line. Rows are numbered from 1.
std::string formatNLQResult(const NLQResult& r) {
  std::string out = "SQL: " + std::string(text::TrimUnicodeSpace(r.SQL)) + "\n";
  if (!r.Columns.empty()) out += "列: " + text::Join(r.Columns, ", ") + "\n";
  for (size_t i = 0; i < r.Rows.size() && i < kRowsShown; ++i) {
    std::vector<std::string> values;
    for (const auto& v : r.Rows[i]) values.push_back(valueText(v));
    out += "行" + std::to_string(i + 1) + ": " + text::Join(values, " | ") + "\n";
  }
  // Exactly 8 rows get no note; 9 rows show the first 8 and a note with both numbers.
  if (r.Rows.size() > kRowsShown)
    out += "（共 " + std::to_string(r.Rows.size()) + " 行，仅展示前 " + std::to_string(kRowsShown) + " 行）";
  return out;
}

// The first 16 hex digits of the digest over question and SQL identify the query, so the same
// question with the same SQL gives the same query value on a data source.
Result<std::string> nlqURI(const std::string& question, const std::string& sql, const std::string& data_source) {
  return resource::Generate(resource::KindDatasource, "ostrel", data_source,
                            {{"query", md5Hex(question + "|" + sql).substr(0, 16)}});
}

// Any source other than "nlq" and "entity" shares the lowest rank with "rag".
int sourcePriority(std::string_view source) {
  if (source == "nlq") return 3;
  if (source == "entity") return 2;
  return 1;
}

// The comparison is strict: with equal score and equal source rank neither is better, so
// fuseEvidence keeps the one that came first.
bool betterEvidence(const Evidence& a, const Evidence& b) {
  if (a.Score != b.Score) return a.Score > b.Score;
  return sourcePriority(a.Source) > sourcePriority(b.Source);
}

// Items with the same evidenceKey become one, the better one taking the place of the other. Scores
// 0.4 and 0.7 under one key leave a single item of 0.7.
std::vector<Evidence> fuseEvidence(const std::vector<Evidence>& items, size_t top_k) {
  std::vector<Evidence> kept;
  // Maps a key to its index in kept. The indexes hold only until the sort below, so all merging
  // has to be finished before it.
  std::map<std::string, size_t> position;
  for (const auto& e : items) {
    auto [it, inserted] = position.emplace(evidenceKey(e), kept.size());
    if (inserted) {
      kept.push_back(e);
    } else if (betterEvidence(e, kept[it->second])) {
      kept[it->second] = e;
    }
  }
  // A stable sort leaves items of equal score and source rank in the order in which their keys
  // first arrived, which keeps the ranking repeatable.
  std::stable_sort(kept.begin(), kept.end(), [](const Evidence& a, const Evidence& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return sourcePriority(a.Source) > sourcePriority(b.Source);
  });
  // A top_k of 0 means no cap. The cut follows the sort, so the lowest ranked items go.
  if (top_k > 0 && kept.size() > top_k) kept.resize(top_k);
  return kept;
}

// A channel that is missing or fails is noted in the detail and the next one still runs, so the
// caller sees an empty list rather than an error. Each channel's entry is a word when it did not
// deliver and a count when it did.
std::pair<std::vector<Evidence>, Json> DecisionService::retrieveAll(const ctx::Context& c, const std::string& question,
                                                                   const std::vector<std::string>& sub_questions,
                                                                   const std::string& data_source,
                                                                   const std::string& origin) const {
  const std::string search = buildSearchQuery(question, sub_questions);
  std::vector<Evidence> candidates;
  Json detail = Json::object();

  if (!rag_) {
    detail["rag"] = "skipped";
  } else if (auto res = rag_->RetrieveMulti(c, search, data_source, 0); !res) {
    detail["rag"] = "failed";
    detail["rag_error"] = truncateStr(ErrorText(res.error()), kErrorCut);
  } else {
    // No URI is set here, so evidenceKey falls back to the cut content: two documents with the
    // same cut text merge into one.
    for (const auto& d : res->Documents)
      candidates.push_back({.Source = "rag",
                            .Channel = d.Channel,
                            .Title = ragDocTitle(d),
                            .Content = truncateStr(d.Content, kContentCut),
                            .Score = d.Score,
                            .Ref = data_source});
    detail["rag"] = res->Documents.size();
  }

  if (!entities_) {
    detail["entity"] = "skipped";
  } else if (auto hits = entities_->LookupEntities(c, search, kEntityLimit); !hits) {
    detail["entity"] = "failed";
    detail["entity_error"] = truncateStr(ErrorText(hits.error()), kErrorCut);
  } else {
    for (const auto& h : *hits)
      candidates.push_back({.Source = "entity",
                            .Channel = "entity",
                            .URI = h.URI,
                            .Title = h.Name,
                            .Content = truncateStr(h.Text, kContentCut),
                            .Score = h.Score,
                            .Ref = h.ID});
    detail["entity"] = hits->size();
  }

  if (!nlq_) {
    detail["nlq"] = "skipped";
  } else if (data_source.empty()) {
    detail["nlq"] = "skipped_no_datasource";
    detail["nlq_datasource_source"] = "none";
  } else {
    detail["nlq_datasource"] = data_source;
    detail["nlq_datasource_source"] = origin;
    // This channel gets the question alone, while the other two search with the sub-questions
    // added.
    auto res = nlq_->RunNLQ(c, question, data_source);
    if (!res) {
      detail["nlq"] = "failed";
      detail["nlq_error"] = truncateStr(ErrorText(res.error()), kErrorCut);
    } else {
      detail["nlq"] = res->Rows.size();
      // A query without rows is recorded as 0 in the detail but adds no evidence.
      if (!res->Rows.empty()) {
        Evidence e{.Source = "nlq",
                   .Channel = "nlq",
                   .Title = "查询结果: " + truncateStr(question, kTitleCut),
                   .Content = truncateStr(formatNLQResult(*res), kContentCut),
                   .Score = kQueryScore,
                   .Ref = data_source};
        // Without a URI the result still counts as evidence and is keyed by its content.
        if (auto uri = nlqURI(question, res->SQL, data_source)) {
          e.URI = std::move(*uri);
        } else {
          logger_.Warn(c, "决策结构化通道标识生成失败", {{"error", ErrorText(uri.error())}});
        }
        candidates.push_back(std::move(e));
      }
    }
  }

  // Counted before fusion, so the gap to "fused" shows how many items were merged or cut off.
  detail["candidates"] = candidates.size();
  auto fused = fuseEvidence(candidates, kFusionCap);
  detail["fused"] = fused.size();
  return {std::move(fused), std::move(detail)};
}

}  // namespace vantri::ostrel::decision
