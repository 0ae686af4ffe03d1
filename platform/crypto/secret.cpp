/*
 * Encrypts short secrets with AES-256-GCM into base64 text and decrypts them again. The decoded
 * bytes are a 12-byte nonce, the ciphertext and a 16-byte tag, so the text carries all that
 * decryption needs apart from the key. The derive functions turn a secret of any length into such
 * a key, and both directions check the key size before they set up the cipher through NewGCM.
 */
#include "platform/crypto/secret.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/crypto/base64.h"
#include "platform/crypto/gcm.h"
#include "platform/crypto/ossl.h"
#include "platform/ierr/ierr.h"

namespace vantri::crypto {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using ossl::CipherCtx;
constexpr auto OpenSSLError = ossl::LastError;

// The cipher setup passes the key as a pointer without a length, so a shorter key would be read
// past its end.
Status CheckKey(std::span<const std::uint8_t> key) {
  if (key.size() != kMasterKeySize)
    return Fail(NewError("aes master key 长度须为 32 字节，当前 " + std::to_string(key.size())));
  return {};
}

// The cipher context set up for AES-256-GCM with the key and a 12-byte nonce.
Result<CipherCtx> NewGCM(std::span<const std::uint8_t> key, const std::uint8_t* nonce, bool encrypt) {
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return Fail(Wrap("创建 AES cipher: ", OpenSSLError("cannot allocate cipher context")));
  int (*init)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*) =
      encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The first call chooses only the cipher. The nonce length has to be set before the nonce is
  // given, so the key and nonce follow in a second call.
  if (init(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
    return Fail(Wrap("创建 AES cipher: ", OpenSSLError("cannot set up AES-256")));
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      init(c.get(), nullptr, nullptr, key.data(), nonce) != 1)
    return Fail(Wrap("创建 GCM: ", OpenSSLError("cannot set up GCM")));
  return c;
}

}  // namespace

// The same secret gives the same key each time, which is what lets text encrypted earlier be
// decrypted again.
Bytes DeriveMasterKey(std::string_view secret_key) {
  Bytes key(kMasterKeySize);
  unsigned int len = 0;
  // SHA-256 from the default provider does not fail on in-memory input.
  EVP_Digest(secret_key.data(), secret_key.size(), key.data(), &len, EVP_sha256(), nullptr);
  return key;
}

// An empty secret still has a valid SHA-256 digest, so DeriveMasterKey would accept it; this form
// refuses it instead.
Result<Bytes> DeriveMasterKeyChecked(std::string_view secret_key) {
  if (secret_key.empty())
    return Fail(ierr::New(ierr::ErrInvalidEncryptionKey, "secret key is empty; refusing to derive the master key"));
  return DeriveMasterKey(secret_key);
}

Result<std::string> EncryptSecret(std::string_view plaintext, std::span<const std::uint8_t> master_key) {
  VT_CHECK(CheckKey(master_key));
  // The buffer has its final size from the start, and each part is written in place: 5 bytes of
  // plaintext need 12 + 5 + 16 = 33.
  Bytes out(kNonceSize + plaintext.size() + kTagSize);
  // The nonce must be filled in before NewGCM reads it from the front of the buffer. A new one for
  // each call means that equal plaintexts give different texts.
  if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1)
    return Fail(Wrap("生成 nonce: ", OpenSSLError("random source failed")));
  VT_TRY(CipherCtx c, NewGCM(master_key, out.data(), true));
  int len = 0;
  std::uint8_t* body = out.data() + kNonceSize;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c.get(), body, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1)
    return Fail(OpenSSLError("encryption failed"));
  int tail = 0;
  if (EVP_EncryptFinal_ex(c.get(), body + len, &tail) != 1) return Fail(OpenSSLError("encryption failed"));
  // OpenSSL has the tag ready only after the final call.
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), body + plaintext.size()) != 1)
    return Fail(OpenSSLError("encryption failed"));
  return EncodeBase64(out);
}

Result<std::string> DecryptSecret(std::string_view encrypted, std::span<const std::uint8_t> master_key) {
  VT_CHECK(CheckKey(master_key));
  auto raw = DecodeBase64(encrypted);
  if (!raw) return Fail(Wrap("密文 base64 解码失败: ", raw.error()));
  const Bytes& data = *raw;
  // NewGCM reads 12 bytes of nonce, so this check must come before it. Inputs of 12 to 27 bytes
  // pass here and are refused below as failing authentication.
  if (data.size() < kNonceSize) return Fail(NewError("密文过短"));
  VT_TRY(CipherCtx c, NewGCM(master_key, data.data(), false));
  auto mismatch = [](Error cause) { return Fail(Wrap("解密失败（密钥不匹配或密文被篡改）: ", std::move(cause))); };
  if (data.size() < kNonceSize + kTagSize) return mismatch(ErrMessageAuthentication);
  // The size check above keeps this from wrapping; 33 bytes leave a body of 5.
  std::size_t body_size = data.size() - kNonceSize - kTagSize;
  const std::uint8_t* body = data.data() + kNonceSize;
  std::string plain(body_size, '\0');
  int len = 0;
  if (body_size > 0 && EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, body,
                                         static_cast<int>(body_size)) != 1)
    return mismatch(ErrMessageAuthentication);
  // The tag buffer is only read; OpenSSL's signature asks for a non-const pointer.
  Bytes tag(body + body_size, body + body_size + kTagSize);
  // The expected tag must be set before the final call, which is where it is compared.
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
    return mismatch(ErrMessageAuthentication);
  int tail = 0;
  // The text in plain is unauthenticated until this call succeeds; on failure it is dropped and
  // only the error is returned.
  if (EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) != 1) {
    // The error returned is a fixed one, so the queue is emptied here to keep its entries out of a
    // later LastError.
    ERR_clear_error();
    return mismatch(ErrMessageAuthentication);
  }
  return plain;
}

// Looks only at the form: valid base64 of at least 28 bytes, the size of an encrypted empty
// secret. No key is tried, so true does not mean that the text can be decrypted.
bool HasSecretForm(std::string_view text) {
  auto raw = DecodeBase64(text);
  return raw && raw->size() >= kNonceSize + kTagSize;
}

// On failure the caller gets the input back unchanged together with the error; on success the
// error is null.
TryDecryptResult TryDecryptSecret(std::string_view encrypted, std::span<const std::uint8_t> master_key) {
  auto plain = DecryptSecret(encrypted, master_key);
  if (!plain) return {std::string(encrypted), plain.error()};
  return {std::move(*plain), nullptr};
}

}  // namespace vantri::crypto
