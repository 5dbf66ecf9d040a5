// The main window's requests as the delegate and the login manager serve them.
#include "TavlenFrontend/mainwnd/MainRequests.h"

#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/login/DiskLoginMgr.h"

namespace VurUrar {
namespace GUI {

namespace {

// Forwards each request to the delegate or, for opening the local side and quitting, to the login
// manager. The singleton is looked up on every call, so none is held here past its life. When it
// is absent the request is silently dropped.
class CDelegateRequests : public IMainRequests {
 public:
  void StartOmbrix() override {
    if (auto* d = D()) d->StartOmbrix();
  }
  void SyncStartImmediately() override {
    if (auto* d = D()) d->SyncStartImmediately();
  }
  void SyncPause() override {
    if (auto* d = D()) d->SyncPause();
  }
  void SyncResume() override {
    if (auto* d = D()) d->SyncResume();
  }
  void SyncIsPausedGet() override {
    if (auto* d = D()) d->SyncIsPausedGet();
  }
  void SyncStateGet() override {
    if (auto* d = D()) d->SyncStateGet();
  }
  void UserSyncPathChange() override {
    if (auto* d = D()) d->UserSyncPathChange();
  }
  void SyncInterruptCallBack(bool continueSync) override {
    if (auto* d = D()) d->SyncInterruptCallBack(continueSync);
  }
  void UserInfoGet() override {
    if (auto* d = D()) d->UserInfoGet();
  }
  void UserInfoGetInterval() override {
    if (auto* d = D()) d->UserInfoGetInterval();
  }
  // The slot is captured by value because the reference may be gone when the reply comes. Without
  // a delegate it is never called, so a caller can't count on an answer.
  void GetStashInfo(const StashSlot& slot) override {
    if (auto* d = D())
      d->GetStashInfo([slot](const tavlen::mobox::__tag_get_stash_info_req&,
                             const tavlen::mobox::__tag_get_stash_info_rsp& rsp) {
        if (slot) slot(rsp);
      });
  }
  void LagDownloadTaskRequest(const std::string& id) override {
    if (auto* d = D()) d->LagDownloadTaskRequest(id);
  }
  void ActCloseYellowBarRequest(int32_t actId) override {
    if (auto* d = D()) d->ActCloseYellowBarRequest(actId);
  }
  void OpenLocal() override {
    if (auto* login = CDiskLoginMgr::GetSingletonPtr()) login->OpenLocal();
  }
  int QuitOmbrix() override {
    auto* login = CDiskLoginMgr::GetSingletonPtr();
    // Callers get 1 when there is no login manager to ask.
    return login ? login->QuitOmbrix() : 1;
  }

 private:
  static CDiskDelegate* D() { return CDiskDelegate::GetSingletonPtr(); }
};

// Not owned: whoever installs an object keeps it alive until it is replaced or reset.
IMainRequests* g_installed = nullptr;

}  // namespace

// Never returns null, so callers use the result unchecked. The default object is built on first
// use.
IMainRequests* MainRequests() {
  static CDelegateRequests delegateRequests;
  return g_installed ? g_installed : &delegateRequests;
}

// Passing null brings back the delegate-backed requests.
void SetMainRequestsForTesting(IMainRequests* requests) { g_installed = requests; }

}  // namespace GUI
}  // namespace VurUrar
