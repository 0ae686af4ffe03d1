#include "products/dorvane/access/audit.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "platform/connector/connector.h"
#include "platform/db/crud.h"
#include "platform/http/url.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::dorvane::access {

namespace {

}  // namespace

Json ToJson(const AuditSummary& s) {
  Json by_action = Json::object(), by_result = Json::object();
  for (const auto& [k, v] : s.ByAction) by_action[k] = v;
  for (const auto& [k, v] : s.ByResult) by_result[k] = v;
  return Json{{"by_action", by_action}, {"by_result", by_result}, {"last_24h", s.Last24h}, {"total", s.Total}};
}

std::pair<std::string, db::Args> applyAuditFilter(const AuditFilter& f) {
  std::vector<std::string> conds;
  db::Args args;
  auto text = [&](const char* column, const std::string& v) {
    if (v.empty()) return;
    conds.push_back(std::string(column) + " = ?");
    args.emplace_back(v);
  };
  text("user_id", f.UserID);
  text("username", f.Username);
  text("action", f.Action);
  text("result", f.Result);
  text("resource_type", f.ResourceType);
  if (f.ProjectID != 0) {
    conds.push_back("project_id = ?");
    args.emplace_back(static_cast<int64_t>(f.ProjectID));
  }
  if (f.StartTime) {
    conds.push_back("timestamp >= ?");
    args.emplace_back(*f.StartTime);
  }
  if (f.EndTime) {
    conds.push_back("timestamp <= ?");
    args.emplace_back(*f.EndTime);
  }
  if (conds.empty()) return {"1 = 1", {}};
  return {text::Join(conds, " AND "), std::move(args)};
}

AuditService::AuditService(db::Database db, log::Logger logger, int workers)
    : db_(std::move(db)), logger_(std::move(logger)) {
  if (workers < 1) workers = 1;
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this](std::stop_token st) { Work(st); });
}

AuditService::~AuditService() {
  queue_.Close();
  for (auto& w : workers_) w.request_stop();
}

std::shared_ptr<AuditService> NewAuditService(db::Database db, std::optional<log::Logger> logger, int workers) {
  return std::make_shared<AuditService>(std::move(db), logger ? *logger : log::Default(), workers);
}

void AuditService::Write(const ctx::Context& c, std::vector<DorvaneAuditLog>& batch,
                         std::string_view failure_message) {
  for (auto& e : batch) FitColumns(e);
  // No one reads the keys of the rows back.
  if (batch.size() > 1 &&
      db_.Transaction(c, [&](db::Tx& tx) -> Status { return db::InsertManyWithoutKeys(c, tx, batch); }))
    return;
  // One by one: a bad row loses only itself.
  std::vector<DorvaneAuditLog> one(1);
  for (auto& e : batch) {
    one[0] = std::move(e);
    if (auto st = db::InsertManyWithoutKeys(c, db_, one); !st)
      logger_.Error(failure_message, {{"error", ErrorText(st.error())}});
  }
}

void AuditService::Record(const ctx::Context& c, const DorvaneAuditLog& entry) {
  auto stamped = [&entry] {
    DorvaneAuditLog copy = entry;
    if (text::IsZero(copy.Timestamp)) copy.Timestamp = text::Now();
    return copy;
  };
  if (!stopped_.load()) {
    ++pending_;
    if (queue_.TryPush(stamped())) return;
    --pending_;
  }
  DorvaneAuditLog copy = stamped();
  // Full (or stopping): written here after the oldest queued entries (up to
  // a batch), in one transaction, so that one commit makes room for the
  // next callers; without waiting for a worker's batch (the database's one
  // writer orders the two); under a context of its own, so that a request
  // whose client left still leaves its row.
  (void)c;
  std::vector<DorvaneAuditLog> batch;
  const size_t taken = queue_.TryPopInto(batch, kBatch - 1);
  batch.push_back(std::move(copy));
  Write(ctx::Background().WithTimeout(std::chrono::seconds(5)), batch, "审计日志同步落库失败");
  pending_ -= taken;
}

// Takes what is queued, up to a batch, and writes it in one transaction.
void AuditService::Work(std::stop_token stop) {
  std::vector<DorvaneAuditLog> batch;
  while (auto entry = queue_.Pop(stop)) {
    if (stop.stop_requested()) return;  // a stop out of time: the rest is dropped
    batch.clear();
    batch.push_back(std::move(*entry));
    // One writer at a time: what is queued while it writes goes into the
    // next batch whole, where writers side by side would split it into
    // small commits that all wait for the database's one writer.
    std::unique_lock lock(writeMu_);
    // A short wait lets a steady stream fill a batch: one commit for many
    // rows writes each touched page once.
    if (queue_.Size() < kBatch / 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    queue_.TryPopInto(batch, kBatch - 1);
    const size_t n = batch.size();
    Write(work_, batch, "审计日志落库失败");
    lock.unlock();
    pending_ -= n;
  }
}

Status AuditService::Stop(const ctx::Context& c) {
  if (stopped_.exchange(true)) return {};
  queue_.Close();  // workers take what is left, then end
  while (pending_.load() > 0) {
    if (c.Done()) {
      const size_t left = pending_.load();
      for (auto& w : workers_) w.request_stop();
      work_.Cancel();
      for (auto& w : workers_)
        if (w.joinable()) w.join();
      return Fail(NewError(fmt::format("audit queue not drained: {} entries left", left)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  workers_.clear();
  return {};
}

std::string auditResultForStatus(int status) {
  if (status == 401 || status == 403) return "denied";
  return status < 400 ? "success" : "failure";
}

std::string auditResourceType(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/v1/";
  if (!path.starts_with(kPrefix)) return "other";
  std::string_view rest = path.substr(kPrefix.size());
  return std::string(rest.substr(0, rest.find('/')));
}

std::string auditErrorMessageFromBody(int status, std::string_view body) {
  const std::string fallback = fmt::format("HTTP {}", status);
  if (body.empty()) return fallback;
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return fallback;
  auto it = parsed->find("message");
  if (it == parsed->end() || !it->is_string()) return fallback;
  const std::string message(text::TrimUnicodeSpace(it->get<std::string>()));
  if (message.empty()) return fallback;
  size_t i = 0, n = 0;
  for (; i < message.size() && n < 200; ++n) {
    uint32_t cp = 0;
    const size_t len = text::DecodeUtf8(message, i, cp);
    i += len == 0 ? 1 : len;
  }
  return i < message.size() ? message.substr(0, i) + "..." : message;
}

bool isAuditableContentType(std::string_view content_type) {
  const std::string media = text::ToLower(text::TrimSpace(content_type.substr(0, content_type.find(';'))));
  if (media.empty()) return false;
  static constexpr std::string_view kTypes[] = {"application/json", "application/yaml", "text/yaml", "text/plain",
                                                "application/x-yaml"};
  for (auto t : kTypes)
    if (std::string_view(media).starts_with(t)) return true;
  return false;
}

}  // namespace vantri::dorvane::access
