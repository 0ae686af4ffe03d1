// The query_data and nlq_query nodes and the data source choice they share.
//
// query_data renders "sql_template" with its values bound (sql_template.h),
// resolves the data source (resolveDSName) and runs the statement through
// the query executor, which checks it, applies the run user's row and column
// policies on the data source and keeps the first 100 rows:
// {"columns","rows","row_count","data_source","sql"}.
// nlq_query renders "question_template" and asks the question pipeline, on
// the data source "data_source_id" names when it names one:
// {"sql","message","intent","result"} and, with a query result,
// {"columns","rows","row_count"}.
#pragma once

#include <optional>

#include "products/ostrel/workflow/node.h"

namespace vantri::ostrel::workflow {

// "data_source_id" as a text: an integer's decimal text, a float's integer
// part, an exact number that reads as an int64 that integer, otherwise its
// own text; a text unchanged; anything else "".
std::string dataSourceSetting(const Json& config);

// The data source the setting names (a numeric id looked up, any other text
// as it stands), or none when it is empty or "None".
Result<std::optional<std::string>> namedDataSource(const ctx::Context& c, datasource::DataSourceService* svc,
                                                   const Json& config);

// The named data source, else the default name, else the first active
// (or first) of the registered ones.
Result<std::string> resolveDSName(const ctx::Context& c, datasource::DataSourceService* svc, const Json& config,
                                  const std::string& default_name);

class queryDataNode final : public WorkflowNode {
 public:
  explicit queryDataNode(const Deps& deps);
  NodeResult Execute(const ctx::Context& c, const NodeInput& in) override;
  std::string ID() const override { return "query_data"; }
  std::string Type() const override { return "query_data"; }
  Status Validate(const Json& config) const override;

 private:
  std::shared_ptr<nlq::QueryExecutorService> executor_;
  std::shared_ptr<datasource::DataSourceService> dataSources_;
  std::string defaultName_;
};

class nlqQueryNode final : public WorkflowNode {
 public:
  explicit nlqQueryNode(const Deps& deps);
  NodeResult Execute(const ctx::Context& c, const NodeInput& in) override;
  std::string ID() const override { return "nlq_query"; }
  std::string Type() const override { return "nlq_query"; }
  Status Validate(const Json& config) const override;

 private:
  std::shared_ptr<nlq::OrchestrationService> orchestrator_;
  std::shared_ptr<datasource::DataSourceService> dataSources_;
};

}  // namespace vantri::ostrel::workflow
