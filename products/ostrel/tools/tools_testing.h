// Fakes for the tests of the tool package: a tool whose behaviour a test
// chooses and an authorizer that answers from a table.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/auth/security_service.h"
#include "products/ostrel/tools/tool.h"

namespace vantri::ostrel::tools::testing {

class FakeTool final : public Tool {
 public:
  using Run = std::function<Result<ToolResult>(const ctx::Context&, const Json&)>;
  FakeTool(std::string name, std::optional<ParameterSchema> schema = std::nullopt, Run run = {},
           bool dangerous = false)
      : name_(std::move(name)), schema_(std::move(schema)), run_(std::move(run)), dangerous_(dangerous) {}

  std::string Description() const override { return "fake " + name_; }
  Result<ToolResult> Execute(const ctx::Context& c, const Json& params) const override {
    calls.fetch_add(1);
    if (run_) return run_(c, params);
    return ToolResult{.Success = true, .Data = params};
  }
  bool IsDangerous() const override { return dangerous_; }
  std::string Name() const override { return name_; }
  const ParameterSchema* Parameters() const override { return schema_ ? &*schema_ : nullptr; }

  mutable std::atomic<int> calls{0};

 private:
  std::string name_;
  std::optional<ParameterSchema> schema_;
  Run run_;
  bool dangerous_;
};

// Allows the (user, permission) pairs in `grants`; a user in `failing` makes
// the check itself fail.
class FakeAuthorizer final : public auth::PropertyAuthorizer {
 public:
  Result<bool> AuthorizeUser(const ctx::Context&, const std::string& user_id, const std::string&,
                             const std::string& permission) override {
    std::lock_guard lock(mu);
    asked.push_back(user_id + " " + permission);
    if (failing.contains(user_id)) return Fail(NewError("role store down"));
    return grants.contains({user_id, permission});
  }

  std::mutex mu;
  std::set<std::pair<std::string, std::string>> grants;
  std::set<std::string> failing;
  std::vector<std::string> asked;
};

}  // namespace vantri::ostrel::tools::testing
