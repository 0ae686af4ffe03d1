// Column annotation steps of a run: the model per group of three tables,
// the heuristics where a group has no usable answer, and the save that
// keeps confirmed rows.
#include <set>

#include "platform/audit/errors.h"
#include "platform/db/crud.h"
#include "platform/text/text.h"
#include "platform/text/unicase.h"
#include "platform/util/uuid.h"
#include "products/ostrel/schemaai/json_reply.h"
#include "products/ostrel/schemaai/save.h"
#include "products/ostrel/schemaai/service.h"

namespace vantri::ostrel::schemaai {

namespace {

// The set is built on the first call and shared afterwards. It is the filter for model answers,
// and the prompt text lists the same seven types, so a new type has to be added in both places.
const std::set<std::string>& semanticTypes() {
  static const std::set<std::string> s{"enum", "currency", "identifier", "text", "metric", "dimension", "time"};
  return s;
}

// Matches substrings and is case-sensitive, so callers lower the text first. An empty word is
// skipped because find would report it in any string.
bool containsAny(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (*w && s.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

// The first matching rule wins, so the order is part of the result: the data type decides first,
// and the name only refines it or steps in when the type says little. A decimal total_amount gives
// currency 0.85, an int order_id identifier 0.8, a varchar created_at time 0.7.
std::pair<std::string, double> heuristicSemanticType(const ColumnMeta& col) {
  const std::string type = text::UnicodeLower(col.DataType), name = text::UnicodeLower(col.Name);
  const auto numeric = {"decimal", "numeric", "money", "float", "double", "real"};
  const auto integer = {"int", "serial", "bigint"};
  if (containsAny(type, {"date", "time", "timestamp"})) return {"time", 0.9};
  if (containsAny(type, numeric)) {
    // Tested for decimal and floating types alone; an integer column never gets here.
    if (containsAny(name, {"amount", "price", "total", "cost", "fee", "salary", "revenue", "balance", "budget",
                           "discount", "paid", "amt", "金额"}))
      return {"currency", 0.85};
    return {"metric", 0.7};
  }
  if (containsAny(type, {"bool"})) return {"enum", 0.7};
  if (containsAny(type, integer)) {
    // Comes before the counting words, so an integer num_id is an identifier and not a metric.
    if (col.IsPrimaryKey || name.ends_with("_id")) return {"identifier", 0.8};
    if (containsAny(name, {"count", "num", "qty", "quantity", "cnt"})) return {"metric", 0.7};
    return {"identifier", 0.6};
  }
  if (containsAny(type, {"uuid"})) return {"identifier", 0.85};
  // From here on the type is textual or unknown, and the name is the better hint.
  if (containsAny(name, {"_at", "date", "time", "_day", "month", "year"})) return {"time", 0.7};
  // "notes" contains "no" and would be taken for an identifier; the exception lets it fall through
  // to the text rule.
  if (containsAny(name, {"uuid", "guid", "code", "serial", "no"}) && !containsAny(name, {"notes"}))
    return {"identifier", 0.7};
  // Stands ahead of the text names, so type_name is an enum although it also contains "name".
  if (containsAny(name, {"status", "type", "category", "level", "grade", "state", "priority", "kind"}))
    return {"enum", 0.7};
  if (containsAny(name, {"name", "title", "desc", "comment", "remark", "email", "address", "content", "note"}))
    return {"text", 0.7};
  // A textual column whose name says nothing, such as a varchar city, is taken as a dimension.
  if (containsAny(type, {"char", "text", "varchar", "string"})) return {"dimension", 0.6};
  return {"text", 0.4};
}

// Yields exactly one row per column, in schema order, which makes it a complete fallback for a
// single group as well as for a whole run.
std::vector<ColumnAnnotation> heuristicAnnotations(const std::vector<TableMeta>& tables) {
  std::vector<ColumnAnnotation> out;
  for (const auto& t : tables) {
    for (const auto& c : t.Columns) {
      auto [type, confidence] = heuristicSemanticType(c);
      ColumnAnnotation a;
      a.TblName = t.Name;
      a.ColumnName = c.Name;
      a.SemanticType = type;
      a.Confidence = confidence;
      a.Description = "按数据类型 " + c.DataType + " 与列名启发式判定（rule_only）";
      a.Source = "rule_only";
      out.push_back(std::move(a));
    }
  }
  return out;
}

std::string buildAnnotationPrompt(const std::vector<TableMeta>& group, const SampleSet& samples) {
  Json block = Json::array();
  for (const auto& t : group) {
    Json cols = Json::array();
    auto rows = samples.find(t.Name);
    for (const auto& c : t.Columns) {
      Json col{{"name", c.Name}, {"pk", c.IsPrimaryKey}};
      Json values = Json::array();
      // A table without sample rows is still listed with its columns; they just carry no samples.
      if (rows != samples.end()) {
        for (const auto& row : rows->second) {
          // Three usable values are enough. Rows that lack the column or hold blanks do not count,
          // so "", a, b, c, d gives a, b, c.
          if (values.size() >= 3) break;
          auto v = row.find(c.Name);
          if (v == row.end()) continue;
          auto trimmed = text::TrimUnicodeSpace(v->second);
          // Cuts at 40 code points, not bytes, so a Chinese character is never split.
          if (!trimmed.empty()) values.push_back(firstCodePoints(trimmed, 40));
        }
      }
      if (!values.empty()) col["samples"] = std::move(values);
      col["type"] = c.DataType;
      cols.push_back(std::move(col));
    }
    block.push_back({{"columns", std::move(cols)}, {"table", t.Name}});
  }
  // The keys in the example are the ones validateAnnotations reads, and "annotations" is the list
  // inferAnnotations asks for, so they must change together.
  return "你是资深数据分析师。请判定下列各表每一列的语义类型（semantic_type），并给出一句中文业务描述（description）。\n"
         "semantic_type 只能取：enum（枚举/状态类）、currency（金额）、identifier（业务标识/编号/ID）、\n"
         "text（自由文本）、metric（可聚合数值）、dimension（维度/分类）、time（日期时间）。\n"
         "confidence 取 0 到 1 之间的小数。\n"
         "只输出一个 JSON 对象，覆盖给出的每一列，不要输出任何解释文字或代码块标记，格式：\n"
         R"({"annotations":[{"table_name":"orders","column_name":"amount","semantic_type":"currency","description":"订单金额","confidence":0.85}]})"
         "\n\n【表结构与采样值】\n<table_schema_and_samples>\n" +
         marshalTruncated(block) + "\n</table_schema_and_samples>\n";
}

// Drops a bad entry and keeps the rest. An empty result is not an error but the signal for the
// caller to use the heuristics.
std::vector<ColumnAnnotation> validateAnnotations(const Json& answer, const std::vector<TableMeta>& group) {
  std::vector<ColumnAnnotation> out;
  for (const auto& e : answer) {
    // Trimmed and lowered before the lookup, so " Currency " is accepted as currency.
    const std::string type = text::UnicodeLower(text::TrimSpace(memberText(e, "semantic_type")));
    if (!semanticTypes().contains(type)) continue;
    const std::string table(text::TrimSpace(memberText(e, "table_name")));
    const std::string column(text::TrimSpace(memberText(e, "column_name")));
    const TableMeta* t = nullptr;
    // Searches this group only, ignoring case, so an answer about a table that was not asked for
    // is dropped.
    for (const auto& g : group)
      if (text::UnicodeEqualFold(g.Name, table)) {
        t = &g;
        break;
      }
    if (!t) continue;
    bool known = false;
    for (const auto& c : t->Columns) known = known || text::UnicodeEqualFold(c.Name, column);
    if (!known) continue;
    ColumnAnnotation a;
    a.TblName = t->Name;
    a.ColumnName = column;
    a.SemanticType = type;
    a.Description = std::string(text::TrimSpace(memberText(e, "description")));
    if (a.Description.empty()) a.Description = "LLM 语义标注";
    a.Confidence = clampRound(memberNumber(e, "confidence"));
    a.Source = "llm";
    out.push_back(std::move(a));
  }
  return out;
}

inferred<ColumnAnnotation> Service::inferAnnotations(const ctx::Context& c, const std::vector<TableMeta>& tables,
                                                     const SampleSet& samples) const {
  inferred<ColumnAnnotation> out;
  if (!llm_) {
    out.rows = heuristicAnnotations(tables);
    return out;
  }
  // Steps through the tables in threes: seven tables give groups of 3, 3 and 1, and the min keeps
  // the last group inside the vector.
  for (size_t i = 0; i < tables.size(); i += 3) {
    const std::vector<TableMeta> group(tables.begin() + static_cast<std::ptrdiff_t>(i),
                                       tables.begin() + static_cast<std::ptrdiff_t>(std::min(i + 3, tables.size())));
    auto reply = askJSON(c, *llm_, buildAnnotationPrompt(group, samples), "annotations", logger_,
                         {"schemaai LLM 标注失败，该批降级启发式", "schemaai LLM 标注重试失败，该批降级启发式",
                          "schemaai LLM 标注两次均非法 JSON，该批降级启发式"},
                         annotationItemCheck);
    out.retries += reply.retries;
    std::vector<ColumnAnnotation> rows;
    if (reply.list) rows = validateAnnotations(*reply.list, group);
    // The fallback is for the group as a whole: one valid row from the model is enough to skip it,
    // and columns the model left out then get no row.
    if (rows.empty()) {
      rows = heuristicAnnotations(group);
    } else {
      // One group answered by the model marks the whole run as llm; the rows keep their own
      // source, so a mixed run can still be told apart.
      out.source = "llm";
    }
    for (auto& r : rows) out.rows.push_back(std::move(r));
  }
  return out;
}

// Supplies the shared save routine with what is specific to columns: the key, the test for
// confirmed rows and the update. The key ignores case, so Orders.Amount and orders.amount are the
// same column.
Result<int> Service::saveAnnotations(const db::Session& s, const ctx::Context& c, const std::string& datasource_id,
                                     const std::vector<ColumnAnnotation>& rows) const {
  using A = ColumnAnnotation;
  return saveSuggestions<A>(
      s, c, datasource_id, rows, [](const A& a) { return text::UnicodeLower(a.TblName + "." + a.ColumnName); },
      [](const A& a) { return a.Status == "confirmed"; },
      [&](const A& stored, const A& row) -> Status {
        // Still a suggestion as the row stands now: a confirmation made
        // since it was read stays as the user saw it.
        VT_TRY(auto n, s.Exec(c,
                              "UPDATE osi_column_annotations SET semantic_type = ?, description = ?, confidence = ?, "
                              "source = ? WHERE id = ? AND status <> 'confirmed'",
                              {row.SemanticType, row.Description, row.Confidence, row.Source, stored.ID}));
        (void)n;
        // The number of changed rows is ignored on purpose: zero means the row was confirmed or
        // removed in the meantime, which is no failure.
        return {};
      },
      {"读取已有列标注失败", "更新列标注失败", "写入列标注失败"});
}

}  // namespace vantri::ostrel::schemaai
