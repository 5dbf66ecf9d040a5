#include "platform/drivesvc/BodyStore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <random>
#include <system_error>

#include "base/DiskUtilFile.h"
#include "platform/drivesvc/DriveNames.h"
#include "platform/win/special_folders.h"

namespace drivesvc {
namespace {

// Bytes written through the cache after which their writeback starts.  A mid-size body (1-16
// MiB) is copied in a few milliseconds and its sync then waits for the disk; writeback started
// every MiB overlaps the disk's writing with the copy, so the sync finds little left (48 such
// bodies one after another: about 1.7 s against 1.9-4.1 s with 8 MiB, on a busy machine).
constexpr uint64_t kWritebackChunk = 1u << 20;
// A body written on its writer's thread is hashed and written in pieces of this size: the
// page cache takes each piece while it is still in the core's cache from its hashing (a 1 GiB
// body cost two to four times the CPU in pieces of 512 KiB or more, measured).
constexpr size_t kHashPiece = 262144;
// Memory handed to direct transfers starts on this boundary.
constexpr uintptr_t kAlign = 4096;
constexpr size_t kHugePage = 2u << 20;

void syncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
  return buf;
}

// A temporary file's writer, from its name "<pid>-...": alive when the process exists.
bool writerAlive(const std::string& name) {
  long pid = strtol(name.c_str(), nullptr, 10);
  if (pid <= 0) return false;
  if (pid == getpid()) return true;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool directOn(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
}

bool directOff(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0;
}

// Writes every byte at offset; false with errno set.
bool writeAt(int fd, const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

bool makePrivateFolders(const std::string& path, std::string* error) {
  return winplat::MakePrivateFolders(path, error);
}

char* allocateDirect(size_t bytes) {
  const bool huge = bytes >= kHugePage;
  void* p = nullptr;
  if (posix_memalign(&p, huge ? kHugePage : kAlign, bytes) != 0) return nullptr;
  if (huge) madvise(p, bytes - bytes % kHugePage, MADV_HUGEPAGE);  // a hint: refused is fine
  return static_cast<char*>(p);
}

char* startDirect(int fd) {
  if (!directOn(fd)) return nullptr;
  char* p = allocateDirect(FileAppender::kPiece);
  if (!p) directOff(fd);
  return p;
}

bool stopDirect(int fd) { return directOff(fd); }

bool readFrom(int source, uint64_t offset, uint64_t size,
              const std::function<char*(size_t* length)>& room,
              const std::function<bool(size_t bytes)>& filled, bool* sourceFailed) {
  *sourceFailed = false;
  while (size > 0) {
    size_t length = 0;
    char* to = room(&length);
    if (!to) return false;
    const ssize_t got = pread(source, to, static_cast<size_t>(std::min<uint64_t>(size, length)),
                              static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *sourceFailed = true;
      if (got == 0) errno = EIO;  // the source ends before the bytes asked of it
      return false;
    }
    if (!filled(static_cast<size_t>(got))) return false;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<uint64_t>(got);
  }
  return true;
}

FileAppender::FileAppender(int fd, uint64_t expectedSize, uint64_t directFrom) : fd_(fd) {
  if (expectedSize < kPiece || expectedSize < directFrom) return;
  buffer_ = startDirect(fd_);
  direct_ = buffer_ != nullptr;
}

FileAppender::~FileAppender() { free(buffer_); }

bool FileAppender::writeAll(const char* data, size_t size, uint64_t offset) {
  return writeAt(fd_, data, size, offset);
}

bool FileAppender::leaveDirect() {
  direct_ = false;
  return stopDirect(fd_);
}

bool FileAppender::append(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  // Whole pieces in aligned memory leave from where they are, in one write.
  if (direct_ && held_ == 0 && size >= kPiece && reinterpret_cast<uintptr_t>(p) % kAlign == 0) {
    const size_t whole = size - size % kPiece;
    if (!writeAll(p, whole, end_) &&
        (errno != EINVAL || !leaveDirect() || !writeAll(p, whole, end_)))
      return false;
    p += whole;
    size -= whole;
    end_ += whole;
  }
  while (direct_ && size > 0) {
    size_t n = std::min(size, kPiece - held_);
    memcpy(buffer_ + held_, p, n);
    held_ += n;
    end_ += n;
    p += n;
    size -= n;
    if (held_ < kPiece) continue;
    const uint64_t at = end_ - held_;
    // A file system that takes no direct write of this piece gets it through the cache.
    if (!writeAll(buffer_, held_, at) &&
        (errno != EINVAL || !leaveDirect() || !writeAll(buffer_, held_, at)))
      return false;
    held_ = 0;
  }
  if (size == 0) return true;
  if (!writeAll(p, size, end_)) return false;
  end_ += size;
  sinceFlush_ += size;
  // Writeback of a large body starts while it is still being written, so the sync at its end
  // finds little left to do.
  if (sinceFlush_ >= kWritebackChunk) {
    sync_file_range(fd_, static_cast<off64_t>(flushedTo_), static_cast<off64_t>(sinceFlush_),
                    SYNC_FILE_RANGE_WRITE);
    flushedTo_ += sinceFlush_;
    sinceFlush_ = 0;
  }
  return true;
}

bool FileAppender::finish() {
  if (!direct_) return true;
  // The end, shorter than a piece, goes through the cache.
  if (!leaveDirect()) return false;
  const size_t held = held_;
  held_ = 0;
  return writeAll(buffer_, held, end_ - held);
}

BodyPipe::BodyPipe(int fd, uint64_t expectedSize, uint64_t directFrom, uint64_t syncEvery)
    : fd_(fd), syncEvery_(syncEvery), syncer_(fd) {
  if (expectedSize >= FileAppender::kPiece && expectedSize >= directFrom)
    direct_ = directOn(fd_);
  for (char*& piece : ring_) {
    piece = allocateDirect(kPiece);
    if (!piece) break;
  }
  if (!ring_[kDepth - 1]) return;  // append() reports the missing memory or threads
  try {
    hasher_ = std::thread([this] { hashLoop(); });
    for (size_t w = 0; w < kWriters; ++w) writers_[w] = std::thread([this, w] { writeLoop(w); });
  } catch (const std::system_error&) {
  }
}

BodyPipe::~BodyPipe() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (hasher_.joinable()) hasher_.join();
  for (std::thread& writer : writers_)
    if (writer.joinable()) writer.join();
  for (char* piece : ring_) free(piece);
}

bool BodyPipe::ready() const {
  if (!ring_[kDepth - 1] || !hasher_.joinable()) return false;
  for (const std::thread& writer : writers_)
    if (!writer.joinable()) return false;
  return true;
}

bool BodyPipe::failed() {
  if (error_ == 0) return false;
  errno = error_;
  return true;
}

bool BodyPipe::pieceDone(uint64_t i) const {
  return hashed_ > i && written_[i % kWriters] > i / kWriters;
}

void BodyPipe::publish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_[published_ % kDepth] = fill_;
    ++published_;
  }
  fill_ = 0;
  changed_.notify_all();
}

char* BodyPipe::room(size_t* size) {
  if (!ready()) {
    errno = ENOMEM;
    return nullptr;
  }
  if (fill_ == 0) {
    // The next piece of the ring is free once the piece it held is hashed and written.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] {
      return error_ != 0 || published_ < kDepth || pieceDone(published_ - kDepth);
    });
    if (failed()) return nullptr;
  }
  *size = kPiece - fill_;
  return ring_[published_ % kDepth] + fill_;
}

void BodyPipe::filled(size_t size) {
  fill_ += size;
  end_ += size;
  if (fill_ == kPiece) publish();
}

bool BodyPipe::append(const void* data, size_t size) {
  if (!ready()) {
    errno = ENOMEM;
    return false;
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    size_t n;
    char* to = room(&n);
    if (!to) return false;
    n = std::min(size, n);
    memcpy(to, p, n);
    filled(n);
    p += n;
    size -= n;
  }
  return true;
}

bool BodyPipe::read(int source, uint64_t offset, uint64_t size, bool* sourceFailed) {
  *sourceFailed = false;
  if (!ready()) {
    errno = ENOMEM;
    return false;
  }
  return readFrom(
      source, offset, size, [this](size_t* length) { return room(length); },
      [this](size_t bytes) {
        filled(bytes);
        return true;
      },
      sourceFailed);
}

void BodyPipe::hashLoop() {
  for (uint64_t i = 0;; ++i) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this, i] { return stop_ || closing_ || published_ > i; });
      if (stop_ || published_ <= i) return;
    }
    sha_.update(ring_[i % kDepth], sizes_[i % kDepth]);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hashed_ = i + 1;
    }
    changed_.notify_all();
  }
}

bool BodyPipe::writePiece(const char* data, size_t size, uint64_t offset) {
  if (direct_) {
    // The ring's memory and every piece's offset are aligned; the length is, but for the end
    // of the body, which finish() writes through the cache.
    const size_t whole = size - size % kAlign;
    if (whole > 0 && !writeAt(fd_, data, whole, offset)) {
      if (errno != EINVAL) return false;
      // A file system that takes no direct write of this piece gets the body through the cache.
      direct_ = false;
      if (!directOff(fd_)) return false;
      return writePiece(data, size, offset);
    }
    if (whole < size) {
      std::lock_guard<std::mutex> lock(mutex_);
      tailAt_ = offset + whole;
      tail_ = size - whole;
    }
    return true;
  }
  if (!writeAt(fd_, data, size, offset)) return false;
  // Its writeback starts at once, so the sync at the end finds little left to do.
  sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(size),
                  SYNC_FILE_RANGE_WRITE);
  return true;
}

void BodyPipe::writeLoop(size_t writer) {
  for (uint64_t i = writer;; i += kWriters) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this, i] { return stop_ || closing_ || published_ > i; });
      if (stop_ || published_ <= i) return;
    }
    const bool ok = writePiece(ring_[i % kDepth], sizes_[i % kDepth], i * kPiece);
    int error = ok ? 0 : (errno ? errno : EIO);
    bool syncDue = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      written_[writer] = i / kWriters + 1;
      bytesWritten_ += sizes_[i % kDepth];
      syncDue = ok && syncEvery_ > 0 && bytesWritten_ - syncedAt_ >= syncEvery_;
      if (syncDue) syncedAt_ = bytesWritten_;
    }
    if (syncDue && !syncer_.request()) error = errno ? errno : EIO;
    if (error != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = error;
    }
    changed_.notify_all();
    if (error != 0) return;
  }
}

bool BodyPipe::finish(std::string* sha1) {
  if (!ready()) {
    errno = ENOMEM;
    return false;
  }
  if (fill_ > 0) publish();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  hasher_.join();
  for (std::thread& writer : writers_) writer.join();
  // Once the last piece came, the caller's own sync follows at once: one asked for and not
  // begun is dropped, one that failed fails the body.
  if (const int error = syncer_.stop()) {
    if (error_ == 0) error_ = error;
  }
  if (failed()) return false;
  if (direct_) {
    direct_ = false;
    if (!directOff(fd_)) return false;
  }
  // The end of the body, shorter than a page, is still in the last piece of the ring.
  const size_t last = (published_ - 1) % kDepth;
  if (tail_ > 0 && !writeAt(fd_, ring_[last] + (sizes_[last] - tail_), tail_, tailAt_))
    return false;
  *sha1 = sha_.final();
  return true;
}

bool BodySyncer::request() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error_ != 0) {
    errno = error_;
    return false;
  }
  if (stopping_) return true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      stopping_ = true;  // no thread: the caller's own sync covers every byte
      return true;
    }
  }
  wanted_ = true;
  changed_.notify_one();
  return true;
}

int BodySyncer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  if (thread_.joinable()) thread_.join();
  return error_;
}

void BodySyncer::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) return;
    wanted_ = false;
    lock.unlock();
    const bool ok = fdatasync(fd_) == 0;
    const int error = ok ? 0 : (errno ? errno : EIO);
    lock.lock();
    if (!ok) {
      error_ = error;
      return;
    }
  }
}

BodyStore::TempFile::TempFile(int fd, std::string path, uint64_t expectedSize, uint64_t directFrom,
                              bool synced)
    : fd_(fd), path_(std::move(path)), synced_(synced) {
  if (expectedSize <= FileAppender::kPiece || expectedSize < directFrom) {
    appender_ = std::make_unique<FileAppender>(fd, expectedSize, directFrom);
    return;
  }
  // A body written directly has its room taken at once: the writes then land within the
  // file's size, and the file system neither allocates nor moves the size for each of them.
  // Only a body of the announced size is placed, so the room is never too large for it.
  fallocate(fd, 0, 0, static_cast<off_t>(expectedSize));
  pipe_ = std::make_unique<BodyPipe>(fd, expectedSize, directFrom,
                                     synced ? BodyPipe::kSyncEvery : 0);
}

BodyStore::TempFile::~TempFile() {
  pipe_.reset();  // its threads end before the file closes
  syncer_.reset();
  if (fd_ >= 0) close(fd_);
  if (!placed_) unlink(path_.c_str());
}

bool BodyStore::TempFile::write(const void* data, size_t size) {
  if (ended_ >= 0) {
    errno = EINVAL;
    return false;
  }
  if (pipe_) return pipe_->append(data, size);
  // Each piece is written while it is still in the core's cache from its hashing.
  const char* p = static_cast<const char*>(data);
  for (size_t left = size; left > 0;) {
    const size_t n = std::min(left, kHashPiece);
    sha_.update(p, n);
    if (!appender_->append(p, n)) return false;
    p += n;
    left -= n;
  }
  sinceSync_ += size;
  if (!synced_ || sinceSync_ < kSyncEvery) return true;
  sinceSync_ = 0;
  if (!syncer_) syncer_ = std::make_unique<BodySyncer>(fd_);
  return syncer_->request();
}

bool BodyStore::TempFile::read(int source, uint64_t offset, uint64_t size, bool* sourceFailed) {
  *sourceFailed = false;
  if (ended_ >= 0 || !pipe_) {
    errno = EINVAL;
    return false;
  }
  return pipe_->read(source, offset, size, sourceFailed);
}

bool BodyStore::TempFile::end(std::string* sha1) {
  if (ended_ < 0) {
    bool ok = pipe_ ? pipe_->finish(&digest_) : appender_->finish();
    if (ok && !pipe_) digest_ = sha_.final();
    ended_ = ok ? 0 : (errno ? errno : EIO);
  }
  if (sha1) *sha1 = digest_;
  errno = ended_;
  return ended_ == 0;
}

int BodyStore::TempFile::sync() {
  // The last sync may run beside one along the way: it covers every byte by itself, and ends
  // no earlier.  One along the way that failed may have taken the file's report of the failure.
  const int own = fdatasync(fd_) == 0 ? 0 : (errno ? errno : EIO);
  const int along = syncer_ ? syncer_->stop() : 0;
  return own != 0 ? own : along;
}

bool BodyStore::open(const std::string& folder, bool syncBodies, std::string* error) {
  folder_ = folder;
  bodies_ = folder + "/bodies";
  tmp_ = folder + "/tmp";
  sync_ = syncBodies;
  std::string why;
  if (!makePrivateFolders(folder_, &why) || !makePrivateFolders(bodies_, &why) ||
      !makePrivateFolders(tmp_, &why)) {
    if (error) *error = why;
    return false;
  }
  // Every fan folder made at once, with one sync of bodies/ for all of them, instead of one for
  // each new fan folder its first body meets.  They are made in order, so a store holding the
  // last one has them all (one that lost some by hand gets them back from place()).
  struct stat last;
  if (stat((bodies_ + "/ff").c_str(), &last) != 0) {
    bool made = false;
    for (int fan = 0; fan < 256; ++fan) {
      char name[4];
      snprintf(name, sizeof name, "%02x", fan);
      made |= mkdir((bodies_ + "/" + name).c_str(), 0700) == 0;
    }
    if (made && sync_) syncDir(bodies_);
  }
  sweepTemps();
  return true;
}

std::string BodyStore::bodyPath(const std::string& sha) const {
  std::string hex = toHex(sha);
  return bodies_ + "/" + hex.substr(0, 2) + "/" + hex;
}

bool BodyStore::hasBody(const std::string& sha, uint64_t size) const {
  struct stat st;
  return sha.size() == 20 && stat(bodyPath(sha).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) == size;
}

std::unique_ptr<BodyStore::TempFile> BodyStore::createTemp(uint64_t expectedSize,
                                                           uint64_t directFrom) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string path = tmp_ + "/" + std::to_string(getpid()) + "-" + randomSuffix() + ".part";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    // The lock tells a sweep in another process that the file is being written.
    flock(fd, LOCK_EX | LOCK_NB);
    return std::unique_ptr<TempFile>(new TempFile(fd, path, expectedSize, directFrom, sync_));
  }
  return nullptr;
}

int BodyStore::place(TempFile& temp, const std::string& sha) {
  if (!temp.end(nullptr)) return errno;
  if (sync_) {
    if (const int error = temp.sync()) return error;
  }
  std::string target = bodyPath(sha);
  std::string dir = target.substr(0, target.rfind('/'));
  if (mkdir(dir.c_str(), 0700) == 0) {
    if (sync_) syncDir(bodies_);  // a new fan folder's own name lasts before a body in it
  } else if (errno != EEXIST) {
    return errno;
  }
  struct stat st;
  if (stat(target.c_str(), &st) == 0) {
    // Same digest, same content: the stored body stays.
    unlink(temp.path().c_str());
    temp.forget();
    return 0;
  }
  if (rename(temp.path().c_str(), target.c_str()) != 0) return errno;
  temp.forget();
  if (sync_) syncDir(dir);
  return 0;
}

void BodyStore::removeBody(const std::string& sha) { unlink(bodyPath(sha).c_str()); }

int BodyStore::sweepTemps() {
  DIR* d = opendir(tmp_.c_str());
  if (!d) return 0;
  int removed = 0;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = tmp_ + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // Held by a writer (its lock), or so new that its writer may not hold the lock yet.
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0 && !writerAlive(name);
    if (free && unlink(path.c_str()) == 0) ++removed;
    close(fd);
  }
  closedir(d);
  return removed;
}

int BodyStore::countTemps() const {
  DIR* d = opendir(tmp_.c_str());
  if (!d) return 0;
  int count = 0;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") ++count;
  }
  closedir(d);
  return count;
}

}  // namespace drivesvc

namespace drivesvc {

int BodyStore::countBodies() const {
  int count = 0;
  DIR* top = opendir(bodies_.c_str());
  if (!top) return 0;
  while (struct dirent* fan = readdir(top)) {
    std::string name = fan->d_name;
    if (name == "." || name == "..") continue;
    DIR* d = opendir((bodies_ + "/" + name).c_str());
    if (!d) continue;
    while (struct dirent* e = readdir(d)) count += e->d_name[0] != '.';
    closedir(d);
  }
  closedir(top);
  return count;
}

}  // namespace drivesvc
