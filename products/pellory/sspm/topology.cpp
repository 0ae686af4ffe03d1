#include "products/pellory/sspm/topology.h"

namespace vantri::pellory::sspm {

std::shared_ptr<GroundStation> Topology::StationByName(std::string_view id) const {
  for (const auto& s : Stations) {
    if (s && s->ID == id) return s;
  }
  return nullptr;
}

std::shared_ptr<Topology> NewDemoTopology() {
  auto t = std::make_shared<Topology>();
  const std::vector<std::string> cn{"PRIMARY", "REG-CN"};
  const std::vector<std::string> eu{"REG-EU"};
  for (int plane = 0; plane < 2; ++plane) {
    for (int pos = 0; pos < 3; ++pos) {
      t->Sats.push_back(std::make_shared<Satellite>(
          Satellite{"SAT-" + std::to_string(plane * 3 + pos), plane, pos, plane == 0 ? cn : eu}));
    }
  }
  t->Stations.push_back(std::make_shared<GroundStation>(GroundStation{"PRIMARY", "HCC 中国主站", "CN", true}));
  t->Stations.push_back(std::make_shared<GroundStation>(GroundStation{"REG-CN", "北京 GAC", "CN", true}));
  t->Stations.push_back(std::make_shared<GroundStation>(GroundStation{"REG-EU", "巴黎 GAC", "EU", true}));
  return t;
}

}  // namespace vantri::pellory::sspm
