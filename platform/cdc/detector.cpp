/*
 * Polls watched source tables and turns the difference from a saved baseline (row count and
 * greatest watermark) into change events. Start registers a scheduler job for each enabled
 * watcher; the job calls Poll, which loads the watcher row, claims its id and runs pollWatcher.
 * That reads the source state, publishes a snapshot on the first poll or a diff later, and saves
 * the new baseline last, provided the watcher's generation has not moved. Event ids are built from
 * that generation, so a poll repeated before its save gives the same ids. mu_ guards jobs_ and
 * polling_ and is released before the scheduler or a source is called.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "platform/cdc/cdc.h"
#include "platform/cdc/internal.h"
#include "platform/db/crud.h"
#include "platform/scheduler/scheduler.h"
#include "platform/text/number.h"
#include "platform/text/text.h"

namespace vantri::cdc {

using detail::SourceError;

namespace {

// Rows asked for per source query. A watermark page with fewer rows than this is taken as the last
// one.
constexpr int64_t kPageSize = 500;
// With 500 rows a page, one poll reads at most 25,000 rows by watermark; diffAndPublish leaves the
// rest to later polls.
constexpr int kMaxWatermarkPages = 50;

std::optional<int64_t> ParseInt(std::string_view s) { return text::ParseInt(s); }

// A NaN compares false in both directions, so sameWatermark would take it as equal to any number.
// Non-finite values therefore count as "not a number" and watermarkAdvanced goes on to its next
// comparison.
std::optional<double> ParseFloat(std::string_view s) {
  const auto v = text::ParseFloat(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::string PayloadText(const Json& payload) { return payload.empty() ? std::string() : json::WriteSorted(payload); }

// Equal as numbers or times where both read as such, else as text.
bool sameWatermark(const std::string& a, const std::string& b) {
  // Neither value is past the other, so "10" and "10.0" are the same watermark although their text
  // differs.
  return !watermarkAdvanced(a, b) && !watermarkAdvanced(b, a);
}

}  // namespace

// ---- value helpers

std::string valueToString(const Json& v) {
  // Null and the empty string both become "", which the callers read as "no value": rows with such
  // a key are skipped, and such a watermark cannot advance.
  switch (v.type()) {
    case Json::value_t::null:
      return "";
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    // Unsigned values have a case of their own so that those above the int64 maximum keep their
    // digits.
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return text::FormatFloatPlain(v.get<double>());
    default:
      return json::Write(v);
  }
}

// Reads a count in whatever type the source returns it. Text goes through both parsers: "3" gives
// 3 and "3.7" is cut to 3. What cannot be read as a number gives 0, not an error.
int64_t toInt64(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return 0;
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned:
      return static_cast<int64_t>(v.get<uint64_t>());
    case Json::value_t::number_float:
      return text::TruncToInt64(v.get<double>()).value_or(0);
    case Json::value_t::boolean:
      return 0;
    default:
      break;
  }
  std::string s = valueToString(v);
  auto t = text::TrimSpace(s);
  // Integers are tried first because a double cannot hold every integer above 2^53 exactly.
  if (auto i = ParseInt(t)) return *i;
  if (auto d = ParseFloat(t)) return text::TruncToInt64(*d).value_or(0);
  return 0;
}

// An exact match wins over one that differs in case, and the first match wins among equals. The
// second pass is needed for sources that fold the case of column names, such as one returning
// CDC_CNT for cdc_cnt.
std::optional<size_t> columnIndex(const std::vector<std::string>& columns, std::string_view name) {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return i;
  std::string lower = text::ToLower(name);
  for (size_t i = 0; i < columns.size(); ++i)
    if (text::ToLower(columns[i]) == lower) return i;
  return std::nullopt;
}

// True when `cur` is strictly past `saved`. Each reading counts only if both values have it: "3"
// to "10" advances as integers although "10" sorts before "3" as text, while "3" and "abc" are
// compared as text.
bool watermarkAdvanced(const std::string& saved, const std::string& cur) {
  auto si = ParseInt(saved), ci = ParseInt(cur);
  // Integers come before floats because 9007199254740992 and 9007199254740993 are the same double,
  // which would hide the step between them.
  if (si && ci) return *ci > *si;
  auto sf = ParseFloat(saved), cf = ParseFloat(cur);
  if (sf && cf) return *cf > *sf;
  auto st = text::ParseRFC3339(saved), ct = text::ParseRFC3339(cur);
  if (st && ct) return *ct > *st;
  // Byte order is also right for fixed-width times such as "2024-01-01 10:00:00", which are not
  // RFC 3339.
  return cur > saved;
}

// Registering and unregistering must use the same name, so both build it here.
std::string JobName(const std::string& watcher_id) { return "cdc:watcher:" + watcher_id; }

// ---- scheduler adapter

Status schedulerCompat::Register(const std::string& name, const std::string& spec, JobFunc job) {
  return s_->Register(name, spec, std::move(job));
}
Status schedulerCompat::Unregister(const std::string& name) { return s_->Unregister(name); }

// Null in gives null out, so that the detector's `sched_` checks see "no scheduler" and not an
// adapter around a null pointer.
std::shared_ptr<SchedulerIface> NewSchedulerCompat(std::shared_ptr<scheduler::Scheduler> s) {
  if (!s) return nullptr;
  return std::make_shared<schedulerCompat>(std::move(s));
}

// ---- detector

Detector::Detector(db::Database db, std::shared_ptr<EventBus> bus, ConnectorLookup conn_for,
                   std::shared_ptr<SchedulerIface> sched, log::Logger logger)
    : db_(std::move(db)),
      bus_(std::move(bus)),
      connFor_(std::move(conn_for)),
      sched_(std::move(sched)),
      logger_(std::move(logger)) {}

// Only a failed query makes this fail. A watcher whose registration fails is logged by registerJob
// and the others go on, so the count logged here is of enabled watchers, not of registered jobs.
Status Detector::Start(const ctx::Context& c) {
  auto ws = db::Find<CDCWatcher>(c, db_, "enabled = ?", {true});
  if (!ws) return Fail(detail::DBError("查询 enabled watcher 列表失败", ws.error()));
  for (const auto& w : *ws) registerJob(w);
  logger_.Info("CDC 检测器已启动", {{"watchers", ws->size()}});
  return {};
}

// Taking the whole set out under the lock makes a second call find nothing to unregister. The ids
// are forgotten even where the scheduler reports a failure.
void Detector::Stop() {
  std::set<std::string> ids;
  {
    std::lock_guard lock(mu_);
    ids.swap(jobs_);
  }
  if (sched_) {
    for (const auto& id : ids) {
      if (auto st = sched_->Unregister(JobName(id)); !st)
        logger_.Warn("CDC watcher 调度反注册失败", {{"watcher_id", id}, {"error", st.error()->Error()}});
    }
  }
  logger_.Info("CDC 检测器已停止", {{"watchers", ids.size()}});
}

// Does nothing without a scheduler or for a disabled watcher. The id enters jobs_ only after the
// scheduler has accepted the job, so Stop does not unregister a job that was refused.
void Detector::registerJob(const CDCWatcher& w) {
  if (!sched_ || !w.Enabled) return;
  std::string id = w.ID;
  // The job keeps the id and not the watcher, so each run reads the current row; a changed
  // interval, however, needs a new registration. It also captures `this`, so the detector must
  // outlive its registered jobs.
  auto st = sched_->Register(JobName(id), "@every " + std::to_string(w.IntervalSeconds) + "s",
                             [this, id](const ctx::Context& c, const std::string&) { return Poll(c, id); });
  if (!st) {
    logger_.Error("CDC watcher 调度注册失败", {{"watcher_id", id}, {"error", st.error()->Error()}});
    return;
  }
  std::lock_guard lock(mu_);
  jobs_.insert(id);
}

// The id is dropped even when the scheduler call fails, so Stop will not try it again.
void Detector::unregisterJob(const std::string& id) {
  if (sched_) {
    if (auto st = sched_->Unregister(JobName(id)); !st)
      logger_.Warn("CDC watcher 调度反注册失败", {{"watcher_id", id}, {"error", st.error()->Error()}});
  }
  std::lock_guard lock(mu_);
  jobs_.erase(id);
}

// Runs one poll, for the scheduler or a direct caller. The claim in polling_ holds within this
// detector only; when two processes poll one watcher, the generation condition in pollWatcher's
// UPDATE lets one baseline through.
Status Detector::Poll(const ctx::Context& c, const std::string& watcher_id) {
  auto found = db::First<CDCWatcher>(c, db_, "id = ?", {watcher_id});
  if (!found) return Fail(detail::DBError("查询 watcher 失败", found.error()));
  if (!*found) return Fail(ErrWatcherNotFound);
  {
    std::lock_guard lock(mu_);
    // The test and the insert share one lock, otherwise two callers could both pass the test.
    if (polling_.contains(watcher_id)) return Fail(ErrPollInProgress);
    polling_.insert(watcher_id);
  }
  auto st = pollWatcher(c, **found);
  // Failures come back as a Status, so the claim is released after a failed poll too. An id left
  // in the set would have later polls refused.
  std::lock_guard lock(mu_);
  polling_.erase(watcher_id);
  return st;
}

namespace {

// Table and column names are joined into the SQL text, since placeholders bind values and not
// identifiers. They are checked at each poll because the stored row may have been written by
// something other than the watcher operations. An empty watermark column is valid and means that
// updates are not tracked.
Status validateWatcherIdentifiers(const CDCWatcher& w) {
  if (!MatchTableIdent(w.Table)) return Fail(detail::InvalidError("table_name 非法: " + w.Table));
  if (!MatchColIdent(w.PKCol)) return Fail(detail::InvalidError("pk_col 非法: " + w.PKCol));
  if (!w.WatermarkCol.empty() && !MatchColIdent(w.WatermarkCol))
    return Fail(detail::InvalidError("watermark_col 非法: " + w.WatermarkCol));
  return {};
}

// The count, greatest key and greatest watermark, read in one statement so
// that they describe one state of the table: a poll reports the rows of that
// state, and rows written meanwhile are left to the next poll.
struct SourceState {
  int64_t count = 0;
  // Empty when the watcher has no watermark column or MAX gave NULL, as on an empty table.
  std::string watermark;
  std::string max_key;
};

// The fixed aliases let the values be found by name whatever expression the source reports. A
// missing count is an error, because reading it as 0 would make the next diff report every row as
// removed; a missing key or watermark just stays empty.
Result<SourceState> pollSourceState(const ctx::Context& c, connector::Connector& conn, const CDCWatcher& w) {
  std::string sql = "SELECT COUNT(*) AS cdc_cnt, MAX(" + w.PKCol + ") AS cdc_pk" +
                    (w.WatermarkCol.empty() ? std::string() : ", MAX(" + w.WatermarkCol + ") AS cdc_wm") + " FROM " +
                    w.Table;
  auto res = conn.ExecuteSQL(c, sql);
  if (!res) return Fail(SourceError("查询源表 " + w.Table + " 计数失败", res.error()));
  if (!res->Rows || res->Rows->empty()) return Fail(SourceError("源表 " + w.Table + " 计数查询无结果"));
  const auto& row = res->Rows->front();
  auto ci = columnIndex(res->Columns, "cdc_cnt");
  if (!ci || *ci >= row.size()) return Fail(SourceError("源表 " + w.Table + " 计数查询缺少 cdc_cnt 列"));
  SourceState s;
  s.count = toInt64(row[*ci]);
  if (auto pi = columnIndex(res->Columns, "cdc_pk"); pi && *pi < row.size()) s.max_key = valueToString(row[*pi]);
  if (!w.WatermarkCol.empty()) {
    if (auto wi = columnIndex(res->Columns, "cdc_wm"); wi && *wi < row.size()) s.watermark = valueToString(row[*wi]);
  }
  return s;
}

// Returns the keys in row order without null, empty or repeated ones, so the result can be shorter
// than the rows read.
Result<std::vector<std::string>> extractPKs(const connector::QueryResult& res, const std::string& pk_col) {
  auto pi = columnIndex(res.Columns, pk_col);
  if (!pi) return Fail(SourceError("查询结果缺少主键列 " + pk_col));
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  if (!res.Rows) return keys;
  for (const auto& row : *res.Rows) {
    if (*pi >= row.size()) continue;
    std::string k = valueToString(row[*pi]);
    if (k.empty() || !seen.insert(k).second) continue;
    keys.push_back(std::move(k));
  }
  return keys;
}

// The greatest n keys up to `top` (when the first page), or below `below`.
Result<std::vector<std::string>> fetchPkDesc(const ctx::Context& c, connector::Connector& conn, const CDCWatcher& w,
                                             const std::string& top, const std::string& below, int64_t n) {
  // Without a greatest key, as when every key is NULL, there is no bound to start from, so no key
  // is returned.
  if (n <= 0 || (below.empty() && top.empty())) return std::vector<std::string>{};
  const std::string& pk = w.PKCol;
  std::string tail = " ORDER BY " + pk + " DESC LIMIT " + std::to_string(n);
  // The first page includes `top` and later ones exclude `below`, the last key already taken.
  // Starting at `top` leaves out greater keys inserted after the count was read.
  auto res = below.empty() ? conn.ExecuteSQL(c, "SELECT " + pk + " FROM " + w.Table + " WHERE " + pk + " <= ?" + tail,
                                             {top})
                           : conn.ExecuteSQL(c, "SELECT " + pk + " FROM " + w.Table + " WHERE " + pk + " < ?" + tail,
                                             {below});
  if (!res) return Fail(SourceError("拉取源表 " + w.Table + " 新增行失败", res.error()));
  return extractPKs(*res, pk);
}

// keys[i] and marks[i] come from the same row and are appended together.
struct WatermarkPages {
  std::vector<std::string> keys;
  std::vector<std::string> marks;  // the watermark of each key's row
  bool truncated = false;
};

// Keys of the rows whose watermark is past `saved` and at most `top`, in
// (watermark, key) order, at most kMaxWatermarkPages pages of kPageSize rows.
// The first page compares the watermark alone; later pages continue after
// the (watermark, key) of the last row taken.
Result<WatermarkPages> fetchByWatermark(const ctx::Context& c, connector::Connector& conn, const CDCWatcher& w,
                                        const std::string& saved, const std::string& top) {
  const std::string& pk = w.PKCol;
  const std::string& wm = w.WatermarkCol;
  // SQLite renders a value of a date-typed column as RFC 3339, which no
  // longer compares with the stored text; the cursor takes the value as
  // stored, through an expression that has no declared type.
  const bool raw = conn.Dialect() == "sqlite";
  const std::string head =
      "SELECT " + pk + ", " + wm + (raw ? ", +" + wm + " AS cdc_wm_raw" : std::string()) + " FROM " + w.Table + " WHERE ";
  // The key breaks ties between equal watermarks, which gives the cursor one definite place to
  // continue from.
  const std::string tail = " ORDER BY " + wm + ", " + pk + " LIMIT " + std::to_string(kPageSize);
  WatermarkPages out;
  // A row whose watermark rises between two page reads can turn up again; it is kept once, under
  // the first mark seen.
  std::unordered_set<std::string> seen;
  std::string cur_wm = saved, cur_pk;
  // False until a row has been taken: there is no key to continue from before that, and an empty
  // one might not compare with the type of the key column.
  bool moved = false;
  for (int page = 0; page < kMaxWatermarkPages; ++page) {
    // After a last row of watermark 5 and key 500, this takes rows above 5 and those at 5 with a
    // key above 500.
    auto res = moved ? conn.ExecuteSQL(c,
                                       head + "(" + wm + " > ? OR (" + wm + " = ? AND " + pk + " > ?)) AND " + wm +
                                           " <= ?" + tail,
                                       {cur_wm, cur_wm, cur_pk, top})
                     : conn.ExecuteSQL(c, head + wm + " > ? AND " + wm + " <= ?" + tail, {cur_wm, top});
    if (!res) return Fail(SourceError("按水位拉取源表 " + w.Table + " 变更行失败", res.error()));
    auto pi = columnIndex(res->Columns, pk);
    auto wi = columnIndex(res->Columns, wm);
    if (!pi || !wi) return Fail(SourceError("按水位查询结果缺少主键列 " + pk + " 或水位列 " + wm));
    if (raw) {
      if (auto ri = columnIndex(res->Columns, "cdc_wm_raw")) wi = ri;
    }
    size_t n = res->Rows ? res->Rows->size() : 0;
    for (size_t r = 0; r < n; ++r) {
      const auto& row = (*res->Rows)[r];
      if (*pi >= row.size() || *wi >= row.size()) continue;
      std::string k = valueToString(row[*pi]);
      if (k.empty() || !seen.insert(k).second) continue;
      out.keys.push_back(k);
      cur_wm = valueToString(row[*wi]);
      out.marks.push_back(cur_wm);
      cur_pk = std::move(k);
      moved = true;
    }
    // Compares the rows returned, not the keys kept, so a skipped row does not end the read early.
    if (static_cast<int64_t>(n) < kPageSize) return out;
  }
  // Reached after 50 full pages. A read of exactly 25,000 rows also counts as truncated, since
  // nothing looks for a further row.
  out.truncated = true;
  return out;
}

}  // namespace

// Publishes before it saves: a stop in between repeats events under the same ids, where the
// opposite order would lose them.
Status Detector::pollWatcher(const ctx::Context& c, const CDCWatcher& w) {
  // Comes before the lookup, so a row with an invalid name does not open a connection.
  VT_CHECK(validateWatcherIdentifiers(w));
  if (!connFor_)
    return Fail(detail::CodedError("CDC_CONNECTOR_ERROR", 500, "创建数据源 " + w.DatasourceID + " 连接器失败"));
  auto conn = connFor_(w.DatasourceID);
  if (!conn || !*conn)
    return Fail(detail::CodedError("CDC_CONNECTOR_ERROR", 500, "创建数据源 " + w.DatasourceID + " 连接器失败",
                                   conn ? nullptr : conn.error()));
  connector::ConnectorPtr cn = *conn;
  if (auto h = cn->Connect(c); !h)
    return Fail(detail::CodedError("CDC_CONNECT_ERROR", 500, "连接数据源 " + w.DatasourceID + " 失败", h.error()));
  // Closes the connector on every return from here on, including the early ones inside VT_TRY. A
  // failed Connect has already returned above.
  struct Closer {
    connector::ConnectorPtr cn;
    ~Closer() { (void)cn->Close(); }
  } closer{cn};

  VT_TRY(auto state, pollSourceState(c, *cn, w));
  // No value means "hold the saved watermark"; a first poll has one, since it takes the state as
  // it is.
  std::optional<std::string> mark = state.watermark;
  // An unset count marks the first poll. A count of 0 is a real baseline, that of an empty table.
  if (!w.LastCount) {
    Json payload = {{"count", state.count}, {"note", "首次轮询建立基线"}};
    if (!w.WatermarkCol.empty()) payload["watermark"] = state.watermark;
    // The count serves as the version in the id, so a snapshot repeated with the same count keeps
    // its id.
    publishEvent(w, kChangeSnapshot, "", payload, std::to_string(state.count));
  } else {
    VT_TRY(mark, diffAndPublish(c, *cn, w, state.count, state.watermark, state.max_key));
  }
  const bool hold = !mark;

  // The next generation goes with the baseline it belongs to; a watcher
  // changed meanwhile (its generation moved) keeps what it was given. A
  // held watermark keeps the generation, so the rows read again next time
  // keep their ids.
  const Time now = db::detail::NowForWrite();
  const int64_t gen = w.PollGeneration;
  const int64_t next = hold ? gen : gen + 1;
  // Of two polls that both read generation 4, the first saves 5 and the second matches no row. A
  // held watermark still saves the count, so inserts already published are not counted as new
  // again.
  auto res = (!w.WatermarkCol.empty() && !hold)
                 ? db_.Exec(c,
                            "UPDATE cdc_watchers SET last_count = ?, last_watermark = ?, poll_generation = ?, "
                            "updated_at = ? WHERE id = ? AND poll_generation = ?",
                            {state.count, *mark, next, now, w.ID, gen})
                 : db_.Exec(c,
                            "UPDATE cdc_watchers SET last_count = ?, poll_generation = ?, updated_at = ? "
                            "WHERE id = ? AND poll_generation = ?",
                            {state.count, next, now, w.ID, gen});
  if (!res) return Fail(detail::DBError("更新 watcher 基线失败", res.error()));
  // Not a failure: the events are already out, and the row keeps what the other writer gave it.
  if (res->rows_affected == 0)
    logger_.Warn("CDC watcher 轮询期间已变更，本轮基线未保存", {{"watcher_id", w.ID}, {"poll_generation", gen}});
  return {};
}

// Returns the watermark to save, or an empty optional to hold the old one. Going from 3 rows at
// watermark 3 to 6 rows at 10, the three greatest keys are published as inserts, then the other
// rows with a watermark above 3 and up to 10 as updates.
Result<std::optional<std::string>> Detector::diffAndPublish(const ctx::Context& c, connector::Connector& conn,
                                                            const CDCWatcher& w, int64_t count,
                                                            const std::string& watermark, const std::string& max_key) {
  const int64_t saved_count = w.LastCount.value_or(0);
  const std::string saved_wm = w.LastWatermark.value_or("");
  // With an empty saved or current watermark there is no range to read, so no updates are looked
  // for and the current value becomes the baseline.
  const bool advanced =
      !w.WatermarkCol.empty() && !saved_wm.empty() && !watermark.empty() && watermarkAdvanced(saved_wm, watermark);
  const int64_t d = count - saved_count;

  auto with_mark = [&](bool truncated) {
    // This is the table's greatest watermark. The row's own goes into the event id as the version.
    Json p = {{"watermark", watermark}};
    if (truncated) p["truncated"] = true;
    return p;
  };
  // Rows come in (watermark, key) order, so on a truncated read every row
  // below the last row's watermark was read completely: only those are
  // published and the greatest of their values is saved; the rows of the
  // last value are read again, in full, by the next poll. When every row
  // read has one value nothing was read completely: all are published, the
  // watermark is held and the next poll reads the same rows again.
  auto publish_updates = [&](const std::unordered_set<std::string>& skip) -> Result<std::optional<std::string>> {
    VT_TRY(auto pages, fetchByWatermark(c, conn, w, saved_wm, watermark));
    size_t done = pages.keys.size();
    // If rows 24999 and 25000 share the last value, `done` steps back from 25000 to 24998.
    if (pages.truncated)
      while (done > 0 && sameWatermark(pages.marks[done - 1], pages.marks.back())) --done;
    const bool hold = pages.truncated && done == 0;
    const size_t n = hold ? pages.keys.size() : done;
    const Json payload = with_mark(pages.truncated);
    // Keys in `skip` were just published as inserts. The row's own mark is its version, so a row
    // changed again gets a new id even in a repeated poll.
    for (size_t i = 0; i < n; ++i)
      if (!skip.contains(pages.keys[i])) publishEvent(w, kChangeUpdate, pages.keys[i], payload, pages.marks[i]);
    // The next poll goes on after the greatest watermark read.
    if (!pages.truncated) return std::optional<std::string>(pages.marks.empty() ? watermark : pages.marks.back());
    if (hold) {
      logger_.Warn("CDC 水位变更行超过单轮拉取上限，保留旧水位待下轮续拉",
                   {{"watcher_id", w.ID}, {"published_updates", pages.keys.size()}});
      // An empty optional inside a successful result: hold, not fail.
      return std::optional<std::string>();
    }
    logger_.Warn("CDC 水位变更行超过单轮拉取上限，水位推进至已读完的值待下轮续拉",
                 {{"watcher_id", w.ID}, {"published_updates", done}, {"watermark", pages.marks[done - 1]}});
    return std::optional<std::string>(pages.marks[done - 1]);
  };

  // Counts cannot tell which rows went, so one event carries the totals: from 6 to 4 gives a
  // removed count of 2.
  if (d < 0) {
    publishEvent(w, kChangeDelete, "",
                 {{"last_count", saved_count},
                  {"new_count", count},
                  {"removed", saved_count - count},
                  {"note", "行数减少，v1 仅记摘要不逐行 diff（降级）"}},
                 std::to_string(count));
    return std::optional<std::string>(watermark);
  }
  if (d == 0) {
    // An unchanged count says nothing by itself; only an advanced watermark is worth another read
    // of the source.
    if (!advanced) return std::optional<std::string>(watermark);
    return publish_updates({});
  }

  std::vector<std::string> keys;
  std::string below;
  bool truncated = false;
  // One page per full 500 rows, one for the remainder and one to spare: 1200 new rows allow 4
  // pages and need 3.
  const int64_t max_pages = d / kPageSize + 2;
  for (int64_t pages = 0;;) {
    if (static_cast<int64_t>(keys.size()) >= d) break;
    if (pages >= max_pages) {
      truncated = true;
      break;
    }
    // Asks for no more than is still missing, so 1200 new rows are read as 500, 500 and 200. A
    // full last page would report older rows as inserts.
    const int64_t want = std::min<int64_t>(d - static_cast<int64_t>(keys.size()), kPageSize);
    VT_TRY(auto page, fetchPkDesc(c, conn, w, max_key, below, want));
    ++pages;
    for (auto& k : page) keys.push_back(std::move(k));
    if (page.empty() || static_cast<int64_t>(page.size()) < want) break;
    // Pages come in descending order, so the last key is the smallest taken so far.
    below = keys.back();
  }
  // Events go out in ascending key order although the pages were read from the top down.
  std::reverse(keys.begin(), keys.end());
  const Json payload = with_mark(truncated);
  for (const auto& k : keys) publishEvent(w, kChangeInsert, k, payload);
  if (!advanced) return std::optional<std::string>(watermark);
  return publish_updates(std::unordered_set<std::string>(keys.begin(), keys.end()));
}

// The id leaves out the time and the payload, which can differ when a poll is repeated. Without a
// bus the event is dropped and the poll goes on.
void Detector::publishEvent(const CDCWatcher& w, std::string_view change_type, const std::string& pk,
                            const Json& payload, std::string_view version) {
  Event e;
  e.ID = EventID(w.ID, w.PollGeneration, w.Table, change_type, pk, version);
  e.WatcherID = w.ID;
  e.WatcherName = w.Name;
  e.DatasourceID = w.DatasourceID;
  e.TableName = w.Table;
  e.ChangeType = std::string(change_type);
  e.PKValue = pk;
  e.Payload = PayloadText(payload);
  e.OccurredAt = text::Now();
  if (bus_) bus_->Publish(std::move(e));
}

}  // namespace vantri::cdc
