#include "platform/drivesvc/BodyStore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/drivesvc/DriveNames.h"

namespace drivesvc {
namespace {

// Writeback of a large body starts while it is still being written, so the sync before the
// rename finds little left to do.
constexpr uint64_t kWritebackChunk = 8u << 20;

bool makeDir(const std::string& path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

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

}  // namespace

BodyStore::TempFile::~TempFile() {
  if (fd_ >= 0) close(fd_);
  if (!placed_) unlink(path_.c_str());
}

bool BodyStore::TempFile::write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    sinceFlush_ += static_cast<uint64_t>(n);
  }
  if (sinceFlush_ >= kWritebackChunk) {
    sync_file_range(fd_, static_cast<off64_t>(flushedTo_), static_cast<off64_t>(sinceFlush_),
                    SYNC_FILE_RANGE_WRITE);
    flushedTo_ += sinceFlush_;
    sinceFlush_ = 0;
  }
  return true;
}

bool BodyStore::TempFile::sync() {
  if (fdatasync(fd_) != 0) return false;
  synced_ = true;
  return true;
}

bool BodyStore::open(const std::string& folder, bool syncBodies, std::string* error) {
  folder_ = folder;
  bodies_ = folder + "/bodies";
  tmp_ = folder + "/tmp";
  sync_ = syncBodies;
  if (!makeDir(folder_) || !makeDir(bodies_) || !makeDir(tmp_)) {
    if (error) *error = "cannot create the service folder " + folder_;
    return false;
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

std::unique_ptr<BodyStore::TempFile> BodyStore::createTemp() {
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string path = tmp_ + "/" + std::to_string(getpid()) + "-" + randomSuffix() + ".part";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    // The lock tells a sweep in another process that the file is being written.
    flock(fd, LOCK_EX | LOCK_NB);
    return std::unique_ptr<TempFile>(new TempFile(fd, path));
  }
  return nullptr;
}

int BodyStore::place(TempFile& temp, const std::string& sha) {
  if (sync_ && !temp.synced_ && fdatasync(temp.fd()) != 0) return errno;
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
