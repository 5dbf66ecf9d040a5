// The installed tree's prefix from a module's place, and its override.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/win/install_prefix.h"

TEST(InstallPrefix, ThePrefixFollowsFromWhereTheModuleLies) {
  struct Case {
    const char* module;
    const char* prefix;
  } cases[] = {
      {"/usr/bin/TavlenUpgrader", "/usr"},
      {"/tmp/stage/usr/bin/tavlen_daemon", "/tmp/stage/usr"},
      {"/usr/lib/tavlen/TavlenFrontend.so", "/usr"},
      {"/opt/x/lib/x86_64-linux-gnu/nautilus/extensions-4/tavlen-nautilus.so", "/opt/x"},
      {"/work/build/updater/TavlenUpgrader", ""},          // a build tree
      {"/usr/lib/other/libx.so", ""},                     // not our library folder
      {"/usr/share/nautilus/extensions-4/m.so", ""},       // not under lib
  };
  for (const Case& c : cases) EXPECT_EQ(c.prefix, winplat::InstallPrefixOfModule(c.module)) << c.module;
}

TEST(InstallPrefix, TheSettingOverridesAndTheDataFolderLiesUnderIt) {
  setenv("TAVLEN_INSTALL_PREFIX", "/opt/tavlen/", 1);
  EXPECT_EQ("/opt/tavlen", winplat::InstallPrefix());
  EXPECT_EQ("/opt/tavlen/share/tavlen/updater/layouts", winplat::InstalledDataFolder("updater/layouts"));
  EXPECT_EQ("/opt/tavlen/lib/tavlen", winplat::InstalledLibraryFolder());
  unsetenv("TAVLEN_INSTALL_PREFIX");
  // This test program lies in a build tree: no installed tree.
  EXPECT_EQ("", winplat::InstalledDataFolder());
}
