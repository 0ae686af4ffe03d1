// Chart recommendation and result summaries: column typing, the rule
// chart, the chart description document (chart DSL) and its two routes.
//
//   auto cols = InferColumns(result.Columns, rows);
//   auto dsl = engine->GenerateDSL(c, question, cols, rows);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace vantri::llm {
class LLMService;
}
namespace vantri::http {
class RouterGroup;
}

namespace vantri::ostrel::nlq {

using Rows = std::vector<std::vector<Json>>;

struct ColumnSpec {
  std::string Name;
  std::string Type;
};

struct ChartRecommendation {
  std::string ChartType;
  double Confidence = 0;
  std::vector<std::string> Alternatives;
  std::string XAxis;
  std::vector<std::string> Series;
  std::string Reason;
};

struct ChartBlock {
  std::string Type;
  std::string ChartType;
  std::string Title;
  std::string X;
  std::vector<std::string> Y;  // null in JSON when empty
  Json Options = Json::object();
  std::string Text;
};

struct ChartDSL {
  std::string Version = "1.0";
  std::vector<ChartBlock> Blocks;
  std::string RecommendedChart;
  double Confidence = 0;
  std::vector<std::string> Alternatives;
  std::string Summary;
};

Json ToJson(const ColumnSpec& c);
Json ToJson(const ChartRecommendation& r);
Json ToJson(const ChartDSL& d);

std::vector<ColumnSpec> InferColumns(const std::vector<std::string>& names, const Rows& rows);
std::vector<ColumnSpec> NormalizeColumns(const std::vector<ColumnSpec>& columns, const Rows& rows);
ChartRecommendation RuleRecommendChart(const std::vector<ColumnSpec>& columns, const Rows& rows);
std::string normalizeColumnType(std::string_view declared, std::string_view name, const std::vector<Json>& values);
bool isTimeLikeValue(const Json& v);
// Plain rendering of a value (null as "<nil>").
std::string valueText(const Json& v);
// The value as a number; false when it is none.
bool toFloat(const Json& v, double& out);
std::string ruleSummary(const std::vector<ColumnSpec>& columns, const Rows& rows);
std::string sanitizeSummary(std::string_view s);

class DSLEngine {
 public:
  virtual ~DSLEngine() = default;
  virtual ChartDSL GenerateDSL(const ctx::Context& c, const std::string& question,
                               const std::vector<ColumnSpec>& columns, const Rows& rows) = 0;
  virtual ChartRecommendation RecommendChart(const ctx::Context& c, const std::vector<ColumnSpec>& columns,
                                             const Rows& rows) = 0;
};

// The model service may be null: rule summaries only.
std::shared_ptr<DSLEngine> NewDSLEngine(std::shared_ptr<llm::LLMService> llm, log::Logger logger);

// POST "/dsl/generate" and "/dsl/recommend-chart" on the group.
// `model_gate`, when set, runs before generate, whose summary asks the model.
void RegisterDSLRoutes(http::RouterGroup& authed, std::shared_ptr<DSLEngine> engine, log::Logger logger,
                       http::Handler model_gate = {});

}  // namespace vantri::ostrel::nlq
