// The Server record itself; NewServer and Stop are in server.cpp.
#include "platform/audit/archive_job.h"
#include "platform/audit/audit_service.h"
#include "platform/auth/auth_service.h"
#include "platform/auth/mfa_service.h"
#include "platform/auth/security_service.h"
#include "platform/cdc/cdc.h"
#include "platform/config/hotreload.h"
#include "platform/datasource/catalog_service.h"
#include "platform/datasource/connector_cache.h"
#include "platform/datasource/datasource_service.h"
#include "platform/datasource/metadata_service.h"
#include "platform/http/router.h"
#include "platform/llm/embedding.h"
#include "platform/llm/gateway.h"
#include "platform/mailer/mailer.h"
#include "platform/notify/notify.h"
#include "platform/rbac/rbac.h"
#include "platform/repository/llm_gateway_repository.h"
#include "platform/repository/setting_repository.h"
#include "platform/scheduler/scheduler.h"
#include "platform/vector/vector.h"
#include "products/ostrel/monitoring/health.h"
#include "products/ostrel/monitoring/prometheus.h"
#include "products/ostrel/oag/client.h"
#include "products/ostrel/oag/service.h"
#include "products/ostrel/ontology/service.h"
#include "products/ostrel/schemaai/service.h"
#include "products/ostrel/security/pii_guard.h"
#include "products/ostrel/security/service.h"
#include "products/ostrel/server/server.h"
#include "products/ostrel/server/token.h"

namespace vantri::ostrel::server {

// The constructor and destructor are defined here, where the includes above make the member types
// complete; a std::unique_ptr to a type that is only declared cannot be destroyed.
Server::Server() = default;
Server::~Server() = default;

// Requires router to be set already. The reference stays usable only as long as this Server keeps
// that router.
http::Router& Server::Handler() { return *router; }

graceful::Receiver Server::ShutdownRequested() const { return shutdown->Requested(); }

// hotReload may be null, and the startup config is then the answer; with a watcher its latest
// reload wins. Callers keep the returned pointer while they hold references into it, since a later
// reload can put another Config in force.
std::shared_ptr<const config::Config> Server::currentConfig() const {
  return config::CurrentConfig(hotReload.get(), config);
}

}  // namespace vantri::ostrel::server
