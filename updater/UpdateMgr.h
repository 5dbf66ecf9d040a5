#pragma once
// The update controller: the descriptor record, the current download task, the forced-mode
// process closing, the install hand-off and the version record.  UI thread only.
//
// Install reads the package and its signature once into a sealed copy (SealedPackage.h), checks
// that and starts the installer from it, so nothing can swap the bytes between check and launch;
// it waits for the installer and reports how it ended.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/message_queue.h"
#include "updater/DownTask.h"
#include "updater/PackageCheck.h"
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
constexpr int kResultLaunchFailed = 10;  // not started, or elevation refused
constexpr int kResultInstallFailed = 11;  // the installer ran and failed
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
  // Checks a sealed copy of the package, runs the installer from it and waits: 0, 3, 4-7, 10
  // or 11.
  int Install();
  int VerifyPackage(const std::string& path) const;
  // The installer's argument vector for the sealed package at sealedPath (a .deb goes to the
  // package tool).
  std::vector<std::string> InstallerCommand(const std::string& sealedPath, bool deb,
                                            bool elevate) const;
  // https, or loopback http where the configuration allows it (tests).
  bool IsAllowedUrl(const std::wstring& url) const;

  // The version record.
  std::wstring GetInstalledVersionText() const;
  void WriteLastTime() const;
  void WriteHasSiUpdated() const;

 private:
  PackageExpectation Expectation() const;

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
