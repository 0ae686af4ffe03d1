// Registers the built-in tools on a fresh database and writes the stored
// tool_definitions rows ({"name","parameters_json"}) as a JSON list.
//   ostrel_tool_schemas_dump OUT.json
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "platform/db/migrate.h"
#include "platform/json/json.h"
#include "products/ostrel/tools/builtin.h"
#include "products/ostrel/tools/store.h"

// Exits with 2 on wrong usage and 1 when a step up to the listing fails.
int main(int argc, char** argv) {
  using namespace vantri;
  if (argc != 2) {
    std::cerr << "usage: ostrel_tool_schemas_dump OUT.json\n";
    return 2;
  }
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/tool-schemas-db.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;
  const std::string folder = dir;
  int rc = 1;
  {
    // The inner block ends the database's lifetime before its folder is removed below. Each step
    // of the chain runs only if the one before succeeded; the table must exist before the
    // built-ins are stored.
    auto db = db::Database::Open("sqlite://" + folder + "/tools.db");
    const ctx::Context c;
    auto registry = ostrel::tools::NewToolRegistry();
    if (!db || !db::Migrate<model::ToolDefinition>(c, *db)) {
      std::cerr << "cannot open the database\n";
    } else if (auto ok = ostrel::tools::RegisterBuiltins({.DB = *db, .DefaultDataSourceName = "demo"}, *registry); !ok) {
      std::cerr << ErrorText(ok.error()) << "\n";
    } else if (auto rows = ostrel::tools::ListDefinitions(c, *db); !rows) {
      std::cerr << ErrorText(rows.error()) << "\n";
    } else {
      Json out = Json::array();
      // The schema goes out as the stored text, a string inside the JSON, not as a parsed object.
      for (const auto& r : *rows) out.push_back({{"name", r.Name}, {"parameters_json", r.ParametersJSON}});
      std::ofstream(argv[1]) << json::Write(out);
      rc = 0;
    }
  }
  std::filesystem::remove_all(folder);
  return rc;
}
