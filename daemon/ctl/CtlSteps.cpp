/*
 * Splits the command line into steps from left to right, with one index shared by verbs and
 * arguments. The first word that does not fit refuses the whole line; the list may then hold the
 * steps before it, so it is usable only on true.
 */
#include "daemon/ctl/CtlSteps.h"

#include <cstring>

namespace tavlenctl {

namespace {

bool AllDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

bool IsOneOf(const std::string& verb, std::initializer_list<const char*> verbs) {
  for (const char* v : verbs)
    if (verb == v) return true;
  return false;
}

}  // namespace

bool ParseSteps(int argc, const char* const* argv, std::vector<CtlStep>* steps) {
  steps->clear();
  int i = 1;
  while (i < argc) {
    CtlStep step;
    step.verb = argv[i++];
    if (!steps->empty()) {
      const std::string& last = steps->back().verb;
      // Checked only once a step exists, which is what lets launch come first.
      if (last == "watch" || last == "quit" || step.verb == "launch") return false;
    }
    if (step.verb == "signin") {
      // Anything but digits is left for the next round as a verb: in `signin start DIR`, signin
      // gets no argument.
      if (i < argc && AllDigits(argv[i])) step.args.push_back(argv[i++]);
    } else if (step.verb == "start") {
      if (i >= argc) return false;
      step.args.push_back(argv[i++]);
    } else if (step.verb == "answer") {
      // The answer to a large change that waits.
      if (i >= argc || !IsOneOf(argv[i], {"continue", "stop"})) return false;
      step.args.push_back(argv[i++]);
    } else if (step.verb == "watch") {
      // The last step: what follows it is its folder.
      if (i < argc) step.args.push_back(argv[i++]);
      if (i < argc) return false;
    } else if (!IsOneOf(step.verb, {"launch", "pause", "resume", "status", "quit"})) {
      return false;
    }
    steps->push_back(std::move(step));
  }
  return !steps->empty();
}

}  // namespace tavlenctl
