#include "platform/win/install_prefix.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdlib>

namespace winplat {
namespace {

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string LastName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The real path of the file this function was linked into.
std::string OwnModulePath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&OwnModulePath), &info) || !info.dli_fname) return {};
  char real[PATH_MAX];
  if (!realpath(info.dli_fname, real)) return {};
  return real;
}

}  // namespace

std::string InstallPrefixOfModule(const std::string& modulePath) {
  std::string folder = Parent(modulePath);
  if (LastName(folder) == "bin") return Parent(folder);
  if (LastName(folder) == "tavlen" && LastName(Parent(folder)) == "lib")
    return Parent(Parent(folder));
  // <prefix>/lib/<triplet>/nautilus/extensions-4
  if (LastName(folder) == "extensions-4" && LastName(Parent(folder)) == "nautilus" &&
      LastName(Parent(Parent(Parent(folder)))) == "lib")
    return Parent(Parent(Parent(Parent(folder))));
  return {};
}

std::string InstallPrefix() {
  const char* env = std::getenv("TAVLEN_INSTALL_PREFIX");
  if (env && env[0] == '/') {
    std::string prefix = env;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    return prefix;
  }
  std::string module = OwnModulePath();
  return module.empty() ? std::string() : InstallPrefixOfModule(module);
}

std::string InstalledDataFolder(const std::string& sub) {
  std::string prefix = InstallPrefix();
  if (prefix.empty()) return {};
  std::string folder = prefix == "/" ? "/share/tavlen" : prefix + "/share/tavlen";
  return sub.empty() ? folder : folder + "/" + sub;
}

std::string InstalledLibraryFolder() {
  std::string prefix = InstallPrefix();
  if (prefix.empty()) return {};
  return prefix == "/" ? "/lib/tavlen" : prefix + "/lib/tavlen";
}

}  // namespace winplat
