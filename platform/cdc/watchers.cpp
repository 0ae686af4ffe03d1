#include <algorithm>

#include "platform/cdc/cdc.h"
#include "platform/cdc/internal.h"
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
  VT_TRY(auto old, GetWatcher(c, w.ID));
  VT_CHECK(normalizeWatcher(w));
  auto n = db::Count<CDCWatcher>(c, db_, "name = ? AND id <> ?", {w.Name, w.ID});
  if (!n) return Fail(detail::DBError("查询同名 watcher 失败", n.error()));
  if (*n > 0) return Fail(ErrWatcherExists);
  w.CreatedAt = old.CreatedAt;
  // The generation only moves forward: ids of earlier polls are never
  // given to later changes.
  const int64_t given_generation = w.PollGeneration;
  w.PollGeneration = std::max(w.PollGeneration, old.PollGeneration);
  if (w.Table != old.Table || w.DatasourceID != old.DatasourceID || w.PKCol != old.PKCol ||
      w.WatermarkCol != old.WatermarkCol) {
    w.LastCount.reset();
    w.LastWatermark.reset();
    ++w.PollGeneration;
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
  } else if ((!w.LastCount && !w.LastWatermark) || w.PollGeneration > given_generation) {
    // A baseline read before a poll saved its own is stale: it would make
    // the next poll report that poll's findings again under new ids.
    w.LastCount = old.LastCount;
    w.LastWatermark = old.LastWatermark;
  }
  if (auto st = db::Save(c, db_, w); !st) return Fail(detail::DBError("更新 watcher 失败", st.error()));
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
  auto n = db::Delete<CDCWatcher>(c, db_, "id = ?", {id});
  if (!n) return Fail(detail::DBError("删除 watcher 失败", n.error()));
  if (*n == 0) return Fail(ErrWatcherNotFound);
  unregisterJob(id);
  logger_.Info("CDC watcher 已删除", {{"watcher_id", id}});
  return {};
}

Status Detector::EnableDisable(const ctx::Context& c, const std::string& id, bool enabled) {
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
