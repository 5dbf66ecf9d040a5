#pragma once
// What the tray asks of the parts of the UI that are not its own: the sign-in (login manager)
// and the sync progress (the main window's progress manager).  Each is an interface that the
// host installs (TrayLoginLink.h, TrayProgressLink.h are the adapters).  With none installed the
// tray counts as signed out with no sign-in under way, and ignores sync-state notifications.
//
//   SetTrayLogin(&loginAdapter);       // the host, once the login manager exists
//   SetTrayProgress(&progressAdapter); // the main window's progress manager
//
// The views the tray opens are reached only through the view registry by their ids; two of them
// take the tray's inputs through the small interfaces at the end (a view that does not implement
// them is shown plainly).  UI thread only.
#include <cstdint>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "TavlenFrontend/frontend_export.h"
#include "ipc/IpcStructs.h"
#include "platform/win/message_queue.h"
#include "platform/zentcommon/ZentData.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT ITrayLogin {
 public:
  typedef boost::signals2::signal<void(unsigned long)> LoginAllComplete;
  virtual ~ITrayLogin() = default;
  virtual bool HasLogin() = 0;         // the account and password steps are done
  virtual bool HasAccountLogin() = 0;  // the account step is done
  virtual bool IsLoginInProgress() = 0;
  virtual void AutoReLogin(int reason) = 0;
  virtual void ReLoginWhenUpdateTGTError() = 0;
  virtual void FreshYomoTicket() = 0;
  virtual int QuitOmbrix() = 0;  // 1 when the user confirmed the quit
  virtual void OpenLocal() = 0;
  virtual int LogoutWithConfirm() = 0;
  virtual boost::signals2::connection SubscribeOnLoginAllComplete(
      const LoginAllComplete::slot_type& slot) = 0;
};

class TAVLEN_FRONTEND_EXPORT ITrayProgress {
 public:
  typedef boost::signals2::signal<void(int64_t transfers)> TotalProgress;
  virtual ~ITrayProgress() = default;
  // Whether the progress manager exists now.
  virtual bool IsPresent() { return true; }
  virtual void SetSyncStatus(int status) = 0;
  virtual int64_t GetFailedCount() = 0;
  virtual int64_t GetTransferCount() = 0;
  virtual void GetStatusImageAndText(CZentStringW& image, CZentStringW& action) = 0;
  virtual void DoSyncAction() = 0;
  virtual void StopTimers() = 0;
  virtual boost::signals2::connection SubscribeOnTotalProgress(
      const TotalProgress::slot_type& slot) = 0;
};

// Not owned; null removes.  The tray reads them at each use, so they may come after it.
TAVLEN_FRONTEND_EXPORT void SetTrayLogin(ITrayLogin* login);
TAVLEN_FRONTEND_EXPORT ITrayLogin* GetTrayLogin();
TAVLEN_FRONTEND_EXPORT void SetTrayProgress(ITrayProgress* progress);
TAVLEN_FRONTEND_EXPORT ITrayProgress* GetTrayProgress();

// "VurUrarMain@ConflictWnd": the pairs to resolve, then shown over the main window.  A view made
// by the tray also finds the pairs in its creation bag: "ConflictItems", an array of bags with
// "LeftPath", "LeftSize", "LeftMtime", "LeftSha1" and the same four for "Right".
class TAVLEN_FRONTEND_EXPORT ITrayConflictTarget {
 public:
  virtual ~ITrayConflictTarget() = default;
  virtual void SetConflictItems(const std::vector<ipc::ConflictItemPair>& pairs,
                                IZentData* data) = 0;
  virtual void ShowOverMainWnd() = 0;
};
// "ConfigWnd@ConfigView": shown next to the tray at the anchor point.
class TAVLEN_FRONTEND_EXPORT ITrayAnchoredPanel {
 public:
  virtual ~ITrayAnchoredPanel() = default;
  virtual void ShowNearTray(int show, int nearTray, const POINT& anchor) = 0;
};

// The conflict pairs as the creation bag carries them, and back.
TAVLEN_FRONTEND_EXPORT void PutConflictItems(IZentData* bag,
                                             const std::vector<ipc::ConflictItemPair>& pairs);
TAVLEN_FRONTEND_EXPORT std::vector<ipc::ConflictItemPair> GetConflictItems(IZentData* bag);

}  // namespace GUI
}  // namespace VurUrar
