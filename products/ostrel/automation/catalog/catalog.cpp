/*
 * Hands out one process-wide map, built empty on the first call and not filled here.
 */
#include "products/ostrel/automation/catalog/catalog.h"

namespace vantri::ostrel::automation::catalog {

const std::map<std::string, ProductCatalog>& Registry() {
  static const std::map<std::string, ProductCatalog> registry;
  return registry;
}

}  // namespace vantri::ostrel::automation::catalog
