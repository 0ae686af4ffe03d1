/*
 * Answers unmatched requests with files of one folder, through a handler that is made only if the
 * index page can be read. A request passes the method and path check, then a read from disk, and
 * if that finds nothing it ends in the cached index page or a 404. Each name goes through the same
 * reader, which checks first its text and then the place it resolves to.
 */
#include "products/caldrin/server/web.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/http/context.h"
#include "platform/http/header.h"

namespace vantri::caldrin::server {

namespace {

namespace fs = std::filesystem;

// The bytes of a regular file of the folder; none for names that leave it
// (empty or ".." elements, back slashes, drive colons, links out of it).
std::optional<std::string> readInFolder(const fs::path& root, std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos)
    return std::nullopt;
  size_t start = 0;
  // The condition is <= so that an empty last element is seen too: for "a/" the second round
  // starts at 2, the size of the name, finds an empty part and refuses it.
  while (start <= name.size()) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    start = end + 1;
  }
  std::error_code ec;
  // Links are resolved here, so the comparison below sees where the file really lies. It relies on
  // root being canonical as well.
  const fs::path file = fs::weakly_canonical(root / fs::path(std::string(name)), ec);
  if (ec) return std::nullopt;
  // Paths are compared element by element, not as text, so "/srv/dist-old/x" does not count as
  // inside "/srv/dist".
  auto [root_end, _] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (root_end != root.end() || !fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(http::Context& c, std::string_view name, std::string bytes) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  std::string_view type = "text/html; charset=utf-8";
  // Only a dot in the last element is an extension: "v1.2/LICENSE" has none and keeps the HTML
  // type, as does a file whose extension is unknown.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view known = http::ContentTypeByExtension(name);
    if (known != "application/octet-stream") type = known;
  }
  c.SetHeader("Cache-Control", "no-cache");
  c.Data(200, type, std::move(bytes));
}

}  // namespace

bool isOpsPath(std::string_view path) {
  return path.starts_with("/api/") || path.starts_with("/metrics") || path.starts_with("/health") ||
         path.starts_with("/api/docs");
}

std::optional<http::Handler> newWebHandler(const std::string& folder) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return std::nullopt;
  auto index = readInFolder(root, "index.html");
  if (!index) return std::nullopt;
  auto cached = std::make_shared<const std::string>(std::move(*index));
  return http::Handler([root, cached](http::Context& c) {
    const std::string& path = c.Path();
    if (c.Method() != "GET" || isOpsPath(path)) return c.String(404, "404 page not found");
    std::string name = path.starts_with("/") ? path.substr(1) : path;
    if (name.empty()) name = "index.html";
    if (auto bytes = readInFolder(root, name)) return writeFile(c, name, std::move(*bytes));
    const size_t slash = name.rfind('/');
    const std::string_view last = slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
    // A dot marks a request for a file, so a missing "/assets/app.js" gets a 404 instead of a page
    // of HTML, while "/reports/7" gets the index page.
    if (last.find('.') != std::string_view::npos) return c.String(404, "404 page not found");
    writeFile(c, "index.html", *cached);
  });
}

}  // namespace vantri::caldrin::server
