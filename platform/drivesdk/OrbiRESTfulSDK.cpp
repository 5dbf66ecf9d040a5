#include "platform/drivesdk/OrbiRESTfulSDK.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>

#include "platform/drivesdk/OrbiTavlenSDK.h"
#include "platform/drivesdk/TransferQueue.h"
#include "platform/drivesvc/DriveNames.h"
#include "platform/drivesvc/DriveService.h"

namespace {

constexpr uint32_t kDefaultBlock = 524288;
constexpr uint32_t kChunk = 4u << 20;  // bytes read from the file object at once
constexpr auto kProgressEvery = std::chrono::milliseconds(200);

// Reads a local file for calcSHA when the delegate's file objects cannot open it.
class PlainFile : public OrbiRESTfulFile {
 public:
  explicit PlainFile(std::string path) : path_(std::move(path)) {}
  ~PlainFile() override { close(); }
  int open() override {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ >= 0 ? 0 : -1;
  }
  bool close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return true;
  }
  int read(char* buffer, uint32_t length, int64_t offset) override {
    uint32_t got = 0;
    while (got < length) {
      ssize_t n = pread(fd_, buffer + got, length - got, offset + got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      got += static_cast<uint32_t>(n);
    }
    return 0;
  }
  int64_t size() override {
    off_t end = lseek(fd_, 0, SEEK_END);
    return end < 0 ? -1 : end;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

class OrbiRESTfulSDK::Impl {
 public:
  Impl() : queue("orbiupload", 4) {}

  std::mutex mutex;
  std::shared_ptr<OrbiRESTfulDelegate> delegate;
  std::shared_ptr<drivesvc::DriveService> service;
  std::atomic<int64_t> timeoutMs{10000};
  drivesdk::TransferQueue queue;

  std::shared_ptr<OrbiRESTfulDelegate> currentDelegate() {
    std::lock_guard<std::mutex> lock(mutex);
    return delegate;
  }
  std::shared_ptr<drivesvc::DriveService> currentService() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!service) service = drivesvc::sharedService();
    return service;
  }
  // A file object for the descriptor: the delegate's, else a plain path; null when neither opens.
  OrbiRESTfulFile* openFile(const std::shared_ptr<OrbiRESTfulDelegate>& d,
                            const std::string& descriptor, bool* fromDelegate) {
    if (d) {
      OrbiRESTfulFile* f = d->createFile(descriptor);
      if (f && f->open() == 0) {
        *fromDelegate = true;
        return f;
      }
      if (f) d->releaseFile(f);
    }
    *fromDelegate = false;
    auto* plain = new PlainFile(descriptor);
    if (plain->open() == 0) return plain;
    delete plain;
    return nullptr;
  }
  void closeFile(const std::shared_ptr<OrbiRESTfulDelegate>& d, OrbiRESTfulFile* f,
                 bool fromDelegate) {
    if (!f) return;
    f->close();
    if (fromDelegate)
      d->releaseFile(f);
    else
      delete f;
  }

  void upload(drivesdk::TransferQueue::Task& task, uint64_t uin, const std::string& descriptor,
              const std::string& checkKey, uint32_t blockSize);
};

void OrbiRESTfulSDK::Impl::upload(drivesdk::TransferQueue::Task& task, uint64_t uin,
                                  const std::string& descriptor, const std::string& checkKey,
                                  uint32_t blockSize) {
  std::shared_ptr<OrbiRESTfulDelegate> d = currentDelegate();
  auto finish = [&](int code, const std::string& message) {
    if (queue.claimEnd(task) && d) d->uploadFinish(task.id, code, message);
  };
  auto cancelled = [&] {
    if (queue.claimEnd(task) && d) d->uploadCancelled(task.id);
  };
  if (!d) return finish(kOrbiErrLocalFile, "no delegate");
  std::shared_ptr<drivesvc::DriveService> svc = currentService();
  if (!svc) return finish(kOrbiErrNoService, "no drive service");
  std::chrono::milliseconds timeout(timeoutMs.load());

  bool fromDelegate = false;
  OrbiRESTfulFile* file = openFile(d, descriptor, &fromDelegate);
  if (!file) return finish(kOrbiErrLocalFile, "cannot open the file");
  int64_t size = file->size();

  using Opened = std::pair<int32_t, std::shared_ptr<drivesvc::UploadStream>>;
  Opened o;
  // This worker only waits for the answer, so a service that can give it here saves the trips
  // to its thread and back, which cost more than the open itself for a small file.
  if (!svc->openUploadHere(uin, checkKey, &o.first, &o.second)) {
    auto opened = std::make_shared<std::promise<Opened>>();
    std::future<Opened> openedFuture = opened->get_future();
    svc->openUpload(uin, checkKey,
                    [opened](int32_t code, std::shared_ptr<drivesvc::UploadStream> s) {
                      opened->set_value(Opened(code, std::move(s)));
                    });
    if (!drivesdk::awaitReady(openedFuture, timeout, &task.stopRequested)) {
      closeFile(d, file, fromDelegate);
      if (task.stopRequested) return cancelled();
      return finish(kOrbiErrTimeout, "upload open timed out");
    }
    o = openedFuture.get();
  }
  if (o.first != 0) {
    closeFile(d, file, fromDelegate);
    return finish(o.first, "upload refused");
  }
  std::shared_ptr<drivesvc::UploadStream> stream = o.second;

  // Two buffers: the next chunk is read from the file object (on a helper thread, while this
  // thread leaves it alone) as the current one goes to the service.  A body of one chunk is
  // read here: a helper thread would cost more than the read.
  size_t chunk = std::max<uint32_t>(blockSize, kChunk);
  size_t bufferSize = static_cast<size_t>(
      std::min<int64_t>(static_cast<int64_t>(chunk), std::max<int64_t>(size, 1)));
  drivesdk::Buffer buffers[2] = {
      drivesdk::Buffer(bufferSize),
      drivesdk::Buffer(size > static_cast<int64_t>(chunk) ? chunk : 0)};
  auto readAt = [file, size, chunk](drivesdk::Buffer* buffer, int64_t at) {
    uint32_t n = static_cast<uint32_t>(std::min<int64_t>(static_cast<int64_t>(chunk), size - at));
    return file->read(buffer->data(), n, at) == 0 ? static_cast<int64_t>(n) : -1;
  };
  int64_t offset = 0;
  int current = 0;
  std::future<int64_t> pending;
  if (size > 0) {
    pending =
        std::async(size > static_cast<int64_t>(chunk) ? std::launch::async : std::launch::deferred,
                   readAt, &buffers[0], 0);
  }
  auto started = std::chrono::steady_clock::now();
  auto lastReport = started;
  auto stopReading = [&pending] {
    if (pending.valid()) pending.wait();
  };
  while (offset < size) {
    int64_t n = pending.get();
    if (task.stopRequested) {
      stream->abort();
      closeFile(d, file, fromDelegate);
      return cancelled();
    }
    if (n <= 0) {
      stream->abort();
      closeFile(d, file, fromDelegate);
      return finish(kOrbiErrLocalFile, "cannot read the file");
    }
    int64_t nextAt = offset + n;
    if (nextAt < size)
      pending = std::async(std::launch::async, readAt, &buffers[1 - current], nextAt);
    if (!stream->write(buffers[current].data(), static_cast<size_t>(n))) {
      stopReading();
      stream->abort();
      closeFile(d, file, fromDelegate);
      return finish(drivesvc::kErrShaMismatch, "the body differs from the announced one");
    }
    offset = nextAt;
    current = 1 - current;
    auto now = std::chrono::steady_clock::now();
    if (now - lastReport >= kProgressEvery || offset == size) {
      lastReport = now;
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
      d->uploadProgress(task.id, size, offset, ms > 0 ? offset * 1000 / ms : offset, ms);
    }
  }
  closeFile(d, file, fromDelegate);

  using Stored = std::pair<int32_t, std::string>;
  Stored s;
  // Once the body is handed over, a stop no longer withdraws it: the service decides.
  if (!stream->finishHere(&s.first, &s.second)) {
    auto stored = std::make_shared<std::promise<Stored>>();
    std::future<Stored> storedFuture = stored->get_future();
    stream->finish(
        [stored](int32_t code, const std::string& item) { stored->set_value(Stored(code, item)); });
    if (!drivesdk::awaitReady(storedFuture, timeout, nullptr))
      return finish(kOrbiErrTimeout, "upload finish timed out");
    s = storedFuture.get();
  }
  finish(s.first, s.first == 0 ? std::string() : "upload refused");
}

OrbiRESTfulSDK::OrbiRESTfulSDK() : impl_(std::make_shared<Impl>()) {}

OrbiRESTfulSDK::~OrbiRESTfulSDK() { impl_->queue.shutdown(); }

void OrbiRESTfulSDK::init(const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::string&, bool, uint32_t,
                          std::shared_ptr<OrbiRESTfulDelegate> delegate) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->delegate = std::move(delegate);
}

void OrbiRESTfulSDK::vipSpeedup() {}

void OrbiRESTfulSDK::setHTTPProxy(const std::string&, unsigned, const std::string&,
                                  const std::string&) {
  // The local service is reached without a network: there is nothing to proxy.
}

std::vector<std::string> OrbiRESTfulSDK::calcSHA(const std::string& descriptor,
                                                 uint32_t blockSize) {
  std::vector<std::string> digests;
  if (blockSize == 0) blockSize = kDefaultBlock;
  std::shared_ptr<OrbiRESTfulDelegate> d = impl_->currentDelegate();
  bool fromDelegate = false;
  OrbiRESTfulFile* file = impl_->openFile(d, descriptor, &fromDelegate);
  if (!file) return digests;
  int64_t size = file->size();
  // A file of one block: its block digest is the whole file's.
  if (size > 0 && size <= static_cast<int64_t>(blockSize)) {
    drivesdk::Buffer buffer(static_cast<size_t>(size));
    bool ok = file->read(buffer.data(), static_cast<uint32_t>(size), 0) == 0;
    impl_->closeFile(d, file, fromDelegate);
    if (!ok) return {};
    drivesvc::Sha1 block;
    block.update(buffer.data(), buffer.size());
    std::string digest = block.final();
    return {digest, digest};
  }
  // The whole file's digest is taken beside the block digests, on a thread of its own.
  drivesvc::BackgroundSha1 whole;
  drivesvc::Sha1 block;
  drivesdk::Buffer buffer(blockSize);
  bool ok = size > 0;
  for (int64_t offset = 0; ok && offset < size; offset += blockSize) {
    uint32_t n = static_cast<uint32_t>(std::min<int64_t>(blockSize, size - offset));
    if (file->read(buffer.data(), n, offset) != 0) {
      ok = false;
      break;
    }
    whole.start(buffer.data(), n);
    block.update(buffer.data(), n);
    digests.push_back(block.final());
    whole.wait();
  }
  impl_->closeFile(d, file, fromDelegate);
  if (!ok) return {};
  digests.push_back(whole.final());
  return digests;
}

std::string OrbiRESTfulSDK::createOrbiUploadTask(uint64_t uin, const std::string& descriptor,
                                                 const std::string& checkKeyHex,
                                                 const std::vector<std::string>&,
                                                 const std::string&, const std::string&, uint32_t,
                                                 uint32_t, uint32_t, uint32_t blockSize,
                                                 const std::string&, int, int, int) {
  auto task = std::make_shared<drivesdk::TransferQueue::Task>();
  Impl* impl = impl_.get();
  std::string checkKey = drivesvc::fromHex(checkKeyHex);
  task->run = [impl, uin, descriptor, checkKey, blockSize](drivesdk::TransferQueue::Task& t) {
    impl->upload(t, uin, descriptor, checkKey, blockSize ? blockSize : kDefaultBlock);
  };
  std::string id;
  // The queue (a member of impl) drains its notifier before impl's other members go.
  auto idHolder = std::make_shared<std::string>();
  task->cancelled = [impl, idHolder] {
    if (auto d = impl->currentDelegate()) d->uploadCancelled(*idHolder);
  };
  id = impl_->queue.add("u", task);
  *idHolder = id;
  return id;
}

void OrbiRESTfulSDK::startTask(const std::string& taskId) { impl_->queue.start(taskId); }

void OrbiRESTfulSDK::stopTask(const std::string& taskId) { impl_->queue.stop(taskId); }

void OrbiRESTfulSDK::reportUploadData(uint64_t uin, const std::string& text1,
                                      const std::string& text2, const std::string& text3,
                                      unsigned value1, bool, unsigned, unsigned, unsigned, bool,
                                      int code) {
  // Statistics stay local: one line in the delegate's log.
  if (auto d = impl_->currentDelegate())
    d->log(3, 0, __FILE__, __func__, __LINE__, "report",
           "report uin:%llu %s %s %s value:%u code:%d", static_cast<unsigned long long>(uin),
           text1.c_str(), text2.c_str(), text3.c_str(), value1, code);
}

void OrbiRESTfulSDK::fini() { impl_->queue.shutdown(); }

void OrbiRESTfulSDK::setService(std::shared_ptr<drivesvc::DriveService> service) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->service = std::move(service);
}

void OrbiRESTfulSDK::setRequestTimeout(std::chrono::milliseconds timeout) {
  impl_->timeoutMs = timeout.count();
}
