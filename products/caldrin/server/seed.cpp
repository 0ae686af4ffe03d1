// The demonstration ontology over the demo warehouse: 14 object types, 2
// links and 15 write-back actions, created when missing and never changed
// afterwards (only the actions' parameter schemas are refreshed, and the
// properties a stored type lacks are added).
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/db/crud.h"
#include "platform/json/json.h"
#include "platform/repository/catalog_repository.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/server/bootstrap.h"
#include "products/caldrin/server/metric_wiring.h"

namespace vantri::caldrin::server {
namespace {

using ontology::ActionInput;
using ontology::CreateObjectTypeRequest;
using ontology::LinkInput;
using ontology::PropertyInput;

// "name display data_type [enum,values]" per property.
struct demoType {
  // Requests copy this name, demoAction::type and demoLink refer to it, and a stored type is found
  // by it. After a change here, the next start finds no stored type of the new name and creates a
  // second one beside the old.
  const char* name;
  const char* display_name;
  const char* description;
  const char* category;
  const char* table;
  const char* pk;
  // Specs are split on single spaces, so no part may hold a space itself. The order counts as
  // well: the first entry becomes the primary key, so it must name the same column as pk.
  std::vector<const char*> properties;
};

// "name* type [enum,values] {min,max}": * marks a required parameter.
struct demoAction {
  // Must equal the name of an entry in demoTypes(); requestOf picks actions by this text, and one
  // that matches no type would be left out without an error.
  const char* type;
  const char* name;
  // Only the exact text "modify" selects the UPDATE form in writeBackOf; anything else is written
  // as an insert.
  const char* edit_type;
  const char* key_field;
  const char* description;
  std::vector<const char*> params;
  const char* set_clause;  // modify: the SET list; create: the insert columns
  // Two words, the table and its key column, as in "orders order_id". Creates leave it nullptr, so
  // only the modify branch may split it.
  const char* where_key;   // modify: the key column
};

const std::vector<demoType>& demoTypes() {
  // Built on the first call and kept for the life of the process, so callers may hold references
  // into it. Missing types are created in this order.
  static const std::vector<demoType> types = {
      {"customer", "客户", "客户基本信息（含信用评分/额度）", "sales", "customers", "customer_id",
       {"customer_id 客户ID number", "name 客户名称 text", "region 地区 text", "credit_score 信用评分 number",
        "credit_limit 信用额度 number", "updated_at 更新时间 date"}},
      {"order", "订单", "客户订单（含风险标记）", "sales", "orders", "order_id",
       {"order_id 订单ID number", "customer_id 客户ID number", "amount 金额 number",
        "status 状态 enum shipped,cancelled,pending", "created_at 下单时间 date", "risk_flag 风险标记 bool",
        "risk_reason 风险原因 text", "updated_at 更新时间 date"}},
      {"product", "产品", "商品目录", "sales", "products", "product_id",
       {"product_id 产品ID number", "name 产品名称 text", "category 分类 text", "price 价格 number"}},
      {"inventory", "库存", "库存水位（含低于补货点预警）", "operations", "inventory", "inventory_id",
       {"inventory_id 库存ID number", "product_id 产品ID number", "warehouse 仓库 text", "stock_level 库存量 number",
        "reorder_point 补货点 number", "updated_at 更新时间 date"}},
      {"purchase_request", "采购申请", "库存补货采购申请", "operations", "purchase_requests", "purchase_request_id",
       {"purchase_request_id 申请ID number", "product_id 产品ID number", "quantity 数量 number",
        "status 状态 enum pending,approved,rejected", "created_at 申请时间 date"}},
      {"production_line", "产线", "产线负荷与人员配置（动态产线平衡场景）", "operations", "production_lines", "line_id",
       {"line_id 产线ID number", "name 产线名称 text", "load 负荷 number", "headcount 在编人数 number",
        "capacity 产能 number", "threshold 负荷阈值 number", "updated_at 更新时间 date"}},
      {"product_price", "产品价格", "产品价格与调价风险标记（关税敞口场景）", "sales", "product_prices", "price_id",
       {"price_id 价格ID number", "product_id 产品ID number", "product_name 产品名称 text", "price 当前价格 number",
        "prev_price 原价格 number", "risk_flag 风险标记 bool", "risk_reason 风险原因 text", "updated_at 更新时间 date"}},
      {"equipment", "设备", "生产设备传感器读数（温度/振动）与状态", "operations", "equipment", "equipment_id",
       {"equipment_id 设备ID number", "name 设备名称 text", "temperature 温度 number", "vibration 振动 number",
        "status 状态 text", "updated_at 更新时间 date"}},
      {"work_order", "维护工单", "设备维护工单（AI 诊断自动生成）", "operations", "work_orders", "work_order_id",
       {"work_order_id 工单ID number", "equipment_id 设备ID number", "priority 优先级 enum low,medium,high",
        "status 状态 enum open,in_progress,done", "summary 工单摘要 text", "created_at 创建时间 date"}},
      {"supplier", "供应商", "供应商状态与关键性标记（供应链应急场景）", "operations", "suppliers", "supplier_id",
       {"supplier_id 供应商ID number", "name 供应商名称 text", "status 状态 enum active,interrupted,restoring",
        "critical 关键供应商 bool", "updated_at 更新时间 date"}},
      {"risk_event", "风险事件", "灾害/风险事件（野火、停电、洪水等）", "operations", "risk_events", "event_id",
       {"event_id 事件ID number", "type 事件类型 text", "severity 严重程度 enum low,medium,high,critical",
        "region 影响区域 text", "status 状态 enum active,closed", "created_at 发生时间 date"}},
      {"staff_shift", "班次", "医护人员班次负荷（医院 ER 排班优化）", "operations", "staff_shifts", "shift_id",
       {"shift_id 班次ID number", "staff_id 人员ID number", "name 姓名 text", "role 角色 text", "load 负荷 number",
        "capacity 容量 number", "hospital 医院 text", "updated_at 更新时间 date"}},
      {"supply_item", "供应物料", "供应物料交付计划（物料评审与重排期场景）", "operations", "supply_items", "item_id",
       {"item_id 物料ID number", "material 物料名称 text", "quantity 数量 number", "scheduled_date 计划交付日期 date",
        "revised_date 调整后交付日期 date", "status 状态 enum on_time,delayed,delivered", "risk_flag 风险标记 bool",
        "updated_at 更新时间 date"}},
      {"quote", "报价单", "客户报价单（报价周期加速场景）", "sales", "quotes", "quote_id",
       {"quote_id 报价ID number", "customer 客户 text", "product_id 产品ID number", "product_name 产品名称 text",
        "quantity 数量 number", "unit_price 单价 number", "amount 金额 number",
        "status 状态 enum quoted,approved,rejected", "created_at 创建时间 date", "updated_at 更新时间 date"}},
  };
  return types;
}

const std::vector<demoAction>& demoActions() {
  // Each :placeholder of a SET list needs a parameter of the same name, and each insert column
  // does too. Every modify also lists expected_updated_at, because writeBackOf puts that
  // placeholder into its WHERE clause.
  static const std::vector<demoAction> actions = {
      {"customer", "update_customer_credit", "modify", "customer_id", "更新客户信用评分与额度（乐观锁：按期望 updated_at 判定冲突）",
       {"customer_id* number", "credit_score* number", "credit_limit* number", "expected_updated_at string"},
       "credit_score=:credit_score, credit_limit=:credit_limit", "customers customer_id"},
      {"order", "update_order_status", "modify", "order_id", "更新订单状态（乐观锁：按期望 updated_at 判定冲突）",
       {"order_id* number", "status* string shipped,cancelled,pending", "expected_updated_at string"},
       "status=:status", "orders order_id"},
      {"order", "flag_order_risk", "modify", "order_id", "标记订单风险（乐观锁：按期望 updated_at 判定冲突）",
       {"order_id* number", "risk_flag* boolean", "risk_reason string", "expected_updated_at string"},
       "risk_flag=:risk_flag, risk_reason=:risk_reason", "orders order_id"},
      {"inventory", "update_inventory", "modify", "inventory_id", "更新库存量（乐观锁：按期望 updated_at 判定冲突）",
       {"inventory_id* number", "stock_level* number {0,1000000}", "expected_updated_at string"},
       "stock_level=:stock_level", "inventory inventory_id"},
      {"purchase_request", "create_purchase_request", "create", "", "创建采购申请（写入 product_id/quantity，status=待审批）",
       {"product_id* number", "quantity* number"}, "product_id quantity", nullptr},
      {"production_line", "update_production_line", "modify", "line_id", "调整产线负荷与在编人数（乐观锁：按期望 updated_at 判定冲突）",
       {"line_id* number", "load* number", "headcount* number", "expected_updated_at string"},
       "load=:load, headcount=:headcount", "production_lines line_id"},
      {"product_price", "update_product_price", "modify", "price_id", "调整产品价格并标记风险（乐观锁：按期望 updated_at 判定冲突）",
       {"price_id* number", "price* number", "risk_flag boolean", "risk_reason string", "expected_updated_at string"},
       "price=:price, risk_flag=:risk_flag, risk_reason=:risk_reason", "product_prices price_id"},
      {"equipment", "update_equipment_reading", "modify", "equipment_id", "更新设备传感器读数（温度/振动，乐观锁）",
       {"equipment_id* number", "temperature number", "vibration number", "expected_updated_at string"},
       "temperature=:temperature, vibration=:vibration", "equipment equipment_id"},
      {"work_order", "create_work_order", "create", "", "创建维护工单（写入 equipment_id/priority/status/summary）",
       {"equipment_id* number", "priority* string low,medium,high", "status string open,in_progress,done",
        "summary* string"},
       "equipment_id priority status summary", nullptr},
      {"supplier", "update_supplier_status", "modify", "supplier_id", "更新供应商状态（乐观锁：按期望 updated_at 判定冲突）",
       {"supplier_id* number", "status* string active,interrupted,restoring", "expected_updated_at string"},
       "status=:status", "suppliers supplier_id"},
      {"risk_event", "create_risk_event", "create", "", "登记风险事件（写入 type/severity/region/status）",
       {"type* string", "severity* string low,medium,high,critical", "region* string", "status string active,closed"},
       "type severity region status", nullptr},
      {"staff_shift", "update_shift_load", "modify", "shift_id", "调整班次负荷（乐观锁：按期望 updated_at 判定冲突）",
       {"shift_id* number", "load* number", "expected_updated_at string"}, "load=:load", "staff_shifts shift_id"},
      {"supply_item", "update_delivery_status", "modify", "item_id", "更新物料交付状态并重排日期（乐观锁）",
       {"item_id* number", "status* string on_time,delayed,delivered", "risk_flag boolean", "revised_date string",
        "expected_updated_at string"},
       "status=:status, risk_flag=:risk_flag, revised_date=:revised_date", "supply_items item_id"},
      {"quote", "create_quote", "create", "", "创建报价单（写入 customer/product/quantity/unit_price/amount/status）",
       {"customer* string", "product_id* number", "product_name* string", "quantity* number", "unit_price* number",
        "amount* number", "status string quoted,approved,rejected"},
       "customer product_id product_name quantity unit_price amount status", nullptr},
      {"quote", "approve_quote", "modify", "quote_id", "审批报价单（乐观锁：按期望 updated_at 判定冲突）",
       {"quote_id* number", "status* string quoted,approved,rejected", "expected_updated_at string"},
       "status=:status", "quotes quote_id"},
  };
  return actions;
}

// Turns "low,medium,high" into ["low","medium","high"]. Properties and action parameters share it,
// so both spell their allowed values the same way and keep the written order.
Json enumOf(const std::string& list) {
  Json values = Json::array();
  for (const auto& v : text::Split(list, ",")) values.push_back(v);
  return values;
}

// For the order type, "status 状态 enum shipped,cancelled,pending" at ordinal 4 gives a property
// named status of type enum, mapped to column status, with constraints
// {"enum":["shipped","cancelled","pending"]}. A spec with fewer than three words makes at() throw.
PropertyInput propertyOf(const char* spec, int64_t ordinal) {
  const auto parts = text::Split(spec, " ");
  PropertyInput p;
  p.name = parts.at(0);
  p.display_name = parts.at(1);
  p.data_type = parts.at(2);
  // The property name doubles as the column name, so the names in demoTypes() have to be the real
  // columns of the demo tables.
  p.mapped_column = p.name;
  p.ordinal = ordinal;
  // Ordinals start at 1, so exactly the first property of a type carries the key mark.
  p.is_primary_key = ordinal == 1;
  // Without a fourth word the constraints keep their default value; no empty enum is written.
  if (parts.size() > 3) p.constraints = json::Write(Json{{"enum", enumOf(parts[3])}});
  return p;
}

// Builds the JSON Schema of an action's input. For update_inventory, "stock_level* number
// {0,1000000}" becomes a stock_level property with type number, minimum 0 and maximum 1000000, and
// required lists inventory_id and stock_level. Later starts compare this text with the stored
// schema, so an edit to the specs reaches existing databases through refreshDemoActionSchemas.
std::string paramSchemaOf(const demoAction& a) {
  Json props = Json::object();
  Json required = Json::array();
  for (const char* spec : a.params) {
    auto parts = text::Split(spec, " ");
    std::string name = parts.at(0);
    // The star has to go before the name is used as a key, or the schema would describe a
    // parameter called "stock_level*".
    if (name.ends_with("*")) {
      name.pop_back();
      required.push_back(name);
    }
    Json schema{{"type", parts.at(1)}};
    if (parts.size() > 2) {
      const std::string& extra = parts[2];
      // The opening brace is what tells a range from a value list. Only the third word is read, so
      // one parameter can have a range or an enum, not both.
      if (extra.starts_with("{")) {
        // Drops the two braces: "{0,1000000}" has 11 characters, and the 9 from position 1 are
        // "0,1000000".
        auto bounds = text::Split(extra.substr(1, extra.size() - 2), ",");
        // Bounds are read as integers, and one that does not parse turns into 0 instead of
        // failing.
        schema["minimum"] = text::ParseInt(bounds.at(0)).value_or(0);
        schema["maximum"] = text::ParseInt(bounds.at(1)).value_or(0);
      } else {
        schema["enum"] = enumOf(extra);
      }
    }
    props[name] = std::move(schema);
  }
  return json::Write(Json{{"type", "object"}, {"properties", props}, {"required", required}});
}

// Produces the stored write-back settings in one of two shapes: a modify gets a full UPDATE
// template with the optimistic lock, a create gets a map of insert columns. Both carry the id of
// the data source they write to.
std::string writeBackOf(const demoAction& a, uint64_t data_source_id) {
  Json cfg{{"data_source_id", data_source_id}};
  // The view makes this a comparison of text; comparing the two char pointers directly would
  // compare addresses.
  if (std::string_view(a.edit_type) == "modify") {
    const auto target = text::Split(a.where_key, " ");
    cfg["optimistic_lock"] = true;
    // update_order_status yields "UPDATE orders SET status=:status, updated_at=strftime(...) WHERE
    // order_id=:order_id AND updated_at=:expected_updated_at". If the row was changed after the
    // caller read it, its updated_at differs and the statement matches no row. Each write sets a
    // new stamp for the next caller to compare, with fractions of a second so that close writes
    // can be told apart. The key column name is also its parameter name, hence target.at(1) twice.
    cfg["sql_template"] = fmt::format(
        "UPDATE {} SET {}, updated_at=strftime('%Y-%m-%d %H:%M:%f','now') WHERE {}=:{} AND "
        "updated_at=:expected_updated_at",
        target.at(0), a.set_clause, target.at(1), target.at(1));
  } else {
    Json columns = Json::object();
    // Column and parameter share one name, so create_purchase_request gives
    // {"product_id":"product_id","quantity":"quantity"}. Columns not listed, such as created_at,
    // do not appear in the map.
    for (const auto& c : text::Split(a.set_clause, " ")) columns[c] = c;
    cfg["insert_columns"] = columns;
  }
  return json::Write(cfg);
}

// The full definition the seed wants for one type. It serves twice: CreateObjectType receives it
// for a missing type, and for a stored type its properties and action schemas are compared with
// what the database holds.
CreateObjectTypeRequest requestOf(const demoType& t, uint64_t data_source_id) {
  CreateObjectTypeRequest req;
  req.name = t.name;
  req.display_name = t.display_name;
  req.description = t.description;
  req.category = t.category;
  req.data_source_id = data_source_id;
  req.base_table = t.table;
  req.pk_column = t.pk;
  int64_t ordinal = 0;
  // The pre-increment gives the first property ordinal 1, the value propertyOf takes as the sign
  // of the primary key.
  for (const char* spec : t.properties) req.properties.emplace_back(propertyOf(spec, ++ordinal));
  for (const auto& a : demoActions()) {
    // An action is taken only by the type it names, in table order; quote therefore gets
    // create_quote first and approve_quote second.
    if (std::string_view(a.type) != t.name) continue;
    ActionInput in;
    in.name = a.name;
    in.description = a.description;
    in.edit_type = a.edit_type;
    in.idempotency_key_field = a.key_field;
    in.param_schema = paramSchemaOf(a);
    // Write-back goes to the same data source the type's base table is read from.
    in.write_back_config = writeBackOf(a, data_source_id);
    req.actions.emplace_back(std::move(in));
  }
  return req;
}

}  // namespace

// Compares meaning, not text: spacing is lost in parsing, and nlohmann::json keeps object keys
// sorted, so {"a":1,"b":2} equals {"b":2,"a":1}. Array order still counts, so a reordered enum is
// a difference. Text that does not parse equals nothing, not even itself.
bool jsonEqual(std::string_view a, std::string_view b) {
  auto x = json::Parse(a);
  auto y = json::Parse(b);
  if (!x || !y) return false;
  return nlohmann::json(*x) == nlohmann::json(*y);
}

// `stored`: the type's actions in id order.
Status refreshDemoActionSchemas(const ctx::Context& c, const db::Database& database, uint64_t type_id,
                                const std::vector<std::optional<ActionInput>>& actions,
                                const std::vector<ontology::OntologyAction>& stored, const log::Logger& logger) {
  for (const auto& a : actions) {
    if (!a || a->param_schema.empty()) continue;
    // Matched by name, and the first hit wins, which is the lowest id when a name occurs twice.
    auto found = std::find_if(stored.begin(), stored.end(), [&](const auto& s) { return s.Name == a->name; });
    // An action missing from the stored type is not added here; this function only updates rows
    // that exist.
    if (found == stored.end()) continue;
    // Without this check every start would rewrite and log each schema. A stored schema that is
    // not valid JSON fails the comparison and is replaced.
    if (jsonEqual(found->ParamSchema, a->param_schema)) continue;
    // Sets one column of one row by id; the description, edit type and write-back settings stay as
    // stored. The first failure ends the refresh and is passed up to the caller, which ends the
    // seeding.
    if (auto st = database.Exec(c, "UPDATE ontology_actions SET param_schema = ? WHERE id = ?",
                                {a->param_schema, found->ID});
        !st)
      return Fail(Wrap(fmt::format("refresh demo action {} param_schema: ", text::Quote(a->name)), st.error()));
    logger.Info(c, "Demo action param_schema refreshed", {{"object_type_id", type_id}, {"action", a->name}});
  }
  return {};
}

// A seeded type stored by an earlier release gets the properties the seed
// declares now and it lacks (the demo actions write them); what is stored,
// a user's own properties among it, stays, and a column a stored property
// already maps is left to it. A property that cannot be added is logged,
// never a reason not to start. `stored`: the type's properties. True when
// an addition was tried (the type's definition may have been rewritten).
bool addMissingDemoProperties(const ctx::Context& c, ontology::OntologyService& svc, uint64_t type_id,
                              const CreateObjectTypeRequest& req,
                              const std::vector<ontology::OntologyProperty>& stored, const log::Logger& logger) {
  bool tried = false;
  std::set<std::string> names, columns;
  for (const auto& p : stored) {
    names.insert(p.Name);
    // A stored property without a mapped column is taken to map the column of its own name.
    columns.insert(p.MappedColumn.empty() ? p.Name : p.MappedColumn);
  }
  for (const auto& p : req.properties) {
    // Either clash is enough to skip. If a user's property "risky" maps risk_flag, the seed's
    // risk_flag is left out, so that one column is not mapped twice.
    if (!p || names.contains(p->name) || columns.contains(p->mapped_column)) continue;
    // Copied because the request is const and is still used by the caller, while ordinal and key
    // mark must differ for an addition.
    PropertyInput in = *p;
    in.ordinal = 0;  // after the stored ones
    // Even the property the seed declares first is added as an ordinary one; a stored type's key
    // is not reassigned.
    in.is_primary_key = false;
    // Set before the call, so a failed addition counts too: the caller must then read the actions
    // again whatever the outcome.
    tried = true;
    if (auto st = svc.AddProperty(c, type_id, in); !st) {
      logger.Warn(c, "Demo property not added to a stored object type",
                  {{"name", req.name}, {"property", p->name}, {"error", ErrorText(st.error())}});
      continue;
    }
    logger.Info(c, "Demo property added to a stored object type", {{"name", req.name}, {"property", p->name}});
  }
  return tried;
}

// The stored seeded types by name (the first by id of a name), with their
// properties and actions: three queries for all of them.
struct storedDemoTypes {
  // Keyed by type name, while the two maps below are keyed by type id. A type without properties
  // or actions has no entry there, and the caller's operator[] then supplies an empty vector.
  std::map<std::string, ontology::OntologyObjectType> types;
  std::map<uint64_t, std::vector<ontology::OntologyProperty>> properties;
  std::map<uint64_t, std::vector<ontology::OntologyAction>> actions;
};

Result<storedDemoTypes> readStoredDemoTypes(const ctx::Context& c, const db::Database& database) {
  storedDemoTypes out;
  db::List names;
  for (const auto& t : demoTypes()) names.emplace_back(std::string(t.name));
  VT_TRY(auto types, db::Find<ontology::OntologyObjectType>(c, database, "name IN ?", {names}, {.order_by = "id"}));
  // On a first start nothing is stored, and returning here avoids two more queries with an empty
  // id list.
  if (types.empty()) return out;
  db::List ids;
  for (auto& t : types) {
    // Rows come in id order, so the lowest id of a name is kept. A later duplicate also stays out
    // of ids, so its properties and actions are not loaded.
    if (out.types.contains(t.Name)) continue;
    // The id has to be read before the next statement moves the row into the map.
    ids.emplace_back(static_cast<int64_t>(t.ID));
    out.types.emplace(t.Name, std::move(t));
  }
  VT_TRY(auto props, db::Find<ontology::OntologyProperty>(c, database, "object_type_id IN ?", {ids},
                                                          {.order_by = "ordinal, id"}));
  // Rows arrive ordered by ordinal and id across all types; grouping them by type keeps that order
  // within each type.
  for (auto& p : props) out.properties[p.ObjectTypeID].push_back(std::move(p));
  VT_TRY(auto actions,
         db::Find<ontology::OntologyAction>(c, database, "object_type_id IN ?", {ids}, {.order_by = "id"}));
  for (auto& a : actions) out.actions[a.ObjectTypeID].push_back(std::move(a));
  return out;
}

// Runs types, then links, then metrics, since links need the ids of both ends and the metrics need
// the id of the order type. The demo data source must be registered before the call. Types and
// links are looked up by name first, so the function can run on every start and skips those
// already there.
Status SeedDemoOntology(const ctx::Context& c, const db::Database& database, const log::Logger& logger) {
  auto repo = ontology::NewOntologyRepository(database);
  auto svc = ontology::NewOntologyService(database, repo);
  VT_TRY(auto source, repository::NewDataSourceRepository(database)->GetByName(c, kDemoDataSourceName));
  if (!source)
    return Fail(NewError(fmt::format("demo data source {} not registered", text::Quote(kDemoDataSourceName))));
  // Goes into the requests for new types and their actions. Types already stored are not pointed
  // to it if the id has changed since.
  const uint64_t ds = source->ID;

  // Read once for all types before the loop, so it shows the state before any property is added
  // below.
  VT_TRY(auto stored, readStoredDemoTypes(c, database));
  std::map<std::string, uint64_t> ids;
  log::Attrs attrs;
  for (const auto& t : demoTypes()) {
    auto req = requestOf(t, ds);
    auto existing = stored.types.find(t.name);
    uint64_t id = 0;
    if (existing != stored.types.end()) {
      id = existing->second.ID;
      logger.Info(c, "Object type already exists, skip", {{"name", t.name}});
      // Taken from that first read, so it is good only while the type's definition has not been
      // touched; the branch below decides this.
      const auto& actions = stored.actions[id];
      // Properties go first, because adding one may rewrite the type's definition and with it the
      // action rows. After any attempt the actions are read again, so that the schema update uses
      // current ids.
      if (addMissingDemoProperties(c, *svc, id, req, stored.properties[id], logger)) {
        VT_TRY(auto reread, repo->GetActionsByObjectType(c, id));
        VT_CHECK(refreshDemoActionSchemas(c, database, id, req.actions, reread, logger));
      } else {
        // Nothing was attempted, so the actions loaded at the start still hold and a query is
        // saved.
        VT_CHECK(refreshDemoActionSchemas(c, database, id, req.actions, actions, logger));
      }
    } else {
      // Assigns the id declared above the branch. An error leaves the function at once, and types
      // created in earlier rounds are not removed here.
      VT_TRY(id, svc->CreateObjectType(c, req));
      logger.Info(c, "Object type created", {{"name", t.name}, {"id", id}});
    }
    // Filled for stored and new types alike, so the ids.at() lookups below find every type
    // declared in demoTypes().
    ids[t.name] = id;
    attrs.emplace_back(t.name, id);
  }

  struct demoLink {
    // Must equal in.name: the check for an existing link compares this text with the stored name,
    // and a mismatch would add the link again on each start.
    const char* name;
    // Both ends are given by type name, as ids differ between databases; they are resolved through
    // the ids map in the loop.
    const char* source;
    const char* target;
    LinkInput in;
  };
  // The two links describe their join differently. customer_to_order is 1:N and names a property
  // on each side, customer_id on both. order_to_product is N:N and names the table order_items,
  // with order_id for the source and product_id for the target.
  const demoLink links[] = {
      {"customer_to_order", "customer", "order",
       {.name = "customer_to_order", .cardinality = "1:N", .direction = "directed",
        .source_property = "customer_id", .target_property = "customer_id"}},
      {"order_to_product", "order", "product",
       {.name = "order_to_product", .cardinality = "N:N", .direction = "directed",
        .join_dataset = json::Write(Json{{"join_table", "order_items"}, {"source_key", "order_id"},
                                         {"target_key", "product_id"}})}},
  };
  for (const auto& l : links) {
    const uint64_t source_id = ids.at(l.source);
    VT_TRY(auto existing, repo->GetLinksByObjectType(c, source_id));
    bool found = false;
    // Only the name is compared. A stored link of that name is kept as it is, even if its
    // cardinality or keys differ from the table above.
    for (const auto& e : existing) found = found || e.Name == l.name;
    if (found) {
      logger.Info(c, "Link already exists, skip", {{"name", l.name}});
      continue;
    }
    // The table is const and lacks the target id, so a copy is completed for each link.
    LinkInput in = l.in;
    in.target_object_type_id = ids.at(l.target);
    VT_CHECK(svc->AddLink(c, source_id, in));
    logger.Info(c, "Link created", {{"name", l.name}, {"source_object_id", source_id}});
  }
  // Receives the service and the order type's id, so it can only run once the type loop is done.
  // An error here is returned, and the final log line is then not written.
  VT_CHECK(SeedDemoMetrics(c, database, svc, ids.at("order"), logger));
  // The attributes pair each type name with its id, for stored and newly created types alike.
  logger.Info(c, "Demo ontology seeded", attrs);
  return {};
}

}  // namespace vantri::caldrin::server
