// The daemon program's entry: the one module does the whole run.
#include <google/protobuf/stubs/logging.h>
#include <malloc.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "base/DiskUtilFile.h"
#include "base/ProgramOptions.h"
#include "base/Version.h"
#include "common/DiskLog.h"
#include "daemon/YomoSyncModule.h"
#include "ipc/IpcEndpointNames.h"
#include "platform/win/instance_lock.h"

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

// Blocks of 128 KiB and more come from their own mappings, returned whole when freed.  glibc
// otherwise raises that bound to the largest block freed so far (up to 32 MiB: a run's lists
// of a large tree), after which such blocks land in the thread arenas between records that
// stay, and the pages they leave free are not given back: a download of 20,000 small files
// peaked 20 MiB higher that way.
void KeepLargeBlocksMapped() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

const char kUsage[] =
    "usage: tavlen_daemon [vivizodu 1]\n"
    "       tavlen_daemon --help | --version\n"
    "The sync daemon: keeps the signed-in account's sync folder in agreement with the drive\n"
    "and serves the desktop application and tavlenctl over its channel until it is asked to\n"
    "quit (tavlenctl quit) or gets SIGINT or SIGTERM.  It is started by tavlendesk or by\n"
    "`tavlenctl launch`; its log is in ~/.local/share/Zenvoro/Logs.\n"
    "vivizodu 1: the command line its starters give it (tavlendesk starts the daemon from\n"
    "its own folder that way, as does `tavlenctl launch`, when no daemon runs for the user).\n"
    "The daemon reads nothing from it: it runs the same with those words, others or none.\n";

// One daemon for a data folder, whatever XDG_RUNTIME_DIR each start was given: the instance
// event and the sockets live in the runtime folder, which moves with it, so two starts from two
// environments would both run and apply the same changes to one sync folder.  The lock stays
// held until the process ends.  False, with the line said, when this start must end.
bool TakeDataFolderLock(int* code) {
  const std::string data =
      VurUrar::DiskUtil::GetProductFolder(VurUrar::DiskUtil::kProductDataFolder, false);
  static winplat::InstanceLock* const lock = new winplat::InstanceLock;
  winplat::LockHolder holder;
  std::string why;
  switch (lock->Take(data + "/" + VurUrar::DaemonEndpointNames().dataLockName, &holder, &why)) {
    case winplat::LockState::kTaken: return true;
    case winplat::LockState::kHeld: {
      const std::string pid = holder.pid > 0 ? " (pid " + std::to_string(holder.pid) + ")" : "";
      fprintf(stderr, "tavlen_daemon: a daemon already runs for the data folder %s%s; this one "
              "ends\n", data.c_str(), pid.c_str());
      *code = 0;
      return false;
    }
    case winplat::LockState::kFailed: break;
  }
  fprintf(stderr, "tavlen_daemon: cannot start: %s\n", why.c_str());
  *code = 1;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (VurUrar::AnswerProgramOption(argc, argv, "tavlen_daemon", kUsage, &code)) return code;
  // Without its data, log and runtime folders the daemon would run with nowhere to keep its
  // settings and logs and no socket: it says which folder is missing and why, and ends.
  std::string why;
  if (!VurUrar::DiskUtil::MakeUserFolders(&why)) {
    fprintf(stderr, "tavlen_daemon: cannot start: %s\n", why.c_str());
    return 1;
  }
  if (!TakeDataFolderLock(&code)) return code;
  KeepLargeBlocksMapped();
  google::protobuf::SetLogHandler(&ProtobufToLog);
  std::vector<std::string> args(argv + 1, argv + argc);
  return TheModule().WinMain(args);
}
