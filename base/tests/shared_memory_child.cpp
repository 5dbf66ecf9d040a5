// Helper for the shared-memory tests.
//   write <name> <text>   opens the block, writes text at its start
//   lockdie <name>        opens the block, takes its lock, writes "locked" and ends holding it
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/SharedMemory.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  std::wstring name(argv[2], argv[2] + std::strlen(argv[2]));
  VurUrar::CSharedMemory mem;
  if (!mem.Open(name) || !mem.Map(0, 0)) return 3;
  char* p = static_cast<char*>(mem.Memory());
  if (mode == "write" && argc > 3) {
    std::strcpy(p, argv[3]);
    return 0;
  }
  if (mode == "lockdie") {
    mem.Lock();
    std::strcpy(p, "locked");
    _exit(0);  // ends without unlocking
  }
  return 4;
}
