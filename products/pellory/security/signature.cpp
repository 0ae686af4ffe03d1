/*
 * Signs and verifies payloads with SM2, adding this module's error texts. The hex form of
 * SignPayload parses the key and hands over to the form taking a parsed key, while each
 * VerifyPayload calls the SM2 check directly.
 */
#include "products/pellory/security/signature.h"

#include "platform/crypto/sm2.h"
#include "platform/crypto/sm3.h"

namespace vantri::pellory::security {

const Error ErrSignEmpty = NewError("security: 待签数据为空");

Result<PayloadSignature> SignPayload(const crypto::SM2PrivateKey& key, std::span<const std::uint8_t> data) {
  if (data.empty()) return Fail(ErrSignEmpty);
  std::string hash_hex = crypto::SM3Hex(data);
  // The signature is made over the data itself; the SM3 digest is only returned beside it.
  auto sig = crypto::SM2SignHex(key, data);
  if (!sig) return Fail(Wrap("security: SM2 签名错误: ", sig.error()));
  return PayloadSignature{std::move(*sig), std::move(hash_hex)};
}

Result<bool> VerifyPayload(const crypto::SM2PublicKey& key, std::span<const std::uint8_t> data,
                           std::string_view sig_hex) {
  auto ok = crypto::SM2VerifyHex(key, data, sig_hex);
  if (!ok) return Fail(Wrap("security: SM2 验签错误: ", ok.error()));
  return *ok;
}

Result<PayloadSignature> SignPayload(std::string_view priv_hex, std::span<const std::uint8_t> data) {
  // Checked before the key is parsed, so empty data gives ErrSignEmpty even with a bad key.
  if (data.empty()) return Fail(ErrSignEmpty);
  auto key = crypto::SM2PrivateKeyFromHex(priv_hex);
  if (!key) return Fail(Wrap("security: SM2 签名错误: ", key.error()));
  return SignPayload(*key, data);
}

Result<bool> VerifyPayload(std::string_view pub_hex, std::span<const std::uint8_t> data, std::string_view sig_hex) {
  auto ok = crypto::SM2VerifyHex(pub_hex, data, sig_hex);
  if (!ok) return Fail(Wrap("security: SM2 验签错误: ", ok.error()));
  // False means a signature that doesn't match; input that can't be checked is an error above.
  return *ok;
}

}  // namespace vantri::pellory::security
