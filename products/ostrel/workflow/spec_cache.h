// Parsed definitions by their stored text, so that a workflow run again is
// not parsed again. Holds at most kMaxEntries texts of kMaxBytes in all,
// and starts empty again when a new text would pass either.
//
//   SpecCache cache;
//   VT_TRY(auto spec, cache.Parse(def.DefinitionJSON));  // as ParseDefinition
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ierr/error.h"
#include "products/ostrel/workflow/definition.h"

namespace vantri::ostrel::workflow {

class SpecCache {
 public:
  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kMaxBytes = size_t{8} << 20;

  // ParseDefinition(text), shared; a text that fails is not kept.
  Result<std::shared_ptr<const WorkflowSpec>> Parse(const std::string& text) const;

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, std::shared_ptr<const WorkflowSpec>, std::less<>> specs_;
  mutable size_t bytes_ = 0;
};

}  // namespace vantri::ostrel::workflow
