// LIKE patterns that match a text literally.
//
//   c.Add(col + " LIKE ?" + std::string(db::kLikeEscape), db::LikeContains(needle));
#pragma once

#include <string>
#include <string_view>

namespace vantri::db {

// `text` as a LIKE pattern of its own characters, "%" and "_" included, for
// use with kLikeEscape after the pattern. The escape character is no
// backslash, so every dialect reads it alike.
std::string LikeLiteral(std::string_view text);
// A pattern that matches a value holding `text` anywhere.
std::string LikeContains(std::string_view text);
inline constexpr std::string_view kLikeEscape = " ESCAPE '!'";

}  // namespace vantri::db
