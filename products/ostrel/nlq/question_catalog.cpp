/*
 * Keeps what one question reads from the catalogue in three maps: tables as JSON, their text, and
 * data sources by name, all guarded by mu_. Attach stores the object in a context and For finds it
 * again there. Each lookup checks its map under the lock, reads base_ with the lock released, then
 * locks again to store. The text is built from the kept tables, so both forms show the same state.
 */
#include "products/ostrel/nlq/question_catalog.h"

namespace vantri::ostrel::nlq {

namespace {

constexpr std::string_view kQuestionCatalogKey = "nlq.question_catalog";

}  // namespace

ctx::Context QuestionCatalog::Attach(const ctx::Context& c, std::shared_ptr<QuestionCatalog> catalog) {
  return c.WithValue(std::string(kQuestionCatalogKey), std::move(catalog));
}

datasource::DataCatalogService* QuestionCatalog::For(const ctx::Context& c, datasource::DataCatalogService* base) {
  const auto* mine = c.ValueAs<std::shared_ptr<QuestionCatalog>>(kQuestionCatalogKey);
  // The pointers must match: a question catalogue built over another base would answer from a
  // source the caller did not ask for, so the caller then gets its own base back.
  if (!mine || !*mine || !base || (*mine)->base_ != base) return base;
  return mine->get();
}

Result<std::vector<Json>> QuestionCatalog::GetAllSchemasAndMetrics(const ctx::Context& c,
                                                                   const std::vector<std::string>& names) {
  VT_TRY(auto tables, SharedSchemas(c, names));
  return *tables;
}

Result<std::shared_ptr<const std::vector<Json>>> QuestionCatalog::SharedSchemas(const ctx::Context& c,
                                                                                const std::vector<std::string>& names) {
  {
    std::lock_guard lock(mu_);
    // The key is the list as passed, order included: {"a", "b"} and {"b", "a"} are read and kept
    // separately.
    if (auto it = tables_.find(names); it != tables_.end()) return it->second;
  }
  // Read outside the lock: parallel readers of one question may both read
  // once; the first answer stays.
  VT_TRY(auto read, base_->GetAllSchemasAndMetrics(c, names));
  std::lock_guard lock(mu_);
  // If a parallel reader stored its answer first, emplace changes nothing and `it` points at that
  // earlier entry, so both readers return the same pointer.
  auto [it, fresh] = tables_.emplace(names, std::make_shared<const std::vector<Json>>(std::move(read)));
  return it->second;
}

Result<std::shared_ptr<const std::vector<Json>>> QuestionCatalog::Schemas(const ctx::Context& c,
                                                                          datasource::DataCatalogService* catalog,
                                                                          const std::vector<std::string>& names) {
  if (auto* mine = dynamic_cast<QuestionCatalog*>(catalog)) return mine->SharedSchemas(c, names);
  VT_TRY(auto read, catalog->GetAllSchemasAndMetrics(c, names));
  return std::make_shared<const std::vector<Json>>(std::move(read));
}

Result<std::string> QuestionCatalog::GetAllSchemasAndMetricsAsStr(const ctx::Context& c,
                                                                  const std::vector<std::string>& names) {
  if (!dynamic_cast<datasource::dataCatalogServiceImpl*>(base_)) return base_->GetAllSchemasAndMetricsAsStr(c, names);
  {
    std::lock_guard lock(mu_);
    if (auto it = texts_.find(names); it != texts_.end()) return it->second;
  }
  VT_TRY(auto tables, SharedSchemas(c, names));
  std::string text = datasource::SchemaText(*tables);
  std::lock_guard lock(mu_);
  return texts_.emplace(names, std::move(text)).first->second;
}

Result<std::optional<model::DataSource>> QuestionCatalog::GetDataSourceByName(const ctx::Context& c,
                                                                              const std::string& name) {
  {
    std::lock_guard lock(mu_);
    if (auto it = sources_.find(name); it != sources_.end()) return it->second;
  }
  VT_TRY(auto read, base_->GetDataSourceByName(c, name));
  std::lock_guard lock(mu_);
  // An empty optional is kept as well, so a name found to have no source is not looked up again
  // during the question.
  return sources_.emplace(name, std::move(read)).first->second;
}

}  // namespace vantri::ostrel::nlq
