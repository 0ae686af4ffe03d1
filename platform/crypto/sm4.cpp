/*
 * Seals and opens byte strings with SM4-GCM, keeping the nonce with the data so that the key is
 * all a reader needs. Both directions build their cipher through NewSM4GCM, which tests the key
 * before anything else happens.
 */
#include "platform/crypto/sm4.h"

#include <openssl/rand.h>

#include "platform/crypto/gcm.h"

namespace vantri::crypto {

namespace {

Result<GCM> NewSM4GCM(std::span<const std::uint8_t> key) {
  if (key.size() != SM4KeySize)
    return Fail(NewError("sm4 密钥长度须为 " + std::to_string(SM4KeySize) + " 字节，当前 " + std::to_string(key.size())));
  // ECB supplies the bare block operation; GCM does the chaining and the tag on top of it.
  auto cipher = BlockCipher::New(EVP_sm4_ecb(), key);
  if (!cipher) return Fail(Wrap("创建 SM4 cipher: ", cipher.error()));
  auto gcm = GCM::New(std::move(*cipher));
  if (!gcm) return Fail(Wrap("创建 SM4 GCM: ", gcm.error()));
  return std::move(*gcm);
}

}  // namespace

Result<Bytes> SM4GCMEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext) {
  VT_TRY(GCM gcm, NewSM4GCM(key));
  // Drawn anew on every call, because repeating a nonce under one key breaks both the secrecy and
  // the authentication of GCM.
  std::uint8_t nonce[SM4GCMNonceSize];
  if (RAND_bytes(nonce, static_cast<int>(sizeof nonce)) != 1)
    return Fail(Wrap("生成 nonce: ", ossl::LastError("random source failed")));
  VT_TRY(Bytes sealed, gcm.Seal(nonce, {}, plaintext));
  Bytes out(nonce, nonce + sizeof nonce);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

Result<Bytes> SM4GCMDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  VT_TRY(GCM gcm, NewSM4GCM(key));
  // Must precede first() and subspan(), which are undefined past the end. Inputs of 12 to 27 bytes
  // pass here and are left to gcm.Open to refuse.
  if (data.size() < SM4GCMNonceSize) return Fail(NewError("sm4 密文过短（缺 nonce 或密文为空）"));
  auto plain = gcm.Open(data.first(SM4GCMNonceSize), {}, data.subspan(SM4GCMNonceSize));
  if (!plain) return Fail(Wrap("SM4-GCM 解密失败（密钥不匹配或密文被篡改）: ", plain.error()));
  return std::move(*plain);
}

}  // namespace vantri::crypto
