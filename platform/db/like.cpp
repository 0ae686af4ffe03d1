#include "platform/db/like.h"

namespace vantri::db {

std::string LikeLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '!' || c == '%' || c == '_') out += '!';
    out += c;
  }
  return out;
}

std::string LikeContains(std::string_view text) { return "%" + LikeLiteral(text) + "%"; }

}  // namespace vantri::db
