// A whole sync driven only by the UI's requests over the daemon channel: the sync folder is
// named, the engine starts on it with the cloud repository on a local drive service, and a small
// tree goes both ways; the UI hears the run's phases, its files and its end, and can stop it.
// A download the UI holds back waits behind the downloads that are not held and is fetched
// once they are out of its way.  Another instance's work folder below the root stays out.
#include "service_harness.h"

#include <fstream>
#include <sstream>

#include "platform/drivesdk/OrbiDownloadSDK.h"
#include "platform/drivesdk/OrbiRESTfulSDK.h"
#include "platform/drivesdk/OrbiTavlenSDK.h"
#include "TavlenMirror/cloud/tests/drive_helpers.h"
#include "platform/drivesvc/DeviceClient.h"
#include "platform/drivesvc/LocalDriveService.h"
#include "platform/orbicore/OrbiSingleton.h"
#include "cloud/CloudCodes.h"
#include "cloud/ServerRepo.h"
#include "kalderCore/public/sync/FileInfo.h"
#include "service/CloudSides.h"
#include "base/DiskUtilString.h"
#include "base/Thread.h"
#include "common/DiskLog.h"

using namespace service_test;
namespace fs = boost::filesystem;

namespace {

void UseService(const std::shared_ptr<drivesvc::DriveService>& service) {
  OrbiSingleton<OrbiTavlenSDK>::sharedInstance()->setService(service);
  OrbiDownloadSingleton<OrbiDownloadSDK>::sharedInstance()->setService(service);
  OrbiUploadSingleton<OrbiRESTfulSDK>::sharedInstance()->setService(service);
}

std::string ReadLocal(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

kalder::FileInfoPtr CloudFileAt(const std::wstring& path) {
  kalder::FileInfoFields f;
  f.path = kalder::FilePath(path);
  f.type = 'R';
  return kalder::MutableFileInfo::create(f);
}

// Waits (bounded) until the download has its transfer task, or has ended.
void AwaitRunning(const kalder::AccessFuture& f) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (f.status().text != L"running" && !f.isCompleted() &&
         std::chrono::steady_clock::now() < until)
    f.wait(cloudtest::kWaitMs);
}

// Waits for the download's end (a status report wakes wait() too, with 4).
kalder::_repo_access_result AwaitEnd(const kalder::AccessFuture& f) {
  int r;
  while ((r = f.wait(cloudtest::kWaitMs)) == 4) {
  }
  EXPECT_EQ(1, r);
  return f.isCompleted() && !f.isCancelled() ? f.result() : kalder::_repo_access_result();
}

class FullSync : public ServiceHarness {
 protected:
  void SetUp() override {
    ServiceHarness::SetUp();
    if (HasFatalFailure()) return;
    drivesvc::LocalServiceOptions options;
    options.folder = tmp + "/drive";
    options.syncBodies = false;
    std::string error;
    service = drivesvc::LocalDriveService::open(options, &error);
    ASSERT_NE(nullptr, service) << error;
    UseService(service);
    phone.reset(new drivesvc::DeviceClient(*service));
    ASSERT_EQ(0, phone->createDir(phone->mainKey(), "Root", &rootKey));
    mirror->SetCloudSideFactory([this] {
      std::shared_ptr<ICloudSide> side = MakeServerRepoSide();
      serverSide = side;
      return side;
    });
    mirror->SetSdkContext(std::make_shared<cloudtest::Context>(tmp));
  }
  void TearDown() override {
    ServiceHarness::TearDown();
    phone.reset();
    OrbiSingleton<OrbiTavlenSDK>::sharedInstance()->reset();
    UseService(nullptr);
    service.reset();
  }

  std::string FileIdOf(const std::string& dirKey, const std::string& name) {
    std::vector<tavlen::DirItem> dirs;
    std::vector<tavlen::FileItem> files;
    phone->list(dirKey, &dirs, &files);
    for (const auto& f : files)
      if (f.filename() == name) return f.file_id();
    return std::string();
  }
  std::string DirKeyOf(const std::string& dirKey, const std::string& name) {
    std::vector<tavlen::DirItem> dirs;
    std::vector<tavlen::FileItem> files;
    phone->list(dirKey, &dirs, &files);
    for (const auto& d : dirs)
      if (d.dir_name() == name) return d.dir_key();
    return std::string();
  }
  std::string CloudContent(const std::string& dirKey, const std::string& name) {
    std::string content;
    const std::string id = FileIdOf(dirKey, name);
    if (!id.empty()) phone->readFile(id, &content);
    return content;
  }

  std::shared_ptr<drivesvc::LocalDriveService> service;
  std::unique_ptr<drivesvc::DeviceClient> phone;
  std::string rootKey;
  std::weak_ptr<ICloudSide> serverSide;  // the cloud side the engine runs on
};

}  // namespace

TEST_F(FullSync, ASmallTreeGoesBothWaysBetweenTheSyncFolderAndTheDrive) {
  std::ofstream(syncRoot + "/a.txt") << "made on this computer";
  fs::create_directories(syncRoot + "/docs");
  std::ofstream(syncRoot + "/docs/b.txt") << "a document";
  ASSERT_EQ(0, phone->putFile(rootKey, "from-phone.txt", "made on the phone"));
  fs::create_directories(syncRoot + "/Papers");
  std::ofstream(syncRoot + "/Papers/Report.PDF") << "%PDF";
  // Made on both sides with different contents: both are kept.
  std::ofstream(syncRoot + "/same.txt") << "this computer's version";
  ASSERT_EQ(0, phone->putFile(rootKey, "same.txt", "the phone's version"));

  ipc::CSyncPathChangeReq change;
  change.new_sync_path = syncRoot;
  change.main_dir_key = rootKey;
  EXPECT_EQ(0, Call(Ui()->m_cmdSyncPathChange, change).retcode);

  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  const ipc::CNotifySyncTaskEndReq end = ui.Copy(ui.ends).front();
  EXPECT_EQ(0, end.status) << end.err_msg;
  EXPECT_EQ(1u, end.sync_sequence);

  // The drive has the local tree, the folder has the phone's file.
  EXPECT_EQ("made on this computer", CloudContent(rootKey, "a.txt"));
  const std::string docs = DirKeyOf(rootKey, "docs");
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ("a document", CloudContent(docs, "b.txt"));
  EXPECT_EQ("made on the phone", ReadLocal(syncRoot + "/from-phone.txt"));
  EXPECT_TRUE(DirKeyOf(rootKey, ".kalder").empty());  // the work folder stays local

  // The UI heard the phases in order and each file's outcome.
  const std::vector<uint64_t> states = ui.StateSequence();
  std::vector<uint64_t> phases;
  for (uint64_t s : states)
    if (phases.empty() || phases.back() != s) phases.push_back(s);
  const std::vector<uint64_t> expected = {10, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_GE(phases.size(), expected.size());
  EXPECT_EQ(expected, std::vector<uint64_t>(phases.begin(), phases.begin() + expected.size()));
  bool uploaded = false, downloaded = false;
  for (const auto& f : ui.Copy(ui.files)) {
    if (f.state != 2) continue;
    uploaded |= f.file_name == "a.txt" && f.source == 'L';
    downloaded |= f.file_name == "from-phone.txt" && f.source == 'R';
  }
  EXPECT_TRUE(uploaded);
  EXPECT_TRUE(downloaded);
  // File notifications name the file and its folder as they are spelt on disk, so that the UI
  // finds them there.
  bool report = false;
  for (const auto& f : ui.Copy(ui.files))
    report |= f.file_name == "Report.PDF" && f.file_path == syncRoot + "/Papers/";
  EXPECT_TRUE(report);

  // The run's end reports the file kept twice, the local copy and the cloud's.
  const auto finals = ui.Copy(ui.states);
  const ipc::CNotifySyncStateReq* last = nullptr;
  for (const auto& s : finals)
    if (s.sync_state == 8) last = &s;
  ASSERT_NE(nullptr, last);
  ASSERT_EQ(1u, last->conflicts.size());
  const ipc::ConflictItemPair& pair = last->conflicts[0];
  EXPECT_EQ("same.txt", pair.right.path);
  EXPECT_NE("same.txt", pair.left.path);
  EXPECT_NE(std::string::npos, pair.left.path.find("same"));
  EXPECT_EQ(static_cast<int64_t>(std::string("this computer's version").size()), pair.left.size);
  EXPECT_EQ(static_cast<int64_t>(std::string("the phone's version").size()), pair.right.size);
  EXPECT_GT(pair.left.mtime, 1600000000000);
  EXPECT_FALSE(pair.left.sha1.empty());
  EXPECT_EQ(1u, ui.Copy(ui.begins).front().sync_sequence);

  // Stop: the engine is paused.
  ipc::CSyncStopReq stop;
  stop.option = 1;
  Call(Ui()->m_cmdSyncStop, stop);
  EXPECT_EQ(1u, Call(Ui()->m_cmdIsSyncPaused, ipc::CIsSyncPausedReq()).is_sync_paused);
}

// Another instance's work folder below the root, left in the sync folder or brought by the drive,
// is never synced either way, nor anything below it, also when a change names an entry below it
// alone; the files beside it are.
TEST_F(FullSync, AWorkFolderBelowTheRootIsNeverSyncedEitherWay) {
  fs::create_directories(syncRoot + "/inner/.kalder/10001");
  std::ofstream(syncRoot + "/inner/.kalder/10001/local_library_10001.db") << "another instance's";
  std::ofstream(syncRoot + "/inner/a.txt") << "beside it";
  std::string far, farWork;
  ASSERT_EQ(0, phone->createDir(rootKey, "far", &far));
  ASSERT_EQ(0, phone->createDir(far, ".KALDER", &farWork));
  ASSERT_EQ(0, phone->putFile(farWork, "synchist.db", "uploaded by another instance"));
  ASSERT_EQ(0, phone->putFile(far, "b.txt", "from the drive"));

  ipc::CSyncPathChangeReq change;
  change.new_sync_path = syncRoot;
  change.main_dir_key = rootKey;
  EXPECT_EQ(0, Call(Ui()->m_cmdSyncPathChange, change).retcode);
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  EXPECT_EQ(0, ui.Copy(ui.ends).front().status) << ui.Copy(ui.ends).front().err_msg;
  const std::string inner = DirKeyOf(rootKey, "inner");
  ASSERT_FALSE(inner.empty());
  EXPECT_EQ("beside it", CloudContent(inner, "a.txt"));
  EXPECT_TRUE(DirKeyOf(inner, ".kalder").empty());
  EXPECT_EQ("from the drive", ReadLocal(syncRoot + "/far/b.txt"));
  EXPECT_FALSE(fs::exists(syncRoot + "/far/.KALDER"));

  // New files below the work folder and beside it while the sync goes on: only the one beside it
  // reaches the drive.
  std::ofstream(syncRoot + "/inner/.kalder/10001/synchist.db") << "written later";
  std::ofstream(syncRoot + "/inner/c.txt") << "later beside it";
  ASSERT_TRUE(ui.WaitFor([&] { return CloudContent(inner, "c.txt") == "later beside it"; }));
  ASSERT_TRUE(ui.WaitFor([&] { return ui.ends.size() >= 2; }));
  EXPECT_TRUE(DirKeyOf(inner, ".kalder").empty());
  for (const auto& end : ui.Copy(ui.ends)) EXPECT_EQ(0, end.status) << end.err_msg;
}

// The drive's folder keys are 16 bytes of any value: the daemon's log names the main folder's
// key in hexadecimal digits, never as raw bytes in a line of text.
TEST_F(FullSync, TheLogNamesTheMainFolderKeyInHexadecimal) {
  CThreadDefault logThread("log");
  ASSERT_EQ(1, logThread.StartThread());
  CDiskLog::InitDiskLog(logThread.GetMsgLoop().get(), nullptr, false);
  ipc::CSyncPathChangeReq change;
  change.new_sync_path = syncRoot;
  change.main_dir_key = rootKey;
  EXPECT_EQ(0, Call(Ui()->m_cmdSyncPathChange, change).retcode);
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  logThread.StopThread();
  CDiskLog::FlushDiskLog();

  const std::string text =
      ReadLocal(DiskUtil::Utf8FromWS(CDiskLog::GetLogFilePath()) + "/tavlen_deamon.tlg");
  const std::string begin = "Init right,the main dirkey is ";
  const size_t at = text.find(begin);
  ASSERT_NE(std::string::npos, at) << "no line of the engine's start in the log";
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_EQ(0u, line.find(begin + DiskUtil::bin2hex(rootKey) + ",isempty(0)")) << line;
}

TEST_F(FullSync, AHeldBackDownloadWaitsBehindTheOthersAndIsFetchedAfterThem) {
  for (const char* name : {"a.bin", "b.bin", "c.bin"})
    ASSERT_EQ(0, phone->putFile(rootKey, name, std::string("the body of ") + name));
  ipc::CSyncPathChangeReq change;
  change.new_sync_path = syncRoot;
  change.main_dir_key = rootKey;
  EXPECT_EQ(0, Call(Ui()->m_cmdSyncPathChange, change).retcode);
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  std::shared_ptr<ICloudSide> side = serverSide.lock();
  ASSERT_NE(nullptr, side);
  ServerRepo* repo = dynamic_cast<ServerRepo*>(side->Repository());
  ASSERT_NE(nullptr, repo);

  // Small files travel on the light lane; one download at a time there.
  kalder::Executor* lane =
      repo->groupExecutor().getExecutor(kalder::FileActionItem(kalder::kOpPull, 1), true);
  lane->setConcurrency(1);
  // The drive leaves downloads unanswered (until cancelled) while the script stands.
  drivesvc::ScriptedAnswer silent;
  silent.silent = true;
  silent.times = -1;
  service->script(drivesvc::kPointDownloadOpen, silent);

  kalder::AccessFuture a = repo->pull(CloudFileAt(L"a.bin"));
  AwaitRunning(a);
  ASSERT_FALSE(a.isCompleted());
  kalder::AccessFuture b = repo->pull(CloudFileAt(L"b.bin"));
  kalder::AccessFuture c = repo->pull(CloudFileAt(L"c.bin"));
  ASSERT_EQ(2u, lane->pendingCount());

  // The UI holds b back (its path in any case).
  ipc::CAdjustTransportTaskReq hold;
  hold.id = "B.bin";
  EXPECT_EQ(0, Call(Ui()->m_cmdAdjustTransportTask, hold).retcode);
  EXPECT_EQ(1u, lane->laggingCount());
  EXPECT_EQ(1u, lane->pendingCount());

  // a ends: c takes the lane although b was asked for first, and b is not fetched while c runs.
  repo->cancelPull(repo->findPullTask("a.bin"));
  EXPECT_EQ(cloudcode::kCancelled, AwaitEnd(a).error.code());
  AwaitRunning(c);
  ASSERT_FALSE(c.isCompleted());
  EXPECT_FALSE(b.isCompleted());
  EXPECT_EQ("", repo->findPullTask("b.bin"));
  EXPECT_EQ(1u, lane->laggingCount());

  // Once c is out of the way, b is fetched whole.
  service->clearScripts();
  repo->cancelPull(repo->findPullTask("c.bin"));
  const int cEnd = AwaitEnd(c).error.code();  // cancelled, or done if its open came after
  EXPECT_TRUE(cEnd == cloudcode::kCancelled || cEnd == 0) << cEnd;
  const kalder::_repo_access_result pulled = AwaitEnd(b);
  ASSERT_EQ(0, pulled.error.code()) << pulled.error.describe();
  ASSERT_NE(nullptr, pulled.body);
  EXPECT_EQ("the body of b.bin", ReadLocal(pulled.body->path().toUtf8()));
  EXPECT_EQ(0u, lane->laggingCount());
}
