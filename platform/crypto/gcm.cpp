/*
 * Builds authenticated encryption from a plain block cipher: a counter-mode key stream hides the
 * data and a keyed hash over GF(2^128) authenticates it. GCM::New encrypts a zero block to get the
 * hash key and expands it into a table that later calls only read. Seal encrypts first and then
 * computes the tag over the ciphertext; Open computes the tag first and decrypts only on a match.
 * Both start from the block J0 makes of the nonce, which masks the tag, while the data uses the
 * counters after it.
 */
#include "platform/crypto/gcm.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace vantri::crypto {

namespace {

using Block = std::array<std::uint8_t, 16>;

// Counter blocks encrypted per call of the block cipher.
constexpr std::size_t kBatchBlocks = 64;
// At most 2^32 - 2 blocks of plaintext under one nonce.
constexpr std::uint64_t kMaxPlaintext = ((std::uint64_t{1} << 32) - 2) * 16;

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void Store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// Reduction of the four bits shifted out of the low end, by x^128 = x^7 + x^2 + x + 1.
constexpr std::uint64_t kLast4[16] = {0x0000, 0x1c20, 0x3840, 0x2460, 0x7080, 0x6ca0, 0x48c0, 0x54e0,
                                      0xe100, 0xfd20, 0xd940, 0xc560, 0x9180, 0x8da0, 0xa9c0, 0xb5e0};

// The field's bit order is reversed: the top bit of a 4-bit index stands for x^0 and the lowest
// for x^3. Halving the index therefore multiplies by x, which gives entries 4, 2 and 1 from entry
// 8. Entry 0 keeps the zero it was initialised with.
GCM::Table MakeTable(const Block& h) {
  GCM::Table t;
  std::uint64_t vh = Load64(h.data()), vl = Load64(h.data() + 8);
  // Index 8 (bit pattern 1000) is the field's 1, so it holds H itself.
  t.hi[8] = vh;
  t.lo[8] = vl;
  for (int i = 4; i > 0; i >>= 1) {
    // The bit about to be shifted out is the x^127 term. Multiplied by x it becomes x^128, which
    // folds back in as 0xe1 in the top byte.
    std::uint64_t carry = (vl & 1) * 0xe100000000000000ULL;
    vl = (vh << 63) | (vl >> 1);
    vh = (vh >> 1) ^ carry;
    t.hi[i] = vh;
    t.lo[i] = vl;
  }
  // Addition in the field is XOR, so the other entries are sums of those already filled: entry 6
  // is entry 4 ^ entry 2.
  for (int i = 2; i <= 8; i *= 2) {
    for (int j = 1; j < i; ++j) {
      t.hi[i + j] = t.hi[i] ^ t.hi[j];
      t.lo[i + j] = t.lo[i] ^ t.lo[j];
    }
  }
  return t;
}

// x = x * H in GF(2^128).
void MulH(const GCM::Table& t, Block& x) {
  // Works from the last 4 bits of x to the first, multiplying the sum by x^4 before each new table
  // entry is added. The lowest 4 bits of byte 15 are loaded here without a shift, which is why the
  // loop skips its first half for i == 15.
  std::uint8_t lo = x[15] & 0xf;
  std::uint64_t zh = t.hi[lo], zl = t.lo[lo];
  for (int i = 15; i >= 0; --i) {
    lo = x[i] & 0xf;
    std::uint8_t hi = x[i] >> 4;
    if (i != 15) {
      std::uint8_t rem = zl & 0xf;
      zl = (zh << 60) | (zl >> 4);
      // The shift by 48 puts the 16-bit remainder at the top of zh. A remainder of 8 gives 0xe100,
      // the same fold as the single-bit carry in MakeTable.
      zh = (zh >> 4) ^ (kLast4[rem] << 48);
      zh ^= t.hi[lo];
      zl ^= t.lo[lo];
    }
    std::uint8_t rem = zl & 0xf;
    zl = (zh << 60) | (zl >> 4);
    zh = (zh >> 4) ^ (kLast4[rem] << 48);
    zh ^= t.hi[hi];
    zl ^= t.lo[hi];
  }
  Store64(x.data(), zh);
  Store64(x.data() + 8, zl);
}

// Folds data into y, the last partial block padded with zeros.
void GHashUpdate(const GCM::Table& t, Block& y, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    std::size_t n = std::min<std::size_t>(16, data.size());
    for (std::size_t i = 0; i < n; ++i) y[i] ^= data[i];
    MulH(t, y);
    data = data.subspan(n);
  }
}

// Counts in the last four bytes only, big-endian: 00 00 00 ff becomes 00 00 01 00. A carry out of
// byte 12 is dropped, so the nonce in front never changes.
void Inc32(Block& ctr) {
  for (int i = 15; i >= 12; --i)
    if (++ctr[i] != 0) break;
}

}  // namespace

Result<BlockCipher> BlockCipher::New(const EVP_CIPHER* ecb, std::span<const std::uint8_t> key) {
  if (ecb == nullptr || EVP_CIPHER_get_block_size(ecb) != static_cast<int>(kBlockSize) ||
      EVP_CIPHER_get_mode(ecb) != EVP_CIPH_ECB_MODE)
    return Fail(NewError("cipher is not a 128-bit block cipher in ECB mode"));
  // OpenSSL takes the key as a bare pointer and reads as many bytes as the cipher needs, so the
  // size must match before the call.
  if (EVP_CIPHER_get_key_length(ecb) != static_cast<int>(key.size()))
    return Fail(NewError("invalid key size " + std::to_string(key.size())));
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(ossl::LastError("cannot allocate cipher context"));
  if (EVP_EncryptInit_ex(ctx.get(), ecb, nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return Fail(ossl::LastError("cannot set up the block cipher"));
  return BlockCipher(std::move(ctx));
}

// ECB keeps no chaining between blocks, so one context serves any number of calls. With padding
// off and whole blocks given, the update call writes all n bytes and no final call is needed.
// Callers here also pass the same buffer as in and out.
Status BlockCipher::Encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  int len = 0;
  if (n % kBlockSize != 0 || EVP_EncryptUpdate(ctx_.get(), out, &len, in, static_cast<int>(n)) != 1 ||
      static_cast<std::size_t>(len) != n)
    return Fail(ossl::LastError("block encryption failed"));
  return {};
}

Result<GCM> GCM::New(BlockCipher cipher) {
  Block h{};
  VT_CHECK(cipher.Encrypt(h.data(), h.data(), h.size()));
  Table table = MakeTable(h);
  OPENSSL_cleanse(h.data(), h.size());
  return GCM(std::move(cipher), table);
}

// Encrypts and decrypts alike, since both XOR the same key stream. The counter is raised before
// its first use, which keeps j0 itself for the tag. An input of 1025 bytes takes two rounds: 64
// blocks, then one block of which a single byte is used.
Status GCM::Counter(const Block& j0, std::span<const std::uint8_t> in, std::uint8_t* out) {
  Block ctr = j0;
  std::array<std::uint8_t, kBatchBlocks * 16> stream;
  std::size_t done = 0;
  while (done < in.size()) {
    std::size_t n = std::min(stream.size(), in.size() - done);
    std::size_t blocks = (n + 15) / 16;
    for (std::size_t b = 0; b < blocks; ++b) {
      Inc32(ctr);
      std::memcpy(stream.data() + 16 * b, ctr.data(), 16);
    }
    VT_CHECK(cipher_.Encrypt(stream.data(), stream.data(), blocks * 16));
    for (std::size_t i = 0; i < n; ++i) out[done + i] = in[done + i] ^ stream[i];
    done += n;
  }
  OPENSSL_cleanse(stream.data(), stream.size());
  return {};
}

// The additional data and the ciphertext are padded separately, so each starts on a block
// boundary. The closing block holds both lengths in bits, 160 for 20 bytes, and so tells real
// trailing zeros from padding.
Result<Block> GCM::Tag(const Block& j0, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext) {
  Block y{};
  GHashUpdate(table_, y, aad);
  GHashUpdate(table_, y, ciphertext);
  Block lengths;
  Store64(lengths.data(), static_cast<std::uint64_t>(aad.size()) * 8);
  Store64(lengths.data() + 8, static_cast<std::uint64_t>(ciphertext.size()) * 8);
  GHashUpdate(table_, y, lengths);
  Block ek;
  VT_CHECK(cipher_.Encrypt(j0.data(), ek.data(), ek.size()));
  for (std::size_t i = 0; i < y.size(); ++i) y[i] ^= ek[i];
  return y;
}

namespace {

Result<Block> J0(std::span<const std::uint8_t> nonce) {
  if (nonce.size() != GCM::kNonceSize) return Fail(NewError("incorrect nonce length given to GCM"));
  Block j0{};
  std::memcpy(j0.data(), nonce.data(), nonce.size());
  // The nonce is followed by a 32-bit big-endian counter of 1; the data therefore starts at
  // counter 2.
  j0[15] = 1;
  return j0;
}

}  // namespace

Result<Bytes> GCM::Seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                        std::span<const std::uint8_t> plaintext) {
  VT_TRY(Block j0, J0(nonce));
  if (plaintext.size() > kMaxPlaintext) return Fail(NewError("message too large for GCM"));
  Bytes out(plaintext.size() + kTagSize);
  VT_CHECK(Counter(j0, plaintext, out.data()));
  VT_TRY(Block tag, Tag(j0, aad, std::span(out.data(), plaintext.size())));
  std::memcpy(out.data() + plaintext.size(), tag.data(), tag.size());
  return out;
}

Result<Bytes> GCM::Open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                        std::span<const std::uint8_t> sealed) {
  VT_TRY(Block j0, J0(nonce));
  // The lower bound is tested first because the unsigned subtraction would wrap for an input
  // shorter than a tag.
  if (sealed.size() < kTagSize || sealed.size() - kTagSize > kMaxPlaintext) return Fail(ErrMessageAuthentication);
  auto ciphertext = sealed.first(sealed.size() - kTagSize);
  VT_TRY(Block tag, Tag(j0, aad, ciphertext));
  // CRYPTO_memcmp takes the same time wherever the tags differ, unlike memcmp.
  if (CRYPTO_memcmp(tag.data(), sealed.data() + ciphertext.size(), kTagSize) != 0) return Fail(ErrMessageAuthentication);
  Bytes plain(ciphertext.size());
  VT_CHECK(Counter(j0, ciphertext, plain.data()));
  return plain;
}

}  // namespace vantri::crypto
