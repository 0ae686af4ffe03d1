// Test support for the model service: a migrated service over a test
// database, error texts and a few model set-ups.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/ierr/ierr.h"
#include "products/caldrin/ml/ml.h"

namespace vantri::caldrin::ml {

// "CODE status detail" of a coded error, else the error's text.
inline std::string Coded(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code + " " + std::to_string(q->Status) + " " + q->Detail : e->Error();
}

template <class T>
std::string Coded(const Result<T>& r) {
  return r ? std::string("ok") : Coded(r.error());
}

// A model of the framework and format with one version holding `params`;
// the model id.
inline std::string ModelWithVersion(MLService& svc, const std::string& name, const std::string& framework,
                                    const std::string& format, const Json& params, const Json& output_schema = nullptr) {
  const ctx::Context c = ctx::Background();
  auto id = svc.CreateModel(c, {.Name = name, .Framework = framework, .Format = format});
  EXPECT_TRUE(id) << Coded(id);
  if (!id) return "";
  auto v = svc.UploadVersion(c, *id, {.Version = "1.0.0", .Parameters = JSON::Of(params),
                                      .OutputSchema = JSON::Of(output_schema)});
  EXPECT_TRUE(v) << Coded(v);
  return *id;
}

}  // namespace vantri::caldrin::ml
