// The YAML that rendered configurations are written in: block style, nested
// mappings and lists indented by four spaces, every mapping's keys in
// ascending order (runs of digits compared by their value), no folded
// lines. A text is written plain only where YAML 1.1 and 1.2 readers both
// read it back as that same text; otherwise in double quotes, so "yes",
// "off", "N", "007", "1e3", "2024-01-02" and "true" stay texts. A key
// written longer than 1024 bytes is an explicit key ("? key" on a line of
// its own), which readers take at any length.
//
//   std::string doc = configmgr::WriteYAML(Json{{"db", {{"host", "a"}, {"port", 5432}}}});
//   // db:\n    host: a\n    port: 5432\n
#pragma once

#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace vantri::dorvane::configmgr {

// A mapping (an empty one, or null, is "{}\n").
std::string WriteYAML(const Json& mapping);
// One text as a YAML scalar, plain or double-quoted.
std::string yamlScalar(std::string_view text);
// The key order: bytes, except that runs of digits compare by value.
bool naturalLess(std::string_view a, std::string_view b);

}  // namespace vantri::dorvane::configmgr
