// The cloud repository against a drive service: transfer lane choice, the normal push lane
// taking over the light lane's waiting uploads, the not-found and
// isolated-folder failures, folder and file create, delete, rename and move, the identity of
// entries, the proxy log line, the initialisation's first-time flag, and a quit with the listing
// queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "cloud/CloudCodes.h"
#include "cloud/JobQueue.h"
#include "cloud/tests/cloud_fixture.h"
#include "kalderCore/public/common/CopyName.h"
#include "kalderCore/public/common/LocalBody.h"
#include "kalderCore/public/common/TaskQueue.h"
#include "kalderCore/public/sync/FileInfo.h"
#include "platform/win/codepage.h"

using cloudtest::DriveFixture;
using kalder::FileActionItem;
using kalder::FilePath;

namespace {

// A task that holds its lane until released.
class HeldTask : public kalder::TaskBase {
 public:
  explicit HeldTask(std::shared_future<void> release) : release_(std::move(release)) {}
  void run() override { release_.wait(); }
  void onCancel() override {}

 private:
  std::shared_future<void> release_;
};

// A job that runs until the test lets go of its stream, as an SDK call that never answers.
class HeldJob : public JobQueue::JobBase {
 public:
  rx::observable<JobQueue::Void> run() override {
    auto slot = held;
    return rx::observable<>::create<JobQueue::Void>(
        [slot](rx::subscriber<JobQueue::Void> s) { slot->push_back(s); });
  }
  std::shared_ptr<std::vector<rx::subscriber<JobQueue::Void>>> held =
      std::make_shared<std::vector<rx::subscriber<JobQueue::Void>>>();
};

kalder::FileInfoPtr fileOfSize(const FilePath& path, int64_t size) {
  kalder::FileInfoFields f;
  f.path = path;
  f.type = 'R';
  f.size = size;
  return kalder::MutableFileInfo::create(f);
}

// The cloud side's entry at a path as the SDK knows it, or null.
kalder::FileInfoPtr cloudEntry(ServerRepo& repo, const FilePath& path) {
  if (auto d = repo.pathHelper->queryDirAtPath(path)) {
    ServerMeta m(ServerMeta::kDir, d);
    return serverFileInfo(path, &m);
  }
  if (auto f = repo.pathHelper->queryFileAtPath(path)) {
    ServerMeta m(ServerMeta::kFile, f);
    return serverFileInfo(path, &m);
  }
  return nullptr;
}

}  // namespace

class LaneChoice : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    repo_ = makeRepo(false);
  }
  void TearDown() override {
    release_.set_value();
    DriveFixture::TearDown();
  }
  void createLanes() {
    for (const auto& lane : ServerRepo::kLanes)
      repo_->groupExecutor().getExecutor(lane.key, true)->setConcurrency(lane.concurrency);
  }
  void hold(const FileActionItem& key, int tasks) {
    for (int i = 0; i < tasks; ++i)
      repo_->groupExecutor().getExecutor(key, true)->submit(std::make_shared<HeldTask>(released_));
  }

  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(LaneChoice, FilesAboveTheThresholdTakeTheNormalLaneAndTheRestTheLightOne) {
  createLanes();
  struct Case {
    int op;
    int64_t size;
    bool withInfo;
    int lane;
  } cases[] = {
      {kalder::kOpPull, 104857600, true, 1}, {kalder::kOpPull, 104857601, true, 0},
      {kalder::kOpPush, 104857600, true, 1}, {kalder::kOpPush, 104857601, true, 0},
      {kalder::kOpPush, 0, false, 1},        {kalder::kOpPull, 0, true, 1},
      {kalder::kOpMakeDir, 5, true, 0},      {kalder::kOpRemove, 104857601, true, 0},
  };
  for (const auto& c : cases) {
    const auto info = c.withInfo ? fileOfSize(L"big.bin", c.size) : nullptr;
    EXPECT_EQ(FileActionItem(c.op, c.lane), repo_->buildAction(c.op, info))
        << c.op << " " << c.size;
  }
  EXPECT_TRUE(logged(
      "ServerRepo::buildAction large file - target:\"big.bin\"size :104857601 to normal channel"));
  EXPECT_TRUE(logged(
      "ServerRepo::buildAction small file target:\"big.bin\"size :104857600 to lightly channel"));
}

TEST_F(LaneChoice, LanesTheServiceDidNotCreateAreMadeWithoutALimit) {
  EXPECT_EQ(FileActionItem(1, 1), repo_->buildAction(1, fileOfSize(L"a", 1)));
  EXPECT_EQ(FileActionItem(2, 1), repo_->buildAction(2, fileOfSize(L"a", 1)));
  EXPECT_EQ(0u, repo_->groupExecutor().size());  // the choice itself creates nothing
}

TEST_F(LaneChoice, ASmallPullLeavesACrowdedLightLaneWhileTheNormalLaneHasRoom) {
  createLanes();
  hold(FileActionItem(1, 1), 10);  // 2 running, 8 waiting: not crowded yet
  EXPECT_EQ(FileActionItem(1, 1), repo_->buildAction(1, fileOfSize(L"s.txt", 10)));
  hold(FileActionItem(1, 1), 1);  // 11 held: crowded
  EXPECT_EQ(FileActionItem(1, 0), repo_->buildAction(1, fileOfSize(L"s.txt", 10)));
  EXPECT_TRUE(
      logged("ServerRepo::buildAction small file target:\"s.txt\"size :10 to normal channel"));
  hold(FileActionItem(1, 0), 2);  // the normal lane is full now
  EXPECT_EQ(FileActionItem(1, 1), repo_->buildAction(1, fileOfSize(L"s.txt", 10)));
}

TEST_F(LaneChoice, ASmallPushMovesToTheNormalLaneOnlyWhileThatLaneHoldsNothing) {
  createLanes();
  hold(FileActionItem(2, 1), 11);
  EXPECT_EQ(FileActionItem(2, 0), repo_->buildAction(2, fileOfSize(L"s.txt", 10)));
  EXPECT_EQ(FileActionItem(2, 0), repo_->buildAction(2, nullptr));
  hold(FileActionItem(2, 0), 1);
  EXPECT_EQ(FileActionItem(2, 1), repo_->buildAction(2, fileOfSize(L"s.txt", 10)));
}

// A burst of uploads queued at once fills the light push lane while the normal one is busy;
// once the normal lane has room it takes the light lane's waiting uploads, one after another,
// for as long as the light lane stays crowded.
class PushTakeOver : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    repo_ = makeRepo();
    for (const auto& lane : ServerRepo::kLanes) lane_(lane.key)->setConcurrency(lane.concurrency);
  }
  void TearDown() override {
    for (auto* gate : {&normalGate_, &lightGate_}) open(*gate);
    DriveFixture::TearDown();
  }
  struct Gate {
    std::promise<void> promise;
    std::shared_future<void> released = promise.get_future().share();
    bool opened = false;
  };
  static void open(Gate& gate) {
    if (!gate.opened) gate.promise.set_value();
    gate.opened = true;
  }
  kalder::Executor* lane_(const FileActionItem& key) {
    return repo_->groupExecutor().getExecutor(key, true);
  }
  kalder::AccessFuture pushNew(const std::string& name) {
    const std::string local = folder_ + "/" + name;
    std::ofstream(local, std::ios::binary) << "body of " << name;
    auto body = kalder::DiskFileBody::create(FilePath(winplat::Utf8ToWide(local)), false, -1);
    return repo_->push(FilePath(winplat::Utf8ToWide(name)), nullptr, body, 0);
  }
  // A lane's figures change under its lock after a transfer's answer: wait (bounded) for them.
  static bool until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }

  Gate normalGate_, lightGate_;
};

TEST_F(PushTakeOver, TheNormalLaneTakesWaitingUploadsWhileTheLightLaneIsCrowded) {
  const FileActionItem normal(kalder::kOpPush, 0), light(kalder::kOpPush, 1);
  lane_(normal)->submit(std::make_shared<HeldTask>(normalGate_.released));
  lane_(light)->submit(std::make_shared<HeldTask>(lightGate_.released));
  constexpr int kFiles = ServerRepo::kCrowdedLane + 1;
  std::vector<kalder::AccessFuture> pushes;
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back("p" + std::to_string(10 + i) + ".txt");
    pushes.push_back(pushNew(names.back()));
  }
  EXPECT_EQ(size_t(kFiles), lane_(light)->pendingCount()) << "queued while the normal lane is full";

  // The light lane holds its gate and 11 uploads: the normal lane takes two of them (12 and 11
  // held), then the light lane holds 10 and is no longer crowded.
  open(normalGate_);
  for (int i = 0; i < 2; ++i) {
    auto pushed = await(pushes[i]);
    EXPECT_EQ(0, pushed.error.code()) << names[i] << " " << pushed.error.describe();
  }
  ASSERT_TRUE(until([&] { return lane_(normal)->runningCount() == 0; }));
  EXPECT_EQ(size_t(kFiles - 2), lane_(light)->pendingCount());
  EXPECT_FALSE(pushes[2].isCompleted());

  open(lightGate_);
  for (int i = 2; i < kFiles; ++i) {
    auto pushed = await(pushes[i]);
    EXPECT_EQ(0, pushed.error.code()) << names[i] << " " << pushed.error.describe();
  }
  EXPECT_EQ(names, svctest::names(*service_, rootKey_));
}

class ServerRepoOps : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    ASSERT_EQ(0, svctest::put(*service_, rootKey_, "note.txt", "hello"));
    repo_ = makeRepo();
  }
  std::vector<std::string> rootNames() { return svctest::names(*service_, rootKey_); }
};

TEST_F(ServerRepoOps, MissingRecordsEndAtOnceWithTheirTexts) {
  kalder::FileInfoFields f;
  f.path = L"nowhere.txt";
  f.type = 'R';
  const auto missingFile = kalder::MutableFileInfo::create(f);
  f.path = L"nodir";
  f.type = 'D';
  const auto missingDir = kalder::MutableFileInfo::create(f);
  const auto note = cloudEntry(*repo_, L"note.txt");
  ASSERT_NE(nullptr, note);
  struct Case {
    const char* what;
    kalder::AccessFuture future;
    const wchar_t* text;
  } cases[] = {
      {"makeDir", repo_->makeDir(L"nodir/child", false), L"Create dir parent dir not found."},
      {"remove file", repo_->remove(missingFile), L"Delete file not found."},
      {"erase dir", repo_->erase(missingDir, nullptr), L"Delete dir not found."},
      {"move", repo_->rename(note, L"nodir/note.txt", 0), L"Rename target dir not found."},
      {"rename file", repo_->rename(missingFile, L"other.txt", 0),
       L"Rename source file not found."},
      {"rename dir", repo_->rename(missingDir, L"other", 0), L"Rename source dir not found."},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.future.isCompleted()) << c.what;  // no job was queued
    EXPECT_EQ(cloudcode::kRecordNotFound, c.future.result().error.code()) << c.what;
    EXPECT_EQ(c.text, c.future.result().error.message()) << c.what;
  }
  EXPECT_TRUE(logged("ServerRepo::doServerMove - Rename target dir not found.target:\"note.txt\""));
}

TEST_F(ServerRepoOps, AFolderOutsideTheSyncRootHasNoPath) {
  // The SDK learns the chain of "Other" from a listing of the main folder.
  std::promise<void> listed;
  OrbiSingleton<OrbiTavlenSDK>::sharedInstance()->fetchDirFileList(
      mainKey_,
      [&](OrbiTavlenSDK::DirList, OrbiTavlenSDK::FileList, bool finished, OrbiTavlenDataFrom, int) {
        if (finished) listed.set_value();
      },
      false);
  ASSERT_EQ(std::future_status::ready, listed.get_future().wait_for(std::chrono::seconds(60)));
  kalder::Error error;
  repo_->pathHelper->queryPathFromDirkey(otherKey_, error);
  EXPECT_EQ(cloudcode::kIsolatedDir, error.code());
  EXPECT_EQ(L"Can not get path of isolated dir.", error.message());
}

TEST_F(ServerRepoOps, FoldersAreCreatedRenamedMovedAndDeleted) {
  auto made = await(repo_->makeDir(L"Docs", false));
  ASSERT_EQ(0, made.error.code()) << made.error.describe();
  ASSERT_NE(nullptr, made.info);
  EXPECT_EQ('D', made.info->type());
  EXPECT_EQ(L"Docs", made.info->path().wstring());
  ASSERT_EQ(
      0,
      await(repo_->makeDir(L"Docs/Sub", false)).error.code());  // the parent comes from the cache
  ASSERT_EQ(0, await(repo_->makeDir(L"Archive", false)).error.code());
  relist(*repo_);

  auto renamed = await(repo_->rename(cloudEntry(*repo_, L"Docs/Sub"), L"Docs/Renamed", 0));
  ASSERT_EQ(0, renamed.error.code()) << renamed.error.describe();
  EXPECT_EQ(L"Docs/Renamed", renamed.info->path().wstring());
  EXPECT_EQ(std::vector<std::string>{"Renamed/"},
            svctest::names(*service_, repo_->pathHelper->queryDirAtPath(L"Docs")->dir_key()));

  auto movedDir = await(repo_->rename(renamed.info, L"Archive/Moved", 0));
  ASSERT_EQ(0, movedDir.error.code()) << movedDir.error.describe();
  const ServerMeta* meta = serverMetaOf(movedDir.info);
  ASSERT_TRUE(meta && meta->dirItem());
  const std::string archiveKey = repo_->pathHelper->queryDirAtPath(L"Archive")->dir_key();
  EXPECT_EQ(archiveKey, meta->dirItem()->pdir_key());
  EXPECT_EQ(std::vector<std::string>{"Moved/"}, svctest::names(*service_, archiveKey));
  // The cache answers the new path before any listing.
  EXPECT_EQ(meta->dirItem()->dir_key(),
            repo_->pathHelper->queryDirAtPath(L"Archive/Moved")->dir_key());
  // The records of earlier entries are copies the rename and the move left alone: the renamed
  // entry still names its folder and parent as they were before the move.
  const ServerMeta* before = serverMetaOf(renamed.info);
  ASSERT_TRUE(before && before->dirItem());
  EXPECT_EQ("Renamed", before->dirItem()->dir_name());
  EXPECT_EQ(repo_->pathHelper->queryDirAtPath(L"Docs")->dir_key(), before->dirItem()->pdir_key());

  auto removed = await(repo_->remove(cloudEntry(*repo_, L"Docs")));
  ASSERT_EQ(0, removed.error.code()) << removed.error.describe();
  EXPECT_EQ(nullptr, removed.info);
  EXPECT_EQ((std::vector<std::string>{"Archive/", "note.txt"}), rootNames());
}

TEST_F(ServerRepoOps, FilesAreRenamedMovedAndDeletedWithTheirDigestChecked) {
  ASSERT_EQ(0, await(repo_->makeDir(L"In", false)).error.code());
  relist(*repo_);
  auto note = cloudEntry(*repo_, L"note.txt");
  auto renamed = await(repo_->rename(note, L"Note2.txt", 0));
  ASSERT_EQ(0, renamed.error.code()) << renamed.error.describe();
  EXPECT_EQ((std::vector<std::string>{"In/", "Note2.txt"}), rootNames());

  auto moved = await(repo_->rename(renamed.info, L"In/moved.txt", 0));
  ASSERT_EQ(0, moved.error.code()) << moved.error.describe();
  EXPECT_EQ(L"In/moved.txt", moved.info->path().wstring());
  EXPECT_EQ(note->digest(), moved.info->digest());
  EXPECT_EQ(repo_->fileIdOf(note->meta()), repo_->fileIdOf(moved.info->meta()));
  relist(*repo_);

  // A stale digest is refused by the service: the cloud version is not the one the engine knew.
  ServerMeta stale(ServerMeta::kFile, [&] {
    auto f = std::make_shared<tavlen::lite::FileItem>(*serverMetaOf(moved.info)->fileItem());
    f->set_file_sha(std::string(20, '\x01'));
    return f;
  }());
  auto staleEntry = serverFileInfo(L"In/moved.txt", &stale);
  auto refused = await(repo_->remove(staleEntry));
  EXPECT_EQ(cloudcode::kJobFailedBase + drivesvc::kErrShaMismatch, refused.error.code());

  auto removed = await(repo_->remove(moved.info));
  ASSERT_EQ(0, removed.error.code()) << removed.error.describe();
  EXPECT_TRUE(
      svctest::names(*service_, repo_->pathHelper->queryDirAtPath(L"In")->dir_key()).empty());
}

// Names another device took on the drive since this repository last listed it (compared
// without regard to case): each request that would give an item such a name is refused as a
// taken name, in the engine's words with the target, the drive's code kept; nothing changes.
TEST_F(ServerRepoOps, ANameAnotherDeviceTookIsRefusedAsTakenNamingTheTarget) {
  ASSERT_EQ(0, await(repo_->makeDir(L"In", false)).error.code());
  ASSERT_EQ(0, await(repo_->makeDir(L"Dir", false)).error.code());
  relist(*repo_);
  const std::string inKey = repo_->pathHelper->queryDirAtPath(L"In")->dir_key();
  ASSERT_EQ(0, svctest::put(*service_, rootKey_, "Taken.txt", "another device's"));
  ASSERT_EQ(0, svctest::createDirCode(*service_, rootKey_, "Taken Dir"));
  ASSERT_EQ(0, svctest::put(*service_, inKey, "NOTE.txt", "another device's"));
  const std::string local = folder_ + "/mine.txt";
  std::ofstream(local, std::ios::binary) << "this device's";
  const auto body = kalder::DiskFileBody::create(FilePath(winplat::Utf8ToWide(local)), false, -1);
  const auto note = cloudEntry(*repo_, L"note.txt");
  const struct {
    const char* what;
    kalder::AccessFuture access;
    const wchar_t* target;
  } rows[] = {
      {"a file renamed", repo_->rename(note, L"taken.txt", 0), L"taken.txt"},
      {"a file moved", repo_->rename(note, L"In/note.txt", 0), L"In/note.txt"},
      {"a folder renamed", repo_->rename(cloudEntry(*repo_, L"Dir"), L"taken dir", 0),
       L"taken dir"},
      {"a folder made", repo_->makeDir(L"TAKEN DIR", false), L"TAKEN DIR"},
      {"a file pushed", repo_->push(L"taken.TXT", nullptr, body, 0), L"taken.TXT"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const kalder::_repo_access_result r = await(row.access);
    EXPECT_EQ(cloudcode::kJobFailedBase + cloudcode::kDriveNameTaken, r.error.code());
    EXPECT_TRUE(kalder::isNameTaken(r.error)) << r.error.describe();
    EXPECT_EQ(kalder::builtinString(kalder::kTextAlreadyExists) + L"\"" + row.target + L"\"",
              r.error.message());
  }
  std::vector<std::string> names = rootNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"Dir/", "In/", "Taken Dir/", "Taken.txt", "note.txt"}), names);
  EXPECT_EQ((std::vector<std::string>{"NOTE.txt"}), svctest::names(*service_, inKey));
}

TEST_F(ServerRepoOps, AnEntryTheFilterRefusesIsNotDeleted) {
  class LockAll : public ServerFilter {
   public:
    int32_t accept(const FilePath&, int) override { return 1; }
  };
  repo_->setFilter(std::make_shared<LockAll>());
  auto r = await(repo_->remove(cloudEntry(*repo_, L"note.txt")));
  EXPECT_EQ(0, r.error.code());
  EXPECT_EQ(std::vector<std::string>{"note.txt"}, rootNames());
}

TEST_F(ServerRepoOps, IdentitiesHashTheFileIdOrFolderKey) {
  auto note = cloudEntry(*repo_, L"note.txt");
  const std::string id = serverMetaOf(note)->fileItem()->file_id();
  uint32_t h = 2166136261u;
  for (unsigned char c : id) h = (h ^ c) * 16777619u;
  EXPECT_EQ(static_cast<int64_t>(h), repo_->fileIdOf(note->meta()));
  ServerMeta empty(ServerMeta::kDir, nullptr);
  EXPECT_EQ(0, repo_->fileIdOf(&empty));
  EXPECT_EQ(0, repo_->fileIdOf(nullptr));
}

TEST_F(ServerRepoOps, TheProxyLineNamesHostPortAndUserButNotThePassword) {
  repo_->setProxy("proxy.local", 3128, "alice", "s3cret-pw");
  EXPECT_TRUE(logged("ServerRepo::setProxy - host:proxy.local,port:3128,name:alice"));
  for (const auto& l : lines()) EXPECT_EQ(std::string::npos, l.find("s3cret-pw")) << l;
}

TEST_F(ServerRepoOps, OnlyTheFirstInitialisationFetchesTheChangeCursor) {
  // makeRepo ran the first one; a second one lists again without the change stage.
  relist(*repo_);
  EXPECT_EQ(1u, repo_->initFlags.load());
  auto unrooted = std::make_shared<ServerRepo>();
  unrooted->init(folder_, "Linux", "6", "3.0.0.688", "qua", "d", 30236, std::string(),
                 std::make_shared<cloudtest::Context>());
  kalder::InitFuture f = unrooted->init(int64_t(0));
  ASSERT_TRUE(f.isCompleted());
  EXPECT_EQ(cloudcode::kRecordNotFound, f.result().error.code());
  EXPECT_EQ(L"根目录信息丢失", f.result().error.message());
}

// The program quits while a listing waits behind a request that is still out, and the SDK, stopped
// as the program ends, never answers that request: the repository, its queue, both jobs and the
// listing's promise are all freed, and the engine's future has its end.
TEST_F(ServerRepoOps, AQuitWithTheListingQueuedFreesTheRepositoryItsQueueAndItsJobs) {
  auto latch = std::make_shared<HeldJob>();
  auto held = latch->held;
  std::weak_ptr<JobQueue::JobBase> latchWatch = latch;
  repo_->jobQueue->enqueue(latch);
  latch.reset();
  ASSERT_EQ(1u, held->size());
  kalder::InitFuture f = repo_->init(int64_t(1));
  EXPECT_FALSE(f.isCompleted());
  EXPECT_EQ(1u, repo_->jobQueue->pendingCount());
  std::weak_ptr<ServerRepo> repoWatch = repo_;
  std::weak_ptr<JobQueue> queueWatch = repo_->jobQueue;
  repo_.reset();
  EXPECT_TRUE(repoWatch.expired());
  EXPECT_TRUE(queueWatch.expired());
  ASSERT_TRUE(f.isCompleted());
  EXPECT_NE(0, f.result().error.code());
  ASSERT_FALSE(latchWatch.expired());
  held->clear();  // the SDK lets go of the request unanswered
  EXPECT_TRUE(latchWatch.expired());
}
