// The catalogue of the products' APIs that the copilot knows, by product
// word ("dorvane", "brennic", "ostrel", "caldrin"). No product's catalogue
// is described yet, so the registry is empty; the server copies it into
// the copilot at construction.
#pragma once

#include <map>
#include <string>

namespace vantri::ostrel::automation::catalog {

struct ProductCatalog {
  std::string Product{};
};

// The registered catalogues; read-only after start.
const std::map<std::string, ProductCatalog>& Registry();

}  // namespace vantri::ostrel::automation::catalog
