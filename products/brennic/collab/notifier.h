// Where the collaboration service sends its live pushes: the websocket hub
// in the running program, a recorder in tests.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json/json.h"

namespace vantri::brennic::collab {

class Notifier {
 public:
  virtual ~Notifier();
  // One frame {"data": payload, "type": type} to the connections subscribed
  // to the project (key: its id in decimal).
  virtual void SendToProject(int64_t project_id, const std::string& type, const Json& payload) = 0;
  // One frame to every connection of the user.
  virtual void SendToUser(const std::string& user_id, const std::string& type, const Json& payload) = 0;
  // The user is no longer a member: none of his connections hears of the
  // project any more.
  virtual void MemberRemoved(int64_t project_id, const std::string& user_id) = 0;
};

}  // namespace vantri::brennic::collab
