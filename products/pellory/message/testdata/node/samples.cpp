// Writes generated payment messages and the records they came from
// (<name>.xml beside <name>.json) into the folder given as the argument.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/json/json.h"
#include "products/pellory/message/message_testing.h"
#include "products/pellory/message/xml.h"

using namespace vantri;
using namespace vantri::pellory::message;

namespace {

bool Write(const std::filesystem::path& dir, const std::string& name, const std::string& xml, const Json& rec) {
  // Binary mode keeps the generated bytes as they are, so the line feeds of the XML are not
  // translated on platforms that would do so.
  std::ofstream(dir / (name + ".xml"), std::ios::binary) << xml;
  std::ofstream(dir / (name + ".json"), std::ios::binary) << json::Write(rec);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);

  Pacs008 minimal = testing::MinimalPacs008();
  Pacs008 full = testing::CompletePacs008();
  Pacs008 empty_aero = testing::MinimalPacs008();
  // An extension that is set but blank still makes GeneratePacs008 write the AeroXtnsn container,
  // with eight empty leaves in it, while an unset one writes nothing.
  empty_aero.Aero = AeroXtnsn{};

  for (const auto& [name, p] : {std::pair{"pacs008_minimal", minimal}, std::pair{"pacs008_full", full},
                                std::pair{"pacs008_empty_aero", empty_aero}}) {
    auto xml = GeneratePacs008(&p);
    if (!xml) return 1;
    Write(dir, name, *xml, ToJson(p));
  }
  // The first record has neither reason code nor description, so its XML carries no StsRsnInf. The
  // second has both, and the "<&>" in its text must come out as "&lt;&amp;&gt;".
  for (const auto& [name, s] : {std::pair{"pacs002_accp", Pacs002{"MSG-1", "ACCP", "", ""}},
                                std::pair{"pacs002_rjct", Pacs002{"MSG-1", "RJCT", "AM04", "余额不足 <&>"}}}) {
    auto xml = GeneratePacs002(&s);
    // The first record that cannot be generated ends the run; pairs written before it stay in the
    // folder.
    if (!xml) return 1;
    Write(dir, name, *xml, ToJson(s));
  }
  return 0;
}
