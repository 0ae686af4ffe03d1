// The suite's one coded error and its table of predefined values.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::ierr {

class QuendelError final : public ErrorNode {
 public:
  QuendelError(std::string detail, std::string code, int status, vantri::Error cause = nullptr)
      : Detail(std::move(detail)), Code(std::move(code)), Status(status), Cause(std::move(cause)) {}

  std::string Detail;
  std::string Code;
  int Status = 500;
  vantri::Error Cause;

  // "CODE: detail", or "CODE: detail (caused by: cause)".
  std::string Error() const override;
  const vantri::Error& Unwrap() const override { return Cause; }
};

using QErr = std::shared_ptr<const QuendelError>;

// {"detail","code","status"}; the cause is never written.
Json ToJson(const QuendelError& e);

// A new error with the code and status of `base`, its own detail and cause.
QErr New(const QErr& base, std::string detail, vantri::Error cause = nullptr);
// "INVALID_REQUEST"/400 with `detail` ("Invalid request" when empty); only
// the first cause is kept.
QErr NewInvalidRequestError(std::string detail, std::initializer_list<vantri::Error> causes = {});
// "NOT_FOUND"/404 ("Resource not found" when empty) and
// "INTERNAL_SERVER_ERROR"/500 ("Internal server error"), the same way.
QErr NewNotFoundError(std::string detail, std::initializer_list<vantri::Error> causes = {});
QErr NewInternalServerError(std::string detail, std::initializer_list<vantri::Error> causes = {});

// A QuendelError about an id that the caller sent as a negative number and
// that was read as its wrapped unsigned value (id above INT64_MAX): the same
// error with `sent` in place of that value in its detail. Anything else is
// returned unchanged.
vantri::Error NameSentID(const vantri::Error& err, std::string_view sent, uint64_t id);

// The QuendelError in the chain of err, or null.
inline QErr AsQuendel(const vantri::Error& err) { return As<QuendelError>(err); }
// True when a QuendelError in the chain of err carries `code`.
bool HasCode(const vantri::Error& err, std::string_view code);

namespace detail {
inline QErr Predefined(const char* code, int status, const char* text) {
  return std::make_shared<const QuendelError>(text, code, status);
}
}  // namespace detail

// Predefined values. Shared and never modified; inline so that they are
// initialised before any static of a file that includes this header.
inline const QErr ErrGeneric = detail::Predefined("GENERIC_ERROR", 500, "An unexpected error occurred");
inline const QErr ErrAuthentication = detail::Predefined("AUTH_ERROR", 401, "Authentication failed");
inline const QErr ErrAuthCheckFailed = detail::Predefined("AUTH_CHECK_FAILED", 401, "Authentication check failed");
inline const QErr ErrAuthorization = detail::Predefined("AUTHZ_ERROR", 403, "Authorization failed");
inline const QErr& ErrUnauthorized = ErrAuthentication;
inline const QErr ErrDatabaseConnection = detail::Predefined("DB_CONN_ERROR", 500, "Database connection failed");
inline const QErr ErrLLM = detail::Predefined("LLM_ERROR", 500, "LLM interaction failed");
inline const QErr ErrRAG = detail::Predefined("RAG_ERROR", 500, "RAG service failed");
inline const QErr ErrNotFound = detail::Predefined("NOT_FOUND", 404, "Resource not found");
inline const QErr ErrInvalidRequest = detail::Predefined("INVALID_REQUEST", 400, "Invalid request");
inline const QErr ErrValidation = detail::Predefined("VALIDATION_ERROR", 422, "Validation failed");
inline const QErr ErrDuplicateEntry = detail::Predefined("DUPLICATE_ENTRY", 409, "Duplicate entry");
inline const QErr ErrExternalAPI = detail::Predefined("EXTERNAL_API_ERROR", 502, "External API error");
inline const QErr ErrServiceUnavailable = detail::Predefined("SERVICE_UNAVAILABLE", 503, "Service unavailable");
inline const QErr ErrRateLimitExceeded = detail::Predefined("RATE_LIMIT_EXCEEDED", 429, "Rate limit exceeded");
inline const QErr ErrSQLExecution = detail::Predefined("SQL_EXECUTION_ERROR", 400, "SQL execution failed");
inline const QErr ErrSQLForbiddenKeyword =
    detail::Predefined("SQL_FORBIDDEN_KEYWORD", 400, "SQL contains forbidden keywords");
inline const QErr ErrSQLSyntax = detail::Predefined("SQL_SYNTAX_ERROR", 400, "SQL syntax error");
inline const QErr ErrRLSApplication = detail::Predefined("RLS_APPLICATION_FAILED", 500, "RLS application failed");
inline const QErr ErrInvalidEncryptionKey =
    detail::Predefined("INVALID_ENCRYPTION_KEY", 500, "Invalid encryption key");
inline const QErr ErrEmailSend = detail::Predefined("EMAIL_SEND_FAILED", 500, "Email send failed");
inline const QErr ErrDataSourceNotFound = detail::Predefined("DATA_SOURCE_NOT_FOUND", 404, "Data source not found");
inline const QErr ErrDataSourceConnection =
    detail::Predefined("DATA_SOURCE_CONN_FAILED", 500, "Data source connection failed");
inline const QErr ErrAnalysisPlan = detail::Predefined("ANALYSIS_PLAN_ERROR", 500, "Analysis plan invalid");
inline const QErr ErrToolExecution = detail::Predefined("TOOL_EXECUTION_FAILED", 500, "Tool execution failed");
inline const QErr ErrMetadataIndex = detail::Predefined("METADATA_INDEX_ERROR", 500, "Metadata indexing failed");
inline const QErr ErrKnowledgeSync = detail::Predefined("KNOWLEDGE_SYNC_ERROR", 500, "Knowledge synchronization failed");
inline const QErr ErrSecurityService = detail::Predefined("SECURITY_SERVICE_ERROR", 500, "Security service failed");
inline const QErr ErrDataCatalogService =
    detail::Predefined("DATA_CATALOG_SERVICE_ERROR", 500, "Data catalog service failed");
inline const QErr ErrLLMService = detail::Predefined("LLM_SERVICE_ERROR", 500, "LLM service failed");
inline const QErr ErrSQLGeneration = detail::Predefined("SQL_GENERATION_ERROR", 500, "SQL generation failed");
inline const QErr ErrVerifySignerNotTrusted =
    detail::Predefined("VERIFY_SIGNER_NOT_TRUSTED", 403, "签名者不在可信白名单");
inline const QErr ErrBundleInvalid = detail::Predefined("BUNDLE_INVALID", 400, "bundle 校验失败");
inline const QErr ErrArtifactConflict = detail::Predefined("ARTIFACT_CONFLICT", 409, "制品冲突");
inline const QErr ErrMFARequired = detail::Predefined("MFA_REQUIRED", 401, "MFA verification required");
inline const QErr ErrMFACodeInvalid = detail::Predefined("MFA_INVALID", 401, "Invalid MFA verification code");
inline const QErr ErrNLQColumnNotExist =
    detail::Predefined("NLQ_COLUMN_NOT_EXIST", 422, "NLQ 引用的列在数据源 Schema 中不存在");
inline const QErr ErrNLQTableNotExist =
    detail::Predefined("NLQ_TABLE_NOT_EXIST", 422, "NLQ 引用的表在数据源 Schema 中不存在");
inline const QErr& ErrInternalServer = ErrGeneric;

}  // namespace vantri::ierr
