// Orchestration runs over a model of fixed latency L against their ideal
// time, the model calls alone laid out as the run must order them:
//   - ten independent sub-tasks from the decomposition: decomposition, a
//     wave of eight and its last two, fusion (ideal 4L);
//   - a chain of four sub-tasks given by the caller: four waves, fusion
//     (ideal 5L);
//   - eight such runs of ten at once against one run alone.
// The store is a SQLite file. Alternated over 3 rounds; median of each and
// min/median ratios (goal: at most 1.1).
//
//   ostrel_orchestration_bench [L in ms, default 200]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib/compare.h"
#include "platform/db/migrate.h"
#include "platform/llm/textgen.h"
#include "platform/log/log.h"
#include "products/ostrel/orchestration/orchestration.h"
#include "testing/text_model.h"

using namespace vantri;
using namespace vantri::ostrel::orchestration;

namespace {

// Every call takes the latency; the decomposition answers ten sub-tasks.
class SlowModel final : public vantri::testing::TextOnlyModel {
 public:
  explicit SlowModel(std::chrono::milliseconds latency) : latency_(latency) {}
  Result<std::string> GenerateText(const ctx::Context&, const std::string&, const std::string& task) override {
    std::this_thread::sleep_for(latency_);
    if (task != "orchestration_decompose") return std::string("结论");
    std::string reply = R"({"sub_tasks":[)";
    for (int i = 0; i < 10; ++i)
      reply += std::string(i ? "," : "") + R"({"id":"t)" + std::to_string(i) + R"(","required_role":"finance"})";
    return reply + "]}";
  }

 private:
  std::chrono::milliseconds latency_;
};

void run(Service& svc, const CreateRequest& req) {
  auto v = svc.Create(ctx::Background(), "bench-user", req);
  if (!v || v->Status != "completed") {
    std::fprintf(stderr, "run failed: %s\n", v ? v->Status.c_str() : v.error()->Error().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto latency = std::chrono::milliseconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 200);
  std::string dir = (std::filesystem::temp_directory_path() / "orch_bench_XXXXXX").string();
  if (!::mkdtemp(dir.data())) return std::perror("mkdtemp"), 1;
  auto db = db::Database::Open("sqlite://" + dir + "/bench.db");
  if (!db) return std::fprintf(stderr, "%s\n", db.error()->Error().c_str()), 1;
  const auto c = ctx::Background();
  for (auto st : {db::Migrate<model::OrchestrationTask>(c, *db), db::Migrate<model::OrchestrationSubTask>(c, *db),
                  db::Migrate<model::OrchestrationAgent>(c, *db)}) {
    if (!st) return std::fprintf(stderr, "%s\n", st.error()->Error().c_str()), 1;
  }
  log::Logger quiet(std::make_shared<log::MemorySink>());
  (void)SeedAgents(c, *db, quiet);
  auto svc = NewService(*db, std::make_shared<SlowModel>(latency), nullptr, quiet);

  const CreateRequest ten{.Description = "十个维度的利润分析"};
  CreateRequest chain{.Description = "四步链"};
  for (int i = 0; i < 4; ++i) {
    SubTaskInput in{.ID = "s" + std::to_string(i), .Description = "第 " + std::to_string(i) + " 步"};
    if (i > 0) in.DependsOn = {"s" + std::to_string(i - 1)};
    chain.SubTasks.push_back(in);
  }
  auto ideal = [latency](int calls) { return [latency, calls] { std::this_thread::sleep_for(latency * calls); }; };

  std::printf("model latency L = %lld ms\n", static_cast<long long>(latency.count()));
  bench::Compare("ten independent sub-tasks (ideal 4L)", [&] { run(*svc, ten); }, ideal(4), 1, bench::kMilliseconds);
  bench::Compare("caller chain of four (ideal 5L)", [&] { run(*svc, chain); }, ideal(5), 1, bench::kMilliseconds);
  bench::Compare(
      "eight runs of ten at once vs one run",
      [&] {
        std::vector<std::jthread> runs;
        for (int i = 0; i < 8; ++i) runs.emplace_back([&] { run(*svc, ten); });
      },
      [&] { run(*svc, ten); }, 1, bench::kMilliseconds);
  std::filesystem::remove_all(dir);
  return 0;
}
