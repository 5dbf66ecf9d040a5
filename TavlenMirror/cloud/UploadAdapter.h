#pragma once
// The upload SDK's delegate: keeps one record per running upload (under the SDK's task id),
// makes the file objects through which the SDK reads the local file, turns progress into
// kind-2 "running" statuses and ends the push's access exactly once:
//   finish, code 0 -> the access gets the uploaded entry
//   finish, code n -> 85000000 + n with the SDK's text or "上传失败"
//   cancelled      -> 81000300 "Upload cancelled!"
// After a finish (either outcome) the cloud folder that holds the file is marked changed, so
// that the change watcher looks at it; a target without a cloud file record marks nothing.
//
// The SDK names a file by a descriptor text, {"fileID": "<local path>", "fileType": 0}.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "kalderCore/public/common/Repository.h"
#include "platform/drivesdk/OrbiRESTfulSDK.h"

struct UploadTaskRecord {
  kalder::AccessPromise promise;
  kalder::_repo_access_result result;
};

// The descriptor text of a local file (UTF-8 path), written in json11's layout.
std::string uploadDescriptor(const std::string& utf8Path);
// The "fileID" of a descriptor; false when the text is no such descriptor.
bool descriptorPath(const std::string& descriptor, std::string* utf8Path);

class RESTfulFileOrbiImpl : public OrbiRESTfulFile {
 public:
  explicit RESTfulFileOrbiImpl(std::string descriptor) : descriptor_(std::move(descriptor)) {}
  ~RESTfulFileOrbiImpl() override { close(); }
  RESTfulFileOrbiImpl(const RESTfulFileOrbiImpl&) = delete;
  RESTfulFileOrbiImpl& operator=(const RESTfulFileOrbiImpl&) = delete;
  // 0 when open; -1 for a descriptor that names no file, or a file that does not open.
  int open() override;
  bool close() override;
  int read(char* buffer, uint32_t length, int64_t offset) override;
  int64_t size() override;
  int descriptor() override { return fd_; }

 private:
  std::string descriptor_;
  int fd_ = -1;
};

class RESTfulOrbiImpl : public OrbiRESTfulDelegate {
 public:
  OrbiRESTfulFile* createFile(const std::string& descriptor) override;
  bool releaseFile(OrbiRESTfulFile* file) override;
  void uploadFinish(const std::string& taskId, int code, const std::string& message) override;
  void uploadStoring(const std::string& taskId) override;
  void uploadStored(const std::string& taskId, int64_t folderTime) override;
  void uploadCancelled(const std::string& taskId) override;
  void uploadProgress(const std::string& taskId, int64_t totalSize, int64_t doneSize,
                      int64_t bytesPerSecond, int64_t elapsedMs) override;
  void log(int level, int module, const char* file, const char* function, int line,
           const char* thread, const char* format, ...) override;
  int maxParallelBlocks() override { return 0; }
  void uploadStateChanged(const std::string&, int) override {}
  void uploadSpeedLimited(const std::string&, int64_t) override {}

  std::recursive_mutex mutex;
  std::map<std::string, UploadTaskRecord> tasks;

 private:
  bool take(const std::string& taskId, UploadTaskRecord* record);
};
