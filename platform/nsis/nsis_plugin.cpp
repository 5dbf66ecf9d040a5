// Global memory of the plug-in interface.
#include "platform/nsis/nsis_plugin.h"

#include <cstdlib>

void* GlobalAlloc(UINT flags, size_t bytes) {
  return (flags & GMEM_ZEROINIT) ? std::calloc(1, bytes) : std::malloc(bytes);
}

void* GlobalFree(void* memory) {
  std::free(memory);
  return nullptr;
}
