// Relationship steps of a run: sampling, naming rules, value overlap, the
// model's judgement with its checks, and the save that keeps decided rows.
#include <algorithm>
#include <cmath>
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

// Names that many tables share and that say nothing about a target. Without this list a plain "id"
// column could be linked to the key of every other table.
const std::set<std::string>& genericColumns() {
  static const std::set<std::string> s{"id", "uuid", "key", "pk"};
  return s;
}
// The same three values are named in the prompt; change both together, or new answers fall back to
// "semantic".
const std::set<std::string>& relationTypes() {
  static const std::set<std::string> s{"fk", "semantic", "join_path"};
  return s;
}

// The name is joined unquoted into the sampling SQL, so only ASCII letters, digits, "_" and "."
// pass, with a letter or "_" in front. "sales.orders" passes; "2024_log", "a b" and an empty name
// do not.
bool sampleableTable(const std::string& name) {
  if (name.empty()) return false;
  const unsigned char first = static_cast<unsigned char>(name[0]);
  if (!(std::isalpha(first) || first == '_') || first >= 0x80) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return u < 0x80 && (std::isalnum(u) || u == '_' || u == '.');
  });
}

// The identity of a directed column pair, ignoring case: Orders.Customer_ID to customers.id gives
// "orders.customer_id->customers.id". Deduplication, the match of answers to candidates and the
// save all depend on it.
std::string pairKey(const std::string& ft, const std::string& fc, const std::string& tt, const std::string& tc) {
  return text::UnicodeLower(ft + "." + fc + "->" + tt + "." + tc);
}

// For a key of several columns only the first one listed is used; null when the table has no key.
const ColumnMeta* keyColumn(const TableMeta& t) {
  for (const auto& c : t.Columns)
    if (c.IsPrimaryKey) return &c;
  return nullptr;
}

// Returns a pointer into the caller's vector, valid only while that vector is unchanged.
const TableMeta* findTable(const std::vector<TableMeta>& tables, const std::string& name) {
  for (const auto& t : tables)
    if (text::UnicodeEqualFold(t.Name, name)) return &t;
  return nullptr;
}

bool hasColumn(const TableMeta& t, const std::string& name) {
  return std::any_of(t.Columns.begin(), t.Columns.end(),
                     [&](const ColumnMeta& c) { return text::UnicodeEqualFold(c.Name, name); });
}

// Collects the trimmed, non-blank values of one column, repeats included. Table and column are
// looked up by exact spelling, and an unknown name gives an empty list.
std::vector<std::string> columnSamples(const SampleSet& samples, const std::string& table, const std::string& column) {
  std::vector<std::string> out;
  auto it = samples.find(table);
  if (it == samples.end()) return out;
  for (const auto& row : it->second) {
    auto v = row.find(column);
    if (v == row.end()) continue;
    std::string t(text::TrimUnicodeSpace(v->second));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

Json candidateEvidence(const relCandidate& c) {
  Json e{{"confidence", c.Confidence}, {"reason", c.Reason}, {"rule", c.MatchRule}};
  // The overlap figures are written only after a real comparison, so "not sampled" cannot be
  // mistaken for an overlap of 0.
  if (c.Sampled) {
    e["sample_overlap"] = c.Overlap;
    e["sample_size"] = c.SampleSize;
  }
  e["sampled"] = c.Sampled;
  e["source"] = "rule_only";
  return e;
}

}  // namespace

std::string firstCodePoints(std::string_view s, size_t n) { return std::string(text::FirstCodePoints(s, n)); }

// Clamps first, then rounds to two decimals: 1.7 gives 1, -0.2 gives 0, and 0.456 becomes 45.6,
// then 46, then 0.46.
double clampRound(double v) {
  v = std::clamp(v, 0.0, 1.0);
  return std::round(v * 100) / 100;
}

// A spelling guess for English plurals in lower case, tested from the longest ending to the
// shortest. "categories" gives "category", "boxes" gives "box" and "orders" gives "order"; the
// order matters, since the last rule alone would turn "boxes" into "boxe".
std::string singular(const std::string& n) {
  if (n.ends_with("ies") && n.size() > 3) return n.substr(0, n.size() - 3) + "y";
  if (n.ends_with("ses") || n.ends_with("xes") || n.ends_with("zes") ||
      (n.size() > 3 && (n.ends_with("ches") || n.ends_with("shes"))))
    return n.substr(0, n.size() - 2);
  // "class" keeps its double s and a lone "s" stays whole. "status" does become "statu", which is
  // why ruleCandidates also compares the table name as it stands.
  if (n.ends_with("s") && n.size() > 1 && !n.ends_with("ss")) return n.substr(0, n.size() - 1);
  return n;
}

// Compares each column that is neither a key nor generic with the other tables, first by its _id
// suffix and then by equality with their key name. Results follow the order of tables and columns,
// which also decides the ones that fit into the prompt.
std::vector<relCandidate> ruleCandidates(const std::vector<TableMeta>& tables) {
  std::vector<relCandidate> out;
  std::set<std::string> seen;
  auto add = [&](const TableMeta& t, const ColumnMeta& c, const TableMeta& u, const ColumnMeta& k, const char* rule) {
    // The first rule to find a pair wins. With order_items.order_id and orders.order_id both rules
    // match, and the pair stays at the suffix rule's 0.8 because that rule runs first.
    if (!seen.insert(pairKey(t.Name, c.Name, u.Name, k.Name)).second) return;
    const bool suffix = std::string_view(rule) == "fk_name_suffix";
    relCandidate r;
    r.FromTable = t.Name;
    r.FromColumn = c.Name;
    r.ToTable = u.Name;
    r.ToColumn = k.Name;
    r.MatchRule = rule;
    r.Confidence = suffix ? 0.8 : 0.6;
    r.Reason = suffix ? t.Name + "." + c.Name + " 以 _id 后缀指向表 " + u.Name + "（主键 " + k.Name + "）"
                      : t.Name + "." + c.Name + " 与表 " + u.Name + " 主键 " + k.Name + " 同名";
    out.push_back(std::move(r));
  };
  for (const auto& t : tables) {
    for (const auto& c : t.Columns) {
      const std::string lower = text::UnicodeLower(c.Name);
      if (c.IsPrimaryKey || genericColumns().contains(lower)) continue;
      // customer_id gives the stem "customer", which matches a table named customer or customers.
      // The target must have a primary key, since that is the column linked to.
      if (lower.size() >= 3 && lower.ends_with("_id")) {
        const std::string stem = lower.substr(0, lower.size() - 3);
        for (const auto& u : tables) {
          // A table is never linked to itself, so a self reference has to come from the model.
          if (u.Name == t.Name) continue;
          const std::string un = text::UnicodeLower(u.Name);
          const ColumnMeta* k = keyColumn(u);
          if ((un == stem || singular(un) == stem) && k) add(t, c, u, *k, "fk_name_suffix");
        }
      }
      for (const auto& u : tables) {
        if (u.Name == t.Name) continue;
        const ColumnMeta* k = keyColumn(u);
        if (k && !genericColumns().contains(text::UnicodeLower(k->Name)) && text::UnicodeEqualFold(k->Name, c.Name))
          add(t, c, u, *k, "pk_name_equal");
      }
    }
  }
  return out;
}

// Fills the sample figures in place and lowers doubtful candidates. Run it once on a list for a
// given sample: each further call halves a candidate without overlap again.
void annotateOverlap(std::vector<relCandidate>& candidates, const SampleSet& samples) {
  if (samples.empty()) return;
  for (auto& cand : candidates) {
    auto from = columnSamples(samples, cand.FromTable, cand.FromColumn);
    auto to = columnSamples(samples, cand.ToTable, cand.ToColumn);
    // With no values on one side nothing can be compared, so Sampled stays false and the
    // confidence is kept.
    if (from.empty() || to.empty()) continue;
    cand.Sampled = true;
    // Counts the non-blank values of the from column with repeats, unlike the overlap below, which
    // uses distinct values.
    cand.SampleSize = static_cast<int>(from.size());
    const std::set<std::string> distinct(from.begin(), from.end()), targets(to.begin(), to.end());
    size_t found = 0;
    for (const auto& v : distinct) found += targets.contains(v) ? 1 : 0;
    // The share of distinct from values seen on the to side: 1, 9, 1 against 1, 2 has one hit in
    // two, so 0.5. from is not empty here, so the divisor is at least 1.
    cand.Overlap = static_cast<double>(found) / static_cast<double>(distinct.size());
    // Both sides are small samples, so no hit is a hint and not a proof: the candidate is kept,
    // and 0.8 becomes 0.4.
    if (cand.Overlap == 0) cand.Confidence /= 2;
  }
}

// Turns every candidate into a row of type "fk", keeping the order. DataSourceID and ID stay empty
// here.
std::vector<InferredRelationship> ruleRelationships(const std::vector<relCandidate>& candidates) {
  std::vector<InferredRelationship> out;
  for (const auto& c : candidates) {
    InferredRelationship r;
    r.FromTable = c.FromTable;
    r.FromColumn = c.FromColumn;
    r.ToTable = c.ToTable;
    r.ToColumn = c.ToColumn;
    r.RelationType = "fk";
    r.Confidence = clampRound(c.Confidence);
    r.Source = "rule_only";
    r.Evidence = json::Write(candidateEvidence(c));
    out.push_back(std::move(r));
  }
  return out;
}

// Cuts the JSON text at a whole code point and adds a marker. The marker comes on top of
// max_bytes, and a cut text no longer parses, so it suits prompts only.
std::string marshalTruncated(const Json& value, size_t max_bytes) {
  std::string s = json::Write(value);
  if (s.size() <= max_bytes) return s;
  return std::string(text::TruncateUtf8(s, max_bytes)) + " ...（已截断）";
}

// Sampling is optional for a run: each failure is logged and the tables read so far are returned,
// so the caller gets a smaller or empty set and never an error.
SampleSet Service::sampleTables(const ctx::Context& c, const std::string& datasource_id,
                                const std::vector<TableMeta>& tables) const {
  SampleSet set;
  if (!connFor_) return set;
  auto conn = connFor_(c, datasource_id);
  if (!conn || !*conn) {
    logger_.Warn(c, "schemaai 采样跳过：无法获取连接器",
                 {{"datasource_id", datasource_id}, {"error", conn ? std::string("no connector") : ErrorText(conn.error())}});
    return set;
  }
  for (const auto& t : tables) {
    if (!sampleableTable(t.Name)) {
      logger_.Warn(c, "schemaai 采样跳过：表名不在白名单", {{"table", t.Name}});
      continue;
    }
    // The prompt tells the model that there are at most 20 rows per table; keep the two numbers
    // equal.
    auto res = (*conn)->ExecuteSQL(c, "SELECT * FROM " + t.Name + " LIMIT 20");
    if (!res) {
      logger_.Warn(c, "schemaai 采样失败", {{"table", t.Name}, {"error", ErrorText(res.error())}});
      continue;
    }
    // A table without rows gets no entry, so it counts as not sampled.
    if (!res->Rows || res->Rows->empty()) continue;
    auto& rows = set[t.Name];
    for (const auto& row : *res->Rows) {
      std::map<std::string, std::string> m;
      for (size_t i = 0; i < res->Columns.size() && i < row.size(); ++i) {
        const Json& v = row[i];
        // Values that are not strings are written as JSON text, so the number 1 and the string "1"
        // compare as equal in annotateOverlap.
        std::string s = v.is_null() ? "<nil>" : v.is_string() ? v.get<std::string>() : json::Write(v);
        // Caps a value at 80 code points, which bounds the prompt without splitting a character.
        m[res->Columns[i]] = firstCodePoints(s, 80);
      }
      rows.push_back(std::move(m));
    }
  }
  // The connector serves this run only.
  if (auto st = (*conn)->Close(); !st)
    logger_.Warn(c, "schemaai 采样连接关闭失败", {{"datasource_id", datasource_id}, {"error", ErrorText(st.error())}});
  return set;
}

// Writes schema, candidates and samples as three JSON blocks. Each is truncated on its own, so a
// very large schema cannot push out the candidates.
std::string buildRelationshipPrompt(const std::vector<TableMeta>& tables, const std::vector<relCandidate>& candidates,
                                    const SampleSet& samples) {
  Json schema = Json::array();
  for (const auto& t : tables) {
    Json cols = Json::array();
    for (const auto& c : t.Columns) cols.push_back({{"name", c.Name}, {"pk", c.IsPrimaryKey}, {"type", c.DataType}});
    schema.push_back({{"columns", std::move(cols)}, {"table", t.Name}});
  }
  Json cands = Json::array();
  // Only the first 40 candidates are shown to the model; the rest still count when the run falls
  // back to the rule rows.
  for (size_t i = 0; i < candidates.size() && i < 40; ++i) {
    const auto& c = candidates[i];
    cands.push_back({{"FromTable", c.FromTable},
                     {"FromColumn", c.FromColumn},
                     {"ToTable", c.ToTable},
                     {"ToColumn", c.ToColumn},
                     {"MatchRule", c.MatchRule},
                     {"Confidence", c.Confidence},
                     {"Reason", c.Reason},
                     {"Overlap", c.Overlap},
                     {"Sampled", c.Sampled},
                     {"SampleSize", c.SampleSize}});
  }
  Json sample = Json::object();
  for (const auto& [table, rows] : samples) {
    Json list = Json::array();
    for (const auto& row : rows) {
      Json r = Json::object();
      for (const auto& [k, v] : row) r[k] = v;
      list.push_back(std::move(r));
    }
    sample[table] = std::move(list);
  }
  // The sample answer is a contract: its list key is the one askJSON looks up, and its member
  // names are those that relationshipItemCheck and validateRelationships read.
  std::string p =
      "你是资深数据建模专家。下面给出一个数据库的表结构（表、列、类型、主键）、依据命名规则猜测的候选关系，以及部分表的采样数据。"
      "请逐条判定候选关系是否成立，并在证据充分时补充命名规则遗漏的关系。\n"
      "判定要点：\n"
      "1. from_column 的取值在语义上指向 to_table.to_column（外键、引用或同义关联）；\n"
      "2. relation_type 只能取：fk（物理外键/强引用）、semantic（业务语义关联）、join_path（需经中间表连接）。\n"
      "3. confidence 取 0 到 1 之间的小数，表示把握程度；\n"
      "4. reason 用一句中文说明判定依据。\n"
      "只输出一个 JSON 对象，不要输出任何解释文字或代码块标记，格式：\n"
      R"({"relationships":[{"from_table":"orders","from_column":"customer_id","to_table":"customers","to_column":"id","relation_type":"fk","confidence":0.9,"reason":"customer_id 与 customers 主键按命名匹配"}]})"
      "\n\n【表结构】\n<schema>\n" +
      marshalTruncated(schema) + "\n</schema>\n\n【候选关系（逐条判定）】\n<candidate_relations>\n" +
      marshalTruncated(cands) + "\n</candidate_relations>\n\n【采样数据（每表最多 20 行，值已截断）】\n<sample_data>\n" +
      marshalTruncated(sample) + "\n</sample_data>\n";
  return p;
}

// Keeps the answers whose tables and columns exist in the catalogue, whether or not a rule
// proposed the pair. Unknown names drop the single element, not the answer, and repeated pairs are
// not merged.
std::vector<InferredRelationship> validateRelationships(const Json& answer, const std::vector<TableMeta>& tables,
                                                        const std::vector<relCandidate>& candidates) {
  std::vector<InferredRelationship> out;
  for (const auto& r : answer) {
    auto field = [&](const char* k) { return std::string(text::TrimSpace(memberText(r, k))); };
    std::string ft = field("from_table"), fc = field("from_column"), tt = field("to_table"), tc = field("to_column");
    if (ft.empty() || fc.empty() || tt.empty() || tc.empty()) continue;
    const TableMeta* from = findTable(tables, ft);
    const TableMeta* to = findTable(tables, tt);
    if (!from || !to || !hasColumn(*from, fc) || !hasColumn(*to, tc)) continue;
    std::string type = text::UnicodeLower(field("relation_type"));
    // An unknown or missing type is no reason to drop the row: "many_to_one" is stored as
    // "semantic".
    if (!relationTypes().contains(type)) type = "semantic";
    InferredRelationship row;
    // Tables take the catalogue's spelling, while columns keep the trimmed spelling of the answer.
    row.FromTable = from->Name;
    row.FromColumn = fc;
    row.ToTable = to->Name;
    row.ToColumn = tc;
    row.RelationType = type;
    // A missing confidence reads as 0 and is stored as 0.
    row.Confidence = clampRound(memberNumber(r, "confidence"));
    Json ev{{"confidence", row.Confidence}, {"reason", memberText(r, "reason")}};
    const std::string key = pairKey(row.FromTable, row.FromColumn, row.ToTable, row.ToColumn);
    // Adds the rule and the sampling facts when the pair was a candidate. Candidates are unique by
    // this key, so the first match is enough; a pair the model found by itself gets neither "rule"
    // nor "sampled".
    for (const auto& c : candidates) {
      if (pairKey(c.FromTable, c.FromColumn, c.ToTable, c.ToColumn) != key) continue;
      ev["rule"] = c.MatchRule;
      if (c.Sampled) ev["sample_overlap"] = std::round(c.Overlap * 100) / 100;
      ev["sampled"] = c.Sampled;
      break;
    }
    ev["source"] = "llm";
    row.Evidence = json::Write(ev);
    row.Source = "llm";
    out.push_back(std::move(row));
  }
  return out;
}

inferred<InferredRelationship> Service::inferRelationships(const ctx::Context& c, const std::vector<TableMeta>& tables,
                                                           const std::vector<relCandidate>& candidates,
                                                           const SampleSet& samples) const {
  // Built first, so that every early return below has a complete result to give.
  inferred<InferredRelationship> rules{ruleRelationships(candidates), "rule_only", 0};
  // Without candidates the model is not asked at all, so it can add missed relationships only when
  // the rules found at least one.
  if (!llm_ || candidates.empty()) return rules;
  const std::string prompt = buildRelationshipPrompt(tables, candidates, samples);
  auto reply = askJSON(c, *llm_, prompt, "relationships", logger_,
                       {"schemaai LLM 关系推断失败，降级规则结果", "schemaai LLM 关系重试失败，降级规则结果",
                        "schemaai LLM 关系输出两次均非法 JSON，降级规则结果"},
                       relationshipItemCheck);
  // Carried over so that a fallback to the rules still reports the second call.
  rules.retries = reply.retries;
  if (!reply.list) return rules;
  auto rows = validateRelationships(*reply.list, tables, candidates);
  // An empty list, or one whose elements were all dropped, also falls back to the rules.
  if (rows.empty()) return rules;
  // The model's rows replace the rule rows as a whole; the two lists are never mixed.
  return {std::move(rows), "llm", reply.retries};
}

// Stores the rows through the shared save, giving it the identity of a row, the test for a decided
// row and the update of an existing one. The type is part of the identity, so one column pair can
// be stored both as "fk" and as "semantic".
Result<int> Service::saveRelationships(const db::Session& s, const ctx::Context& c, const std::string& datasource_id,
                                       const std::vector<InferredRelationship>& rows) const {
  using R = InferredRelationship;
  return saveSuggestions<R>(
      s, c, datasource_id, rows,
      [](const R& r) { return pairKey(r.FromTable, r.FromColumn, r.ToTable, r.ToColumn) + "|" + text::UnicodeLower(r.RelationType); },
      [](const R& r) { return r.Status == "confirmed" || r.Status == "rejected"; },
      [&](const R& stored, const R& row) -> Status {
        // Still a suggestion as the row stands now: a decision made since
        // it was read stays as the user saw it.
        VT_TRY(auto n, s.Exec(c, "UPDATE osi_inferred_relationships SET confidence = ?, evidence = ?, source = ? WHERE id = ? "
                              "AND status NOT IN ('confirmed', 'rejected')",
                              {row.Confidence, row.Evidence, row.Source, stored.ID}));
        (void)n;
        // The number of changed rows is ignored on purpose: 0 means that the row was decided or
        // removed in the meantime, which is no error.
        return {};
      },
      {"读取已有关系推断失败", "更新关系推断失败", "写入关系推断失败"});
}

}  // namespace vantri::ostrel::schemaai
