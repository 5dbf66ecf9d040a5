// Sends one request to a running tavlendesk's probe and prints the answer:
//
//   TAVLEN_UI_PROBE=1 tavlendesk &
//   tavlendesk-probe views
//   tavlendesk-probe png VurUrarMain@notifyView /tmp/notice.png
//
// Exit code 0 for "ok ...", 1 for "error ..." and 2 when the probe cannot be reached.
#include <cstdio>
#include <string>

#include "platform/deskhost/DeskOs.h"
#include "platform/deskhost/ProbeClient.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tavlendesk-probe <verb> [arguments...]\n");
    return 2;
  }
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  deskhost::CProbeClient probe;
  if (!probe.Connect(deskhost::ProbeSocketPath())) {
    std::fprintf(stderr, "tavlendesk-probe: no probe at %s (start tavlendesk with TAVLEN_UI_PROBE=1)\n",
                 deskhost::ProbeSocketPath().c_str());
    return 2;
  }
  const std::string answer = probe.Request(line);
  if (answer.empty()) return 2;
  std::printf("%s\n", answer.c_str());
  return answer.compare(0, 2, "ok") == 0 ? 0 : 1;
}
