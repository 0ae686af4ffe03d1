/*
 * Hands out shared connectors from a map guarded by a reader-writer lock, building a missing or
 * expired one from its database row with the password decrypted on the way. Connectors that leave
 * the map through expiry or invalidation go to background threads, which close them after a grace
 * period or as soon as the service is destroyed. A separate process-wide registry of source rows
 * has its own lock. The master key must be set before a lookup that has to decrypt a password.
 */
#include "platform/datasource/connector_cache.h"

#include <fmt/format.h>

#include "platform/datasource/errors.h"
#include "platform/repository/catalog_repository.h"

namespace vantri::datasource {

namespace {

// Guards g_registry; a caller that takes the map by reference through detail must hold it for as
// long as it uses the reference.
std::shared_mutex g_registry_mu;
std::map<std::string, model::DataSource> g_registry;

}  // namespace

namespace detail {
std::shared_mutex& activeDataSourcesMu() { return g_registry_mu; }
std::map<std::string, model::DataSource>& activeDataSources() { return g_registry; }
}  // namespace detail

void AddActiveDataSource(const model::DataSource& row) {
  std::unique_lock lock(g_registry_mu);
  g_registry[row.Name] = row;
}

void RemoveActiveDataSource(const std::string& name) {
  std::unique_lock lock(g_registry_mu);
  g_registry.erase(name);
}

std::map<std::string, model::DataSource> ActiveDataSources() {
  std::shared_lock lock(g_registry_mu);
  return g_registry;
}

Result<std::string> encryptPasswordForStore(const std::string& password, std::span<const uint8_t> key) {
  if (password.empty()) return std::string();
  return crypto::EncryptSecret(password, key);
}

Result<std::string> decryptStoredPassword(const std::string& stored, std::span<const uint8_t> key,
                                          const log::Logger& logger) {
  if (stored.empty()) return stored;
  if (!crypto::HasSecretForm(stored)) {
    // A row from before encryption.
    if (!key.empty())
      logger.Warn("Stored data source password could not be decrypted; using it as stored",
                  {{"error", "not in the encrypted form"}});
    return stored;
  }
  // Stands as the cause when no key is set, and is replaced by the real decryption error when a
  // key is set but fails.
  Error cause = NewError("no master key");
  if (!key.empty()) {
    auto plain = crypto::DecryptSecret(stored, key);
    if (plain) return std::move(*plain);
    cause = plain.error();
  }
  return Fail(detail::InternalError("Stored data source password cannot be decrypted; set it again", cause));
}

ConnectorCacheService::ConnectorCacheService(db::Database db, std::chrono::milliseconds expiry, Options options)
    : db_(std::move(db)), expiry_(expiry), options_(std::move(options)) {
  if (!options_.factory) options_.factory = connector::CreateConnector;
  if (!options_.clock) options_.clock = text::Now;
}

ConnectorCacheService::~ConnectorCacheService() {
  std::vector<closer> closers;
  {
    // The list is moved out and the lock released before the join, because a woken closer must
    // take closers_mu_ again to leave its wait; joining under the lock would deadlock.
    std::lock_guard lock(closers_mu_);
    closers.swap(closers_);
  }
  for (auto& c : closers) c.thread.request_stop();
  closers_cv_.notify_all();
  // The threads join as the vector goes.
}

// An expiry of zero or less would leave callers no time to finish with a connector, so 30 s stands
// in for it; an expiry of 300 s gives a grace of 300 s.
std::chrono::milliseconds ConnectorCacheService::gracePeriod() const {
  return expiry_.count() > 0 ? expiry_ : std::chrono::milliseconds(std::chrono::seconds(30));
}

void ConnectorCacheService::closeConnectorAsync(ConnectorPtr conn, std::string reason) {
  if (!conn) return;
  const auto grace = gracePeriod();
  log::Logger logger = options_.logger;
  // Dropping a finished closer joins its thread under this lock, which cannot block for long: done
  // is set as the thread's last step, after it has stopped using the mutex.
  std::lock_guard lock(closers_mu_);
  // Drop the closers that are done.
  std::erase_if(closers_, [](const closer& c) { return c.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread t([this, conn = std::move(conn), reason = std::move(reason), grace, logger,
                  done](std::stop_token st) {
    {
      std::unique_lock wait_lock(closers_mu_);
      // The predicate is never true, so spurious wake-ups and plain notifications do not end the
      // wait; a stop request or the end of the grace period does.
      closers_cv_.wait_for(wait_lock, st, grace, [] { return false; });
    }
    if (auto s = conn->Close(); !s) {
      logger.Warn("异步关闭连接器失败", {{"reason", reason}, {"error", ErrorText(s.error())}});
    }
    done->store(true);
  });
  closers_.push_back(closer{std::move(done), std::move(t)});
}

Result<domain::DataSource> StoredDataSource(const model::DataSource& row, std::span<const uint8_t> key,
                                            const log::Logger& logger) {
  domain::DataSource ds{.Name = row.Name, .Type = row.Type, .ConnectionConfig = {}};
  if (auto s = domain::ParseJSONConfig(row.ConnectionConfig, ds.ConnectionConfig); !s)
    return Fail(detail::InternalError("Failed to parse connection config", s.error()));
  VT_TRY(ds.ConnectionConfig.Password, decryptStoredPassword(ds.ConnectionConfig.Password, key, logger));
  return ds;
}

namespace {
class BorrowedConnector final : public connector::Connector {
 public:
  explicit BorrowedConnector(ConnectorPtr c) : c_(std::move(c)) {}
  Status Close() override { return {}; }
  Result<db::Database> Connect(const ctx::Context& ctx) override { return c_->Connect(ctx); }
  std::string Dialect() const override { return c_->Dialect(); }
  Result<int64_t> ExecWrite(const ctx::Context& ctx, std::string_view sql, const db::Args& args) override {
    return c_->ExecWrite(ctx, sql, args);
  }
  Result<connector::QueryResult> ExecuteSQL(const ctx::Context& ctx, std::string_view sql,
                                            const db::Args& args) override {
    return c_->ExecuteSQL(ctx, sql, args);
  }
  Result<std::vector<model::TableSchema>> GetTableSchemas(const ctx::Context& ctx) override {
    return c_->GetTableSchemas(ctx);
  }
  Status TestConnection(const ctx::Context& ctx) override { return c_->TestConnection(ctx); }
  std::string TransformSQL(std::string_view sql) const override { return c_->TransformSQL(sql); }

 private:
  ConnectorPtr c_;
};
}  // namespace

ConnectorPtr Borrowed(ConnectorPtr shared) { return std::make_shared<BorrowedConnector>(std::move(shared)); }

Result<ConnectorPtr> ConnectorCacheService::GetConnector(const ctx::Context& ctx, const std::string& name) {
  {
    std::shared_lock lock(mu_);
    auto it = cache_.find(name);
    if (it != cache_.end() && options_.clock() - it->second.Timestamp < expiry_) return it->second.Connector;
  }
  // The entry is looked up again because another thread may have filled it between the two locks.
  // This lock is then held through the database read and the factory, so simultaneous misses build
  // one connector, at the price of making lookups of other names wait.
  std::unique_lock lock(mu_);
  if (auto it = cache_.find(name); it != cache_.end()) {
    if (options_.clock() - it->second.Timestamp < expiry_) return it->second.Connector;
    auto old = std::move(it->second.Connector);
    cache_.erase(it);
    closeConnectorAsync(std::move(old), "expired");
  }

  repository::dataSourceRepositoryImpl repo(db_);
  auto row = repo.GetByName(ctx, name);
  if (!row) return Fail(detail::InternalError("Failed to retrieve data source", row.error()));
  if (!*row) return Fail(ierr::New(ierr::ErrNotFound, fmt::format("Data source '{}' not found", name)));

  VT_TRY(auto ds, StoredDataSource(**row, master_key_, options_.logger));
  auto conn = options_.factory(ds);
  if (!conn) return Fail(detail::InternalError("Failed to create connector", conn.error()));
  // Reached after the row, the password and the factory have all succeeded, so a failed lookup
  // leaves no entry and the next call tries again. The age counts from here, not from the last
  // use.
  cache_[name] = ConnectorCacheEntry{.Connector = *conn, .Timestamp = options_.clock()};
  return *conn;
}

Status ConnectorCacheService::InvalidateDataSource(const ctx::Context&, const std::string& name) {
  ConnectorPtr removed;
  {
    std::unique_lock lock(mu_);
    auto it = cache_.find(name);
    if (it == cache_.end()) return {};
    removed = std::move(it->second.Connector);
    cache_.erase(it);
  }
  closeConnectorAsync(std::move(removed), "invalidated");
  return {};
}

Status ConnectorCacheService::ClearCache(const ctx::Context&) {
  std::unique_lock lock(mu_);
  // Closes in the caller and under the lock, with no grace period, so a connector still in use
  // elsewhere is closed too. Close errors are dropped.
  for (auto& [name, entry] : cache_) {
    if (entry.Connector) (void)entry.Connector->Close();
  }
  cache_.clear();
  return {};
}

Json ConnectorCacheService::GetCacheStats(const ctx::Context&) {
  std::shared_lock lock(mu_);
  const Time now = options_.clock();
  int64_t active = 0, expired = 0;
  for (const auto& [name, entry] : cache_) {
    // The same strict comparison as in GetConnector; expired entries stay counted until a lookup
    // of their name, an invalidation or a clear removes them.
    if (now - entry.Timestamp < expiry_) {
      ++active;
    } else {
      ++expired;
    }
  }
  Json out = Json::object();
  out["total_entries"] = static_cast<int64_t>(cache_.size());
  out["timeout_seconds"] = std::chrono::duration<double>(expiry_).count();
  out["active_entries"] = active;
  out["expired_entries"] = expired;
  return out;
}

void ConnectorCacheService::SetMasterKey(crypto::Bytes key) {
  std::unique_lock lock(mu_);
  master_key_ = std::move(key);
}

}  // namespace vantri::datasource
