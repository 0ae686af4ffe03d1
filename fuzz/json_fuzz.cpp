// JSON bodies as clients send them: the parser, the one writer, and the
// binding of request records. What the writer writes reads back as the same
// value; a record read from JSON and written again reads back as itself.
#include <concepts>

#include "fuzz/fuzz.h"
#include "platform/domain/datasource.h"
#include "platform/domain/policy.h"
#include "platform/domain/role.h"
#include "platform/domain/user.h"
#include "platform/json/json.h"
#include "platform/llm/client.h"
#include "platform/llm/handlers.h"
#include "products/pellory/message/message.h"

using namespace vantri;

namespace {

// As a handler binds a body: FromJson, then Validate where the record has one.
template <class T>
bool Bind(const Json& j, T& out) {
  if (!FromJson(j, out)) return false;
  if constexpr (requires(const T& v) { { Validate(v) } -> std::same_as<Status>; }) return Validate(out).has_value();
  return true;
}

// A record that is also written as JSON must read back as the same JSON.
template <class T>
void BindAndWrite(const Json& j) {
  T out{};
  if (!Bind(j, out)) return;
  if constexpr (requires(const T& v) { ToJson(v); }) {
    Json written = ToJson(out);
    T again{};
    VT_FUZZ_CHECK(Bind(written, again));
    VT_FUZZ_CHECK(json::Write(ToJson(again)) == json::Write(written));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  // Read with exact numbers (any range), what is written reads back as itself.
  if (auto exact = json::ParseExact(fuzz::Text(data, size), true)) {
    const std::string text = json::Write(*exact);
    auto again = json::ParseExact(text, true);
    VT_FUZZ_CHECK(again.has_value());
    VT_FUZZ_CHECK(json::Write(*again) == text);
  }
  auto parsed = json::Parse(fuzz::Text(data, size));
  if (!parsed) return 0;
  // Written text reads back; from the second turn on it is a fixed point
  // (the first may turn a float -0 into the integer 0).
  for (const json::WriteOptions& options : {json::WriteOptions{}, json::WriteOptions{.sort_keys = true, .indent = 2}}) {
    auto once = json::Parse(json::Write(*parsed, options));
    VT_FUZZ_CHECK(once.has_value());
    std::string text = json::Write(*once, options);
    auto twice = json::Parse(text);
    VT_FUZZ_CHECK(twice.has_value());
    VT_FUZZ_CHECK(json::Write(*twice, options) == text);
  }

  const Json& j = *parsed;
  BindAndWrite<domain::UserCreate>(j);
  BindAndWrite<domain::UserUpdate>(j);
  BindAndWrite<domain::RoleUpdate>(j);
  BindAndWrite<domain::PermissionCreate>(j);
  BindAndWrite<domain::RolePermissionsUpdate>(j);
  BindAndWrite<domain::DataSourceCreate>(j);
  BindAndWrite<domain::DataSourceUpdate>(j);
  BindAndWrite<domain::RLSPolicyCreate>(j);
  BindAndWrite<domain::RLSPolicyUpdate>(j);
  BindAndWrite<llm::ChatHTTPRequest>(j);
  BindAndWrite<llm::ChatParams>(j);
  BindAndWrite<llm::ChatMessage>(j);
  BindAndWrite<llm::ToolCall>(j);
  BindAndWrite<llm::ToolDef>(j);
  BindAndWrite<llm::ChatResponse>(j);
  BindAndWrite<llm::StreamChunk>(j);
  BindAndWrite<pellory::message::Pacs008>(j);
  BindAndWrite<pellory::message::Pacs002>(j);
  BindAndWrite<pellory::message::MT103>(j);
  return 0;
}
