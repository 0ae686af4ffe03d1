// Object queries run on the object type's data source: the semantic
// service's statement, executed through the data source's connector.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/connector/connector.h"
#include "platform/ctx/context.h"
#include "platform/domain/query.h"
#include "products/caldrin/semantic/service.h"

namespace vantri::caldrin::server {

class objectQueryExecutor {
 public:
  // The connector of the data source of that id.
  using ConnectFunc = std::function<Result<connector::ConnectorPtr>(const ctx::Context&, uint64_t data_source_id)>;

  objectQueryExecutor(std::shared_ptr<semantic::SemanticQueryService> semantic, ConnectFunc connect)
      : semantic_(std::move(semantic)), connect_(std::move(connect)) {}

  // Translates the request for the data source's dialect and runs it. The
  // caller is Params["user_id"]; empty only for an explicit system context.
  Result<domain::QueryResult> Execute(const ctx::Context& c, uint64_t data_source_id,
                                      const semantic::QueryRequest& req) const;

 private:
  std::shared_ptr<semantic::SemanticQueryService> semantic_;
  ConnectFunc connect_;
};

// The statement's bound values as database arguments: null, booleans,
// integers, reals and texts as they are; arrays and objects as JSON text.
db::Args queryArgs(const semantic::QueryArgs& args);

}  // namespace vantri::caldrin::server
