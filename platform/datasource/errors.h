// Coded errors of the data-source services.
#pragma once

#include <string>

#include "platform/ierr/ierr.h"

namespace vantri::datasource::detail {

// The error carries the code INTERNAL_SERVER_ERROR and status 500; the cause keeps the underlying
// error attached, and null means there is none.
inline vantri::Error InternalError(std::string detail, vantri::Error cause = nullptr) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), "INTERNAL_SERVER_ERROR", 500,
                                                    std::move(cause));
}

}  // namespace vantri::datasource::detail
