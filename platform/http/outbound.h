// The outbound guard: requests to addresses that come from data (a template
// rendered them, a caller supplied them) connect only to public addresses.
// Client::Do judges every address it is about to connect to, redirects
// included, when Request::guarded is set: loopback, private, link-local,
// multicast and unspecified addresses are refused (an IPv4-mapped IPv6
// address is judged as its IPv4 address), and the connection goes to the
// judged address only. One process-wide setting lists exceptions: host
// names (matched without letter case) or CIDR ranges.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "platform/ierr/error.h"

namespace vantri::http {

// The error a refused address is wrapped in.
const Error& ErrOutboundRefused();

// Replaces the exceptions (setting http.outbound_allow); an entry that is
// neither a host name nor an address or CIDR range fails and changes
// nothing. Empty entries are left out.
Status SetOutboundAllow(const std::vector<std::string>& entries);

// Further ranges that a caller refuses on top of the guard's own classes,
// made once from CIDR texts ("100.64.0.0/10", "2001:db8::/32"). The
// exceptions of http.outbound_allow open them like the rest.
class OutboundRanges {
 public:
  static Result<std::shared_ptr<const OutboundRanges>> Parse(const std::vector<std::string>& cidrs);
  struct Impl;
  explicit OutboundRanges(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// Why a connection to this address of this host is refused, or "" when it
// is allowed; `also` adds ranges to refuse.
std::string JudgeOutbound(std::string_view host, const sockaddr* addr, const OutboundRanges* also = nullptr);

}  // namespace vantri::http
