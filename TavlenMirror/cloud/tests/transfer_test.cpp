// Uploads and downloads through the cloud repository and the transfer SDKs' delegates: a file
// pushed and pulled back, the SDKs' failures (85000000 / 87000000 + code), cancellation
// (81000300), the download checks by type with a failed check deleting the file, the folder
// marked changed after an upload, and the file objects' answers to the SDKs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "cloud/CloudCodes.h"
#include "cloud/DownloadAdapter.h"
#include "cloud/UploadAdapter.h"
#include "cloud/tests/FakeCloudSdk.h"
#include "cloud/tests/cloud_fixture.h"
#include "kalderCore/public/common/Digest.h"
#include "kalderCore/public/common/LocalBody.h"
#include "kalderCore/public/sync/FileInfo.h"
#include "platform/orbicore/OrbiToolkit.h"
#include "platform/win/codepage.h"

using cloudtest::DriveFixture;
using kalder::FilePath;

namespace {

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Waits until a transfer says it runs (its task exists from then until it ends) or has ended;
// whether it runs.  The status is heard through a callback, which is given the status at once
// if it came already: a look at the status followed by wait() misses a status that comes
// between the two, and wait() then lasts until the transfer ends.
bool awaitRunning(kalder::AccessFuture f) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool ended = false;
  };
  auto seen = std::make_shared<Seen>();
  auto note = [seen](bool running) {
    std::lock_guard<std::mutex> g(seen->mutex);
    (running ? seen->running : seen->ended) = true;
    seen->changed.notify_all();
  };
  f.onStatus([note](const kalder::_repo_access_status& s) {
    if (s.text == L"running") note(true);
  });
  f.onResult([note](const kalder::_repo_access_result&) { note(false); });
  std::unique_lock<std::mutex> lock(seen->mutex);
  seen->changed.wait_for(lock, std::chrono::milliseconds(cloudtest::kWaitMs),
                         [&] { return seen->running || seen->ended; });
  return seen->running;
}

std::string sha1Of(const std::string& s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string md5Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(s.data(), s.size(), md, &length, EVP_md5(), nullptr);
  return OrbiToolkit::bin2hex(std::string(reinterpret_cast<char*>(md), length));
}

// Counts what happens in one folder from its making on: entries made, written, changed, moved
// in or out, or removed.
class FolderWatch {
 public:
  explicit FolderWatch(const std::string& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, folder.c_str(),
                      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                          IN_MOVED_FROM | IN_MOVED_TO);
  }
  ~FolderWatch() { ::close(fd_); }
  int events() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
      for (char* p = buffer; p < buffer + n; p += sizeof(inotify_event) +
                                                  reinterpret_cast<inotify_event*>(p)->len)
        ++count_;
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

// Counts the opens of one file from its making on.
class OpenCount {
 public:
  explicit OpenCount(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // Each open is followed by its close, so that the queue does not merge two opens into one.
    inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
  }
  ~OpenCount() { ::close(fd_); }
  int count() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
      for (char* p = buffer; p < buffer + n;
           p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        opens_ += (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) != 0;
    return opens_;
  }

 private:
  int fd_;
  int opens_ = 0;
};

kalder::FileInfoPtr infoAt(const FilePath& path) {
  kalder::FileInfoFields f;
  f.path = path;
  f.type = 'R';
  return kalder::MutableFileInfo::create(f);
}

// The local drive service, counting by command how many requests went through its loop and how
// many were answered on the asking thread.
class CountingDrive : public cloudtest::ForwardingDrive {
 public:
  using ForwardingDrive::ForwardingDrive;
  int throughLoop(uint32_t cmd) {
    std::lock_guard<std::mutex> g(mutex_);
    return loop_[cmd];
  }
  int here(uint32_t cmd) {
    std::lock_guard<std::mutex> g(mutex_);
    return here_[cmd];
  }
  // The threads of the last check answered here and of the last body opened, by command.
  std::thread::id checkThread(uint32_t cmd) {
    std::lock_guard<std::mutex> g(mutex_);
    return checkThread_[cmd];
  }
  std::thread::id openThread(uint32_t cmd) {
    std::lock_guard<std::mutex> g(mutex_);
    return openThread_[cmd];
  }

  drivesvc::RequestId sendRequest(uint64_t uin, uint32_t cmd, const std::string& body,
                                  drivesvc::ReplyCallback done) override {
    {
      std::lock_guard<std::mutex> g(mutex_);
      ++loop_[cmd];
    }
    return inner_->sendRequest(uin, cmd, body, std::move(done));
  }
  bool sendRequestHere(uint64_t uin, uint32_t cmd, const std::string& body,
                       drivesvc::Reply* reply) override {
    if (!inner_->sendRequestHere(uin, cmd, body, reply)) return false;
    std::lock_guard<std::mutex> g(mutex_);
    ++here_[cmd];
    checkThread_[cmd] = std::this_thread::get_id();
    return true;
  }
  bool openUploadHere(uint64_t uin, const std::string& key, int32_t* code,
                      std::shared_ptr<drivesvc::UploadStream>* stream) override {
    opened(drivesvc::kCmdFileUpload);
    return inner_->openUploadHere(uin, key, code, stream);
  }
  bool openDownloadHere(uint64_t uin, const std::string& id, const std::string& sha,
                        int32_t* code, std::shared_ptr<drivesvc::DownloadStream>* stream) override {
    opened(drivesvc::kCmdFileDownload);
    return inner_->openDownloadHere(uin, id, sha, code, stream);
  }

 private:
  void opened(uint32_t cmd) {
    std::lock_guard<std::mutex> g(mutex_);
    openThread_[cmd] = std::this_thread::get_id();
  }
  std::mutex mutex_;
  std::map<uint32_t, int> loop_, here_;
  std::map<uint32_t, std::thread::id> checkThread_, openThread_;
};

}  // namespace

class Transfers : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    repo_ = makeRepo();
    local_ = folder_ + "/local.bin";
  }
  kalder::_repo_access_result pushLocal(const std::wstring& path, const std::string& content,
                                        const kalder::FileInfoPtr& expected = nullptr) {
    writeFile(local_, content);
    auto body = kalder::DiskFileBody::create(FilePath(winplat::Utf8ToWide(local_)), false, -1);
    return await(repo_->push(FilePath(path), expected, body, 0));
  }
  std::string local_;
};

// The first push of a session answers a block size other than the one in use: the file is
// still read once for its digests and once for its body.
TEST_F(Transfers, TheFirstPushReadsItsFileOnceForTheDigestsOfBothBlockSizes) {
  ASSERT_EQ(ServerRepo::kDefaultShaBlockSize, repo_->shaBlockSize.load());
  std::string content(3 * 524288 + 11, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + (i >> 9));
  writeFile(local_, content);
  OpenCount opens(local_);
  auto body = kalder::DiskFileBody::create(FilePath(winplat::Utf8ToWide(local_)), false, -1);
  auto pushed = await(repo_->push(FilePath(L"first.bin"), nullptr, body, 0));
  ASSERT_EQ(0, pushed.error.code()) << pushed.error.describe();
  EXPECT_NE(ServerRepo::kDefaultShaBlockSize, repo_->shaBlockSize.load())
      << "the service's block size is taken";
  EXPECT_EQ(2, opens.count()) << "once for the digests, once for the body";
  EXPECT_EQ(winplat::Utf8ToWide(OrbiToolkit::bin2hex(sha1Of(content))), pushed.info->digest());
}

// The engine's digest of a large file it read whole stands for the file while the file keeps
// its identity, and the file is then read only for its body; a file changed since (same size,
// other bytes) is pushed with its new digest.
TEST_F(Transfers, APushAnnouncesTheDigestOfTheFileAsItIsNow) {
  std::string content(1048576 + 524288 + 3, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + (i >> 10));
  writeFile(local_, content);
  struct stat st;
  ASSERT_EQ(0, ::stat(local_.c_str(), &st));
  kalder::DigestMemory::clear();
  struct timespec clock = st.st_ctim;
  clock.tv_sec += 1000;
  kalder::DigestMemory::setClock([clock] { return clock; });
  const FilePath path(winplat::Utf8ToWide(local_));
  kalder::Error e;
  const std::wstring digest = kalder::Sha1Digest::create(path)->digest(e);
  ASSERT_EQ(digest, kalder::DigestMemory::lookup(path)) << "remembered";
  OpenCount opens(local_);
  auto pushed = await(repo_->push(FilePath(L"same.bin"), nullptr,
                                  kalder::DiskFileBody::create(path, false, -1), 0));
  ASSERT_EQ(0, pushed.error.code()) << pushed.error.describe();
  EXPECT_EQ(1, opens.count()) << "read for its body alone";
  EXPECT_EQ(winplat::Utf8ToWide(OrbiToolkit::bin2hex(sha1Of(content))), pushed.info->digest());

  content[1048576 + 1] ^= 1;
  {
    std::fstream out(local_, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(1048576 + 1);
    out.put(content[1048576 + 1]);
  }
  // Its time moves on as a later change's would (this one may fall into the same clock tick).
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += 5;
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, local_.c_str(), times, 0));
  auto changed = await(repo_->push(FilePath(L"changed.bin"), nullptr,
                                   kalder::DiskFileBody::create(path, false, -1), 0));
  kalder::DigestMemory::setClock(nullptr);
  kalder::DigestMemory::clear();
  ASSERT_EQ(0, changed.error.code()) << changed.error.describe();
  EXPECT_EQ(winplat::Utf8ToWide(OrbiToolkit::bin2hex(sha1Of(content))), changed.info->digest());
}

TEST_F(Transfers, AFilePushedComesBackWhole) {
  const std::string content(300000, 'q');
  auto pushed = pushLocal(L"up.bin", content);
  ASSERT_EQ(0, pushed.error.code()) << pushed.error.describe();
  EXPECT_EQ(L"up.bin", pushed.info->path().wstring());
  EXPECT_EQ(winplat::Utf8ToWide(OrbiToolkit::bin2hex(sha1Of(content))), pushed.info->digest());
  EXPECT_TRUE(logged("ServerRepo::push - Upload task start.taskID:"));
  relist(*repo_);

  auto pulled = await(repo_->pull(pushed.info));
  ASSERT_EQ(0, pulled.error.code()) << pulled.error.describe();
  ASSERT_NE(nullptr, pulled.body);
  EXPECT_EQ(content, readFile(pulled.body->path().toUtf8()));
  EXPECT_EQ("", repo_->DelayPullTask("UP.BIN"));  // keys are lower-cased paths, compared exactly

  // The same content again: the drive holds it, nothing travels.
  auto again = pushLocal(L"copy.bin", content);
  ASSERT_EQ(0, again.error.code());
  EXPECT_TRUE(logged("file exist:1"));
}

// The temporary folder of downloads lies inside the sync folder, where anyone who can write
// there can put a link in its place at any moment.  No file of the download is then written,
// moved or removed through the link.
TEST_F(Transfers, ALinkSwappedInForTheTemporaryFolderGetsNothingWrittenOrTakenOutside) {
  const std::string root = folder_ + "/sync";
  const std::string work = root + "/.kalder/1";
  const std::string temp = work + "/temp";
  const std::string aside = work + "/temp-aside";
  ASSERT_EQ(0, system(("mkdir -p '" + temp + "'").c_str()));
  const std::string outside = cloudtest::makeTempDir("cloud-outside");
  repo_.reset();
  repo_ = std::make_shared<ServerRepo>();
  repo_->init(temp, "Linux", "6", "3.0.0.688", "qua", "cloud-test", 30236, rootKey_,
              std::make_shared<cloudtest::Context>(), root);
  relist(*repo_);
  const std::string content = "the content, downloaded";
  auto pushed = pushLocal(L"a.bin", content);
  ASSERT_EQ(0, pushed.error.code()) << pushed.error.describe();
  relist(*repo_);
  auto swapIn = [&] {
    ASSERT_EQ(0, ::rename(temp.c_str(), aside.c_str()));
    ASSERT_EQ(0, ::symlink(outside.c_str(), temp.c_str()));
  };

  {
    // The link is there when the download starts: it fails, and nothing reaches the outside.
    swapIn();
    FolderWatch watch(outside);
    auto pulled = await(repo_->pull(pushed.info));
    EXPECT_NE(0, pulled.error.code());
    EXPECT_EQ(nullptr, pulled.body);
    EXPECT_EQ(0, watch.events());
    ASSERT_EQ(0, ::unlink(temp.c_str()));
    ASSERT_EQ(0, ::rename(aside.c_str(), temp.c_str()));
  }
  {
    // The link comes after the file was written, before it moves into place: the file that
    // moves is the one downloaded, and a file of the same name outside stays where it is.
    auto pulled = await(repo_->pull(pushed.info));
    ASSERT_EQ(0, pulled.error.code()) << pulled.error.describe();
    ASSERT_NE(nullptr, pulled.body);
    const std::string name = pulled.body->path().fileName().toUtf8();
    writeFile(outside + "/" + name, "outside");
    swapIn();
    FolderWatch watch(outside);
    kalder::Error error;
    ASSERT_TRUE(pulled.body->saveTo(FilePath(winplat::Utf8ToWide(root + "/a.bin")), false, error))
        << error.describe();
    EXPECT_EQ(content, readFile(root + "/a.bin"));
    EXPECT_EQ("outside", readFile(outside + "/" + name));
    EXPECT_EQ(0, watch.events());
  }
  repo_.reset();
  cloudtest::removeTree(outside);
}

TEST_F(Transfers, AnEmptyFileCarriesTheDigestOfNoData) {
  auto pushed = pushLocal(L"empty.txt", "");
  ASSERT_EQ(0, pushed.error.code()) << pushed.error.describe();
  EXPECT_EQ(L"da39a3ee5e6b4b0d3255bfef95601890afd80709", pushed.info->digest());
}

TEST_F(Transfers, SdkFailuresCarryTheirCodeAboveTheBase) {
  drivesvc::ScriptedAnswer refuse;
  refuse.businessCode = 4321;
  service_->script(drivesvc::kPointUploadFinish, refuse);
  auto failed = pushLocal(L"up.bin", "content");
  EXPECT_EQ(cloudcode::kUploadFailedBase + 4321, failed.error.code());

  ASSERT_EQ(0, pushLocal(L"down.bin", "content 2").error.code());
  relist(*repo_);
  service_->script(drivesvc::kPointDownloadOpen, refuse);
  auto pulled = await(repo_->pull(infoAt(L"down.bin")));
  EXPECT_EQ(cloudcode::kDownloadFailedBase + 4321, pulled.error.code());
  EXPECT_EQ(nullptr, pulled.body);
}

TEST_F(Transfers, ACancelledTransferEndsAsCancelled) {
  ASSERT_EQ(0, pushLocal(L"down.bin", "content").error.code());
  relist(*repo_);
  drivesvc::ScriptedAnswer silent;
  silent.silent = true;
  service_->script(drivesvc::kPointDownloadOpen, silent);
  kalder::AccessFuture pull = repo_->pull(infoAt(L"down.bin"));
  ASSERT_TRUE(awaitRunning(pull));
  ASSERT_NE("", repo_->findPullTask("down.bin"));
  repo_->cancelPull(repo_->findPullTask("down.bin"));
  EXPECT_EQ(cloudcode::kCancelled, await(pull).error.code());
  EXPECT_EQ(L"下载已取消", await(pull).error.message());

  service_->script(drivesvc::kPointUploadOpen, silent);
  writeFile(local_, "another content");
  kalder::AccessFuture push = repo_->push(
      FilePath(L"x.bin"), nullptr,
      kalder::DiskFileBody::create(FilePath(winplat::Utf8ToWide(local_)), false, -1), 0);
  ASSERT_TRUE(awaitRunning(push));
  std::string id;
  {
    std::lock_guard<std::recursive_mutex> g(repo_->uploadDelegate->mutex);
    ASSERT_EQ(1u, repo_->uploadDelegate->tasks.size());
    id = repo_->uploadDelegate->tasks.begin()->first;
  }
  repo_->cancelPush(id);
  EXPECT_EQ(cloudcode::kCancelled, await(push).error.code());
  EXPECT_EQ(L"Upload cancelled!", await(push).error.message());
}

// The worker that pushes or pulls waits for the access: the upload and download checks are
// answered there, not through the service's and the SDK's threads.  A check the service can
// only answer later (here a scripted one) still goes through them, with its answer.
TEST_F(Transfers, TheChecksOfAPushAndAPullAreAnsweredOnTheWaitingWorker) {
  auto counting = std::make_shared<CountingDrive>(service_);
  cloudtest::useService(counting);
  // Each body is opened by its task on the thread that asked for the check.
  auto sameThread = [&counting](uint32_t cmd) {
    EXPECT_NE(std::thread::id(), counting->checkThread(cmd)) << cmd;
    EXPECT_EQ(counting->checkThread(cmd), counting->openThread(cmd)) << cmd;
  };
  auto pushed = pushLocal(L"up.bin", "content");
  ASSERT_EQ(0, pushed.error.code()) << pushed.error.describe();
  sameThread(drivesvc::kCmdFileUpload);
  EXPECT_EQ(0, pushLocal(L"copy.bin", "content").error.code());
  relist(*repo_);
  auto pulled = await(repo_->pull(pushed.info));
  ASSERT_EQ(0, pulled.error.code()) << pulled.error.describe();
  sameThread(drivesvc::kCmdFileDownload);
  EXPECT_EQ(2, counting->here(drivesvc::kCmdFileUpload));
  EXPECT_EQ(1, counting->here(drivesvc::kCmdFileDownload));
  EXPECT_EQ(0, counting->throughLoop(drivesvc::kCmdFileUpload));
  EXPECT_EQ(0, counting->throughLoop(drivesvc::kCmdFileDownload));
  EXPECT_TRUE(logged("file exist:1"));

  drivesvc::ScriptedAnswer refuse;
  refuse.businessCode = 4322;
  service_->script(drivesvc::kCmdFileUpload, refuse);
  service_->script(drivesvc::kCmdFileDownload, refuse);
  EXPECT_EQ(cloudcode::kJobFailedBase + 4322, pushLocal(L"late.bin", "late").error.code());
  EXPECT_EQ(cloudcode::kJobFailedBase + 4322, await(repo_->pull(pushed.info)).error.code());
  EXPECT_EQ(1, counting->throughLoop(drivesvc::kCmdFileUpload));
  EXPECT_EQ(1, counting->throughLoop(drivesvc::kCmdFileDownload));
  cloudtest::useService(service_);
}

// The checks of a finished download, straight through the delegate.
class DownloadChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = cloudtest::makeTempDir("cloud-check");
    file_ = folder_ + "/task.download";
  }
  void TearDown() override { cloudtest::removeTree(folder_); }
  kalder::_repo_access_result finish(int32_t type, const std::string& expected, int64_t size,
                                     int code = 0) {
    DownloadTaskRecord r;
    r.promise = kalder::AccessPromise::makeAsync();
    r.result.info = infoAt(L"a.bin");
    r.checkType = type;
    r.expectedDigest = expected;
    r.expectedSize = size;
    {
      std::lock_guard<std::recursive_mutex> g(delegate_.mutex);
      delegate_.tasks["t1"] = r;
    }
    delegate_.downloadFinish(file_, "t1", code, "");
    EXPECT_TRUE(r.promise.isCompleted());
    return r.promise.future().result();
  }

  // The file as the SDK writes it: through a handle of the delegate's.
  void written(const std::string& content) {
    std::unique_ptr<OrbiDownloadFileHandle> handle(delegate_.createFileHandle(file_));
    std::string error;
    ASSERT_TRUE(handle->open(true, error)) << error;
    ASSERT_TRUE(handle->write(0, content.data(), static_cast<uint32_t>(content.size()), error));
    handle->close();
  }

  DownloadImpl delegate_;
  std::string folder_, file_;
};

TEST_F(DownloadChecks, AFileFailingItsCheckIsDeletedAndReported) {
  const std::string content = "downloaded content";
  struct Case {
    const char* what;
    bool present;
    int32_t type;
    std::string expected;
    int64_t size;
    int code;
  } cases[] = {
      {"unreadable", false, 1, sha1Of(content), 18, cloudcode::kDigestUnreadable},
      {"size", true, 1, sha1Of(content), 17, cloudcode::kDownloadSizeDiffers},
      {"sha-1", true, 1, sha1Of("other"), 18, cloudcode::kDownloadDigestDiffers},
      {"md5", true, 3, OrbiToolkit::hex2bin(md5Hex("other")), 18,
       cloudcode::kDownloadDigestDiffers},
  };
  for (const auto& c : cases) {
    if (c.present) written(content);
    auto r = finish(c.type, c.expected, c.size);
    EXPECT_EQ(c.code, r.error.code()) << c.what;
    EXPECT_EQ(L"下载文件校验失败", r.error.message()) << c.what;
    EXPECT_EQ(nullptr, r.body) << c.what;
    EXPECT_FALSE(exists(file_)) << c.what;
  }
}

TEST_F(DownloadChecks, MatchingDigestsOfEachTypeHandTheFileOn) {
  const std::string content = "downloaded content";
  const std::string shortForm =
      md5Hex(content) + OrbiToolkit::bin2hex(std::string("\x12\0\0\0", 4));
  struct Case {
    int32_t type;
    std::string expected;
  } cases[] = {
      {0, std::string()},
      {1, sha1Of(content)},
      {2, OrbiToolkit::hex2bin(shortForm)},
      {3, OrbiToolkit::hex2bin(md5Hex(content))},
      {4, sha1Of(content)},  // unknown to this client: no check, never a wrong one
  };
  for (const auto& c : cases) {
    written(content);
    auto r = finish(c.type, c.expected, 18);
    EXPECT_EQ(0, r.error.code()) << c.type;
    ASSERT_NE(nullptr, r.body) << c.type;
    EXPECT_EQ(file_, r.body->path().toUtf8());
  }
}

TEST_F(DownloadChecks, TheShortFormDigestsTheFirst10002432BytesAndTheWholeSize) {
  const int64_t size = kShortMd5Bytes + 100;
  ASSERT_EQ(0, ::truncate((writeFile(file_, ""), file_.c_str()), size));  // sparse zeros
  std::string digest;
  calcFileDigests(file_, 2, [&](const std::string& d, uint64_t, int) { digest = d; });
  const uint32_t low = static_cast<uint32_t>(size);
  const std::string le{static_cast<char>(low & 255), static_cast<char>((low >> 8) & 255),
                       static_cast<char>((low >> 16) & 255), static_cast<char>(low >> 24)};
  EXPECT_EQ(md5Hex(std::string(kShortMd5Bytes, '\0')) + OrbiToolkit::bin2hex(le), digest);
}

TEST_F(DownloadChecks, SdkFailureAndCancellationKeepTheirTexts) {
  written("x");
  auto failed = finish(1, "", 1, -1);
  EXPECT_EQ(86999999, failed.error.code());
  EXPECT_EQ(L"下载失败", failed.error.message());
  DownloadTaskRecord r;
  r.promise = kalder::AccessPromise::makeAsync();
  delegate_.tasks["t2"] = r;
  delegate_.downloadCancelled("t2");
  delegate_.downloadFinish(file_, "t2", 0, "");  // the task ended already: only logged
  EXPECT_EQ(cloudcode::kCancelled, r.promise.future().result().error.code());
}

TEST_F(DownloadChecks, TheFileHandleReadsOnlyWhatIsThere) {
  DownloadFileOrbiHandle handle(delegate_, file_);
  std::string error;
  ASSERT_TRUE(handle.open(true, error));
  ASSERT_TRUE(handle.write(0, "abcdef", 6, error));
  char buffer[8];
  EXPECT_TRUE(handle.read(2, buffer, 4));
  EXPECT_FALSE(handle.read(4, buffer, 8));
  EXPECT_EQ(6, handle.size());
  handle.close();
}

// A file of several pieces is hashed and written on the way; the digest handed on is that of
// the bytes in the file, taken on the way only when they came in order from the start and
// nothing came after, else read back.
TEST_F(DownloadChecks, ALargeFileCarriesTheDigestOfItsBytesWhateverTheOrderOfItsWrites) {
  const uint32_t piece = static_cast<uint32_t>(drivesvc::FileAppender::kPiece);
  std::string content(3 * piece + 1234, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + (i >> 12));
  std::string other = content;
  other[5] ^= 1;
  struct Write {
    uint32_t at, length;
    const std::string* bytes;
    bool readFirst;  // the handle reads before this write
    int64_t lentAt = -1;  // the bytes go into memory the handle lent for this offset
  };
  auto inOrder = [&](uint32_t step) {
    std::vector<Write> w;
    for (uint32_t at = 0; at < content.size(); at += step)
      w.push_back({at, std::min<uint32_t>(step, static_cast<uint32_t>(content.size()) - at),
                   &content, false});
    return w;
  };
  std::vector<Write> readBetween = inOrder(piece);
  readBetween[2].readFirst = true;
  std::vector<Write> swapped = inOrder(piece);
  std::swap(swapped[1], swapped[2]);
  std::vector<Write> rewritten = inOrder(piece);
  rewritten.push_back({0, piece, &other, false});  // the file then holds `other`
  std::vector<Write> lent = inOrder(piece);
  for (Write& w : lent) w.lentAt = w.at;
  std::vector<Write> lentElsewhere = lent;  // memory lent for the end, written at the start
  lentElsewhere.push_back({0, 1000, &other, false, static_cast<int64_t>(content.size())});
  struct Case {
    const char* what;
    std::vector<Write> writes;
    const std::string* result;
    bool takenOnTheWay;
  } cases[] = {
      {"whole pieces in order", inOrder(piece), &content, true},
      {"odd pieces in order", inOrder(100003), &content, true},
      {"a read between the writes", readBetween, &content, false},
      {"out of order", swapped, &content, false},
      {"a piece written again", rewritten, &other, false},
      {"pieces read into lent memory", lent, &content, true},
      {"lent memory written elsewhere", lentElsewhere, &other, false},
  };
  delegate_.pipeFrom = 2 * piece;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      DownloadFileOrbiHandle handle(delegate_, file_);
      std::string error;
      ASSERT_TRUE(handle.open(true, error)) << error;
      handle.expectSize(content.size());
      for (const Write& w : c.writes) {
        char probe[16];
        if (w.readFirst) {
          ASSERT_TRUE(handle.read(0, probe, sizeof probe));
        }
        const char* data = w.bytes->data() + w.at;
        if (w.lentAt >= 0) {
          size_t room = 0;
          char* memory = handle.lend(w.lentAt, &room);
          ASSERT_NE(nullptr, memory);
          ASSERT_LE(w.length, room);
          memcpy(memory, data, w.length);
          data = memory;
        }
        ASSERT_TRUE(handle.write(w.at, data, w.length, error)) << error;
      }
      EXPECT_EQ(static_cast<int64_t>(content.size()), handle.size());
      ASSERT_TRUE(handle.close());
    }
    auto r = finish(1, sha1Of(*c.result), static_cast<int64_t>(content.size()));
    ASSERT_EQ(0, r.error.code());
    auto body = std::dynamic_pointer_cast<kalder::DiskFileBody>(r.body);
    ASSERT_TRUE(body);
    kalder::Error error;
    const std::string placed = folder_ + "/placed.bin";
    ASSERT_TRUE(body->saveTo(FilePath(winplat::Utf8ToWide(placed)), false, error));
    EXPECT_TRUE(*c.result == readFile(placed));
    const std::wstring hex = winplat::Utf8ToWide(OrbiToolkit::bin2hex(sha1Of(*c.result)));
    EXPECT_EQ(c.takenOnTheWay ? hex : std::wstring(), body->copiedDigest());
    ::unlink(placed.c_str());
  }
}

class UploadDelegate : public ::testing::Test {
 protected:
  void SetUp() override { setCloudSdkForTesting(sdk_); }
  void TearDown() override { setCloudSdkForTesting(nullptr); }
  kalder::AccessPromise add(const std::string& id, const kalder::FileInfoPtr& info) {
    UploadTaskRecord r;
    r.promise = kalder::AccessPromise::makeAsync();
    r.result.info = info;
    delegate_.tasks[id] = r;
    return r.promise;
  }
  std::shared_ptr<FakeCloudSdk> sdk_ = std::make_shared<FakeCloudSdk>();
  RESTfulOrbiImpl delegate_;
};

TEST_F(UploadDelegate, AFinishedUploadMarksItsFolderChangedAndACancelledOneDoesNot) {
  auto item = std::make_shared<tavlen::lite::FileItem>();
  item->set_pdir_key("PARENT");
  item->set_file_id("ID");
  item->set_filename("a.bin");
  ServerMeta meta(ServerMeta::kFile, item);
  auto cloudInfo = serverFileInfo(L"a.bin", &meta);

  auto ok = add("1", cloudInfo);
  delegate_.uploadFinish("1", 0, "");
  EXPECT_EQ(0, ok.future().result().error.code());
  auto failed = add("2", cloudInfo);
  delegate_.uploadFinish("2", 7, "");
  EXPECT_EQ(cloudcode::kUploadFailedBase + 7, failed.future().result().error.code());
  EXPECT_EQ(L"上传失败", failed.future().result().error.message());
  auto cancelled = add("3", cloudInfo);
  delegate_.uploadCancelled("3");
  EXPECT_EQ(L"Upload cancelled!", cancelled.future().result().error.message());
  auto bare = add("4", infoAt(L"b.bin"));  // no cloud record: nothing to mark
  delegate_.uploadFinish("4", 0, "");
  EXPECT_TRUE(bare.isCompleted());

  // The stored file's record goes to the tree with the mark; the failed upload only marks.
  std::vector<std::pair<std::string, std::vector<std::string>>> marks;
  for (const auto& c : sdk_->calls())
    if (c.op == "addChangedDirkey" || c.op == "addChangedFile") marks.emplace_back(c.op, c.args);
  EXPECT_EQ((std::vector<std::pair<std::string, std::vector<std::string>>>{
                {"addChangedFile", {"PARENT", "ID", "a.bin"}}, {"addChangedDirkey", {"PARENT"}}}),
            marks);
}

TEST_F(UploadDelegate, TheFileObjectOpensOnlyWhatItsDescriptorNames) {
  const std::string folder = cloudtest::makeTempDir("cloud-upfile");
  const std::string path = folder + "/a \"q\".bin";
  writeFile(path, "0123456789");
  RESTfulFileOrbiImpl good(uploadDescriptor(path));
  ASSERT_EQ(0, good.open());
  char buffer[16];
  EXPECT_EQ(0, good.read(buffer, 4, 6));
  EXPECT_EQ(-1, good.read(buffer, 5, 6));
  EXPECT_EQ(10, good.size());
  EXPECT_TRUE(good.close());
  for (const char* bad : {"not json", "{\"fileType\": 0}", "{\"fileID\": 5}", "[]"}) {
    RESTfulFileOrbiImpl f(bad);
    EXPECT_EQ(-1, f.open()) << bad;
  }
  EXPECT_EQ("{\"fileID\": \"/x/a\\\"b\", \"fileType\": 0}", uploadDescriptor("/x/a\"b"));
  cloudtest::removeTree(folder);
}

TEST_F(Transfers, AFileReplacingACloudFolderGoesOnAfterTheFolderIsErased) {
  ASSERT_EQ(0, await(repo_->makeDir(L"spot", false)).error.code());
  ASSERT_EQ(0, await(repo_->makeDir(L"spot/inner", false)).error.code());
  relist(*repo_);
  auto folder = repo_->pathHelper->queryDirAtPath(L"spot");
  ASSERT_NE(nullptr, folder);
  ServerMeta meta(ServerMeta::kDir, folder);
  const auto cloudFolder = serverFileInfo(L"spot", &meta);
  // A folder that still holds what the push knows nothing of is not erased: the service
  // refuses the erase's check, and the push fails with it.
  auto refusedPush = pushLocal(L"spot", "now a file", cloudFolder);
  EXPECT_EQ(cloudcode::kJobFailedBase + drivesvc::kErrShaMismatch, refusedPush.error.code());
  EXPECT_EQ(std::vector<std::string>{"spot/"}, svctest::names(*service_, rootKey_));
  ASSERT_EQ(0, drivesvc::DeviceClient(*service_).remove(
                   {repo_->pathHelper->queryDirAtPath(L"spot/inner")->dir_key()}, {}));
  repo_->clearRetryRecord();  // the refused erase is not held back as a failed job
  // The push waits for the erase on its own worker, then checks and uploads through the queue.
  auto pushed = pushLocal(L"spot", "now a file", cloudFolder);
  ASSERT_EQ(0, pushed.error.code()) << pushed.error.describe();
  EXPECT_EQ('R', pushed.info->type());
  EXPECT_EQ(std::vector<std::string>{"spot"}, svctest::names(*service_, rootKey_));

  // When the erase fails, its failure is the push's and nothing is uploaded.
  ASSERT_EQ(0, await(repo_->makeDir(L"kept", false)).error.code());
  relist(*repo_);
  drivesvc::ScriptedAnswer refuse;
  refuse.businessCode = 77;
  service_->script(drivesvc::kCmdDirFileDelete, refuse);
  ServerMeta keptMeta(ServerMeta::kDir, repo_->pathHelper->queryDirAtPath(L"kept"));
  auto failed = pushLocal(L"kept", "x", serverFileInfo(L"kept", &keptMeta));
  EXPECT_EQ(cloudcode::kJobFailedBase + 77, failed.error.code());
  EXPECT_EQ((std::vector<std::string>{"kept/", "spot"}), svctest::names(*service_, rootKey_));
}

TEST_F(UploadDelegate, AnUploadCheckNamingAnUnsafeFileIsRefused) {
  auto repo = std::make_shared<ServerRepo>();
  const std::string temp = cloudtest::makeTempDir("cloud-transfer-temp");
  repo->init(temp, "Linux", "6", "3.0.0.688", "qua", "d", 30236, "R",
             std::make_shared<cloudtest::Context>(temp));
  const std::string folder = cloudtest::makeTempDir("cloud-unsafe");
  writeFile(folder + "/a.txt", "content");
  sdk_->uploadAnswer.set_filename("../../etc/passwd");
  sdk_->uploadAnswer.set_file_id("F");
  kalder::AccessFuture f = repo->push(
      FilePath(L"a.txt"), nullptr,
      kalder::DiskFileBody::create(FilePath(winplat::Utf8ToWide(folder + "/a.txt")), false, -1), 0);
  ASSERT_TRUE(sdk_->waitForCalls("checkUploadFile", 1, std::chrono::seconds(30)));
  sdk_->answer(0);
  ASSERT_EQ(1, cloudtest::waitEnd(f));
  EXPECT_EQ(cloudcode::kUnsafeName, f.result().error.code());
  EXPECT_EQ(nullptr, f.result().info);
  {
    std::lock_guard<std::recursive_mutex> g(repo->uploadDelegate->mutex);
    EXPECT_TRUE(repo->uploadDelegate->tasks.empty());
  }
  repo.reset();
  cloudtest::removeTree(folder);
  cloudtest::removeTree(temp);
}

TEST_F(UploadDelegate, ABlockSizeOutOfRangeFromTheServiceIsNotTaken) {
  auto repo = std::make_shared<ServerRepo>();
  const std::string temp = cloudtest::makeTempDir("cloud-transfer-temp");
  repo->init(temp, "Linux", "6", "3.0.0.688", "qua", "d", 30236, "R",
             std::make_shared<cloudtest::Context>(temp));
  const std::string folder = cloudtest::makeTempDir("cloud-block");
  writeFile(folder + "/a.txt", std::string(100000, 'z'));
  size_t calls = 0;
  for (uint32_t asked : {1u, 4096u, 2147483648u}) {
    sdk_->uploadAnswer.set_filename("a.txt");
    sdk_->uploadAnswer.set_file_exist(true);
    sdk_->uploadAnswer.set_sha_block_size(asked);
    kalder::AccessFuture f = repo->push(
        FilePath(L"a.txt"), nullptr,
        kalder::DiskFileBody::create(FilePath(winplat::Utf8ToWide(folder + "/a.txt")), false, -1),
        0);
    ASSERT_TRUE(sdk_->waitForCalls("checkUploadFile", ++calls, std::chrono::seconds(30)));
    sdk_->answer(0);
    ASSERT_EQ(1, cloudtest::waitEnd(f));
    EXPECT_EQ(0, f.result().error.code()) << asked;
    EXPECT_EQ(ServerRepo::kDefaultShaBlockSize, repo->shaBlockSize.load()) << asked;
  }
  sdk_->uploadAnswer.set_sha_block_size(524288);  // in range: taken, and kept for later pushes
  kalder::AccessFuture f = repo->push(
      FilePath(L"a.txt"), nullptr,
      kalder::DiskFileBody::create(FilePath(winplat::Utf8ToWide(folder + "/a.txt")), false, -1), 0);
  ASSERT_TRUE(sdk_->waitForCalls("checkUploadFile", 4, std::chrono::seconds(30)));
  sdk_->answer(0);
  ASSERT_EQ(1, cloudtest::waitEnd(f));
  EXPECT_EQ(524288u, repo->shaBlockSize.load());
  repo.reset();
  cloudtest::removeTree(folder);
  cloudtest::removeTree(temp);
}
