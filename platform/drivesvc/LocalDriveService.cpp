#include "platform/drivesvc/LocalDriveService.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "platform/drivesvc/BodyStore.h"
#include "platform/drivesvc/DriveCommands.h"
#include "platform/drivesvc/DriveNames.h"
#include "platform/drivesvc/DriveStore.h"
#include "platform/drivesvc/FolderSignal.h"
#include "push_client.pb.h"

namespace drivesvc {

struct LocalDriveService::Core {
  std::mutex mutex;  // guards the store: the loop and the stream writers' finish use it
  std::unique_ptr<DriveStore> store;
  LocalServiceOptions options;
  // Accounts found in the store (they are never removed).
  std::set<uint64_t> knownAccounts;

  // Group commit: a commit is answered only once the log is synced, and one sync serves every
  // commit made before it started, so writers that commit meanwhile share it.
  std::mutex syncMutex;
  std::condition_variable synced;
  uint64_t commits = 0;
  uint64_t durableUpTo = 0;
  bool syncing = false;
  bool syncFailed = false;
  // Heard by watchChanges: writes to the folder's log by any process, and this process's
  // commits once durable.
  std::unique_ptr<FolderSignal> signal;

  // After a commit, before its answer; without the store's lock.  False when the sync failed.
  bool makeDurable() {
    std::unique_lock<std::mutex> lock(syncMutex);
    uint64_t mine = ++commits;
    while (durableUpTo < mine) {
      if (syncing) {
        synced.wait(lock);
        continue;
      }
      syncing = true;
      uint64_t upTo = commits;
      lock.unlock();
      bool ok = store->syncCommits();
      lock.lock();
      syncing = false;
      syncFailed = !ok;
      durableUpTo = upTo;
      synced.notify_all();
      if (signal) signal->notify();
    }
    return !syncFailed;
  }

  // Group commit of the rows of uploads: the writers that finish while a batch commits wait,
  // and the first of them commits all of theirs in one transaction (and they share one sync of
  // the log in makeDurable), instead of one transaction each.  Each is answered only after
  // that sync, as a lone one.
  struct PendingRow {
    const UploadSession* session;
    tavlen::FileItem file;
    int64_t folderTime = 0;
    int32_t code = kErrStorage;
    bool done = false;
  };
  std::mutex rowsMutex;
  std::condition_variable rowsDone;
  std::vector<PendingRow*> waitingRows;
  bool committingRows = false;

  int32_t commitRow(const UploadSession& session, tavlen::FileItem* file, int64_t* folderTime) {
    PendingRow mine;
    mine.session = &session;
    std::unique_lock<std::mutex> lk(rowsMutex);
    waitingRows.push_back(&mine);
    while (!mine.done) {
      if (committingRows) {
        rowsDone.wait(lk);
        continue;
      }
      committingRows = true;
      std::vector<PendingRow*> batch;
      batch.swap(waitingRows);
      lk.unlock();
      std::vector<const UploadSession*> sessions;
      for (PendingRow* row : batch) sessions.push_back(row->session);
      std::vector<tavlen::FileItem> files;
      std::vector<int32_t> codes;
      std::vector<int64_t> times;
      {
        std::lock_guard<std::mutex> lock(mutex);
        try {
          store->commitUploads(sessions, &files, &codes, &times);
        } catch (...) {
          codes.assign(batch.size(), kErrStorage);  // none is stored
        }
      }
      lk.lock();
      for (size_t i = 0; i < batch.size(); ++i) {
        batch[i]->code = codes[i];
        if (codes[i] == 0) batch[i]->file.Swap(&files[i]);
        if (codes[i] == 0 && i < times.size()) batch[i]->folderTime = times[i];
        batch[i]->done = true;
      }
      committingRows = false;
      rowsDone.notify_all();
    }
    if (mine.code == 0) file->Swap(&mine.file), *folderTime = mine.folderTime;
    return mine.code;
  }

  // Commits the row of an upload whose body finish placed (or refuses it with `early`), and
  // drops a placed body that no row came to name.  On any thread.
  int32_t commitUpload(const UploadSession& session, int32_t early, bool placed,
                       std::string* item, int64_t* folderTime) {
    int32_t code = early;
    if (code == 0) {
      tavlen::FileItem file;
      code = commitRow(session, &file, folderTime);
      if (code == 0 && !makeDurable()) code = kErrStorage;
      if (code == 0) *item = file.SerializeAsString();
    }
    if (code != 0 && placed) {
      // No row came to name the placed body: it goes unless another row or upload names it.
      std::lock_guard<std::mutex> lock(mutex);
      try {
        store->dropUnreferencedBody(session.sha);
      } catch (const SqlError&) {
      }
    }
    return code;
  }
};

namespace {

using Core = LocalDriveService::Core;

// The body of one upload: hashed and written as the caller hands it over (a large one on the
// threads of its temporary file), checked and placed on the caller's thread, committed there or
// on the loop.  A small body (no temporary file) gathers in memory and commits with its row.
class LocalUploadStream : public UploadStream {
 public:
  LocalUploadStream(std::shared_ptr<Core> core, UploadSession session,
                    std::unique_ptr<BodyStore::TempFile> temp,
                    std::function<void(std::function<void()>, std::chrono::milliseconds)> post,
                    std::function<bool(ScriptedAnswer*)> script, std::function<bool()> scripted)
      : core_(std::move(core)),
        session_(std::move(session)),
        temp_(std::move(temp)),
        kept_(!temp_),
        piped_(temp_ && temp_->piped()),
        post_(std::move(post)),
        script_(std::move(script)),
        scripted_(std::move(scripted)) {
    if (kept_) body_.reserve(static_cast<size_t>(session_.size));
  }

  bool write(const void* data, size_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || failed_) return false;
    if (size > session_.size - written_) {
      failed_ = true;  // more than announced: the body is refused whatever follows
      return false;
    }
    if (kept_)
      body_.append(static_cast<const char*>(data), size);
    else if (!temp_->write(data, size)) {
      failed_ = true;
      failure_ = kErrStorage;
      return false;
    }
    written_ += size;
    return true;
  }

  uint64_t written() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }

  bool copyFrom(int source, uint64_t offset, uint64_t size, bool* sourceFailed) override {
    // A body through a pipe reads the file straight into the pipe's ring; any other is read
    // and written.
    if (!piped_) return UploadStream::copyFrom(source, offset, size, sourceFailed);
    *sourceFailed = false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || failed_) return false;
    if (size > session_.size - written_) {
      failed_ = true;  // more than announced: the body is refused whatever follows
      return false;
    }
    if (!temp_->read(source, offset, size, sourceFailed)) {
      failed_ = true;
      if (!*sourceFailed) failure_ = kErrStorage;
      return false;
    }
    written_ += size;
    return true;
  }

  int32_t writeFailure() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

  void finish(std::function<void(int32_t, const std::string&)> done) override {
    bool placed = false;
    UploadSession session = session_;
    int32_t early = place(&placed, &session);
    std::shared_ptr<Core> core = core_;
    auto script = script_;
    auto post = post_;
    std::shared_ptr<std::atomic<int64_t>> folderTime = folderTime_;
    post_(
        [core, session, early, placed, done, script, post, folderTime] {
          ScriptedAnswer s;
          bool scripted = script(&s);
          int32_t code;
          std::string item;
          int64_t time = 0;
          if (scripted && (s.silent || s.businessCode || s.serviceCode))
            code = core->commitUpload(session,
                                      s.silent         ? kErrCancelled
                                      : s.businessCode ? s.businessCode
                                                       : s.serviceCode,
                                      placed, &item, &time);
          else
            code = core->commitUpload(session, early, placed, &item, &time);
          *folderTime = time;
          if (scripted && s.silent) return;
          if (scripted && s.delay.count() > 0) {
            post(
                [done, code, item] {
                  if (done) done(code, item);
                },
                s.delay);
            return;
          }
          if (done) done(code, item);
        },
        std::chrono::milliseconds(0));
  }

  bool finishHere(int32_t* code, std::string* fileItem) override {
    if (scripted_()) return false;  // a scripted finish answers through the loop
    bool placed = false;
    UploadSession session = session_;
    int32_t early = place(&placed, &session);
    int64_t time = 0;
    *code = core_->commitUpload(session, early, placed, fileItem, &time);
    *folderTime_ = time;
    return true;
  }

  int64_t folderTime() const override { return folderTime_->load(); }

  void abort() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    temp_.reset();
    std::string().swap(body_);
  }

 private:
  // Ends the body: a whole and announced one is synced and placed here, on the writer's thread,
  // so the syncs of several writers run at once (and the file system can group them) instead
  // of one after another on the loop.  A small body is checked here and goes into `session`, to
  // commit with its row.  0, or the code that refuses the upload.
  int32_t place(bool* placed, UploadSession* session) {
    std::unique_ptr<BodyStore::TempFile> temp;
    std::string body;
    bool ended, complete;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended = ended_;
      ended_ = true;
      temp = std::move(temp_);
      body.swap(body_);
      complete = !failed_ && written_ == session_.size;
    }
    *placed = false;
    if (ended) return kErrCancelled;
    if (!complete) return kErrShaMismatch;  // not the announced body
    if (kept_) {
      if (sha1(body) != session_.sha) return kErrShaMismatch;
      session->keep = true;
      session->body.swap(body);
      return 0;
    }
    std::string digest;
    if (!temp->end(&digest)) return kErrStorage;
    if (digest != session_.sha) return kErrShaMismatch;
    if (core_->store->bodies().place(*temp, session_.sha) != 0) return kErrStorage;
    *placed = true;
    return 0;
  }

  std::shared_ptr<Core> core_;
  UploadSession session_;
  mutable std::mutex mutex_;
  std::unique_ptr<BodyStore::TempFile> temp_;  // a body written to a file
  const bool kept_;                             // a small body, gathered in body_
  const bool piped_;                            // a body written through a BodyPipe
  std::string body_;
  bool ended_ = false;  // finished or aborted
  std::function<void(std::function<void()>, std::chrono::milliseconds)> post_;
  std::function<bool(ScriptedAnswer*)> script_;
  std::function<bool()> scripted_;
  uint64_t written_ = 0;
  bool failed_ = false;
  int32_t failure_ = kErrShaMismatch;  // what a failed write reports, once failed_
  // Set by the commit before it answers; shared with a finish's task, which may outlive us.
  std::shared_ptr<std::atomic<int64_t>> folderTime_ = std::make_shared<std::atomic<int64_t>>(0);
};

// Reads a small body kept in the table, whole in memory.
class KeptBodyStream : public DownloadStream {
 public:
  explicit KeptBodyStream(std::string body) : body_(std::move(body)) {}
  uint64_t size() const override { return body_.size(); }
  int64_t read(uint64_t offset, void* buffer, size_t size) override {
    if (offset >= body_.size()) return 0;
    size = std::min<size_t>(size, body_.size() - static_cast<size_t>(offset));
    memcpy(buffer, body_.data() + offset, size);
    return static_cast<int64_t>(size);
  }

 private:
  const std::string body_;
};

// Reads one stored body.  What the page cache holds of a large body is copied from there (an
// upload through the cache has just left it there); the rest is read past the cache, since a
// read through it would fill the cache with the body, and copying out pages the disk has just
// filled costs several times a direct read here.  An aligned direct read goes straight into the
// caller's buffer, any other a piece at a time into an aligned window, from which it is copied.
class LocalDownloadStream : public DownloadStream {
 public:
  // What a direct read asks of the buffer, the offset and the length.
  static constexpr size_t kDirectAlign = 4096;
  // fd: the body open for reading; path: its name, opened once more for the direct reads.
  LocalDownloadStream(int fd, uint64_t size, uint64_t directFrom, const std::string& path)
      : fd_(fd), size_(size) {
    if (size_ < FileAppender::kPiece || size_ < directFrom) return;
    directFd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (directFd_ >= 0 && !(window_ = startDirect(directFd_))) dropDirect();
    // A map that is never touched, only asked which of its pages the cache holds: asking
    // through a read, even one that must not wait, starts the disk's reading into the cache.
    if (directFd_ >= 0) {
      void* map = mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_SHARED, fd_, 0);
      map_ = map == MAP_FAILED ? nullptr : static_cast<char*>(map);
    }
  }
  ~LocalDownloadStream() override {
    close(fd_);
    dropDirect();
  }
  uint64_t size() const override { return size_; }
  int64_t read(uint64_t offset, void* buffer, size_t size) override {
    if (offset >= size_) return 0;
    if (size > size_ - offset) size = static_cast<size_t>(size_ - offset);
    if (directFd_ < 0) return readCached(offset, buffer, size);
    char* out = static_cast<char*>(buffer);
    if (cached(offset, size)) return readCached(offset, buffer, size);
    if (reinterpret_cast<uintptr_t>(out) % kDirectAlign == 0 && offset % kDirectAlign == 0 &&
        size % kDirectAlign == 0) {
      // An aligned read goes straight into the caller's buffer: no copy through the window.
      ssize_t n;
      do {
        n = pread(directFd_, out, size, static_cast<off_t>(offset));
      } while (n < 0 && errno == EINTR);
      if (n >= 0 || errno != EINVAL) return n;
    }
    size_t done = 0;
    while (done < size) {
      const uint64_t at = offset + done;
      if (at < windowStart_ || at >= windowStart_ + windowLength_) {
        const uint64_t start = at - at % FileAppender::kPiece;
        ssize_t n;
        do {
          n = pread(directFd_, window_, FileAppender::kPiece, static_cast<off_t>(start));
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EINVAL) {
          // This file system takes no direct read: the rest comes through the cache.
          dropDirect();
          int64_t rest = readCached(at, out + done, size - done);
          return rest < 0 ? (done ? static_cast<int64_t>(done) : -1)
                          : static_cast<int64_t>(done) + rest;
        }
        if (n <= 0 || static_cast<uint64_t>(n) <= at - start)
          return done ? static_cast<int64_t>(done) : (n < 0 ? -1 : 0);
        windowStart_ = start;
        windowLength_ = static_cast<uint64_t>(n);
      }
      const size_t n = static_cast<size_t>(
          std::min<uint64_t>(size - done, windowStart_ + windowLength_ - at));
      memcpy(out + done, window_ + (at - windowStart_), n);
      done += n;
    }
    return static_cast<int64_t>(done);
  }

 private:
  int64_t readCached(uint64_t offset, void* buffer, size_t size) {
    ssize_t n;
    do {
      n = pread(fd_, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
  }
  // True when the cache holds every page of the range.
  bool cached(uint64_t offset, size_t size) {
    if (!map_) return false;
    const uint64_t page = kDirectAlign;
    const uint64_t first = offset - offset % page;
    const uint64_t pages = (offset + size - first + page - 1) / page;
    resident_.resize(static_cast<size_t>(pages));
    if (mincore(map_ + first, static_cast<size_t>(offset + size - first), resident_.data()) != 0)
      return false;
    for (unsigned char r : resident_)
      if (!(r & 1)) return false;
    return true;
  }
  void dropDirect() {
    if (map_) munmap(map_, static_cast<size_t>(size_));
    map_ = nullptr;
    if (directFd_ >= 0) close(directFd_);
    directFd_ = -1;
    free(window_);
    window_ = nullptr;
  }

  int fd_;
  uint64_t size_;
  int directFd_ = -1;       // the body once more, read past the cache; -1 for none
  char* window_ = nullptr;  // FileAppender::kPiece bytes, aligned, while reading directly
  uint64_t windowStart_ = 0;
  uint64_t windowLength_ = 0;
  char* map_ = nullptr;     // the body mapped (size_ bytes) while reading directly
  std::vector<unsigned char> resident_;
};

}  // namespace

std::shared_ptr<LocalDriveService> LocalDriveService::open(const LocalServiceOptions& options,
                                                           std::string* error) {
  auto core = std::make_shared<Core>();
  core->options = options;
  StoreOptions so;
  so.folder = options.folder;
  so.busyTimeoutMs = options.busyTimeoutMs;
  so.syncBodies = options.syncBodies;
  so.maxFileSize = options.maxFileSize;
  so.keepBelow = options.keepBelow;
  so.nowMs = options.nowMs;
  core->store.reset(new DriveStore(so));
  if (!core->store->open(error)) return nullptr;
  core->signal.reset(new FolderSignal(options.folder, {"drive.db-wal"}));
  try {
    if (core->store->accounts().empty())
      core->store->ensureAccount(kDefaultUin, "local", "Local drive");
  } catch (const SqlError& e) {
    if (error) *error = e.message;
    return nullptr;
  }
  return std::shared_ptr<LocalDriveService>(new LocalDriveService(core));
}

LocalDriveService::LocalDriveService(std::shared_ptr<Core> core)
    : core_(std::move(core)),
      credentials_(core_->options.folder, core_->options.nowMs),
      loop_("drivesvc") {
  // The digest library's process state is made on the creating thread, not on whichever
  // service or transfer thread hashes first: state made on a thread that ends before the
  // process is never given back.
  OPENSSL_init_crypto(0, nullptr);
}

LocalDriveService::~LocalDriveService() {
  loop_.stop();
  // Unanswered callbacks are dropped unrun: their requests are withdrawn with the service.
}

ChangeWatchId LocalDriveService::watchChanges(std::function<void()> onChange) {
  return core_->signal->listen(std::move(onChange));
}

void LocalDriveService::unwatchChanges(ChangeWatchId id) { core_->signal->unlisten(id); }

std::vector<Account> LocalDriveService::accounts() {
  std::lock_guard<std::mutex> lock(core_->mutex);
  try {
    return core_->store->accounts();
  } catch (const SqlError&) {
    return {};
  }
}

Account LocalDriveService::addAccount(uint64_t uin, const std::string& name,
                                      const std::string& nick) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->store->ensureAccount(uin, name, nick).account;
}

bool LocalDriveService::resolve(uint64_t* uin) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  // Accounts are never removed: one found once is not looked up again (one read of the table
  // less for each request and each transfer).  One not found is looked up each time, since
  // another process on the folder may add it; so is the default (0), which an account added
  // later may come before.
  if (*uin != 0 && core_->knownAccounts.count(*uin) != 0) return true;
  try {
    if (*uin == 0) {
      std::vector<Account> all = core_->store->accounts();
      if (all.empty()) return false;
      *uin = all.front().uin;
    } else if (!core_->store->account(*uin, nullptr)) {
      return false;
    }
    core_->knownAccounts.insert(*uin);
    return true;
  } catch (const SqlError&) {
    return false;
  }
}

// A test seam for programs started by tests: the file named by TAVLEN_TEST_DRIVE_SCRIPT, while
// it exists, forces every request of the commands or points it names to end with a code, one
// "<command or point> <business code>" a line.  The file is read (its first 4 KiB) at each
// request, so a test can turn a failure on and off while the program runs.
static bool fileScript(uint32_t point, ScriptedAnswer* out) {
  static const char* const file = std::getenv("TAVLEN_TEST_DRIVE_SCRIPT");
  if (!file || !*file) return false;
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  for (char* line = text; line && *line;) {
    char* next = std::strchr(line, '\n');
    if (next) *next++ = '\0';
    char* end = nullptr;
    const unsigned long named = std::strtoul(line, &end, 10);
    const long code = end != line ? std::strtol(end, nullptr, 10) : 0;
    if (end != line && named == point && code != 0) {
      *out = ScriptedAnswer();
      out->businessCode = static_cast<int32_t>(code);
      out->text = "scripted failure";
      return true;
    }
    line = next;
  }
  return false;
}

bool LocalDriveService::hasScript(uint32_t point) {
  ScriptedAnswer scripted;
  if (fileScript(point, &scripted)) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return scripts_.count(point) != 0;
}

bool LocalDriveService::takeScript(uint32_t point, ScriptedAnswer* out) {
  if (fileScript(point, out)) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = scripts_.find(point);
  if (it == scripts_.end()) return false;
  *out = it->second;
  if (it->second.times > 0 && --it->second.times == 0) scripts_.erase(it);
  return true;
}

void LocalDriveService::script(uint32_t point, const ScriptedAnswer& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (answer.times == 0)
    scripts_.erase(point);
  else
    scripts_[point] = answer;
}

void LocalDriveService::clearScripts() {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.clear();
}

void LocalDriveService::signIn(const std::map<std::string, std::string>& info,
                               std::function<void(int32_t, const Account&)> done) {
  loop_.post([this, info, done] {
    ScriptedAnswer s;
    bool scripted = takeScript(kPointSignIn, &s);
    auto finish = [done](int32_t code, Account a) {
      if (done) done(code, a);
    };
    if (scripted && s.silent) return;
    Account account;
    int32_t code = 0;
    if (scripted && (s.businessCode || s.serviceCode)) {
      code = s.businessCode ? s.businessCode : s.serviceCode;
    } else {
      uint64_t uin = 0;
      auto u = info.find("uin");
      if (u != info.end()) uin = std::strtoull(u->second.c_str(), nullptr, 10);
      std::vector<Account> all = accounts();
      code = kErrNotSignedIn;
      auto n = info.find("name");
      for (const Account& a : all) {
        bool match = uin                                       ? a.uin == uin
                     : (n != info.end() && !n->second.empty()) ? a.name == n->second
                                                               : true;
        if (match) {
          account = a;
          code = 0;
          break;
        }
      }
    }
    if (scripted && s.delay.count() > 0)
      loop_.post([finish, code, account] { finish(code, account); }, s.delay);
    else
      finish(code, account);
  });
}

RequestId LocalDriveService::sendRequest(uint64_t uin, uint32_t commandId, const std::string& body,
                                         ReplyCallback done) {
  RequestId id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextRequest_++;
    pending_[id] = std::move(done);
  }
  loop_.post([this, id, uin, commandId, body] { handle(id, uin, commandId, body); });
  return id;
}

void LocalDriveService::handle(RequestId id, uint64_t uin, uint32_t commandId,
                               const std::string& body) {
  ScriptedAnswer s;
  bool scripted = takeScript(commandId, &s);
  if (scripted && s.silent) return;  // stays pending: only a cancel ends it
  Reply reply;
  if (scripted && (s.businessCode || s.serviceCode)) {
    reply.businessCode = s.businessCode;
    reply.serviceCode = s.serviceCode;
    reply.text = s.text;
  } else {
    reply = handleUnscripted(uin, commandId, body);
  }
  answer(id, std::move(reply), scripted ? s.delay : std::chrono::milliseconds(0));
}

Reply LocalDriveService::handleUnscripted(uint64_t uin, uint32_t commandId,
                                         const std::string& body) {
  Reply reply;
  if (body.size() > core_->options.maxRequestBytes) {
    reply.businessCode = kErrTooLarge;
  } else if (!resolve(&uin)) {
    reply.serviceCode = kErrNotSignedIn;
  } else {
    bool wrote;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      int64_t before = core_->store->totalChanges();
      uint64_t treeBefore = core_->store->changesNoted();
      reply = handleCommand(*core_->store, uin, commandId, body, &credentials_);
      wrote = core_->store->totalChanges() != before;
      // An upload check that only announced the upload (its row, which expires) leaves the
      // tree as it was: losing it to a power loss only makes the open that follows answer
      // kErrNotFound, which the client meets with a new check, and the next sync keeps it anyway.
      // So that answer does not wait for a sync of its own.
      if (commandId == kCmdFileUpload && core_->store->changesNoted() == treeBefore) wrote = false;
    }
    // What the command committed lasts before it is answered as done.
    if (wrote && !core_->makeDurable() && reply.ok()) {
      reply = Reply();
      reply.businessCode = kErrStorage;
    }
  }
  return reply;
}

bool LocalDriveService::sendRequestHere(uint64_t uin, uint32_t commandId, const std::string& body,
                                        Reply* reply) {
  if (hasScript(commandId)) return false;  // a scripted command answers through the loop
  *reply = handleUnscripted(uin, commandId, body);
  return true;
}

void LocalDriveService::answer(RequestId id, Reply reply, std::chrono::milliseconds delay) {
  auto deliver = [this, id, reply = std::move(reply)] {
    ReplyCallback done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;  // cancelled
      done = std::move(it->second);
      pending_.erase(it);
    }
    if (done) done(reply);
  };
  if (delay.count() > 0)
    loop_.post(std::move(deliver), delay);
  else
    deliver();
}

bool LocalDriveService::cancelRequest(RequestId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.erase(id) > 0;
}

size_t LocalDriveService::pendingRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

SubscriptionId LocalDriveService::subscribePush(uint64_t uin, PushCallback onPush) {
  std::lock_guard<std::mutex> lock(mutex_);
  SubscriptionId id = nextSubscription_++;
  subscriptions_[id] = Subscription{uin, std::make_shared<PushCallback>(std::move(onPush))};
  return id;
}

void LocalDriveService::unsubscribePush(SubscriptionId id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    subscriptions_.erase(id);
  }
  // Wait for a delivery that runs now, unless it is the caller itself.
  if (!loop_.onLoopThread()) std::lock_guard<std::recursive_mutex> wait(deliverMutex_);
}

void LocalDriveService::pushTo(uint64_t uin, const std::string& command, const std::string& data) {
  PushMessage message{uin, command, data};
  loop_.post([this, message] { deliverPush(message); });
}

void LocalDriveService::deliverPush(const PushMessage& message) {
  std::vector<std::pair<SubscriptionId, uint64_t>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& s : subscriptions_)
      if (message.uin == 0 || s.second.uin == 0 || s.second.uin == message.uin)
        targets.emplace_back(s.first, s.second.uin);
  }
  for (const auto& t : targets) {
    std::lock_guard<std::recursive_mutex> running(deliverMutex_);
    std::shared_ptr<PushCallback> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = subscriptions_.find(t.first);
      if (it == subscriptions_.end()) continue;  // unsubscribed meanwhile
      callback = it->second.callback;
    }
    PushMessage m = message;
    if (m.uin == 0) m.uin = t.second;
    if (*callback) (*callback)(m);
  }
}

std::string LocalDriveService::pushBody(int pushType, int messageType, const std::string& content) {
  tavlen::SyncBoxPushBody body;
  auto add = [&body](const std::string& key, const std::string& value) {
    auto* kv = body.add_push_key_val_list();
    kv->set_key(key);
    kv->set_val(value);
  };
  add("push_type", std::to_string(pushType));
  add("message_type", std::to_string(messageType));
  add("content", content);
  return body.SerializeAsString();
}

std::shared_ptr<UploadStream> LocalDriveService::makeUploadStream(uint64_t uin,
                                                                  const std::string& checkKey,
                                                                  int32_t* code) {
  *code = 0;
  uint64_t account = uin;
  if (!resolve(&account)) {
    *code = kErrNotSignedIn;
    return nullptr;
  }
  UploadSession session;
  std::unique_ptr<BodyStore::TempFile> temp;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    try {
      if (!core_->store->uploadSession(account, checkKey, &session))
        *code = kErrNotFound;
      else if (core_->store->keeps(session.size))
        ;  // gathered in memory, kept with its row: no file of its own
      else if (!(temp = core_->store->bodies().createTemp(session.size, core_->options.directFrom)))
        *code = kErrStorage;
    } catch (const SqlError&) {
      *code = kErrStorage;
    }
  }
  if (*code != 0) return nullptr;
  // Finishing posts to this loop while the service lives; afterwards the finish is dropped
  // like every unanswered request.
  std::weak_ptr<LocalDriveService> self = weak_from_this();
  auto post = [self](std::function<void()> task, std::chrono::milliseconds delay) {
    if (auto svc = self.lock()) svc->loop_.post(std::move(task), delay);
  };
  auto script = [self](ScriptedAnswer* out) {
    auto svc = self.lock();
    return svc && svc->takeScript(kPointUploadFinish, out);
  };
  auto scripted = [self] {
    auto svc = self.lock();
    return !svc || svc->hasScript(kPointUploadFinish);
  };
  return std::make_shared<LocalUploadStream>(core_, session, std::move(temp), post, script,
                                             scripted);
}

void LocalDriveService::openUpload(
    uint64_t uin, const std::string& checkKey,
    std::function<void(int32_t, std::shared_ptr<UploadStream>)> done) {
  loop_.post([this, uin, checkKey, done] {
    ScriptedAnswer s;
    bool scripted = takeScript(kPointUploadOpen, &s);
    if (scripted && s.silent) return;
    int32_t code = scripted ? (s.businessCode ? s.businessCode : s.serviceCode) : 0;
    std::shared_ptr<UploadStream> stream;
    if (code == 0) stream = makeUploadStream(uin, checkKey, &code);
    auto finish = [done, code, stream] {
      if (done) done(code, stream);
    };
    if (scripted && s.delay.count() > 0)
      loop_.post(finish, s.delay);
    else
      finish();
  });
}

bool LocalDriveService::openUploadHere(uint64_t uin, const std::string& checkKey, int32_t* code,
                                       std::shared_ptr<UploadStream>* stream) {
  if (hasScript(kPointUploadOpen)) return false;  // a scripted open answers through the loop
  *stream = makeUploadStream(uin, checkKey, code);
  return true;
}

std::shared_ptr<DownloadStream> LocalDriveService::makeDownloadStream(uint64_t uin,
                                                                      const std::string& fileId,
                                                                      const std::string& fileSha,
                                                                      int32_t* code) {
  *code = 0;
  uint64_t account = uin;
  if (!resolve(&account)) {
    *code = kErrNotSignedIn;
    return nullptr;
  }
  tavlen::FileItem file;
  std::string path;
  std::string kept;
  bool isKept = false;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    try {
      if (!core_->store->file(account, fileId, &file))
        *code = kErrNotFound;
      else if (!fileSha.empty() && file.file_sha() != fileSha)
        *code = kErrShaMismatch;  // the file changed since its download check
      else if (!(isKept = core_->store->keptBody(file.file_sha(),
                                                 static_cast<uint64_t>(file.file_size()), &kept)))
        path = core_->store->bodies().bodyPath(file.file_sha());
    } catch (const SqlError&) {
      *code = kErrStorage;
    }
  }
  if (*code != 0) return nullptr;
  if (isKept) {
    // Read from the table: served only when it is the body the row names.
    if (sha1(kept) != file.file_sha()) {
      *code = kErrStorage;
      return nullptr;
    }
    return std::make_shared<KeptBodyStream>(std::move(kept));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *code = kErrNotFound;
    return nullptr;
  }
  return std::make_shared<LocalDownloadStream>(fd, static_cast<uint64_t>(file.file_size()),
                                               core_->options.directFrom, path);
}

void LocalDriveService::openDownload(
    uint64_t uin, const std::string& fileId, const std::string& fileSha,
    std::function<void(int32_t, std::shared_ptr<DownloadStream>)> done) {
  loop_.post([this, uin, fileId, fileSha, done] {
    ScriptedAnswer s;
    bool scripted = takeScript(kPointDownloadOpen, &s);
    if (scripted && s.silent) return;
    int32_t code = scripted ? (s.businessCode ? s.businessCode : s.serviceCode) : 0;
    std::shared_ptr<DownloadStream> stream;
    if (code == 0) stream = makeDownloadStream(uin, fileId, fileSha, &code);
    auto finish = [done, code, stream] {
      if (done) done(code, stream);
    };
    if (scripted && s.delay.count() > 0)
      loop_.post(finish, s.delay);
    else
      finish();
  });
}

bool LocalDriveService::openDownloadHere(uint64_t uin, const std::string& fileId,
                                         const std::string& fileSha, int32_t* code,
                                         std::shared_ptr<DownloadStream>* stream) {
  if (hasScript(kPointDownloadOpen)) return false;  // a scripted open answers through the loop
  *stream = makeDownloadStream(uin, fileId, fileSha, code);
  return true;
}

int LocalDriveService::countRowsWithoutBody() {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->store->countRowsWithoutBody();
}

int LocalDriveService::countTempFiles() {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->store->bodies().countTemps();
}

int LocalDriveService::countBodies() {
  std::lock_guard<std::mutex> lock(core_->mutex);
  try {
    return core_->store->countBodies();
  } catch (const SqlError&) {
    return -1;
  }
}

int LocalDriveService::sweepTempFiles() {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->store->bodies().sweepTemps();
}

}  // namespace drivesvc
