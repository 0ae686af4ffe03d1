// Intent recognition by fixed keyword lists and the choice of a data source
// by explicit mention or by a vote over the metadata catalogue.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace vantri::ostrel::nlq {

struct IntentResult {
  std::string Intent;
  double Confidence = 0;
  std::string DataSourceName;
};
Json ToJson(const IntentResult& r);

class DataSourceVoter {
 public:
  virtual ~DataSourceVoter() = default;
  virtual std::map<std::string, int> VoteDataSource(const ctx::Context& c, const std::string& question) = 0;
};

class IntentRecognitionService {
 public:
  virtual ~IntentRecognitionService() = default;
  virtual Result<IntentResult> RecognizeIntent(const ctx::Context& c, const std::string& question,
                                               const std::vector<Json>& history,
                                               const std::vector<std::string>& available) = 0;
};

std::shared_ptr<IntentRecognitionService> NewIntentRecognitionService(log::Logger logger,
                                                                      std::shared_ptr<DataSourceVoter> voter);
// The vote over the platform database's catalogue (db may be closed: no votes).
std::shared_ptr<DataSourceVoter> NewDBDataSourceVoter(db::Database db, log::Logger logger);

}  // namespace vantri::ostrel::nlq
