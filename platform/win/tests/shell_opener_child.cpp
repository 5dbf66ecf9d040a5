// Stands in for the desktop opener: appends its arguments, one per line, to $TAVLEN_OPENER_LOG.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* log = std::getenv("TAVLEN_OPENER_LOG");
  if (!log) return 1;
  FILE* f = std::fopen(log, "a");
  if (!f) return 1;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  return 0;
}
