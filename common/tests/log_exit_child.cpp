// Helper program of log_exit_test: logs a few lines (fewer than a batch) and ends normally.
// Arguments: the number of lines, then "shell" for the shell extension's file, "threads" to
// log them from four threads to a log thread of its own, or "hook" to log them through the
// logging macro, the last one from an exit handler registered before the macro was first used.
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/MessageLoop.h"
#include "base/Thread.h"
#include "common/DiskLog.h"

namespace {

void LogThroughTheMacro(int i) { TAVLOG(1, L"OmbrixCommon", L"exit line %d", i); }

int g_lines = 0;
void LogAtExit() { LogThroughTheMacro(g_lines); }

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? atoi(argv[1]) : 5;
  const char* mode = argc > 2 ? argv[2] : "";
  if (strcmp(mode, "threads") == 0) {
    VurUrar::CThreadDefault logThread("log");
    logThread.StartThread();
    VurUrar::CDiskLog::InitDiskLog(logThread.GetMsgLoop().get(), nullptr, false);
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
      producers.emplace_back([t, lines] {
        for (int i = 1; i <= lines; ++i)
          VurUrar::CDiskLog::LogThreadSafe(L"child", __LINE__, L"main", 2, L"OmbrixCommon",
                                           L"exit t%d line %d", t, i);
      });
    for (auto& p : producers) p.join();
    logThread.StopThread();
    return 0;
  }
  if (strcmp(mode, "hook") == 0) {
    // The log's loops live as long as the process, as a file manager's threads do.
    auto* loop = new VurUrar::CMessageLoop;
    VurUrar::CDiskLog::InitDiskLog(loop, loop, false);
    g_lines = lines;
    std::atexit(&LogAtExit);
    for (int i = 1; i < lines; ++i) LogThroughTheMacro(i);
    loop->PostTask(new VurUrar::CMessageLoop::QuitTask, 0);
    loop->Run();
    return 0;
  }
  VurUrar::CMessageLoop loop;
  VurUrar::CDiskLog::InitDiskLog(&loop, &loop, *mode != 0);
  for (int i = 1; i <= lines; ++i)
    VurUrar::CDiskLog::LogThreadSafe(L"child", __LINE__, L"main", 2, L"OmbrixCommon",
                                     L"exit line %d", i);
  loop.PostTask(new VurUrar::CMessageLoop::QuitTask, 0);
  loop.Run();
  return 0;
}
