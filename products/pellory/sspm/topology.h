// The constellation: satellites in orbital planes and the ground stations
// (areas) they serve. A topology is built once and shared by routers and
// gateways; only a station's Online flag is read again, when a router is made.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantri::pellory::sspm {

struct Satellite {
  std::string ID;
  int OrbitalPlane = 0;
  int PositionInPlane = 0;
  std::vector<std::string> GroundStations;  // ids of the stations served
};

struct GroundStation {
  std::string ID;  // the area id frames are addressed to
  std::string Name;
  std::string Region;
  bool Online = false;
};

struct Topology {
  std::vector<std::shared_ptr<Satellite>> Sats;
  std::vector<std::shared_ptr<GroundStation>> Stations;

  // The first station whose ID equals id exactly; null when none (null
  // entries are skipped).
  std::shared_ptr<GroundStation> StationByName(std::string_view id) const;
};

// SAT-0..SAT-2 in plane 0 serve "PRIMARY" and "REG-CN", SAT-3..SAT-5 in
// plane 1 serve "REG-EU"; all three stations online.
std::shared_ptr<Topology> NewDemoTopology();

}  // namespace vantri::pellory::sspm
