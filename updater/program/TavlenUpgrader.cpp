// The update program: one instance per logon session (the lock "Zenvoro-TavlenDesk-Upgrade"; a
// second start brings the running instance's window forward), one thread, one modal window.
// Started by the UI with "-tavlen" after it wrote the descriptor; the exit code is the command
// that ended the window (0 for a second instance, or after the installer was started), or the
// installer's failure, 10 when it did not start and 11 when the install failed, or 255 when the
// program could not start at all: why is said on stderr and in "TavlenUpgrader.log" of the log
// folder, since no window shows it.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/DiskUtilFile.h"
#include "base/DiskUtilString.h"
#include "base/MessageLoop.h"
#include "base/ProgramOptions.h"
#include "platform/veld/VeldUtil.h"
#include "platform/win/error_codes.h"
#include "platform/win/install_prefix.h"
#include "platform/win/named_sync.h"
#include "platform/win/process.h"
#include "platform/zentcommon/ZentFS.h"
#include "updater/MainDlg.h"
#include "updater/UpdaterInstance.h"
#ifdef TAVLEN_UPGRADER_WITH_QT
#include "platform/veld/qt/VeldQt.h"
#endif

namespace {

const char kUsage[] =
    "usage: TavlenUpgrader -tavlen\n"
    "       TavlenUpgrader --help | --version\n"
    "The update window, started by the desktop application when a new version is offered:\n"
    "it shows the update described in TavlenDeskUpdate.conf of the application's data folder,\n"
    "downloads it and starts its installation.\n";

constexpr int kStartFailed = 255;
const char kLayoutFile[] = "Updater.xml";
const char kLogFile[] = "TavlenUpgrader.log";
constexpr int64_t kLogLimitBytes = 64 * 1024;  // a longer log starts again

// A start that failed, on stderr and as a line of the program's log (made 0600 in the log
// folder), as a person who started the program sees no window to tell them.
void ReportStartFailure(const std::string& reason) {
  std::fprintf(stderr, "TavlenUpgrader: %s\n", reason.c_str());
  using VurUrar::DiskUtil::CDiskFile;
  const std::string folder =
      VurUrar::DiskUtil::GetProductFolder(VurUrar::DiskUtil::kProductLogFolder, true);
  if (folder.empty()) return;
  const std::string path = folder + "/" + kLogFile;
  CDiskFile log;
  const bool full = VurUrar::DiskUtil::FileSizeOf(path) > kLogLimitBytes;
  if (!log.Open(path, full ? CDiskFile::kCreateTruncate : CDiskFile::kAppend, 0600)) return;
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const std::string line = std::string(stamp) + " start failed: " + reason + "\n";
  log.WriteAll(line.data(), line.size());
}

// The folder of the running program, "" when unknown.
std::string ProgramFolder() {
  char path[4096] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) return std::string();
  const std::string program(path, length);
  return program.substr(0, program.rfind('/'));
}

// The folder of the window's layout: the one $TAVLEN_UPGRADER_LAYOUTS names, else the
// installation's (<prefix>/share/tavlen/updater/layouts), else "layouts" beside the program, as a
// build tree keeps it.  "" when none holds the layout; *looked lists where it looked.
std::string LayoutFolder(std::string* looked) {
  std::vector<std::string> candidates;
  const char* env = std::getenv("TAVLEN_UPGRADER_LAYOUTS");
  if (env && *env) {
    candidates.push_back(env);  // named on purpose: no other is taken instead
  } else {
    const std::string installed = winplat::InstalledDataFolder("updater/layouts");
    if (!installed.empty()) candidates.push_back(installed);
    const std::string own = ProgramFolder();
    if (!own.empty()) candidates.push_back(own + "/layouts");
  }
  for (const std::string& folder : candidates) {
    if (VurUrar::DiskUtil::FileExists(folder + "/" + kLayoutFile)) return folder;
    *looked += (looked->empty() ? "" : ", ") + folder;
  }
  return std::string();
}

class RunDialog : public VurUrar::CTask {
 public:
  RunDialog(std::vector<std::wstring> arguments, std::string layouts, int* code)
      : m_arguments(std::move(arguments)), m_layouts(std::move(layouts)), m_code(code) {}
  void Run() override {
    using namespace VurUrar::Update;
    UpdaterConfig config = UpdaterConfig::FromEnvironment();
    CUpdaterSystem system(config.processWaitMs);
    CShowRequests requests;
    {
      CMainDlg dialog(config, &system, m_arguments);
      dialog.SetShowRequests(&requests);
      *m_code = dialog.DoModal();
    }
    if (*m_code == -1) {
      ReportStartFailure("the window could not be made from " + m_layouts + "/" + kLayoutFile);
      *m_code = kStartFailed;
    }
    VurUrar::CMessageLoop::Current()->PostTask(new VurUrar::CMessageLoop::QuitTask, 0);
  }

 private:
  std::vector<std::wstring> m_arguments;
  std::string m_layouts;
  int* m_code;
};

}  // namespace

int main(int argc, char** argv) {
  int answered = 0;
  if (VurUrar::AnswerProgramOption(argc, argv, "TavlenUpgrader", kUsage, &answered))
    return answered;
  HANDLE instance = CreateMutexW(nullptr, TRUE, VurUrar::Update::kInstanceMutex);
  if (!instance) {
    ReportStartFailure("the session's instance lock cannot be taken (error " +
                       std::to_string(GetLastError()) + ")");
    return kStartFailed;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // The running instance keeps its window and brings it forward; this one ends.
    CloseHandle(instance);
    VurUrar::Update::AskRunningInstanceToShow();
    return 0;
  }
  std::string looked;
  const std::string layouts = LayoutFolder(&looked);
  if (layouts.empty()) {
    ReportStartFailure(std::string("no window layout ") + kLayoutFile + " in " +
                       (looked.empty() ? std::string("any folder") : looked));
    CloseHandle(instance);
    return kStartFailed;
  }
  std::vector<std::wstring> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(VurUrar::DiskUtil::Utf8ToWS(argv[i]));

  VurUrar::CMessageLoopUI loop;
  Util::Veld::Initialize();
  const std::wstring mounted = VurUrar::DiskUtil::Utf8ToWS(layouts);
  FS::AddFileSystem(FS::kFolderFileSystem, mounted.c_str(), L"platformxtml:");
  FS::AddFileSystem(FS::kFolderFileSystem, mounted.c_str(), L"platformtheme:");
#ifdef TAVLEN_UPGRADER_WITH_QT
  veld::qt::Install();
#endif
  int code = 0;
  loop.PostTask(new RunDialog(arguments, layouts, &code), 0);
  loop.Run();
#ifdef TAVLEN_UPGRADER_WITH_QT
  veld::qt::Uninstall();
#endif
  CloseHandle(instance);
  return code;
}
