// Building the gateway from the llm section of the configuration, and
// reading the provider chains stored in llm_routes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config/config.h"
#include "platform/llm/gateway.h"

namespace vantri::llm {

// Name of the provider built from the DeepSeek keys, whatever its model.
inline constexpr std::string_view kDeepSeekProviderName = "deepseek-v4-flash";
// Name of the provider built from the DashScope keys.
inline constexpr std::string_view kDashScopeProviderName = "qwen";

// The gateway of a product server: budgets, limiter and thinking tasks from
// cfg.LLM, the DeepSeek and DashScope providers when their keys are set, and
// always the local rule provider.
std::shared_ptr<Gateway> NewGatewayFromConfig(config::Config cfg, GatewayOptions opts);

// A stored chain: a JSON array of names, or names separated by commas.
std::vector<std::string> parseProviderChain(std::string_view text);
// Trims every entry and drops the empty ones; order and duplicates stay.
std::vector<std::string> sanitizeChain(const std::vector<std::string>& entries);

}  // namespace vantri::llm
