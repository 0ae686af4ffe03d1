/*
 * Converts data sources and their connection settings to and from JSON, checks requests, and
 * guards the stored password when settings are overridden. Each record has one key list that
 * drives both WriteFields and ReadFields. ReadFields builds a fresh record and replaces the target
 * on success, which suits request bodies but not partial stored text, so ParseJSONConfig merges
 * before it reads.
 */
#include "platform/domain/datasource.h"

#include "platform/domain/record_json.h"

namespace vantri::domain {

using detail::Key;
using detail::KeyOmitEmpty;

namespace {

using C = ConnectionConfigSchema;
const auto kConnectionConfig = std::tuple{
    Key("host", &C::Host),
    Key("port", &C::Port),
    Key("user", &C::User),
    Key("password", &C::Password),
    Key("database", &C::Database),
    Key("description", &C::Description),
    Key("active", &C::Active),
    KeyOmitEmpty("schema", &C::Schema),
    KeyOmitEmpty("service_name", &C::ServiceName),
    KeyOmitEmpty("account", &C::Account),
    KeyOmitEmpty("warehouse", &C::Warehouse),
    KeyOmitEmpty("role", &C::Role),
    KeyOmitEmpty("http_path", &C::HTTPPath),
    KeyOmitEmpty("catalog", &C::Catalog),
};

// Serves the base, create and update records alike: a pointer to a DataSourceBase member also
// applies to the types derived from it.
const auto kDataSourceBase = std::tuple{
    Key("name", &DataSourceBase::Name),
    Key("type", &DataSourceBase::Type),
    Key("connection_config", &DataSourceBase::ConnectionConfig),
};

const auto kDataSourceSchema = std::tuple{
    Key("id", &DataSourceSchema::ID),
    Key("name", &DataSourceSchema::Name),
    Key("type", &DataSourceSchema::Type),
    Key("connection_config", &DataSourceSchema::ConnectionConfig),
    KeyOmitEmpty("created_at", &DataSourceSchema::CreatedAt),
    KeyOmitEmpty("updated_at", &DataSourceSchema::UpdatedAt),
};

}  // namespace

Json ToJson(const ConnectionConfigSchema& r) { return detail::WriteFields(r, kConnectionConfig); }
Status FromJson(const Json& j, ConnectionConfigSchema& out) { return detail::ReadFields(j, out, kConnectionConfig); }

Status ParseJSONConfig(std::string_view text, ConnectionConfigSchema& out) {
  if (text.empty()) return {};
  VT_TRY(Json j, json::Parse(text));
  // FromJson would reset the record on null, so this return is what keeps its values.
  if (j.is_null()) return {};
  // Passed on just for its type error; out stays as it was.
  if (!j.is_object()) return FromJson(j, out);
  // The members given go over the record's own; the rest stay.
  Json merged = ToJson(out);
  // Without the merge, a text of {"port":5432} would blank the host, since ReadFields starts from
  // defaults. A member given as null overwrites too and ends at its default.
  for (auto& [k, v] : j.items()) merged[k] = std::move(v);
  return FromJson(merged, out);
}

Status FromJson(const Json& j, DataSourceBase& out) { return detail::ReadFields(j, out, kDataSourceBase); }
Status FromJson(const Json& j, DataSourceCreate& out) { return detail::ReadFields(j, out, kDataSourceBase); }
Status FromJson(const Json& j, DataSourceUpdate& out) { return detail::ReadFields(j, out, kDataSourceBase); }

Json ToJson(const DataSourceSchema& r) { return detail::WriteFields(r, kDataSourceSchema); }

const std::set<std::string>& ValidDataSourceTypes() {
  static const std::set<std::string> types = {"POSTGRESQL", "MYSQL",     "SQLSERVER", "SQLITE",    "ORACLE",
                                              "CLICKHOUSE", "SNOWFLAKE", "REDSHIFT",  "BIGQUERY",  "DATABRICKS",
                                              "TRINO",      "DB2",       "OCEANBASE", "TIDB"};
  return types;
}

// The name is checked first, so a base failing both rules reports the name. "mysql" passes through
// the upper-cased copy, while base.Type keeps its spelling.
std::string ValidateDataSourceBase(const DataSourceBase& base) {
  if (base.Name.empty()) return "data source name is required";
  if (ValidDataSourceTypes().contains(text::ToUpper(base.Type))) return "";
  return "unsupported data source type";
}

namespace {
constexpr std::string_view kMaskedPassword = "****";
}  // namespace

bool SendsStoredPasswordElsewhere(const ConnectionConfigSchema& stored, const ConnectionConfigSchema& in) {
  if (!in.Password.empty() && in.Password != kMaskedPassword) return false;
  // Empty host and port 0 mean "not given". With db1:5432 stored, port 5433 and password "****"
  // yield true; port 0 and an empty host yield false.
  return (!in.Host.empty() && in.Host != stored.Host) || (in.Port != 0 && in.Port != stored.Port);
}

DataSourceCreate WithoutStoredPassword(const DataSourceSchema& stored, const DataSourceCreate& override_req) {
  const auto& o = override_req.ConnectionConfig;
  DataSourceCreate out;
  out.Name = stored.Name;
  out.Type = override_req.Type.empty() ? stored.Type : override_req.Type;
  out.ConnectionConfig = stored.ConnectionConfig;
  // Cleared right after the copy, and the override's password is not taken over below either.
  out.ConnectionConfig.Password.clear();
  if (!o.Host.empty()) out.ConnectionConfig.Host = o.Host;
  // An override port of 0 leaves a stored 5432 in place.
  if (o.Port != 0) out.ConnectionConfig.Port = o.Port;
  if (!o.User.empty()) out.ConnectionConfig.User = o.User;
  if (!o.Database.empty()) out.ConnectionConfig.Database = o.Database;
  if (!o.Description.empty()) out.ConnectionConfig.Description = o.Description;
  return out;
}

}  // namespace vantri::domain
