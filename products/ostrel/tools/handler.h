// The tool routes: signed-in users list, read and run tools; administrators
// save definitions and switch tools on and off. Lists and reads come from
// tool_definitions; runs go through the Executor; saves pass the
// action-reference check, write the table, then copy the enabled flag into
// the registry.
//
//   tools::Handler h(db, registry, executor, logger, validator);
//   h.RegisterRoutes(authed, admin);   // both under "/api/v1"
#pragma once

#include <memory>
#include <mutex>

#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "platform/model/ai_agents.h"
#include "products/ostrel/tools/pipeline.h"
#include "products/ostrel/tools/registry.h"

namespace vantri::ostrel::tools {

class ActionRefValidator;

// Largest request body of the tool routes.
inline constexpr size_t kMaxToolBody = size_t{1} << 20;

class Handler {
 public:
  // validator may be null (no check, with a warning).
  Handler(db::Database db, std::shared_ptr<ToolRegistry> registry, std::shared_ptr<Executor> executor,
          log::Logger logger, std::shared_ptr<ActionRefValidator> validator);

  // Under "/tools": GET "", GET "/:name", POST "/:name/execute" (blocking)
  // on `authed`; PUT "", PUT "/:name", PUT "/:name/enable" on `admin`.
  void RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin) const;

  void List(http::Context& c) const;
  void Get(http::Context& c) const;
  void Execute(http::Context& c) const;
  void Upsert(http::Context& c) const;
  void Update(http::Context& c) const;
  void Enable(http::Context& c) const;

 private:
  // sets_enabled: the body names "enabled"; otherwise the stored flag stays.
  void validateActionRefAndUpsert(http::Context& c, model::ToolDefinition def, bool sets_enabled) const;

  db::Database db_;
  std::shared_ptr<ToolRegistry> registry_;
  std::shared_ptr<Executor> executor_;
  log::Logger logger_;
  std::shared_ptr<ActionRefValidator> validator_;
  // Held while a save or enable writes the table and then the registry, so
  // that both end with the flag of the same request.
  mutable std::mutex flag_writes_;
};

}  // namespace vantri::ostrel::tools
