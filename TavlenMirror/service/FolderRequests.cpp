// The sync folder change (which starts the engine), the proxy, the reset mark and the history.
// The change is checked against the user's list of synced folders on the folder checks' thread
// (FolderRequests.h) and applied and answered back on the main loop, in the order changes came.
// A sync folder that is not absolute, climbs with ".." or holds a NUL is refused: the answer
// carries the invalid-path text and the folder in use stays.  Every folder is compared and kept
// in its one normalised spelling (safepath::NormaliseFolder).  A folder that lies inside, holds
// or is a folder another instance of the user syncs is refused with code 148 and a line naming
// both (common/SyncFolderList.h).
#include "TavlenWire/OmbrixNetMgr.h"
#include "base/DiskUtilString.h"
#include "common/DiskLog.h"
#include "common/SyncFolderList.h"
#include "kalderCore/public/common/TextConv.h"
#include "service/FolderRequests.h"
#include "service/GuidExaminer.h"
#include "service/Notifications.h"
#include "kalderCore/public/common/FileSystem.h"
#include "service/SafePaths.h"
#include "service/SyncPathHelper.h"
#include "service/TavlenContext.h"
#include "service/TavlenMirror.h"

namespace VurUrar {

namespace {

const wchar_t kModule[] = L"TavlenMirror";

// Records `folder` as this instance's in the user's list of synced folders (whichever program
// named it: the desktop application, a main job, tavlenctl).  False, with the line that says
// why, when another instance of the user syncs a folder that it lies in, holds or is, or when
// the list cannot be used: a nested folder would be synced twice, each sync copying the other's
// downloads one level further down.  On the checking thread: it may wait on the disk.
bool TakeFolder(const std::string& folder, std::string* why) {
  const std::string list = CSyncFolderList::DefaultFolder(why);
  if (!list.empty()) {
    CSyncFolderList folders(list);
    // This daemon holds the instance's mark while it runs, so that a refusal of a folder near
    // this one says that it keeps it.
    CSyncFolderList::TakeSteps steps;
    steps.runs = true;
    switch (folders.Take(CSyncFolderList::ThisInstance(), folder, why, steps)) {
      case CSyncFolderList::kFree: return true;
      case CSyncFolderList::kTaken: return false;
      default: break;
    }
  }
  *why = "cannot sync " + folder + ": " + *why;
  return false;
}

typedef std::function<void(int, const ipc::CSyncPathChangeRsp&)> PathAnswer;

// The same folder with other keys: the keys are applied (the cloud side starts again with
// them); without keys, or with the same ones, nothing changes.
bool SameFolderKeys(const ipc::CSyncPathChangeReq& req, std::string* mainDirKey) {
  if (req.main_dir_key.empty() || req.main_dir_key == *mainDirKey) return false;
  TAVLOG(1, kModule, L"SyncPathChange keeps the folder, new main dir key");
  *mainDirKey = req.main_dir_key;
  return true;
}

}  // namespace

CFolderChecks::~CFolderChecks() {
  {
    std::lock_guard<std::mutex> g(lock_);
    ending_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CFolderChecks::Post(std::function<void()> check) {
  std::lock_guard<std::mutex> g(lock_);
  queue_.push_back(std::move(check));
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  wake_.notify_one();
}

void CFolderChecks::Run() {
  for (;;) {
    std::function<void()> check;
    {
      std::unique_lock<std::mutex> g(lock_);
      wake_.wait(g, [this] { return ending_ || !queue_.empty(); });
      // Checks that did not start when the owner goes are dropped: nobody waits to apply them.
      if (ending_) return;
      check = std::move(queue_.front());
      queue_.pop_front();
    }
    check();
  }
}

void CTavlenMirror::DoServerAction(const ipc::CSyncPathChangeReq& req,
                                   ipc::CSyncPathChangeRsp& rsp, PathAnswer answer) {
  // One spelling per folder: "/a/Sync/", "/a//Sync", "/a/./Sync" and a link to it are the folder
  // in use, never a new one.
  const std::string folder = safepath::NormaliseFolder(req.new_sync_path);
  if (folder.empty() || folder == "/") {
    // The folder in use stays; nothing below is derived from a path that could climb or be cut.
    TAVLOG(1, kModule, L"Refused the unsafe sync path(%s)", req.new_sync_path.c_str());
    rsp.retmsg = CSyncPathHelper::kInvalidPathText;
    answer(0, rsp);
    return;
  }
  if (folder == syncRoot && folderChangesPending == 0) {
    if (SameFolderKeys(req, &mainDirKey)) PostStartupTask();
    answer(0, rsp);
    return;
  }
  // The check runs off this loop: a recorded folder that does not answer holds it a few
  // seconds, and every other request (status among them) is served meanwhile.  Changes are
  // applied in the order they came.
  if (!folderChecks) folderChecks = std::make_shared<CFolderChecks>();
  ++folderChangesPending;
  struct Apply : CTask {
    boost::weak_ptr<CTavlenMirror> facade;
    ipc::CSyncPathChangeReq req;
    ipc::CSyncPathChangeRsp rsp;
    std::string folder, refusal;
    bool taken = false;
    PathAnswer answer;
    void Run() override {
      if (boost::shared_ptr<CTavlenMirror> self = facade.lock())
        answer(self->ApplySyncPathChange(req, folder, taken, refusal, rsp), rsp);
    }
  };
  Apply* apply = new Apply;
  apply->facade = shared_from_this();
  apply->req = req;
  apply->rsp = rsp;
  apply->folder = folder;
  apply->answer = std::move(answer);
  // Owned by the check until it is posted (a check dropped unrun lets it go).
  auto owned = std::make_shared<std::unique_ptr<Apply>>(apply);
  std::shared_ptr<CMessageLoop> loop = mainLoop;
  folderChecks->Post([owned, loop] {
    Apply* a = owned->get();
    a->taken = TakeFolder(a->folder, &a->refusal);
    loop->PostTask(owned->release(), 0);
  });
}

int CTavlenMirror::ApplySyncPathChange(const ipc::CSyncPathChangeReq& req,
                                       const std::string& folder, bool taken,
                                       const std::string& refusal, ipc::CSyncPathChangeRsp& rsp) {
  --folderChangesPending;
  if (folder == syncRoot) {
    if (SameFolderKeys(req, &mainDirKey)) PostStartupTask();
    return 0;
  }
  if (!taken) {
    // The folder in use stays, nothing is made of the refused one, and the requester, which
    // shows the line, alone hears of it: the sync that runs goes on.
    TAVLOG(1, kModule, L"Refused the sync path(%s): %s", folder.c_str(), refusal.c_str());
    rsp.retmsg = refusal;
    return CSyncFolderList::kRefusedCode;
  }
  // A recorded folder that did not answer, beside this one by its name.
  if (!refusal.empty()) TAVLOG(1, kModule, L"SyncPathChange: %s", refusal.c_str());
  if (!req.main_dir_key.empty()) mainDirKey = req.main_dir_key;
  syncRoot = folder;
  OmbrixNet::COmbrixNetMgr* net = OmbrixNet::COmbrixNetMgr::GetSingletonPtr();
  const unsigned long long uin = net ? net->GetUserUin() : 0;
  workDir = syncRoot + "/" + ".kalder";
  userWorkDir = workDir + "/" + DiskUtil::format("%llu", uin);
  {
    // The engine of the previous folder may still be reporting until the start-up closes it.
    std::lock_guard<std::recursive_mutex> g(runLock);
    syncRootW = kalder::fromUtf8(syncRoot);
  }
  if (auto sdkContext = std::dynamic_pointer_cast<TavlenContext>(context))
    sdkContext->setWorkPath(userWorkDir);
  TAVLOG(1, kModule, L"SyncPathChange is (%s)", syncRoot.c_str());
  // The engine of the previous folder begins no sync before the start-up closes it: a client
  // told of the change below takes every sync after it for the new folder's.
  if (client) client->pause(true);
  ipc::CNotifySyncStateReq state;
  state.sync_state = 10;
  notify::SyncState(state);
  PostStartupTask();
  return 0;
}

int CTavlenMirror::DoServerAction(const ipc::CProxyChangeReq& req, ipc::CProxyChangeRsp&) {
  proxyInfo.type = static_cast<int32_t>(req.type);
  proxyInfo.url = DiskUtil::Utf8ToWS(req.url);
  proxyInfo.port = DiskUtil::Utf8ToWS(req.port);
  proxyInfo.user = DiskUtil::Utf8ToWS(req.user);
  proxyInfo.password = DiskUtil::Utf8ToWS(req.psw);
  if (OmbrixNet::COmbrixNetMgr* net = OmbrixNet::COmbrixNetMgr::GetSingletonPtr())
    net->OnProxyChange(proxyInfo);
  return 0;
}

int CTavlenMirror::DoServerAction(const ipc::CResetSyncReq& req, ipc::CResetSyncRsp&) {
  if (req.req_type != 0) return 0;
  if (client) client->pause(true);
  int err = 0;
  const int fd =
      userWorkDir.empty() ? -1 : safepath::OpenFolderInside(syncRoot, userWorkDir, false, &err);
  if (fd >= 0) {
    // The mark is written only into a real folder of the sync folder.
    kalder::fileCloseFolder(fd);
    TAVLOG(1, kModule, L"receive Reset Sync Req");
    CGuidExaminer::WriteResetFlag(userWorkDir, true);
  } else if (!userWorkDir.empty()) {
    TAVLOG(1, kModule, L"Reset mark refused for the work folder(%s),err(%d)", userWorkDir.c_str(),
           err);
  }
  if (CSyncPathHelper* helper = CSyncPathHelper::GetSingletonPtr()) helper->UnInit();
  return 0;
}

int CTavlenMirror::DoServerAction(const ipc::CDeleteHistoryReq&, ipc::CDeleteHistoryRsp&) {
  if (client && client->history()) client->history()->clear();
  return 0;
}

}  // namespace VurUrar
