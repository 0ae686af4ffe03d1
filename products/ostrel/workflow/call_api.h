// The API call node: one HTTP request built from "url" (rendered), "method",
// "headers" and "body_template" (rendered), 15 s for the whole exchange, at
// most 10 redirects, the first 1 MiB of the body. Every address dialled, each
// redirect's too, passes the outbound guard (http.outbound_allow lists the
// exceptions). The configured headers go only to the origin (scheme, host
// and port) the definition names: the address rendered from the global
// variables alone. A request that carries a secret (a secret header, or a
// secret of the run in its address or body) is refused when its address
// reads anything but the global variables, and a body holding one is not
// repeated to another origin on a redirect.
// Output {"status_code", "body", "truncated" (only when cut)}; a request that
// cannot be built or sent is a soft failure.
#pragma once

#include <chrono>

#include "platform/http/client.h"
#include "products/ostrel/workflow/node.h"

namespace vantri::ostrel::workflow {

class callAPINode final : public WorkflowNode {
 public:
  static constexpr size_t kMaxBody = 1 << 20;
  static constexpr std::chrono::seconds kTimeout{15};
  static constexpr int kMaxRedirects = 10;

  // timeout: the limit of the whole exchange.
  explicit callAPINode(std::chrono::milliseconds timeout = kTimeout);
  NodeResult Execute(const ctx::Context& c, const NodeInput& in) override;
  std::string ID() const override { return "call_api"; }
  std::string Type() const override { return "call_api"; }
  // "url" a non-empty text.
  Status Validate(const Json& config) const override;

 private:
  std::chrono::milliseconds timeout_;
  http::Client client_;
};

// What a call_api address reads besides the global variables, on its
// parsed template: the trigger data, a node's output, dot itself, or what
// could reach them (index, a variable, with, range); "" when it reads the
// globals alone.
std::string TriggerReadIn(const std::string& url_template);

// The canonical form of a header name: upper case at the start and after
// each hyphen, lower case elsewhere.
std::string canonicalHeaderName(std::string_view name);

}  // namespace vantri::ostrel::workflow
