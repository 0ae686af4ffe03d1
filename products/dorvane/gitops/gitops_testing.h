// Helpers of the GitOps tests: a repository folder in a temp directory.
//
//   testing::Folder repo;
//   repo.Write("deploy/app.yaml", "name: web\n...");
//   repo.Link("current.yaml", "deploy/app.yaml");
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vantri::dorvane::gitops::testing {

class Folder {
 public:
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "gitops-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
    EXPECT_FALSE(path.empty());
  }
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Writes the file (its folders made first), replacing what was there.
  void Write(const std::string& rel, const std::string& content) const {
    const auto file = path / rel;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }
  void Remove(const std::string& rel) const {
    std::error_code ec;
    std::filesystem::remove_all(path / rel, ec);
  }
  // A symbolic link at rel pointing to target (as written).
  void Link(const std::string& rel, const std::string& target) const {
    std::filesystem::create_symlink(target, path / rel);
  }

  std::filesystem::path path;
};

// A declaration file's text: one component "web".
inline std::string Declaration(const std::string& name, const std::string& app = "shop",
                               const std::string& extra = "") {
  return "name: " + name + "\napp: " + app + "\nversion: \"1.0\"\n" + extra + "components:\n  - name: web\n";
}

}  // namespace vantri::dorvane::gitops::testing
