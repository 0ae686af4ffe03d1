/*
 * Decides whether a data source may be opened, by comparing its settings with a TargetPolicy that
 * holds the platform database and the allowed SQLite folders. PlatformTargetPolicy builds that
 * policy from the live platform handle and the configuration. CheckTarget applies it, and the
 * connector check, the guarded factory and the demo file check all end there. SQLite targets are
 * judged by resolved path, PostgreSQL targets by database name, port and then host. A null Error
 * means the target is accepted.
 */
#include "platform/datasource/target_policy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/connector/connector.h"
#include "platform/ierr/ierr.h"

namespace vantri::datasource {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlatformRefusal = "the platform database cannot be a data source";
constexpr std::string_view kSQLiteRefusal = "SQLite data source must be an existing file under an allowed folder";

Error Refuse(std::string_view detail) { return ierr::New(ierr::ErrInvalidRequest, std::string(detail)); }

// Compares path text alone, so both paths must already have links and dot segments resolved. For
// dir /d, the file /d/sub/a.db gives "sub/a.db" and passes, /e/a.db gives "../e/a.db" and fails,
// and /d itself gives "." and fails. The first component is compared whole, so a folder named
// "..x" inside dir still passes.
bool Under(const fs::path& file, const fs::path& dir) {
  const fs::path rel = file.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// The platform database file, by any name of it (hard links too), or one
// of the files SQLite keeps beside it.
bool PlatformFile(const fs::path& file, const fs::path& platform) {
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    // The text comparison needs no disk access; equivalent compares file identity, which is what
    // catches a hard link. With ec passed, a companion that does not exist yields false instead of
    // throwing.
    if (file == fs::path(platform.string() + std::string(suffix)) ||
        fs::equivalent(file, platform.string() + std::string(suffix), ec))
      return true;
  }
  return false;
}

// An address of this machine: loopback, unspecified (connecting to it
// reaches this machine) or one of its interfaces.
bool LocalAddress(const std::string& numeric) {
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET, numeric.c_str(), &a4) == 1) {
    if ((ntohl(a4.s_addr) >> 24) == 127 || a4.s_addr == INADDR_ANY) return true;
  } else if (inet_pton(AF_INET6, numeric.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6) && (a6.s6_addr[12] == 127 || (a6.s6_addr[12] | a6.s6_addr[13] | a6.s6_addr[14] |
                                                                 a6.s6_addr[15]) == 0))
      return true;
  } else {
    return false;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* p = list; p && !found; p = p->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before the family is
    // read.
    if (!p->ifa_addr || (p->ifa_addr->sa_family != AF_INET && p->ifa_addr->sa_family != AF_INET6)) continue;
    const socklen_t len = p->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char buf[NI_MAXHOST];
    if (getnameinfo(p->ifa_addr, len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string own(buf);
    // A link-local address comes out as "fe80::1%eth0"; numeric has passed inet_pton and carries
    // no zone, so the part from '%' is cut before comparing.
    if (auto pct = own.find('%'); pct != std::string::npos) own.resize(pct);  // IPv6 zone
    found = own == numeric;
  }
  // A match ends the loop through its condition, not through a return, so the list is freed on
  // that path too.
  freeifaddrs(list);
  return found;
}

// The numeric addresses of a host name.
std::vector<std::string> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[NI_MAXHOST];
    if (getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

bool SameServer(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a) {
    for (const auto& y : b) {
      if (x == y || (LocalAddress(x) && LocalAddress(y))) return true;
    }
  }
  return false;
}

// Whether a PostgreSQL host setting may reach the platform's server. The
// setting is a comma-separated list tried in turn; an empty entry or one
// beginning with '/' or '@' is a local socket; a name that does not
// resolve now cannot be told apart and counts as that server.
bool MayReachServer(const std::string& hosts, const std::vector<std::string>& platform) {
  size_t start = 0;
  while (true) {
    const size_t comma = hosts.find(',', start);
    const std::string host = hosts.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (host.empty() || host.front() == '/' || host.front() == '@') {
      if (SameServer({"127.0.0.1"}, platform)) return true;
    } else {
      const auto addresses = Resolve(host);
      if (addresses.empty() || SameServer(addresses, platform)) return true;
    }
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

}  // namespace

Error CheckTarget(const TargetPolicy& policy, std::string_view dialect, const domain::ConnectionConfigSchema& settings) {
  if (dialect == "sqlite") {
    const std::string& path = settings.Database;
    if (path.empty() || path == ":memory:") return nullptr;  // no file is opened
    std::error_code ec;
    // Resolves links and dot segments and fails on a missing file, which gives Under and
    // PlatformFile the resolved path they need.
    const fs::path file = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(file, ec)) return Refuse(kSQLiteRefusal);
    // Tested before the folders, because the platform file may itself lie in an allowed folder and
    // would pass there.
    if (policy.platform_sqlite_file && PlatformFile(file, *policy.platform_sqlite_file)) return Refuse(kPlatformRefusal);
    for (const auto& dir : policy.sqlite_dirs) {
      if (Under(file, dir)) return nullptr;
    }
    return Refuse(kSQLiteRefusal);
  }
  if (dialect == "postgresql" && policy.platform_postgres) {
    const auto& platform = *policy.platform_postgres;
    const int64_t port = settings.Port > 0 ? settings.Port : 5432;
    // Without a database the server takes the user's name; without both,
    // a name of the server's choosing.
    const std::string& database = settings.Database.empty() ? settings.User : settings.Database;
    // Both names empty rules nothing out, so the host decides. Comparing name and port first also
    // avoids a host lookup for targets that differ in either.
    if ((!database.empty() && database != platform.database) || port != platform.port) return nullptr;
    if (MayReachServer(settings.Host, platform.addresses)) return Refuse(kPlatformRefusal);
  }
  return nullptr;
}

Error CheckDataSourceTarget(const TargetPolicy& policy, const domain::DataSource& ds) {
  auto conn = connector::CreateConnector(ds);
  if (!conn) return nullptr;
  return CheckTarget(policy, (*conn)->Dialect(), ds.ConnectionConfig);
}

ConnectorFactory GuardedFactory(std::shared_ptr<const TargetPolicy> policy, ConnectorFactory inner) {
  if (!inner) inner = connector::CreateConnector;
  return [policy = std::move(policy), inner = std::move(inner)](const domain::DataSource& ds) -> Result<ConnectorPtr> {
    // The dialect is asked of the connector, so inner has to run before the check; on a refusal
    // the connector is dropped, not returned.
    VT_TRY(auto conn, inner(ds));
    if (policy && conn) {
      if (auto refused = CheckTarget(*policy, conn->Dialect(), ds.ConnectionConfig)) return Fail(refused);
    }
    return conn;
  };
}

Result<std::shared_ptr<const TargetPolicy>> PlatformTargetPolicy(const ctx::Context& ctx, const db::Database& platform,
                                                                  const config::Config& cfg) {
  auto policy = std::make_shared<TargetPolicy>();
  std::vector<std::string> dirs = cfg.App.SQLiteDataSourceDirs;
  if (dirs.empty()) dirs = {"data"};
  for (const auto& d : dirs) {
    std::error_code ec;
    // weakly_canonical accepts a folder that does not exist yet, while still resolving the links
    // in the part that does.
    fs::path dir = fs::weakly_canonical(fs::absolute(d, ec), ec);
    if (ec) return Fail(NewError("data sources: cannot resolve folder " + d + ": " + ec.message()));
    policy->sqlite_dirs.push_back(std::move(dir));
  }
  switch (platform.GetDialect()) {
    case db::Dialect::SQLite: {
      VT_TRY(auto rows, platform.Query(ctx, "PRAGMA database_list"));
      for (const auto& row : rows) {
        // A row holds sequence, name and file. Attached databases are passed over, and an
        // in-memory database has an empty file, which leaves platform_sqlite_file unset.
        if (row.size() < 3 || row.Text(1) != "main" || row.Text(2).empty()) continue;
        std::error_code ec;
        fs::path file = fs::weakly_canonical(fs::path(std::string(row.Text(2))), ec);
        if (!ec) policy->platform_sqlite_file = std::move(file);
      }
      break;
    }
    case db::Dialect::Postgres: {
      // The port setting: inet_server_port() is NULL over a local socket.
      VT_TRY(auto row,
             platform.QueryRow(ctx, "SELECT current_database(), host(inet_server_addr()), current_setting('port')"));
      TargetPolicy::Server server;
      server.database = std::string(row.Text(0));
      // No address: a local socket, the server of this machine.
      server.addresses.push_back(row.IsNull(1) ? std::string("127.0.0.1") : std::string(row.Text(1)));
      if (!row.IsNull(2)) server.port = std::stoll(std::string(row.Text(2)));
      policy->platform_postgres = std::move(server);
      break;
    }
    case db::Dialect::MySQL:
      break;
  }
  return std::shared_ptr<const TargetPolicy>(std::move(policy));
}

Status RefusePlatformDatabaseFile(const ctx::Context& ctx, const db::Database& platform, const config::Config& cfg,
                                  const std::string& path) {
  if (std::error_code ec; !std::filesystem::exists(path, ec)) return {};
  VT_TRY(auto targets, PlatformTargetPolicy(ctx, platform, cfg));
  TargetPolicy platform_only;
  // Each absolute path lies under "/", so the folder rule lets an existing regular file through
  // and the platform file test decides.
  platform_only.sqlite_dirs = {std::filesystem::path("/")};
  platform_only.platform_sqlite_file = targets->platform_sqlite_file;
  domain::ConnectionConfigSchema file;
  file.Database = path;
  if (auto refused = CheckTarget(platform_only, "sqlite", file)) return Fail(Wrap(path + ": ", refused));
  return {};
}

}  // namespace vantri::datasource
