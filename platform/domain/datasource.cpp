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

Status FromJson(const Json& j, DataSourceBase& out) { return detail::ReadFields(j, out, kDataSourceBase); }
Status FromJson(const Json& j, DataSourceCreate& out) { return detail::ReadFields(j, out, kDataSourceBase); }
Status FromJson(const Json& j, DataSourceUpdate& out) { return detail::ReadFields(j, out, kDataSourceBase); }

Json ToJson(const DataSourceSchema& r) { return detail::WriteFields(r, kDataSourceSchema); }

}  // namespace vantri::domain
