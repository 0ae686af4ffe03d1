#include "products/brennic/server/fusion_wiring.h"

#include <cstdlib>

#include "platform/crypto/secret.h"
#include "platform/datasource/target_policy.h"
#include "platform/http/context.h"
#include "products/brennic/fusion/routes.h"
#include "products/brennic/server/eventbus_wiring.h"
#include "products/brennic/server/server.h"

namespace vantri::brennic::server {

Result<std::shared_ptr<fusion::FusionService>> BuildFusion(const ctx::Context& bg, Server& s) {
  fusion::FusionOptions options;
  options.logger = s.logger;
  // Connection passwords are sealed under the accepted signing key; with
  // the built-in or no key none is stored.
  if (config::WeakSecretKey(s.config->Security.SecretKey)) {
    s.logger.Warn("security.secret_key 为弱值或未配置：数据源连接密码将被拒绝保存");
  } else {
    options.master_key = crypto::DeriveMasterKey(s.config->Security.SecretKey);
  }
  auto targets = datasource::PlatformTargetPolicy(bg, s.db, *s.config);
  if (!targets) return Fail(Wrap("data source policy: ", targets.error()));
  options.target_policy = *targets;
  const char* dirs = std::getenv("BRENNIC_IMPORT_DIRS");
  if (!dirs || text::TrimSpace(dirs).empty())
    s.logger.Warn("BRENNIC_IMPORT_DIRS 未配置：文件类数据源可读取本机任意路径，生产请配置导入白名单目录");
  auto svc = fusion::NewFusionService(s.db, FusionPublisher(s.eventBus), std::move(options));
  if (auto paused = svc->PauseInterruptedBatches(bg, s.recoveryCutoff); !paused) {
    s.logger.Warn("启动时收敛中断的导入批次失败", {{"error", ErrorText(paused.error())}});
  } else if (!paused->empty()) {
    s.logger.Warn("中断的导入批次已暂停，可恢复（resume）续导", {{"batch_ids", json::Write(Json(*paused))}});
  }
  return svc;
}

void RegisterFusionRoutes(Server& s, http::RouterGroup& tok) {
  if (!s.fusionSvc) return;
  fusion::RouteOptions options;
  options.guard = [&s](std::string resource, std::string action) {
    return s.abacPEP(std::move(resource), std::move(action));
  };
  options.admin_gate = [&s](http::Context& c) { s.adminMiddleware(c); };
  options.read_allowed = [&s](http::Context& c, const std::string& resource, const std::string& classification) {
    return s.classificationAllowed(c, resource, classification);
  };
  options.logger = s.logger;
  fusion::RegisterRoutes(tok, s.fusionSvc, std::move(options));
}

}  // namespace vantri::brennic::server
