/*
 * Finds the directory of the Swagger UI files and serves them by name under a wildcard route,
 * answering 404 when the directory is empty or the name is refused.
 */
#include "platform/http/swagger_ui.h"

#include <cstdlib>
#include <filesystem>

#include "platform/http/context.h"

namespace vantri::http {

std::string SwaggerUIDir(const char* env_var) {
  // A variable set to an empty string counts as unset.
  if (const char* dir = std::getenv(env_var); dir != nullptr && *dir != '\0') return dir;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (exe.parent_path() / "swagger-ui").string();
}

bool ValidSwaggerAssetName(std::string_view name) {
  // Refusing a leading dot rules out ".." and hidden files; with no slash allowed below, a name is
  // a single path component.
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
              ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

void RegisterSwaggerUIAssets(RouterGroup& router, const std::string& prefix, std::string dir) {
  // The handler owns its copy of dir, since it runs after this function has returned.
  router.GET(prefix + "/*file", [dir = std::move(dir)](Context& c) {
    std::string name = c.Param("file");
    if (name.starts_with("/")) name.erase(0, 1);
    if (dir.empty() || !ValidSwaggerAssetName(name)) return c.String(404, "404 page not found");
    c.File((std::filesystem::path(dir) / name).string());
  });
}

}  // namespace vantri::http
