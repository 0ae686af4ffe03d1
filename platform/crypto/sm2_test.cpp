/*
 * Tests SM2 keys, signatures and shared points, first against themselves and then against the
 * openssl command. The key tests fix the accepted range and formats along with the exact error
 * texts. The signature tests rebuild a real signature from its DER pieces and spoil one piece at a
 * time. The interop tests exchange files with the command in both directions, so an error made
 * alike in signing and verifying would still show.
 */
#include "platform/crypto/sm2.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/crypto/openssl_cli_test_util.h"
#include "platform/text/text.h"

namespace vantri::crypto {
namespace {

// The order n of the base point G, and G itself.
constexpr std::string_view kOrderHex = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123";
// The smallest scalar refused at the upper end; kOrderMinus2Hex is the largest one accepted.
constexpr std::string_view kOrderMinus1Hex = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54122";
constexpr std::string_view kOrderMinus2Hex = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54121";
constexpr std::string_view kGeneratorHex =
    "0432c4ae2c1f1981195f9904466a39c9948fe30bbff2660be1715a4589334c74c7"
    "bc3736a2f4f6779c59bdcee36b692153d0a9877cc62a474002df32e52139f0a0";
// The scalar 1 at its full width of 64 digits, since the reader insists on 32 bytes.
const std::string kOne = std::string(63, '0') + "1";

// Uses EXPECT because ASSERT needs a function returning void. On failure the empty pair lets the
// calling test go on and report further.
SM2KeyPair NewPair() {
  auto kp = GenerateSM2KeyPair();
  EXPECT_TRUE(kp) << ErrorText(kp ? nullptr : kp.error());
  return kp ? *kp : SM2KeyPair{};
}

Bytes Sign(const std::string& priv, std::string_view data) {
  auto sig = SM2Sign(priv, data);
  EXPECT_TRUE(sig) << ErrorText(sig ? nullptr : sig.error());
  return sig ? *sig : Bytes{};
}

// The answer of SM2Verify when it must run without an error.
bool Verifies(const std::string& pub, std::string_view data, const Bytes& sig) {
  // Separates an error, which fails the test here, from a plain false, which is left to the caller
  // to judge.
  auto ok = SM2Verify(pub, data, sig);
  EXPECT_TRUE(ok) << ErrorText(ok ? nullptr : ok.error());
  return ok && *ok;
}

// The prefix carries the parity of Y: an odd last byte gives 03, an even one 02. The substring
// skips the two digits of 04 and takes the 64 of X.
std::string Compressed(const std::string& uncompressed_hex) {
  auto b = DecodeHex(uncompressed_hex);
  return std::string((b->back() & 1) ? "03" : "02") + uncompressed_hex.substr(2, 64);
}

std::string ErrorOf(const Error& e) { return e ? e->Error() : "<nil>"; }

TEST(SM2Keys, GeneratedPairReadsBack) {
  SM2KeyPair kp = NewPair();
  EXPECT_EQ(kp.PrivateKeyHex.size(), 64u);
  EXPECT_EQ(kp.PublicKeyHex.size(), 130u);
  EXPECT_EQ(kp.PublicKeyHex.substr(0, 2), "04");
  // Lowering the text changes nothing only if it holds no upper-case digit.
  EXPECT_EQ(text::ToLower(kp.PrivateKeyHex + kp.PublicKeyHex), kp.PrivateKeyHex + kp.PublicKeyHex);
  auto priv = SM2PrivateKeyFromHex(kp.PrivateKeyHex);
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->Public().Hex(), kp.PublicKeyHex);
  EXPECT_NE(NewPair().PrivateKeyHex, kp.PrivateKeyHex);
}

TEST(SM2Keys, ScalarOneGivesTheBasePoint) {
  auto one = SM2PrivateKeyFromHex(kOne);
  ASSERT_TRUE(one);
  // One times the base point is the base point, so the expected public key is known without a
  // second implementation.
  EXPECT_EQ(one->Public().Hex(), kGeneratorHex);
  EXPECT_EQ(EncodeHex(one->Public().Uncompressed()), kGeneratorHex);
  // n - 2 is the largest scalar allowed.
  EXPECT_TRUE(SM2PrivateKeyFromHex(kOrderMinus2Hex));
  EXPECT_TRUE(SM2PrivateKeyFromHex(text::ToUpper(kOrderMinus2Hex)));
}

TEST(SM2Keys, PrivateKeyReaderRefuses) {
  struct Case {
    std::string in, err;
  };
  // Sizes are in hex digits, so 62 and 66 stand for 31 and 33 bytes, one on either side of the
  // right length. The range cases cover zero, n - 1, n and the largest 32-byte value.
  for (const Case& c : {
           Case{std::string(62, 'a'), "parse sm2 private key: invalid private key length 31, want 32 bytes"},
           Case{std::string(66, 'a'), "parse sm2 private key: invalid private key length 33, want 32 bytes"},
           Case{"", "parse sm2 private key: invalid private key length 0, want 32 bytes"},
           Case{std::string(64, '0'), "parse sm2 private key: private key out of range [1, n-2]"},
           Case{std::string(kOrderMinus1Hex), "parse sm2 private key: private key out of range [1, n-2]"},
           Case{std::string(kOrderHex), "parse sm2 private key: private key out of range [1, n-2]"},
           Case{std::string(64, 'f'), "parse sm2 private key: private key out of range [1, n-2]"},
           Case{"zz", "decode sm2 private key hex: invalid hex byte 0x7a at offset 0"},
           Case{"abc", "decode sm2 private key hex: odd length hex string"},
       }) {
    auto k = SM2PrivateKeyFromHex(c.in);
    ASSERT_FALSE(k) << c.in;
    EXPECT_EQ(k.error()->Error(), c.err);
    // Signing returns the reader's error unchanged.
    auto sig = SM2Sign(c.in, "data");
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error()->Error(), c.err);
  }
}

TEST(SM2Keys, PublicKeyReaderRefuses) {
  std::string g(kGeneratorHex);
  // Changes the last byte of Y. G ends in a0, so that becomes 01; a given X has only Y and its
  // negative on the curve, and this value is neither.
  std::string off_curve = g.substr(0, 128) + (g[129] == '0' ? "01" : "00");
  struct Case {
    std::string in, err;
  };
  // A message names the length only when it is neither 33 nor 65 bytes. The prefix 04 before X
  // alone makes 33 bytes, the compressed size, so there the format byte is reported.
  for (const Case& c : {
           Case{"00", "parse sm2 public key: invalid public key length 1"},
           Case{"", "parse sm2 public key: invalid public key length 0"},
           Case{g.substr(2), "parse sm2 public key: invalid public key length 64"},
           Case{"05" + g.substr(2), "parse sm2 public key: invalid point format byte 0x05"},
           Case{"04" + g.substr(2, 64), "parse sm2 public key: invalid point format byte 0x04"},
           Case{"02" + g.substr(2), "parse sm2 public key: invalid point format byte 0x02"},
           Case{off_curve, "parse sm2 public key: point is not on the curve"},
           Case{"zz", "decode sm2 public key hex: invalid hex byte 0x7a at offset 0"},
           Case{g.substr(1), "decode sm2 public key hex: odd length hex string"},
       }) {
    auto k = SM2PublicKeyFromHex(c.in);
    ASSERT_FALSE(k) << c.in;
    EXPECT_EQ(k.error()->Error(), c.err);
    // Verification reports the reader's error unchanged.
    auto ok = SM2Verify(c.in, "data", Bytes{0x30, 0x00});
    // The signature 30 00 would by itself give false, so an error here shows that the key is read
    // first.
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error()->Error(), c.err);
  }
}

TEST(SM2Keys, CompressedFormReadsAsTheSamePoint) {
  SM2KeyPair kp = NewPair();
  std::string comp = Compressed(kp.PublicKeyHex);
  ASSERT_EQ(comp.size(), 66u);
  // Compressed or not, upper case or lower, each input must come back as the same uncompressed
  // lower-case text.
  for (const std::string& in : {comp, text::ToUpper(comp), text::ToUpper(kp.PublicKeyHex)}) {
    auto pub = SM2PublicKeyFromHex(in);
    ASSERT_TRUE(pub) << ErrorOf(pub ? nullptr : pub.error());
    EXPECT_EQ(pub->Hex(), kp.PublicKeyHex);
  }
  Bytes sig = Sign(kp.PrivateKeyHex, "payload");
  EXPECT_TRUE(Verifies(comp, "payload", sig));
  EXPECT_TRUE(Verifies(kp.PublicKeyHex, "payload", sig));
  // The other compressed prefix is the negated point: it does not verify.
  std::string negated = (comp[1] == '2' ? "03" : "02") + comp.substr(2);
  EXPECT_FALSE(Verifies(negated, "payload", sig));
}

TEST(SM2Signature, FreshSignaturesVerifyOnlyOverTheirData) {
  SM2KeyPair kp = NewPair();
  const std::string data = "<Document>pacs.008</Document>";
  Bytes a = Sign(kp.PrivateKeyHex, data), b = Sign(kp.PrivateKeyHex, data);
  // Signing draws a fresh random value, so equal data still gives different signatures.
  EXPECT_NE(a, b);
  EXPECT_TRUE(Verifies(kp.PublicKeyHex, data, a));
  EXPECT_TRUE(Verifies(kp.PublicKeyHex, data, b));
  // Flips the lowest bit of one byte at a time. The text has 29 bytes, so the step of 7 touches 0,
  // 7, 14, 21 and 28, first and last included.
  for (std::size_t i = 0; i < data.size(); i += 7) {
    std::string changed = data;
    changed[i] ^= 0x01;
    EXPECT_FALSE(Verifies(kp.PublicKeyHex, changed, a)) << i;
  }
  EXPECT_FALSE(Verifies(kp.PublicKeyHex, data + " ", a));
  EXPECT_FALSE(Verifies(NewPair().PublicKeyHex, data, a));
  // Empty data signs and verifies like any other.
  Bytes empty = Sign(kp.PrivateKeyHex, "");
  EXPECT_TRUE(Verifies(kp.PublicKeyHex, "", empty));
  EXPECT_FALSE(Verifies(kp.PublicKeyHex, "x", empty));
}

TEST(SM2Signature, HexForms) {
  SM2KeyPair kp = NewPair();
  auto sig = SM2SignHex(kp.PrivateKeyHex, "abc");
  ASSERT_TRUE(sig);
  EXPECT_EQ(text::ToLower(*sig), *sig);
  // 30 is the tag of the DER SEQUENCE that opens the signature.
  EXPECT_EQ(sig->substr(0, 2), "30");
  auto ok = SM2VerifyHex(kp.PublicKeyHex, "abc", text::ToUpper(*sig));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  ok = SM2VerifyHex(kp.PublicKeyHex, "abd", *sig);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);
  // The signature text is decoded before the key is read.
  auto bad = SM2VerifyHex("zz", "abc", sig->substr(1));
  // Both arguments are bad here. Dropping one digit leaves an odd count, and that error must win
  // over the one for the key.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->Error(), "decode sm2 signature hex: odd length hex string");
  bad = SM2VerifyHex("zz", "abc", *sig);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->Error(), "decode sm2 public key hex: invalid hex byte 0x7a at offset 0");
  auto bad_sign = SM2SignHex("zz", "abc");
  ASSERT_FALSE(bad_sign);
  EXPECT_EQ(bad_sign.error()->Error(), "decode sm2 private key hex: invalid hex byte 0x7a at offset 0");
}

// DER pieces for hand-made signatures.
Bytes Tlv(std::uint8_t tag, const Bytes& content) {
  // Writes a one-byte length, right only for contents below 128 bytes; the pieces built here stay
  // under that.
  Bytes out{tag, static_cast<std::uint8_t>(content.size())};
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// r and s (INTEGER contents) of a signature in short-form DER.
std::pair<Bytes, Bytes> Split(const Bytes& sig) {
  // The layout is 30, length, 02, length of r, r, 02, length of s, s. r therefore starts at index
  // 4 and s at 6 + r_len: with 33 bytes of r, s starts at 39.
  std::size_t r_len = sig[3];
  Bytes r(sig.begin() + 4, sig.begin() + 4 + r_len);
  Bytes s(sig.begin() + 6 + r_len, sig.end());
  EXPECT_EQ(sig[4 + r_len], 0x02);
  EXPECT_EQ(s.size(), sig[5 + r_len]);
  return {r, s};
}

TEST(SM2Signature, OnlyStrictDERVerifies) {
  SM2KeyPair kp = NewPair();
  Bytes sig = Sign(kp.PrivateKeyHex, "strict");
  auto [r, s] = Split(sig);
  Bytes r_int = Tlv(0x02, r), s_int = Tlv(0x02, s);
  // One zero more than needed. If r already starts with a zero to keep it positive, the result has
  // two, which is just as invalid.
  Bytes padded_r = r;
  padded_r.insert(padded_r.begin(), 0x00);
  Bytes body = Cat({r_int, s_int});
  // The lengths here are below 128, so writing them after 81 is legal BER but not the shortest
  // form DER asks for.
  Bytes long_len_seq = Cat({{0x30, 0x81, static_cast<std::uint8_t>(body.size())}, body});
  Bytes long_len_int = Cat({{0x02, 0x81, static_cast<std::uint8_t>(r.size())}, r});
  Bytes indefinite = Cat({{0x30, 0x80}, body, {0x00, 0x00}});
  // Dropping a needed leading zero turns the integer negative.
  Bytes unpadded_r = (r.size() > 1 && r[0] == 0) ? Bytes(r.begin() + 1, r.end()) : Bytes{0x80};

  ASSERT_EQ(Tlv(0x30, body), sig);  // the pieces rebuild the signature itself
  EXPECT_TRUE(Verifies(kp.PublicKeyHex, "strict", Tlv(0x30, body)));
  // If r has no leading zero to drop, the single byte 80, a negative number, takes the place of
  // the negative r.
  struct Case {
    const char* what;
    Bytes sig;
  };
  // Swapped integers and a zero r are well-formed DER and are refused by the signature check
  // itself. The others already fail the strict parse.
  for (const Case& c : {
           Case{"trailing byte", Cat({sig, {0x00}})},
           Case{"second sequence", Cat({sig, sig})},
           Case{"long-form sequence length", long_len_seq},
           Case{"long-form integer length", Tlv(0x30, Cat({long_len_int, s_int}))},
           Case{"indefinite length", indefinite},
           Case{"leading zero on r", Tlv(0x30, Cat({Tlv(0x02, padded_r), s_int}))},
           Case{"negative r", Tlv(0x30, Cat({Tlv(0x02, unpadded_r), s_int}))},
           Case{"third integer", Tlv(0x30, Cat({r_int, s_int, Tlv(0x02, {0x01})}))},
           Case{"one integer", Tlv(0x30, r_int)},
           Case{"swapped r and s", Tlv(0x30, Cat({s_int, r_int}))},
           Case{"octet string for s", Tlv(0x30, Cat({r_int, Tlv(0x04, s)}))},
           Case{"set instead of sequence", Tlv(0x31, body)},
           Case{"sequence length one short", Cat({{0x30, static_cast<std::uint8_t>(body.size() - 1)}, body})},
           Case{"truncated", Bytes(sig.begin(), sig.end() - 1)},
           Case{"zero r", Tlv(0x30, Cat({Tlv(0x02, {0x00}), s_int}))},
           Case{"empty", {}},
           Case{"random bytes", Bytes{0x5b, 0x11, 0x9c, 0x03, 0xfe, 0x42, 0x00, 0x17}},
       }) {
    EXPECT_FALSE(Verifies(kp.PublicKeyHex, "strict", c.sig)) << c.what;
  }
}

TEST(SM2SharedX, BothSidesAgree) {
  SM2KeyPair a = NewPair(), b = NewPair();
  auto a_priv = SM2PrivateKeyFromHex(a.PrivateKeyHex), b_priv = SM2PrivateKeyFromHex(b.PrivateKeyHex);
  // One side's key is read from the compressed form, so the agreement also covers a Y recovered
  // from X.
  auto a_pub = SM2PublicKeyFromHex(a.PublicKeyHex), b_pub = SM2PublicKeyFromHex(Compressed(b.PublicKeyHex));
  ASSERT_TRUE(a_priv && b_priv && a_pub && b_pub);
  auto ab = SM2SharedX(*a_priv, *b_pub), ba = SM2SharedX(*b_priv, *a_pub);
  ASSERT_TRUE(ab && ba);
  // Each side multiplies its own scalar with the other's point; a times (b times G) equals b times
  // (a times G).
  EXPECT_EQ(*ab, *ba);
  // With the scalar 1 the product is the point itself.
  auto one = SM2PrivateKeyFromHex(kOne);
  ASSERT_TRUE(one);
  auto x = SM2SharedX(*one, *b_pub);
  ASSERT_TRUE(x);
  // Digits 2 to 65 of the public key are X, the part that SM2SharedX returns.
  EXPECT_EQ(EncodeHex(*x), b.PublicKeyHex.substr(2, 64));
}

TEST(SM2Signature, ConcurrentUse) {
  SM2KeyPair kp = NewPair();
  // One int per thread: each thread writes only its own element, so the counters need no lock.
  std::vector<int> good(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string data = "msg " + std::to_string(t) + "/" + std::to_string(i);
        auto sig = SM2Sign(kp.PrivateKeyHex, data);
        // A failed signing counts as a false verification, so it shows up as a missing point in
        // good.
        auto ok = sig ? SM2Verify(kp.PublicKeyHex, data, *sig) : Result<bool>(false);
        if (ok && *ok) ++good[t];
      }
    });
  }
  // Joining comes before the comparison, so the counters are complete and no longer written.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, std::vector<int>(8, 10));
}

// A SubjectPublicKeyInfo of an SM2 point, written by hand:
// SEQUENCE { SEQUENCE { id-ecPublicKey, sm2p256v1 }, BIT STRING point }.
Bytes PublicKeyDER(const std::string& pub_hex) {
  // The lengths in the fixed header suit a 65-byte point only, so pub_hex must be the uncompressed
  // form; the closing 034200 announces 66 bytes, the 00 and the point.
  auto der = DecodeHex("3059301306072a8648ce3d020106082a811ccf5501822d034200" + pub_hex);
  return *der;
}

TEST(SM2Interop, OpenSSLCommandVerifiesOurSignatures) {
  VT_REQUIRE_OPENSSL();
  testutil::TempDir dir;
  SM2KeyPair kp = NewPair();
  const std::string data = "bundle v1.2.3 sha:deadbeef";
  std::string pub = dir.Write("pub.der", PublicKeyDER(kp.PublicKeyHex));
  std::string in = dir.Write("data", data);
  std::string sig = dir.Write("sig", Sign(kp.PrivateKeyHex, data));
  // With -rawin the command hashes the data itself, so the whole chain of identity, SM3 and
  // signature is compared and not just the last step.
  auto verify = [&](std::string_view id) {
    return testutil::OpenSSL("pkeyutl -verify -pubin -keyform DER -inkey '" + pub + "' -rawin -digest sm3 -in '" + in +
                             "' -sigfile '" + sig + "' -pkeyopt distid:" + std::string(id));
  };
  auto r = verify(SM2DefaultUserID);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Signature Verified Successfully"), std::string::npos) << r.output;
  // The identity is part of the digest: another one does not verify.
  r = verify("1234567812345679");
  EXPECT_NE(r.status, 0) << r.output;
  // The same files through the command's second interface, which takes the identity as a signature
  // option.
  r = testutil::OpenSSL("dgst -sm3 -verify '" + pub + "' -keyform DER -sigopt distid:1234567812345678 -signature '" +
                        sig + "' '" + in + "'");
  EXPECT_EQ(r.status, 0) << r.output;
}

// The hex digits of an openssl "-text" section ("priv:" or "pub:").
std::string TextSection(const std::string& out, const std::string& name) {
  std::size_t at = out.find("\n" + name + ":\n");
  if (at == std::string::npos) return "";
  std::string hex;
  // Skips the name and three more characters: the line break before it, the colon and the line
  // break after it.
  std::size_t pos = at + name.size() + 3;
  // Lines of the section are indented, so the first line without a leading space ends it. The
  // filter drops the spaces and colons between the digits.
  while (pos < out.size() && out[pos] == ' ') {
    std::size_t end = out.find('\n', pos);
    for (std::size_t i = pos; i < end; ++i)
      if (std::isxdigit(static_cast<unsigned char>(out[i]))) hex += out[i];
    pos = end + 1;
  }
  return hex;
}

TEST(SM2Interop, WeVerifyOpenSSLCommandSignatures) {
  VT_REQUIRE_OPENSSL();
  testutil::TempDir dir;
  // Only a path is needed, as the command writes the key file itself.
  std::string key = dir.Path("key.pem");
  auto r = testutil::OpenSSL("genpkey -algorithm SM2 -out '" + key + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  r = testutil::OpenSSL("pkey -in '" + key + "' -noout -text");
  ASSERT_EQ(r.status, 0) << r.output;
  std::string priv = TextSection(r.output, "priv"), pub = TextSection(r.output, "pub");
  // openssl prints a leading 00 when the top bit is set, and drops leading zero bytes.
  if (priv.size() > 64) priv = priv.substr(priv.size() - 64);
  // Together with the cut above this gives 64 digits: 66 lose their leading 00, and 62 gain two
  // zeros in front.
  priv = std::string(64 - priv.size(), '0') + priv;
  ASSERT_EQ(pub.size(), 130u) << r.output;
  auto ours = SM2PrivateKeyFromHex(priv);
  ASSERT_TRUE(ours) << r.output;
  // Both sides compute the public point from the same scalar, so this compares the key arithmetic
  // before any signature is involved.
  EXPECT_EQ(ours->Public().Hex(), pub);

  const std::string data = "payment 2024-05-01 CNY 100.00";
  std::string in = dir.Write("data", data), sig = dir.Path("sig");
  // Both commands write to the same path, so the file is read back within the loop, before the
  // next one replaces it.
  for (const std::string& cmd : {
           "pkeyutl -sign -inkey '" + key + "' -rawin -digest sm3 -in '" + in + "' -out '" + sig +
               "' -pkeyopt distid:1234567812345678",
           "dgst -sm3 -sign '" + key + "' -sigopt distid:1234567812345678 -out '" + sig + "' '" + in + "'",
       }) {
    r = testutil::OpenSSL(cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
    std::string s = dir.Read("sig");
    Bytes sig_bytes(s.begin(), s.end());
    EXPECT_TRUE(Verifies(pub, data, sig_bytes)) << cmd;
    // The compressed key must verify too, which shows that its recovered Y is the one belonging to
    // the command's key.
    EXPECT_TRUE(Verifies(Compressed(pub), data, sig_bytes)) << cmd;
    EXPECT_FALSE(Verifies(pub, data + ".", sig_bytes)) << cmd;
  }
}

}  // namespace
}  // namespace vantri::crypto
