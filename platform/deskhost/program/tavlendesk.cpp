// The program a person starts: the host of the UI library (DeskHost.h does the whole run).
#include <string>
#include <vector>

#include "platform/deskhost/DeskHost.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  deskhost::CDeskHost host;
  return host.Run(args);
}
