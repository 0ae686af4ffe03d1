// Coded failures of the audit service and the archive job.
#pragma once

#include <memory>
#include <string>

#include "platform/ierr/ierr.h"

namespace vantri::audit {

// A QuendelError with `code`, `status`, `detail` and the cause.
inline Error CodedError(std::string detail, const char* code, int status, Error cause = nullptr) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), code, status, std::move(cause));
}

// "INTERNAL_SERVER_ERROR", 500.
inline Error InternalError(std::string detail, Error cause) {
  return CodedError(std::move(detail), "INTERNAL_SERVER_ERROR", 500, std::move(cause));
}

}  // namespace vantri::audit
