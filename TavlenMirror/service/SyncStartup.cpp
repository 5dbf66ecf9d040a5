// Start-up: binds the facade to one sync folder and one account.  It runs on the main loop each
// time the UI names a new sync folder: the work folders inside it, the identity check, the cloud
// repository with its lanes and settings, the path rules, then the local repository and the
// engine client, which starts syncing.
//
//   <sync folder>/.kalder/<account>/           userWorkDir: the client's work folder
//        guid.ini  temp/  recycle/  local_library_<account low 32 bits>.db  .kalder/ (engine)
//
// A work folder is never synced, at the root or deeper down (another instance's).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cwchar>
#include <future>
#include <string>
#include <vector>

#include "TavlenWire/OmbrixNetMgr.h"
#include "base/DiskUtilPath.h"
#include "base/DiskUtilProcess.h"
#include "base/DiskUtilString.h"
#include "base/Version.h"
#include "common/DiskLog.h"
#include "kalderCore/public/common/CpuThrottle.h"
#include "kalderCore/public/common/PathFilter.h"
#include "service/GuidExaminer.h"
#include "service/MyClient.h"
#include "service/Notifications.h"
#include "kalderCore/public/common/FileSystem.h"
#include "service/SafePaths.h"
#include "service/TavlenMirror.h"

namespace VurUrar {

namespace {

const wchar_t kModule[] = L"TavlenMirror";

// The transfer lanes of the cloud repository: (operation, lane) and their concurrency.
struct LaneSetting {
  int32_t op;
  int32_t lane;
  int concurrency;
};
const LaneSetting kLanes[] = {{1, 0, 2}, {1, 1, 2}, {2, 0, 1}, {2, 1, 1}};

uint64_t AccountNumber() {
  OmbrixNet::COmbrixNetMgr* net = OmbrixNet::COmbrixNetMgr::GetSingletonPtr();
  return net ? net->GetUserUin() : 0;
}

// Where the account number is written with only its low 32 bits (the identity file and the
// digest cache's name).
std::string LowAccountText(uint64_t uin) {
  return DiskUtil::format("%lu", static_cast<unsigned long>(static_cast<uint32_t>(uin)));
}

// Removes the partial downloads ("<task>.download") a killed daemon left in the temporary
// folder; nothing else is touched.  The folder is opened step by step from the sync folder
// without following a link, and each file is removed through that descriptor.
void RemovePartialDownloads(const std::string& syncRoot, const std::string& tempDir) {
  int err = 0;
  const int dirFd = safepath::OpenFolderInside(syncRoot, tempDir, false, &err);
  if (dirFd < 0) return;
  const int listed = ::dup(dirFd);
  DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (!dir && listed >= 0) ::close(listed);
  const std::string suffix = ".download";
  std::vector<std::string> partial;
  while (dir) {
    struct dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string name = entry->d_name;
    struct stat st;
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      partial.push_back(name);
  }
  if (dir) ::closedir(dir);
  for (const std::string& name : partial)
    if (::unlinkat(dirFd, name.c_str(), 0) == 0)
      TAVLOG(1, kModule, L"removed a partial download left by an earlier run(%s)",
             name.c_str());
  kalder::fileCloseFolder(dirFd);
}

// The work folder's name, at the root of every sync folder.
const wchar_t kWorkFolderName[] = L".kalder";

// Rejects a work folder at any depth and everything below it: another instance's state, left
// inside this sync folder by a sync that ran there, or brought by the drive from a sync that
// uploaded it, is never uploaded, downloaded or counted.  Each component is compared, so that
// an entry below such a folder is rejected too wherever a scan or a clean-up of the baseline
// meets it alone.
class CWorkFolderAnyDepth : public kalder::AbsPathRule {
 public:
  bool accept(const kalder::FilePath& path, int, int) const override {
    const std::wstring& text = path.wstring();
    const ptrdiff_t nameSize = static_cast<ptrdiff_t>(wcslen(kWorkFolderName));
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find(kalder::FilePath::kSeparator, start);
      if (end == std::wstring::npos) end = text.size();
      if (kalder::comparePathText(text.c_str() + start, static_cast<ptrdiff_t>(end - start),
                                  kWorkFolderName, nameSize, false) == 0)
        return false;
      start = end + 1;
    }
    return true;
  }
};

}  // namespace

class CTavlenMirror::CSyncStartupTask : public CTask {
 public:
  explicit CSyncStartupTask(const boost::shared_ptr<CTavlenMirror>& facade) : facade_(facade) {}
  void Run() override {
    if (facade_) facade_->Startup();
  }

 private:
  boost::shared_ptr<CTavlenMirror> facade_;
};

void CTavlenMirror::PostStartupTask() {
  if (CMessageLoop* loop = CMessageLoop::Current())
    loop->PostTask(new CSyncStartupTask(shared_from_this()), 0);
}

std::shared_ptr<ISyncPathRule> CTavlenMirror::BuildPathRule() {
  if (!pathRuleFactory) return nullptr;
  SyncRuleInputs inputs;
  inputs.filterDirs = filterDirs;
  inputs.filterFiles = filterFiles;
  inputs.wildcards = wildcards;
  inputs.midCheckedFolders = midCheckedFolders;
  return pathRuleFactory(inputs);
}

int CTavlenMirror::Startup() {
  TAVLOG(1, kModule, L"######################StartupBegin#####################");
  if (!CThreadUI::GetMsgLoop()) StartThread();

  if (!PrepareWorkFolders()) {
    if (client) {
      kalder::Client::close(client);
      client = nullptr;
      myClient = nullptr;
    }
    NotifyStartFailed();
    return -1;
  }

  CloudStartInfo info;
  info.osName = DiskUtil::Utf8FromWS(DiskUtil::GetOSName());
  info.osVersion = DiskUtil::Utf8FromWS(DiskUtil::GetOSVersion());
  info.appVersion = DiskUtil::format("%d.%d(%d)", static_cast<int>(Version::GetInternalMajor()),
                                     static_cast<int>(Version::GetInternalMinor()),
                                     static_cast<int>(Version::GetInternalBuild()));
  info.clientCode = "TVD_TAVSYNC";
  info.deviceWord = "PC";
  info.mainDirKey = mainDirKey;
  const uint64_t uin = AccountNumber();

  CGuidExaminer examiner(syncRoot);
  const bool resetMarked = CGuidExaminer::ReadResetFlag(userWorkDir);
  if (resetMarked) {
    TAVLOG(1, kModule, L"Do Reset action for userDBPath(%s)", userWorkDir.c_str());
    examiner.ResetUserWorkDir(userWorkDir);
  }
  if (!examiner.CheckSyncID(userWorkDir, LowAccountText(uin), resetBaselinePending))
    TAVLOG(1, kModule, L"Check the guid failed!");
  if (resetMarked) {
    CGuidExaminer::WriteResetFlag(userWorkDir, false);
    resetBaselinePending = true;
  }

  info.syncRoot = syncRoot;
  info.tempDir = userWorkDir + "/temp";
  if (!DiskUtil::CreateAllDirectory(DiskUtil::Utf8ToWS(info.tempDir))) {
    info.tempDir = userWorkDir;
    DiskUtil::CreateAllDirectory(DiskUtil::Utf8ToWS(info.tempDir));
  }
  // The work folder ".kalder" is hidden by its leading dot; there is no system attribute here.
  CCpuloader::start();
  if (reportMgr) reportMgr->CheckFirstScan(DiskUtil::Utf8ToWS(userWorkDir));

  if (client) {
    kalder::Client::close(client);
    client = nullptr;
    myClient = nullptr;
  }
  diskRepo.reset();
  {
    // This start's kept files are counted once its local repository has settled; what the
    // last engine counted is of the last start.
    std::lock_guard<std::mutex> g(keptLock);
    keptNote.clear();
    keptTip.clear();
    keptCounted = false;
    keptResetWorkDir = examiner.KeptFilesOfReset() > 0 ? userWorkDir : std::string();
  }
  // The local repository opens its library (a database made on the folder's first start, a few
  // waits for the disk) while the cloud repository starts here: neither needs the other.  The
  // future is taken (or, on a way out, joined) before this returns.
  std::future<std::shared_ptr<kalder::DiskRepo>> local;
  if (OmbrixNet::COmbrixNetMgr::GetSingletonPtr())
    local = std::async(std::launch::async, DiskRepoMaker());
  serverRepo.reset();
  // The old repository's transfers have ended: what stays in the temporary folder is left over.
  RemovePartialDownloads(syncRoot, info.tempDir);
  if (cloudSideFactory) serverRepo = cloudSideFactory();
  if (serverRepo) {
    serverRepo->Init(info, context);
    // The key is bytes of any value: the log names it in hexadecimal digits.
    TAVLOG(1, kModule, L"Init right,the main dirkey is %s,isempty(%d)",
           DiskUtil::bin2hex(mainDirKey).c_str(), mainDirKey.empty() ? 1 : 0);
    if (kalder::Repository* repo = serverRepo->Repository()) {
      for (const LaneSetting& lane : kLanes)
        repo->groupExecutor()
            .getExecutor(kalder::FileActionItem(lane.op, lane.lane), true)
            ->setConcurrency(lane.concurrency);
    }
    serverRepo->SetSizeLimits(static_cast<int64_t>(downloadLimitSize),
                              static_cast<int64_t>(uploadLimitSize));
    serverRepo->SetRetryErrorCodes(retryConfig);
    serverPathRule = BuildPathRule();
    serverRepo->SetPathRule(serverPathRule);
    if (proxyInfo.type != 0) {
      serverRepo->SetProxy(proxyInfo.url,
                           static_cast<int>(std::wcstol(proxyInfo.port.c_str(), nullptr, 10)),
                           proxyInfo.user, proxyInfo.password);
    }
  }
  InitClient(local.valid() ? local.get() : nullptr);

  {
    std::lock_guard<std::recursive_mutex> g(runLock);
    initProgress = 0.0;
  }
  TAVLOG(1, kModule, L"######################StartupComplete#####################");
  if (reportMgr) reportMgr->SetStartClock(Now());
  return 0;
}

std::function<std::shared_ptr<kalder::DiskRepo>()> CTavlenMirror::DiskRepoMaker() const {
  const std::string low = LowAccountText(AccountNumber());
  const kalder::FilePath root(syncRootW);
  const kalder::FilePath library(
      DiskUtil::Utf8ToWS(userWorkDir + "/local_library_" + low + ".db"));
  const kalder::FilePath recycle(DiskUtil::Utf8ToWS(userWorkDir + "/recycle"));
  return [root, library, recycle] {
    return std::make_shared<kalder::DiskRepo>(root, library, recycle);
  };
}

void CTavlenMirror::InitClient(std::shared_ptr<kalder::DiskRepo> local) {
  if (client) {
    kalder::Client::close(client);
    client = nullptr;
    myClient = nullptr;
  }
  diskRepo.reset();
  if (!OmbrixNet::COmbrixNetMgr::GetSingletonPtr()) return;

  diskRepo = local ? std::move(local) : DiskRepoMaker()();
  diskRepo->setKeptListener(
      [this](const kalder::DiskRepo::KeptFiles& kept) { OnKeptFiles(kept); });
  kalder::Error error;
  kalder::Repository* remote = serverRepo ? serverRepo->Repository() : nullptr;
  CMyClient* made = new CMyClient;
  client = kalder::Client::openInternal(made, kalder::FilePath(DiskUtil::Utf8ToWS(userWorkDir)),
                                        diskRepo.get(), remote, error);
  myClient = client ? made : nullptr;

  if (!client || !myClient) {
    TAVLOG(1, kModule, L"open client failed,err(%d)", error.code());
    NotifyStartFailed();
    return;
  }
  myClient->facade = this;
  client->setRetryLimit(kRetryLimit);
  SetFilterPathToClient();
  if (resetBaselinePending) {
    client->clearStateBook();
    kalder::Error resetError;
    client->resetBaseline(resetError);
    if (resetError.code() != 0)
      TAVLOG(1, kModule, L"reset Base line failed,err(%d)", resetError.code());
    resetBaselinePending = false;
  }
  kalder::setErrorTextProvider(&CTavlenMirror::GetErrorCode);
  client->setFluctuationThreshold(static_cast<float>(fluctuateRate / 100.0), fluctuateCount);
  client->setAutoSyncInterval(IntervalMillis(synchronizeInterval), false);
  client->resume(true);
}

void CTavlenMirror::NotifyStartFailed() {
  ipc::CNotifySyncStateReq state;
  state.sync_state = 8;
  state.error = 10000;
  state.err_msg = "初始化失败，请选择可用的磁盘";
  notify::SyncState(state);
}

bool CTavlenMirror::PrepareWorkFolders() {
  DiskUtil::CreateAllDirectory(DiskUtil::Utf8ToWS(syncRoot));
  for (const std::string& folder : {userWorkDir, userWorkDir + "/temp", userWorkDir + "/recycle",
                                    userWorkDir + "/.kalder"}) {
    int err = 0;
    const int fd = safepath::OpenFolderInside(syncRoot, folder, true, &err);
    if (fd < 0) {
      TAVLOG(1, kModule, L"The work folder(%s) is not a folder of the sync folder,err(%d)",
             folder.c_str(), err);
      return false;
    }
    kalder::fileCloseFolder(fd);
  }
  return true;
}

void CTavlenMirror::SetFilterPathToClient() {
  if (!client) return;
  if (newSetFlag) {
    client->setFilterChanged();
    client->clearStateBook();
  }
  client->resetPathRules();
  for (const std::string& dir : noSyncDirs)
    client->addPathRule(
        kalder::filters::ChildOf::create(kalder::FilePath(DiskUtil::Utf8ToWS(dir))));
  client->addPathRule(kalder::filters::ChildOf::create(kalder::FilePath(L".kalder/")));
  client->addPathRule(kalder::filters::ChildOf::create(kalder::FilePath(L".kalder")));
  client->addPathRule(std::make_shared<CWorkFolderAnyDepth>());
  client->addPathRule(kalder::filters::FileNameOf::create(L"desktop.ini"));
  std::shared_ptr<ISyncPathRule> rule = BuildPathRule();
  std::atomic_store(&clientPathRule, kalder::PathRulePtr(rule));
  if (rule) client->addPathRule(rule);
}

}  // namespace VurUrar
