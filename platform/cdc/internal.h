// Helpers shared by the package's sources.
#pragma once

#include <memory>
#include <string>

#include "platform/ierr/ierr.h"

namespace vantri::cdc::detail {

// A coded error of the package.
inline Error CodedError(const char* code, int status, std::string detail, Error cause = nullptr) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), code, status, std::move(cause));
}
inline Error DBError(std::string detail, Error cause) {
  return CodedError("CDC_DB_ERROR", 500, std::move(detail), std::move(cause));
}
inline Error InvalidError(std::string detail) { return CodedError("CDC_WATCHER_INVALID", 400, std::move(detail)); }
inline Error SourceError(std::string detail, Error cause = nullptr) {
  return CodedError("CDC_SOURCE_QUERY_ERROR", 500, std::move(detail), std::move(cause));
}

}  // namespace vantri::cdc::detail
