// Models on ontology objects: prediction properties, and predictions read
// from and written back to an object's row.
#include "platform/cdc/cdc.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/ml/rules.h"
#include "products/caldrin/ml/service.h"

namespace vantri::caldrin::ml {

namespace {

// Ties models to rows of ontology objects: a data store reads and updates one row through a
// connector, and the service methods after it register prediction properties and predict for a
// single object. PredictForObject takes the row from the store, turns it into model input, runs
// Predict and, on request, writes the result back to the same row. The store looks up the object
// type on each call, so table, key and data source come from the ontology rather than the caller.
// Both the ontology and the store may be null, and the methods that need them then fail with an
// internal error.
ierr::QErr Validation(std::string d) { return ierr::New(ierr::ErrValidation, std::move(d)); }

// A value written into a column: texts, numbers and booleans as
// themselves, lists and objects as their JSON text.
db::Value ColumnValue(const Json& v) {
  // Null is tested first, so a null result is written as a NULL value and not as the JSON text of
  // null.
  if (v.is_null()) return db::Value();
  if (v.is_string()) return db::Value(v.get<std::string>());
  if (v.is_boolean()) return db::Value(v.get<bool>());
  // Integers are tried before doubles to keep all their digits: 85 is bound as an int64, 0.85 as a
  // double. An integer for which NumberAsInt64 gives nothing falls through to the double
  // conversion.
  if (v.is_number_integer() || json::IsExactNumber(v)) {
    if (auto i = json::NumberAsInt64(v)) return db::Value(*i);
  }
  if (auto d = json::NumberAsDouble(v)) return db::Value(*d);
  return db::Value(json::Write(v));
}

// Keeps no connection between calls: each read or write obtains its own connector once the
// metadata has passed its checks.
class connectorObjectDataStore final : public ObjectDataStore {
 public:
  connectorObjectDataStore(std::shared_ptr<OntologyWriter> ontology, ConnectorFor connectors)
      : ontology_(std::move(ontology)), connectors_(std::move(connectors)) {}

  Result<Json> ReadObjectAttributes(const ctx::Context& c, uint64_t object_type_id,
                                    const std::string& object_id) override {
    VT_TRY(auto meta, objectMeta(c, object_type_id));
    VT_TRY(auto conn, connectors_(c, meta.DataSourceID));
    // The result is held instead of being unwrapped with VT_TRY, because an early return on a
    // failed read would skip Close.
    auto res = read(c, *conn, meta, object_id);
    (void)conn->Close();
    return res;
  }

  Status WriteObjectAttribute(const ctx::Context& c, uint64_t object_type_id, const std::string& object_id,
                              const std::string& property, const Json& value) override {
    VT_TRY(auto meta, objectMeta(c, object_type_id));
    // The property becomes a column name in the UPDATE text, where it can't be a bound parameter,
    // so its form is checked here, before a connector is opened.
    if (!ValidModelName(property)) {
      return Fail(Validation("非法写回属性名 " + text::Quote(property) + "（须为小写字母开头的标识符）"));
    }
    VT_TRY(auto conn, connectors_(c, meta.DataSourceID));
    auto st = write(c, *conn, meta, object_id, property, value);
    (void)conn->Close();
    return st;
  }

 private:
  // Where an object type's rows live. Values from objectMeta are trimmed, non-empty and match the
  // identifier patterns, which read and write rely on when they build SQL.
  struct Meta {
    std::string Table, PK;
    uint64_t DataSourceID = 0;
  };

  // Resolves an object type to its table, key and data source, failing before any connector is
  // requested if one of them is unusable.
  Result<Meta> objectMeta(const ctx::Context& c, uint64_t object_type_id) {
    if (!ontology_) return Fail(ierr::NewInternalServerError("本体服务未注入，无法定位对象表"));
    VT_TRY(auto detail, ontology_->GetObjectType(c, object_type_id));
    if (!detail.object_type) {
      return Fail(ierr::NewNotFoundError("对象类型 " + std::to_string(object_type_id) + " 不存在"));
    }
    const auto& ot = *detail.object_type;
    Meta m{std::string(text::TrimSpace(ot.BaseTable)), std::string(text::TrimSpace(ot.PkColumn)), ot.DataSourceID};
    // Tested after trimming, so a name of spaces alone gets this message rather than the
    // identifier one.
    if (m.Table.empty() || m.PK.empty()) {
      return Fail(Validation("对象 " + text::Quote(ot.Name) + " 缺少 base_table 或 pk_column，无法读写对象属性"));
    }
    // ^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)?$ for the table, without the dot for the key.
    if (!cdc::MatchTableIdent(m.Table)) {
      return Fail(Validation("对象 " + text::Quote(ot.Name) + " 物理表名 " + text::Quote(m.Table) +
                             " 非法标识符（仅允许字母/数字/下划线，可带 schema 前缀）"));
    }
    // A dotted key is refused although a dotted table is allowed: "sales.orders" passes as a
    // table, "orders.id" fails as a key.
    if (!cdc::MatchColIdent(m.PK)) {
      return Fail(Validation("对象 " + text::Quote(ot.Name) + " 主键列 " + text::Quote(m.PK) +
                             " 非法标识符（仅允许字母/数字/下划线）"));
    }
    // Object rows live in the object type's data source, never in the
    // program's own database.
    if (m.DataSourceID == 0) {
      return Fail(Validation("对象 " + text::Quote(ot.Name) + " 未绑定数据源（data_source_id），无法读写对象属性"));
    }
    return m;
  }

  // Fetches the row by primary key as an object of column name to value. The names are quoted into
  // the statement, while the object id is bound as a parameter.
  static Result<Json> read(const ctx::Context& c, connector::Connector& conn, const Meta& m,
                           const std::string& object_id) {
    const db::Dialect d = connector::DatabaseDialect(conn);
    const std::string sql = "SELECT * FROM " + db::QuoteIdent(d, m.Table) + " WHERE " + db::QuoteIdent(d, m.PK) +
                            " = ? LIMIT 1";
    VT_TRY(auto res, conn.ExecuteSQL(c, sql, {object_id}));
    // No matching row is a not-found error, so callers don't receive an empty object for a missing
    // instance.
    if (!res.Rows || res.Rows->empty()) {
      return Fail(ierr::NewNotFoundError("对象表 " + text::Quote(m.Table) + " 中主键 " + m.PK + "=" +
                                         text::Quote(object_id) + " 的实例不存在"));
    }
    Json attrs = Json::object();
    const auto& row = res.Rows->front();
    // Stops at the shorter of the two lists, so a row with fewer values than columns isn't read
    // past its end.
    for (size_t i = 0; i < res.Columns.size() && i < row.size(); ++i) attrs[res.Columns[i]] = row[i];
    return attrs;
  }

  static Status write(const ctx::Context& c, connector::Connector& conn, const Meta& m, const std::string& object_id,
                      const std::string& property, const Json& value) {
    const db::Dialect d = connector::DatabaseDialect(conn);
    const std::string sql = "UPDATE " + db::QuoteIdent(d, m.Table) + " SET " + db::QuoteIdent(d, property) +
                            " = ? WHERE " + db::QuoteIdent(d, m.PK) + " = ?";
    // Parameters follow the order of the placeholders: the new value for SET first, then the
    // object id for WHERE.
    VT_CHECK(conn.ExecWrite(c, sql, {ColumnValue(value), object_id}));
    return {};
  }

  std::shared_ptr<OntologyWriter> ontology_;
  ConnectorFor connectors_;
};

}  // namespace

std::shared_ptr<ObjectDataStore> NewConnectorObjectDataStore(std::shared_ptr<OntologyWriter> ontology,
                                                             ConnectorFor connectors) {
  return std::make_shared<connectorObjectDataStore>(std::move(ontology), std::move(connectors));
}

// Takes the data type from "type" in the output schema of the version that resolves for an empty
// version id. An unresolved version, or a type that is missing, empty or not a string, gives
// "number", so registration doesn't fail on it.
std::string mlService::outputDataType(const ctx::Context& c, const MLModel& m) {
  auto v = resolveVersion(c, m, "");
  if (!v) return "number";
  Json schema = ExtractMap(v->OutputSchema.Text());
  auto it = schema.find("type");
  if (it != schema.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  return "number";
}

Json mlService::buildModelInput(const ctx::Context& c, const MLModel& m, const Json& attributes) {
  Json mapping = Json::object();
  if (auto v = resolveVersion(c, m, "")) mapping = ExtractMap(v->Parameters.Text(), "input_mapping");
  // Without a mapping the model receives the whole row under its column names.
  if (mapping.empty()) return attributes;
  Json input = Json::object();
  // Mapping keys are model inputs and values are columns: {"age": "customer_age"} over a row with
  // customer_age 41 and city "Rome" gives {"age": 41}. Entries that aren't strings or name an
  // absent column are left out, so the input can end up empty.
  for (const auto& [key, column] : mapping.items()) {
    if (!column.is_string()) continue;
    auto it = attributes.find(column.get<std::string>());
    if (it != attributes.end()) input[key] = *it;
  }
  return input;
}

Result<uint64_t> mlService::RegisterPredictionProperty(const ctx::Context& c, uint64_t object_type_id,
                                                       const std::string& property_name, const std::string& model_id) {
  VT_TRY(auto m, requireModel(c, model_id));
  if (!ontology_) return Fail(ierr::NewInternalServerError("本体服务未注入，无法注册计算属性"));
  if (text::TrimSpace(property_name).empty()) return Fail(Validation("属性名（property_name）必填"));
  if (object_type_id == 0) return Fail(Validation("object_type_id 必填"));
  VT_TRY(auto detail, ontology_->GetObjectType(c, object_type_id));
  if (!detail.object_type) {
    return Fail(ierr::NewNotFoundError("对象类型 " + std::to_string(object_type_id) + " 不存在"));
  }
  // Names are compared exactly, and a match is refused before AddProperty is called.
  for (const auto& p : detail.properties) {
    if (p.Name == property_name) {
      return Fail(ierr::New(ierr::ErrDuplicateEntry, "对象 " + text::Quote(detail.object_type->Name) + " 已存在属性 " +
                                                         text::Quote(property_name)));
    }
  }
  ontology::PropertyInput in;
  in.name = property_name;
  in.display_name = property_name;
  in.data_type = outputDataType(c, m);
  in.is_calculated = true;
  // The formula refers to the model by name, not id: a model named "churn" gives "ml:churn".
  in.formula = "ml:" + m.Name;
  return ontology_->AddProperty(c, object_type_id, in);
}

Result<PredictionResult> mlService::PredictForObject(const ctx::Context& c, uint64_t object_type_id,
                                                     const std::string& object_id, const std::string& model_id,
                                                     const PredictOptions& opts) {
  VT_TRY(auto m, requireModel(c, model_id));
  if (!store_) return Fail(ierr::NewInternalServerError("对象数据读写器未注入，无法执行 PredictForObject"));
  VT_TRY(auto attrs, store_->ReadObjectAttributes(c, object_type_id, object_id));
  if (!attrs.is_object() || attrs.empty()) {
    return Fail(ierr::NewNotFoundError("对象类型 " + std::to_string(object_type_id) + " 的实例 " +
                                       text::Quote(object_id) + " 属性为空或不存在"));
  }
  Json input = buildModelInput(c, m, attrs);
  // The options are copied so that the object type and id passed as arguments replace whatever the
  // caller had put in those fields.
  PredictOptions o = opts;
  o.ObjectTypeID = object_type_id;
  o.ObjectID = object_id;
  VT_TRY(auto r, Predict(c, model_id, "", input, o));
  if (!opts.WriteBack) return r;
  // An explicit OutputProperty wins; when it is blank, the version's "output_field" parameter
  // names the column. With "  " and output_field "risk", the column is "risk". If neither gives a
  // name, the prediction is returned without a write.
  std::string column(text::TrimSpace(opts.OutputProperty));
  if (column.empty()) {
    if (auto v = resolveVersion(c, m, "")) {
      Json params = ExtractMap(v->Parameters.Text());
      if (auto it = params.find("output_field"); it != params.end() && it->is_string()) {
        column = std::string(text::TrimSpace(it->get<std::string>()));
      }
    }
  }
  // Nothing to write: a rule set that matched nothing, a remote answer
  // without "result".
  if (column.empty() || !r.Output.is_object() || !r.Output.contains("result")) return r;
  // Only the "result" value is stored, not the whole output. The prediction has already run by
  // now, so a failed write returns its error in place of the prediction.
  VT_CHECK(store_->WriteObjectAttribute(c, object_type_id, object_id, column, r.Output["result"]));
  return r;
}

}  // namespace vantri::caldrin::ml
