/*
 * Builds the query conditions behind the artifact and cleanup policy repositories and runs them
 * through the db helpers. Both classes sit in an unnamed namespace and inherit the generic record
 * operations from store::recordRepo, so other code gets them through the two factory functions at
 * the end and the interfaces those return. The methods keep nothing between calls: the handle
 * comes from database(), and caller values travel as bound arguments, never as part of the
 * condition text.
 */
#include "products/dorvane/artifact/repository.h"

#include "platform/db/crud.h"
#include "platform/text/text.h"

namespace vantri::dorvane::artifact {

namespace {

class artifactRepository final : public store::recordRepo<Artifact, ArtifactRepository> {
 public:
  using recordRepo::recordRepo;

  Result<std::optional<Artifact>> GetByNameVersion(const ctx::Context& c, uint64_t project_id,
                                                   const std::string& name,
                                                   const std::string& version) const override {
    return db::First<Artifact>(c, database(), "project_id = ? AND name = ? AND version = ?",
                               {project_id, name, version});
  }

  Result<std::vector<Artifact>> ListByProject(const ctx::Context& c, uint64_t project_id) const override {
    return db::Find<Artifact>(c, database(), "project_id = ?", {project_id}, {.order_by = "id"});
  }

  // The condition and its arguments grow side by side, so the order of args must match the order
  // of the question marks. Project 7 with keyword " web " gives "project_id = ? AND name LIKE ?"
  // with 7 and "%web%"; project 0 with a blank keyword gives an empty condition and no arguments.
  Result<std::vector<Artifact>> Search(const ctx::Context& c, uint64_t project_id, const std::string& keyword,
                                       int64_t limit, int64_t offset) const override {
    std::string where;
    db::Args args;
    if (project_id != 0) {
      where = "project_id = ?";
      args.emplace_back(project_id);
    }
    const std::string kw(text::TrimSpace(keyword));
    if (!kw.empty()) {
      // The joining word is needed only when the project condition came first.
      if (!where.empty()) where += " AND ";
      where += "name LIKE ?";
      args.emplace_back("%" + kw + "%");
    }
    return db::Find<Artifact>(c, database(), where, args, {.order_by = "id", .limit = limit, .offset = offset});
  }

  // Sorting by id rather than by version text keeps "1.10" after "1.9" when it was registered
  // later; a text sort would swap them.
  Result<std::vector<std::string>> Versions(const ctx::Context& c, uint64_t project_id,
                                            const std::string& name) const override {
    VT_TRY(auto rows, db::Find<Artifact>(c, database(), "project_id = ? AND name = ?", {project_id, name},
                                         {.order_by = "id"}));
    std::vector<std::string> out;
    out.reserve(rows.size());
    // The rows are a local copy that ends with this call, so their strings can be moved out.
    for (auto& a : rows) out.push_back(std::move(a.Version));
    return out;
  }

  Result<std::vector<ArtifactDeployment>> ListDeployments(const ctx::Context& c,
                                                          uint64_t artifact_id) const override {
    return db::Find<ArtifactDeployment>(c, database(), "artifact_id = ?", {artifact_id}, {.order_by = "id"});
  }

  Status RecordDeployment(const ctx::Context& c, ArtifactDeployment& d) const override {
    return db::Insert(c, database(), d);
  }
};

class cleanupPolicyRepository final : public store::recordRepo<CleanupPolicy, CleanupPolicyRepository> {
 public:
  using recordRepo::recordRepo;

  Result<std::optional<CleanupPolicy>> GetByProjectAndScope(const ctx::Context& c, uint64_t project_id,
                                                            const std::string& scope) const override {
    return db::First<CleanupPolicy>(c, database(), "project_id = ? AND scope = ?", {project_id, scope});
  }

  Result<std::vector<CleanupPolicy>> ListByProject(const ctx::Context& c, uint64_t project_id) const override {
    return db::Find<CleanupPolicy>(c, database(), "project_id = ?", {project_id}, {.order_by = "id"});
  }
};

}  // namespace

std::shared_ptr<ArtifactRepository> NewArtifactRepository(db::Database db) {
  return std::make_shared<artifactRepository>(std::move(db));
}

std::shared_ptr<CleanupPolicyRepository> NewCleanupPolicyRepository(db::Database db) {
  return std::make_shared<cleanupPolicyRepository>(std::move(db));
}

}  // namespace vantri::dorvane::artifact
