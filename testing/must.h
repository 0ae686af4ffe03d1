// Checked reads for tests: Must(x) is the value of a result or an optional,
// or the object a pointer points to; MustFail(r) is the error of a result.
// Where there is none it throws, so that the test fails with the reason
// instead of the test program crashing.
//
//   EXPECT_EQ(testing::Must(engine->Settle(ctx, &m)).Reason, "...");
//   EXPECT_TRUE(testing::Must(mfa->IsMFAEnabled(ctx, "u-1")));
//   EXPECT_EQ(ErrorText(testing::MustFail(svc->Delete(ctx, 9))), "...");
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/ierr/error.h"

namespace vantri::testing {

class NoValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T>
T& Must(Result<T>& r) {
  if (!r) throw NoValue("no value: " + ErrorText(r.error()));
  return *r;
}
template <class T>
const T& Must(const Result<T>& r) {
  if (!r) throw NoValue("no value: " + ErrorText(r.error()));
  return *r;
}
template <class T>
T Must(Result<T>&& r) {
  if (!r) throw NoValue("no value: " + ErrorText(r.error()));
  return std::move(*r);
}

template <class T>
T& Must(std::optional<T>& o) {
  if (!o) throw NoValue("no value");
  return *o;
}
template <class T>
const T& Must(const std::optional<T>& o) {
  if (!o) throw NoValue("no value");
  return *o;
}
template <class T>
T Must(std::optional<T>&& o) {
  if (!o) throw NoValue("no value");
  return std::move(*o);
}

template <class T>
T& Must(const std::shared_ptr<T>& p) {
  if (!p) throw NoValue("null pointer");
  return *p;
}
template <class T>
T& Must(T* p) {
  if (!p) throw NoValue("null pointer");
  return *p;
}

// The error of a result expected to fail.
template <class T>
Error MustFail(const Result<T>& r) {
  if (r) throw NoValue("no error: the call succeeded");
  return r.error();
}

}  // namespace vantri::testing
