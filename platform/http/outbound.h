// The outbound guard: requests to addresses that come from data (a template
// rendered them, a caller supplied them) connect only to public addresses.
// Client::Do judges every address it is about to connect to, redirects
// included, when Request::guarded is set: loopback, private, link-local,
// multicast and unspecified addresses are refused (an IPv4-mapped IPv6
// address is judged as its IPv4 address), and the connection goes to the
// judged address only. One process-wide setting lists exceptions: host
// names (matched without letter case) or CIDR ranges.
#pragma once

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

// Why a connection to this address of this host is refused, or "" when it
// is allowed.
std::string JudgeOutbound(std::string_view host, const sockaddr* addr);

}  // namespace vantri::http
