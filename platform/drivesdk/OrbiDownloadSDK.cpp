#include "platform/drivesdk/OrbiDownloadSDK.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "platform/drivesdk/OrbiTavlenSDK.h"
#include "platform/drivesdk/ReadAhead.h"
#include "platform/drivesdk/TransferQueue.h"
#include "platform/drivesvc/BodyStore.h"
#include "platform/drivesvc/DriveService.h"

namespace {

// Bytes read from the service and written at once: the piece stays in the core's cache while
// the file handle writes and hashes it (the sizes measured are in OrbiRESTfulSDK.cpp).
constexpr uint32_t kPiece = 262144;
constexpr auto kProgressEvery = std::chrono::milliseconds(200);
constexpr const char kUrlScheme[] = "drivesvc:";

// The file id a download names: from the service's address, else the task key's part before
// its 40-digit digest.
std::string fileIdOf(const std::string& url, const std::string& taskKey) {
  if (url.compare(0, sizeof(kUrlScheme) - 1, kUrlScheme) == 0)
    return url.substr(sizeof(kUrlScheme) - 1);
  return taskKey.size() > 40 ? taskKey.substr(0, taskKey.size() - 40) : taskKey;
}

// What copyBody ends with besides 0 and the SDK's codes: the task was stopped.
constexpr int kCopyCancelled = -1;

// A large body is read straight into the memory the file handle lends, where the handle's own
// threads hash and write it while the next piece is read (no copy, no thread of the SDK's).  A
// handle that lends nothing gets a large body read on a thread of the SDK's, kReadAheadSlots
// pieces of kReadPiece ahead of the piece being written (see ReadAhead.h).  Either way reading
// the stored body and hashing and writing the pieces before overlap, and the memory is
// aligned, so the service reads a large body straight into it, past the page cache.  Smaller
// bodies are read here into a buffer: for them a thread and its memory cost more than the
// overlap brings (the service reads them from the page cache).
constexpr uint64_t kReadAheadFrom = drivesvc::FileAppender::kDirectFrom;
constexpr size_t kReadPiece = drivesvc::FileAppender::kPiece;
constexpr size_t kReadAheadSlots = 2;

// Moves the body from the stream into the handle, a piece at a time in order, reporting the
// progress.  *code: 0, kCopyCancelled, kOrbiErrBodySize (*why) or kOrbiErrLocalFile (*error).
void copyBody(drivesdk::TransferQueue::Task& task, drivesvc::DownloadStream& stream,
              uint64_t total, uint64_t readAheadFrom, OrbiDownloadFileHandle& handle,
              OrbiDownloadDelegate& d, int* code, const char** why, std::string* error) {
  std::unique_ptr<drivesdk::ReadAhead> ahead;
  const bool large = total >= readAheadFrom && total > 0;
  size_t room = 0;
  const bool lending = large && handle.lend(0, &room) != nullptr;
  if (large && !lending)
    ahead = std::make_unique<drivesdk::ReadAhead>(
        [&stream](uint64_t at, char* to, size_t n) { return stream.read(at, to, n); }, total,
        kReadPiece, kReadAheadSlots);
  uint64_t offset = 0;
  auto started = std::chrono::steady_clock::now();
  auto lastReport = started;
  while (offset < total) {
    if (task.stopRequested) {
      *code = kCopyCancelled;
      return;
    }
    const char* piece = nullptr;
    size_t n = 0;
    char* lent = lending ? handle.lend(static_cast<int64_t>(offset), &room) : nullptr;
    if (lent) {
      const int64_t got = stream.read(
          offset, lent, static_cast<size_t>(std::min<uint64_t>(room, total - offset)));
      piece = lent;
      n = got > 0 ? static_cast<size_t>(got) : 0;
    } else if (ahead) {
      if (!ahead->next(&piece, &n)) n = 0;
    } else {
      // A handle that stops lending (its writing failed) hears of it from write() below.
      // The thread's own buffer serves every body it copies: a fresh one for each would be
      // mapped, faulted in page by page and unmapped again for every file (a tenth of the
      // CPU of copying many mid-size files).
      thread_local drivesdk::Buffer buffer(kPiece);
      const int64_t got = stream.read(
          offset, buffer.data(),
          static_cast<size_t>(std::min<uint64_t>(buffer.size(), total - offset)));
      piece = buffer.data();
      n = got > 0 ? static_cast<size_t>(got) : 0;
    }
    if (n == 0) {
      *code = kOrbiErrBodySize;
      *why = "the stored body ended early";
      return;
    }
    if (!handle.write(static_cast<int64_t>(offset), piece, static_cast<uint32_t>(n), *error)) {
      *code = kOrbiErrLocalFile;
      return;
    }
    offset += n;
    auto now = std::chrono::steady_clock::now();
    if (now - lastReport >= kProgressEvery || offset == total) {
      lastReport = now;
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
      d.downloadProgress(
          task.id, static_cast<int64_t>(total), static_cast<int64_t>(offset),
          ms > 0 ? static_cast<int64_t>(offset) * 1000 / ms : static_cast<int64_t>(offset), ms);
    }
  }
  *code = 0;
}

}  // namespace

SessionCurlImpl::SessionCurlImpl(const std::string& configuration)
    : configuration_(configuration) {}

class OrbiDownloadSDK::Impl {
 public:
  Impl() : queue("orbidownload", 4) {}

  std::mutex mutex;
  std::string proxy;  // "host:port" of the last proxy given
  std::string folder;
  std::shared_ptr<OrbiDownloadDelegate> delegate;
  std::shared_ptr<drivesvc::DriveService> service;
  std::atomic<int64_t> timeoutMs{10000};
  std::atomic<uint64_t> readAheadFrom{kReadAheadFrom};
  drivesdk::TransferQueue queue;

  std::shared_ptr<OrbiDownloadDelegate> currentDelegate() {
    std::lock_guard<std::mutex> lock(mutex);
    return delegate;
  }
  std::shared_ptr<drivesvc::DriveService> currentService() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!service) service = drivesvc::sharedService();
    return service;
  }
  std::string folderPath() {
    std::lock_guard<std::mutex> lock(mutex);
    return folder.empty() ? std::string("/tmp") : folder;
  }

  void download(drivesdk::TransferQueue::Task& task, uint64_t uin, int64_t size,
                const std::string& fileId, const std::string& sha);
};

void OrbiDownloadSDK::Impl::download(drivesdk::TransferQueue::Task& task, uint64_t uin,
                                     int64_t size, const std::string& fileId,
                                     const std::string& sha) {
  std::shared_ptr<OrbiDownloadDelegate> d = currentDelegate();
  std::string path = folderPath() + "/" + task.id + ".download";
  OrbiDownloadFileHandle* handle = nullptr;
  // A file that is not kept is removed by its handle, which made it: nothing is removed by
  // the path's text, and where no handle was made there is nothing of this task's to remove.
  auto release = [&](bool keep) {
    if (handle) {
      if (!keep) handle->remove();
      handle->close();
      delete handle;
      handle = nullptr;
    }
  };
  auto finish = [&](int code, const std::string& message) {
    release(code == 0);
    if (queue.claimEnd(task) && d) d->downloadFinish(path, task.id, code, message);
  };
  auto cancelled = [&] {
    release(false);
    if (queue.claimEnd(task) && d) d->downloadCancelled(task.id);
  };
  if (!d) return finish(kOrbiErrLocalFile, "no delegate");
  std::shared_ptr<drivesvc::DriveService> svc = currentService();
  if (!svc) return finish(kOrbiErrNoService, "no drive service");
  std::chrono::milliseconds timeout(timeoutMs.load());

  using Opened = std::pair<int32_t, std::shared_ptr<drivesvc::DownloadStream>>;
  Opened o;
  // This worker only waits for the answer: a service that can give it here saves two trips.
  if (!svc->openDownloadHere(uin, fileId, sha, &o.first, &o.second)) {
    auto opened = std::make_shared<std::promise<Opened>>();
    std::future<Opened> openedFuture = opened->get_future();
    svc->openDownload(uin, fileId, sha,
                      [opened](int32_t code, std::shared_ptr<drivesvc::DownloadStream> s) {
                        opened->set_value(Opened(code, std::move(s)));
                      });
    if (!drivesdk::awaitReady(openedFuture, timeout, &task.stopRequested)) {
      if (task.stopRequested) return cancelled();
      return finish(kOrbiErrTimeout, "download open timed out");
    }
    o = openedFuture.get();
  }
  if (o.first != 0) return finish(o.first, "download refused");
  std::shared_ptr<drivesvc::DownloadStream> stream = o.second;
  if (size >= 0 && stream->size() != static_cast<uint64_t>(size))
    return finish(kOrbiErrBodySize, "size differs");
  uint64_t total = stream->size();

  handle = d->createFileHandle(path);
  std::string error;
  if (!handle || !handle->open(true, error))
    return finish(kOrbiErrLocalFile, error.empty() ? "cannot open" : error);
  handle->expectSize(total);
  int code = 0;
  const char* why = "";
  copyBody(task, *stream, total, readAheadFrom.load(), *handle, *d, &code, &why, &error);
  if (code == kCopyCancelled) return cancelled();
  if (code != 0) return finish(code, code == kOrbiErrLocalFile ? error : std::string(why));
  if (total == 0) d->downloadProgress(task.id, 0, 0, 0, 0);
  if (!handle->close()) return finish(kOrbiErrLocalFile, "cannot write the file");
  finish(0, std::string());
}

OrbiDownloadSDK::OrbiDownloadSDK() : impl_(std::make_shared<Impl>()) {}

OrbiDownloadSDK::~OrbiDownloadSDK() { impl_->queue.shutdown(); }

void OrbiDownloadSDK::init(const std::string& localPath, const std::string&, const std::string&,
                           const std::string&, const std::string&, const std::string&,
                           const std::map<unsigned char, unsigned char>&,
                           std::shared_ptr<OrbiDownloadDelegate> delegate,
                           std::shared_ptr<OrbiSessionDelegate>) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->folder = localPath;
  impl_->delegate = std::move(delegate);
}

void OrbiDownloadSDK::speedUp() {}

void OrbiDownloadSDK::setHTTPProxy(const std::string& host, unsigned port, const std::string&,
                                   const std::string&) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->proxy = host + ":" + std::to_string(port);
}

std::string OrbiDownloadSDK::httpProxy() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->proxy;
}

std::string OrbiDownloadSDK::createDownloadTask(uint64_t uin, int64_t fileSize,
                                                const std::string& taskKey, const std::string&,
                                                const std::string&, const std::string& downloadUrl,
                                                const std::string&, const std::string& fileSha,
                                                int64_t, bool, uint32_t, uint32_t,
                                                const std::map<std::string, std::string>&) {
  auto task = std::make_shared<drivesdk::TransferQueue::Task>();
  Impl* impl = impl_.get();
  std::string fileId = fileIdOf(downloadUrl, taskKey);
  task->run = [impl, uin, fileSize, fileId, fileSha](drivesdk::TransferQueue::Task& t) {
    impl->download(t, uin, fileSize, fileId, fileSha);
  };
  // The queue (a member of impl) drains its notifier before impl's other members go.
  auto idHolder = std::make_shared<std::string>();
  task->cancelled = [impl, idHolder] {
    if (auto d = impl->currentDelegate()) d->downloadCancelled(*idHolder);
  };
  std::string id = impl_->queue.add("d", task);
  *idHolder = id;
  return id;
}

void OrbiDownloadSDK::startTask(const std::string& taskId) { impl_->queue.start(taskId); }

bool OrbiDownloadSDK::runTaskHere(const std::string& taskId) {
  std::shared_ptr<Impl> impl = impl_;  // the task runs to its end even if the SDK goes meanwhile
  return impl->queue.runHere(taskId);
}

void OrbiDownloadSDK::stopTask(const std::string& taskId) { impl_->queue.stop(taskId); }

void OrbiDownloadSDK::Delay(const std::set<std::string>& taskIds) { impl_->queue.delay(taskIds); }

std::string OrbiDownloadSDK::GetErrnoMessage(int errorNumber, bool withNumber) {
  char buffer[256];
  const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
  std::string message = text ? text : "";
  if (withNumber) message = std::to_string(errorNumber) + ": " + message;
  return message;
}

void OrbiDownloadSDK::setService(std::shared_ptr<drivesvc::DriveService> service) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->service = std::move(service);
}

void OrbiDownloadSDK::setRequestTimeout(std::chrono::milliseconds timeout) {
  impl_->timeoutMs = timeout.count();
}

void OrbiDownloadSDK::setReadAheadFrom(uint64_t bytes) { impl_->readAheadFrom = bytes; }

void OrbiDownloadSDK::fini() { impl_->queue.shutdown(); }
