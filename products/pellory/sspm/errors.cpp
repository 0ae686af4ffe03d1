/*
 * Defines the one shared object behind each link error declared in the header.
 */
#include "products/pellory/sspm/errors.h"

namespace vantri::pellory::sspm {

const Error ErrLinkDown = NewError("sspm: 链路离线");
const Error ErrLinkLost = NewError("sspm: 传输丢包");
const Error ErrTimeout = NewError("sspm: 传输超时");
const Error ErrNoRoute = NewError("sspm: 无可用路由");

}  // namespace vantri::pellory::sspm
