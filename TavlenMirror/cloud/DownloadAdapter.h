#pragma once
// The download SDK's delegate: keeps one record per running download (under the SDK's task
// id), turns the SDK's progress into kind-1 "running" statuses, checks every finished file
// against the digest and size that the download check announced, and ends the pull's access
// exactly once.
//
//   finish, code 0, check type 0     -> the access gets a movable body of the downloaded file
//   finish, code 0, check type 1..3  -> digest and size checked first; a mismatch deletes the
//                                       file: 81000200 (unreadable), 81000201 (digest),
//                                       81000202 (size), "下载文件校验失败"
//   finish, code n                   -> 87000000 + n with the SDK's text or "下载失败"
//   cancelled                        -> 81000300 "下载已取消"
// Check types: 1 SHA-1, 2 MD5 of the first 10002432 bytes followed by the size's low 32 bits
// (little-endian, hexadecimal), 3 MD5.  A type this client does not know is no check.
//
// The file goes to the engine as a body: the local side stages it beside its target and
// renames it into place, so the old file is replaced only by a whole and checked download.
// The file is written, checked, removed and moved only through descriptors of the temporary
// folder and of the file (never by its path's text); the SHA-1 taken as it was written is the
// check of type 1 and the digest the engine records, so the file is read no second time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "kalderCore/public/common/Digest.h"
#include "kalderCore/public/common/LocalBody.h"
#include "kalderCore/public/common/Repository.h"
#include "platform/drivesdk/OrbiDownloadSDK.h"
#include "platform/drivesvc/BodyStore.h"

struct DownloadTaskRecord {
  kalder::AccessPromise promise;
  kalder::_repo_access_result result;
  std::string expectedDigest;  // raw bytes
  int32_t checkType = 0;
  std::string downloadUrl;
  int64_t expectedSize = 0;
  // ms since 1970: the file's own modification time as the drive recorded it from the device
  // that uploaded it (file_attr_mtime), else the drive's time of the version; 0 for none.
  int64_t modifyTime = 0;
  int32_t mode = -1;  // the permission bits (0777) the drive keeps for the file; -1 for none
  int64_t createTime = 0;
};

// The digest of a finished file by check type: callback(hex text, size, errno) exactly once.
// The path form opens the file; the descriptor form reads from the start of an open file.
constexpr int64_t kShortMd5Bytes = 10002432;  // 0x98A000
void calcFileDigests(const std::string& path, int32_t checkType,
                     const std::function<void(const std::string&, uint64_t, int)>& done);
void calcFileDigestsAt(int fd, int32_t checkType,
                       const std::function<void(const std::string&, uint64_t, int)>& done);

// A download's file as its handle wrote it: the work file, held by descriptors, and the
// SHA-1 of the bytes written in order from the start (the engine's digest, so the finished
// file is not read again; a write out of order leaves the digest to a reading).
struct DownloadedFile {
  kalder::WorkFilePtr file;
  kalder::Sha1Stream sha;  // without a pipe
  int64_t hashed = 0;  // bytes the digest has seen; -1 once a write came out of order
  int64_t flushedTo = 0;  // writeback was started for the bytes before (written in order)
  // A file of known size larger than one piece is hashed and written on the pipe's two
  // threads while the next piece arrives, until a write comes out of order.
  std::unique_ptr<drivesvc::BodyPipe> pipe;
  bool piped = false;      // the pipe took the first bytes: its digest is the file's
  std::string pipeDigest;  // raw SHA-1 of what the pipe took, once settled
  // Writes what the pipe holds and lets it go; false with errno set.
  bool settle();
  // The digest text of the `hashed` bytes; once.
  std::wstring digest();
};

class DownloadImpl;

// The file the SDK writes, created in the delegate's temporary folder through that folder's
// descriptor (opened without following links) and never reached by its path's text again.
class DownloadFileOrbiHandle : public OrbiDownloadFileHandle {
 public:
  DownloadFileOrbiHandle(DownloadImpl& owner, std::string path)
      : owner_(owner), path_(std::move(path)) {}
  bool open(bool create, std::string& error) override;
  // False when the bytes written could not all reach the file.
  bool close() override;
  void expectSize(uint64_t size) override;
  // True when every byte asked for was read.
  bool read(int64_t offset, char* buffer, uint32_t length) override;
  bool write(int64_t offset, const char* data, uint32_t length, std::string& error) override;
  // A piped file lends the free part of its ring's next piece to the bytes that continue it.
  char* lend(int64_t offset, size_t* room) override;
  int64_t size() override;
  bool remove() override;

 private:
  DownloadImpl& owner_;
  std::string path_;
  std::shared_ptr<DownloadedFile> file_;
  const char* lent_ = nullptr;  // the ring's memory last lent, and how much of it
  size_t lentRoom_ = 0;
};

class DownloadImpl : public OrbiDownloadDelegate {
 public:
  void downloadFinish(const std::string& path, const std::string& taskId, int code,
                      const std::string& message) override;
  void downloadCancelled(const std::string& taskId) override;
  void downloadProgress(const std::string& taskId, int64_t totalSize, int64_t doneSize,
                        int64_t bytesPerSecond, int64_t elapsedMs) override;
  void log(int level, int module, const char* file, const char* function, int line,
           const char* thread, const char* format, ...) override;
  OrbiDownloadFileHandle* createFileHandle(const std::string& path) override;
  int maxParallelBlocks() override { return 0; }

  // The temporary folder the SDK writes into and the folder it lies in: every step from
  // `root` down to `folder` is opened without following a link, for each file anew, so a link
  // swapped in anywhere on that way makes the download fail and nothing is written through it.
  // Without a root only the folder's own last step is checked.
  void setWorkFolder(const std::string& root, const std::string& folder);
  // Opens the temporary folder when `path` names a file directly inside it: a descriptor, or
  // -1 with the errno value in *err.
  int openFolderOf(const std::string& path, std::string* name, int* err);
  // The files the handles opened, by path, until their download ends.
  void keepFile(const std::string& path, const std::shared_ptr<DownloadedFile>& file);
  void forgetFile(const std::string& path);

  // Files announced at this size or more are hashed and written through a pipe (tests lower it).
  std::atomic<uint64_t> pipeFrom{drivesvc::FileAppender::kDirectFrom};

  // The table; the repository inserts under the mutex and starts the task while holding it.
  std::recursive_mutex mutex;
  std::map<std::string, DownloadTaskRecord> tasks;

 private:
  bool take(const std::string& taskId, DownloadTaskRecord* record);
  std::shared_ptr<DownloadedFile> takeFile(const std::string& path);
  void check(const DownloadTaskRecord& record, const std::shared_ptr<DownloadedFile>& file);
  static void succeed(DownloadTaskRecord record, const std::shared_ptr<DownloadedFile>& file,
                      const std::wstring& digest);

  std::mutex filesMutex_;
  std::string root_, folder_;
  std::map<std::string, std::shared_ptr<DownloadedFile>> files_;
};
