// Stands in for a program that has run itself again: it takes over the children of its former
// program, says "ready" on standard output and ends when its standard input closes.
#include <unistd.h>

#include <cstdio>

#include "platform/win/process.h"

int main() {
  winplat::AdoptChildrenOfFormerProgram();
  std::puts("ready");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
