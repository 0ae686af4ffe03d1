// Call records of the gateway: one per provider attempt and per refused
// call, kept in a bounded memory ring and, for the database recorder, also
// stored in llm_call_logs.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/json/json.h"
#include "platform/llm/client.h"
#include "platform/log/log.h"
#include "platform/model/llm.h"
#include "platform/text/text.h"

namespace vantri::llm {

struct CallRecord {
  std::string ID{};
  std::string UserID{};
  std::string App{};
  std::string TaskName{};
  std::string Provider{};
  std::string Model{};
  std::string BaseURL{};
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  UsageInfo Usage{};  // not written
  double Cost = 0;
  int64_t LatencyMs = 0;
  bool Success = false;
  bool Degraded = false;
  std::string Error{};
  Time CreatedAt{};
};

struct UsageSummary {
  int64_t TotalCalls = 0;
  int64_t SuccessCalls = 0;
  int64_t FailedCalls = 0;
  int64_t TotalTokens = 0;
  double TotalCost = 0;
  int64_t TotalLatencyMs = 0;
  int64_t DegradedCalls = 0;
};

Json ToJson(const CallRecord& r);
Json ToJson(const UsageSummary& s);

// Totals over a list of records.
UsageSummary SummarizeCallRecords(const std::vector<CallRecord>& records);

// Must accept records from many threads at once.
class UsageRecorder {
 public:
  virtual ~UsageRecorder() = default;
  // The newest records first; limit > 0 caps their number.
  virtual std::vector<CallRecord> Recent(const ctx::Context& c, int limit) const = 0;
  virtual void Record(const ctx::Context& c, const CallRecord& rec) = 0;
  // Totals over the records held in memory.
  virtual UsageSummary Summary(const ctx::Context& c) const = 0;
};

// Keeps the newest `capacity` records.
class MemoryUsageRecorder final : public UsageRecorder {
 public:
  explicit MemoryUsageRecorder(int capacity);
  std::vector<CallRecord> Recent(const ctx::Context& c, int limit) const override;
  void Record(const ctx::Context& c, const CallRecord& rec) override;
  UsageSummary Summary(const ctx::Context& c) const override;

 private:
  mutable std::shared_mutex mu_;
  size_t cap_;
  std::vector<CallRecord> recs_;  // ring: oldest at head_ once full
  size_t head_ = 0;
};

// A memory recorder of 1000 records that also inserts each record into
// llm_call_logs; a failed insert is logged and dropped.
class DBUsageRecorder final : public UsageRecorder {
 public:
  DBUsageRecorder(db::Database db, log::Logger logger);
  std::vector<CallRecord> Recent(const ctx::Context& c, int limit) const override;
  void Record(const ctx::Context& c, const CallRecord& rec) override;
  UsageSummary Summary(const ctx::Context& c) const override;

 private:
  std::shared_ptr<UsageRecorder> mem_;
  db::Database db_;
  log::Logger logger_;
};

std::shared_ptr<UsageRecorder> NewMemoryUsageRecorder(int capacity);
std::shared_ptr<UsageRecorder> NewDBUsageRecorder(db::Database db, log::Logger logger = {});

// The llm_call_logs row of a record (created_at now when the record's is zero).
model::LLMCallLog CallLogRow(const CallRecord& rec);

}  // namespace vantri::llm
