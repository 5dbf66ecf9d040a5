// The program a person starts: the host of the UI library (DeskHost.h does the whole run).
#include <cstring>
#include <string>
#include <vector>

#include "base/ProgramOptions.h"
#include "platform/deskhost/DeskHost.h"
#include "platform/win/process.h"

namespace {

const char kUsage[] =
    "usage: tavlendesk\n"
    "       tavlendesk --running\n"
    "       tavlendesk --help | --version\n"
    "The desktop application: signs in to the drive, starts the sync daemon and shows the\n"
    "sync's state in its window and the tray.  Sign in with an account of the drive and its\n"
    "password; the local drive's account is 10001 (\"local\"), and `tavlenctl passwd` sets its\n"
    "password.  The sync folder is ~/Tavlen同步盘/10001 unless you choose another.\n"
    "One application runs for a user: a second start says so and ends.  --running ends with 0\n"
    "when it runs for this user, else with 1, and says nothing.\n";

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (VurUrar::AnswerProgramOption(argc, argv, "tavlendesk", kUsage, &code)) return code;
  if (argc == 2 && std::strcmp(argv[1], "--running") == 0)
    return deskhost::CDeskHost::InstanceRuns() ? 0 : 1;
  // After a restart (the program runs itself again) the daemon and updater started before it are
  // still its children.
  winplat::AdoptChildrenOfFormerProgram();
  std::vector<std::string> args(argv + 1, argv + argc);
  deskhost::CDeskHost host;
  return host.Run(args);
}
