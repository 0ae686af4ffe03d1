// The timeline service: events, lists and the time-range query.
#include <algorithm>
#include <chrono>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "products/brennic/abac/shown.h"
#include "products/brennic/timeline/internal.h"

namespace vantri::brennic::timeline {

namespace {

Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }

// The match is exact and case-sensitive: "high" passes, "High" does not.
bool validSeverity(std::string_view s) { return s == "critical" || s == "high" || s == "medium" || s == "low"; }

// Serves both writes: creation passes the request, an update passes the stored event with its
// changes merged in. An empty severity is accepted, and an end equal to event_time is a valid
// interval of zero length.
Status validateEvent(const std::string& title, Time event_time, const std::optional<Time>& end_time,
                     const std::optional<std::string>& severity) {
  if (text::TrimSpace(title).empty()) return Fail(validation("事件 title 不能为空"));
  // The zero time stands for "absent", so it cannot be stored as an event's own time.
  if (event_time == Time{}) return Fail(validation("事件 event_time 必填"));
  if (end_time && *end_time < event_time) return Fail(validation("事件 end_time 不能早于 event_time"));
  if (severity && !severity->empty() && !validSeverity(*severity))
    return Fail(validation("不支持的 severity " + text::Quote(*severity) + "（合法值：critical/high/medium/low）"));
  return {};
}

Error notFound(uint64_t id) {
  return ierr::New(ErrTimelineEventNotFound, "时间轴事件 " + std::to_string(id) + " 不存在");
}

// " login " becomes "login"; a blank text becomes "event", the same default as the column has.
std::string eventTypeOrDefault(std::string_view t) {
  auto trimmed = std::string(text::TrimSpace(t));
  return trimmed.empty() ? std::string("event") : trimmed;
}

}  // namespace

// Builds the condition and its arguments side by side. The placeholders are positional, so each
// added condition must push its arguments in the order of its question marks. Without any bound or
// filter both stay empty, which selects the whole table.
RangeCondition RangeWhere(Time start, Time end, const std::string& event_type, const std::string& entity_id) {
  RangeCondition out;
  auto add = [&](std::string cond) {
    if (!out.where.empty()) out.where += " AND ";
    out.where += std::move(cond);
  };
  const bool has_start = start != Time{}, has_end = end != Time{};
  if (has_start && has_end) {
    add("((end_time IS NULL AND event_time >= ? AND event_time <= ?) OR "
        "(end_time IS NOT NULL AND event_time <= ? AND end_time >= ?))");
    // The order start, end, end, start follows the placeholders: the instant test first, then the
    // overlap test. For the range 10 to 20, an interval from 5 to 12 matches because 5 <= 20 and
    // 12 >= 10, while an instant at 5 fails 5 >= 10.
    out.args.insert(out.args.end(), {start, end, end, start});
  } else if (has_start) {
    // An interval that began before start still counts when it ends at or after it, so event_time
    // alone cannot decide.
    add("((end_time IS NULL AND event_time >= ?) OR (end_time IS NOT NULL AND end_time >= ?))");
    out.args.insert(out.args.end(), {start, start});
  } else if (has_end) {
    // Instants and intervals need the same test here: with no lower bound, either kind belongs to
    // the range once it has begun by end.
    add("event_time <= ?");
    out.args.push_back(end);
  }
  if (!event_type.empty()) {
    add("event_type = ?");
    out.args.push_back(event_type);
  }
  if (!entity_id.empty()) {
    add("entity_id = ?");
    out.args.push_back(entity_id);
  }
  return out;
}

// Equal bounds are allowed and select a single moment. With one side open there is nothing to
// compare.
Status CheckRange(Time start, Time end) {
  if (start != Time{} && end != Time{} && start > end) return Fail(validation("时间范围非法：start 需早于等于 end"));
  return {};
}

timelineService::timelineService(db::Database db) : db_(std::move(db)) {}

// Elsewhere the triggers bump the version.
Status timelineService::write(const ctx::Context& c, const std::function<Status(const db::Session&)>& change) {
  if (db_.GetDialect() != db::Dialect::SQLite) return change(db_);
  // The change and the bump share one transaction, so the version does not become visible without
  // the change it counts. A failing change returns before the bump.
  return db_.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_CHECK(change(tx));
    // Relies on the row with id 1 that AutoMigrate inserts; without it the update would match no
    // row and the version would stand still.
    VT_CHECK(tx.Exec(c, "UPDATE " + std::string(kEventsVersionTable) + " SET version = version + 1 WHERE id = 1"));
    return {};
  });
}

Result<uint64_t> timelineService::CreateEvent(const ctx::Context& c, const CreateEventRequest& req) {
  VT_CHECK(validateEvent(req.Title, req.EventTime, req.EndTime, req.Severity));
  // Title and type are stored trimmed, and absent properties become an empty object, so the column
  // holds a JSON document in either case.
  TimelineEvent e{.Title = std::string(text::TrimSpace(req.Title)),
                  .Description = req.Description,
                  .EventTime = req.EventTime,
                  .EndTime = req.EndTime,
                  .EventType = eventTypeOrDefault(req.EventType),
                  .Severity = req.Severity,
                  .EntityID = req.EntityID,
                  .Location = req.Location,
                  .Properties = ToJSON(req.Properties.value_or(Json::object())),
                  .SourceID = req.SourceID,
                  .CreatedBy = req.CreatedBy};
  // The lambda takes e by reference because the insert fills in the generated ID, which is
  // returned below; a copy would leave it at 0.
  VT_CHECK(write(c, [&](const db::Session& s) { return db::Insert(c, s, e); }));
  return e.ID;
}

Result<TimelineEvent> timelineService::GetEvent(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto e, db::First<TimelineEvent>(c, db_, "id = ?", {id}));
  // No matching row is an empty optional rather than a database error, and becomes the 404 here.
  if (!e) return Fail(notFound(id));
  return std::move(*e);
}

// Loads the event, applies the fields present in the request to a copy, validates the merged
// result and writes it. A refusal at any check leaves the row untouched, as the write comes last.
Status timelineService::UpdateEvent(const ctx::Context& c, uint64_t id, const UpdateEventRequest& req) {
  VT_TRY(const auto read, GetEvent(c, id));
  // The loaded row stays unchanged in read, because UpdateChanged needs both it and the edited
  // copy.
  TimelineEvent e = read;
  if (req.Title) {
    if (text::TrimSpace(*req.Title).empty()) return Fail(validation("事件 title 不能为空"));
    e.Title = std::string(text::TrimSpace(*req.Title));
  }
  if (req.Description) e.Description = *req.Description;
  if (req.EventTime) e.EventTime = *req.EventTime;
  if (req.ClearEndTime) {
    e.EndTime.reset();
  } else if (req.EndTime) {
    e.EndTime = req.EndTime;
  }
  // A blank type does not keep the stored one: it resets the event to "event".
  if (req.EventType) e.EventType = eventTypeOrDefault(*req.EventType);
  if (req.Severity) {
    // An empty severity clears the column to null. Entity and location differ: an empty text there
    // is stored as an empty text.
    if (req.Severity->empty()) {
      e.Severity.reset();
    } else if (!validSeverity(*req.Severity)) {
      return Fail(validation("不支持的 severity " + text::Quote(*req.Severity) + "（合法值：critical/high/medium/low）"));
    } else {
      e.Severity = req.Severity;
    }
  }
  if (req.EntityID) e.EntityID = req.EntityID;
  if (req.Location) e.Location = req.Location;
  if (req.Properties) e.Properties = ToJSON(*req.Properties);
  if (req.SourceID) e.SourceID = *req.SourceID;
  // The rules span fields, so they are checked on the merged event. With a stored event from 10 to
  // 12, a request that only moves event_time to 13 is refused, although it names no end_time.
  VT_CHECK(validateEvent(e.Title, e.EventTime, e.EndTime, e.Severity));
  int64_t n = 0;
  VT_CHECK(write(c, [&](const db::Session& s) -> Status {
    VT_TRY(n, db::UpdateChanged(c, s, read, e));
    return {};
  }));
  // The event was found above, so zero rows here is answered as an event that has gone missing in
  // between.
  if (n == 0) return Fail(notFound(id));
  return {};
}

Status timelineService::DeleteEvent(const ctx::Context& c, uint64_t id) {
  // Read first so that an unknown ID gives the 404. The number of deleted rows is not looked at,
  // so an event removed between the two steps still counts as deleted.
  VT_CHECK(GetEvent(c, id));
  return write(c, [&](const db::Session& s) -> Status {
    VT_CHECK(db::Delete<TimelineEvent>(c, s, "id = ?", {id}));
    return {};
  });
}

namespace {

// The events of a query in its order that `keep` keeps, `skip` of them
// passed over, at most `limit`: read a page at a time, so the events left
// out take no place.
Result<std::vector<TimelineEvent>> keptEvents(const ctx::Context& c, db::Database& db, const std::string& where,
                                              const db::Args& args, int64_t limit, int64_t skip,
                                              const EventKeep& keep) {
  // limit and skip count kept events, while the offset and size given to the first lambda count
  // table rows. The second lambda prunes each page. keep must not be empty, since calling an empty
  // function throws; both callers test it.
  return abac::KeptPages<TimelineEvent>(
      limit, skip,
      [&](int64_t offset, int64_t size) {
        // The ID breaks ties between equal event times. Without it the order of such events could
        // differ from page to page, and one could be repeated or passed over.
        return db::Find<TimelineEvent>(c, db, where, args,
                                       {.order_by = "event_time ASC, id ASC", .limit = size, .offset = offset});
      },
      [&](std::vector<TimelineEvent> page) {
        // An event without an entity is offered to the filter as an empty ID, so the filter
        // decides about it too.
        std::erase_if(page, [&](const TimelineEvent& e) { return !keep(e.EntityID.value_or("")); });
        return page;
      });
}

}  // namespace

Result<std::vector<TimelineEvent>> timelineService::ListEvents(const ctx::Context& c, const EventFilter& f,
                                                               const EventKeep& keep) {
  std::string where;
  db::Args args;
  // Column names are the literals below, and values travel as bound arguments. An empty value adds
  // no condition, so events with a blank column cannot be asked for.
  auto add = [&](const char* column, const std::string& v) {
    if (v.empty()) return;
    if (!where.empty()) where += " AND ";
    where += std::string(column) + " = ?";
    args.push_back(v);
  };
  add("event_type", f.EventType);
  add("entity_id", f.EntityID);
  add("location", f.Location);
  add("severity", f.Severity);
  // Out-of-range paging is corrected, not refused: a limit of -5 becomes 100 and an offset of -1
  // becomes 0.
  db::Select sel{.order_by = "event_time ASC, id ASC", .limit = f.Limit > 0 ? f.Limit : 100,
                 .offset = f.Offset > 0 ? f.Offset : 0};
  if (keep) return keptEvents(c, db_, where, args, sel.limit, sel.offset, keep);
  return db::Find<TimelineEvent>(c, db_, where, args, sel);
}

Result<std::vector<TimelineEvent>> timelineService::QueryByTimeRange(const ctx::Context& c, Time start, Time end,
                                                                     const std::string& event_type,
                                                                     const std::string& entity_id, int64_t limit,
                                                                     const EventKeep& keep) {
  VT_CHECK(CheckRange(start, end));
  // Unlike ListEvents, a limit of 0 is an error here and not a request for the default.
  if (limit < 1 || limit > kMaxRangeLimit)
    return Fail(validation("limit 需在 1~" + std::to_string(kMaxRangeLimit) + " 之间"));
  auto cond = RangeWhere(start, end, event_type, entity_id);
  if (!keep)
    return db::Find<TimelineEvent>(c, db_, cond.where, cond.args, {.order_by = "event_time ASC, id ASC", .limit = limit});
  return keptEvents(c, db_, cond.where, cond.args, limit, 0, keep);
}

Result<TimelineStats> timelineService::GetTimelineStats(const ctx::Context& c, const std::string& entity_id) {
  // Trimming serves only the blank test; the query compares the ID exactly as given, surrounding
  // spaces included.
  if (text::TrimSpace(entity_id).empty()) return Fail(validation("entity_id 不能为空"));
  VT_TRY(auto rows, db_.Query(c, "SELECT COUNT(*), MIN(event_time), MAX(event_time) FROM timeline_events "
                                 "WHERE entity_id = ?", {entity_id}));
  TimelineStats s{.EntityID = entity_id};
  if (rows.empty()) return s;
  VT_TRY(s.Total, db::ToInt(rows[0][0]));
  // COUNT, MIN and MAX without GROUP BY give one row even when no event matches, with null for
  // both times. They are converted only when there is something to convert, and otherwise stay
  // absent.
  if (s.Total > 0) {
    VT_TRY(auto first, db::ToTime(rows[0][1]));
    VT_TRY(auto last, db::ToTime(rows[0][2]));
    s.EarliestAt = first;
    s.LatestAt = last;
  }
  return s;
}

std::shared_ptr<TimelineService> NewTimelineService(db::Database db) {
  return std::make_shared<timelineService>(std::move(db));
}

}  // namespace vantri::brennic::timeline
