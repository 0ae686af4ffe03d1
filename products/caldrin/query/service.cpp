/*
 * Carries an ontology SQL statement from its text to a result. translate checks and parses it,
 * picks the data source and its dialect, rewrites it to physical SQL, then applies object rights,
 * hidden properties, row rules and column rules in that order. Translate stops there, while
 * Execute goes on to confirm the statement on the database, run it through a read-only runner and
 * lay edited values over the rows. translateResult carries what the later stages need. The order
 * matters: the dialect steers the rewrite, and column rules work on the row-filtered SQL.
 */
#include "products/caldrin/query/service.h"

#include <algorithm>
#include <set>

#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/semantic/service.h"

namespace vantri::caldrin::query {
namespace {

using ontology::Coded;
using ontology::Validation;

Json listOrNull(const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); }

Error noRunner() { return Coded("INTERNAL_SERVER_ERROR", 500, "Ontology SQL 执行器未注入（请先 WithRunner）"); }

// One data source's fresh connector for one statement, closed afterwards.
class connectorRunner final : public statementRunner {
 public:
  explicit connectorRunner(connector::ConnectorPtr conn) : conn_(std::move(conn)) {}
  // The close error is dropped, as a destructor has no way to return it.
  ~connectorRunner() override { (void)conn_->Close(); }
  db::Dialect Dialect() const override { return connector::DatabaseDialect(*conn_); }
  Result<db::Database> Session(const ctx::Context& ctx) override { return conn_->Connect(ctx); }
  Result<QueryResult> Run(const ctx::Context& ctx, const std::string& sql, const db::Args& args) override {
    return connector::ExecuteReadOnlySQL(*conn_, ctx, sql, connector::ReadLimits{}, nullptr, args);
  }

 private:
  connector::ConnectorPtr conn_;
};

}  // namespace

// objects and base_tables are present even when empty, as null; the notes, the mode and the
// columns are left out instead.
Json ToJson(const SQLMeta& m) {
  Json j = {{"objects", listOrNull(m.Objects)}, {"base_tables", listOrNull(m.BaseTables)}};
  if (!m.Columns.empty()) j["columns"] = m.Columns;
  j["limit_applied"] = m.LimitApplied;
  if (!m.LimitMode.empty()) j["limit_mode"] = m.LimitMode;
  if (!m.SecurityNote.empty()) j["security_note"] = m.SecurityNote;
  j["rls_injected"] = m.RLSInjected;
  j["cls_injected"] = m.CLSInjected;
  if (!m.OverlayNote.empty()) j["overlay_note"] = m.OverlayNote;
  return j;
}

Result<QueryResult> PlatformReadOnlyRunner::Run(const ctx::Context& ctx, const std::string& sql,
                                                const db::Args& args) {
  return connector::ExecuteReadOnlySQL(db_, ctx, sql, connector::ReadLimits{}, nullptr, args);
}

// A member that is not a string discards the whole list, so ["id", 3] falls back to PkColumn. With
// neither field usable the result is empty and the overlay is skipped.
std::vector<std::string> pkColumnsOf(const ontology::OntologyObjectType& type) {
  std::vector<std::string> out;
  if (auto j = json::Parse(type.PkColumns); j && j->is_array()) {
    for (const auto& c : *j) {
      if (!c.is_string()) {
        out.clear();
        break;
      }
      out.push_back(c.get<std::string>());
    }
  }
  if (out.empty() && !type.PkColumn.empty()) out.push_back(type.PkColumn);
  return out;
}

// The zero byte between parts keeps composite keys apart: ("a", "bc") and ("ab", "c") would
// otherwise both read abc. The order of key_positions is part of the key.
std::string rowKeyOf(const std::vector<Json>& row, const std::vector<size_t>& key_positions) {
  std::string key;
  for (size_t k = 0; k < key_positions.size(); ++k) {
    if (k > 0) key.push_back('\0');
    const size_t pos = key_positions[k];
    if (pos < row.size()) key += semantic::stringifyCell(row[pos]);
  }
  return key;
}

// Chooses where the statement runs and in which dialect. A statement without tables goes to
// runner_. Otherwise every reference must share the first one's data source, and conn is set when
// a connector provider exists; runnerFor later wraps that same connector, so the rewrite uses the
// dialect of the database that runs it.
Result<sqlTarget> OntologySQLService::targetOf(const ctx::Context& ctx, const sqlParse& p) const {
  sqlTarget target;
  if (p.refs.empty()) {
    if (!runner_) return Fail(noRunner());
    target.dialect = runner_->Dialect();
    return target;
  }
  const objectRef& primary = p.refs.front().ref;
  target.dataSourceID = primary.type().DataSourceID;
  for (const auto& r : p.refs) {
    if (r.ref.type().DataSourceID != target.dataSourceID)
      return Fail(Validation("Ontology SQL 不支持跨数据源 JOIN（对象 " + text::Quote(primary.type().Name) + " 与 " +
                             text::Quote(r.ref.type().Name) + " 的数据源不同）"));
  }
  // The program's own database holds no business tables.
  if (target.dataSourceID == 0)
    return Fail(Validation("对象 " + text::Quote(primary.type().Name) + " 未绑定数据源，Ontology SQL 不在平台数据库上执行"));
  if (!connProvider_) {
    if (!runner_) return Fail(noRunner());
    target.dialect = runner_->Dialect();
    return target;
  }
  VT_TRY(target.conn, connProvider_(ctx, target.dataSourceID));
  target.dialect = connector::DatabaseDialect(*target.conn);
  return target;
}

Status OntologySQLService::authorizeObjects(const ctx::Context& ctx, const sqlParse& p,
                                            const std::string& user_id) const {
  if (!objectAuth_) return {};
  const ctx::Context asking = ctx.WithValue(std::string(semantic::CtxUserIDKey), user_id);
  std::set<uint64_t> asked;
  for (const auto& r : p.refs) {
    const auto& type = r.ref.type();
    // refs also holds the tables of subqueries, so those are asked about too; a type joined to
    // itself is asked about once.
    if (!asked.insert(type.ID).second) continue;
    VT_TRY(bool allowed, objectAuth_(asking, type.ID));
    if (!allowed) return Fail(Coded("AUTHZ_ERROR", 403, "无对象读取权限（ontology:" + type.Name + ":read）"));
  }
  return {};
}

Status OntologySQLService::refuseMarkedProperties(const ctx::Context& ctx, const sqlParse& p,
                                                  const std::string& user_id) const {
  if (!markings_) return {};
  // Lower case: the hidden properties' names and mapped columns.
  std::set<std::string, std::less<>> hidden;
  std::set<uint64_t> asked;
  for (const auto& r : p.refs) {
    if (!asked.insert(r.ref.type().ID).second) continue;
    VT_TRY(auto names, markings_->ColumnsHiddenByMarking(ctx, user_id, r.ref.type().ID));
    for (const auto& n : names) {
      hidden.insert(text::ToLower(n));
      // The mapped column is hidden along with the property, since a name qualified by a derived
      // table's alias is written out without a property lookup.
      if (auto it = r.ref.props.find(n); it != r.ref.props.end()) hidden.insert(text::ToLower(mappedColumnOf(it->second)));
    }
  }
  if (hidden.empty()) return {};
  for (size_t i = 0; i < p.toks.size(); ++i) {
    const token& t = p.toks[i];
    // A select-list star (after SELECT, DISTINCT, ALL, a comma or "x."),
    // not a product or COUNT(*).
    if (t.IsPunct("*") && i > 0) {
      const token& before = p.toks[i - 1];
      if (before.IsWord("SELECT") || before.IsWord("DISTINCT") || before.IsWord("ALL") || before.IsPunct(",") ||
          before.IsPunct("."))
        return Fail(Coded("AUTHZ_ERROR", 403, "对象含数据打标隐藏的属性，Ontology SQL 不可使用 *（请列出可读属性）"));
    }
    // Compared by name alone, whichever object or alias the token belongs to. String literals are
    // not looked at.
    if ((t.kind == tokIdent || t.kind == tokQuoted) && hidden.contains(text::ToLower(t.text)))
      return Fail(Coded("AUTHZ_ERROR", 403, "属性 " + text::Quote(t.text) + " 被数据打标隐藏，Ontology SQL 不可读取"));
  }
  return {};
}

Result<translateResult> OntologySQLService::translate(const ctx::Context& ctx, const std::string& sql,
                                                      const std::string& user_id, int limit) const {
  VT_TRY(std::vector<token> toks, checkStatement(sql));
  sqlParse p;
  p.toks = std::move(toks);
  if (!objects_) return Fail(Coded("INTERNAL_SERVER_ERROR", 500, "Ontology SQL 本体读取器未注入"));
  VT_CHECK(parse(p, ctx, *objects_));

  translateResult tr;
  // One entry for each reference, so a self join lists its object twice.
  for (const auto& r : p.refs) {
    tr.meta.Objects.push_back(r.ref.type().Name);
    tr.meta.BaseTables.push_back(r.ref.type().BaseTable);
  }
  if (!p.refs.empty()) tr.primary = p.refs.front().ref;
  const size_t sel_end = p.selEnd < 0 ? p.toks.size() : static_cast<size_t>(p.selEnd);
  // Collects the names that are aliases in the select list. applyEditOverlay must not take qty AS
  // id for the key column id.
  for (size_t i = p.selStart; i < sel_end; ++i) {
    const token& t = p.toks[i];
    const bool after_as = i > 0 && p.toks[i - 1].IsWord("AS");
    if (p.aliasDefs.contains(i) || (t.kind == tokQuoted && after_as)) tr.aliasedColumns.insert(text::ToLower(t.text));
  }
  // Comes before the rewrite, which needs the dialect for quoting, call spacing and the function
  // list.
  VT_TRY(tr.target, targetOf(ctx, p));
  VT_TRY(rewritten rw, rewrite(p, limit, tr.target.dialect));
  tr.meta.Columns = std::move(rw.columns);
  tr.meta.LimitApplied = rw.limitApplied;
  tr.meta.LimitMode = rw.limitMode;
  tr.args = std::move(rw.args);

  tr.userID = std::string(text::TrimSpace(user_id));
  if (tr.userID.empty())
    return Fail(Coded("AUTH_ERROR", 401, "缺少用户身份（user_id 为空），拒绝执行 Ontology SQL（RLS/CLS 无法注入）"));
  VT_CHECK(authorizeObjects(ctx, p, tr.userID));
  VT_CHECK(refuseMarkedProperties(ctx, p, tr.userID));
  if (!security_) return Fail(Coded("RLS_APPLICATION_FAILED", 500, "RLS 注入失败，拒绝执行 Ontology SQL: 安全服务未注入"));
  // Kept without row and column rules, because Execute hands this form to ConfirmOnSource.
  tr.unsecuredSQL = std::move(rw.sql);
  auto rls = security_->ApplyRLS(ctx, tr.unsecuredSQL, tr.userID, tr.target.dialect);
  if (!rls)
    return Fail(Coded("RLS_APPLICATION_FAILED", 500, "RLS 注入失败，拒绝执行 Ontology SQL: " + ErrorText(rls.error()),
                      rls.error()));
  tr.meta.RLSInjected = true;
  auto cls = security_->ApplyCLS(ctx, *rls, tr.userID, tr.target.dialect);
  if (cls) {
    // Compared before the moves below. Execute skips the overlay when the columns changed.
    tr.columnsRewritten = *cls != *rls;
    tr.physicalSQL = std::move(*cls);
    tr.meta.CLSInjected = true;
  } else if (clsUnconfigured(cls.error())) {
    // Having no column rules is a normal outcome: the row-filtered SQL is used and the note says
    // so. Any other failure refuses the statement.
    tr.physicalSQL = std::move(*rls);
    tr.meta.SecurityNote = "CLS 跳过注入（用户未配置列级权限，无列限制）";
  } else {
    return Fail(Coded("RLS_APPLICATION_FAILED", 500, "CLS 注入失败，拒绝执行 Ontology SQL: " + ErrorText(cls.error()),
                      cls.error()));
  }
  return tr;
}

Result<OntologySQLService::Translation> OntologySQLService::Translate(const ctx::Context& ctx, const std::string& sql,
                                                                      const std::string& user_id) const {
  // The 0 makes the rewriter use DefaultLimit when the statement has no LIMIT. Macros are not
  // expanded on this path.
  VT_TRY(translateResult tr, translate(ctx, sql, user_id, 0));
  return Translation{std::move(tr.physicalSQL), std::move(tr.args), std::move(tr.meta)};
}

Result<std::shared_ptr<statementRunner>> OntologySQLService::runnerFor(const ctx::Context&,
                                                                       const translateResult& tr) const {
  if (tr.target.conn) return std::shared_ptr<statementRunner>(std::make_shared<connectorRunner>(tr.target.conn));
  if (runner_) return runner_;
  return Fail(noRunner());
}

// meta_out is written only when a step after translation fails. On success the meta is in the
// returned Execution, and a translation error leaves meta_out untouched.
Result<OntologySQLService::Execution> OntologySQLService::Execute(const ctx::Context& ctx, const std::string& sql,
                                                                  const std::string& user_id, int limit,
                                                                  SQLMeta* meta_out) const {
  std::string text = sql;
  if (macroResolver_) {
    // Macros are expanded first, so the statement checks see the expanded text.
    VT_TRY(text, macroResolver_(ctx, sql));
  }
  VT_TRY(translateResult tr, translate(ctx, text, user_id, limit));
  auto failed = [&](const Error& err) -> Result<Execution> {
    if (meta_out) *meta_out = tr.meta;
    return Fail(err);
  };
  // Declared before the session and therefore destroyed after it; a connectorRunner closes its
  // connector on destruction.
  auto runner = runnerFor(ctx, tr);
  if (!runner) return failed(runner.error());
  // A restricted user's statement must read on the database the way the
  // rewrites read it, over plain tables only.
  auto session = (*runner)->Session(ctx);
  if (!session) return failed(session.error());
  // security_ is known to be set, as translate refuses to go on without it. This has to pass
  // before Run reads a row.
  if (auto agreed = security_->ConfirmOnSource(ctx, tr.unsecuredSQL, tr.userID, *session); !agreed) {
    const std::string why = ErrorText(agreed.error());
    return failed(Coded("RLS_APPLICATION_FAILED", 500,
                        std::string(why.starts_with("row-level") ? "RLS" : "CLS") + " 注入失败，拒绝执行 Ontology SQL: " + why,
                        agreed.error()));
  }
  db::Args args(tr.args.begin(), tr.args.end());
  auto result = (*runner)->Run(ctx, tr.physicalSQL, args);
  if (!result) return failed(result.error());
  if (editOverlay_ && tr.primary && result->Rows && !result->Rows->empty()) {
    // Edits would overwrite whatever the column rules put in the cells.
    if (tr.columnsRewritten) {
      tr.meta.OverlayNote = "编辑态叠加跳过：列级安全已改写查询列";
    } else if (auto st = applyEditOverlay(ctx, *result, *tr.primary, tr.meta, tr.aliasedColumns); !st) {
      return failed(st.error());
    }
  }
  return Execution{std::move(*result), std::move(tr.meta)};
}

// Works on rows already fetched, so filters, sorting and LIMIT have used the stored values. Each
// row is identified by its primary key cells, edits are loaded for those keys, and matching cells
// are overwritten. A key column absent from the result is reported in OverlayNote, not as an
// error.
Status OntologySQLService::applyEditOverlay(const ctx::Context& ctx, QueryResult& result, const objectRef& primary,
                                            SQLMeta& meta, const std::set<std::string, std::less<>>& aliased) const {
  const auto keys = pkColumnsOf(primary.type());
  if (keys.empty()) {
    meta.OverlayNote = "编辑态叠加跳过：对象未定义主键列";
    return {};
  }
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < result.Columns.size(); ++i) {
    // Aliased names are left out: in SELECT qty AS id, id both columns are called id, neither is
    // indexed, and with id as the key the overlay is skipped. Of other repeated names the first
    // position is kept.
    if (!aliased.contains(text::ToLower(result.Columns[i]))) index.try_emplace(result.Columns[i], i);
  }
  std::vector<size_t> positions;
  for (const auto& k : keys) {
    auto it = index.find(k);
    // A mapped key column is named by its property in the result.
    for (auto p = primary.props.begin(); it == index.end() && p != primary.props.end(); ++p)
      if (mappedColumnOf(p->second) == k) it = index.find(p->first);
    if (it == index.end()) {
      meta.OverlayNote = "编辑态叠加跳过：结果未包含主键列 " + k + "（无法定位行）";
      return {};
    }
    positions.push_back(it->second);
  }
  auto& rows = *result.Rows;
  std::vector<std::string> row_keys;
  row_keys.reserve(rows.size());
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  for (const auto& row : rows) {
    // row_keys stays parallel to rows, repeats and empty keys included, while ids holds each
    // non-empty key once for the lookup.
    row_keys.push_back(rowKeyOf(row, positions));
    const std::string& key = row_keys.back();
    if (!key.empty() && seen.insert(key).second) ids.push_back(key);
  }
  if (ids.empty()) return {};
  VT_TRY(semantic::EditMap edits,
         semantic::LoadEditValues(ctx, editOverlay_.get(), primary.type().ID, ids, meta.Columns));
  std::set<std::string> edited;
  for (size_t r = 0; r < rows.size(); ++r) {
    auto found = edits.find(row_keys[r]);
    if (found == edits.end()) continue;
    for (const auto& [prop, value] : found->second) {
      // A result column may carry the mapped column's name or, after the added AS, the property's
      // name, so both are tried in that order. An edit that finds neither is passed over.
      std::optional<size_t> target;
      if (auto p = primary.props.find(prop); p != primary.props.end()) {
        if (auto c = index.find(mappedColumnOf(p->second)); c != index.end()) target = c->second;
      }
      if (!target) {
        if (auto c = index.find(prop); c != index.end()) target = c->second;
      }
      if (!target || *target >= rows[r].size()) continue;
      rows[r][*target] = value;
      edited.insert(prop);
    }
  }
  // With nothing changed, no note is written. Otherwise the set leaves the field names sorted and
  // free of repeats.
  if (edited.empty()) return {};
  result.EditedFields.assign(edited.begin(), edited.end());
  meta.OverlayNote = "编辑态叠加属性: " + text::Join(result.EditedFields, ", ");
  return {};
}

}  // namespace vantri::caldrin::query
