/*
 * Polls a change feed over HTTP and runs the workflows whose event triggers match what comes back.
 * PollOnce carries the work: loadCursor, fetchEvents, then for an event above the cursor
 * matchingWorkflows, claimCursor and dispatch, in that order. The cursor is read from the database
 * again on each poll, so nothing is carried in memory between polls. Start and Stop run a
 * background thread around PollOnce; mu_ guards the thread handles and two flags but is not held
 * while a poll works.
 */
#include "products/ostrel/workflow/event_scheduler.h"

#include <charconv>
#include <limits>

#include "platform/db/crud.h"
#include "platform/model/catalog.h"
#include "platform/text/text.h"
#include "products/ostrel/workflow/definition.h"
#include "products/ostrel/workflow/store.h"

namespace vantri::ostrel::workflow {

using namespace std::chrono_literals;

namespace {

constexpr const char* kCursorDescription = "工作流 event 触发器 Caldrin 对象变化事件游标";

// A missing or null member reads as an empty string, while another type is an error that names the
// key and fails the whole event.
Result<std::string> textMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(NewError(std::string("字段 ") + key + " 不是字符串"));
  return it->get<std::string>();
}

// A decoded state or parameter object; empty when absent or unreadable.
Json stateSnapshot(const std::string& text) {
  if (text::TrimSpace(text).empty()) return Json::object();
  auto j = json::ParseExact(text);
  if (!j || !j->is_object()) return Json::object();
  return std::move(*j);
}

std::string headOf(const std::string& body, size_t n) { return body.substr(0, std::min(n, body.size())); }

}  // namespace

Result<ChangeEvent> ParseChangeEvent(const Json& j) {
  if (!j.is_object()) return Fail(NewError("事件不是 JSON 对象"));
  ChangeEvent e;
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      e.ID = it->get<int64_t>();
    } else if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      e.ID = static_cast<int64_t>(it->get<uint64_t>());
    } else {
      return Fail(NewError("字段 id 不是 64 位整数"));
    }
  }
  if (auto it = j.find("object_type_id"); it != j.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      e.ObjectTypeID = it->get<uint64_t>();
    } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
      e.ObjectTypeID = static_cast<uint64_t>(it->get<int64_t>());
    } else {
      return Fail(NewError("字段 object_type_id 不是无符号整数"));
    }
  }
  VT_TRY(e.ObjectTypeName, textMember(j, "object_type_name"));
  VT_TRY(e.ObjectID, textMember(j, "object_id"));
  VT_TRY(e.ActionName, textMember(j, "action_name"));
  VT_TRY(e.ParamsJSON, textMember(j, "params_json"));
  VT_TRY(e.PriorStateJSON, textMember(j, "prior_state_json"));
  VT_TRY(e.NewStateJSON, textMember(j, "new_state_json"));
  VT_TRY(e.OperationID, textMember(j, "operation_id"));
  VT_TRY(e.UserID, textMember(j, "user_id"));
  VT_TRY(e.CreatedAt, textMember(j, "created_at"));
  return e;
}

Json EventTriggerData(const ChangeEvent& e) {
  Json ev{{"id", e.ID},
          {"object_type_id", e.ObjectTypeID},
          {"object_type_name", e.ObjectTypeName},
          {"object_id", e.ObjectID},
          {"action_name", e.ActionName},
          {"params", stateSnapshot(e.ParamsJSON)},
          {"prior_state", stateSnapshot(e.PriorStateJSON)},
          {"new_state", stateSnapshot(e.NewStateJSON)},
          {"operation_id", e.OperationID},
          {"user_id", e.UserID},
          {"created_at", e.CreatedAt}};
  return Json{{"event", std::move(ev)}};
}

// A period of zero or less falls back to the default, since a loop without a wait would poll
// without pause. Redirects are not followed, so a 3xx answer fails the poll as a status other than
// 200. Trailing slashes go because fetchEvents appends a path that starts with one: "host//"
// becomes "host".
EventScheduler::EventScheduler(EventSchedulerOptions o)
    : base_url_(std::move(o.base_url)), token_(std::move(o.token)),
      poll_every_(o.poll_every > 0ms ? o.poll_every : kDefaultEventPollEvery), db_(std::move(o.db)),
      logger_(std::move(o.logger)), run_(std::move(o.run)),
      client_(http::ClientOptions{.timeout = 10s, .connect_timeout = 10s, .follow_redirects = false}) {
  while (base_url_.ends_with('/')) base_url_.pop_back();
}

EventScheduler::~EventScheduler() {
  Stop();
  // Declared outside the locked block so that the joins, which run when this vector is destroyed,
  // come after mu_ is released. A loop still needs mu_ to leave its wait or to clear polling_, so
  // joining under the lock would never end.
  std::vector<std::jthread> loops;
  {
    std::lock_guard lock(mu_);
    loops = std::move(retired_);
    loops.push_back(std::move(loop_));
  }
}

void EventScheduler::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  // The loop of an earlier Start has been told to stop; it ends at its
  // next wait, and its poll (if any) keeps others out through polling_.
  if (loop_.joinable()) retired_.push_back(std::move(loop_));
  // loop_ must hold no thread by now: move assignment onto a joinable jthread stops and joins it,
  // and that join would wait under mu_ for a loop that may need mu_ to end.
  loop_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  logger_.Info("工作流 event 触发器轮询调度器已启动",
               {{"poll_interval", std::to_string(poll_every_.count()) + "ms"}, {"base_url", base_url_}});
}

void EventScheduler::Stop() {
  std::lock_guard lock(mu_);
  if (!started_) return;
  started_ = false;
  loop_.request_stop();
  cv_.notify_all();
  logger_.Info("工作流 event 触发器轮询调度器已停止");
}

void EventScheduler::loop(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + poll_every_;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      // True means a stop was asked for, false that the deadline passed. The lock ends with this
      // block because PollOnce takes mu_ itself.
      if (cv_.wait_until(lock, stop, next, [&] { return stop.stop_requested(); })) break;
    }
    PollOnce();
    // Ticks that fell due during the poll collapse into one.
    next += poll_every_;
    const auto now = std::chrono::steady_clock::now();
    // With a 30 s period, a poll that starts at 30 s and ends at 100 s leaves next at 60 s, which
    // is raised to 100 s: one poll follows at once and the one after is due at 130 s.
    if (next < now) next = now;
  }
}

Result<EventScheduler::storedCursor> EventScheduler::loadCursor(const ctx::Context& c) const {
  VT_TRY(auto rows, db_.Query(c, "SELECT setting_value FROM system_settings WHERE setting_key = ?",
                              {std::string(kEventCursorKey)}));
  storedCursor out;
  if (rows.empty()) return out;
  out.row = true;
  if (rows[0].IsNull(0)) return out;
  // Kept byte for byte, because claimCursor compares the column with this text. For " 4 " id
  // becomes 4 and text stays " 4 ".
  out.text = std::string(rows[0].Text(0));
  const std::string_view v = text::TrimSpace(*out.text);
  // The whole trimmed text must be a number in range. "12abc" stops the parse before its end and
  // twenty nines overflow int64_t; both fail, as an id of 0 would ask the feed for its history
  // again.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out.id);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size())
    return Fail(NewError("游标值不是整数: " + *out.text));
  return out;
}

Result<bool> EventScheduler::claimCursor(const ctx::Context& c, const storedCursor& from, int64_t id) const {
  auto claim = [&]() -> Result<bool> {
    if (!from.row) {
      // The row first, without a value; the update below decides who takes
      // the event.
      model::Setting row;
      row.SettingKey = kEventCursorKey;
      row.SettingType = "int";
      row.Description = kCursorDescription;
      VT_CHECK(db::InsertOrIgnore(c, db_, row));
    }
    // Comparing and writing in one statement leaves no gap for another instance. If two polls read
    // " 2 " and both claim event 3, the first update stores "3" and the second finds no row that
    // still holds " 2 ".
    std::string sql = "UPDATE system_settings SET setting_value = ?, updated_at = ? WHERE setting_key = ? AND ";
    db::Args args{std::to_string(id), db::detail::NowForWrite(), std::string(kEventCursorKey)};
    if (from.text) {
      sql += "setting_value = ?";
      args.emplace_back(*from.text);
    } else {
      sql += "setting_value IS NULL";
    }
    VT_TRY(auto res, db_.Exec(c, sql, args));
    // PollOnce claims ids above the one it read, so a matched row also gets a different value; a
    // win counts above zero whether the database counts matched or changed rows.
    return res.rows_affected > 0;
  };
  auto claimed = claim();
  if (!claimed) logger_.Error("事件游标持久化失败", {{"cursor", id}, {"error", ErrorText(claimed.error())}});
  return claimed;
}

Result<std::vector<ChangeEvent>> EventScheduler::fetchEvents(const ctx::Context& c, int64_t cursor) const {
  http::Request req;
  req.method = "GET";
  req.url = base_url_ + "/api/v1/ontology/change-events?after_id=" + std::to_string(cursor) + "&limit=100";
  req.headers.emplace_back("Accept", "application/json");
  if (token_) {
    if (std::string t = token_(); !t.empty()) req.headers.emplace_back("Authorization", "Bearer " + t);
  }
  // One byte past the bound tells a body of exactly the bound from a longer one.
  req.max_body = kMaxChangeEventsBody + 1;
  auto res = client_.Do(c, req);
  if (!res) return Fail(Wrap("事件轮询调用 Caldrin 失败: ", res.error()));
  // Checked before the status, so an oversized error page is reported as too long rather than by
  // its status code.
  if (res->body_capped)
    return Fail(NewError("事件轮询响应读取失败: 响应体超过 " + std::to_string(kMaxChangeEventsBody) + " 字节"));
  if (res->status != 200)
    return Fail(NewError("事件轮询失败，HTTP " + std::to_string(res->status) + ": " + headOf(res->body, 200)));
  auto body = json::Parse(res->body);
  if (!body) return Fail(Wrap("事件轮询响应解析失败: ", body.error()));
  if (!body->is_object()) return Fail(NewError("事件轮询响应解析失败: 响应不是 JSON 对象"));
  int64_t code = 0;
  if (auto it = body->find("code"); it != body->end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(NewError("事件轮询响应解析失败: code 不是整数"));
    code = it->get<int64_t>();
  }
  if (code != 0) return Fail(NewError("事件轮询返回业务错误 code=" + std::to_string(code)));
  std::vector<ChangeEvent> out;
  auto data = body->find("data");
  if (data == body->end() || data->is_null()) return out;
  if (!data->is_object()) return Fail(NewError("事件轮询响应解析失败: data 不是对象"));
  auto events = data->find("events");
  if (events == data->end() || events->is_null()) return out;
  if (!events->is_array()) return Fail(NewError("事件轮询响应解析失败: events 不是数组"));
  out.reserve(events->size());
  // One unreadable event fails the whole page. Leaving it out would let a later event's claim move
  // the cursor past it, and it would not be fetched again.
  for (const auto& ej : *events) {
    auto e = ParseChangeEvent(ej);
    if (!e) return Fail(Wrap("事件轮询响应解析失败: ", e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

std::optional<std::vector<std::string>> EventScheduler::matchingWorkflows(const ctx::Context& c,
                                                                         const ChangeEvent& e) const {
  Store store(db_);
  auto published = store.ListPublished(c);
  if (!published) {
    logger_.Warn("事件触发：查询已发布工作流失败", {{"event_id", e.ID}, {"error", ErrorText(published.error())}});
    // Not the same as an empty list: with an empty list PollOnce still claims the event and moves
    // on, while nullopt makes it stop with the event unclaimed.
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& def : *published) {
    auto trigger = ParseTriggerConfig(def.TriggerConfigJSON);
    if (!trigger || trigger->Type != "event") continue;
    if (!MatchesEvent(trigger->Filters, e.ObjectTypeName, e.ActionName)) {
      logger_.Info("event 工作流过滤器不匹配，跳过", {{"workflow_id", def.ID},
                                                      {"event_id", e.ID},
                                                      {"object_type_name", e.ObjectTypeName},
                                                      {"action_name", e.ActionName}});
      continue;
    }
    out.push_back(def.ID);
  }
  return out;
}

void EventScheduler::dispatch(const ctx::Context& c, const ChangeEvent& e,
                              const std::vector<std::string>& workflow_ids) const {
  // Built once and shared by the event's runs. These go one after another on the polling thread,
  // so a long run holds back the next event and the next poll.
  const Json data = EventTriggerData(e);
  for (const auto& id : workflow_ids) {
    logger_.Info("event 触发工作流执行", {{"workflow_id", id},
                                          {"event_id", e.ID},
                                          {"action_name", e.ActionName},
                                          {"object_id", e.ObjectID}});
    if (run_) run_(c, id, data);
  }
}

void EventScheduler::PollOnce() {
  {
    std::lock_guard lock(mu_);
    if (polling_) return;
    polling_ = true;
  }
  // Gives the flag back on whichever return ends the poll. It is created after the check above, so
  // a call turned away there does not clear the flag of the poll that is running.
  struct Clear {
    EventScheduler* s;
    ~Clear() {
      std::lock_guard lock(s->mu_);
      s->polling_ = false;
    }
  } clear{this};

  const ctx::Context c = ctx::Background();
  auto cursor = loadCursor(c);
  if (!cursor) {
    logger_.Error("事件游标读取失败，跳过本轮轮询（防止游标归零导致历史事件重发）",
                  {{"error", ErrorText(cursor.error())}});
    return;
  }
  auto events = fetchEvents(c, cursor->id);
  if (!events) {
    logger_.Warn("事件轮询失败（静默重试）", {{"cursor", cursor->id}, {"error", ErrorText(events.error())}});
    return;
  }
  storedCursor current = *cursor;
  for (const auto& e : *events) {
    if (e.ID <= current.id) continue;
    // Looked up before the claim: once the cursor has moved, a failed lookup would lose the event.
    auto workflows = matchingWorkflows(c, e);
    if (!workflows) return;
    // The event is this instance's only when the stored cursor still holds
    // what this poll last read or wrote.
    auto claimed = claimCursor(c, current, e.ID);
    if (!claimed) {
      logger_.Error("事件游标持久化失败，中止本轮后续事件分发",
                    {{"event_id", e.ID}, {"cursor", e.ID}, {"error", ErrorText(claimed.error())}});
      return;
    }
    if (!*claimed) {
      logger_.Info("事件游标已被其他实例推进，结束本轮分发", {{"event_id", e.ID}, {"cursor", current.id}});
      return;
    }
    dispatch(c, e, *workflows);
    // Mirrors what claimCursor just wrote, since the next claim compares against it. From a null
    // cursor with events 5, 3, 6: 5 is claimed against NULL, 3 is skipped, 6 is claimed against
    // "5".
    current = storedCursor{.id = e.ID, .row = true, .text = std::to_string(e.ID)};
  }
}

}  // namespace vantri::ostrel::workflow
