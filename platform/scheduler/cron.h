// Cron expressions and the schedules they describe.
//
//   VT_TRY(auto s, scheduler::ParseSpec("CRON_TZ=Asia/Shanghai 0 3 * * *"));
//   std::optional<Time> next = s->Next(text::Now());
//
// Accepted forms:
//   six fields    second minute hour day-of-month month day-of-week
//   five fields   minute hour day-of-month month day-of-week (second 0)
//   descriptors   @yearly @annually @monthly @weekly @daily @midnight @hourly
//   @every <dur>  a duration such as 30s, 5m or 1h30m (at least 1s; fractions
//                 of a second dropped); fires that long after each firing
// A field is `*` or `?`, a number, a range a-b, a step x/n (x: `*`, a range
// or a start), or a comma list of those; months and weekdays also take their
// English three-letter names in any case (weekdays 0-6, Sunday 0). When both
// day fields are restricted a day matches either of them, otherwise both.
// A field expression may begin with "CRON_TZ=<zone> " or "TZ=<zone> "; without
// one (and for descriptors) times are the machine's local times.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/ierr/error.h"
#include "platform/text/text.h"

namespace vantri::scheduler {

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first firing time after t (a whole second), or none when the
  // schedule gives no time within five years.
  virtual std::optional<Time> Next(Time t) const = 0;
  // The tick a firing at `scheduled` belongs to, the same for every process
  // of a database: the whole second for fixed times; for "@every" the start
  // of its interval counted from the epoch, since each process counts its
  // intervals from its own start.
  virtual int64_t TickOf(Time scheduled) const;
};

using SchedulePtr = std::shared_ptr<const Schedule>;

// Exactly this many fields: 6 (seconds first) or 5. Descriptors are refused.
Result<SchedulePtr> ParseFields(std::string_view spec, int fields);
// "@daily", "@every 5m", ...: the descriptor forms only.
Result<SchedulePtr> ParseDescriptor(std::string_view spec);

// Every form above, as the scheduler reads an expression: descriptors, then
// six fields, then five. Errors are the scheduler's coded errors: the
// predefined SCHED_INVALID_SPEC for an empty expression, otherwise one whose
// detail quotes the trimmed expression and gives the parser's reason.
Result<SchedulePtr> ParseSpec(std::string_view spec);

// Reads a duration: decimal numbers with optional fraction, each followed by
// a unit (ns, us, µs, ms, s, m, h), with an optional sign; "0" alone is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace vantri::scheduler
