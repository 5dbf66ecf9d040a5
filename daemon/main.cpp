// The daemon program's entry: the one module does the whole run.
#include <google/protobuf/stubs/logging.h>

#include <string>
#include <vector>

#include "base/Version.h"
#include "common/DiskLog.h"
#include "daemon/YomoSyncModule.h"

TAVLEN_EMBED_FILE_VERSION();

namespace {

// The protobuf library's own messages (among them its warning about the drive's binary folder
// keys, which travel in text fields of the channel's messages) go to the daemon's log, not to
// the terminal of whoever started it.
void ProtobufToLog(google::protobuf::LogLevel level, const char* file, int line,
                   const std::string& message) {
  const int ours = level >= google::protobuf::LOGLEVEL_ERROR ? 1 : 3;
  const std::wstring where = VurUrar::CDiskLog::Widen(file ? file : "");
  const std::wstring text = VurUrar::CDiskLog::Widen(message.c_str());
  TAVLOG(ours, L"protobuf", L"%ls:%d %ls", where.c_str(), line, text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  google::protobuf::SetLogHandler(&ProtobufToLog);
  std::vector<std::string> args(argv + 1, argv + argc);
  return TheModule().WinMain(args);
}
