#pragma once
// The download SDK: moves file bodies from the drive service into local files that the
// program's file handles write.  The SDK picks the path (a file in the folder given to init)
// and names it again when the task ends; the program checks the file and moves it into place.
//
//   auto* down = OrbiDownloadSingleton<OrbiDownloadSDK>::sharedInstance();
//   down->init(tmp, "Linux", "6", "3.0.0.688", device, qua, {{1, 8}, {2, 16}}, delegate,
//              std::make_shared<SessionCurlImpl>(""));
//   std::string id = down->createDownloadTask(uin, size, key, "", key, url, ip, sha, 204800,
//                                             true, 1, 524288, {{"Cookie", cookie}});
//   down->startTask(id);   // later: downloadProgress..., then downloadFinish or downloadCancelled
//
// The rules of OrbiRESTfulSDK.h hold here too: the task id comes before any notification;
// every task ends exactly once (finish, or cancelled after stopTask); no notification runs
// inline (runTaskHere excepted); one task's notifications come one at a time.  downloadFinish with code 0 names a
// file holding exactly the announced size; checking its digest is the delegate's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace drivesvc {
class DriveService;
}

// A local file as the SDK writes it, made by the delegate for a path the SDK picks.
class OrbiDownloadFileHandle {
 public:
  virtual ~OrbiDownloadFileHandle() = default;
  // Opens the file (create: created or emptied; else kept); false with the error text set.
  virtual bool open(bool create, std::string& error) = 0;
  // Ends the writing: false when bytes written before could not all reach the file.
  virtual bool close() = 0;
  // The size the file will have once written, told after open and before the first write: a
  // large file may be written past the page cache.
  virtual void expectSize(uint64_t size) { (void)size; }
  virtual bool read(int64_t offset, char* buffer, uint32_t length) = 0;
  // Writes length bytes at offset; false with the error text set on a hard failure.
  virtual bool write(int64_t offset, const char* data, uint32_t length, std::string& error) = 0;
  // Memory of the handle's own for the bytes at offset, at least *room bytes of it, or null
  // (the default) when it has none to lend.  The SDK may read the body straight into it and
  // then hand it to write() with the same offset and at most *room bytes, which takes them
  // without copying.  The memory is the SDK's until its next call on the handle.
  virtual char* lend(int64_t offset, size_t* room) {
    (void)offset;
    (void)room;
    return nullptr;
  }
  virtual int64_t size() = 0;
  // Removes the file the handle made (a failed or cancelled download).
  virtual bool remove() = 0;
};

// The program's side of the download SDK.
class OrbiDownloadDelegate {
 public:
  virtual ~OrbiDownloadDelegate() = default;
  virtual void downloadFinish(const std::string& path, const std::string& taskId, int code,
                              const std::string& message) = 0;
  virtual void downloadCancelled(const std::string& taskId) = 0;
  virtual void downloadProgress(const std::string& taskId, int64_t totalSize, int64_t doneSize,
                                int64_t bytesPerSecond, int64_t elapsedMs) = 0;
  // As OrbiRESTfulDelegate::log.
  virtual void log(int level, int module, const char* file, const char* function, int line,
                   const char* thread, const char* format, ...) = 0;
  // A new handle for the path; the SDK owns and deletes it.
  virtual OrbiDownloadFileHandle* createFileHandle(const std::string& path) = 0;
  // How many blocks of one file may travel at once; 0 leaves it to the SDK.
  virtual int maxParallelBlocks() = 0;
};

// The session settings of the download SDK's transport.
class OrbiSessionDelegate {
 public:
  virtual ~OrbiSessionDelegate() = default;
};

// The SDK's own session, made from a configuration text (empty: defaults).
class SessionCurlImpl : public OrbiSessionDelegate {
 public:
  explicit SessionCurlImpl(const std::string& configuration);
  const std::string& configuration() const { return configuration_; }

 private:
  std::string configuration_;
};

class OrbiDownloadSDK {
 public:
  OrbiDownloadSDK();
  ~OrbiDownloadSDK();
  OrbiDownloadSDK(const OrbiDownloadSDK&) = delete;
  OrbiDownloadSDK& operator=(const OrbiDownloadSDK&) = delete;

  // localPath: the folder the downloaded files are written into.
  void init(const std::string& localPath, const std::string& osType, const std::string& osVersion,
            const std::string& appVersion, const std::string& deviceName, const std::string& qua,
            const std::map<unsigned char, unsigned char>& options,
            std::shared_ptr<OrbiDownloadDelegate> delegate,
            std::shared_ptr<OrbiSessionDelegate> session);
  void speedUp();
  // The local service is reached without a network: the proxy is kept ("host:port" of the
  // last one given, read by httpProxy) but nothing goes through it.
  void setHTTPProxy(const std::string& host, unsigned port, const std::string& user,
                    const std::string& password);
  std::string httpProxy() const;

  // A task that downloads one file of the download check's answer: its size, its task key
  // (file_id and hexadecimal file_sha), the download URL, the raw SHA-1, the block size, the
  // lane (normal or light), fields 53 and 54 and the request headers.  Returns the task id.
  // savePath is not used (the SDK picks the path); serverIp, blockSize, the lane, the fields
  // and the headers matter only to a networked transport.
  std::string createDownloadTask(uint64_t uin, int64_t fileSize, const std::string& taskKey,
                                 const std::string& savePath, const std::string& fileKey,
                                 const std::string& downloadUrl, const std::string& serverIp,
                                 const std::string& fileSha, int64_t blockSize, bool normalLane,
                                 uint32_t field53, uint32_t field54,
                                 const std::map<std::string, std::string>& headers);
  void startTask(const std::string& taskId);
  // Instead of startTask: runs the task on the calling thread, which waits for its end anyway,
  // and returns once it has ended (its notifications, downloadFinish included, come on this
  // thread first).  False, with nothing run, when the task is not waiting to start (stopped:
  // its downloadCancelled is on its way, started or unknown).  The caller holds no lock that
  // the delegate's notifications take.
  bool runTaskHere(const std::string& taskId);
  void stopTask(const std::string& taskId);
  // Holds the tasks back: they start after every task not held back.
  void Delay(const std::set<std::string>& taskIds);
  // A text for a C runtime error number.
  static std::string GetErrnoMessage(int errorNumber, bool withNumber);

  // Settings of the stand-in (programs and tests), as OrbiRESTfulSDK's.
  void setService(std::shared_ptr<drivesvc::DriveService> service);
  void setRequestTimeout(std::chrono::milliseconds timeout);
  // Bodies of this size or more are read ahead on a thread of their own (default 64 MiB).
  void setReadAheadFrom(uint64_t bytes);
  // Stops every task (each ends with downloadCancelled) and the worker threads.
  void fini();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
