// tavlen-setup-helper <export> <args...>: calls one export of the installer plug-in the way an
// installer script does, for the package's maintainer scripts.
//
//   tavlen-setup-helper IsFolderExist /usr/lib/tavlen      prints "R0=1"
//   tavlen-setup-helper GetWinVersion                      prints "win10" (pushed results first)
//   tavlen-setup-helper --as-desktop-user WriteHKCUString 'Software\Zenvoro\TavlenDesk' Installed 1
//
// Arguments are given in the script's order (the first is the first the export takes).  Results
// left on the stack are printed one per line, top first, then "R0=<$R0>".  --as-desktop-user
// runs the call as the graphical session's user when started as root (per-user values and the
// user's own instances live with that user): the user is found once, and the whole call,
// whatever it starts, runs as that user; the run gets a session of its own, no terminal, input
// from /dev/null, and at most a minute before it is ended.  Exit status: 0, 2 for an unknown
// export, 3 when there is no single desktop user or the desktop user's run failed.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/ProgramOptions.h"
#include "platform/nsis/nsis_host.h"
#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"
#include "setup/DesktopUser.h"

namespace {

const char kUsage[] =
    "usage: tavlen-setup-helper [--as-desktop-user] <export> <args...>\n"
    "       tavlen-setup-helper --help | --version\n"
    "Calls one export of the installer plug-in as an installer script does, for the package's\n"
    "maintainer scripts; prints the results left on the stack, then R0=<$R0>.\n"
    "--as-desktop-user runs the call as the graphical session's user when started as root.\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

std::string SelfPath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (VurUrar::AnswerProgramOption(argc, argv, "tavlen-setup-helper", kUsage, &code)) return code;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--as-desktop-user") {
    args.erase(args.begin());
    if (args.empty()) return Usage();
    if (setup::EffectiveUid() == 0) {
      setup::DesktopUser user;
      if (!setup::FindDesktopUser(&user)) {
        std::fprintf(stderr, "tavlen-setup-helper: no desktop session user\n");
        return 3;
      }
      std::vector<std::string> again = {SelfPath()};
      again.insert(again.end(), args.begin(), args.end());
      int code = 0;
      const HRESULT hr = setup::RunAsDesktopUser(user, again, true, &code);
      if (hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT))
        std::fprintf(stderr, "tavlen-setup-helper: the run as %s did not end in time; it was ended\n",
                     user.name.c_str());
      return SUCCEEDED(hr) ? code : 3;
    }
  }
  if (args.empty()) return Usage();
  NsisPluginFunction function =
      reinterpret_cast<NsisPluginFunction>(dlsym(RTLD_DEFAULT, args[0].c_str()));
  if (!function) {
    std::fprintf(stderr, "tavlen-setup-helper: no export %s\n", args[0].c_str());
    return 2;
  }
  nsis::Host host;
  for (size_t i = args.size(); i-- > 1;) host.Push(winplat::Utf8ToWide(args[i]));
  host.Call(function);
  // Whatever is left on the stack: the pushed results (and arguments the export did not take).
  std::wstring text;
  while (host.Pop(&text)) std::printf("%s\n", winplat::WideToUtf8(text).c_str());
  std::printf("R0=%s\n", winplat::WideToUtf8(host.Var(INST_R0)).c_str());
  return 0;
}
