#pragma once
// The version manager: after each update check it writes the update descriptor that the updater
// reads ("TavlenDeskUpdate.conf" in the product's data folder), decides whether the updater
// runs, and starts it ("TavlenUpgrader -tavlen" by argument vector, found by UpdaterProgramPath).
// A forced update then broadcasts "WM_FORCEQUIT", which ends the UI.  Once an hour it checks
// whether the updater has run today ("Version.ini" [versioninfo] LastTime) and asks otherwise.
// A check the user asked for that gets no answer ends in a notice saying so, not in the updater
// (which would call the client up to date).
//
//   auto mgr = CVersionMgr::Create();   // held by a shared pointer (its callbacks hold it weakly)
//   mgr->CheckForUpdate(kRequestUser);
//
// Descriptor values are XML-escaped, so a message or an address with "&" or "<" reaches the
// updater as written.  UI thread, but the hourly check, which runs on the timer's owner loop.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TavlenFrontend/frontend_export.h"
#include "TavlenFrontend/runtime/MiniTimer.h"
#include "TavlenFrontend/update/UpdateConfigFetcher.h"

namespace VurUrar {

enum RequestType { kRequestUser = 0, kRequestPeriodic = 1 };

class TAVLEN_FRONTEND_EXPORT CVersionMgr : public std::enable_shared_from_this<CVersionMgr> {
 public:
  typedef std::function<bool(const std::vector<std::string>& argv)> Launcher;

  static std::shared_ptr<CVersionMgr> Create();
  // The manager made last, while it lives (the settings' "check for updates" reaches it here).
  static std::shared_ptr<CVersionMgr> Current();
  ~CVersionMgr();

  void CheckForUpdate(int requestType);
  void OnUpdateInfo(int requestType, const UpdateInfo& info);
  void ProcessUpgrade(int requestType, const UpdateInfo& info);
  int WriteUpdateDescriptor(const UpdateInfo& info);
  void LaunchUpdater(bool forced);
  static bool IsAutoUpgradeEnabled();
  static bool IsUpdateCheckedToday();
  void OnHourlyCheck();

  // The descriptor's text, as written (CR LF lines).
  static std::string DescriptorText(const UpdateInfo& info);
  static std::string DescriptorPath();
  static std::string VersionFilePath();
  // The updater beside the host program (an installation's bin/), else in the updater/ folder
  // beside the host's folder (a build tree); the path beside the host when neither exists.
  static std::string UpdaterProgramPath(const std::string& hostProgram);
  // Tests: how the updater is started (null: a process from the host's folder).
  static void SetLauncherForTesting(Launcher launcher);

 private:
  CVersionMgr();
  void StartHourlyCheck();
  // A check the user asked for got no answer: a notice says so.
  void TellCheckFailed();

  CMiniTimer m_timer;
  UpdateConfigFetcher m_fetcher;
};

}  // namespace VurUrar
