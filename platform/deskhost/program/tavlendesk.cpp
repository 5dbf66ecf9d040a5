// The program a person starts: the host of the UI library (DeskHost.h does the whole run).
#include <string>
#include <vector>

#include "platform/deskhost/DeskHost.h"

// Sanitizer builds: the font library keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  deskhost::CDeskHost host;
  return host.Run(args);
}
