#include "products/ostrel/workflow/spec_cache.h"

namespace vantri::ostrel::workflow {

Result<std::shared_ptr<const WorkflowSpec>> SpecCache::Parse(const std::string& text) const {
  {
    std::lock_guard g(mu_);
    if (auto it = specs_.find(text); it != specs_.end()) return it->second;
  }
  VT_TRY(auto spec, ParseDefinition(text));
  auto shared = std::make_shared<const WorkflowSpec>(std::move(spec));
  if (text.size() > kMaxBytes) return shared;
  std::lock_guard g(mu_);
  if (specs_.size() >= kMaxEntries || bytes_ + text.size() > kMaxBytes) {
    specs_.clear();
    bytes_ = 0;
  }
  if (specs_.emplace(text, shared).second) bytes_ += text.size();
  return shared;
}

}  // namespace vantri::ostrel::workflow
