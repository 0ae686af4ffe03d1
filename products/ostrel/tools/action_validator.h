// The action-reference check of write tools: before a definition that
// writes through a data-platform action is saved, the data platform is
// asked whether that action exists ("orders.update_status", optionally
// "@v2"; the version is only logged).
//
//   auto v = tools::BuildActionRefValidatorFromConfig(cfg.get(), logger, serviceTokenFn);
//   VT_CHECK(tools::ValidateToolDefinitionActionRef(c, v.get(), &logger, name, is_write, action_ref));
//
// Lenient mode (the default) lets a reference through with a warning when
// the data platform cannot be reached or read; a reference its answer
// proves wrong is refused in both modes. Nothing is cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"

namespace vantri::config {
struct Config;
}

namespace vantri::ostrel::tools {

class ActionRefValidator {
 public:
  virtual ~ActionRefValidator() = default;
  virtual Status ValidateActionRef(const ctx::Context& c, const std::string& actionRef) const = 0;
};

struct actionValidatorOptions {
  std::chrono::milliseconds timeout{3000};
  std::string token{};
  // Asked at every request when token is empty (the server's service token).
  std::function<std::string()> tokenFunc{};
  bool lenientOnUnreachable = true;
  std::optional<log::Logger> logger{};
};
using ActionValidatorOption = std::function<void(actionValidatorOptions&)>;
ActionValidatorOption WithActionValidatorTimeout(std::chrono::milliseconds timeout);
ActionValidatorOption WithActionValidatorToken(std::string token);
ActionValidatorOption WithActionValidatorTokenFunc(std::function<std::string()> fn);
ActionValidatorOption WithActionValidatorLenient(bool lenient);
ActionValidatorOption WithActionValidatorLogger(log::Logger logger);

class HTTPActionRefValidator final : public ActionRefValidator {
 public:
  HTTPActionRefValidator(std::string baseURL, actionValidatorOptions options);
  Status ValidateActionRef(const ctx::Context& c, const std::string& actionRef) const override;

  const std::string& baseURL() const { return baseURL_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  bool lenient() const { return lenient_; }

 private:
  struct objectType {
    uint64_t id = 0;
    std::string name;
  };
  Result<std::vector<objectType>> listObjectTypes(const ctx::Context& c) const;
  Result<std::vector<objectType>> getObjectTypeActions(const ctx::Context& c, uint64_t id) const;
  // The answer's "data" of one GET.
  Result<Json> doJSON(const ctx::Context& c, const std::string& url) const;
  Status handleUnreachable(const std::string& reason, const Error& err) const;

  std::string baseURL_;
  std::chrono::milliseconds timeout_;
  std::string token_;
  std::function<std::string()> tokenFunc_;
  bool lenient_;
  log::Logger logger_;
  std::shared_ptr<http::Client> client_;
  std::string basePath_ = "/api/v1";
};

std::shared_ptr<HTTPActionRefValidator> NewHTTPActionRefValidator(std::string baseURL,
                                                                  const std::vector<ActionValidatorOption>& options);

// From caldrin.base_url and caldrin.action_validator_*: none without a
// configuration or with a blank base address. The token is
// caldrin.action_validator_token, else serviceToken's answer.
std::shared_ptr<ActionRefValidator> BuildActionRefValidatorFromConfig(const config::Config* cfg,
                                                                      const log::Logger& logger,
                                                                      std::function<std::string()> serviceToken = {});

// The check of one definition: passes when it does not write or names no
// action; without a validator it passes with a warning; otherwise the
// validator's refusal becomes "工具 %q Action 强一致校验失败: %w".
Status ValidateToolDefinitionActionRef(const ctx::Context& c, const ActionRefValidator* validator,
                                       const log::Logger* logger, const std::string& toolName, bool isWrite,
                                       const std::string& actionRef);

struct parsedActionRef {
  std::string objectType, action;
  int64_t version = 0;
};
parsedActionRef parseActionRef(std::string_view actionRef);

}  // namespace vantri::ostrel::tools
