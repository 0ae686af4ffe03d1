// The content type of a body judged from its first bytes by the web's MIME
// sniffing rules (the declared Content-Type plays no part): HTML and XML
// markers, PDF and PostScript, byte-order marks, image, audio and video
// signatures, archives, else plain text or "application/octet-stream".
//
//   http::DetectContentType(bytes) == "image/png"
#pragma once

#include <string>
#include <string_view>

namespace vantri::http {

// At most the first 512 bytes are looked at; the result is never empty.
std::string DetectContentType(std::string_view data);

}  // namespace vantri::http
