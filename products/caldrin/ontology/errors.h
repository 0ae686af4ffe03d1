// Coded errors of the ontology.
#pragma once

#include <memory>
#include <string>

#include "platform/ierr/ierr.h"

namespace vantri::caldrin::ontology {

// Builds the coded errors below as a shared pointer to a const QuendelError, so holders share one
// object and none can alter it. cause stays null unless a caller passes one.
inline ierr::QErr Coded(const char* code, int status, std::string detail, Error cause = nullptr) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), code, status, std::move(cause));
}
inline ierr::QErr NotFound(std::string detail) { return Coded("NOT_FOUND", 404, std::move(detail)); }
inline ierr::QErr Conflict(std::string detail) { return Coded("CONFLICT", 409, std::move(detail)); }
// Has status 409 in common with CONFLICT and INVALID_VERSION_STATE, so only the code tells the
// three apart.
inline ierr::QErr Duplicate(std::string detail) { return Coded("DUPLICATE_ENTRY", 409, std::move(detail)); }
inline ierr::QErr InvalidRequest(std::string detail) { return Coded("INVALID_REQUEST", 400, std::move(detail)); }
inline ierr::QErr InvalidVersionState(std::string detail) {
  return Coded("INVALID_VERSION_STATE", 409, std::move(detail));
}
inline ierr::QErr Validation(std::string detail) { return Coded("VALIDATION_ERROR", 422, std::move(detail)); }

}  // namespace vantri::caldrin::ontology
