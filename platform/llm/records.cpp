/*
 * Keeps call records in a ring in memory, adds them up, and turns them into JSON or database rows.
 * The memory recorder overwrites its oldest record once it is full, under a lock that lets readers
 * run side by side. The database recorder wraps a memory recorder: each record goes to the ring
 * first and then to the table, while Recent and Summary read the ring alone. Totals therefore
 * cover the records still held, not all that were ever stored.
 */
#include "platform/llm/records.h"

#include <mutex>

#include "platform/db/crud.h"

namespace vantri::llm {

// Leaves out base_url and error when they are empty; the other keys are present even at zero.
// Usage is not written, so total_tokens comes from TotalTokens.
Json ToJson(const CallRecord& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["user_id"] = r.UserID;
  j["app"] = r.App;
  j["task_name"] = r.TaskName;
  j["provider"] = r.Provider;
  j["model"] = r.Model;
  if (!r.BaseURL.empty()) j["base_url"] = r.BaseURL;
  j["prompt_tokens"] = r.PromptTokens;
  j["completion_tokens"] = r.CompletionTokens;
  j["total_tokens"] = r.TotalTokens;
  j["cost"] = r.Cost;
  j["latency_ms"] = r.LatencyMs;
  j["success"] = r.Success;
  j["degraded"] = r.Degraded;
  if (!r.Error.empty()) j["error"] = r.Error;
  j["created_at"] = text::FormatRFC3339(r.CreatedAt);
  return j;
}

Json ToJson(const UsageSummary& s) {
  Json j = Json::object();
  j["total_calls"] = s.TotalCalls;
  j["success_calls"] = s.SuccessCalls;
  j["failed_calls"] = s.FailedCalls;
  j["total_tokens"] = s.TotalTokens;
  j["total_cost"] = s.TotalCost;
  j["total_latency_ms"] = s.TotalLatencyMs;
  j["degraded_calls"] = s.DegradedCalls;
  return j;
}

// A record counts as either a success or a failure, so those two add up to TotalCalls. Degraded is
// counted separately and can overlap both. An empty list gives all zeros.
UsageSummary SummarizeCallRecords(const std::vector<CallRecord>& records) {
  UsageSummary s;
  for (const auto& r : records) {
    ++s.TotalCalls;
    if (r.Success) {
      ++s.SuccessCalls;
    } else {
      ++s.FailedCalls;
    }
    s.TotalTokens += r.TotalTokens;
    s.TotalCost += r.Cost;
    s.TotalLatencyMs += r.LatencyMs;
    if (r.Degraded) ++s.DegradedCalls;
  }
  return s;
}

// Zero or a negative capacity becomes 1, which keeps the modulo in Record from dividing by zero.
MemoryUsageRecorder::MemoryUsageRecorder(int capacity) : cap_(capacity > 0 ? static_cast<size_t>(capacity) : 1) {
  // Reserves room for at most 1024 records; a larger ring grows as records arrive.
  recs_.reserve(std::min<size_t>(cap_, 1024));
}

void MemoryUsageRecorder::Record(const ctx::Context&, const CallRecord& rec) {
  std::unique_lock lock(mu_);
  // While the ring fills, head_ stays 0 and the vector is in order of arrival.
  if (recs_.size() < cap_) {
    recs_.push_back(rec);
    return;
  }
  // Once full, head_ marks the oldest record, which is replaced. With a capacity of 3, the fourth
  // record goes into slot 0 and head_ becomes 1.
  recs_[head_] = rec;
  head_ = (head_ + 1) % cap_;
}

std::vector<CallRecord> MemoryUsageRecorder::Recent(const ctx::Context&, int limit) const {
  std::shared_lock lock(mu_);
  size_t n = recs_.size();
  // A limit of zero or less means no cap.
  if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
  std::vector<CallRecord> out;
  out.reserve(n);
  // Newest is just before head_ (or the last element while filling).
  for (size_t i = 0; i < n; ++i) {
    // Adding the size first keeps the unsigned sum from dropping below zero. With head_ 1 and
    // three records the positions are 0, 2, 1. With no records the loop doesn't run, so there is
    // no modulo by zero.
    size_t pos = (head_ + recs_.size() - 1 - i) % recs_.size();
    out.push_back(recs_[pos]);
  }
  return out;
}

UsageSummary MemoryUsageRecorder::Summary(const ctx::Context&) const {
  std::shared_lock lock(mu_);
  // Totals don't depend on order, so the ring is passed as it lies.
  return SummarizeCallRecords(recs_);
}

std::shared_ptr<UsageRecorder> NewMemoryUsageRecorder(int capacity) {
  return std::make_shared<MemoryUsageRecorder>(capacity);
}

model::LLMCallLog CallLogRow(const CallRecord& rec) {
  model::LLMCallLog row;
  row.TraceID = rec.ID;
  row.TaskName = rec.TaskName;
  row.Provider = rec.Provider;
  row.Model = rec.Model;
  row.BaseURL = rec.BaseURL;
  row.PromptTokens = rec.PromptTokens;
  row.CompletionTokens = rec.CompletionTokens;
  row.TotalTokens = rec.TotalTokens;
  row.Cost = rec.Cost;
  row.LatencyMs = rec.LatencyMs;
  row.Success = rec.Success;
  row.Degraded = rec.Degraded;
  row.Error = rec.Error;
  row.UserID = rec.UserID;
  row.App = rec.App;
  // Only the row gets the current time; the copy in memory keeps its zero time.
  row.CreatedAt = text::IsZero(rec.CreatedAt) ? text::Now() : rec.CreatedAt;
  return row;
}

DBUsageRecorder::DBUsageRecorder(db::Database db, log::Logger logger)
    : mem_(NewMemoryUsageRecorder(1000)), db_(std::move(db)), logger_(std::move(logger)) {}

std::vector<CallRecord> DBUsageRecorder::Recent(const ctx::Context& c, int limit) const {
  return mem_->Recent(c, limit);
}

UsageSummary DBUsageRecorder::Summary(const ctx::Context& c) const { return mem_->Summary(c); }

void DBUsageRecorder::Record(const ctx::Context& c, const CallRecord& rec) {
  // Memory comes first, so a record whose insert fails still shows in Recent and Summary.
  mem_->Record(c, rec);
  auto row = CallLogRow(rec);
  // Record returns nothing, so the warning with its trace id is the only sign of a failed insert.
  if (auto st = db::Insert(c, db_, row); !st) {
    logger_.Warn("llm gateway: persist call log failed",
                 {{"error", st.error()->Error()}, {"trace_id", rec.ID}});
  }
}

std::shared_ptr<UsageRecorder> NewDBUsageRecorder(db::Database db, log::Logger logger) {
  return std::make_shared<DBUsageRecorder>(std::move(db), std::move(logger));
}

}  // namespace vantri::llm
