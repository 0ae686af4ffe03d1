// One shared connector per data source, created from its stored row and
// reused for the expiry (300 s) from its creation; a replaced or
// invalidated connector is closed after a grace period. Callers never close
// a connector they got from the cache.
//
// Also the process-wide registry of data sources by name and the stored
// password form (AES-256-GCM under the master key, see crypto/secret.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/crypto/secret.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/model/catalog.h"
#include "platform/text/text.h"

namespace vantri::datasource {

using connector::ConnectorPtr;

struct ConnectorCacheEntry {
  ConnectorPtr Connector;
  Time Timestamp{};
};

// Builds a connector for a data source; connector::CreateConnector unless a
// test passes its own.
using ConnectorFactory = std::function<Result<ConnectorPtr>(const domain::DataSource&)>;

// A shared connector handed to code that closes what it gets: Close does
// nothing, everything else is the shared connector's.
ConnectorPtr Borrowed(ConnectorPtr shared);

class ConnectorCacheService {
 public:
  struct Options {
    ConnectorFactory factory;      // empty: connector::CreateConnector
    std::function<Time()> clock;   // empty: text::Now
    log::Logger logger;
  };

  ConnectorCacheService(db::Database db, std::chrono::milliseconds expiry, Options options = {});
  // Pending closes are done at once.
  ~ConnectorCacheService();
  ConnectorCacheService(const ConnectorCacheService&) = delete;
  ConnectorCacheService& operator=(const ConnectorCacheService&) = delete;

  Result<ConnectorPtr> GetConnector(const ctx::Context& ctx, const std::string& name);
  Status InvalidateDataSource(const ctx::Context& ctx, const std::string& name);
  Status ClearCache(const ctx::Context& ctx);
  // {"total_entries","timeout_seconds","active_entries","expired_entries"}.
  Json GetCacheStats(const ctx::Context& ctx);
  void SetMasterKey(crypto::Bytes key);

 private:
  void closeConnectorAsync(ConnectorPtr conn, std::string reason);
  std::chrono::milliseconds gracePeriod() const;

  db::Database db_;
  std::map<std::string, ConnectorCacheEntry> cache_;
  mutable std::shared_mutex mu_;
  std::chrono::milliseconds expiry_;
  crypto::Bytes master_key_;
  Options options_;

  // Delayed closes; each wakes early when the cache goes.
  std::mutex closers_mu_;
  std::condition_variable_any closers_cv_;
  struct closer {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<closer> closers_;
};

// 300 seconds, the expiry of every cache the services build.
inline constexpr std::chrono::seconds kDefaultCacheExpiry{300};

// The stored form of a password: empty stays empty, anything else is
// encrypted with a fresh nonce.
Result<std::string> encryptPasswordForStore(const std::string& password, std::span<const uint8_t> key);
// The data source of a stored row, its password decrypted with `key` (as
// decryptStoredPassword does), ready for a connector factory.
Result<domain::DataSource> StoredDataSource(const model::DataSource& row, std::span<const uint8_t> key,
                                            const log::Logger& logger = {});

// The plaintext of a stored password. A text without the encrypted form (a
// row from before encryption) is used as stored, after a warning that never
// names the value; one with that form must decrypt under `key`, else the
// error INTERNAL_SERVER_ERROR (another signing key, a damaged value, no key).
Result<std::string> decryptStoredPassword(const std::string& stored, std::span<const uint8_t> key,
                                          const log::Logger& logger = log::Logger());

// The registry of data sources by name (every stored source, active or not).
void AddActiveDataSource(const model::DataSource& row);
void RemoveActiveDataSource(const std::string& name);
// A copy of the registry.
std::map<std::string, model::DataSource> ActiveDataSources();

namespace detail {
// The registry and its lock, for RefreshActiveDataSources.
std::shared_mutex& activeDataSourcesMu();
std::map<std::string, model::DataSource>& activeDataSources();
}  // namespace detail

}  // namespace vantri::datasource
