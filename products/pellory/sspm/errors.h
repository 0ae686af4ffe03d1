// Sentinel errors of the link network. Every failure of this package keeps
// the matching sentinel in its chain: test with Is(err, ErrLinkDown).
#pragma once

#include "platform/ierr/error.h"

namespace vantri::pellory::sspm {

extern const Error ErrLinkDown;  // "sspm: 链路离线"
extern const Error ErrLinkLost;  // "sspm: 传输丢包"
extern const Error ErrTimeout;   // "sspm: 传输超时"
extern const Error ErrNoRoute;   // "sspm: 无可用路由"

}  // namespace vantri::pellory::sspm
