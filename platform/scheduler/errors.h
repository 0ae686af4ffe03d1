// The scheduler's coded errors.
#pragma once

#include <memory>
#include <string>

#include "platform/ierr/ierr.h"

namespace vantri::scheduler {

namespace detail {
inline ierr::QErr Coded(const char* code, int status, const char* detail) {
  return std::make_shared<const ierr::QuendelError>(detail, code, status);
}
}  // namespace detail

// Predefined, shared by every call and never modified.
inline const ierr::QErr ErrJobNotFound = detail::Coded("SCHED_JOB_NOT_FOUND", 404, "调度任务不存在");
inline const ierr::QErr ErrJobStillRunning =
    detail::Coded("SCHED_JOB_STILL_RUNNING", 409, "任务上一轮仍在运行，本次触发已跳过");
inline const ierr::QErr ErrStopping = detail::Coded("SCHED_STOPPING", 503, "调度器已停止，不受理新执行");
inline const ierr::QErr ErrInvalidSpec = detail::Coded("SCHED_INVALID_SPEC", 400, "无效的调度表达式");
inline const ierr::QErr ErrInvalidName = detail::Coded("SCHED_INVALID_NAME", 400, "任务名不能为空");
inline const ierr::QErr ErrInvalidFunc = detail::Coded("SCHED_INVALID_FUNC", 400, "任务执行函数不能为空");

// Made per call, with the underlying error as cause.
inline Error MigrateError(Error cause) {
  return std::make_shared<const ierr::QuendelError>("调度器表迁移失败", "SCHED_MIGRATE_ERROR", 500, std::move(cause));
}
inline Error DBError(std::string detail, Error cause) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), "SCHED_DB_ERROR", 500, std::move(cause));
}

}  // namespace vantri::scheduler
