// Fixed tables of the server, read-only.
#pragma once

#include <map>
#include <string>

namespace vantri::ostrel::server {

// The other products of the suite and their default ports; its keys are
// the only product names the product shutdown accepts.
inline const std::map<std::string, int>& productPorts() {
  static const std::map<std::string, int> ports{
      {"caldrin", 18081}, {"dorvane", 18082}, {"brennic", 18083}, {"pellory", 18084}};
  return ports;
}

// Names used in ontology formulas and the columns that hold them in the
// demonstration warehouse; a configured caldrin.oag.column_map wins.
inline const std::map<std::string, std::string>& defaultOAGColumnMap() {
  static const std::map<std::string, std::string> columns{{"region", "city"}};
  return columns;
}

}  // namespace vantri::ostrel::server
