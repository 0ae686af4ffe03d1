/*
 * Cuts the JSON text out of a model's reply by position, without parsing it, so the caller must
 * still parse the result and handle failure.
 */
#include "platform/llm/reply.h"

#include "platform/text/text.h"

namespace vantri::llm {

std::string ExtractJSON(std::string_view reply) {
  std::string s(text::TrimUnicodeSpace(reply));
  if (s.starts_with("```json")) s = s.substr(7);
  if (s.starts_with("```JSON")) s = s.substr(7);
  if (s.starts_with("```")) s = s.substr(3);
  if (s.ends_with("```")) s = s.substr(0, s.size() - 3);
  s = std::string(text::TrimUnicodeSpace(s));
  // For the reply a {"x":1} b the braces are at 2 and 8, so 8 - 2 + 1 = 7 characters are returned.
  const size_t first = s.find('{'), last = s.rfind('}');
  if (first != std::string::npos && last != std::string::npos && first < last) return s.substr(first, last - first + 1);
  return s;
}

}  // namespace vantri::llm
