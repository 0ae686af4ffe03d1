/*
 * Keeps the scheduled archive's configuration in step across three places: the settings rows, the
 * in-memory cfg and the scheduler's registration. Start loads the rows, publishes them in cfg and
 * registers the cron job; ChangeConfig checks a request, writes the rows it names, reloads all
 * three, publishes them and then registers or unregisters. When the job fires, run takes the
 * retention from cfg and hands it to the audit service. The mutex mu guards cfg alone, while
 * changeMu puts whole changes in sequence. The HTTP handlers check the caller's role, turn JSON
 * into a request and answer with the configuration in force.
 */
#include "platform/audit/archive_job.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/audit/errors.h"
#include "platform/config/config.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/scheduler/cron.h"
#include "platform/text/text.h"

namespace vantri::audit {

namespace {

// These keys identify the stored rows: under a changed key the old row is no longer found and its
// setting falls back to the default.
constexpr const char* kKeyEnabled = "audit_archive_enabled";
constexpr const char* kKeyRetention = "audit_archive_retention_days";
constexpr const char* kKeySchedule = "audit_archive_schedule";
// The same values stand in DefaultArchiveConfig, which loadConfig starts from; change both
// together.
constexpr int kDefaultRetentionDays = 90;
constexpr const char* kDefaultSchedule = "0 3 * * *";

// A decimal integer with an optional sign.
Result<int> ParseInt(std::string_view s) {
  auto v = text::ParseInt(s);
  if (!v) return Fail(NewError("invalid integer " + text::Quote(s)));
  // Checked before the narrowing cast: "2147483648" is one above the largest 32-bit int and is
  // refused here instead of wrapping.
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return Fail(NewError("integer out of range " + text::Quote(s)));
  }
  return static_cast<int>(*v);
}

// The match is exact and case-sensitive; a request whose context holds no role list counts as not
// an administrator.
bool IsAdmin(const http::Context& c) {
  const auto* roles = c.Ctx().ValueAs<std::vector<std::string>>(ctx::kRoles);
  return roles && std::find(roles->begin(), roles->end(), "admin") != roles->end();
}

// A QuendelError as {"code","error"} with its status; anything else 500.
void archiveError(http::Context& c, const Error& err) {
  if (auto q = ierr::AsQuendel(err)) {
    c.JSON(q->Status, Json{{"code", q->Code}, {"error", q->Detail}});
    return;
  }
  c.JSON(500, Json{{"code", "INTERNAL_SERVER_ERROR"}, {"error", ErrorText(err)}});
}

// Success carries the number 0 as its code, where the error answers carry a string.
void answerConfig(http::Context& c, const ArchiveConfig& cfg) { c.JSON(200, Json{{"code", 0}, {"data", ToJson(cfg)}}); }

}  // namespace

Json ToJson(const ArchiveConfig& c) {
  return Json{{"enabled", c.Enabled}, {"retention_days", c.RetentionDays}, {"schedule", c.Schedule}};
}

// Unknown members are ignored. Members are filled in turn, so out may be partly set on failure:
// {"enabled":true,"schedule":5} sets Enabled and then fails. Use out only after success.
Status FromJson(const Json& j, archiveConfigRequest& out) {
  if (!j.is_object()) return Fail(NewError("the body is not a JSON object"));
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(NewError("\"enabled\" must be a boolean"));
    out.Enabled = it->get<bool>();
  }
  if (auto it = j.find("retention_days"); it != j.end() && !it->is_null()) {
    bool fits = (it->is_number_integer() && it->get<int64_t>() >= std::numeric_limits<int>::min() &&
                 it->get<int64_t>() <= std::numeric_limits<int>::max()) ||
                (it->is_number_unsigned() && it->get<uint64_t>() <= std::numeric_limits<int>::max());
    if (!fits) return Fail(NewError("\"retention_days\" must be an integer"));
    out.RetentionDays = static_cast<int>(it->get<int64_t>());
  }
  if (auto it = j.find("schedule"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(NewError("\"schedule\" must be a string"));
    out.Schedule = it->get<std::string>();
  }
  return {};
}

ArchiveConfig normalize(ArchiveConfig c) {
  if (c.RetentionDays < 0) c.RetentionDays = kDefaultRetentionDays;
  c.Schedule = std::string(text::TrimUnicodeSpace(c.Schedule));
  if (c.Schedule.empty()) c.Schedule = kDefaultSchedule;
  return c;
}

Status validateArchiveCron(std::string_view spec) {
  std::string_view s = text::TrimUnicodeSpace(spec);
  if (s.empty()) return Fail(NewError("调度表达式不能为空"));
  if (s[0] == '@') {
    auto d = scheduler::ParseDescriptor(s);
    if (!d) return Fail(d.error());
    return {};
  }
  // "0 3 * * *" fails the six-field reading, whose error is dropped, and passes the five-field one
  // below.
  if (scheduler::ParseFields(s, 6)) return {};
  auto five = scheduler::ParseFields(s, 5);
  if (!five) return Fail(five.error());
  return {};
}

// ---- settings

Result<std::string> ArchiveJob::getSetting(const ctx::Context& ctx, const std::string& key) {
  auto row = settingRepo->GetByKey(ctx, key);
  if (!row) return Fail(InternalError("读取审计归档配置失败: " + key, row.error()));
  // A missing row, a null value and an empty text all come back as "", which loadConfig takes as
  // "not set". A failed read stays an error, so a database fault is not mistaken for the defaults.
  if (!*row || !(*row)->SettingValue) return std::string();
  return *(*row)->SettingValue;
}

Result<ArchiveConfig> ArchiveJob::loadConfig(const ctx::Context& ctx) {
  // Each setting falls back on its own: a table holding only a retention of "30" gives enabled, 30
  // days and "0 3 * * *". An unreadable switch or number is logged and leaves its default.
  ArchiveConfig c = DefaultArchiveConfig;
  VT_TRY(std::string enabled, getSetting(ctx, kKeyEnabled));
  if (!enabled.empty()) {
    if (auto b = config::ParseTruth(enabled)) {
      c.Enabled = *b;
    } else {
      logger.Warn(ctx, "审计归档 enabled 配置解析失败，使用默认",
                  {{"value", enabled}, {"error", "invalid boolean " + text::Quote(enabled)}});
    }
  }
  VT_TRY(std::string days, getSetting(ctx, kKeyRetention));
  if (!days.empty()) {
    if (auto n = ParseInt(days)) {
      // A negative number is kept as stored; auditService::Archive counts it as 90 days.
      c.RetentionDays = *n;
    } else {
      logger.Warn(ctx, "审计归档 retention_days 配置解析失败，使用默认", {{"value", days}, {"error", ErrorText(n.error())}});
    }
  }
  VT_TRY(std::string schedule, getSetting(ctx, kKeySchedule));
  if (!schedule.empty()) c.Schedule = schedule;
  return c;
}

Status ArchiveJob::saveSetting(const ctx::Context& ctx, const std::string& key, const std::string& value,
                               const std::string& type, const std::string& description) {
  model::Setting s;
  s.SettingKey = key;
  s.SettingValue = value;
  s.SettingType = type;
  s.Description = description;
  if (auto st = settingRepo->Save(ctx, s); !st) return Fail(InternalError("保存审计归档配置失败: " + key, st.error()));
  return {};
}

Status ArchiveJob::persistChange(const ctx::Context& ctx, const archiveConfigRequest& c) {
  // The test asks whether the member was given, not whether it is true, so a request to disable
  // still writes "false".
  if (c.Enabled) VT_CHECK(saveSetting(ctx, kKeyEnabled, *c.Enabled ? "true" : "false", "bool", "审计归档定时开关"));
  if (c.RetentionDays)
    VT_CHECK(saveSetting(ctx, kKeyRetention, std::to_string(*c.RetentionDays), "int",
                         "审计归档保留天数（超过该天数的热数据归档）"));
  if (c.Schedule) VT_CHECK(saveSetting(ctx, kKeySchedule, *c.Schedule, "string", "审计归档 cron 表达式"));
  return {};
}

// ---- scheduling

Status ArchiveJob::registerJob(const ArchiveConfig& c) {
  // Only the schedule is fixed at registration. The retention is left out because run reads it
  // anew each time.
  auto st = sched->Register(std::string(kArchiveJobName), c.Schedule,
                            [this](const ctx::Context& run_ctx, const std::string& run_id) { return run(run_ctx, run_id); });
  if (!st) return Fail(CodedError("审计归档调度注册失败", "AUDIT_ARCHIVE_REGISTER", 500, st.error()));
  return {};
}

Status ArchiveJob::syncSchedule(const ArchiveConfig& c) {
  // Without a scheduler a change is still stored and published; there is just nothing to register.
  if (!sched) return {};
  if (c.Enabled) return registerJob(c);
  // Reached even if the job was never registered, as when a disabled archive has its retention
  // changed, so Unregister should accept an unknown name.
  if (auto st = sched->Unregister(std::string(kArchiveJobName)); !st)
    return Fail(CodedError("审计归档调度反注册失败", "AUDIT_ARCHIVE_UNREGISTER", 500, st.error()));
  return {};
}

Status ArchiveJob::Start(const ctx::Context& ctx) {
  VT_TRY(ArchiveConfig loaded, loadConfig(ctx));
  {
    // Published before the checks below, so Config() shows the stored settings even when nothing
    // gets registered. The lock ends with the copy and is not held while the scheduler is called.
    std::unique_lock lock(mu);
    cfg = loaded;
  }
  if (!loaded.Enabled) {
    logger.Info(ctx, "审计归档定时任务未启用（跳过调度注册）",
                {{"retention_days", loaded.RetentionDays}, {"schedule", loaded.Schedule}});
    return {};
  }
  if (!sched) {
    logger.Warn(ctx, "审计归档未注入调度器，跳过定时注册（可手动 POST /audit/archive 触发）");
    return {};
  }
  VT_CHECK(registerJob(loaded));
  logger.Info(ctx, "审计归档定时任务已注册", {{"schedule", loaded.Schedule}, {"retention_days", loaded.RetentionDays}});
  return {};
}

// All three members are set here, so all three rows are overwritten, including those the caller
// did not mean to change.
Status ArchiveJob::UpdateConfig(const ctx::Context& ctx, ArchiveConfig requested) {
  return ChangeConfig(ctx, archiveConfigRequest{requested.Enabled, requested.RetentionDays, requested.Schedule});
}

Status ArchiveJob::ChangeConfig(const ctx::Context& ctx, const archiveConfigRequest& requested) {
  archiveConfigRequest change = requested;
  // Defaults are filled in before the write, so the row holds the effective value: a retention of
  // -5 is stored as "90", a blank schedule as "0 3 * * *".
  if (change.RetentionDays && *change.RetentionDays < 0) change.RetentionDays = kDefaultRetentionDays;
  if (change.Schedule) {
    change.Schedule = std::string(text::TrimUnicodeSpace(*change.Schedule));
    if (change.Schedule->empty()) change.Schedule = kDefaultSchedule;
    // Checked before anything is written, so a bad expression leaves the table, cfg and the
    // scheduler untouched.
    if (auto st = validateArchiveCron(*change.Schedule); !st)
      return Fail(CodedError("无效的归档调度表达式: " + *change.Schedule, "INVALID_REQUEST", 400, st.error()));
  }
  // Taken before mu, which is held only for the copy below; keep that order in new code.
  std::lock_guard changing(changeMu);
  VT_CHECK(persistChange(ctx, change));
  VT_TRY(ArchiveConfig c, loadConfig(ctx));
  {
    std::unique_lock lock(mu);
    cfg = c;
  }
  // The change is already stored and published here; a scheduler error is reported but does not
  // undo it.
  VT_CHECK(syncSchedule(c));
  logger.Info(ctx, "审计归档配置已更新",
              {{"enabled", c.Enabled}, {"retention_days", c.RetentionDays}, {"schedule", c.Schedule}});
  return {};
}

ArchiveConfig ArchiveJob::Config() const {
  std::shared_lock lock(mu);
  return cfg;
}

Status ArchiveJob::run(const ctx::Context& ctx, const std::string& run_id) {
  int days = 0;
  {
    // The lock is released before the archive run, which may take long and would otherwise block
    // configuration changes. A new retention therefore counts from the next run.
    std::shared_lock lock(mu);
    days = cfg.RetentionDays;
  }
  auto r = auditAdmin->Archive(ctx, days);
  if (!r) {
    logger.Error(ctx, "审计归档执行失败",
                 {{"run_id", run_id}, {"retention_days", days}, {"error", ErrorText(r.error())}});
    return Fail(r.error());
  }
  logger.Info(ctx, "审计归档执行完成",
              {{"run_id", run_id},
               {"count", r->Count},
               {"file_path", r->FilePath},
               {"size_bytes", r->SizeBytes},
               {"start_time", text::FormatRFC3339(r->StartTime)},
               {"end_time", text::FormatRFC3339(r->EndTime)}});
  return {};
}

// ---- routes

void ArchiveJob::handleGetArchiveConfig(http::Context& c) {
  if (!IsAdmin(c)) return archiveError(c, ierr::ErrAuthorization);
  answerConfig(c, Config());
}

void ArchiveJob::handlePutArchiveConfig(http::Context& c) {
  // The role is checked before the body is looked at, so other callers get the same refusal
  // whatever they send.
  if (!IsAdmin(c)) return archiveError(c, ierr::ErrAuthorization);
  auto bad = [&](const std::string& why) {
    c.JSON(400, Json{{"code", "AUDIT_ARCHIVE_BAD_CONFIG"}, {"error", "请求体必须为 JSON 对象: " + why}});
  };
  if (text::TrimSpace(c.Body()).empty()) return bad("empty body");
  auto body = json::Parse(c.Body());
  if (!body) return bad(http::detail::StripJsonTag(ErrorText(body.error())));
  archiveConfigRequest req;
  if (auto st = FromJson(*body, req); !st) return bad(ErrorText(st.error()));

  // An empty object passes too: it writes no row, but reloads the table and applies it to the
  // scheduler again.
  if (auto st = ChangeConfig(c, req); !st) return archiveError(c, st.error());
  // Answers with the whole configuration, including members the request left out.
  answerConfig(c, Config());
}

void RegisterRoutes(http::RouterGroup& g, ArchiveJob& job) {
  // The role check sits in the handlers, so it holds on whichever group these routes are mounted.
  g.GET("/audit/archive-config", [&job](http::Context& c) { job.handleGetArchiveConfig(c); });
  g.PUT("/audit/archive-config", [&job](http::Context& c) { job.handlePutArchiveConfig(c); });
}

}  // namespace vantri::audit
