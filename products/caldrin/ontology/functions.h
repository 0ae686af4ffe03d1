// Stored expression functions: named, validated and compile-checked bodies
// with declared parameters, callable by name from every expression once
// registered.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/json/json.h"
#include "products/caldrin/ontology/model.h"

namespace vantri::caldrin::ontology {

struct FunctionParam {
  std::string name, type;
  bool required = false;
};

struct FunctionInput {
  std::string name, description;
  std::string params;  // JSON; empty when absent or null
  std::string return_type, body;
  std::optional<int64_t> pure, enabled;
};
Status FromJson(const Json& j, FunctionInput& out);

class FunctionService : public std::enable_shared_from_this<FunctionService> {
 public:
  explicit FunctionService(db::Database db) : db_(std::move(db)) {}

  Result<ConFunction> Create(const ctx::Context& ctx, const FunctionInput& in);
  Result<ConFunction> Update(const ctx::Context& ctx, const std::string& id, const FunctionInput& in);
  Status Delete(const ctx::Context& ctx, const std::string& id);
  Result<std::vector<ConFunction>> List(const ctx::Context& ctx);
  Result<std::optional<ConFunction>> Get(const ctx::Context& ctx, const std::string& id);
  Result<std::optional<ConFunction>> getByName(const ctx::Context& ctx, const std::string& name);
  // Evaluates the body with named arguments.
  Result<Json> Test(const ctx::Context& ctx, const std::string& name, const Json& args);
  // What the expression registry calls.
  Result<Json> evalUserFunction(const std::string& name, const std::vector<Json>& args, int depth);
  // Brings the expression registry in step with the table; the program
  // calls it at start-up so stored functions work after a restart.
  Status registerUserFunctions(const ctx::Context& ctx);

 private:
  void RefreshOrWarn(const ctx::Context& ctx);
  db::Database db_;
};

std::shared_ptr<FunctionService> NewFunctionService(db::Database db);

Result<std::vector<FunctionParam>> parseFunctionParams(std::string_view raw);
Result<Json> positionalArgsToVars(const std::vector<FunctionParam>& params, const std::vector<Json>& args);
Result<Json> namedArgsToVars(const std::vector<FunctionParam>& params, const Json& args);

}  // namespace vantri::caldrin::ontology
