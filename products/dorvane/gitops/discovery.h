// Finding the desired-state declarations of a sync target in a snapshot.
//
//   VT_TRY(auto decls, gitops::ParseManifests(files, target.GitPath));   // snapshot order
//
// Under the target's path (the whole repository for "", "/", "."), a YAML
// file (".yaml"/".yml", any case) declares a desired state when it is named
// declaration.yml, declaration.yaml, desired-state.yml or desired-state.yaml,
// or when its top-level "kind" is DesiredState (any case). Every in-scope
// YAML file is read for its kind first, so one that is not a mapping fails
// the whole discovery; then each declaration is parsed and validated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"
#include "products/dorvane/gitops/snapshot.h"
#include "products/dorvane/hub/declaration.h"

namespace vantri::dorvane::gitops {

// Backslashes to "/", outer slashes cut, then lexically cleaned; "" for the
// whole repository.
std::string normalizeRelPrefix(std::string_view git_path);

// 400 "解析 YAML 顶层结构失败 <path>: <reason>" or "解析期望状态声明失败 <path>: <reason>",
// or the hub's DESIRED_STATE_INVALID of a declaration that does not
// validate.
Result<std::vector<hub::DesiredStateDeclaration>> ParseManifests(const std::vector<FileEntry>& entries,
                                                                 std::string_view git_path);

}  // namespace vantri::dorvane::gitops
