/*
 * Builds SM2 keys from random scalars or hex text and uses OpenSSL to sign, verify and compute
 * shared points. Private keys are made in PrivateFromScalar and public keys in PublicFromPoint;
 * both trust their caller to have checked the range or the curve first. A finished key is a shared
 * pointer to a const Impl, holding an EVP key for signatures next to the raw scalar or point for
 * curve arithmetic. The overloads taking a hex key parse it and hand over to those taking a key
 * object.
 */
#include "platform/crypto/sm2.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <fmt/format.h>

#include "platform/crypto/ossl.h"

namespace vantri::crypto {

// Three views of one point, filled together in PublicFromPoint before the object becomes const:
// pkey serves verification, point the multiplication in SM2SharedX, encoded the text forms.
struct SM2PublicKey::Impl {
  ossl::PKey pkey;
  ossl::Point point;
  std::array<std::uint8_t, 65> encoded{};
};

// The scalar is held twice, inside pkey for signing and as a number for SM2SharedX; pub is
// computed from it, so the halves cannot disagree.
struct SM2PrivateKey::Impl {
  ossl::PKey pkey;
  ossl::BigNum scalar;
  SM2PublicKey pub;
};

// The key constructors and impl_ are private with this struct as their friend, so the free
// functions below build and open keys through it.
struct SM2Access {
  static SM2PublicKey Public(std::shared_ptr<const SM2PublicKey::Impl> impl) { return SM2PublicKey(std::move(impl)); }
  static SM2PrivateKey Private(std::shared_ptr<const SM2PrivateKey::Impl> impl) {
    return SM2PrivateKey(std::move(impl));
  }
  static const SM2PublicKey::Impl& Get(const SM2PublicKey& k) { return *k.impl_; }
  static const SM2PrivateKey::Impl& Get(const SM2PrivateKey& k) { return *k.impl_; }
};

namespace {

constexpr std::size_t kScalarSize = 32;
// SEQUENCE { INTEGER r, INTEGER s } of 256-bit values: at most 2 + 2 * 35.
constexpr std::size_t kMaxSignatureSize = 72;

// The curve, built once and only read afterwards.
const EC_GROUP* Curve() {
  // Initialisation of a local static runs once even with several threads. A null result is kept as
  // well, so CheckCurve would then fail on each later call.
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  return group;
}

// Runs before the key builders use Curve(). Functions that take a finished key skip it, since no
// key can exist without the curve.
Status CheckCurve() {
  if (Curve() == nullptr) return Fail(ossl::LastError("the SM2 curve is not available"));
  return {};
}

struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamsFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// An SM2 EVP key of the encoded public point and, when given, the scalar.
Result<ossl::PKey> MakePKey(const std::array<std::uint8_t, 65>& pub, const BIGNUM* scalar) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to the octets and the number, so pub and scalar must stay alive
  // until OSSL_PARAM_BLD_to_param has copied them.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1 ||
      (scalar != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1))
    return Fail(ossl::LastError("cannot build key parameters"));
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  // Starting from null makes EVP_PKEY_fromdata allocate a new key, whose ownership passes to the
  // returned ossl::PKey.
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return Fail(ossl::LastError("cannot build the key"));
  return ossl::PKey(raw);
}

// The public key of a point already known to lie on the curve.
Result<SM2PublicKey> PublicFromPoint(ossl::Point point, BN_CTX* bn) {
  auto impl = std::make_shared<SM2PublicKey::Impl>();
  // The uncompressed form takes 1 + 32 + 32 = 65 bytes; the call returns the count written, or 0
  // on failure.
  if (EC_POINT_point2oct(Curve(), point.get(), POINT_CONVERSION_UNCOMPRESSED, impl->encoded.data(),
                         impl->encoded.size(), bn) != impl->encoded.size())
    return Fail(ossl::LastError("cannot encode the point"));
  VT_TRY(impl->pkey, MakePKey(impl->encoded, nullptr));
  impl->point = std::move(point);
  return SM2Access::Public(std::move(impl));
}

// The private key of a scalar from 1 to n - 2.
Result<SM2PrivateKey> PrivateFromScalar(ossl::BigNum scalar) {
  ossl::BnCtx bn(BN_CTX_new());
  ossl::Point point(EC_POINT_new(Curve()));
  if (!bn || !point) return Fail(ossl::LastError("out of memory"));
  // Asks OpenSSL for constant-time arithmetic on the secret scalar, so it is set before the
  // multiplication reads it.
  BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
  // A scalar in this position multiplies the curve's base point, giving d times G; SM2SharedX uses
  // the other pair of arguments for d times a given point.
  if (EC_POINT_mul(Curve(), point.get(), scalar.get(), nullptr, nullptr, bn.get()) != 1)
    return Fail(ossl::LastError("cannot compute the public point"));
  VT_TRY(SM2PublicKey pub, PublicFromPoint(std::move(point), bn.get()));
  // SM2PublicKey has no default constructor, so the Impl is created with pub in place and its
  // other two members null until filled below.
  auto impl = std::make_shared<SM2PrivateKey::Impl>(SM2PrivateKey::Impl{nullptr, nullptr, pub});
  // Has to come before the scalar is moved away: a null scalar would make MakePKey build a
  // public-only key, which cannot sign.
  VT_TRY(impl->pkey, MakePKey(SM2Access::Get(pub).encoded, scalar.get()));
  impl->scalar = std::move(scalar);
  return SM2Access::Private(std::move(impl));
}

// n - 2, the largest scalar SM2 allows ((1 + d) must be invertible mod n).
Result<ossl::BigNum> MaxScalar() {
  // The group owns its order and lends out a pointer, so the subtraction works on a copy.
  ossl::BigNum max(BN_dup(EC_GROUP_get0_order(Curve())));
  if (!max || BN_sub_word(max.get(), 2) != 1) return Fail(ossl::LastError("out of memory"));
  return max;
}

// True when der is exactly one DER SEQUENCE of two non-negative INTEGERs,
// every length and integer in its shortest form and nothing after it.
bool StrictSignatureDER(std::span<const std::uint8_t> der) {
  std::size_t pos = 0;
  // Reads a length at pos, moves past it and checks that so many bytes remain. The byte 46 gives
  // 70; 81 80 gives 128; 81 46 is refused because 70 fits the short form. Comparing with
  // der.size() - pos avoids a sum that could overflow.
  auto length = [&](std::size_t& len) {
    if (pos >= der.size()) return false;
    std::uint8_t first = der[pos++];
    if (first < 0x80) {
      len = first;
    } else {
      std::size_t n = first & 0x7f;
      // Long form only for lengths from 128 on, without leading zero bytes.
      if (n == 0 || n > 2 || der.size() - pos < n || der[pos] == 0) return false;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | der[pos++];
      if (len < 0x80) return false;
    }
    return len <= der.size() - pos;
  };
  auto integer = [&]() {
    std::size_t len = 0;
    if (pos >= der.size() || der[pos++] != 0x02 || !length(len) || len == 0) return false;
    const std::uint8_t* v = der.data() + pos;
    // The top bit is the sign, so a value starting with 9a must be written 00 9a. That zero is
    // accepted, while the one in 00 1a is refused by the next test.
    if (v[0] & 0x80) return false;                                  // negative
    if (len > 1 && v[0] == 0 && (v[1] & 0x80) == 0) return false;  // needless leading zero
    pos += len;
    return true;
  };
  std::size_t seq_len = 0;
  // Equality with the remaining bytes turns away both a truncated signature and bytes after the
  // sequence.
  if (der.empty() || der[pos++] != 0x30 || !length(seq_len) || seq_len != der.size() - pos) return false;
  // The final position test refuses a third element inside the sequence.
  return integer() && integer() && pos == der.size();
}

ossl::MdCtx NewMdCtx() { return ossl::MdCtx(EVP_MD_CTX_new()); }

// Sets the signer identity on a context set up for signing or verifying.
bool SetUserID(EVP_PKEY_CTX* pctx) {
  // SM2 hashes the identity and public key ahead of the message, so this belongs after the init
  // call and before any data. pctx is owned by the digest context and must not be freed.
  return pctx != nullptr &&
         EVP_PKEY_CTX_set1_id(pctx, SM2DefaultUserID.data(), static_cast<int>(SM2DefaultUserID.size())) == 1;
}

}  // namespace

// The reference points into the shared Impl and is valid while some copy of the key exists.
const std::array<std::uint8_t, 65>& SM2PublicKey::Uncompressed() const { return impl_->encoded; }

std::string SM2PublicKey::Hex() const { return EncodeHex(impl_->encoded); }

const SM2PublicKey& SM2PrivateKey::Public() const { return impl_->pub; }

Result<SM2KeyPair> GenerateSM2KeyPair() {
  // The steps sit in a lambda so that each failure leaves through one place, where the common
  // prefix is added.
  auto generated = [&]() -> Result<SM2KeyPair> {
    VT_CHECK(CheckCurve());
    VT_TRY(ossl::BigNum max, MaxScalar());
    // A uniform value in [0, n - 2), plus one: a scalar from 1 to n - 2.
    ossl::BigNum d(BN_secure_new());
    if (!d || BN_priv_rand_range(d.get(), max.get()) != 1 || BN_add_word(d.get(), 1) != 1)
      return Fail(ossl::LastError("random source failed"));
    std::array<std::uint8_t, kScalarSize> bytes{};
    // Pads on the left to the full 32 bytes, so the scalar 1 becomes 31 zero bytes and 01, and the
    // text has 64 digits for small values too.
    if (BN_bn2binpad(d.get(), bytes.data(), bytes.size()) != static_cast<int>(bytes.size()))
      return Fail(ossl::LastError("cannot encode the scalar"));
    SM2KeyPair pair{EncodeHex(bytes), ""};
    // Wipes the binary copy once the hex text exists; OPENSSL_cleanse is not optimised away as a
    // plain memset might be.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    VT_TRY(SM2PrivateKey key, PrivateFromScalar(std::move(d)));
    pair.PublicKeyHex = key.Public().Hex();
    return pair;
  };
  auto pair = generated();
  if (!pair) return Fail(Wrap("generate sm2 key pair: ", pair.error()));
  return pair;
}

Result<SM2PrivateKey> SM2PrivateKeyFromHex(std::string_view priv_hex) {
  auto raw = DecodeHex(priv_hex);
  if (!raw) return Fail(Wrap("decode sm2 private key hex: ", raw.error()));
  auto parsed = [&]() -> Result<SM2PrivateKey> {
    // Tested on the bytes because a BIGNUM forgets leading zeros and could not tell a short key
    // from a padded one.
    if (raw->size() != kScalarSize)
      return Fail(NewError(fmt::format("invalid private key length {}, want {} bytes", raw->size(), kScalarSize)));
    VT_CHECK(CheckCurve());
    ossl::BigNum d(BN_secure_new());
    if (!d || BN_bin2bn(raw->data(), static_cast<int>(raw->size()), d.get()) == nullptr)
      return Fail(ossl::LastError("out of memory"));
    VT_TRY(ossl::BigNum max, MaxScalar());
    // Zero would give the point at infinity, and n - 1 would make 1 + d equal n, which is 0 mod n
    // and has no inverse for signing.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), max.get()) > 0)
      return Fail(NewError("private key out of range [1, n-2]"));
    return PrivateFromScalar(std::move(d));
  };
  auto key = parsed();
  // Placed after the lambda so that the decoded key bytes are wiped whether parsing succeeded or
  // failed.
  OPENSSL_cleanse(raw->data(), raw->size());
  if (!key) return Fail(Wrap("parse sm2 private key: ", key.error()));
  return key;
}

Result<SM2PublicKey> SM2PublicKeyFromHex(std::string_view pub_hex) {
  auto raw = DecodeHex(pub_hex);
  if (!raw) return Fail(Wrap("decode sm2 public key hex: ", raw.error()));
  auto parsed = [&]() -> Result<SM2PublicKey> {
    const Bytes& b = *raw;
    bool uncompressed = b.size() == 65 && b[0] == 0x04;
    bool compressed = b.size() == 33 && (b[0] == 0x02 || b[0] == 0x03);
    if (!uncompressed && !compressed) {
      // A wrong size is named before a wrong first byte: 64 bytes report the length, while 65
      // bytes starting with 02 report the format byte.
      if (b.size() != 65 && b.size() != 33) return Fail(NewError(fmt::format("invalid public key length {}", b.size())));
      return Fail(NewError(fmt::format("invalid point format byte 0x{:02x}", b[0])));
    }
    VT_CHECK(CheckCurve());
    ossl::BnCtx bn(BN_CTX_new());
    ossl::Point point(EC_POINT_new(Curve()));
    if (!bn || !point) return Fail(ossl::LastError("out of memory"));
    // Also does the curve check: for the compressed form it solves for Y and fails if X has none.
    if (EC_POINT_oct2point(Curve(), point.get(), b.data(), b.size(), bn.get()) != 1) {
      // The fixed message replaces OpenSSL's own error, which would otherwise stay in the thread's
      // queue for a later call to find.
      ERR_clear_error();
      return Fail(NewError("point is not on the curve"));
    }
    // The text form is encoded anew from the point, so compressed input ends up with the same
    // Hex() as uncompressed.
    return PublicFromPoint(std::move(point), bn.get());
  };
  auto key = parsed();
  if (!key) return Fail(Wrap("parse sm2 public key: ", key.error()));
  return key;
}

Result<std::array<std::uint8_t, 32>> SM2SharedX(const SM2PrivateKey& priv, const SM2PublicKey& pub) {
  const auto& d = SM2Access::Get(priv);
  const auto& q = SM2Access::Get(pub);
  ossl::BnCtx bn(BN_CTX_new());
  ossl::Point product(EC_POINT_new(Curve()));
  ossl::BigNum x(BN_new());
  if (!bn || !product || !x) return Fail(ossl::LastError("out of memory"));
  if (EC_POINT_mul(Curve(), product.get(), nullptr, q.point.get(), d.scalar.get(), bn.get()) != 1)
    return Fail(ossl::LastError("point multiplication failed"));
  // Infinity has no affine coordinates, so it is caught before they are read.
  if (EC_POINT_is_at_infinity(Curve(), product.get())) return Fail(NewError("SM2 密钥协商失败: 共享点计算为空"));
  std::array<std::uint8_t, 32> out{};
  if (EC_POINT_get_affine_coordinates(Curve(), product.get(), x.get(), nullptr, bn.get()) != 1 ||
      BN_bn2binpad(x.get(), out.data(), out.size()) != static_cast<int>(out.size()))
    return Fail(ossl::LastError("cannot read the shared point"));
  return out;
}

Result<Bytes> SM2Sign(const SM2PrivateKey& key, std::span<const std::uint8_t> data) {
  ossl::MdCtx md = NewMdCtx();
  EVP_PKEY_CTX* pctx = nullptr;
  Bytes sig(kMaxSignatureSize);
  // Holds the buffer's capacity going in and the signature's real length coming out, which varies
  // with the leading bytes of r and s; the resize cuts off the rest.
  std::size_t len = sig.size();
  if (!md || EVP_DigestSignInit_ex(md.get(), &pctx, "SM3", nullptr, nullptr, SM2Access::Get(key).pkey.get(), nullptr) != 1 ||
      !SetUserID(pctx) || EVP_DigestSign(md.get(), sig.data(), &len, data.data(), data.size()) != 1)
    return Fail(ossl::LastError("sm2 signing failed"));
  sig.resize(len);
  return sig;
}

Result<Bytes> SM2Sign(std::string_view priv_hex, std::span<const std::uint8_t> data) {
  VT_TRY(SM2PrivateKey key, SM2PrivateKeyFromHex(priv_hex));
  return SM2Sign(key, data);
}

Result<bool> SM2Verify(const SM2PublicKey& key, std::span<const std::uint8_t> data, std::span<const std::uint8_t> sig) {
  // Checked first, so a signature in a looser encoding gives false without reaching OpenSSL.
  if (!StrictSignatureDER(sig)) return false;
  ossl::MdCtx md = NewMdCtx();
  EVP_PKEY_CTX* pctx = nullptr;
  // Each step needs the one before it, and a failure in any of them, setup included, ends as false
  // and not as an error.
  bool ok = md &&
            EVP_DigestVerifyInit_ex(md.get(), &pctx, "SM3", nullptr, nullptr, SM2Access::Get(key).pkey.get(), nullptr) == 1 &&
            SetUserID(pctx) && EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
  // A mismatch can leave entries in OpenSSL's error queue; they are dropped since false already is
  // the answer.
  ERR_clear_error();
  return ok;
}

Result<bool> SM2Verify(std::string_view pub_hex, std::span<const std::uint8_t> data, std::span<const std::uint8_t> sig) {
  // The key is read before the signature is looked at, so an unreadable key is an error even next
  // to a malformed signature.
  VT_TRY(SM2PublicKey key, SM2PublicKeyFromHex(pub_hex));
  return SM2Verify(key, data, sig);
}

Result<std::string> SM2SignHex(const SM2PrivateKey& key, std::span<const std::uint8_t> data) {
  VT_TRY(Bytes sig, SM2Sign(key, data));
  return EncodeHex(sig);
}

Result<std::string> SM2SignHex(std::string_view priv_hex, std::span<const std::uint8_t> data) {
  VT_TRY(Bytes sig, SM2Sign(priv_hex, data));
  return EncodeHex(sig);
}

Result<bool> SM2VerifyHex(const SM2PublicKey& key, std::span<const std::uint8_t> data, std::string_view sig_hex) {
  // Decoded before the key is parsed, so when both texts are bad the error is the signature's.
  auto sig = DecodeHex(sig_hex);
  if (!sig) return Fail(Wrap("decode sm2 signature hex: ", sig.error()));
  return SM2Verify(key, data, *sig);
}

Result<bool> SM2VerifyHex(std::string_view pub_hex, std::span<const std::uint8_t> data, std::string_view sig_hex) {
  auto sig = DecodeHex(sig_hex);
  if (!sig) return Fail(Wrap("decode sm2 signature hex: ", sig.error()));
  return SM2Verify(pub_hex, data, *sig);
}

}  // namespace vantri::crypto
