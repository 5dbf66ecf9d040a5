// The daemon program's entry: the one module does the whole run.
#include <string>
#include <vector>

#include "base/Version.h"
#include "daemon/YomoSyncModule.h"

TAVLEN_EMBED_FILE_VERSION();

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return TheModule().WinMain(args);
}
