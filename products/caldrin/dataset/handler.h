// The dataset routes under "/datasets". A dataset is its owner's: to anyone
// but the owner and administrators its routes answer 404 "数据集不存在: <id>",
// and the list shows the caller's own datasets only.
#pragma once

#include <functional>
#include <memory>

#include "platform/http/router.h"
#include "products/caldrin/dataset/dataset.h"

namespace vantri::caldrin::dataset {

struct RouteOptions {
  // The caller of the request is an administrator (by role).
  std::function<bool(const ctx::Context&)> is_admin;
  // The program's answer forms (success data, coded errors).
  http::Envelope envelope;
};

// JSON bodies up to 2 MiB; uploads up to 32 MiB of file with room for the
// multipart frame around it.
inline constexpr size_t kJSONBodyLimit = size_t{2} << 20;
inline constexpr size_t kUploadBodyLimit = kMaxUploadBytes + (size_t{1} << 20);

void RegisterRoutes(http::RouterGroup& g, std::shared_ptr<DatasetService> svc, RouteOptions options);

}  // namespace vantri::caldrin::dataset
