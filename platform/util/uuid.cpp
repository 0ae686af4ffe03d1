/*
 * Makes random and name-based UUIDs and converts them to and from text. Random ids are cut from a
 * per-thread pool of secure bytes, with libuuid as the fallback when a draw fails; name-based ids
 * are the start of a digest over name space and name. Both paths then overwrite the version and
 * variant bits, so these must be set after the bytes are filled in.
 */
#include "platform/util/uuid.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/text/text.h"

namespace vantri::util {

namespace {

// Sets the high four bits of byte 6 to 4 and the top two bits of byte 8 to binary 10, leaving the
// other 122 bits as they were. For example 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes
// 0xbf.
void MarkVersion4(UUID& id) {
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
}

}  // namespace

namespace {

// Random bytes for the next few ids of a thread: a draw from the secure
// source has a fixed cost well above 16 bytes'. A forked child starts a
// draw of its own (generation), so it never hands out its parent's ids.
constexpr size_t kPooledIds = 16;
// Raised in the child after each fork, by the handler FromPool registers.
std::atomic<std::uint64_t> fork_generation{0};

struct IdPool {
  std::uint64_t generation = 0;
  // Starting at the end marks the pool as used up, so the first id of a thread causes a draw.
  size_t next = kPooledIds;
  std::array<std::uint8_t, kPooledIds * sizeof(UUID)> bytes{};
  ~IdPool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Copies the next 16 bytes of the thread's pool into id, drawing 256 new ones when the pool is
// used up or was filled before a fork. Returns false, with id untouched, when the draw fails.
bool FromPool(UUID& id) {
  static std::once_flag registered;
  // Registered before the first draw, so a fork after that draw is always noticed in the child.
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { ++fork_generation; }); });
  thread_local IdPool pool;
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (pool.next == kPooledIds || pool.generation != generation) {
    if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1) return false;
    // Set only after a successful draw; a failed one leaves the pool marked as stale or used up,
    // and the next call tries again.
    pool.generation = generation;
    pool.next = 0;
  }
  std::uint8_t* at = pool.bytes.data() + pool.next * sizeof(UUID);
  std::memcpy(id.data(), at, id.size());
  // Wipes the bytes handed out, so the pool keeps no copy of an id already in use.
  OPENSSL_cleanse(at, id.size());
  ++pool.next;
  return true;
}

}  // namespace

UUID NewUUIDv4() {
  UUID id{};
  if (!FromPool(id)) {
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
  for (size_t i = 0; i < n; ++i) out.push_back(NewUUID());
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
  // The version goes into the high four bits: 3 gives 0x30, 5 gives 0x50.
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
    // Dashes go before bytes 4, 6, 8 and 10, which makes 32 digits and 4 dashes, 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 0x0f];
  }
  return out;
}

Result<UUID> ParseUUID(std::string_view s) {
  auto bad = [&] { return Fail(NewError("invalid UUID " + text::Quote(s))); };
  // With the length fixed here, the reads of s[pos] and s[pos + 1] below stay inside the text: 16
  // pairs and 4 dashes use up exactly 36 characters.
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
    // After four bytes pos is 8, where a dash must stand; the next ones are due at 13, 18 and 23.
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
