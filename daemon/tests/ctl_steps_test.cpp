// The controller's command line as steps: verbs with their arguments in order, and the lines
// it refuses (unknown verbs, missing or extra arguments, launch not first, a step after watch
// or quit).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/ctl/CtlSteps.h"

using tavlenctl::CtlStep;
using tavlenctl::ParseSteps;

namespace {

// "verb arg arg | verb ..." of the parsed steps, or "usage" when refused.
std::string Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "tavlenctl");
  std::vector<CtlStep> steps;
  if (!ParseSteps(static_cast<int>(args.size()), args.data(), &steps)) return "usage";
  std::string text;
  for (const CtlStep& s : steps) {
    if (!text.empty()) text += " | ";
    text += s.verb;
    for (const std::string& a : s.args) text += " " + a;
  }
  return text;
}

TEST(CtlSteps, VerbsTakeTheirOwnArgumentsAndRunInOrder) {
  const struct {
    std::vector<const char*> args;
    const char* steps;
  } cases[] = {
      {{"launch"}, "launch"},
      {{"signin"}, "signin"},
      {{"signin", "10002"}, "signin 10002"},
      {{"start", "/f"}, "start /f"},
      {{"watch"}, "watch"},
      {{"watch", "/f"}, "watch /f"},
      {{"status"}, "status"},
      {{"launch", "signin", "start", "/f", "watch", "/f"}, "launch | signin | start /f | watch /f"},
      // A UIN is all digits: what else follows signin is the next verb.
      {{"signin", "start", "/f"}, "signin | start /f"},
      {{"signin", "10002", "start", "10003"}, "signin 10002 | start 10003"},
      // start's folder may be spelt like a verb.
      {{"start", "status", "pause"}, "start status | pause"},
      {{"pause", "resume", "status", "quit"}, "pause | resume | status | quit"},
      {{"launch", "quit"}, "launch | quit"},
      {{"launch", "watch"}, "launch | watch"},
      {{"answer", "continue"}, "answer continue"},
      {{"answer", "stop", "status"}, "answer stop | status"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.steps, Parse(c.args)) << c.steps;
}

TEST(CtlSteps, RefusesWhatItCannotRunInOrder) {
  const std::vector<std::vector<const char*>> refused = {
      {},
      {"bogus"},
      {"launch", "bogus"},
      {"start"},
      {"signin", "start"},           // start without its folder
      {"signin", "launch"},          // launch decides how to connect: first only
      {"launch", "launch"},
      {"watch", "/f", "status"},     // watch runs until a signal
      {"watch", "/f", "/g"},
      {"quit", "status"},            // nothing answers after quit
      {"launch", "passwd"},          // the password verbs stand alone
      {"launch", "qr-confirm", "1", "2"},
      {"answer"},                    // continue or stop
      {"answer", "yes"},
      {"answer", "status"},
  };
  for (const auto& args : refused) {
    std::string line;
    for (const char* a : args) line += std::string(a) + " ";
    EXPECT_EQ("usage", Parse(args)) << line;
  }
}

}  // namespace
