// The update program: one instance per logon session (the lock "Zenvoro-TavlenDesk-Upgrade"; a
// second start brings the running instance's window forward), one thread, one modal window.
// Started by the UI with "-tavlen" after it wrote the descriptor; the exit code is the command
// that ended the window (0 for a second instance, or after the installer was started), or the
// installer's failure, 10 when it did not start and 11 when the install failed.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/DiskUtilString.h"
#include "base/MessageLoop.h"
#include "base/ProgramOptions.h"
#include "platform/veld/VeldUtil.h"
#include "platform/win/error_codes.h"
#include "platform/win/install_prefix.h"
#include "platform/win/named_sync.h"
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

// The layouts of the installation this program belongs to; $TAVLEN_UPGRADER_LAYOUTS names
// others (a build tree has none of its own).
std::wstring LayoutFolder() {
  const char* env = std::getenv("TAVLEN_UPGRADER_LAYOUTS");
  if (env && *env) return VurUrar::DiskUtil::Utf8ToWS(env);
  return VurUrar::DiskUtil::Utf8ToWS(winplat::InstalledDataFolder("updater/layouts"));
}

class RunDialog : public VurUrar::CTask {
 public:
  RunDialog(std::vector<std::wstring> arguments, int* code)
      : m_arguments(std::move(arguments)), m_code(code) {}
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
    VurUrar::CMessageLoop::Current()->PostTask(new VurUrar::CMessageLoop::QuitTask, 0);
  }

 private:
  std::vector<std::wstring> m_arguments;
  int* m_code;
};

}  // namespace

int main(int argc, char** argv) {
  int answered = 0;
  if (VurUrar::AnswerProgramOption(argc, argv, "TavlenUpgrader", kUsage, &answered))
    return answered;
  HANDLE instance = CreateMutexW(nullptr, TRUE, VurUrar::Update::kInstanceMutex);
  if (!instance) return 0;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // The running instance keeps its window and brings it forward; this one ends.
    CloseHandle(instance);
    VurUrar::Update::AskRunningInstanceToShow();
    return 0;
  }
  std::vector<std::wstring> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(VurUrar::DiskUtil::Utf8ToWS(argv[i]));

  VurUrar::CMessageLoopUI loop;
  Util::Veld::Initialize();
  std::wstring layouts = LayoutFolder();
  FS::AddFileSystem(FS::kFolderFileSystem, layouts.c_str(), L"platformxtml:");
  FS::AddFileSystem(FS::kFolderFileSystem, layouts.c_str(), L"platformtheme:");
#ifdef TAVLEN_UPGRADER_WITH_QT
  veld::qt::Install();
#endif
  int code = 0;
  loop.PostTask(new RunDialog(arguments, &code), 0);
  loop.Run();
#ifdef TAVLEN_UPGRADER_WITH_QT
  veld::qt::Uninstall();
#endif
  CloseHandle(instance);
  return code;
}
