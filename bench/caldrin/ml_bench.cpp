// Rule predictions (model and version read, rules parsed and evaluated, the
// log row written) against the prediction-log insert alone, on a SQLite
// platform database. Prints the time of one call of each and the
// predictions per second.
#include <cstdio>
#include <cstdlib>

#include "bench/lib/check.h"
#include "bench/lib/compare.h"
#include "platform/db/crud.h"
#include "platform/util/uuid.h"
#include "products/caldrin/ml/ml.h"
#include "testing/testdb.h"

using namespace vantri;
using bench::Check;

namespace {

// Ten rules; the input matches the last.
Json Rules() {
  Json rules = Json::array();
  for (int i = 0; i < 9; ++i) {
    rules.push_back({{"if", {{"score_gte", 900 + i}, {"region", "north"}}}, {"then", "band_" + std::to_string(i)}});
  }
  rules.push_back({{"if", {{"score_lt", 900}, {"tags_contains", "vip"}}}, {"then", {{"band", "default"}}}});
  return {{"rules", rules}};
}

}  // namespace

int main() {
  const ctx::Context c = ctx::Background();
  auto platform = vantri::testing::TempSQLite();
  if (!platform) return 1;
  const db::Database& db = platform->db();
  Check(caldrin::ml::AutoMigrate(c, db), "migrate");
  auto svc = caldrin::ml::NewMLService(db, nullptr, nullptr);
  auto model = svc->CreateModel(c, {.Name = "bench", .Framework = "rule", .Format = "rule"});
  Check(model, "model");
  auto version = svc->UploadVersion(c, *model, {.Version = "1.0.0", .Parameters = caldrin::ml::JSON::Of(Rules())});
  Check(version, "version");
  const Json input = {{"score", 640}, {"region", "south"}, {"tags", "vip,early"}, {"name", "customer 42"}};
  const Json output = {{"matched", true}, {"result", {{"band", "default"}}}};

  auto predict = [&] { Check(svc->Predict(c, *model, "", input, {.CreatedBy = "bench"}), "predict"); };
  auto insert = [&] {
    caldrin::ml::MLPredictionLog log;
    log.ID = util::NewUUID();
    log.ModelID = *model;
    log.VersionID = *version;
    log.InputData = caldrin::ml::JSON::Of(input);
    log.OutputData = caldrin::ml::JSON::Of(output);
    log.Confidence = 1;
    log.CreatedBy = "bench";
    Check(db::Insert(c, db, log), "insert");
  };
  predict();  // warm up
  constexpr int kReps = 2000;
  bench::Compare("rule prediction vs log insert alone (one call)", predict, insert, kReps);
  double per = bench::Seconds(predict, kReps);
  std::printf("rule predictions per second: %.0f\n", 1.0 / per);
  double ins = bench::Seconds(insert, kReps);
  std::printf("log inserts per second:      %.0f\n", 1.0 / ins);
  return 0;
}
