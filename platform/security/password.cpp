/*
 * Turns passwords into bcrypt text and checks them against it through the system's crypt
 * functions. Hashing and checking share one worker, Crypt: HashPassword hands it a freshly salted
 * setting, CheckPasswordHash hands it the stored hash, whose leading part serves as the setting.
 * Hashable screens the input on both paths, so a password that could not be hashed can't match a
 * stored hash either.
 */
#include "platform/security/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/ierr/ierr.h"

namespace vantri::security {

namespace {

// 60 = 7 for "$2b$10$", 22 for the salt and 31 for the hash.
constexpr size_t kHashLength = 60;

Error HashError(std::string cause) {
  return ierr::New(ierr::ErrInternalServer, "Failed to hash password", NewError(std::move(cause)));
}

bool Hashable(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

// The length test comes first, so the indexing after it stays in range. The cost and salt are not
// looked at here; Crypt fails on a setting it cannot use.
bool IsBcryptText(std::string_view hash) {
  if (hash.size() != kHashLength || hash[0] != '$' || hash[1] != '2' || hash[3] != '$') return false;
  return hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y';
}

// crypt_rn over a heap buffer (struct crypt_data is about 32 KiB).
Result<std::string> Crypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // A leading '*' is crypt's failure text; bcrypt output starts with '$'.
  if (out == nullptr || out[0] == '*') {
    int e = errno;
    return Fail(NewError(std::string("bcrypt: ") + (e != 0 ? std::strerror(e) : "hashing failed")));
  }
  return std::string(out);
}

}  // namespace

Error CheckPasswordLimits(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return ierr::New(ierr::ErrInvalidRequest, "password must be at most " + std::to_string(kMaxPasswordBytes) + " bytes");
  }
  if (!Hashable(password)) return ierr::New(ierr::ErrInvalidRequest, "password must not contain a NUL character");
  return nullptr;
}

Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return Fail(HashError("bcrypt: password length exceeds 72 bytes"));
  if (!Hashable(password)) return Fail(HashError("bcrypt: password holds a NUL byte"));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null pointer with length 0 makes crypt_gensalt_rn draw the salt's random bytes from the
  // system.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Fail(HashError(std::string("bcrypt: cannot make a salt: ") + std::strerror(errno)));
  }
  auto hash = Crypt(std::string(password), setting);
  if (!hash) return Fail(ierr::New(ierr::ErrInternalServer, "Failed to hash password", hash.error()));
  if (hash->size() != kHashLength) return Fail(HashError("bcrypt: unexpected hash length"));
  return hash;
}

bool CheckPasswordHash(std::string_view password, std::string_view hash) {
  if (!Hashable(password) || !IsBcryptText(hash)) return false;
  std::string stored(hash);
  // crypt takes version, cost and salt from the stored text, so a "$2a$05$" hash is recomputed at
  // cost 5, whatever kBcryptCost is now.
  auto computed = Crypt(std::string(password), stored);
  // CRYPTO_memcmp reads stored.size() bytes from both sides, so the lengths have to agree first.
  // Its running time does not depend on where the texts differ.
  if (!computed || computed->size() != stored.size()) return false;
  return CRYPTO_memcmp(computed->data(), stored.data(), stored.size()) == 0;
}

}  // namespace vantri::security
