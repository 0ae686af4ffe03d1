// The environment that starts a program on a wall clock moved by `offset`
// (libfaketime's form: "+1h", "-30m"), the steady clock left alone; none
// when Debian's faketime package (scripts/install-deps) is missing.
//
//   auto env = testing::FakeTimeEnv("+1h");
//   if (!env) GTEST_SKIP() << "no libfaketime";
//   launch.env.insert(env->begin(), env->end());
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vantri::testing {

inline constexpr const char* kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

inline std::optional<std::map<std::string, std::string>> FakeTimeEnv(const std::string& offset) {
  if (!std::filesystem::exists(kFakeTimeLibrary)) return std::nullopt;
  return std::map<std::string, std::string>{{"LD_PRELOAD", kFakeTimeLibrary},
                                            {"FAKETIME", offset},
                                            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                                            // A sanitizer build accepts the preloaded library.
                                            {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
}

}  // namespace vantri::testing
