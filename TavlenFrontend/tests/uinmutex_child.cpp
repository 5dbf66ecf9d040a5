// Helper program of settings_test: holds the login mutex of the account given as its argument,
// says "held" on its output, and lets it go when its input ends.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "TavlenFrontend/settings/UinMutex.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string uin = argv[1];
  VurUrar::GUI::CUinMutex mutex;
  if (!mutex.CreateUinMutex(std::wstring(uin.begin(), uin.end()))) return 1;
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  mutex.Close();
  return 0;
}
