// Reading request records out of a decoded JSON body: a key that is absent
// or null reads as empty; a value of the wrong type is a decoding failure
// ("invalid JSON body: ..."), as for a body that is no JSON object.
//
//   VT_TRY(Json body, decodeJSON(c));
//   fieldReader r(body);
//   std::string id = r.Text("id");
//   if (auto err = r.Err()) return errorResponse(c, err);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::pellory::server {

// INTERNAL_SERVER_ERROR 500 with detail, keeping cause (not answered).
Error internalError(std::string detail, Error cause = nullptr);
// A coded error of the payment server's own.
Error codedError(const char* code, int status, std::string detail, Error cause = nullptr);

// Now on the server's local clock, or t in UTC, in a strftime form.
std::string localNow(const char* form);
std::string utcFormat(Time t, const char* form);
// The list, or JSON null when it is empty.
Json listOrNull(const std::vector<std::string>& v);
std::string joinTexts(const std::vector<std::string>& v, std::string_view sep);

class fieldReader {
 public:
  explicit fieldReader(const Json& body);

  std::string Text(std::string_view key);
  std::int64_t Int(std::string_view key);
  double Number(std::string_view key);
  bool Bool(std::string_view key);
  // The object under key; null when absent or null.
  const Json* Object(std::string_view key);
  // The first failure (the body not an object, a value of the wrong type).
  const Error& Err() const { return err_; }

 private:
  const Json* find(std::string_view key);
  void fail(std::string_view key, std::string_view want);

  const Json& body_;
  Error err_;
};

}  // namespace vantri::pellory::server
