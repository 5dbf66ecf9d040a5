#pragma once
// The UI library's worker thread object and the start-up command.
//
// VurUrar::CTavlenMirror (here, the UI library's own class; the daemon's sync service has one of
// the same name that shares nothing with it) is a singleton with a thread of its own that runs a
// UI loop.  The delegate creates it; the host starts it with its UI loop and keeps the sync status
// and the paused flag in it:
//
//   VurUrar::CTavlenMirror::GetSingleton().Startup(uiLoop);     // after the delegate exists
//   VurUrar::CTavlenMirror::GetSingleton().SetSyncPause(1);     // the is-sync-paused event
//
// The delegate's destructor deletes it (the thread is stopped and joined then).
//
// CCommandStarted runs once the daemon took a new sync folder: it completes the local error
// texts of the drive's limits and marks the configuration centre's mount step complete.
#include <cstdint>
#include <map>
#include <string>

#include <boost/signals2/signal.hpp>
#include <boost/signals2/trackable.hpp>

#include "TavlenFrontend/frontend_export.h"
#include "TavlenFrontend/runtime/CommonCommand.h"
#include "base/Thread.h"
#include "common/Singleton.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {

class TAVLEN_FRONTEND_EXPORT CTavlenMirror : public Singleton<CTavlenMirror>,
                                            public boost::signals2::trackable,
                                            public CThreadUI {
 public:
  typedef boost::signals2::signal<void(int, const std::string&, const std::string&,
                                       const std::string&),
                                  boost::signals2::optional_last_value<void>, int>
      UINotifySignal;

  explicit CTavlenMirror(uint32_t value);
  ~CTavlenMirror() override;

  // Starts the worker thread (once) and posts its start-up task; always 1.
  int Startup(CMessageLoopUI* uiLoop);
  CMessageLoopUI* GetUiLoop() const { return m_uiLoop; }

  uint32_t GetSyncStatus() const { return m_syncStatus; }
  void SetSyncStatus(uint32_t status) { m_syncStatus = status; }
  int IsSyncPaused() const { return m_syncPaused; }
  void SetSyncPause(int paused) { m_syncPaused = paused; }

  int StartSync() { return 0; }
  int StopSync() { return 0; }
  int PauseSync() { return 0; }
  int ResumeSync() { return 0; }

  boost::signals2::connection SubscribeOnUINotify(const UINotifySignal::slot_type& slot,
                                                  int group);

 protected:
  uint32_t Run() override;
  int Mount(uint32_t) { return 1; }

 private:
  class StartupTask;

  UINotifySignal m_onUINotify;
  CMessageLoopUI* m_uiLoop = nullptr;
  uint32_t m_value;
  uint32_t m_syncStatus = 0;
  int m_syncPaused = 0;
};

// Error code -> local error text, read by the login's error-text look-up for codes the
// configuration centre has no text for.  Touched on the UI thread only.
TAVLEN_FRONTEND_EXPORT std::map<int, CZentStringW>& LocalErrorTexts();

class TAVLEN_FRONTEND_EXPORT CCommandStarted : public CCommonCommand {
 public:
  CCommandStarted();
  // The command's action: the limits into the error texts of 22, 21, 25 and 24 (each rebuilt
  // from its base text, so a second run leaves them as the first did), then mount complete.
  void DiskStartAndEndInit(CCommonCommand* command);
};

}  // namespace VurUrar
