#pragma once
// The update controller: the descriptor record, the current download task, the forced-mode
// process closing, the install hand-off and the version record.  UI thread only.
//
// Install copies the package and its signature into a fresh private 0700 folder, checks the
// copy and launches that same copy, so nothing can swap the file between check and launch.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/message_queue.h"
#include "updater/DownTask.h"
#include "updater/UpdateDescriptor.h"
#include "updater/UpdaterConfig.h"
#include "updater/UpdaterSystem.h"

namespace VurUrar {
namespace Update {

// Result codes shown by the main window.
constexpr int kResultOk = 0;
constexpr int kResultNotStarted = 2;
constexpr int kResultNoPackagePath = 3;
constexpr int kResultProcessStillRuns = 8;
constexpr int kResultUserDeclined = 9;
constexpr int kResultLaunchFailed = 10;
// Rounds of asking before a process that will not end gives up.
constexpr int kCloseRounds = 3;

// Asks the user a question over the main window; true when confirmed.
typedef std::function<bool(const std::wstring& message)> AskUser;

class CUpdateMgr {
 public:
  CUpdateMgr(const UpdaterConfig& config, IUpdaterSystem* system)
      : m_config(config), m_system(system) {}

  // Stores the window, reads the descriptor; loaded when that gave 0.  Returns the read's result.
  uint32_t Load(HWND window);
  bool IsLoaded() const { return m_loaded; }
  const CUpdateDescriptor& Descriptor() const { return m_descriptor; }
  void SetDownloadKind(int kind) { m_downloadKind = kind; }

  // A new download task, started with protocol 0: 0, or kResultNotStarted.
  int StartOptional();
  // Closes the process the descriptor names (asking first), then downloads: 0, 2, 8 or 9.
  int StartForced(const AskUser& ask);
  // Checks a private copy of the package and starts the installer from it: 0, 3, 4-7 or 10.
  int Install();
  int VerifyPackage(const std::string& path) const;
  // The installer's argument vector for a package.
  std::vector<std::string> InstallerCommand(const std::string& package, bool elevate) const;

  // The version record.
  std::wstring GetInstalledVersionText() const;
  void WriteLastTime() const;
  void WriteHasSiUpdated() const;

 private:
  std::string MakePrivateCopy() const;

  UpdaterConfig m_config;
  IUpdaterSystem* m_system;
  bool m_loaded = false;
  CUpdateDescriptor m_descriptor;
  std::unique_ptr<DiskTransfer::CDownTask> m_task;
  // Earlier tasks keep running; they are kept so that their callbacks still find them.
  std::vector<std::unique_ptr<DiskTransfer::CDownTask>> m_earlier;
  int m_downloadKind = kDownloadKindBigFile;
  HWND m_window = nullptr;
  // Made with the first download; goes first, so no callback outlives the tasks.
  std::unique_ptr<CFetchThread> m_fetch;
};

}  // namespace Update
}  // namespace VurUrar
