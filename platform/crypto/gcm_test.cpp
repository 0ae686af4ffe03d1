/*
 * Tests the GCM code against three independent sources: a published SM4 example, OpenSSL's own
 * AES-128-GCM, and a slow reference built here from OpenSSL's SM4 modes and a bit-by-bit hash. The
 * AES comparison works because GCM takes any 128-bit block cipher, so the shared code can be
 * checked where OpenSSL has the whole mode. The reference is itself checked against the published
 * example before the length sweep relies on its method. The remaining tests cover refusals:
 * altered or short input, other nonce sizes and unsuitable ciphers or keys.
 */
#include "platform/crypto/gcm.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vantri::crypto {
namespace {

// Bad text records a test failure and gives empty bytes, so the calling test runs on instead of
// dereferencing an error.
Bytes FromHex(std::string_view h) {
  auto b = DecodeHex(h);
  EXPECT_TRUE(b) << h;
  return b ? *b : Bytes{};
}

// Since 31 * 256 is a multiple of 256, the first two terms alone would repeat every 256 bytes. The
// i >> 8 term shifts each later run by one, so byte 256 is seed + 1 and swapped or repeated blocks
// show up in long inputs.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

GCM NewGCM(const EVP_CIPHER* ecb, const Bytes& key) {
  auto blk = BlockCipher::New(ecb, key);
  EXPECT_TRUE(blk) << ErrorText(blk ? nullptr : blk.error());
  auto gcm = GCM::New(std::move(*blk));
  EXPECT_TRUE(gcm);
  return std::move(*gcm);
}

// OpenSSL's own AES-128-GCM: ciphertext | tag.
Bytes OpenSSLAESGCM(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& pt) {
  ossl::CipherCtx c(EVP_CIPHER_CTX_new());
  Bytes out(pt.size() + 16);
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()), 1);
  // A null output pointer tells OpenSSL that the bytes are additional data: authenticated, not
  // encrypted. They must go in before the plaintext.
  if (!aad.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  }
  if (!pt.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(c.get(), out.data(), &len, pt.data(), static_cast<int>(pt.size())), 1);
  }
  // The final call writes no bytes in GCM mode, but the tag can be read only after it.
  EXPECT_EQ(EVP_EncryptFinal_ex(c.get(), out.data() + pt.size(), &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + pt.size()), 1);
  return out;
}

// GHASH bit by bit as NIST SP 800-38D writes it.
using Block = std::array<std::uint8_t, 16>;
// Bit 0 of the field element is the top bit of byte 0. The loop keeps v at h * x^i and adds it
// into z for each set bit of x, with no table, so it shares no shortcut with the code under test.
Block RefMul(const Block& x, const Block& h) {
  Block z{}, v = h;
  for (int i = 0; i < 128; ++i) {
    if (x[i / 8] >> (7 - i % 8) & 1)
      for (int k = 0; k < 16; ++k) z[k] ^= v[k];
    // The lowest bit is saved before the shift destroys it; it decides whether 0xe1 is folded into
    // the top byte.
    bool lsb = v[15] & 1;
    // Runs from the last byte down because each byte needs the still unshifted byte before it.
    for (int k = 15; k > 0; --k) v[k] = static_cast<std::uint8_t>(v[k] >> 1 | v[k - 1] << 7);
    v[0] >>= 1;
    if (lsb) v[0] ^= 0xe1;
  }
  return z;
}

Block RefGHash(const Block& h, const Bytes& aad, const Bytes& ct) {
  Block y{};
  // Each call starts on a new block. Only bytes that exist are XORed in, which amounts to padding
  // the last block with zeros.
  auto fold = [&](const Bytes& d) {
    for (std::size_t off = 0; off < d.size(); off += 16) {
      for (std::size_t k = 0; k < 16 && off + k < d.size(); ++k) y[k] ^= d[off + k];
      y = RefMul(y, h);
    }
  };
  fold(aad);
  fold(ct);
  Bytes lens(16);
  // Writes both bit lengths big-endian, eight bytes each: 20 bytes of additional data are 160
  // bits, so lens[7] becomes 0xa0.
  for (int k = 0; k < 8; ++k) {
    lens[7 - k] = static_cast<std::uint8_t>((aad.size() * 8) >> (8 * k));
    lens[15 - k] = static_cast<std::uint8_t>((ct.size() * 8) >> (8 * k));
  }
  fold(lens);
  return y;
}

// SM4-GCM from OpenSSL's SM4-ECB and SM4-CTR and the bitwise GHASH.
Bytes RefSM4GCM(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& pt) {
  // Runs one whole encryption under the key. With padding off, the output is as long as the input,
  // and the resize drops the 16 spare bytes.
  auto run = [&](const EVP_CIPHER* cipher, const std::uint8_t* iv, const Bytes& in) {
    ossl::CipherCtx c(EVP_CIPHER_CTX_new());
    Bytes out(in.size() + 16);
    int len = 0, tail = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(c.get(), cipher, nullptr, key.data(), iv), 1);
    EVP_CIPHER_CTX_set_padding(c.get(), 0);
    EXPECT_EQ(EVP_EncryptUpdate(c.get(), out.data(), &len, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c.get(), out.data() + len, &tail), 1);
    out.resize(len + tail);
    return out;
  };
  Bytes h_bytes = run(EVP_sm4_ecb(), nullptr, Bytes(16, 0));
  Bytes j0 = nonce;
  // Counter value 1 is encrypted only to mask the tag.
  j0.insert(j0.end(), {0, 0, 0, 1});
  Bytes ek_j0 = run(EVP_sm4_ecb(), nullptr, j0);
  Bytes ctr = nonce;
  // OpenSSL's CTR mode uses the given block as its first counter, so the data must start at 2 here
  // rather than at 1.
  ctr.insert(ctr.end(), {0, 0, 0, 2});
  Bytes out = run(EVP_sm4_ctr(), ctr.data(), pt);
  Block h;
  std::memcpy(h.data(), h_bytes.data(), 16);
  Block tag = RefGHash(h, aad, out);
  for (int k = 0; k < 16; ++k) out.push_back(tag[k] ^ ek_j0[k]);
  return out;
}

// The SM4-GCM example of RFC 8998, appendix A.1.
struct Vector {
  Bytes key = FromHex("0123456789ABCDEFFEDCBA9876543210");
  Bytes nonce = FromHex("00001234567800000000ABCD");
  Bytes pt = FromHex(
      "AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBCCCCCCCCCCCCCCCCDDDDDDDDDDDDDDDD"
      "EEEEEEEEEEEEEEEEFFFFFFFFFFFFFFFFEEEEEEEEEEEEEEEEAAAAAAAAAAAAAAAA");
  Bytes aad = FromHex("FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2");
  // The 64 bytes of ciphertext are followed by the 16-byte tag, 80 bytes in all.
  Bytes sealed = FromHex(
      "17F399F08C67D5EE19D0DC9969C4BB7D5FD46FD3756489069157B282BB200735"
      "D82710CA5C22F0CCFA7CBF93D496AC15A56834CBCF98C397B4024A2691233B8D"
      "83DE3541E4C2B58177E065A9BF7B62EC");
};

TEST(GCM, SM4PublishedVector) {
  Vector v;
  GCM gcm = NewGCM(EVP_sm4_ecb(), v.key);
  auto sealed = gcm.Seal(v.nonce, v.aad, v.pt);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(EncodeHex(*sealed), EncodeHex(v.sealed));
  // The bitwise reference agrees with the published figures.
  EXPECT_EQ(EncodeHex(RefSM4GCM(v.key, v.nonce, v.aad, v.pt)), EncodeHex(v.sealed));
  auto plain = gcm.Open(v.nonce, v.aad, v.sealed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, v.pt);
  // Additional data is not part of the sealed bytes, yet one byte less of it must make the tag
  // fail.
  auto wrong_aad = gcm.Open(v.nonce, Bytes(v.aad.begin(), v.aad.end() - 1), v.sealed);
  ASSERT_FALSE(wrong_aad);
  EXPECT_TRUE(Is(wrong_aad.error(), ErrMessageAuthentication));
}

// Lengths around the block size and the cipher's batch of 64 blocks.
constexpr std::size_t kLengths[] = {0, 1, 15, 16, 17, 31, 33, 64, 100, 1023, 1024, 1025, 2049, 5000};
// No additional data, a partial block, exactly one block, and one block plus a partial one.
constexpr std::size_t kAadLengths[] = {0, 5, 16, 20};

TEST(GCM, OverAESMatchesOpenSSLAESGCM) {
  Bytes key = Pattern(16, 9), nonce = Pattern(12, 77);
  GCM gcm = NewGCM(EVP_aes_128_ecb(), key);
  for (std::size_t n : kLengths) {
    for (std::size_t a : kAadLengths) {
      Bytes pt = Pattern(n, static_cast<std::uint8_t>(n)), aad = Pattern(a, 200);
      auto sealed = gcm.Seal(nonce, aad, pt);
      ASSERT_TRUE(sealed);
      ASSERT_EQ(*sealed, OpenSSLAESGCM(key, nonce, aad, pt)) << "len " << n << " aad " << a;
      auto plain = gcm.Open(nonce, aad, *sealed);
      ASSERT_TRUE(plain);
      EXPECT_EQ(*plain, pt);
    }
  }
}

TEST(GCM, OverSM4MatchesReference) {
  Bytes key = Pattern(16, 1), nonce = Pattern(12, 2);
  GCM gcm = NewGCM(EVP_sm4_ecb(), key);
  for (std::size_t n : kLengths) {
    // The remainder varies the additional data from 0 to 20 bytes along with the length: 1024
    // gives 16, a full block, and 5000 gives 2.
    Bytes pt = Pattern(n, 3), aad = Pattern(n % 21, 4);
    auto sealed = gcm.Seal(nonce, aad, pt);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, RefSM4GCM(key, nonce, aad, pt)) << "len " << n;
  }
}

TEST(GCM, OpenRefusesChangedOrShortInput) {
  Vector v;
  GCM gcm = NewGCM(EVP_sm4_ecb(), v.key);
  // Flips one bit in each byte in turn, so both the ciphertext and the tag are covered.
  for (std::size_t i = 0; i < v.sealed.size(); ++i) {
    Bytes changed = v.sealed;
    changed[i] ^= 0x01;
    auto r = gcm.Open(v.nonce, v.aad, changed);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(Is(r.error(), ErrMessageAuthentication));
  }
  Bytes other_nonce = v.nonce;
  other_nonce[0] ^= 0x80;
  EXPECT_FALSE(gcm.Open(other_nonce, v.aad, v.sealed));
  // Both sizes are shorter than a tag and must give the same error as a wrong tag.
  for (std::size_t n : {0, 15}) {
    auto r = gcm.Open(v.nonce, {}, Bytes(n, 0));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrMessageAuthentication));
  }
  // A 16-byte input is the tag of an empty plaintext.
  auto empty = gcm.Seal(v.nonce, {}, Bytes{});
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 16u);
  auto opened = gcm.Open(v.nonce, {}, *empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(GCM, RefusesOtherNonceSizesAndCiphers) {
  Vector v;
  GCM gcm = NewGCM(EVP_sm4_ecb(), v.key);
  // 11 and 13 sit on either side of the one accepted size, 12. Seal and Open both have to refuse.
  for (std::size_t n : {0, 8, 11, 13, 16}) {
    auto r = gcm.Seal(Bytes(n, 1), {}, v.pt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error()->Error(), "incorrect nonce length given to GCM");
    EXPECT_FALSE(gcm.Open(Bytes(n, 1), {}, v.sealed));
  }
  // Each of these three calls fails a different condition in New: the mode, the key size and the
  // null cipher.
  EXPECT_FALSE(BlockCipher::New(EVP_sm4_cbc(), v.key));
  EXPECT_FALSE(BlockCipher::New(EVP_sm4_ecb(), Bytes(15, 0)));
  EXPECT_FALSE(BlockCipher::New(nullptr, v.key));
}

}  // namespace
}  // namespace vantri::crypto
