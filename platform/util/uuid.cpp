#include "platform/util/uuid.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>

#include "platform/text/text.h"

namespace vantri::util {

namespace {

void MarkVersion4(UUID& id) {
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
}

}  // namespace

UUID NewUUIDv4() {
  UUID id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    // The kernel source behind libuuid, should OpenSSL's generator fail.
    uuid_t raw;
    uuid_generate_random(raw);
    std::memcpy(id.data(), raw, id.size());
  }
  MarkVersion4(id);
  return id;
}

std::string NewUUID() { return FormatUUID(NewUUIDv4()); }

std::vector<std::string> NewUUIDs(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  // At most 4 KiB a draw.
  constexpr size_t kPerDraw = 256;
  std::vector<std::uint8_t> bytes(std::min(n, kPerDraw) * sizeof(UUID));
  while (out.size() < n) {
    const size_t k = std::min(n - out.size(), kPerDraw);
    if (RAND_bytes(bytes.data(), static_cast<int>(k * sizeof(UUID))) != 1) {
      for (size_t i = 0; i < k; ++i) out.push_back(NewUUID());
      continue;
    }
    for (size_t i = 0; i < k; ++i) {
      UUID id;
      std::memcpy(id.data(), bytes.data() + i * sizeof(UUID), sizeof(UUID));
      MarkVersion4(id);
      out.push_back(FormatUUID(id));
    }
  }
  return out;
}

namespace {

// The name-based UUID of RFC 4122 section 4.3 over the digest `md`.
UUID nameBased(const EVP_MD* md_type, std::uint8_t version, const UUID& ns, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  UUID id{};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md && EVP_DigestInit_ex(md, md_type, nullptr) == 1 &&
            EVP_DigestUpdate(md, ns.data(), ns.size()) == 1 &&
            EVP_DigestUpdate(md, name.data(), name.size()) == 1 && EVP_DigestFinal_ex(md, digest, &len) == 1;
  EVP_MD_CTX_free(md);
  if (ok && len >= id.size()) std::memcpy(id.data(), digest, id.size());
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | (version << 4));
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

}  // namespace

UUID UUIDv3(const UUID& ns, std::string_view name) { return nameBased(EVP_md5(), 3, ns, name); }

UUID UUIDv5(const UUID& ns, std::string_view name) { return nameBased(EVP_sha1(), 5, ns, name); }

std::string FormatUUID(const UUID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 0x0f];
  }
  return out;
}

Result<UUID> ParseUUID(std::string_view s) {
  auto bad = [&] { return Fail(NewError("invalid UUID " + text::Quote(s))); };
  if (s.size() != 36) return bad();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  UUID id{};
  size_t pos = 0;
  for (size_t i = 0; i < id.size(); ++i) {
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      if (s[pos] != '-') return bad();
      ++pos;
    }
    int hi = nibble(s[pos]), lo = nibble(s[pos + 1]);
    if (hi < 0 || lo < 0) return bad();
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return id;
}

}  // namespace vantri::util
