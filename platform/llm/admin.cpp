// Route and provider administration of the LLM handler.
#include <charconv>

#include "platform/crypto/secret.h"
#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/text/text.h"
#include "platform/llm/handlers.h"
#include "platform/model/json.h"
#include "platform/repository/key.h"

namespace vantri::llm {

namespace {

std::string Trimmed(std::string_view s) { return std::string(text::TrimUnicodeSpace(s)); }

std::optional<uint64_t> ParseID(const std::string& s) { return text::ParseUint(s); }

// Typed reads of optional body members; a present member of another type
// is a decoding failure.
struct Body {
  // A reference, not a copy: the parsed body must outlive this reader and the pointers Find
  // returns.
  const Json& j;
  // Empty while all reads so far were well typed. Handlers read all their members first and test
  // this once, before they use the values.
  Error err{};

  const Json* Find(std::string_view key) {
    auto it = j.find(key);
    // A JSON null counts as absent. In an update, {"description":null} therefore leaves the text
    // as stored, while {"description":""} clears it.
    return it == j.end() || it->is_null() ? nullptr : &*it;
  }
  void Bad(std::string_view key, std::string_view want) {
    // The first failure is kept, so the answer names the first wrong member in the order the
    // handler reads them.
    if (!err) err = NewError("field " + std::string(key) + " must be " + std::string(want));
  }
  bool String(std::string_view key, std::string& out) {
    const Json* v = Find(key);
    if (!v) return false;
    // The comma operator calls Bad and then yields false. False thus means absent or wrongly
    // typed, and just err tells the two apart; in both cases `out` keeps the value it had, which
    // is how defaults and stored values survive.
    if (!v->is_string()) return Bad(key, "a string"), false;
    out = v->get<std::string>();
    return true;
  }
  bool Int(std::string_view key, int64_t& out) {
    const Json* v = Find(key);
    if (!v) return false;
    // A number with a fraction, such as 1.5, is refused instead of being cut to 1.
    if (!v->is_number_integer()) return Bad(key, "an integer"), false;
    out = v->get<int64_t>();
    return true;
  }
  bool Number(std::string_view key, double& out) {
    const Json* v = Find(key);
    if (!v) return false;
    // Whole numbers pass as well: 3 is read as 3.0.
    if (!v->is_number()) return Bad(key, "a number"), false;
    out = v->get<double>();
    return true;
  }
  bool Bool(std::string_view key, bool& out) {
    const Json* v = Find(key);
    if (!v) return false;
    if (!v->is_boolean()) return Bad(key, "a boolean"), false;
    out = v->get<bool>();
    return true;
  }
};

Result<Json> DecodeObject(http::Context& c) {
  auto body = c.BodyJson();
  if (!body) return Fail(NewError(detail::DecodeText(body.error())));
  // Arrays and bare values stop here, so Body can rely on holding an object.
  if (!body->is_object()) return Fail(NewError("body must be a JSON object"));
  return std::move(*body);
}

void Invalid(http::Context& c, std::string_view message) {
  detail::WriteError(c, 400, "LLM_INVALID_REQUEST", message);
}

bool IsNotFound(const Error& e) { return Is(e, repository::ErrNotFound()); }

// Writes the named columns of the row under its id, leaving the others as
// stored, and reads it back; ErrNotFound when no row has the id (any more).
template <class T>
Result<T> WriteColumns(const ctx::Context& c, const db::Database& db, const T& row,
                       const std::vector<std::string>& columns) {
  T stored;
  // The write and the read-back share one transaction, and the row is read after the write. The
  // caller can so answer with the full stored row, including columns that others changed since the
  // caller first loaded it.
  Status st = db.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_TRY(auto n, db::UpdateFields(c, tx, row, columns));
    // The row can vanish between the caller's first lookup and this write. No matching row becomes
    // ErrNotFound, which the handlers turn into a 404 and not a 500.
    if (n == 0) return Fail(repository::ErrNotFound());
    auto found = db::First<T>(c, tx, "id = ?", {row.ID});
    if (!found) return Fail(found.error());
    // Two layers: the result says whether the query worked, the optional inside it whether a row
    // came back. Hence the double dereference below.
    if (!*found) return Fail(repository::ErrNotFound());
    stored = std::move(**found);
    return {};
  });
  if (!st) return Fail(st.error());
  return stored;
}

}  // namespace

void Handler::resync(const ctx::Context& c, std::string_view warning) {
  // Handlers call this once the database holds the change, so a failed sync is logged as a warning
  // and the request still succeeds.
  if (auto st = gw_->SyncFromDB(c, db_); !st) logger_.Warn(c, warning, {{"error", st.error()->Error()}});
}

void Handler::ListRoutes(http::Context& c) {
  // Listing needs repo_ alone. The handlers that change something also ask for db_, from which
  // they resync the gateway.
  if (!repo_) return detail::WriteError(c, 503, "LLM_ROUTE_MGMT_UNAVAILABLE", "LLM 路由管理未配置（repo 缺失）");
  auto routes = repo_->ListRoutes(c);
  if (!routes) {
    logger_.Error(c, "llm gateway: list routes failed", {{"error", routes.error()->Error()}});
    return detail::WriteError(c, 500, "LLM_ROUTE_LIST_FAILED", "查询路由表失败：" + routes.error()->Error());
  }
  Json list = Json::array();
  for (const auto& r : *routes) list.push_back(model::ToJson(r));
  Json budget = Json::object();
  // The budget figures come from the gateway object, not from the routes just read.
  budget["enabled"] = gw_->BudgetEnabled();
  budget["user_limit_cents"] = gw_->UserBudgetCents();
  budget["app_limit_cents"] = gw_->AppBudgetCents();
  Json out = Json::object();
  out["routes"] = std::move(list);
  out["budget"] = std::move(budget);
  detail::WriteOk(c, 200, std::move(out));
}

void Handler::CreateRoute(http::Context& c) {
  if (!repo_ || !db_) return detail::WriteError(c, 503, "LLM_ROUTE_MGMT_UNAVAILABLE", "LLM 路由管理未配置");
  auto j = DecodeObject(c);
  if (!j) return Invalid(c, "invalid request: " + ErrorText(j.error()));
  Body b{*j};
  model::LlmRoute row;
  std::string task;
  b.String("task_type", task);
  b.String("model_alias", row.ModelAlias);
  b.String("provider_order", row.ProviderOrder);
  b.String("fallback_order", row.FallbackOrder);
  b.Int("cost_limit_cents", row.CostLimitCents);
  // Set before the body is read, because an absent member leaves the value alone: a route created
  // without "enabled" is switched on.
  row.Enabled = true;
  b.Bool("enabled", row.Enabled);
  b.String("description", row.Description);
  if (b.err) return Invalid(c, "invalid request: " + ErrorText(b.err));
  // Trimming comes before the emptiness check, so a task type of blanks is refused. It also comes
  // before the lookups below, which compare the trimmed texts.
  row.TaskType = Trimmed(task);
  if (row.TaskType.empty()) return Invalid(c, "任务类型（task_type）不能为空");
  if (row.CostLimitCents < 0) return Invalid(c, "预算限额（cost_limit_cents）不能为负");
  row.ModelAlias = Trimmed(row.ModelAlias);
  // A missing or blank alias falls back to the task type: " chat " without an alias gives task
  // type "chat" and alias "chat".
  if (row.ModelAlias.empty()) row.ModelAlias = row.TaskType;

  // A route is identified by task type and alias together. The lambda holds `row` by reference and
  // runs twice, before the upsert to see whether the route exists and after it to fetch what was
  // stored.
  auto find = [&](const std::vector<model::LlmRoute>& rows) -> std::optional<model::LlmRoute> {
    for (const auto& r : rows) {
      if (r.TaskType == row.TaskType && r.ModelAlias == row.ModelAlias) return r;
    }
    return std::nullopt;
  };
  // Decides between 200 and 201 and fills "created"; it does not steer the write. That is why a
  // failed listing is logged and the request goes on, with the route counted as new.
  bool existed = false;
  if (auto all = repo_->ListRoutes(c); all) {
    existed = find(*all).has_value();
  } else {
    logger_.Warn(c, "llm gateway: list routes for existence check failed", {{"error", all.error()->Error()}});
  }
  const bool enabled = row.Enabled;
  if (auto st = repo_->UpsertRoute(c, row); !st) {
    logger_.Error(c, "llm gateway: create route failed", {{"error", st.error()->Error()}, {"task_type", row.TaskType}});
    return detail::WriteError(c, 500, "LLM_ROUTE_CREATE_FAILED", "创建路由失败：" + st.error()->Error());
  }
  // The list is read again because the row built from the body lacks what the database holds, such
  // as the id of a route that existed before.
  model::LlmRoute stored = row;
  if (auto all = repo_->ListRoutes(c); all) {
    if (auto r = find(*all)) {
      stored = *r;
    } else {
      // An id of 0 marks that the stored row could not be read back. The follow-up write of the
      // switch is then skipped, and the answer shows the values from the request.
      stored.ID = 0;
    }
  } else {
    stored.ID = 0;
  }
  // The upsert keeps the stored switch; an administrator's overwrite sets it.
  if (stored.ID != 0 && stored.Enabled != enabled) {
    // Changed on the row read back after the upsert, so this second write carries the stored id
    // and columns.
    stored.Enabled = enabled;
    if (auto st = repo_->UpdateRoute(c, stored); !st) {
      logger_.Error(c, "llm gateway: create route failed", {{"error", st.error()->Error()}, {"task_type", row.TaskType}});
      return detail::WriteError(c, 500, "LLM_ROUTE_CREATE_FAILED", "创建路由失败：" + st.error()->Error());
    }
  }
  resync(c, "llm gateway: sync after route create failed");
  Json out = Json::object();
  out["created"] = !existed;
  out["route"] = model::ToJson(stored);
  detail::WriteOk(c, existed ? 200 : 201, std::move(out));
}

void Handler::UpdateRoute(http::Context& c) {
  if (!repo_ || !db_) return detail::WriteError(c, 503, "LLM_ROUTE_MGMT_UNAVAILABLE", "LLM 路由管理未配置");
  auto id = ParseID(c.Param("id"));
  if (!id) return Invalid(c, "无效的路由 ID");
  auto j = DecodeObject(c);
  if (!j) return Invalid(c, "invalid request: " + ErrorText(j.error()));
  // This first lookup gives a clean 404 for an unknown id and supplies the values that the body is
  // laid over.
  auto row = repo_->GetRouteByID(c, *id);
  if (!row) {
    if (IsNotFound(row.error())) return detail::WriteError(c, 404, "LLM_ROUTE_NOT_FOUND", "路由不存在");
    logger_.Error(c, "llm gateway: get route failed", {{"error", row.error()->Error()}, {"id", *id}});
    return detail::WriteError(c, 500, "LLM_ROUTE_GET_FAILED", "查询路由失败：" + row.error()->Error());
  }
  Body b{*j};
  // The copy may be out of date by the time it is written. That does no harm as long as `columns`
  // names just the members present in the body, since the other columns are not written.
  model::LlmRoute r = *row;
  std::vector<std::string> columns;
  // The value and its column name go together: the read changes r, and the name pushed here makes
  // WriteColumns store it. A new updatable member needs both.
  if (b.Int("cost_limit_cents", r.CostLimitCents)) columns.push_back("cost_limit_cents");
  if (b.String("fallback_order", r.FallbackOrder)) columns.push_back("fallback_order");
  if (b.String("provider_order", r.ProviderOrder)) columns.push_back("provider_order");
  if (b.Bool("enabled", r.Enabled)) columns.push_back("enabled");
  if (b.String("description", r.Description)) columns.push_back("description");
  // Checked before the write, so a body with one wrongly typed member changes nothing, even if its
  // other members were fine.
  if (b.err) return Invalid(c, "invalid request: " + ErrorText(b.err));
  auto saved = WriteColumns(c, db_, r, columns);
  if (!saved) {
    if (IsNotFound(saved.error())) return detail::WriteError(c, 404, "LLM_ROUTE_NOT_FOUND", "路由不存在");
    logger_.Error(c, "llm gateway: update route failed", {{"error", saved.error()->Error()}, {"id", *id}});
    return detail::WriteError(c, 500, "LLM_ROUTE_UPDATE_FAILED", "更新路由失败：" + saved.error()->Error());
  }
  resync(c, "llm gateway: sync after route update failed");
  Json out = Json::object();
  // Shows the row as read back, not the local copy r, whose other columns may be stale.
  out["route"] = model::ToJson(*saved);
  detail::WriteOk(c, 200, std::move(out));
}

void Handler::DeleteRoute(http::Context& c) {
  if (!repo_ || !db_) return detail::WriteError(c, 503, "LLM_ROUTE_MGMT_UNAVAILABLE", "LLM 路由管理未配置");
  auto id = ParseID(c.Param("id"));
  if (!id || *id == 0) return Invalid(c, "无效的路由 ID");
  // Loaded before the deletion because the answer returns the deleted route, which could not be
  // read afterwards.
  auto row = repo_->GetRouteByID(c, *id);
  if (!row) {
    if (IsNotFound(row.error())) return detail::WriteError(c, 404, "LLM_ROUTE_NOT_FOUND", "路由不存在");
    logger_.Error(c, "llm gateway: get route failed", {{"error", row.error()->Error()}, {"id", *id}});
    return detail::WriteError(c, 500, "LLM_ROUTE_GET_FAILED", "查询路由失败：" + row.error()->Error());
  }
  if (auto st = repo_->DeleteRouteByID(c, *id); !st) {
    logger_.Error(c, "llm gateway: delete route failed", {{"error", st.error()->Error()}, {"id", *id}});
    return detail::WriteError(c, 500, "LLM_ROUTE_DELETE_FAILED", "删除路由失败：" + st.error()->Error());
  }
  resync(c, "llm gateway: sync after route delete failed");
  Json out = Json::object();
  out["deleted"] = *id;
  out["route"] = model::ToJson(*row);
  detail::WriteOk(c, 200, std::move(out));
}

namespace {

// Applies the provider members present in the body; false on a key that
// could not be encrypted (the answer is then written).
struct ProviderFields {
  // The key in plain text, held apart from the provider. The handlers encrypt it and put just the
  // result into the provider's APIKeyEncrypted.
  std::string api_key;
  // True for an empty text too; false for an absent, null or wrongly typed key.
  bool has_api_key = false;
};

// Reads the members present into the provider and names their columns in
// `columns` (the key aside: it is encrypted first).
void ReadProvider(Body& b, model::LlmProvider& p, ProviderFields& f, std::vector<std::string>& columns) {
  // The read runs first, as the argument, and stores the value in p; its result then decides
  // whether the column is named. Members the body leaves out so add no column.
  auto note = [&columns](bool present, const char* column) {
    if (present) columns.emplace_back(column);
  };
  note(b.String("name", p.Name), "name");
  note(b.String("kind", p.Kind), "kind");
  note(b.String("base_url", p.BaseURL), "base_url");
  f.has_api_key = b.String("api_key", f.api_key);
  note(b.String("default_model", p.DefaultModel), "default_model");
  // The body member and the column are spelled differently here: cost_per_1k is what clients send,
  // cost_per1_k is what the database write is given.
  note(b.Number("cost_per_1k", p.CostPer1K), "cost_per1_k");
  note(b.Int("weight", p.Weight), "weight");
  note(b.Bool("is_active", p.IsActive), "is_active");
  note(b.Int("priority", p.Priority), "priority");
  note(b.String("description", p.Description), "description");
}

// An update's key that replaces the stored one: present, not empty and not
// the mask an administrator may send back.
bool ReplacesKey(const ProviderFields& f) { return f.has_api_key && !f.api_key.empty() && f.api_key != "****"; }

}  // namespace

void Handler::CreateProvider(http::Context& c) {
  if (!repo_ || !db_) return detail::WriteError(c, 503, "LLM_PROVIDER_MGMT_UNAVAILABLE", "LLM Provider 管理未配置");
  auto j = DecodeObject(c);
  if (!j) return Invalid(c, "invalid request: " + ErrorText(j.error()));
  Body b{*j};
  model::LlmProvider p;
  // Clears whatever the model presets, so that an absent kind and an empty one both reach the
  // default chosen below.
  p.Kind = "";
  ProviderFields f;
  std::vector<std::string> columns;
  ReadProvider(b, p, f, columns);
  if (b.err) return Invalid(c, "invalid request: " + ErrorText(b.err));
  // Trimmed before the duplicate check, so "a " conflicts with an existing "a".
  p.Name = Trimmed(p.Name);
  if (p.Name.empty()) return Invalid(c, "Provider 名称（name）不能为空");
  if (p.CostPer1K < 0) return Invalid(c, "成本（cost_per_1k）不能为负");
  if (p.Weight < 0) return Invalid(c, "权重（weight）不能为负");
  // Three outcomes: a found provider is a conflict, ErrNotFound means the name is free, and
  // another error stops the request, so a failed lookup is not taken for a free name.
  if (auto found = repo_->GetProviderByName(c, p.Name); found) {
    return detail::WriteError(c, 409, "LLM_PROVIDER_NAME_CONFLICT", "Provider 名称已存在：" + p.Name);
  } else if (!IsNotFound(found.error())) {
    logger_.Error(c, "llm gateway: get provider by name failed", {{"error", found.error()->Error()}, {"name", p.Name}});
    return detail::WriteError(c, 500, "LLM_PROVIDER_GET_FAILED", "查询 Provider 失败：" + found.error()->Error());
  }
  if (p.Kind.empty()) p.Kind = ProviderKindOpenAICompatible;
  // The key is optional: without one the provider is created with no encrypted key set. If
  // encryption fails, the request ends before anything is stored.
  if (!f.api_key.empty()) {
    auto enc = crypto::EncryptSecret(f.api_key, masterKey_);
    if (!enc) {
      logger_.Error(c, "llm gateway: encrypt provider api key failed", {{"error", enc.error()->Error()}});
      return detail::WriteError(c, 500, "LLM_PROVIDER_KEY_ENCRYPT_FAILED", "密钥加密失败：" + enc.error()->Error());
    }
    p.APIKeyEncrypted = *enc;
  }
  if (auto st = repo_->CreateProvider(c, p); !st) {
    logger_.Error(c, "llm gateway: create provider failed", {{"error", st.error()->Error()}, {"name", p.Name}});
    return detail::WriteError(c, 500, "LLM_PROVIDER_CREATE_FAILED", "创建 Provider 失败：" + st.error()->Error());
  }
  resync(c, "llm gateway: sync after provider create failed");
  Json out = Json::object();
  // Built from p as CreateProvider left it; there is no read-back as in UpdateProvider.
  out["provider"] = model::ToJson(p);
  detail::WriteOk(c, 201, std::move(out));
}

void Handler::UpdateProvider(http::Context& c) {
  if (!repo_ || !db_) return detail::WriteError(c, 503, "LLM_PROVIDER_MGMT_UNAVAILABLE", "LLM Provider 管理未配置");
  auto id = ParseID(c.Param("id"));
  if (!id) return Invalid(c, "无效的 Provider ID");
  auto j = DecodeObject(c);
  if (!j) return Invalid(c, "invalid request: " + ErrorText(j.error()));
  auto row = repo_->GetProviderByID(c, *id);
  if (!row) {
    if (IsNotFound(row.error())) return detail::WriteError(c, 404, "LLM_PROVIDER_NOT_FOUND", "Provider 不存在");
    logger_.Error(c, "llm gateway: get provider failed", {{"error", row.error()->Error()}, {"id", *id}});
    return detail::WriteError(c, 500, "LLM_PROVIDER_GET_FAILED", "查询 Provider 失败：" + row.error()->Error());
  }
  Body b{*j};
  // Starts from the stored row, so members absent from the body, the encrypted key among them,
  // keep their loaded values.
  model::LlmProvider p = *row;
  ProviderFields f;
  std::vector<std::string> columns;
  ReadProvider(b, p, f, columns);
  if (b.err) return Invalid(c, "invalid request: " + ErrorText(b.err));
  // A client may return the mask or an empty text in place of the key. Encrypting either would
  // overwrite the working key, so both leave it alone.
  if (ReplacesKey(f)) {
    auto enc = crypto::EncryptSecret(f.api_key, masterKey_);
    if (!enc) {
      logger_.Error(c, "llm gateway: encrypt provider api key failed", {{"error", enc.error()->Error()}, {"id", *id}});
      return detail::WriteError(c, 500, "LLM_PROVIDER_KEY_ENCRYPT_FAILED", "密钥加密失败：" + enc.error()->Error());
    }
    p.APIKeyEncrypted = *enc;
    // ReadProvider does not name this column; without this line the new key would be encrypted but
    // not written.
    columns.emplace_back("api_key_encrypted");
  }
  // Just the named columns are written, so one administrator's change of weight does not put back
  // a key that another has replaced since the row was loaded.
  auto saved = WriteColumns(c, db_, p, columns);
  if (!saved) {
    if (IsNotFound(saved.error())) return detail::WriteError(c, 404, "LLM_PROVIDER_NOT_FOUND", "Provider 不存在");
    logger_.Error(c, "llm gateway: update provider failed", {{"error", saved.error()->Error()}, {"id", *id}});
    return detail::WriteError(c, 500, "LLM_PROVIDER_UPDATE_FAILED", "更新 Provider 失败：" + saved.error()->Error());
  }
  resync(c, "llm gateway: sync after provider update failed");
  Json out = Json::object();
  out["provider"] = model::ToJson(*saved);
  detail::WriteOk(c, 200, std::move(out));
}

}  // namespace vantri::llm
