#pragma once
// The two options every program of the client answers before it does anything else:
//
//   int code = 0;
//   if (VurUrar::AnswerProgramOption(argc, argv, "tavlen_daemon", kUsage, &code)) return code;
//
// "--help" (or "-h") prints the program's usage and "--version" its name and version, both on
// standard output, and the program ends: 0, or 1 when the answer could not be written.  Only
// the first argument is looked at, so that what a program hands on (a path, a key:value
// setting, an export's arguments) is never taken for either.
#include <cstdio>
#include <cstring>

namespace VurUrar {

inline bool AnswerProgramOption(int argc, char** argv, const char* program, const char* usage,
                                int* code) {
  if (argc < 2 || !argv[1]) return false;
  const char* option = argv[1];
  if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "-h") == 0) {
    std::fputs(usage, stdout);
  } else if (std::strcmp(option, "--version") == 0) {
    std::printf("%s %s\n", program, TAVLEN_VERSION_TEXT);
  } else {
    return false;
  }
  *code = std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  return true;
}

}  // namespace VurUrar
