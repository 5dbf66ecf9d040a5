#pragma once
// What the main window, its transfer list and its notice strip ask of the rest of the UI: the
// daemon requests the delegate sends and the login manager's two actions.  The window calls
// MainRequests(); tests install a recording stand-in:
//
//   MainRequests()->SyncPause();                      // 22214
//   SetMainRequestsForTesting(&recorder);             // null restores the delegate's
//
// UI thread only.
#include <cstdint>
#include <functional>
#include <string>

#include "TavlenFrontend/frontend_export.h"
#include "ipc/ServerStructs.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT IMainRequests {
 public:
  typedef std::function<void(const tavlen::mobox::__tag_get_stash_info_rsp&)> StashSlot;

  virtual ~IMainRequests() = default;
  // Starts the daemon's sync with the stored folder (the request chain).
  virtual void StartOmbrix() = 0;
  virtual void SyncStartImmediately() = 0;  // 22213
  virtual void SyncPause() = 0;             // 22214
  virtual void SyncResume() = 0;            // 22215
  virtual void SyncIsPausedGet() = 0;       // 22226
  // 22217, answered through the delegate's SyncStateGet event (nothing where no daemon serves).
  virtual void SyncStateGet() {}
  // The stored sync folder changed: the daemon restarts with it.
  virtual void UserSyncPathChange() = 0;
  virtual void SyncInterruptCallBack(bool continueSync) = 0;  // 22231, msgType 4097
  virtual void UserInfoGet() = 0;                             // 22205
  virtual void UserInfoGetInterval() = 0;
  virtual void GetStashInfo(const StashSlot& slot) = 0;       // 22241
  virtual void LagDownloadTaskRequest(const std::string& id) = 0;  // 22250
  virtual void ActCloseYellowBarRequest(int32_t actId) = 0;        // 22240
  // The login manager: opens the local sync folder; asks to quit (0: the user declined).
  virtual void OpenLocal() = 0;
  virtual int QuitOmbrix() = 0;
};

// The installed requests; the delegate's when none is.
TAVLEN_FRONTEND_EXPORT IMainRequests* MainRequests();
TAVLEN_FRONTEND_EXPORT void SetMainRequestsForTesting(IMainRequests* requests);

// Message type of the mass-change interrupt and its answer.
constexpr int32_t kFluctuateMsgType = 4097;

}  // namespace GUI
}  // namespace VurUrar
