// Helper program of log_exit_test: logs a few lines (fewer than a batch) and ends normally.
#include <cstdlib>

#include "base/MessageLoop.h"
#include "common/DiskLog.h"

int main(int argc, char** argv) {
  int lines = argc > 1 ? atoi(argv[1]) : 5;
  VurUrar::CMessageLoop loop;
  VurUrar::CDiskLog::InitDiskLog(&loop, &loop, argc > 2);
  for (int i = 1; i <= lines; ++i)
    VurUrar::CDiskLog::LogThreadSafe(L"child", __LINE__, L"main", 2, L"OmbrixCommon",
                                     L"exit line %d", i);
  loop.PostTask(new VurUrar::CMessageLoop::QuitTask, 0);
  loop.Run();
  return 0;
}
