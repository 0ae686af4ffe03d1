// JSON-RPC messages as local agents and the hub send them, and hub frames.
// Every answer is one JSON object of version "2.0" (or nothing), and it
// carries the request's id exactly when the message is an object with one;
// a decoded frame encodes to a frame that decodes the same.
#include "fuzz/fuzz.h"
#include "products/ostrel/tandrel/hub.h"
#include "products/ostrel/tandrel/server.h"
#include "products/ostrel/tandrel/tandrel_testing.h"

using namespace vantri;
using namespace vantri::ostrel::tandrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  if (size > 4096) return 0;
  static testing::Fakes fakes;
  static std::shared_ptr<Server> srv = *NewServer("", "", fakes.deps());
  const std::string_view text = fuzz::Text(data, size);

  const std::string answer = srv->ServeRPC(ctx::Background(), text, {"u-1", "fuzz"});
  auto in = json::ParseExact(text, true);
  if (!answer.empty()) {
    auto out = json::ParseExact(answer, true);
    VT_FUZZ_CHECK(out && out->is_object() && (*out)["jsonrpc"] == "2.0");
    VT_FUZZ_CHECK(out->contains("result") != out->contains("error"));
    if (in && in->is_object() && in->contains("id") && !(*in)["id"].is_null())
      VT_FUZZ_CHECK(out->contains("id") && (*out)["id"] == (*in)["id"]);
    if (!in || !in->is_object()) VT_FUZZ_CHECK(!out->contains("id"));
  }

  auto frame = DecodeFrame(text);
  if (frame) {
    auto again = DecodeFrame(EncodeFrame(*frame));
    VT_FUZZ_CHECK(again);
    VT_FUZZ_CHECK(again->Type == frame->Type && again->RequestID == frame->RequestID &&
                  again->Code == frame->Code && again->MessageBody == frame->MessageBody);
  }
  return 0;
}
