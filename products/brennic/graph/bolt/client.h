// A Bolt client for Neo4j: handshake with version negotiation (5.0-5.4 and
// 4.4), HELLO/LOGON authentication, auto-commit statements (RUN + PULL),
// explicit transactions (BEGIN/COMMIT/ROLLBACK), read and write access
// modes, RESET after a failure and a small pool of idle connections.
//
//   VT_TRY(auto driver, bolt::NewDriver("bolt://localhost:7687", bolt::BasicAuth("neo4j", pass)));
//   VT_CHECK(driver.VerifyConnectivity(ctx::Background().WithTimeout(10s)));
//   auto session = driver.NewSession(bolt::AccessMode::kRead);
//   VT_TRY(auto rows, session.Run(c, "MATCH (n) RETURN n", {}));
//   while (rows.Next(c)) use(rows.Current().Get("n"));
//   if (auto err = rows.Err()) ...
//
// Every blocking call takes a context: its deadline bounds the wait and its
// cancellation aborts the call (the connection is then dropped).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "products/brennic/graph/bolt/packstream.h"

namespace vantri::brennic::graph::bolt {

struct AuthToken {
  std::string Scheme;
  std::string Principal;
  std::string Credentials;
  std::string Realm;  // left out when empty
};
inline AuthToken BasicAuth(std::string user, std::string password) {
  return {"basic", std::move(user), std::move(password), {}};
}

enum class AccessMode { kWrite, kRead };

struct Config {
  // Bounds connecting when the context has no earlier deadline.
  std::chrono::milliseconds ConnectTimeout{5000};
  // Idle connections kept for reuse.
  std::size_t MaxIdle = 16;
  std::string UserAgent = "vantri-bolt/1.0";
};

// A failure reported by the server: "Neo4jError: <code> (<message>)".
class Neo4jError final : public ErrorNode {
 public:
  Neo4jError(std::string code, std::string message) : Code(std::move(code)), Message(std::move(message)) {}
  std::string Code;
  std::string Message;
  std::string Error() const override { return "Neo4jError: " + Code + " (" + Message + ")"; }
};

// One record of a result, with the result's field names.
class Record {
 public:
  Record() = default;
  Record(std::shared_ptr<const std::vector<std::string>> keys, List values)
      : keys_(std::move(keys)), values_(std::move(values)) {}
  // The value under key, or null when the record has no such field.
  const Value* Get(std::string_view key) const;
  const List& Values() const { return values_; }
  const std::vector<std::string>& Keys() const;

 private:
  std::shared_ptr<const std::vector<std::string>> keys_;
  List values_;
};

class Connection;
struct DriverState;

// The records of one statement, read from the connection as they are asked
// for. Valid while its session lives; the next statement of the session
// discards the records not read yet.
class Stream {
 public:
  Stream() = default;
  // Reads the next record; false at the end or on failure (see Err).
  bool Next(const ctx::Context& c);
  const Record& Current() const { return current_; }
  const std::vector<std::string>& Keys() const { return *keys_; }
  // The failure that ended the walk, or null.
  const Error& Err() const { return err_; }

 private:
  friend class Session;
  friend class Transaction;
  // Sends RUN and PULL together and reads the answer to RUN.
  static Result<Stream> Start(const ctx::Context& c, const std::shared_ptr<Connection>& conn,
                              std::string_view query, const Map& params, Map extra);
  std::shared_ptr<Connection> conn_;
  std::uint64_t id_ = 0;
  std::shared_ptr<const std::vector<std::string>> keys_ = std::make_shared<const std::vector<std::string>>();
  Record current_;
  Error err_;
  bool done_ = true;
};

class Session;

// An explicit transaction; rolled back by the session when neither Commit
// nor Rollback was called.
class Transaction {
 public:
  Result<Stream> Run(const ctx::Context& c, std::string_view query, const Map& params);
  Status Commit(const ctx::Context& c);
  Status Rollback(const ctx::Context& c);

 private:
  friend class Session;
  Transaction(std::shared_ptr<Connection> conn, std::uint64_t id) : conn_(std::move(conn)), id_(id) {}
  bool Open() const;
  std::shared_ptr<Connection> conn_;
  std::uint64_t id_ = 0;
};

class Session {
 public:
  Session(std::shared_ptr<DriverState> driver, AccessMode mode, std::string database);
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  ~Session();

  // Runs one statement as an auto-commit transaction. A failure of the
  // statement itself (before any record) is returned here.
  Result<Stream> Run(const ctx::Context& c, std::string_view query, const Map& params);
  Result<Transaction> BeginTransaction(const ctx::Context& c);
  // Ends an open transaction (rolled back), drops unread records and hands
  // the connection back to the pool. Later calls do nothing.
  void Close();

 private:
  Status Acquire(const ctx::Context& c);
  // Gets the session ready for a new statement or transaction and gives
  // the access mode and database of its request.
  Result<Map> Prepare(const ctx::Context& c);

  std::shared_ptr<DriverState> driver_;
  AccessMode mode_;
  std::string database_;
  std::shared_ptr<Connection> conn_;
};

class Driver {
 public:
  Driver() = default;
  // Opens a new connection (handshake and authentication) under the
  // context, and keeps it for reuse.
  Status VerifyConnectivity(const ctx::Context& c) const;
  // A session on the server's default database (or `database`).
  Session NewSession(AccessMode mode, std::string database = "") const;
  // Closes the idle connections; connections in use close when their
  // session ends. Later sessions fail.
  Status Close() const;
  // The negotiated version of the last connection made, as {major, minor}.
  std::pair<int, int> LastVersion() const;

 private:
  friend Result<Driver> NewDriver(std::string_view uri, AuthToken auth, Config config);
  std::shared_ptr<DriverState> state_;
};

// Accepts bolt:// and neo4j:// (connected directly, without routing) with
// an optional port (default 7687). Makes no connection.
Result<Driver> NewDriver(std::string_view uri, AuthToken auth, Config config = {});

}  // namespace vantri::brennic::graph::bolt
