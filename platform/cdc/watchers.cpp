#include <algorithm>

#include "platform/cdc/cdc.h"
#include "platform/cdc/internal.h"
#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/util/uuid.h"

namespace vantri::cdc {

Status normalizeWatcher(CDCWatcher& w) {
  w.Name = std::string(text::TrimUnicodeSpace(w.Name));
  w.DatasourceID = std::string(text::TrimUnicodeSpace(w.DatasourceID));
  w.Table = std::string(text::TrimUnicodeSpace(w.Table));
  w.WatermarkCol = std::string(text::TrimUnicodeSpace(w.WatermarkCol));
  w.PKCol = std::string(text::TrimUnicodeSpace(w.PKCol));
  if (w.Name.empty() || w.DatasourceID.empty() || w.Table.empty())
    return Fail(detail::InvalidError("name/datasource_id/table_name 均不能为空"));
  if (!MatchTableIdent(w.Table))
    return Fail(detail::InvalidError("table_name 仅允许 [A-Za-z_][A-Za-z0-9_]*（可含 schema. 前缀）: " + w.Table));
  if (w.PKCol.empty()) w.PKCol = "id";
  if (!MatchColIdent(w.PKCol)) return Fail(detail::InvalidError("pk_col 仅允许 [A-Za-z_][A-Za-z0-9_]*: " + w.PKCol));
  if (!w.WatermarkCol.empty() && !MatchColIdent(w.WatermarkCol))
    return Fail(detail::InvalidError("watermark_col 仅允许 [A-Za-z_][A-Za-z0-9_]*: " + w.WatermarkCol));
  if (w.IntervalSeconds <= 0) w.IntervalSeconds = 30;
  if (w.IntervalSeconds < 5) w.IntervalSeconds = 5;
  return {};
}

Status Detector::CreateWatcher(const ctx::Context& c, CDCWatcher& w) {
  VT_CHECK(normalizeWatcher(w));
  auto n = db::Count<CDCWatcher>(c, db_, "name = ?", {w.Name});
  if (!n) return Fail(detail::DBError("查询同名 watcher 失败", n.error()));
  if (*n > 0) return Fail(ErrWatcherExists);
  if (w.ID.empty()) w.ID = util::NewUUID();
  w.LastCount.reset();
  w.LastWatermark.reset();
  w.PollGeneration = 0;
  w.CreatedAt = Time{};
  if (auto st = db::Insert(c, db_, w); !st) return Fail(detail::DBError("创建 watcher 失败", st.error()));
  registerJob(w);
  logger_.Info("CDC watcher 已创建",
               {{"watcher_id", w.ID}, {"name", w.Name}, {"datasource_id", w.DatasourceID}, {"table", w.Table}});
  return {};
}

Status Detector::UpdateWatcher(const ctx::Context& c, CDCWatcher& w) {
  const CDCWatcher given = w;
  return updateWatcher(
      c, given.ID,
      [&given](CDCWatcher& row) {
        row.Name = given.Name;
        row.DatasourceID = given.DatasourceID;
        row.Table = given.Table;
        row.WatermarkCol = given.WatermarkCol;
        row.PKCol = given.PKCol;
        row.IntervalSeconds = given.IntervalSeconds;
        row.Enabled = given.Enabled;
      },
      w);
}

Status Detector::updateWatcher(const ctx::Context& c, const std::string& id,
                               const std::function<void(CDCWatcher&)>& change, CDCWatcher& w) {
  std::lock_guard changing(changeMu_);
  CDCWatcher old;
  bool retargeted = false;
  Status written = db_.Transaction(c, [&](db::Tx& tx) -> Status {
    if (auto st = db::LockRow(c, tx, "cdc_watchers", id); !st) return Fail(detail::DBError("更新 watcher 失败", st.error()));
    auto found = db::First<CDCWatcher>(c, tx, "id = ?", {id});
    if (!found) return Fail(detail::DBError("查询 watcher 失败", found.error()));
    if (!*found) return Fail(ErrWatcherNotFound);
    old = std::move(**found);
    CDCWatcher next = old;
    change(next);
    next.ID = old.ID;
    VT_CHECK(normalizeWatcher(next));
    auto n = db::Count<CDCWatcher>(c, tx, "name = ? AND id <> ?", {next.Name, id});
    if (!n) return Fail(detail::DBError("查询同名 watcher 失败", n.error()));
    if (*n > 0) return Fail(ErrWatcherExists);
    // The baseline and the generation are the poller's; a new target
    // starts a new baseline in a generation of its own.
    next.LastCount = old.LastCount;
    next.LastWatermark = old.LastWatermark;
    next.PollGeneration = old.PollGeneration;
    retargeted = next.Table != old.Table || next.DatasourceID != old.DatasourceID || next.PKCol != old.PKCol ||
                 next.WatermarkCol != old.WatermarkCol;
    if (retargeted) {
      next.LastCount.reset();
      next.LastWatermark.reset();
      ++next.PollGeneration;
    }
    std::vector<std::string> columns;
    for (const auto& [column, value] : db::ChangedColumns(old, next)) columns.push_back(column);
    auto updated = db::UpdateFields(c, tx, next, columns);
    if (!updated) return Fail(detail::DBError("更新 watcher 失败", updated.error()));
    if (*updated == 0) return Fail(ErrWatcherNotFound);
    auto stored = db::First<CDCWatcher>(c, tx, "id = ?", {id});
    if (!stored) return Fail(detail::DBError("查询 watcher 失败", stored.error()));
    if (!*stored) return Fail(ErrWatcherNotFound);
    w = std::move(**stored);
    return {};
  });
  if (!written) return written;
  if (retargeted) {
    logger_.Info("CDC watcher 追踪目标变更，基线已重置（下轮重建快照）",
                 {{"watcher_id", w.ID},
                  {"old_table", old.Table},
                  {"new_table", w.Table},
                  {"old_datasource_id", old.DatasourceID},
                  {"new_datasource_id", w.DatasourceID},
                  {"old_pk_col", old.PKCol},
                  {"new_pk_col", w.PKCol},
                  {"old_watermark_col", old.WatermarkCol},
                  {"new_watermark_col", w.WatermarkCol}});
  }
  unregisterJob(w.ID);
  registerJob(w);
  logger_.Info("CDC watcher 已更新", {{"watcher_id", w.ID}, {"name", w.Name}, {"enabled", w.Enabled}});
  return {};
}

Result<CDCWatcher> Detector::GetWatcher(const ctx::Context& c, const std::string& id) {
  auto found = db::First<CDCWatcher>(c, db_, "id = ?", {id});
  if (!found) return Fail(detail::DBError("查询 watcher 失败", found.error()));
  if (!*found) return Fail(ErrWatcherNotFound);
  return std::move(**found);
}

Result<std::vector<CDCWatcher>> Detector::ListWatchers(const ctx::Context& c) {
  auto ws = db::Find<CDCWatcher>(c, db_, "", {}, {.order_by = "created_at ASC"});
  if (!ws) return Fail(detail::DBError("查询 watcher 列表失败", ws.error()));
  return std::move(*ws);
}

Status Detector::DeleteWatcher(const ctx::Context& c, const std::string& id) {
  std::lock_guard changing(changeMu_);
  auto n = db::Delete<CDCWatcher>(c, db_, "id = ?", {id});
  if (!n) return Fail(detail::DBError("删除 watcher 失败", n.error()));
  if (*n == 0) return Fail(ErrWatcherNotFound);
  unregisterJob(id);
  logger_.Info("CDC watcher 已删除", {{"watcher_id", id}});
  return {};
}

Status Detector::EnableDisable(const ctx::Context& c, const std::string& id, bool enabled) {
  std::lock_guard changing(changeMu_);
  VT_TRY(CDCWatcher w, GetWatcher(c, id));
  if (w.Enabled == enabled) return {};
  auto n = db_.Exec(c, "UPDATE cdc_watchers SET enabled = ?, updated_at = ? WHERE id = ?", {enabled, text::Now(), id});
  if (!n) return Fail(detail::DBError("更新 watcher 启停状态失败", n.error()));
  if (n->rows_affected == 0) return Fail(ErrWatcherNotFound);
  w.Enabled = enabled;
  if (enabled) {
    registerJob(w);
  } else {
    unregisterJob(id);
  }
  logger_.Info("CDC watcher 启停状态已更新", {{"watcher_id", id}, {"enabled", enabled}});
  return {};
}

Result<std::vector<CDCEvent>> Detector::ListEvents(const ctx::Context& c, const std::string& watcher_id, int limit) {
  if (limit <= 0) limit = 100;
  if (limit > 1000) limit = 1000;
  db::Select sel{.order_by = "created_at DESC, id DESC", .limit = limit};
  auto evs = watcher_id.empty() ? db::Find<CDCEvent>(c, db_, "", {}, sel)
                                : db::Find<CDCEvent>(c, db_, "watcher_id = ?", {watcher_id}, sel);
  if (!evs) return Fail(detail::DBError("查询 CDC 事件失败", evs.error()));
  return std::move(*evs);
}

}  // namespace vantri::cdc
