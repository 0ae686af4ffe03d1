// ostrel's security service: sensitive columns, the input guardrail, the
// security overview and their routes under "/security".
//
//   auto svc = security::NewService(db, audit, settings, logger, "ostrel_audit_log");
//   VT_CHECK(svc->CheckChatInput(c, question));        // 400 when refused
//   security::Handler{svc, logger}.RegisterRoutes(authed, admin);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audit/service.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/model/ai_retrieval.h"
#include "platform/repository/setting_repository.h"

namespace vantri::ostrel::security {

struct GuardrailConfig {
  bool Enabled = true;
  int64_t MaxInputLen = 4000;
  std::vector<std::string> InjectionKeywords;
};
Json ToJson(const GuardrailConfig& g);

// The body of PUT /security/guardrails: a member left out (or null) keeps
// its stored setting, which the update does not write at all.
struct GuardrailUpdate {
  std::optional<bool> Enabled;
  std::optional<int64_t> MaxInputLen;
  std::optional<std::vector<std::string>> InjectionKeywords;
};
Status FromJson(const Json& j, GuardrailUpdate& out);

// The 18 built-in prompt-injection keywords.
const std::vector<std::string>& defaultInjectionKeywords();

struct sensitiveColumnRequest {
  std::string table_name, column_name, sensitivity_type, masking_method, description;
};
Status FromJson(const Json& j, sensitiveColumnRequest& out);
Json toSensitiveColumnResponse(const model::SensitiveColumn& r);

class Service {
 public:
  Service(db::Database db, std::shared_ptr<audit::AuditService> audit,
          std::shared_ptr<repository::SettingRepository> settings, log::Logger logger, std::string audit_table);

  Result<std::vector<model::SensitiveColumn>> ListSensitiveColumns(const ctx::Context& c) const;
  Result<model::SensitiveColumn> GetSensitiveColumn(const ctx::Context& c, uint64_t id) const;
  Status CreateSensitiveColumn(const ctx::Context& c, model::SensitiveColumn& rec) const;
  // Writes only `columns` (those the request changes) from rec, then reads
  // the row back into rec; NOT_FOUND when the row is gone.
  Status UpdateSensitiveColumn(const ctx::Context& c, model::SensitiveColumn& rec,
                               const std::vector<std::string>& columns) const;
  Status DeleteSensitiveColumn(const ctx::Context& c, uint64_t id) const;

  GuardrailConfig GetGuardrails(const ctx::Context& c) const;
  Result<GuardrailConfig> UpdateGuardrails(const ctx::Context& c, const GuardrailUpdate& update) const;
  // Both checks read the settings once per question when c carries
  // WithQuestionGuardrail (question_guardrail.h), else at every call.
  Status CheckChatInput(const ctx::Context& c, const std::string& input) const;
  // The keyword check of the guardrail over text retrieved for a prompt
  // (no length bound): an error when it holds an injection keyword.
  Status CheckRetrievedText(const ctx::Context& c, const std::string& retrieved) const;

  Result<Json> Overview(const ctx::Context& c) const;
  // The n newest audit events; null without an audit service.
  Result<Json> recentAudit(const ctx::Context& c, int n) const;
  // Masked rows over the newest 500 execution decisions (one per query).
  int64_t sumMaskedRecords(const ctx::Context& c) const;

 private:
  db::Database db_;
  std::shared_ptr<audit::AuditService> audit_;
  std::shared_ptr<repository::SettingRepository> settings_;
  std::shared_ptr<const GuardrailConfig> questionGuardrails(const ctx::Context& c) const;

  log::Logger logger_;
  std::string auditTable_;
};

std::shared_ptr<Service> NewService(db::Database db, std::shared_ptr<audit::AuditService> audit,
                                    std::shared_ptr<repository::SettingRepository> settings, log::Logger logger,
                                    std::string audit_table = "ostrel_audit_log");

class Handler {
 public:
  Handler(std::shared_ptr<Service> svc, log::Logger logger) : svc_(std::move(svc)), logger_(std::move(logger)) {}
  // Under "/security" of both groups (rooted at /api/v1).
  void RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin);

 private:
  std::shared_ptr<Service> svc_;
  log::Logger logger_;
};

}  // namespace vantri::ostrel::security
