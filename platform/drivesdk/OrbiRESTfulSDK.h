#pragma once
// The upload SDK: moves file bodies to the drive service.  The program gives it a delegate that
// makes file objects (the SDK never opens a local file of its own for an upload) and receives
// every task's progress and end.
//
//   auto* up = OrbiUploadSingleton<OrbiRESTfulSDK>::sharedInstance();
//   up->init(tmp, "Linux", "6", "3.0.0.688", qua, false, 30236, delegate);
//   auto blocks = up->calcSHA(descriptor, 524288);          // last entry: SHA-1 of the whole file
//   std::string id = up->createOrbiUploadTask(uin, descriptor, checkKeyHex, hexBlocks, ...);
//   up->startTask(id);   // later: uploadProgress..., then uploadFinish or uploadCancelled
//
// Rules the callers rely on:
// - createOrbiUploadTask returns the task id before any notification about the task;
// - every task ends exactly once, with uploadFinish (code 0 or the failure's) or, after
//   stopTask, with uploadCancelled; a task stopped before it started ends with uploadCancelled;
// - no notification runs inline inside the call that caused it (runTaskHere excepted, which
//   runs the task itself); they come on the SDK's worker threads, one task's notifications one
//   at a time;
// - every file object from createFile goes back through releaseFile, and a file object is used
//   by one thread at a time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace drivesvc {
class DriveService;
}

// A local file as the SDK reads it, made by the delegate from the descriptor text.
class OrbiRESTfulFile {
 public:
  // 0 when the file is open, -1 when not.
  virtual int open() = 0;
  virtual bool close() = 0;
  // Reads exactly length bytes at offset: 0, or -1 on any failure (a short read included).
  virtual int read(char* buffer, uint32_t length, int64_t offset) = 0;
  virtual int64_t size() = 0;
  // The open file's descriptor, from which an upload may copy the bytes without reading them
  // through the program; -1 when there is none (the file is then read through read()).
  virtual int descriptor() { return -1; }
  virtual ~OrbiRESTfulFile() = default;
};

// The program's side of the upload SDK.
class OrbiRESTfulDelegate {
 public:
  virtual ~OrbiRESTfulDelegate() = default;
  // A new file object for the descriptor text given to createOrbiUploadTask (or calcSHA).
  virtual OrbiRESTfulFile* createFile(const std::string& descriptor) = 0;
  // Takes back a file object from createFile (null allowed).
  virtual bool releaseFile(OrbiRESTfulFile* file) = 0;
  virtual void uploadFinish(const std::string& taskId, int code, const std::string& message) = 0;
  // The file's body is handed over and the drive stores it now: a commit of the program's that
  // the drive may show before uploadStored comes.
  virtual void uploadStoring(const std::string& taskId) { (void)taskId; }
  // After every uploadStoring and before the uploadFinish: the time storing the file gave its
  // folder (drivesvc::UploadStream::folderTime; 0 when not known or nothing was stored).
  virtual void uploadStored(const std::string& taskId, int64_t folderTime) {
    (void)taskId;
    (void)folderTime;
  }
  virtual void uploadCancelled(const std::string& taskId) = 0;
  virtual void uploadProgress(const std::string& taskId, int64_t totalSize, int64_t doneSize,
                              int64_t bytesPerSecond, int64_t elapsedMs) = 0;
  // One line of the SDK's log: level (1 error .. 4 debug), module, source file, function, line,
  // thread label, printf format and its arguments.
  virtual void log(int level, int module, const char* file, const char* function, int line,
                   const char* thread, const char* format, ...) = 0;
  // How many blocks of one file may travel at once; 0 leaves it to the SDK.
  virtual int maxParallelBlocks() = 0;
  // Notifications the program may ignore: a task's state changed; the speed limit changed.
  virtual void uploadStateChanged(const std::string& taskId, int state) = 0;
  virtual void uploadSpeedLimited(const std::string& taskId, int64_t bytesPerSecond) = 0;
};

class OrbiRESTfulSDK {
 public:
  OrbiRESTfulSDK();
  ~OrbiRESTfulSDK();
  OrbiRESTfulSDK(const OrbiRESTfulSDK&) = delete;
  OrbiRESTfulSDK& operator=(const OrbiRESTfulSDK&) = delete;

  // localPath: a folder for the SDK's own files; clientNumber: the program's client number.
  void init(const std::string& localPath, const std::string& osType, const std::string& osVersion,
            const std::string& appVersion, const std::string& qua, bool testEnvironment,
            uint32_t clientNumber, std::shared_ptr<OrbiRESTfulDelegate> delegate);
  void vipSpeedup();
  // The local service is reached without a network: the proxy is kept ("host:port" of the
  // last one given, read by httpProxy) but nothing goes through it.
  void setHTTPProxy(const std::string& host, unsigned port, const std::string& user,
                    const std::string& password);
  std::string httpProxy() const;

  // Block digests (raw SHA-1, 20 bytes each) of the file that the descriptor names (through the
  // delegate's file objects; a plain path is read directly when the delegate cannot open it),
  // one per block of blockSize bytes, and last the SHA-1 of the whole file.  Empty for an empty
  // file and when the file cannot be read.  Synchronous.
  std::vector<std::string> calcSHA(const std::string& descriptor, uint32_t blockSize);
  // The lists of calcSHA for several block sizes (one list per size, in the order given), from
  // one read of the file.  All lists empty when the file cannot be read.  wholeDigest: the
  // SHA-1 of the whole file (20 bytes) when the caller knows it for the file as it is now; it
  // is not taken again, the blocks are read on several threads, and a file no larger than
  // every block is not read at all (a file that changed meanwhile fails where the service
  // checks the body against the digest announced).
  std::vector<std::vector<std::string>> calcSHALists(const std::string& descriptor,
                                                     const std::vector<uint32_t>& blockSizes,
                                                     const std::string& wholeDigest = std::string());

  // A task that uploads the file the descriptor names into the upload that the upload check
  // announced (checkKeyHex: its check_key as hexadecimal text).  The service checks the body
  // against the SHA-1 the check announced, so a file changed since calcSHA fails instead of
  // storing other content.  Returns the task id.
  std::string createOrbiUploadTask(uint64_t uin, const std::string& descriptor,
                                   const std::string& checkKeyHex,
                                   const std::vector<std::string>& hexBlockDigests,
                                   const std::string& serverName, const std::string& serverIp,
                                   uint32_t serverPort, uint32_t channelCount, uint32_t field101,
                                   uint32_t blockSize, const std::string& uploadExtInfo,
                                   int reserved1, int reserved2, int reserved3);
  void startTask(const std::string& taskId);
  // Instead of startTask: runs the task on the calling thread, which waits for its end anyway,
  // and returns once it has ended; its notifications (uploadFinish included) come on this
  // thread before the return, one at a time as from a worker.  False, with nothing run, when
  // the task is not waiting to start (stopped: its uploadCancelled is on its way, started or
  // unknown).  The caller holds no lock that the delegate's notifications take.
  bool runTaskHere(const std::string& taskId);
  void stopTask(const std::string& taskId);

  // One statistics report; the stand-in writes it to the delegate's log.
  void reportUploadData(uint64_t uin, const std::string& text1, const std::string& text2,
                        const std::string& text3, unsigned value1, bool flag1, unsigned value2,
                        unsigned value3, unsigned value4, bool flag2, int code);
  // Stops every task (each ends with uploadCancelled) and the worker threads.  init starts
  // them again.
  void fini();

  // Settings of the stand-in (programs and tests).
  void setService(std::shared_ptr<drivesvc::DriveService> service);
  // How long a task waits for the service to answer one step before it fails with 510004.
  void setRequestTimeout(std::chrono::milliseconds timeout);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
