/*
 * Manages stored data sources: creates, lists, updates, deletes and tests them, and reads table
 * schemas through the shared connector cache. Passwords are encrypted before they reach a row,
 * decrypted when a change or a test needs them, and masked in the schemas returned to callers.
 * Creating, updating and testing check the target before anything is written or connected. After a
 * write the audit event comes first, then the in-memory registry is refreshed; deletes, and
 * updates that change the name or the connection settings, also drop cached connectors.
 */
#include "platform/datasource/datasource_service.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/datasource/errors.h"

namespace vantri::datasource {

using detail::InternalError;

namespace {

// Shown in place of a stored password and recognised on the way back in, so a client that returns
// the settings it was given does not overwrite the real password with asterisks.
constexpr std::string_view kMasked = "****";

std::string defaultDescription(const std::string& name) { return "Data source connection to " + name; }

// The stored settings, or empty ones when the text does not read.
domain::ConnectionConfigSchema readSettingsLoose(const std::string& text) {
  domain::ConnectionConfigSchema out;
  if (text.empty()) return out;
  auto j = json::Parse(text);
  if (!j || !j->is_object()) return out;
  // Parsed into a separate object so a failure halfway through returns empty settings, not a
  // mixture of read and default members.
  domain::ConnectionConfigSchema parsed;
  if (domain::FromJson(*j, parsed)) out = std::move(parsed);
  return out;
}

// The strict reader: an empty text still gives default settings, but text that does not parse is
// an error. Reading a row for display or a test uses this one, while planning an update uses the
// loose one, so a row with damaged settings can still be given new ones.
Result<domain::ConnectionConfigSchema> readSettings(const std::string& text) {
  domain::ConnectionConfigSchema out;
  if (text.empty()) return out;
  VT_TRY(auto j, json::Parse(text));
  VT_CHECK(domain::FromJson(j, out));
  return out;
}

// True when the request's password replaces the stored one.
bool replacesPassword(const domain::ConnectionConfigSchema& from) {
  return !from.Password.empty() && from.Password != kMasked;
}

// Overlays the connection members of `from` that are set.
void overlayConnection(domain::ConnectionConfigSchema& to, const domain::ConnectionConfigSchema& from) {
  // Empty text and port 0 mean not given, so a member cannot be cleared this way: a stored port
  // 5432 survives a request whose port is 0. Active is not handled here; planUpdate sets it.
  if (!from.Host.empty()) to.Host = from.Host;
  if (from.Port != 0) to.Port = from.Port;
  if (!from.User.empty()) to.User = from.User;
  if (!from.Database.empty()) to.Database = from.Database;
  if (!from.Description.empty()) to.Description = from.Description;
  if (replacesPassword(from)) to.Password = from.Password;
}

// Decrypts the stored password of `settings` in place, unless `from`
// replaces it (so a password that no longer decrypts can be set again).
Status keepStoredPassword(const ctx::Context& ctx, domain::ConnectionConfigSchema& settings,
                          const domain::ConnectionConfigSchema* from, std::span<const uint8_t> key,
                          const log::Logger& logger, uint64_t id) {
  // Returning here leaves the stored form in settings, which works only because overlayConnection
  // puts the new password over it. Callers must therefore also overlay the same request.
  if (from && replacesPassword(*from)) return {};
  auto kept = decryptStoredPassword(settings.Password, key, logger);
  if (!kept) {
    logger.Error(ctx, "Failed to decrypt stored data source password", {{"error", ErrorText(kept.error())}, {"id", id}});
    return Fail(kept.error());
  }
  settings.Password = std::move(*kept);
  return {};
}

// Spells out presence beside the value: a missing text becomes {"String":"","Valid":false}, an
// empty one {"String":"","Valid":true}.
Json nullableText(const std::optional<std::string>& v) {
  return Json{{"String", v.value_or("")}, {"Valid", v.has_value()}};
}

Json auditDetails(uint64_t id, const std::string& name) {
  return Json{{"data_source_id", id}, {"name", name}};
}

}  // namespace

Result<domain::DataSourceSchema> convertModelToSchema(const model::DataSource& row) {
  domain::DataSourceSchema out;
  out.ID = static_cast<int64_t>(row.ID);
  out.Name = row.Name;
  out.Type = row.Type;
  auto settings = readSettings(row.ConnectionConfig);
  if (!settings) return Fail(Wrap("failed to unmarshal connection config: ", settings.error()));
  out.ConnectionConfig = std::move(*settings);
  // Masked even though it is normally in the encrypted form, so neither plaintext nor ciphertext
  // leaves in a schema. An empty password stays empty, which lets a caller see that none is set.
  if (!out.ConnectionConfig.Password.empty()) out.ConnectionConfig.Password = std::string(kMasked);
  if (out.ConnectionConfig.Description.empty()) out.ConnectionConfig.Description = defaultDescription(row.Name);
  out.CreatedAt = row.CreatedAt;
  out.UpdatedAt = row.UpdatedAt;
  return out;
}

bool isUniqueConstraintError(const vantri::Error& err) {
  if (!err) return false;
  // Tries the typed error first: a Postgres error with code 23505 anywhere in the chain settles
  // it. The text search afterwards catches errors that carry no such type, for instance SQLite's
  // "UNIQUE constraint failed", which matches once lowered.
  for (vantri::Error e = err; e; e = e->Unwrap()) {
    if (auto dbe = std::dynamic_pointer_cast<const db::DatabaseError>(e);
        dbe && dbe->dialect == db::Dialect::Postgres && dbe->code == "23505")
      return true;
  }
  std::string text = ErrorText(err);
  if (text.find("23505") != std::string::npos) return true;
  // The parameter is unsigned char because std::tolower is undefined for negative char values,
  // which UTF-8 bytes can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("unique") != std::string::npos;
}

// A missing schema or description becomes empty text, but a missing default stays JSON null, so
// that no default can be told from an empty one.
std::vector<Json> modelSchemasToMaps(const std::vector<model::TableSchema>& tables) {
  std::vector<Json> out;
  out.reserve(tables.size());
  for (const auto& t : tables) {
    Json cols = Json::array();
    for (const auto& c : t.Columns) {
      cols.push_back(Json{{"type", "column"},
                          {"column_name", c.ColumnName},
                          {"data_type", c.DataType},
                          {"is_nullable", c.IsNullable},
                          {"primary_key", c.IsPrimaryKey},
                          {"default_value", c.DefaultValue ? Json(*c.DefaultValue) : Json(nullptr)}});
    }
    out.push_back(Json{{"type", "table"},
                       {"table_name", t.TableName},
                       {"schema", t.Schema.value_or("")},
                       {"description", t.Description.value_or("")},
                       {"selection_logic", t.SelectionLogic},
                       {"columns", std::move(cols)}});
  }
  return out;
}

// The repositories get copies of db, which is therefore not moved. An empty factory selects
// connector::CreateConnector; SetTargetPolicy may wrap it later. audit and cfg may be null, as
// their uses are guarded, but cache is used without a test and must not be.
dataSourceServiceImpl::dataSourceServiceImpl(db::Database db, std::shared_ptr<audit::AuditService> audit,
                                             std::shared_ptr<config::Config> cfg,
                                             std::shared_ptr<ConnectorCacheService> cache, ConnectorFactory factory)
    : db_(db),
      data_sources_(repository::NewDataSourceRepository(db)),
      tables_(repository::NewTableSchemaRepository(db)),
      columns_(repository::NewColumnSchemaRepository(db)),
      audit_(std::move(audit)),
      logger_(log::Default()),
      cache_(std::move(cache)),
      cfg_(std::move(cfg)),
      factory_(factory ? std::move(factory) : ConnectorFactory(connector::CreateConnector)) {}

// Derived on each call from the configured secret. It has to match the key given to the cache, or
// the cache could not decrypt what this service stores.
crypto::Bytes dataSourceServiceImpl::masterKey() const {
  return crypto::DeriveMasterKey(cfg_ ? cfg_->Security.SecretKey : std::string());
}

std::shared_ptr<dataSourceServiceImpl> NewDataSourceService(db::Database db,
                                                            std::shared_ptr<audit::AuditService> audit,
                                                            std::shared_ptr<config::Config> cfg) {
  auto cache = std::make_shared<ConnectorCacheService>(db, kDefaultCacheExpiry);
  return NewDataSourceServiceWithCache(std::move(db), std::move(audit), std::move(cfg), std::move(cache));
}

std::shared_ptr<dataSourceServiceImpl> NewDataSourceServiceWithCache(db::Database db,
                                                                     std::shared_ptr<audit::AuditService> audit,
                                                                     std::shared_ptr<config::Config> cfg,
                                                                     std::shared_ptr<ConnectorCacheService> cache) {
  if (!cache) return nullptr;
  // Done before cfg is moved into the service on the next line, after which it would be empty.
  cache->SetMasterKey(crypto::DeriveMasterKey(cfg ? cfg->Security.SecretKey : std::string()));
  return std::make_shared<dataSourceServiceImpl>(std::move(db), std::move(audit), std::move(cfg), std::move(cache));
}

Result<domain::DataSourceSchema> dataSourceServiceImpl::CreateDataSource(const ctx::Context& ctx,
                                                                         const domain::DataSourceCreate& req,
                                                                         const std::string& current_user_id) {
  domain::ConnectionConfigSchema settings = req.ConnectionConfig;
  if (settings.Description.empty()) settings.Description = defaultDescription(req.Name);
  VT_CHECK(checkTarget(req.Type, settings));
  const auto key = masterKey();
  auto enc = encryptPasswordForStore(settings.Password, key);
  if (!enc) {
    logger_.Error(ctx, "Failed to encrypt data source password", {{"error", ErrorText(enc.error())}});
    return Fail(InternalError("Failed to create data source", enc.error()));
  }
  settings.Password = std::move(*enc);

  model::DataSource row;
  row.Name = req.Name;
  row.Type = req.Type;
  row.ConnectionConfig = json::Write(domain::ToJson(settings));
  if (auto s = data_sources_->Create(ctx, row); !s) {
    // Uniqueness is left to the database: a lookup beforehand could miss a row inserted at the
    // same moment. A clash on the name becomes a duplicate-entry error, anything else an internal
    // one.
    if (isUniqueConstraintError(s.error())) {
      return Fail(ierr::New(ierr::ErrDuplicateEntry,
                            fmt::format("Data source with name '{}' already exists", req.Name), s.error()));
    }
    logger_.Error(ctx, "Failed to create data source in DB", {{"error", ErrorText(s.error())}, {"name", req.Name}});
    return Fail(InternalError("Failed to create data source", s.error()));
  }

  if (audit_) (void)audit_->LogEvent(ctx, current_user_id, "DATA_SOURCE_CREATED", auditDetails(row.ID, row.Name),
                                     "success");
  // The refresh would add the row as well; adding it first keeps the new source known even when
  // the refresh fails, which is logged and does not fail a creation that is already stored.
  AddActiveDataSource(row);
  if (auto s = RefreshActiveDataSources(ctx); !s) {
    logger_.Warn(ctx, "Failed to refresh active data sources after creation", {{"error", ErrorText(s.error())}});
  }
  return convertModelToSchema(row);
}

Result<domain::DataSourceSchema> dataSourceServiceImpl::GetDataSourceByID(const ctx::Context& ctx, uint64_t id) {
  auto row = data_sources_->GetByID(ctx, id);
  if (!row) {
    logger_.Error(ctx, "Failed to get data source by ID from DB", {{"error", ErrorText(row.error())}, {"id", id}});
    return Fail(InternalError("Failed to retrieve data source", row.error()));
  }
  if (!*row) return Fail(ierr::New(ierr::ErrNotFound, fmt::format("Data source with ID {} not found", id)));
  return convertModelToSchema(**row);
}

Result<std::vector<domain::DataSourceSchema>> dataSourceServiceImpl::GetAllDataSources(const ctx::Context& ctx,
                                                                                       int64_t skip, int64_t limit) {
  auto rows = data_sources_->GetAll(ctx);
  if (!rows) {
    logger_.Error(ctx, "Failed to get all data sources from DB", {{"error", ErrorText(rows.error())}});
    return Fail(InternalError("Failed to retrieve data sources", rows.error()));
  }
  const auto n = static_cast<int64_t>(rows->size());
  // Paging happens in memory. A negative skip counts as 0, and a limit of 0 or less means no
  // limit. With 5 rows, skip 3 and limit 10, to becomes min(5, 13) = 5 and rows 3 and 4 are taken;
  // a skip of 5 or more gives an empty list.
  const int64_t from = std::max<int64_t>(skip, 0);
  int64_t to = n;
  if (limit > 0 && from < n) to = std::min(n, from + limit);
  std::vector<domain::DataSourceSchema> out;
  for (int64_t i = from; i < to; ++i) {
    const auto& row = (*rows)[static_cast<size_t>(i)];
    auto conv = convertModelToSchema(row);
    if (!conv) {
      logger_.Error(ctx, "Failed to convert model to schema", {{"error", ErrorText(conv.error())}, {"id", row.ID}});
      // One unreadable row is left out and does not fail the list. It still used up its place in
      // the page, so a page can come back shorter than limit.
      continue;
    }
    out.push_back(std::move(*conv));
  }
  return out;
}

// Works out the changed row and the list of columns to write without touching the database, so it
// can be run again on a newer row. When the connection changes, plan.settings ends up with the
// password in plaintext, for the target check and for encryption later; otherwise it keeps the
// stored form and connection_config is not written.
Result<dataSourceServiceImpl::plannedUpdate> dataSourceServiceImpl::planUpdate(
    const ctx::Context& ctx, const model::DataSource& stored, const domain::DataSourceUpdate& update) const {
  plannedUpdate plan;
  plan.row = stored;
  if (!update.Name.empty()) {
    plan.row.Name = update.Name;
    plan.columns.push_back("name");
  }
  if (!update.Type.empty()) {
    plan.row.Type = update.Type;
    plan.columns.push_back("type");
  }
  const auto& in = update.ConnectionConfig;
  // A mask sent back as the password does not count as a change. A request with "****" and no
  // other connection member leaves the stored settings as they are.
  plan.connection_changes = !in.Host.empty() || in.Port != 0 || !in.User.empty() || !in.Database.empty() ||
                            !in.Description.empty() || replacesPassword(in);
  plan.settings = readSettingsLoose(stored.ConnectionConfig);
  if (plan.connection_changes) {
    VT_CHECK(keepStoredPassword(ctx, plan.settings, &in, masterKey(), logger_, stored.ID));
    overlayConnection(plan.settings, in);
    plan.settings.Active = in.Active;
    if (plan.settings.Description.empty()) plan.settings.Description = defaultDescription(plan.row.Name);
    plan.columns.push_back("connection_config");
  }
  return plan;
}

Result<domain::DataSourceSchema> dataSourceServiceImpl::UpdateDataSource(const ctx::Context& ctx, uint64_t id,
                                                                         const domain::DataSourceUpdate& update,
                                                                         const std::string& current_user_id) {
  auto not_found = [id] { return ierr::New(ierr::ErrNotFound, fmt::format("Data source with ID {} not found", id)); };
  auto save_failed = [&](const vantri::Error& cause) {
    logger_.Error(ctx, "Failed to save updated data source to DB", {{"error", ErrorText(cause)}, {"id", id}});
    return InternalError("Failed to update data source", cause);
  };
  // The change is planned and its target checked (which may resolve host
  // names) on a read outside the transaction, then written over the row
  // read again under its lock when that row is still the one planned on;
  // otherwise it is planned again, on the last attempt under the lock.
  constexpr int kAttempts = 3;
  std::string old_name;
  bool connection_changes = false;
  model::DataSource saved;
  for (int attempt = 1;; ++attempt) {
    auto found = data_sources_->GetByID(ctx, id);
    if (!found) {
      logger_.Error(ctx, "Failed to find data source for update in DB",
                    {{"error", ErrorText(found.error())}, {"id", id}});
      return Fail(InternalError("Failed to update data source", found.error()));
    }
    if (!*found) return Fail(not_found());
    const model::DataSource read = std::move(**found);
    VT_TRY(auto plan, planUpdate(ctx, read, update));
    VT_CHECK(checkTarget(plan.row.Type, plan.settings));

    bool replan = false;
    Status written = db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
      if (auto st = db::LockRow(ctx, tx, "data_sources", id); !st) return Fail(save_failed(st.error()));
      auto fresh = db::First<model::DataSource>(ctx, tx, "id = ?", {id});
      if (!fresh) return Fail(save_failed(fresh.error()));
      if (!*fresh) return Fail(not_found());
      const model::DataSource& now = **fresh;
      // Compares just the fields the plan depends on; a change to another column does not force a
      // new round.
      if (now.Name != read.Name || now.Type != read.Type || now.ConnectionConfig != read.ConnectionConfig) {
        // With kAttempts at 3, a row that changed during round 1 or 2 ends the transaction without
        // a write and starts over outside the lock. Round 3 plans and checks while holding the
        // lock, where the row can no longer move, so the loop always ends.
        if (attempt < kAttempts) {
          replan = true;
          return {};
        }
        VT_TRY(plan, planUpdate(ctx, now, update));
        VT_CHECK(checkTarget(plan.row.Type, plan.settings));
      }
      if (plan.connection_changes) {
        // Encrypts a copy, so plan.settings keeps the plaintext and the ciphertext goes no further
        // than the row.
        domain::ConnectionConfigSchema settings = plan.settings;
        auto enc = encryptPasswordForStore(settings.Password, masterKey());
        if (!enc) {
          logger_.Error(ctx, "Failed to encrypt updated data source password", {{"error", ErrorText(enc.error())}});
          return Fail(InternalError("Failed to update data source", enc.error()));
        }
        settings.Password = std::move(*enc);
        plan.row.ConnectionConfig = json::Write(domain::ToJson(settings));
      }
      auto n = db::UpdateFields(ctx, tx, plan.row, plan.columns);
      if (!n) return Fail(save_failed(n.error()));
      if (*n == 0) return Fail(not_found());
      auto stored = db::First<model::DataSource>(ctx, tx, "id = ?", {id});
      if (!stored) return Fail(save_failed(stored.error()));
      if (!*stored) return Fail(not_found());
      // Filled in at the end, once nothing in the lambda can fail any more, and used after the
      // loop. The old name comes from the locked row, so it is the name that this write really
      // replaced.
      old_name = now.Name;
      connection_changes = plan.connection_changes;
      saved = std::move(**stored);
      return {};
    });
    if (!written) {
      // Errors raised inside the lambda already have their final form; wrapping them again would
      // turn a not-found into an internal error.
      if (ierr::AsQuendel(written.error())) return Fail(written.error());
      return Fail(save_failed(written.error()));  // the commit
    }
    if (!replan) break;
  }

  if (audit_) (void)audit_->LogEvent(ctx, current_user_id, "DATA_SOURCE_UPDATED", auditDetails(saved.ID, saved.Name),
                                     "success");
  const bool renamed = saved.Name != old_name;
  // The registry is keyed by name, so a rename would leave the old key behind if the refresh below
  // failed.
  if (renamed) {
    RemoveActiveDataSource(old_name);
    AddActiveDataSource(saved);
  }
  if (auto s = RefreshActiveDataSources(ctx); !s) {
    logger_.Warn(ctx, "Failed to refresh active data sources after update", {{"error", ErrorText(s.error())}});
  }
  if (renamed || connection_changes) {
    (void)cache_->InvalidateDataSource(ctx, saved.Name);
    // A connector cached under the old name would otherwise be handed out for that name until it
    // expired.
    if (renamed && !old_name.empty()) (void)cache_->InvalidateDataSource(ctx, old_name);
  }
  return convertModelToSchema(saved);
}

// Deletes columns, then tables, then the source in one transaction, so no child row is left
// pointing at a deleted parent and a failure part-way leaves the catalogue whole. row is both
// input and output: its ID selects the source, and it comes back as the version read under the
// lock.
Status dataSourceServiceImpl::deleteRowAndCatalogue(const ctx::Context& ctx, model::DataSource& row) {
  const uint64_t id = row.ID;
  size_t tables_deleted = 0;
  auto fail = [](const vantri::Error& cause) { return Fail(InternalError("Failed to delete data source", cause)); };
  Status result = db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // The row as it is now, held until the deletion commits: another
    // deletion, an update or an import of the source waits for it.
    auto locked = db::LockRow(ctx, tx, "data_sources", id);
    if (!locked) {
      logger_.Error(ctx, "Failed to find data source for deletion in DB",
                    {{"error", ErrorText(locked.error())}, {"id", id}});
      return fail(locked.error());
    }
    auto now = db::First<model::DataSource>(ctx, tx, "id = ?", {id});
    if (!now) {
      logger_.Error(ctx, "Failed to find data source for deletion in DB", {{"error", ErrorText(now.error())}, {"id", id}});
      return fail(now.error());
    }
    if (!*now) return Fail(ierr::New(ierr::ErrNotFound, fmt::format("Data source with ID {} not found", id)));
    // The source may have been renamed since the caller read it; with the locked version the audit
    // entry, registry and cache are dealt with under the current name.
    row = std::move(**now);
    auto tables = db::Find<model::TableSchema>(ctx, tx, "data_source_id = ?", {id}, {.order_by = "id"});
    if (!tables) {
      logger_.Error(ctx, "Failed to get table schemas for cascade delete",
                    {{"error", ErrorText(tables.error())}, {"id", id}});
      return fail(tables.error());
    }
    for (const auto& t : *tables) {
      auto cols = db::Find<model::ColumnSchema>(ctx, tx, "table_schema_id = ?", {t.ID}, {.order_by = "id"});
      if (!cols) {
        logger_.Error(ctx, "Failed to get columns for cascade delete",
                      {{"error", ErrorText(cols.error())}, {"table_id", t.ID}});
        return fail(cols.error());
      }
      for (const auto& c : *cols) {
        if (auto n = db::Delete<model::ColumnSchema>(ctx, tx, "id = ?", {c.ID}); !n) {
          logger_.Error(ctx, "Failed to delete column schema in cascade",
                        {{"error", ErrorText(n.error())}, {"column_id", c.ID}});
          return fail(n.error());
        }
      }
      if (auto n = db::Delete<model::TableSchema>(ctx, tx, "id = ?", {t.ID}); !n) {
        logger_.Error(ctx, "Failed to delete table schema in cascade",
                      {{"error", ErrorText(n.error())}, {"table_id", t.ID}});
        return fail(n.error());
      }
      ++tables_deleted;
    }
    if (auto n = db::Delete<model::DataSource>(ctx, tx, "id = ?", {id}); !n) {
      logger_.Error(ctx, "Failed to delete data source from DB", {{"error", ErrorText(n.error())}, {"id", id}});
      return fail(n.error());
    }
    return {};
  });
  if (!result) {
    // A failed commit has no log line of its own yet.
    if (!ierr::AsQuendel(result.error())) {
      logger_.Error(ctx, "Failed to delete data source from DB", {{"error", ErrorText(result.error())}, {"id", id}});
      return fail(result.error());
    }
    return result;
  }
  if (tables_deleted > 0) {
    logger_.Info(ctx, "Cascade-deleted metadata before removing data source", {{"id", id}, {"tables", tables_deleted}});
  }
  return {};
}

Result<bool> dataSourceServiceImpl::DeleteDataSource(const ctx::Context& ctx, uint64_t id,
                                                     const std::string& current_user_id) {
  // Catches a missing source before a transaction is opened; deleteRowAndCatalogue checks again
  // under the lock, as the row can go in between.
  auto found = data_sources_->GetByID(ctx, id);
  if (!found) {
    logger_.Error(ctx, "Failed to find data source for deletion in DB",
                  {{"error", ErrorText(found.error())}, {"id", id}});
    return Fail(InternalError("Failed to delete data source", found.error()));
  }
  if (!*found) return Fail(ierr::New(ierr::ErrNotFound, fmt::format("Data source with ID {} not found", id)));
  model::DataSource row = std::move(**found);

  VT_CHECK(deleteRowAndCatalogue(ctx, row));

  if (audit_) (void)audit_->LogEvent(ctx, current_user_id, "DATA_SOURCE_DELETED", auditDetails(row.ID, row.Name),
                                     "success");
  RemoveActiveDataSource(row.Name);
  if (auto s = RefreshActiveDataSources(ctx); !s) {
    logger_.Warn(ctx, "Failed to refresh active data sources after deletion", {{"error", ErrorText(s.error())}});
  }
  (void)cache_->InvalidateDataSource(ctx, row.Name);
  return true;
}

void dataSourceServiceImpl::SetTargetPolicy(std::shared_ptr<const TargetPolicy> policy) {
  policy_ = std::move(policy);
  // Wraps the factory already in place and hands it policy_, because the argument has just been
  // moved from.
  factory_ = GuardedFactory(policy_, std::move(factory_));
}

Status dataSourceServiceImpl::checkTarget(const std::string& type,
                                          const domain::ConnectionConfigSchema& settings) const {
  // With no policy set nothing is checked. Otherwise CheckDataSourceTarget gives an error for a
  // refused target and an empty one for an allowed target.
  if (!policy_) return {};
  if (auto refused = CheckDataSourceTarget(*policy_, domain::DataSource{.Name = "", .Type = type,
                                                                        .ConnectionConfig = settings}))
    return Fail(refused);
  return {};
}

// Reports a failed build or connection as a map with success false, so the caller gets a normal
// reply with the reason in its message. It builds a connector of its own from factory_, outside
// the cache, and may therefore close it.
Json dataSourceServiceImpl::testConnectorConnection(const ctx::Context& ctx, const std::string& name,
                                                    const std::string& type,
                                                    const domain::ConnectionConfigSchema& settings) {
  auto conn = factory_(domain::DataSource{.Name = name, .Type = type, .ConnectionConfig = settings});
  if (!conn) {
    logger_.Error(ctx, "Failed to create connector for test", {{"error", ErrorText(conn.error())}});
    return Json{{"success", false}, {"message", "Failed to create connector: " + ErrorText(conn.error())}};
  }
  auto tested = (*conn)->TestConnection(ctx);
  Json out;
  if (!tested) {
    logger_.Error(ctx, "Connection test failed", {{"error", ErrorText(tested.error())}});
    out = Json{{"success", false}, {"message", "Connection failed: " + ErrorText(tested.error())}};
  } else {
    out = Json{{"success", true}, {"message", "Connection successful."}};
  }
  // Closed on both outcomes, after the result has been fixed; a failed close is logged and does
  // not change the verdict.
  if (auto s = (*conn)->Close(); !s) {
    logger_.Warn(ctx, "Failed to close connector after connection test", {{"error", ErrorText(s.error())}});
  }
  return out;
}

Result<Json> dataSourceServiceImpl::TestDataSourceConnection(const ctx::Context& ctx,
                                                             const domain::DataSourceCreate& req) {
  VT_CHECK(checkTarget(req.Type, req.ConnectionConfig));
  return testConnectorConnection(ctx, req.Name, req.Type, req.ConnectionConfig);
}

Result<Json> dataSourceServiceImpl::TestDataSourceConnectionByID(
    const ctx::Context& ctx, uint64_t id, const std::optional<domain::DataSourceCreate>& override_req) {
  auto found = data_sources_->GetByID(ctx, id);
  if (!found) {
    logger_.Error(ctx, "Failed to get data source by ID for test", {{"error", ErrorText(found.error())}, {"id", id}});
    return Fail(InternalError("Failed to retrieve data source", found.error()));
  }
  if (!*found)
    return Fail(ierr::New(ierr::ErrDataSourceNotFound, fmt::format("Data source with ID {} not found", id)));
  const model::DataSource& row = **found;
  auto settings = readSettings(row.ConnectionConfig);
  if (!settings) {
    logger_.Error(ctx, "Failed to unmarshal stored connection config for test",
                  {{"error", ErrorText(settings.error())}, {"id", id}});
    return Fail(InternalError("Failed to parse data source config", settings.error()));
  }
  // Without an override the pointer is null and the stored password is decrypted; with one
  // carrying a new password, decryption is skipped, so a replacement can be tried even when the
  // stored value no longer decrypts.
  VT_CHECK(keepStoredPassword(ctx, *settings, override_req ? &override_req->ConnectionConfig : nullptr, masterKey(),
                              logger_, id));
  std::string type = row.Type;
  if (override_req) {
    overlayConnection(*settings, override_req->ConnectionConfig);
    if (!override_req->Type.empty()) type = override_req->Type;
  }
  VT_CHECK(checkTarget(type, *settings));
  return testConnectorConnection(ctx, row.Name, type, *settings);
}

// Flattens the result: each table map is followed by the maps of its columns, so a table with two
// columns gives three entries. Optional texts use the String/Valid form, unlike
// modelSchemasToMaps, which nests the columns and uses plain text or null.
Result<std::vector<Json>> dataSourceServiceImpl::GetTableSchemasFromDataSource(const ctx::Context& ctx, uint64_t id) {
  VT_TRY(auto ds, GetDataSourceByID(ctx, id));
  auto conn = cache_->GetConnector(ctx, ds.Name);
  if (!conn) {
    logger_.Error(ctx, "Failed to get connector for get table schemas", {{"error", ErrorText(conn.error())}});
    return Fail(InternalError("Failed to retrieve table schemas", conn.error()));
  }
  if (auto c = (*conn)->Connect(ctx); !c) {
    logger_.Error(ctx, "Failed to connect for get table schemas", {{"error", ErrorText(c.error())}});
    return Fail(InternalError("Failed to retrieve table schemas", c.error()));
  }
  auto tables = (*conn)->GetTableSchemas(ctx);
  if (!tables) {
    logger_.Error(ctx, "Failed to get table schemas from connector", {{"error", ErrorText(tables.error())}});
    return Fail(InternalError("Failed to retrieve table schemas", tables.error()));
  }
  std::vector<Json> out;
  for (const auto& t : *tables) {
    out.push_back(Json{{"type", "table"},
                       {"table_name", t.TableName},
                       {"schema", nullableText(t.Schema)},
                       {"description", nullableText(t.Description)},
                       {"selection_logic", t.SelectionLogic}});
    for (const auto& c : t.Columns) {
      out.push_back(Json{{"type", "column"},
                         {"column_name", c.ColumnName},
                         {"data_type", c.DataType},
                         {"is_nullable", c.IsNullable},
                         {"primary_key", c.IsPrimaryKey},
                         {"default_value", nullableText(c.DefaultValue)}});
    }
  }
  return out;
}

Status dataSourceServiceImpl::RefreshActiveDataSources(const ctx::Context& ctx) {
  logger_.Info(ctx, "Refreshing active data sources...");
  // Read before the lock is taken, so registry readers do not wait on the database and a failed
  // read leaves the old registry in place.
  auto rows = data_sources_->GetAll(ctx);
  if (!rows) {
    logger_.Error(ctx, "Failed to get all data sources from DB for refresh", {{"error", ErrorText(rows.error())}});
    return Fail(InternalError("Failed to refresh active data sources", rows.error()));
  }
  // One exclusive lock spans the clear and the refill, so a reader sees the old set or the new one
  // and not a half-filled map.
  std::unique_lock lock(detail::activeDataSourcesMu());
  auto& registry = detail::activeDataSources();
  registry.clear();
  std::vector<std::string> active;
  for (const auto& row : *rows) {
    registry[row.Name] = row;
    auto settings = readSettings(row.ConnectionConfig);
    // A row with unreadable settings stays in the registry but cannot count as active.
    if (settings && settings->Active) active.push_back(row.Name);
  }
  if (cfg_) cfg_->App.DataSourceActiveList = active;
  logger_.Info(ctx, "Active data sources refreshed",
               {{"count", registry.size()}, {"active_names", text::FormatList(active)}});
  return {};
}

}  // namespace vantri::datasource
