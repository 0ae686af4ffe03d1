/*
 * Decides whether a connection to a socket address may go ahead, and says why when it may not. The
 * address is reduced to plain bytes, an IPv4 address carried in IPv6 is unwrapped, and the result
 * is tested against the built-in classes and then the caller's ranges. Only an address refused so
 * far is compared with the exceptions. Those form one process-wide list that is replaced as a
 * whole under a mutex, so a judgement in progress keeps the list it fetched.
 */
#include "platform/http/outbound.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/text/text.h"

namespace vantri::http {

const Error& ErrOutboundRefused() {
  static const Error e = NewError("outbound address refused");
  return e;
}

namespace {

// An address as 4 or 16 bytes.
struct Addr {
  int family = 0;  // AF_INET or AF_INET6
  // In network byte order, so prefixes compare from the first byte on. An IPv4 address uses the
  // first four bytes.
  std::array<unsigned char, 16> b{};
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

struct Range {
  Addr base;
  int bits = 0;
};

struct Allow {
  std::vector<std::string> hosts;  // lower case, no final dot
  std::vector<Range> ranges;
};

// Guards the pointer only; the list behind it is not changed once published.
std::mutex allow_mu;
std::shared_ptr<const Allow> allow_list = std::make_shared<Allow>();

std::shared_ptr<const Allow> CurrentAllow() {
  std::lock_guard lock(allow_mu);
  // The copied pointer keeps this list alive after the lock is released, even if a new one
  // replaces it.
  return allow_list;
}

// IPv4-mapped IPv6 addresses become their IPv4 address.
Addr Normalize(Addr a) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.family == AF_INET6 && std::memcmp(a.b.data(), kMapped, 12) == 0) {
    Addr v4;
    v4.family = AF_INET;
    std::memcpy(v4.b.data(), a.b.data() + 12, 4);
    return v4;
  }
  return a;
}

// The storage behind the pointer must be as large as its family implies, because the casts read a
// whole IPv4 or IPv6 address from it.
bool FromSockaddr(const sockaddr* sa, Addr& out) {
  if (!sa) return false;
  if (sa->sa_family == AF_INET) {
    out.family = AF_INET;
    std::memcpy(out.b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    out.family = AF_INET6;
    std::memcpy(out.b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  } else {
    return false;
  }
  out = Normalize(out);
  return true;
}

bool Parse(const std::string& s, Addr& out) {
  if (inet_pton(AF_INET, s.c_str(), out.b.data()) == 1) {
    out.family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.b.data()) == 1) {
    out.family = AF_INET6;
    out = Normalize(out);
    return true;
  }
  return false;
}

bool InRange(const Addr& a, const Addr& base, int bits) {
  if (a.family != base.family) return false;
  int full = bits / 8;
  if (std::memcmp(a.b.data(), base.b.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = bits % 8;
  // Needed for full-length prefixes too: at 128 bits, full is 16 and the access below would lie
  // past the array.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.b[static_cast<size_t>(full)] & mask) == (base.b[static_cast<size_t>(full)] & mask);
}

// For the literals in this file: the text must hold a valid address and a prefix length, as the
// result of Parse is not checked.
bool InRange(const Addr& a, const char* cidr) {
  std::string s(cidr);
  size_t slash = s.find('/');
  Addr base;
  Parse(s.substr(0, slash), base);
  return InRange(a, base, std::stoi(s.substr(slash + 1)));
}

// The class of an address that is refused, or nullptr: every range of the
// special-purpose registries that is not globally reachable, multicast and
// broadcast. Earlier entries name the class of an address first.
const char* RefusedClass(const Addr& a) {
  struct Class {
    const char* cidr;
    const char* name;
  };
  static constexpr Class kClasses[] = {
      {"0.0.0.0/8", "unspecified"},      {"127.0.0.0/8", "loopback"},      {"10.0.0.0/8", "private"},
      {"172.16.0.0/12", "private"},      {"192.168.0.0/16", "private"},    {"100.64.0.0/10", "shared"},
      {"169.254.0.0/16", "link-local"},  {"192.0.0.0/24", "reserved"},     {"192.0.2.0/24", "documentation"},
      {"192.88.99.0/24", "reserved"},    {"198.18.0.0/15", "benchmarking"}, {"198.51.100.0/24", "documentation"},
      {"203.0.113.0/24", "documentation"}, {"224.0.0.0/4", "multicast"},   {"255.255.255.255/32", "broadcast"},
      {"240.0.0.0/4", "reserved"},
      {"::/128", "unspecified"},         {"::1/128", "loopback"},          {"::/96", "reserved"},
      {"::ffff:0:0:0/96", "reserved"},   {"64:ff9b:1::/48", "private"},    {"100::/64", "reserved"},
      {"2001:db8::/32", "documentation"}, {"2001::/23", "reserved"},       {"3fff::/20", "documentation"},
      {"5f00::/16", "reserved"},         {"fc00::/7", "private"},          {"fec0::/10", "private"},
      {"fe80::/10", "link-local"},       {"ff00::/8", "multicast"},
  };
  for (const Class& c : kClasses) {
    if (InRange(a, c.cidr)) return c.name;
  }
  return nullptr;
}

// The IPv4 address a NAT64 (64:ff9b::/96) or 6to4 (2002::/16) address
// carries; any other address as it is.
Addr Carried(const Addr& a) {
  if (a.family != AF_INET6) return a;
  Addr v4;
  v4.family = AF_INET;
  if (InRange(a, "64:ff9b::/96")) {
    // The last four bytes hold the address: 64:ff9b::7f00:1 gives 127.0.0.1.
    std::memcpy(v4.b.data(), a.b.data() + 12, 4);
    return v4;
  }
  if (InRange(a, "2002::/16")) {
    // Here it follows the two prefix bytes: 2002:7f00:1:: gives 127.0.0.1.
    std::memcpy(v4.b.data(), a.b.data() + 2, 4);
    return v4;
  }
  return a;
}

// Applied to the configured names and to the judged host alike, so that "Models.Internal." and
// "models.internal" meet.
std::string HostKey(std::string_view host) {
  std::string h = text::ToLower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// Expects the output of HostKey; upper-case letters are rejected.
bool ValidHostName(std::string_view h) {
  if (h.empty()) return false;
  for (char ch : h) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// A CIDR text as a range; false when it is none.
bool ParseRange(std::string_view text, Range& r) {
  std::string e(text::TrimSpace(text));
  size_t slash = e.find('/');
  if (!Parse(e.substr(0, slash), r.base)) return false;
  bool v6_text = e.substr(0, slash).find(':') != std::string::npos;
  // The limit follows the spelling, not the parsed family, because Parse has already turned a
  // mapped IPv6 address into IPv4.
  int max = v6_text ? 128 : 32;
  // Without a prefix length the range is the single address.
  r.bits = r.base.family == AF_INET ? 32 : 128;
  if (slash != std::string::npos) {
    std::string bits = e.substr(slash + 1);
    // At most three digits, so the conversion cannot overflow.
    bool digits = !bits.empty() && bits.size() <= 3 && bits.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(bits) > max) return false;
    r.bits = std::stoi(bits);
    // A mapped IPv6 range counts in IPv4 bits.
    if (r.base.family == AF_INET && v6_text) r.bits = std::max(0, r.bits - 96);
  }
  return true;
}

}  // namespace

struct OutboundRanges::Impl {
  std::vector<Range> ranges;
};

Result<std::shared_ptr<const OutboundRanges>> OutboundRanges::Parse(const std::vector<std::string>& cidrs) {
  auto impl = std::make_shared<Impl>();
  for (const std::string& c : cidrs) {
    Range r;
    // An empty text is an error here, whereas SetOutboundAllow skips it.
    if (!ParseRange(c, r)) return Fail(NewError("outbound ranges: invalid range " + c));
    impl->ranges.push_back(r);
  }
  return std::make_shared<const OutboundRanges>(std::move(impl));
}

Status SetOutboundAllow(const std::vector<std::string>& entries) {
  auto next = std::make_shared<Allow>();
  for (const std::string& raw : entries) {
    std::string e(text::TrimSpace(raw));
    if (e.empty()) continue;
    size_t slash = e.find('/');
    Range r;
    if (Addr probe; Parse(e.substr(0, slash), probe)) {
      if (!ParseRange(e, r)) return Fail(NewError("http.outbound_allow: invalid range " + e));
      next->ranges.push_back(r);
      continue;
    }
    std::string host = HostKey(e);
    if (slash != std::string::npos || !ValidHostName(host)) {
      return Fail(NewError("http.outbound_allow: invalid entry " + e));
    }
    next->hosts.push_back(std::move(host));
  }
  // The new list is complete at this point, so the lock is held for the swap only.
  std::lock_guard lock(allow_mu);
  allow_list = std::move(next);
  return {};
}

std::string JudgeOutbound(std::string_view host, const sockaddr* sa, const OutboundRanges* also) {
  Addr dialled;
  // A null pointer or another address family is refused outright, before the exceptions are looked
  // at.
  if (!FromSockaddr(sa, dialled)) return "outbound address refused: not an IP address";
  // Both forms are kept: the carried address decides the class, the dialled one appears in the
  // message.
  const Addr a = Carried(dialled);
  const char* why = RefusedClass(a);
  if (!why && also) {
    for (const Range& r : also->impl().ranges) {
      if (InRange(a, r.base, r.bits)) {
        why = "reserved";
        break;
      }
    }
  }
  if (!why) return "";
  auto allow = CurrentAllow();
  std::string key = HostKey(host);
  // A host name opens whichever address it was resolved to, whatever the class.
  for (const std::string& h : allow->hosts) {
    if (h == key) return "";
  }
  for (const Range& r : allow->ranges) {
    if (InRange(a, r.base, r.bits) || InRange(dialled, r.base, r.bits)) return "";
  }
  std::array<char, INET6_ADDRSTRLEN> buf{};
  inet_ntop(dialled.family, dialled.b.data(), buf.data(), buf.size());
  return std::string("outbound address refused: ") + buf.data() + " is " + why;
}

}  // namespace vantri::http
