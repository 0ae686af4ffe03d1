// Rendering of configuration templates: a YAML base document from the
// template's GitOps repository, deep-merged with the environment's overlay,
// variables substituted (${NAME} and $NAME), checked against the template's
// required-field schema, remembered per template and environment, and
// written as YAML (products/dorvane/configmgr/yaml.h). A diff renders two
// environments and lists the keys whose values differ.
//
//   auto svc = configmgr::NewRenderService(db, repos, git_repos, environments, logger);
//   VT_TRY(auto yaml, svc->Render(ctx, template_id, env_id, {}));   // "# 提示: ..." line first when the base is empty
//   VT_TRY(auto diff, svc->Diff(ctx, template_id, env_a, env_b, {}));   // JSON list text, "[]" when alike
//
// ENVIRONMENT and ENVIRONMENT_NAME (the environment's name, when it is of
// the template's project) and PROJECT_ID are set by the render and win over
// the caller's variables. A missing repository, one of another project or
// a failed snapshot renders an empty base with a note; documents that are
// no YAML mapping are 400; a failed schema check is 422 and caches nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/dorvane/configmgr/repository.h"
#include "products/dorvane/gitops/snapshot.h"

namespace vantri::dorvane::gitops {
class GitRepositoryRepository;
}
namespace vantri::dorvane::envmgr {
class EnvironmentRepository;
}

namespace vantri::dorvane::configmgr {

using Vars = std::map<std::string, std::string>;

class RenderService {
 public:
  RenderService(db::Database db, ConfigRepos repos, std::shared_ptr<gitops::GitRepositoryRepository> git_repos,
                std::shared_ptr<envmgr::EnvironmentRepository> environments, log::Logger logger,
                int64_t snapshot_max_bytes = gitops::kDefaultSnapshotMaxBytes);

  // The YAML text; writes the pair's cached rendering.
  Result<std::string> Render(const ctx::Context& c, uint64_t template_id, uint64_t environment_id,
                             const std::vector<Vars>& vars) const;
  // The JSON text of the lines that turn env_a's rendering into env_b's:
  // additions and changes first at each level, that level's removals last.
  Result<std::string> Diff(const ctx::Context& c, uint64_t template_id, uint64_t env_a, uint64_t env_b,
                           const std::vector<Vars>& vars) const;

 private:
  struct rendered {
    Json config;  // a mapping
    std::string note;
  };
  Result<rendered> renderMap(const ctx::Context& c, uint64_t template_id, uint64_t environment_id, Vars vars) const;
  Status cacheRendered(const ctx::Context& c, uint64_t template_id, uint64_t environment_id, const Json& config) const;

  db::Database db_;
  ConfigRepos repos_;
  std::shared_ptr<gitops::GitRepositoryRepository> gitRepos_;
  std::shared_ptr<envmgr::EnvironmentRepository> environments_;
  log::Logger logger_;
  // What one render's repository snapshot may read, as syncs.
  int64_t snapshotMaxBytes_;
};

std::shared_ptr<RenderService> NewRenderService(db::Database db, ConfigRepos repos,
                                                std::shared_ptr<gitops::GitRepositoryRepository> git_repos,
                                                std::shared_ptr<envmgr::EnvironmentRepository> environments,
                                                log::Logger logger,
                                                int64_t snapshot_max_bytes = gitops::kDefaultSnapshotMaxBytes);

// ---- the steps, exposed for their tests
// "\" to "/", blanks trimmed, leading and trailing "/" removed.
std::string normalizePath(std::string_view path);
// ".yaml" or ".yml" after the last "/", any case.
bool isYAMLExt(std::string_view path);
std::vector<std::string> baseCandidates(std::string_view git_path);
std::vector<std::string> overlayCandidates(std::string_view overlay_path, std::string_view git_path);
// Overlay into result: mappings merge, anything else replaces.
void deepMerge(Json& result, const Json& overlay);
// ${NAME} and $NAME (the longest run of name characters); unknown names stay.
std::string substituteString(std::string_view text, const Vars& vars);
void substituteVars(Json& mapping, const Vars& vars);
// 400 for a schema that is no schema document, 422 for missing keys or a
// non-mapping value under a key the schema describes.
Status validateRequired(const JSON& schema, const Json& config);
// The diff lines of two mappings.
Json diffMaps(const Json& a, const Json& b);

}  // namespace vantri::dorvane::configmgr
