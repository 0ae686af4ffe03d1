// UUIDs in their 36-character lower-case text form.
//
//   NewUUID()                                   random, version 4
//   FormatUUID(UUIDv3(kNamespaceDNS, "www.example.com"))
//       == "5df41881-3aed-3515-88a7-2f4a814cf09e"   name-based (MD5), version 3
//   FormatUUID(UUIDv5(kNamespaceDNS, "www.example.com"))
//       == "2ed6657d-e927-568b-95e1-2665a8aea6a2"   name-based (SHA-1), version 5
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"

namespace vantri::util {

using UUID = std::array<std::uint8_t, 16>;

// The name spaces of RFC 4122, appendix C.
inline constexpr UUID kNamespaceDNS{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                    0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
inline constexpr UUID kNamespaceURL{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                    0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
inline constexpr UUID kNamespaceOID{0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                    0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
inline constexpr UUID kNamespaceX500{0x6b, 0xa7, 0xb8, 0x14, 0x9d, 0xad, 0x11, 0xd1,
                                     0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// A random version-4 UUID from the system's secure random source (drawn a
// few ids ahead for each thread, since a draw has a fixed cost well above
// 16 bytes').
UUID NewUUIDv4();
// The text of a new random version-4 UUID.
std::string NewUUID();
// The texts of n new random version-4 UUIDs.
std::vector<std::string> NewUUIDs(size_t n);
// The name-based version-3 UUID of `name` in the name space `ns`.
UUID UUIDv3(const UUID& ns, std::string_view name);
// The name-based version-5 UUID (SHA-1) of `name` in the name space `ns`.
UUID UUIDv5(const UUID& ns, std::string_view name);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
std::string FormatUUID(const UUID& id);
// Reads the 36-character form (hex digits in either case).
Result<UUID> ParseUUID(std::string_view text);

}  // namespace vantri::util
