/*
 * Turns the asynchronous calls of the metadata, upload and download SDKs into blocking ones that a
 * test can write in sequence. Client puts the three SDKs on one drive service; its methods start a
 * request and wait for the callback or, for a transfer, for the task's entry in the EndLog. Both
 * delegates write into that one log under its mutex, from whichever thread calls them. A transfer
 * asks the metadata SDK for a check answer first, builds a task from it, starts the task and then
 * waits for the end that carries its id.
 */
#pragma once
// Test support for the drive SDKs: a service in a temporary folder, a context, delegates that
// record every notification, and waits with generous bounds.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/drivesdk/OrbiDownloadSDK.h"
#include "platform/drivesdk/OrbiRESTfulSDK.h"
#include "platform/drivesdk/OrbiTavlenSDK.h"
#include "platform/drivesvc/LocalDriveService.h"
#include "platform/drivesvc/tests/forwarding_drive.h"

// Helper programs that a test starts as another process link no test framework.
#ifdef SDKTEST_NO_GTEST
#include <cstdio>
// The macro must be set before this header is included. A failure here is only a line on stderr:
// the program goes on and its exit code is left to the caller.
#define SDKTEST_FAIL(message) std::fprintf(stderr, "%s\n", std::string(message).c_str())
#else
#include <gtest/gtest.h>
// ADD_FAILURE marks the test failed without leaving the function, so a wait that ran out of time
// still returns a default value to its caller.
#define SDKTEST_FAIL(message) ADD_FAILURE() << (message)
#endif

namespace sdktest {

// An upper bound and not a delay: the waits return as soon as their answer is there, so only a
// failing test takes this long.
constexpr auto kWait = std::chrono::seconds(20);

// mkdtemp writes the chosen name over the X's, so the template has to be a writable array. A
// failure gives an empty string.
inline std::string makeTempDir() {
  char tmpl[] = "/tmp/drivesdk-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  return dir ? dir : "";
}

inline void removeTree(const std::string& dir) {
  // Keeps an empty result of makeTempDir, or "/tmp" itself, from reaching rm -rf: "/tmp/" is 5
  // characters long, so a path has to name something below it to pass.
  if (dir.size() > 5) {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }
}

inline void writeFile(const std::string& path, const std::string& content) {
  // The stream is a temporary that closes at the end of this statement, so the content is flushed
  // before the caller opens the file again. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << content;
}

// A file that can't be opened reads as an empty string, the same as an empty file.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TestContext : public OrbiTavlenSDKContext {
 public:
  explicit TestContext(uint64_t uin) : uin_(uin) {}
  std::string workPath() override { return "/tmp"; }
  std::string documentsPath() override { return "/Documents"; }
  std::string deviceId() override { return "test"; }
  std::string deviceName() override { return "test"; }
  std::string deviceInfo() override { return "test"; }
  void numberPair(int64_t* a, int64_t* b) override { *a = *b = 0; }
  std::string wifiBssid() override { return ""; }
  int32_t intValue1() override { return 0; }
  int32_t intValue2() override { return 0; }
  int32_t intValue3() override { return 0; }
  uint64_t uin() override { return uin_; }
  int32_t intValue4() override { return 0; }
  std::string textValue1() override { return ""; }
  std::string textValue2() override { return ""; }
  std::string textValue3() override { return ""; }
  std::string textValue4() override { return ""; }
  void traceLog(const std::string&, int32_t) override {}
  // Drops the request and never calls its RequestDone, so nothing that waits for an answer by this
  // way would get one.
  void sendRequest(const std::string&, const char*, int, RequestDone) override {}

 private:
  uint64_t uin_;
};

// Every end notification of the transfer SDKs, in arrival order.
struct EndLog {
  // The delegates fill this by position (kind, task id, code, path, message), so the order of the
  // fields matters. A cancel also has code 0; kind tells it from a successful finish.
  struct End {
    std::string kind;  // "finish" or "cancel"
    std::string taskId;
    int code = 0;
    std::string path;
    std::string message{};  // an upload's end: the text that comes with its code
    // The default is evaluated where the End is built, which is inside the delegate's callback, so
    // it names the callback's thread and not the one that later reads the log.
    std::thread::id thread = std::this_thread::get_id();  // where the notification ran
    int64_t folderTime = 0;  // a stored upload's: what storing it gave its folder
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<End> ends;
  std::vector<std::string> progressIds;

  void add(End e) {
    std::lock_guard<std::mutex> lock(mutex);
    ends.push_back(std::move(e));
    // Wakes every waiter, because several threads may be waiting for different task ids on the one
    // condition.
    changed.notify_all();
  }
  // The task's first end; fails the test when none comes within the bound.
  End waitEnd(const std::string& taskId) {
    std::unique_lock<std::mutex> lock(mutex);
    End found;
    // The predicate runs before the first sleep, so an end that arrived before this call is found
    // at once. That lets callers start a task first and wait for it afterwards.
    bool ok = changed.wait_for(lock, kWait, [&] {
      for (const End& e : ends)
        if (e.taskId == taskId) return found = e, true;
      return false;
    });
    // On a timeout the default End is returned: empty kind, code 0. The empty kind tells it from a
    // real end.
    if (!ok) SDKTEST_FAIL("no end for task " + taskId);
    return found;
  }
  // Counts finishes and cancels together, so a test can check that a task ended exactly once. It
  // counts what has arrived so far and doesn't wait.
  size_t endsOf(const std::string& taskId) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const End& e : ends) n += e.taskId == taskId;
    return n;
  }
};

class PathFile : public OrbiRESTfulFile {
 public:
  explicit PathFile(std::string path) : path_(std::move(path)) {}
  int open() override {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ >= 0 ? 0 : -1;
  }
  // Resetting fd_ makes a second close do nothing. The destructor closes again after an explicit
  // close, and by then the same number could belong to another open file.
  bool close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return true;
  }
  // Reads the whole length or fails. With a 100-byte file, 64 bytes at offset 64 yield only 36, so
  // the result is -1.
  int read(char* buffer, uint32_t length, int64_t offset) override {
    return pread(fd_, buffer, length, offset) == static_cast<ssize_t>(length) ? 0 : -1;
  }
  // Moves the descriptor's own position, which does no harm because read uses pread with an
  // explicit offset. Needs an open file; otherwise lseek returns -1.
  int64_t size() override { return lseek(fd_, 0, SEEK_END); }
  ~PathFile() override { close(); }

 private:
  std::string path_;
  int fd_ = -1;
};

// Holds the log by reference, so the log must outlive it. Each file made by createFile is owned by
// the caller until it comes back through releaseFile, so equal created and released counts mean
// that no file is still out.
class UploadDelegate : public OrbiRESTfulDelegate {
 public:
  explicit UploadDelegate(EndLog& log) : log_(log) {}
  OrbiRESTfulFile* createFile(const std::string& descriptor) override {
    ++created;
    return new PathFile(descriptor);
  }
  bool releaseFile(OrbiRESTfulFile* file) override {
    ++released;
    delete file;
    return false;
  }
  // Only remembers the time; uploadFinish picks it up by task id. It has to arrive before the
  // finish, or that End keeps folderTime 0.
  void uploadStored(const std::string& id, int64_t folderTime) override {
    std::lock_guard<std::mutex> lock(log_.mutex);
    folderTimes_[id] = folderTime;
  }
  void uploadFinish(const std::string& id, int code, const std::string& message) override {
    EndLog::End end{"finish", id, code, "", message};
    {
      // The lock is confined to this block because add() takes the same mutex, which isn't
      // recursive: holding it over the call would deadlock.
      std::lock_guard<std::mutex> lock(log_.mutex);
      auto stored = folderTimes_.find(id);
      if (stored != folderTimes_.end()) end.folderTime = stored->second;
    }
    log_.add(end);
  }
  void uploadCancelled(const std::string& id) override { log_.add({"cancel", id, 0, ""}); }
  void uploadProgress(const std::string& id, int64_t, int64_t, int64_t, int64_t) override {
    // No notify is needed, since waitEnd looks at ends alone. An id is stored once per call, so a
    // task that reports three times appears three times.
    std::lock_guard<std::mutex> lock(log_.mutex);
    log_.progressIds.push_back(id);
  }
  void log(int, int, const char*, const char*, int, const char*, const char*, ...) override {}
  int maxParallelBlocks() override { return 0; }
  void uploadStateChanged(const std::string&, int) override {}
  void uploadSpeedLimited(const std::string&, int64_t) override {}

  std::atomic<int> created{0};
  std::atomic<int> released{0};

 private:
  EndLog& log_;
  std::map<std::string, int64_t> folderTimes_;  // under log_.mutex
};

// A local file as a download target that can also lend its own memory for incoming data, so that a
// test can tell whether the lent memory was used.
class FdHandle : public OrbiDownloadFileHandle {
 public:
  // lendBytes: memory of that size lent for every piece (0: none); lentWrites counts the
  // writes that came from it.
  explicit FdHandle(std::string path, size_t lendBytes = 0, std::atomic<int>* lentWrites = nullptr)
      : path_(std::move(path)), lent_(lendBytes), lentWrites_(lentWrites) {}
  ~FdHandle() override { close(); }
  bool open(bool create, std::string& error) override {
    // With create the file starts empty; without it the file must exist and keeps its bytes.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
    if (fd_ < 0) error = "open failed";
    return fd_ >= 0;
  }
  bool close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return true;
  }
  bool read(int64_t offset, char* buffer, uint32_t length) override {
    (void)!pread(fd_, buffer, length, offset);
    return true;
  }
  char* lend(int64_t, size_t* room) override {
    // A null result means that nothing is lent. Otherwise every call gives the same buffer, so a
    // piece has to be written before the next one is put there.
    if (lent_.empty()) return nullptr;
    *room = lent_.size();
    return lent_.data();
  }
  bool write(int64_t offset, const char* data, uint32_t length, std::string& error) override {
    // The address tells a write out of the lent buffer from one out of other memory. With 4096
    // bytes lent, a 5000-byte write from that address is refused and not counted, as it claims
    // more than was lent.
    if (!lent_.empty() && data == lent_.data() && lentWrites_) {
      if (length > lent_.size()) {
        error = "more than the memory lent";
        return false;
      }
      ++*lentWrites_;
    }
    // A short write counts as a failure too, so true means that the whole piece was handed to the
    // file.
    if (pwrite(fd_, data, length, offset) != static_cast<ssize_t>(length)) {
      error = "write failed";
      return false;
    }
    return true;
  }
  int64_t size() override { return lseek(fd_, 0, SEEK_END); }
  bool remove() override { return ::unlink(path_.c_str()) == 0; }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<char> lent_;
  // Not owned. Handles from DownloadDelegate point at the delegate's counter, so the delegate has
  // to outlive them.
  std::atomic<int>* lentWrites_;
};

class DownloadDelegate : public OrbiDownloadDelegate {
 public:
  explicit DownloadDelegate(EndLog& log) : log_(log) {}
  void downloadFinish(const std::string& path, const std::string& id, int code,
                      const std::string&) override {
    log_.add({"finish", id, code, path});
  }
  void downloadCancelled(const std::string& id) override { log_.add({"cancel", id, 0, ""}); }
  void downloadProgress(const std::string& id, int64_t, int64_t, int64_t, int64_t) override {
    std::lock_guard<std::mutex> lock(log_.mutex);
    log_.progressIds.push_back(id);
  }
  void log(int, int, const char*, const char*, int, const char*, const char*, ...) override {}
  OrbiDownloadFileHandle* createFileHandle(const std::string& path) override {
    // lendBytes is read once here, so changing it affects later handles only. All handles add to
    // the same counter, which is therefore a total over the delegate's downloads. The caller owns
    // the handle.
    return new FdHandle(path, lendBytes.load(), &lentWrites);
  }
  int maxParallelBlocks() override { return 0; }

  std::atomic<size_t> lendBytes{0};  // the memory each new handle lends (0: none)
  std::atomic<int> lentWrites{0};

 private:
  EndLog& log_;
};

// Waits for a callback's values: call it once (a second call is a test failure).
template <class... T>
class Await {
 public:
  std::function<void(T...)> callback() {
    // The callback holds its own shares of the promise and the counter, so one that comes after
    // the Await is gone still writes to live memory.
    auto p = promise_;
    auto calls = calls_;
    return [p, calls](T... values) {
      // Only the first call sets the promise, since a second set_value would throw. Later calls
      // are still counted, so calls() shows 2 after a duplicate.
      if (calls->fetch_add(1) == 0) p->set_value(std::make_tuple(values...));
    };
  }
  std::tuple<T...> get() {
    // A promise gives out its future once, so get() may be called once per Await; a second call
    // throws.
    auto f = promise_->get_future();
    if (f.wait_for(kWait) != std::future_status::ready) {
      SDKTEST_FAIL("callback never came");
      // Value-initialized results: null pointers, false and a code of 0. A zero code alone
      // therefore doesn't prove that an answer came.
      return std::tuple<T...>();
    }
    return f.get();
  }
  int calls() const { return calls_->load(); }

 private:
  std::shared_ptr<std::promise<std::tuple<T...>>> promise_ =
      std::make_shared<std::promise<std::tuple<T...>>>();
  std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
};

// One client of a service folder: the metadata, upload and download SDKs on one service.
struct Client {
  explicit Client(std::shared_ptr<drivesvc::DriveService> service, const std::string& tmp)
      : upDelegate(std::make_shared<UploadDelegate>(ends)),
        downDelegate(std::make_shared<DownloadDelegate>(ends)) {
    // The metadata SDK gets its service and its context before reset(), and each transfer SDK gets
    // its service before init(). Both delegates already exist here, bound to the same log.
    meta.setService(service);
    meta.registerContext(std::make_shared<TestContext>(0));
    meta.reset();
    up.setService(service);
    up.init(tmp, "Linux", "6", "3.0.0.688", "qua", false, 30236, upDelegate);
    down.setService(service);
    down.init(tmp, "Linux", "6", "3.0.0.688", "dev", "qua", {{1, 8}, {2, 16}}, downDelegate,
              std::make_shared<SessionCurlImpl>(""));
  }

  // The account's main folder key, from the user information command.
  std::string mainKey(drivesvc::DriveService& svc) {
    tavlen::lite::MsgBody env;
    env.mutable_reqmsg_body()->mutable_diskuserinfogetmsgreq_body();
    std::promise<drivesvc::Reply> p;
    // Asks the service directly, past the metadata SDK, so the key doesn't depend on anything that
    // SDK has loaded.
    svc.sendRequest(0, 2201, env.SerializeAsString(),
                    [&p](const drivesvc::Reply& r) { p.set_value(r); });
    auto f = p.get_future();
    // A timeout gives an empty key and, unlike Await, reports no failure itself.
    if (f.wait_for(kWait) != std::future_status::ready) return "";
    tavlen::lite::MsgBody rsp;
    rsp.ParseFromString(f.get().body);
    return rsp.rspmsg_body().diskuserinfogetmsgrsp_body().main_dir_key();
  }

  // Folders come first, marked with a trailing slash, then files: a folder "a" and a file "b.txt"
  // give {"a/", "b.txt"}. Either list pointer may be null and then adds nothing, so code is needed
  // to tell a failed listing from an empty folder.
  std::vector<std::string> list(const std::string& key, int* code = nullptr) {
    Await<OrbiTavlenSDK::DirList, OrbiTavlenSDK::FileList, bool, OrbiTavlenDataFrom, int> w;
    meta.fetchDirFileList(key, w.callback(), false);
    auto r = w.get();
    std::vector<std::string> names;
    if (code) *code = std::get<4>(r);
    if (std::get<0>(r))
      for (auto& d : *std::get<0>(r)) names.push_back(d->dir_name() + "/");
    if (std::get<1>(r))
      for (auto& f : *std::get<1>(r)) names.push_back(f->filename());
    return names;
  }

  std::shared_ptr<tavlen::lite::DirItem> mkdir(const std::string& parent, const std::string& name,
                                               int* code = nullptr) {
    Await<OrbiTavlenSDK::DirItemPtr, int> w;
    meta.createDir(parent, name, w.callback());
    auto r = w.get();
    if (code) *code = std::get<1>(r);
    // Null when no folder came back, including after a timeout; the caller has to check before
    // using it.
    return std::get<0>(r);
  }

  // Uploads a local file into a folder the whole way: digests, check, task.  The end code;
  // folderTime gets the time storing the file gave its folder.
  int upload(const std::string& parent, const std::string& name, const std::string& localPath,
             const std::string& checkSha = "", tavlen::lite::FileItem* stored = nullptr,
             uint64_t* folderTime = nullptr) {
    // The last entry of calcSHA serves as the file's digest. If it returns no entries, a fixed
    // 20-byte digest takes its place, because back() on an empty vector is undefined.
    std::vector<std::string> blocks = up.calcSHA(localPath, 524288);
    tavlen::lite::FileItem item;
    item.set_pdir_key(parent);
    item.set_filename(name);
    item.set_file_size(static_cast<int64_t>(readFile(localPath).size()));
    item.set_file_sha(blocks.empty() ? std::string("\xda\x39\xa3\xee\x5e\x6b\x4b\x0d\x32\x55\xbf"
                                                   "\xef\x95\x60\x18\x90\xaf\xd8\x07\x09",
                                                   20)
                                     : blocks.back());
    Await<tavlen::lite::DiskFileUploadMsgRsp, int> check;
    meta.checkUploadFile(item, checkSha, check.callback());
    auto r = check.get();
    // A refused check ends here: no task is made, and stored and folderTime stay as the caller set
    // them.
    if (std::get<1>(r) != 0) return std::get<1>(r);
    const auto& answer = std::get<0>(r);
    // The id comes from the check's answer, so it must be set before the copy into stored; a later
    // download of that record then carries it.
    item.set_file_id(answer.file_id());
    if (stored) *stored = item;
    if (folderTime) *folderTime = answer.pdir_mtime();
    // The service already has the content, so nothing is transferred and ends gets no entry.
    // folderTime then keeps the value from the check's answer.
    if (answer.file_exist()) return 0;
    std::string id = up.createOrbiUploadTask(
        0, localPath, OrbiToolkitHex(answer.check_key()), {}, answer.server_name(),
        answer.inside_upload_ip(), answer.server_port(), answer.channel_count(), answer.num_101(),
        answer.sha_block_size(), answer.upload_ext_info(), 0, 0, 0);
    up.startTask(id);
    EndLog::End end = ends.waitEnd(id);
    // Replaces the check's time with the one from uploadStored. It becomes 0 if no such
    // notification came, as may happen with a failed upload.
    if (folderTime) *folderTime = static_cast<uint64_t>(end.folderTime);
    return end.code;
  }

  // Downloads a file record into a local file; the end code and the path written.  here: the
  // task runs on the calling thread.
  int download(tavlen::lite::FileItem file, std::string* path, bool here = false) {
    Await<tavlen::lite::DiskFileDownloadRspItem, int> check;
    meta.checkDownloadFile(0, file, check.callback());
    auto r = check.get();
    if (std::get<1>(r) != 0) return std::get<1>(r);
    const auto& a = std::get<0>(r);
    // Joins the id and the hex digest, so different content under the same id gets a different
    // key. Id "ab" with digest bytes 01 ff gives "ab01ff".
    std::string key = a.file_id() + OrbiToolkitHex(a.file_sha());
    std::string id =
        down.createDownloadTask(0, a.file_size(), key, "", key, a.https_download_url(),
                                a.outside_download_ip(), a.file_sha(), 204800, true, a.num_53(),
                                a.num_54(), {{"Cookie", a.cookie_name() + "=" + a.cookie_value()}});
    if (!here)
      down.startTask(id);
    else if (!down.runTaskHere(id))
      return -1;
    // Works for both ways of running: an end already logged by a task run on this thread is found
    // without sleeping.
    EndLog::End e = ends.waitEnd(id);
    // A cancelled download leaves the path empty and returns code 0, so a test that may cancel
    // should look at the path or the log as well.
    if (path) *path = e.path;
    return e.code;
  }

  static std::string OrbiToolkitHex(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a plain char from 0x80 up may be negative, and c >> 4 would then
    // index before the table. Byte 0x0f gives "0f", so each byte always takes two digits.
    for (unsigned char c : bytes) out += d[c >> 4], out += d[c & 15];
    return out;
  }

  // Declared first because the delegates keep a reference to it. Members are destroyed in reverse
  // order, so the SDKs go first, then the Client's hold on the delegates, and the log last.
  EndLog ends;
  std::shared_ptr<UploadDelegate> upDelegate;
  std::shared_ptr<DownloadDelegate> downDelegate;
  OrbiTavlenSDK meta;
  OrbiRESTfulSDK up;
  OrbiDownloadSDK down;
};

}  // namespace sdktest
