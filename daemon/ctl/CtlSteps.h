#pragma once
// The controller's command line as a list of steps, run in order over one connection:
//
//   tavlenctl launch signin start ~/Tavlen watch ~/Tavlen
//
// is what `launch`, `signin`, `start ~/Tavlen` and `watch ~/Tavlen` do one after another, in one
// process: the controller starts and connects once instead of four times (each start of it
// loads its libraries and opens the channel again, on the way to the first synced file).
//
// Each verb takes its own arguments: `signin [UIN]` (a UIN is all digits), `start FOLDER`,
// `answer continue|stop`, `watch [FOLDER]`; the others none.  `launch` may only come first (it decides how the
// connection is made) and `watch` and `quit` only last (they end the process's work).  The
// password verbs (passwd, qr-confirm) talk to the drive service, not the daemon, and stand alone.
#include <string>
#include <vector>

namespace tavlenctl {

struct CtlStep {
  std::string verb;
  std::vector<std::string> args;
};

// The steps of argv[1..argc), or false on a usage error (an unknown verb, a missing or extra
// argument, launch after the first step, a step after watch or quit).
bool ParseSteps(int argc, const char* const* argv, std::vector<CtlStep>* steps);

}  // namespace tavlenctl
