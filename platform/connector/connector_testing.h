// Test support: a data source whose settings reach a database given by URL
// (the URLs of testing/testdb.h).
#pragma once

#include <string>

#include "platform/db/db.h"
#include "platform/domain/datasource.h"

namespace vantri::connector {

// "sqlite://path", "postgres://user:pw@host:port/db?..." or
// "mysql://user:pw@host:port/db" as connector settings (no escapes).
inline domain::DataSource SourceForTestURL(const std::string& url, db::Dialect d) {
  domain::DataSource ds;
  ds.Name = "test";
  std::string rest = url.substr(url.find("://") + 3);
  if (d == db::Dialect::SQLite) {
    ds.Type = "sqlite";
    ds.ConnectionConfig.Database = rest;
    return ds;
  }
  ds.Type = d == db::Dialect::MySQL ? "mysql" : "postgresql";
  auto at = rest.rfind('@');
  std::string userinfo = rest.substr(0, at);
  rest = rest.substr(at + 1);
  auto& c = ds.ConnectionConfig;
  c.User = userinfo.substr(0, userinfo.find(':'));
  c.Password = userinfo.substr(userinfo.find(':') + 1);
  auto slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  c.Host = hostport.substr(0, hostport.find(':'));
  c.Port = std::stoll(hostport.substr(hostport.find(':') + 1));
  std::string name = rest.substr(slash + 1);
  c.Database = name.substr(0, name.find('?'));
  return ds;
}

}  // namespace vantri::connector
