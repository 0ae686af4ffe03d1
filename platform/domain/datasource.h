// Data sources as the data-source service takes and answers them, with
// their connection settings.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::domain {

// The connection settings of a data source; also the JSON object stored in
// data_sources.connection_config. The keys from schema on are left out
// when empty.
struct ConnectionConfigSchema {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string Database;  // for SQLite the file path
  std::string Description;
  bool Active = false;
  std::string Schema;
  std::string ServiceName;
  std::string Account;
  std::string Warehouse;
  std::string Role;
  std::string HTTPPath;
  std::string Catalog;
};
Json ToJson(const ConnectionConfigSchema& r);
Status FromJson(const Json& j, ConnectionConfigSchema& out);
// Reads a stored connection configuration into `out`: the empty text
// changes nothing; members the text lacks keep their values, members the
// record lacks are ignored. A decoding failure is returned as it is, with
// `out` possibly filled in part.
Status ParseJSONConfig(std::string_view text, ConnectionConfigSchema& out);

// The body of a data-source request.
struct DataSourceBase {
  std::string Name;
  std::string Type;
  ConnectionConfigSchema ConnectionConfig;
};
Status FromJson(const Json& j, DataSourceBase& out);

// The accepted data-source types, upper case.
const std::set<std::string>& ValidDataSourceTypes();
// "" when the base is acceptable, else the refusal text: a name is required
// and the type, upper-cased, must be accepted.
std::string ValidateDataSourceBase(const DataSourceBase& base);

struct DataSourceCreate : DataSourceBase {};
Status FromJson(const Json& j, DataSourceCreate& out);

struct DataSourceUpdate : DataSourceBase {};
Status FromJson(const Json& j, DataSourceUpdate& out);

// A data source handed to connector creation.
struct DataSource {
  std::string Name;
  std::string Type;
  ConnectionConfigSchema ConnectionConfig;
};

// A data source as the service answers it.
struct DataSourceSchema {
  int64_t ID = 0;
  std::string Name;
  std::string Type;
  ConnectionConfigSchema ConnectionConfig;
  std::optional<Time> CreatedAt;  // key left out when absent
  std::optional<Time> UpdatedAt;  // key left out when absent
};
Json ToJson(const DataSourceSchema& r);

// True when `in` points at another host or port than the stored settings
// and brings no password of its own ("****" counts as none), so that the
// stored password would go to a server the caller chose.
bool SendsStoredPasswordElsewhere(const ConnectionConfigSchema& stored, const ConnectionConfigSchema& in);
// The stored source with the override's non-empty fields and no password.
DataSourceCreate WithoutStoredPassword(const DataSourceSchema& stored, const DataSourceCreate& override_req);

}  // namespace vantri::domain
