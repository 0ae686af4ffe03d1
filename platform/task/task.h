// The tasks table: one row per background task, owned by the product whose
// manager submitted it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::task {

inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";

struct Task {
  std::string ID{};
  std::string Type{};
  std::string Payload{};  // JSON text; empty when none was given
  std::string Status{kQueued};
  double Progress = 0;
  std::string Message{};
  std::optional<std::string> Result{};  // JSON text of the runner's result
  std::string Error{};
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> StartedAt{};
  std::optional<Time> FinishedAt{};
  std::string Product{};
  // The registry id of the process that queued or runs the task ("" when
  // its manager has no registry).
  std::string Owner{};
};

const db::Table<Task>& DescribeTable(const Task*);

// Creates or completes the tasks table.
Status AutoMigrate(const ctx::Context& c, const db::Session& s);

// The record's JSON: its columns under their keys, result left out when
// null (the owning product is not shown).
Json ToJson(const Task& t);

// The form the routes answer with: all thirteen keys, payload and result
// embedded as JSON (null when empty, a JSON string when the stored text is
// not JSON), times as RFC 3339 text, started_at/finished_at null until set.
Json TaskResponse(const Task& t);

}  // namespace vantri::task
