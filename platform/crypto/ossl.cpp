/*
 * Turns OpenSSL's error queue into one error, emptying it so that older entries cannot surface in
 * a later failure.
 */
#include "platform/crypto/ossl.h"

#include <openssl/err.h>

#include <string>

namespace vantri::crypto::ossl {

Error LastError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return NewError(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return NewError(buf);
}

}  // namespace vantri::crypto::ossl
