// Test helper: binds a request body the way the web layer does.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"
#include "platform/json/json.h"

namespace vantri::domain::testing {

// FromJson, then Validate where the record has one: "ok", or the detail of
// the INVALID_REQUEST error.
template <class T>
std::string Bind(const char* body, T& out) {
  auto st = FromJson(Json::parse(body), out);
  if constexpr (requires { Validate(out); }) {
    if (st) st = Validate(out);
  }
  if (st) return "ok";
  auto q = ierr::AsQuendel(st.error());
  if (!q) return "not a coded error: " + ErrorText(st.error());
  EXPECT_EQ(q->Code, "INVALID_REQUEST");
  EXPECT_EQ(q->Status, 400);
  return q->Detail;
}

}  // namespace vantri::domain::testing
