// The prompt template routes under "/prompts" of the administrators'
// group: list, create, read, new version, delete, versions, delete one
// version, rollback and a rendered preview, in the domain envelope.
#pragma once

#include <memory>

#include "platform/http/router.h"
#include "platform/log/log.h"
#include "products/ostrel/prompt/prompt.h"

namespace vantri::ostrel::prompt {

class Handler {
 public:
  Handler(std::shared_ptr<PromptService> svc, log::Logger logger) : svc_(std::move(svc)), logger_(std::move(logger)) {}

  // Mounts the nine routes on `admin` under "/prompts"; the routes hold
  // the handler.
  static void RegisterRoutes(http::RouterGroup& admin, std::shared_ptr<Handler> h);

  void List(http::Context& c) const;
  void Create(http::Context& c) const;
  void Get(http::Context& c) const;
  void Update(http::Context& c) const;
  void Delete(http::Context& c) const;
  void ListVersions(http::Context& c) const;
  void DeleteVersion(http::Context& c) const;
  void Rollback(http::Context& c) const;
  void Compile(http::Context& c) const;

 private:
  std::shared_ptr<PromptService> svc_;
  log::Logger logger_;
};

}  // namespace vantri::ostrel::prompt
