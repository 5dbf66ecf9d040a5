#include "platform/deskhost/DeskOs.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/ipc/IpcSocket.h"

namespace deskhost {

namespace {
bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}
}  // namespace

bool HaveDisplay() {
  return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM");
}

bool ProbeWanted() {
  const char* value = std::getenv("TAVLEN_UI_PROBE");
  return value && std::string(value) == "1";
}

std::string OwnFolder() {
  char self[PATH_MAX] = {0};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return std::string();
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

std::string ResourceFolder(const std::string& name, const std::string& marker,
                           const std::string& fallback) {
  const std::string own = OwnFolder();
  if (!own.empty()) {
    // Beside the program (a build tree), then the package's shared folder.
    for (const std::string& folder : {own + "/" + name, own + "/../share/tavlen/frontend/" + name}) {
      if (::access((folder + "/" + marker).c_str(), R_OK) == 0) return folder;
    }
  }
  return fallback;
}

std::string ProbeSocketPath() { return VurUrar::ipcsock::EndpointPath(L"tavlendesk-probe"); }

void RestartProgram(const std::string& argument) {
  char self[PATH_MAX] = {0};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return;
  std::vector<char*> argv{self};
  std::string copy = argument;
  if (!copy.empty()) argv.push_back(&copy[0]);
  argv.push_back(nullptr);
  ::execv(self, argv.data());
}

}  // namespace deskhost
