#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/confine/confine.h"

namespace vantri::confine {
namespace {

namespace fs = std::filesystem;

mode_t Mode(const fs::path& f) {
  struct stat st{};
  return ::lstat(f.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder as a killed command leaves it: a set-user-id program, and an
// inner folder open to everyone; of this owner (0: the process's own).
void Plant(const fs::path& dir, uid_t owner = 0) {
  fs::create_directories(dir / "tmp");
  std::ofstream(dir / "id") << "#!/bin/sh\n";
  // Before the modes: a change of owner clears the set-id bits.
  if (owner != 0) {
    for (const fs::path& f : {dir, dir / "tmp", dir / "id"}) ASSERT_EQ(::lchown(f.c_str(), owner, owner), 0) << f;
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "tmp").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir / "id").c_str(), 04755), 0);
}

// The start of the names this program gives its temporary folders, as a
// started command's shows it (the name ends in six random characters).
std::string OwnPrefix(const fs::path& workspace) {
  auto child = Start({.Script = "true", .Workspace = workspace.string()});
  if (!child) {
    ADD_FAILURE() << ErrorText(child.error());
    return {};
  }
  const std::string name = fs::path(child->TempDir()).filename().string();
  (void)child->Wait();
  if (name.size() <= 6) {
    ADD_FAILURE() << name;
    return {};
  }
  return name.substr(0, name.size() - 6);
}

// The start-up clean-up takes only folders of the program's name that the
// program's own account made. The name is no secret (its user and working
// folder), so another account may make a folder of that name, or a link of
// that name to a folder of the program's: both are left as they are, and
// so is what the link points at.
TEST(StartUpCleanUp, NeitherAnotherAccountsFolderNorALinkOfTheProgramsNameIsTouched) {
  char tmpl[] = "/tmp/leftovers-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  if (LandlockABI() == 0) AllowUnconfined(true);
  const std::string prefix = OwnPrefix(root / "ws");
  AllowUnconfined(false);
  ASSERT_FALSE(prefix.empty());
  const fs::path temp = fs::temp_directory_path();

  struct Case {
    const char* name;
    bool link;        // a link to a folder of the program's, else a folder
    uid_t owner;      // of the folder; 0: the program's own account
    bool cleared;  // the program's own, left by a command that no longer runs
  };
  std::vector<Case> cases = {{"own", false, 0, true}, {"link", true, 0, false}};
  if (::geteuid() == 0) cases.push_back({"foreign", false, 4242, false});
  std::vector<fs::path> made;
  for (const Case& c : cases) {
    const fs::path named = temp / (prefix + c.name + "-t");
    std::error_code ec;
    fs::remove_all(named, ec);
    made.push_back(named);
    if (c.link) {
      ASSERT_NO_FATAL_FAILURE(Plant(root / c.name));
      fs::create_directory_symlink(root / c.name, named);
    } else {
      ASSERT_NO_FATAL_FAILURE(Plant(named, c.owner));
    }
  }

  ClearLeftSetIds({});

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path dir = c.link ? root / c.name : made[i];
    if (c.cleared) {
      // Locked by nothing that runs: removed.
      EXPECT_FALSE(fs::exists(dir));
    } else {
      EXPECT_EQ(Mode(dir / "id"), 04755u);
      EXPECT_EQ(Mode(dir / "tmp"), 0777u);
      EXPECT_EQ(Mode(dir), 0755u);
    }
    if (c.link) {
      EXPECT_TRUE(fs::is_symlink(made[i]));
    }
  }
  std::error_code ec;
  for (const fs::path& p : made) fs::remove_all(p, ec);
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace vantri::confine
