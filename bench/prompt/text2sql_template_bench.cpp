// SQL generation of one question through the prompt library's template
// (read, parse and render of the active text2sql_main from a SQLite file)
// beside the built-in prompt, with a model that answers at once.
//
//   build-rel/bench/prompt/prompt_text2sql_bench
#include <cstdio>
#include <memory>
#include <string>

#include "bench/lib/compare.h"
#include "platform/db/migrate.h"
#include "platform/llm/textgen.h"
#include "products/ostrel/prompt/prompt.h"
#include "products/ostrel/server/prompt_provider.h"
#include "testing/testdb.h"

namespace {

using namespace vantri;

// Answers every prompt at once with one statement.
class InstantModel final : public llm::LLMService {
 public:
  Result<std::vector<std::vector<float>>> GenerateEmbedding(const ctx::Context&, const std::any&) override {
    // An error, not an empty list, so a caller that asks for embeddings can't go on as if it had
    // some.
    return Fail(NewError("no embeddings"));
  }
  Result<std::string> GenerateText(const ctx::Context&, const std::string& prompt, const std::string&) override {
    // One model serves both services, so this total grows with the prompts of either side.
    bytes += prompt.size();
    // The reply is a constant, so the time measured is the building of the prompt and the reading
    // of this tagged answer, with no wait for a model.
    return std::string("<SQL>SELECT city, SUM(amount) FROM orders GROUP BY city</SQL><EXPLANATION>按城市</EXPLANATION>");
  }
  Result<llm::ChatResponse> GenerateTextWithMessages(const ctx::Context&, const std::vector<llm::ChatMessage>&,
                                                     const std::string&) override {
    return Fail(NewError("not used"));
  }
  Result<std::shared_ptr<llm::StreamQueue>> StreamText(const ctx::Context&, const std::vector<llm::ChatMessage>&,
                                                        const std::string&) override {
    return Fail(NewError("not used"));
  }
  size_t bytes = 0;
};

// Records nothing.
class QuietSink final : public log::Sink {
 public:
  void Write(const log::Record&) override {}
};

}  // namespace

int main() {
  const ctx::Context c = ctx::Background();
  auto tdb = vantri::testing::TempSQLite();
  if (!tdb) return std::fprintf(stderr, "%s\n", ErrorText(tdb.error()).c_str()), 1;
  const log::Logger logger(std::make_shared<QuietSink>());
  // The order matters: the prompt table has to exist before the templates are seeded into it, and
  // || stops at the first failure.
  if (!db::Migrate<model::Prompt>(c, tdb->db()) || !ostrel::prompt::SeedTemplates(c, tdb->db(), logger))
    return std::fprintf(stderr, "seeding failed\n"), 1;

  auto model = std::make_shared<InstantModel>();
  auto with_template = ostrel::nlq::NewText2SQLService(model, logger);
  auto prompts = ostrel::prompt::NewService(tdb->db(), logger);
  // Only this service gets the provider. The other one shares its model and logger, so the two
  // differ in where the prompt comes from and in nothing else.
  ostrel::nlq::AttachText2SQLTemplateProvider(
      with_template, std::make_shared<ostrel::server::text2sqlTemplateProvider>(prompts, logger));
  auto built_in = ostrel::nlq::NewText2SQLService(model, logger);

  // About 2 KB of retrieved schema, as a small warehouse gives.
  std::string schema;
  for (int t = 0; t < 6; ++t) {
    schema += "表 table_" + std::to_string(t) + "（订单明细）\n";
    for (int col = 0; col < 8; ++col) schema += "  - col_" + std::to_string(col) + " (TEXT) 列说明 同义词: 别名\n";
  }
  const std::string question = "各城市的销售额是多少";
  auto ask = [&](ostrel::nlq::Text2SQLService& svc) {
    auto out = svc.GenerateSQLWithDialect(c, question, schema, "warehouse", "sqlite");
    // A failure is printed and the run goes on, so messages on stderr mean that the times include
    // failed generations.
    if (!out) std::fprintf(stderr, "generation failed: %s\n", ErrorText(out.error()).c_str());
  };
  std::printf("retrieved context %zu bytes\n", schema.size());
  bench::Compare("SQL generation, template vs built-in prompt", [&] { ask(*with_template); },
                 [&] { ask(*built_in); }, 2000, bench::kMicroseconds);
  return 0;
}
