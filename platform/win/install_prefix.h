#pragma once
// Where the installed tree lies, found from the file of the running module (the program, or the
// shared library this code was linked into), never from a path fixed when it was built, so that
// an installation works wherever its tree was put:
//
//   <prefix>/bin/<program>                                   -> <prefix>
//   <prefix>/lib/tavlen/<library>                            -> <prefix>
//   <prefix>/lib/<triplet>/nautilus/extensions-4/<module>    -> <prefix>
//
// $TAVLEN_INSTALL_PREFIX (absolute) overrides.  A module anywhere else (a build tree) has no
// installed tree: the answer is empty and callers take their files from a setting instead.
//
//   std::string layouts = winplat::InstalledDataFolder("updater/layouts");
//   // "/usr/share/tavlen/updater/layouts" for /usr/bin/TavlenUpgrader
#include <string>

namespace winplat {

// The prefix of the installed tree holding the module that calls this, without a trailing '/'.
std::string InstallPrefix();
// The prefix for a module file at modulePath (the rules above, without the override).
std::string InstallPrefixOfModule(const std::string& modulePath);
// <prefix>/share/tavlen[/<sub>], or "" when there is no installed tree.
std::string InstalledDataFolder(const std::string& sub = std::string());
// <prefix>/lib/tavlen, where the shared libraries lie, or "".
std::string InstalledLibraryFolder();

}  // namespace winplat
