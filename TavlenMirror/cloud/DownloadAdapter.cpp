#include "cloud/DownloadAdapter.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cloud/CloudCodes.h"
#include "cloud/CloudSdk.h"
#include "cloud/MD5.h"
#include "cloud/SHA1.h"
#include "cloud/TransferTasks.h"
#include "kalderCore/public/common/FileSystem.h"
#include "platform/drivesdk/OrbiRESTfulSDK.h"
#include "platform/orbicore/Logger.h"
#include "platform/orbicore/OrbiSingleton.h"
#include "platform/orbicore/OrbiToolkit.h"
#include "platform/win/codepage.h"

namespace {

constexpr size_t kChunk = 524800;
// Bytes of a file written through the cache after which their writeback starts, so that the
// disk writes them while the rest arrives and the sync before the file moves into place finds
// little left to do (as the drive service does for its bodies).
constexpr int64_t kWritebackChunk = 1 << 20;


uint64_t accountNumber() {
  auto context = cloudSdk().getContext();
  return context ? context->uin() : 0;
}

}  // namespace

void calcFileDigestsAt(int fd, int32_t checkType,
                       const std::function<void(const std::string&, uint64_t, int)>& done) {
  SHA1 sha;
  MD5 md5;
  std::vector<char> buffer(kChunk);
  int64_t total = 0;
  for (;;) {
    size_t want = kChunk;
    if (checkType == 2) {
      if (total >= kShortMd5Bytes) break;
      want = static_cast<size_t>(std::min<int64_t>(want, kShortMd5Bytes - total));
    }
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      done(std::string(), 0, errno ? errno : EIO);
      return;
    }
    if (n == 0) break;
    if (checkType == 1)
      sha.update(reinterpret_cast<const unsigned char*>(buffer.data()), static_cast<uint32_t>(n));
    else
      md5.update(buffer.data(), static_cast<uint32_t>(n));
    total += n;
  }
  std::string digest;
  if (checkType == 1) {
    sha.finalize();
    digest = sha.hex();
  } else {
    digest = md5.finalize().hexdigest();
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    done(std::string(), 0, errno ? errno : EIO);
    return;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (checkType == 2) {
    const uint32_t low = static_cast<uint32_t>(size);
    const char bytes[4] = {static_cast<char>(low & 0xff), static_cast<char>((low >> 8) & 0xff),
                           static_cast<char>((low >> 16) & 0xff),
                           static_cast<char>((low >> 24) & 0xff)};
    digest += OrbiToolkit::bin2hex(std::string(bytes, 4));
  }
  done(digest, size, 0);
}

void calcFileDigests(const std::string& path, int32_t checkType,
                     const std::function<void(const std::string&, uint64_t, int)>& done) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    done(std::string(), 0, errno ? errno : ENOENT);
    return;
  }
  calcFileDigestsAt(fd, checkType, done);
  ::close(fd);
}

// ----- the file handle -----

bool DownloadFileOrbiHandle::open(bool create, std::string& error) {
  close();
  std::string name;
  int err = 0;
  const int dirFd = owner_.openFolderOf(path_, &name, &err);
  kalder::WorkFilePtr work =
      dirFd < 0 ? nullptr
                : kalder::WorkFile::create(dirFd, name, kalder::FilePath(winplat::Utf8ToWide(path_)),
                                           &err);
  if (!work) {
    error = OrbiDownloadSDK::GetErrnoMessage(err, false);
    return false;
  }
  // Only a file made here is handed on: a handle that keeps an old file's content has nothing
  // the digest saw.
  file_ = std::make_shared<DownloadedFile>();
  file_->file = work;
  if (!create) file_->hashed = -1;
  owner_.keepFile(path_, file_);
  return true;
}

bool DownloadedFile::settle() {
  if (!pipe) return true;
  const bool ok = pipe->finish(&pipeDigest);
  pipe.reset();
  return ok;
}

std::wstring DownloadedFile::digest() {
  if (!piped) return sha.finish();
  return winplat::Utf8ToWide(OrbiToolkit::bin2hex(pipeDigest));
}

bool DownloadFileOrbiHandle::close() {
  lent_ = nullptr;
  bool ok = true;
  if (file_ && !file_->settle()) {
    ok = false;
    file_->hashed = -1;
  }
  file_.reset();
  return ok;
}

void DownloadFileOrbiHandle::expectSize(uint64_t size) {
  // Only a large file pays for the pipe's threads and memory: the disk's direct writes are its
  // waits.  Smaller ones are written and hashed here, through the page cache (48 files of 1-16
  // MiB: 0.45 s and 1.0 s of CPU this way, 2.1-2.8 s and 4.4 s through pipes).  The hash is
  // over half of such a file's time on its download's thread, yet handing it to a thread of
  // the file's own (the written bytes read back, or copied into a small ring) lost too: the two
  // threads' hand-overs cost more than the overlap gave (a daemon's start and download of the
  // same 48 files: 0.87-1.43 s and 1.2-1.7 s of CPU, against 0.76-1.01 s and 0.8-1.4 s here).
  if (file_ && file_->hashed == 0 && !file_->piped && file_->file->size() == 0 &&
      size >= owner_.pipeFrom.load()) {
    // Its room is taken at once: the pipe's direct writes then land within the file's size,
    // where the file system takes them side by side instead of one after the other (a write
    // past the end moves the size and holds the file alone until it is done).  The size comes
    // from the SDK, which finishes a download only once every byte of it arrived; a shorter
    // file is never handed on (its digest would not be that of the bytes written).
    fallocate(file_->file->fd(), 0, 0, static_cast<off_t>(size));
    // It is synced before it is placed, so it is synced along the way (level in time with a
    // sync at the end alone, and the wait at placing is short).
    file_->pipe = std::make_unique<drivesvc::BodyPipe>(file_->file->fd(), size,
                                                       drivesvc::FileAppender::kDirectFrom,
                                                       drivesvc::BodyPipe::kSyncEvery);
    file_->piped = true;
  }
}

char* DownloadFileOrbiHandle::lend(int64_t offset, size_t* room) {
  lent_ = nullptr;
  if (!file_ || !file_->pipe || file_->hashed < 0 ||
      static_cast<uint64_t>(offset) != file_->pipe->size())
    return nullptr;
  char* memory = file_->pipe->room(room);
  if (memory) {
    lent_ = memory;
    lentRoom_ = *room;
  }
  return memory;
}

bool DownloadFileOrbiHandle::read(int64_t offset, char* buffer, uint32_t length) {
  lent_ = nullptr;
  if (!file_ || !file_->settle()) return false;
  uint32_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(file_->file->fd(), buffer + done, length - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint32_t>(n);
  }
  return true;
}

bool DownloadFileOrbiHandle::write(int64_t offset, const char* data, uint32_t length,
                                   std::string& error) {
  if (!file_) {
    error = OrbiDownloadSDK::GetErrnoMessage(EBADF, false);
    return false;
  }
  const bool wasLent = data == lent_ && length <= lentRoom_;
  lent_ = nullptr;
  if (file_->pipe && static_cast<uint64_t>(offset) == file_->pipe->size()) {
    // The pipe hashes what it takes; bytes in its own memory, lent for them, are not copied.
    if (wasLent) {
      file_->pipe->filled(length);
    } else if (!file_->pipe->append(data, length)) {
      error = OrbiDownloadSDK::GetErrnoMessage(errno ? errno : EIO, false);
      file_->hashed = -1;
      return false;
    }
    file_->hashed += length;
    return true;
  }
  // Out of order, or no pipe: what the pipe holds goes first, then every write lands where it
  // says (bytes lent by the pipe are kept aside first: its memory goes with it).
  std::string aside;
  if (wasLent) {
    aside.assign(data, length);
    data = aside.data();
  }
  if (!file_->settle()) {
    error = OrbiDownloadSDK::GetErrnoMessage(errno ? errno : EIO, false);
    file_->hashed = -1;
    return false;
  }
  uint32_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(file_->file->fd(), data + done, length - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = OrbiDownloadSDK::GetErrnoMessage(n < 0 ? errno : EIO, false);
      file_->hashed = -1;
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  if (!file_->piped && file_->hashed == offset) {
    file_->sha.consume(data, length);
    file_->hashed += length;
    if (file_->hashed - file_->flushedTo >= kWritebackChunk) {
      sync_file_range(file_->file->fd(), file_->flushedTo, file_->hashed - file_->flushedTo,
                      SYNC_FILE_RANGE_WRITE);
      file_->flushedTo = file_->hashed;
    }
  } else {
    file_->hashed = -1;
  }
  return true;
}

int64_t DownloadFileOrbiHandle::size() {
  if (!file_) return -1;
  return file_->pipe ? static_cast<int64_t>(file_->pipe->size()) : file_->file->size();
}

bool DownloadFileOrbiHandle::remove() {
  std::shared_ptr<DownloadedFile> file = file_;
  owner_.forgetFile(path_);
  if (file) file->file->remove();
  return true;
}

// ----- the delegate -----

bool DownloadImpl::take(const std::string& taskId, DownloadTaskRecord* record) {
  return cloudtransfer::takeTask(mutex, tasks, taskId, record);
}

void DownloadImpl::downloadFinish(const std::string& path, const std::string& taskId, int code,
                                  const std::string& message) {
  Logger() << "DownloadImpl::downloadFinish - "
           << "taskID:" << taskId << ",errCode:" << code << ",errMsg:" << message << Logger::endl;
  std::shared_ptr<DownloadedFile> file = takeFile(path);
  DownloadTaskRecord record;
  if (!take(taskId, &record)) return;
  if (code != 0) {
    const std::string text = message.empty() ? std::string("下载失败") : message;
    record.result.error.set(cloudcode::kDownloadFailedBase + code, winplat::Utf8ToWide(text));
    record.promise.setResult(record.result);
    return;
  }
  check(record, file);
}

void DownloadImpl::succeed(DownloadTaskRecord record, const std::shared_ptr<DownloadedFile>& file,
                           const std::wstring& digest) {
  auto body = kalder::DiskFileBody::create(file->file, digest, record.modifyTime);
  body->setMode(record.mode);
  record.result.body = body;
  record.promise.setResult(record.result);
}

void DownloadImpl::check(const DownloadTaskRecord& record,
                         const std::shared_ptr<DownloadedFile>& file) {
  // The SHA-1 taken as the file was written, when it saw the whole file in order.
  std::wstring written;
  const bool settled = !file || file->settle();  // bytes held back are written first
  if (file && settled && file->hashed >= 0 && file->hashed == file->file->size())
    written = file->digest();
  auto judge = [&](const std::string& digest, uint64_t size, int error) {
    int failure = 0;
    if (error != 0) {
      failure = cloudcode::kDigestUnreadable;
    } else if (static_cast<int64_t>(size) != record.expectedSize) {
      failure = cloudcode::kDownloadSizeDiffers;
    } else if (!OrbiToolkit::utf8_case_insensitive_cmp(OrbiToolkit::bin2hex(record.expectedDigest),
                                                       digest)) {
      Logger() << "Check Failed with Calc: " << digest
               << ", task.hash: " << OrbiToolkit::bin2hex(record.expectedDigest) << Logger::endl;
      failure = cloudcode::kDownloadDigestDiffers;
    }
    if (failure == 0) {
      succeed(record, file, written);
      return;
    }
    DownloadTaskRecord failed = record;
    failed.result.error.set(failure, L"下载文件校验失败");
    OrbiUploadSingleton<OrbiRESTfulSDK>::sharedInstance()->reportUploadData(
        accountNumber(), record.downloadUrl, record.expectedDigest, std::string(), 0, false, 0, 0,
        0, false, cloudcode::kDownloadDigestDiffers);
    if (file) file->file->remove();
    failed.promise.setResult(failed.result);
  };
  if (!file) {
    judge(std::string(), 0, ENOENT);
  } else if (!settled) {
    judge(std::string(), 0, EIO);
  } else if (record.checkType <= 0 || record.checkType > 3) {
    // Types above 3 are unknown to this client: no check rather than a wrong one.
    succeed(record, file, written);
  } else if (record.checkType == 1 && !written.empty()) {
    judge(winplat::WideToUtf8(written), static_cast<uint64_t>(file->file->size()), 0);
  } else {
    calcFileDigestsAt(file->file->fd(), record.checkType, judge);
  }
}

void DownloadImpl::downloadCancelled(const std::string& taskId) {
  Logger() << "DownloadImpl::downloadCancelled - "
           << "taskID:" << taskId << Logger::endl;
  DownloadTaskRecord record;
  if (!take(taskId, &record)) return;
  record.result.error.set(cloudcode::kCancelled, L"下载已取消");
  record.promise.setResult(record.result);
}

void DownloadImpl::downloadProgress(const std::string& taskId, int64_t totalSize, int64_t doneSize,
                                    int64_t bytesPerSecond, int64_t) {
  Logger() << "DownloadImpl::downloadProgress - "
           << "taskID:" << taskId << ",totalSize:" << totalSize << ",uploadSize:" << doneSize
           << Logger::endl;
  cloudtransfer::reportProgress(mutex, tasks, taskId, 1, totalSize, doneSize, bytesPerSecond);
}

void DownloadImpl::log(int, int, const char* file, const char*, int line, const char* thread,
                       const char* format, ...) {
  char message[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format ? format : "", args);
  va_end(args);
  std::string source = file ? file : "";
  const size_t cut = source.rfind('\\');
  if (cut != std::string::npos && cut != 0) source = source.substr(cut + 1);
  Logger() << "[DownloadSDK]"
           << "[" << source << "][" << line << "]thread:" << (thread ? thread : "") << ", "
           << message << Logger::endl;
}

OrbiDownloadFileHandle* DownloadImpl::createFileHandle(const std::string& path) {
  return new DownloadFileOrbiHandle(*this, path);
}

void DownloadImpl::setWorkFolder(const std::string& root, const std::string& folder) {
  std::lock_guard<std::mutex> g(filesMutex_);
  root_ = root;
  folder_ = folder;
}

int DownloadImpl::openFolderOf(const std::string& path, std::string* name, int* err) {
  const size_t cut = path.rfind('/');
  if (cut == std::string::npos || cut + 1 >= path.size()) {
    *err = EINVAL;
    return -1;
  }
  const std::string folder = path.substr(0, cut);
  *name = path.substr(cut + 1);
  std::string root;
  {
    std::lock_guard<std::mutex> g(filesMutex_);
    if (!folder_.empty() && folder != folder_) {
      *err = EPERM;  // only the temporary folder's own files
      return -1;
    }
    root = root_;
  }
  const size_t rootLength = root.size();
  if (!root.empty() && folder.size() > rootLength && folder.compare(0, rootLength, root) == 0 &&
      folder[rootLength] == '/')
    return kalder::fileOpenFolderBelow(kalder::FilePath(winplat::Utf8ToWide(root)),
                                       folder.substr(rootLength + 1), false, err);
  if (!root.empty()) {
    *err = EPERM;
    return -1;
  }
  return kalder::fileOpenFolderNoLink(kalder::FilePath(winplat::Utf8ToWide(folder)), err);
}

void DownloadImpl::keepFile(const std::string& path, const std::shared_ptr<DownloadedFile>& file) {
  std::lock_guard<std::mutex> g(filesMutex_);
  files_[path] = file;
}

void DownloadImpl::forgetFile(const std::string& path) {
  std::lock_guard<std::mutex> g(filesMutex_);
  files_.erase(path);
}

std::shared_ptr<DownloadedFile> DownloadImpl::takeFile(const std::string& path) {
  std::lock_guard<std::mutex> g(filesMutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return nullptr;
  std::shared_ptr<DownloadedFile> file = it->second;
  files_.erase(it);
  return file;
}
