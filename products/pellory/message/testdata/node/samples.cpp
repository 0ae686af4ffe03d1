// Writes generated payment messages and the records they came from
// (<name>.xml beside <name>.json) into the folder given as the argument.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/json/json.h"
#include "products/pellory/message/xml.h"

using namespace vantri;
using namespace vantri::pellory::message;

namespace {

Pacs008 Base() {
  Pacs008 p;
  p.MsgID = "MSG-20260102-0001";
  p.CreDtTm = "2026-01-02T03:04:05+08:00";
  p.NbOfTxs = 1;
  p.EndToEndId = "E2E-1";
  p.UETR = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  p.Ccy = "CNY";
  p.Amount = 5000000000;
  return p;
}

bool Write(const std::filesystem::path& dir, const std::string& name, const std::string& xml, const Json& rec) {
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

  Pacs008 minimal = Base();
  Pacs008 full = Base();
  full.SttlmMtd = "CLRG";
  full.InstrId = "INSTR-1";
  full.TxId = "TX-1";
  full.Amount = 123456789;
  full.IntrBkSttlmDt = "2026-01-02";
  full.ChrgBr = "SHAR";
  full.DbtrName = "航天科技 <Orbital> & \"Co\" 'Ltd'";
  full.DbtrAcct = "CN0011223344";
  full.DbtrAgtBIC = "BKCHCNBJXXX";
  full.CdtrName = "Ground\tStation\r\nGmbH";
  full.CdtrAcct = "DE89370400440532013000";
  full.CdtrAgtBIC = "DEUTDEFFXXX";
  full.RmtInf = "  milestone 2 of 5  ";
  full.Aero = AeroXtnsn{"CE-7", "LAUNCH", "LM-3B", "GTO", "C-2026-01", "M2", "Xichang", "2026-03-01"};
  Pacs008 empty_aero = Base();
  empty_aero.Aero = AeroXtnsn{};

  for (const auto& [name, p] : {std::pair{"pacs008_minimal", minimal}, std::pair{"pacs008_full", full},
                                std::pair{"pacs008_empty_aero", empty_aero}}) {
    auto xml = GeneratePacs008(&p);
    if (!xml) return 1;
    Write(dir, name, *xml, ToJson(p));
  }
  for (const auto& [name, s] : {std::pair{"pacs002_accp", Pacs002{"MSG-1", "ACCP", "", ""}},
                                std::pair{"pacs002_rjct", Pacs002{"MSG-1", "RJCT", "AM04", "余额不足 <&>"}}}) {
    auto xml = GeneratePacs002(&s);
    if (!xml) return 1;
    Write(dir, name, *xml, ToJson(s));
  }
  return 0;
}
