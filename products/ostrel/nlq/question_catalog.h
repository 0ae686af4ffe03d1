// The catalogue as one question reads it: each distinct read (the tables of
// a list of sources, a source by name) goes to the catalogue once and is
// answered from memory for the rest of the question, so retrieval, the
// schema guard and the dialect see one state of it. A failed read is not
// kept. Lives as long as the question; never shared between questions.
//
//   const ctx::Context q = QuestionCatalog::Attach(c, std::make_shared<QuestionCatalog>(catalog.get()));
//   ... QuestionCatalog::For(q, catalog.get())->GetAllSchemasAndMetrics(q, {"warehouse"});
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/datasource/catalog_service.h"

namespace vantri::ostrel::nlq {

class QuestionCatalog final : public datasource::DataCatalogService {
 public:
  explicit QuestionCatalog(datasource::DataCatalogService* base) : base_(base) {}

  // The context that carries the catalogue to the question's readers.
  static ctx::Context Attach(const ctx::Context& c, std::shared_ptr<QuestionCatalog> catalog);
  // The question's catalogue of c when it reads through `base`, else base.
  static datasource::DataCatalogService* For(const ctx::Context& c, datasource::DataCatalogService* base);

  Result<std::vector<Json>> GetAllSchemasAndMetrics(const ctx::Context& c,
                                                    const std::vector<std::string>& names) override;
  // The same tables as kept for the question, not copied.
  Result<std::shared_ptr<const std::vector<Json>>> SharedSchemas(const ctx::Context& c,
                                                                 const std::vector<std::string>& names);
  // SharedSchemas of `catalog` when it is a question's, else its answer.
  static Result<std::shared_ptr<const std::vector<Json>>> Schemas(const ctx::Context& c,
                                                                  datasource::DataCatalogService* catalog,
                                                                  const std::vector<std::string>& names);
  // The platform catalogue's text of the same tables (SchemaText); from
  // any other catalogue its own answer.
  Result<std::string> GetAllSchemasAndMetricsAsStr(const ctx::Context& c,
                                                   const std::vector<std::string>& names) override;
  Result<std::optional<model::DataSource>> GetDataSourceByName(const ctx::Context& c,
                                                               const std::string& name) override;
  std::string GetProjectInfo(const ctx::Context& c, const std::vector<std::string>& names) override {
    return base_->GetProjectInfo(c, names);
  }

 private:
  datasource::DataCatalogService* base_;
  std::mutex mu_;
  std::map<std::vector<std::string>, std::shared_ptr<const std::vector<Json>>> tables_;
  std::map<std::vector<std::string>, std::string> texts_;
  std::map<std::string, std::optional<model::DataSource>> sources_;
};

}  // namespace vantri::ostrel::nlq
