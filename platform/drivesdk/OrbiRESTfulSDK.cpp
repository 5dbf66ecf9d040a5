#include "platform/drivesdk/OrbiRESTfulSDK.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/drivesdk/OrbiTavlenSDK.h"
#include "platform/drivesdk/TransferQueue.h"
#include "platform/drivesvc/DriveNames.h"
#include "platform/drivesvc/DriveService.h"

namespace {

constexpr uint32_t kDefaultBlock = 524288;
// Bytes read from the file object, hashed and handed on at once: a piece stays in the core's
// cache from the read to the last use.  Measured on a busy machine for 1 GiB read, hashed and
// written: 1.1-1.3 s of CPU in pieces of 256 KiB, 2-3.8 s in 512 KiB and 3-6 s in 4 MiB.
constexpr uint32_t kPiece = 262144;
// Bytes a file object with a descriptor hands to the stream at once (the service copies them
// from the file itself): progress and a stop are looked at between them.
constexpr uint64_t kCopyPiece = 8u << 20;
constexpr auto kProgressEvery = std::chrono::milliseconds(200);
// Block digests of a file whose whole digest is known are taken on up to this many threads,
// each over a range of at least kMinRange bytes that starts where a block of every list starts
// (a multiple of every block size, when that multiple is at most kMaxSpan).
constexpr uint64_t kHashThreads = 4;
constexpr uint64_t kMinRange = 8u << 20;
constexpr uint64_t kMaxSpan = 64u << 20;

// What the caller hears of an upload the drive would not take: the drive's reason, else its code.
std::string uploadRefused(int32_t code) {
  const char* reason = drivesvc::refusalText(code);
  return std::string("upload refused: ") +
         (reason ? std::string(reason) : "the drive answered " + std::to_string(code));
}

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
  int descriptor() override { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

class OrbiRESTfulSDK::Impl {
 public:
  Impl() : queue("orbiupload", 4) {}

  std::mutex mutex;
  std::string proxy;  // "host:port" of the last proxy given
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
              const std::string& checkKey);
};

void OrbiRESTfulSDK::Impl::upload(drivesdk::TransferQueue::Task& task, uint64_t uin,
                                  const std::string& descriptor, const std::string& checkKey) {
  std::shared_ptr<OrbiRESTfulDelegate> d = currentDelegate();
  auto finish = [&](int code, const std::string& message) {
    if (queue.claimEnd(task) && d) d->uploadFinish(task.id, code, message);
  };
  auto cancelled = [&] {
    if (queue.claimEnd(task) && d) d->uploadCancelled(task.id);
  };
  // A body the service would not take: more bytes than announced, or its storage failed.
  auto refused = [&](int32_t code) {
    if (code == drivesvc::kErrStorage) return finish(code, "the drive could not store the body");
    finish(drivesvc::kErrShaMismatch, "the body differs from the announced one");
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
    return finish(o.first, uploadRefused(o.first));
  }
  std::shared_ptr<drivesvc::UploadStream> stream = o.second;

  // One piece at a time, read and written on this thread: the service hashes it while it is
  // still in this core's cache.  Read-ahead of the file is the kernel's.  A file object with a
  // descriptor hands the service the file itself, which copies larger pieces from it.
  const int source = file->descriptor();
  drivesdk::Buffer buffer(source >= 0 ? 0
                                      : static_cast<size_t>(std::min<int64_t>(
                                            kPiece, std::max<int64_t>(size, 1))));
  int64_t offset = 0;
  auto started = std::chrono::steady_clock::now();
  auto lastReport = started;
  auto reportProgress = [&] {
    auto now = std::chrono::steady_clock::now();
    if (now - lastReport >= kProgressEvery || offset == size) {
      lastReport = now;
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
      d->uploadProgress(task.id, size, offset, ms > 0 ? offset * 1000 / ms : offset, ms);
    }
  };
  while (offset < size) {
    if (task.stopRequested) {
      stream->abort();
      closeFile(d, file, fromDelegate);
      return cancelled();
    }
    if (source >= 0) {
      const uint64_t n = std::min<uint64_t>(kCopyPiece, static_cast<uint64_t>(size - offset));
      bool sourceFailed = false;
      if (!stream->copyFrom(source, static_cast<uint64_t>(offset), n, &sourceFailed)) {
        stream->abort();
        closeFile(d, file, fromDelegate);
        if (sourceFailed) return finish(kOrbiErrLocalFile, "cannot read the file");
        return refused(stream->writeFailure());
      }
      offset += static_cast<int64_t>(n);
      reportProgress();
      continue;
    }
    uint32_t n = static_cast<uint32_t>(
        std::min<int64_t>(static_cast<int64_t>(buffer.size()), size - offset));
    if (file->read(buffer.data(), n, offset) != 0) {
      stream->abort();
      closeFile(d, file, fromDelegate);
      return finish(kOrbiErrLocalFile, "cannot read the file");
    }
    if (!stream->write(buffer.data(), n)) {
      stream->abort();
      closeFile(d, file, fromDelegate);
      return refused(stream->writeFailure());
    }
    offset += n;
    reportProgress();
  }
  closeFile(d, file, fromDelegate);

  using Stored = std::pair<int32_t, std::string>;
  Stored s;
  // Once the body is handed over, a stop no longer withdraws it: the service decides.
  d->uploadStoring(task.id);
  if (!stream->finishHere(&s.first, &s.second)) {
    auto stored = std::make_shared<std::promise<Stored>>();
    std::future<Stored> storedFuture = stored->get_future();
    stream->finish(
        [stored](int32_t code, const std::string& item) { stored->set_value(Stored(code, item)); });
    if (!drivesdk::awaitReady(storedFuture, timeout, nullptr)) {
      d->uploadStored(task.id, 0);
      return finish(kOrbiErrTimeout, "upload finish timed out");
    }
    s = storedFuture.get();
  }
  d->uploadStored(task.id, s.first == 0 ? stream->folderTime() : 0);
  finish(s.first, s.first == 0 ? std::string() : uploadRefused(s.first));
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

void OrbiRESTfulSDK::setHTTPProxy(const std::string& host, unsigned port, const std::string&,
                                  const std::string&) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->proxy = host + ":" + std::to_string(port);
}

std::string OrbiRESTfulSDK::httpProxy() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->proxy;
}

std::vector<std::string> OrbiRESTfulSDK::calcSHA(const std::string& descriptor,
                                                 uint32_t blockSize) {
  return calcSHALists(descriptor, {blockSize}).front();
}

namespace {

// The block digests of several lists over the bytes [from, to) of a file: every list has a
// block starting at `from`, and `to` is the file's end (`last`) or a place where a block of
// every list ends.  A block that starts where a longer block of another list starts rides on
// it: its digest is the longer one's digest so far when it ends, so two lists of 1 MiB and
// 512 KiB hash one and a half times the bytes, not twice.  `whole` (may be null) sees every
// byte, on a thread of its own.  False when the file cannot be read.
bool hashBlocks(OrbiRESTfulFile* file, const std::vector<uint64_t>& blockSizes, uint64_t from,
                uint64_t to, bool last, drivesvc::BackgroundSha1* whole,
                std::vector<std::vector<std::string>>* out) {
  struct Blocks {
    uint64_t blockSize;
    std::vector<std::string>* out;
    std::unique_ptr<drivesvc::Sha1> sha;
    uint64_t start;
    const Blocks* rides;
  };
  out->assign(blockSizes.size(), {});
  std::vector<Blocks> blocks;
  for (size_t i = 0; i < blockSizes.size(); ++i)
    blocks.push_back(
        Blocks{blockSizes[i], &(*out)[i], std::make_unique<drivesvc::Sha1>(), from, nullptr});
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const Blocks& a, const Blocks& b) { return a.blockSize > b.blockSize; });
  // Lists whose block starts at `at` (longest first) ride on a longer one starting there too.
  auto startAt = [&blocks](uint64_t at) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].start != at) continue;
      blocks[i].rides = nullptr;
      for (size_t j = 0; j < i && !blocks[i].rides; ++j)
        if (blocks[j].start == at && !blocks[j].rides) blocks[i].rides = &blocks[j];
    }
  };
  // Ends the blocks that end at `at`: riders first, while the block they ride on still holds
  // their bytes only.
  auto endAt = [&blocks, &startAt](uint64_t at, bool end) {
    bool ended = false;
    for (int pass = 0; pass < 2; ++pass) {
      for (Blocks& b : blocks) {
        bool ends = end ? at > b.start : b.start + b.blockSize == at;
        if (!ends || (pass == 0) != (b.rides != nullptr)) continue;
        b.out->push_back(b.rides ? b.rides->sha->peek() : b.sha->final());
        ended = true;
      }
    }
    if (!ended || end) return;
    for (Blocks& b : blocks)
      if (b.start + b.blockSize == at) b.start = at;
    startAt(at);
  };
  startAt(from);
  drivesdk::Buffer buffer(static_cast<size_t>(std::min<uint64_t>(kPiece, to - from)));
  for (uint64_t offset = from; offset < to;) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(buffer.size(), to - offset));
    if (file->read(buffer.data(), n, static_cast<int64_t>(offset)) != 0) return false;
    if (whole) whole->start(buffer.data(), n);
    const char* p = buffer.data();
    uint64_t at = offset;
    const uint64_t end = at + n;
    while (at < end) {
      uint64_t next = end;
      for (const Blocks& b : blocks) next = std::min(next, b.start + b.blockSize);
      for (Blocks& b : blocks)
        if (!b.rides) b.sha->update(p, static_cast<size_t>(next - at));
      p += next - at;
      at = next;
      endAt(at, false);
    }
    if (whole) whole->wait();
    offset += n;
  }
  if (last) endAt(to, true);
  return true;
}

uint64_t leastCommonMultiple(uint64_t a, uint64_t b) {
  uint64_t x = a, y = b;
  while (y) {
    uint64_t t = x % y;
    x = y;
    y = t;
  }
  return a / x * b;
}

}  // namespace

std::vector<std::vector<std::string>> OrbiRESTfulSDK::calcSHALists(
    const std::string& descriptor, const std::vector<uint32_t>& blockSizes,
    const std::string& wholeDigest) {
  std::vector<std::vector<std::string>> lists(blockSizes.size());
  if (lists.empty()) lists.resize(1);  // the whole-file list of the default block size
  const bool known = wholeDigest.size() == 20;
  std::shared_ptr<OrbiRESTfulDelegate> d = impl_->currentDelegate();
  bool fromDelegate = false;
  OrbiRESTfulFile* file = impl_->openFile(d, descriptor, &fromDelegate);
  if (!file) return lists;
  const int64_t size = file->size();
  if (size <= 0) {
    impl_->closeFile(d, file, fromDelegate);
    return lists;
  }
  // The lists whose blocks are smaller than the file; a list of one block has the whole file's
  // digest for it.
  std::vector<size_t> listOf;
  std::vector<uint64_t> sizes;
  for (size_t i = 0; i < lists.size(); ++i) {
    uint32_t blockSize = i < blockSizes.size() && blockSizes[i] ? blockSizes[i] : kDefaultBlock;
    if (static_cast<int64_t>(blockSize) < size) {
      listOf.push_back(i);
      sizes.push_back(blockSize);
    }
  }
  // With the whole file's digest known, the blocks are hashed in ranges on several threads,
  // each range starting where a block of every list starts.
  std::vector<uint64_t> bounds{0};
  if (known && !sizes.empty()) {
    uint64_t span = 1;
    for (uint64_t b : sizes) span = std::min<uint64_t>(leastCommonMultiple(span, b), kMaxSpan + 1);
    const uint64_t ranges = std::min<uint64_t>(kHashThreads, static_cast<uint64_t>(size) / kMinRange);
    if (span <= kMaxSpan && ranges > 1) {
      const uint64_t length = (static_cast<uint64_t>(size) / ranges + span - 1) / span * span;
      for (uint64_t at = length; at < static_cast<uint64_t>(size); at += length) bounds.push_back(at);
    }
  }
  bounds.push_back(static_cast<uint64_t>(size));
  const size_t rangeCount = bounds.size() - 1;
  std::vector<std::vector<std::vector<std::string>>> parts(rangeCount);
  std::vector<char> ok(rangeCount, 0);
  drivesvc::BackgroundSha1 whole;
  std::vector<std::thread> helpers;
  for (size_t r = 1; r < rangeCount; ++r) {
    helpers.emplace_back([this, &d, &descriptor, &sizes, &bounds, &parts, &ok, r, rangeCount] {
      bool own = false;
      OrbiRESTfulFile* f = impl_->openFile(d, descriptor, &own);
      if (!f) return;
      ok[r] = hashBlocks(f, sizes, bounds[r], bounds[r + 1], r + 1 == rangeCount, nullptr,
                         &parts[r]);
      impl_->closeFile(d, f, own);
    });
  }
  ok[0] = (known && sizes.empty()) ||
          hashBlocks(file, sizes, bounds[0], bounds[1], rangeCount == 1, known ? nullptr : &whole,
                     &parts[0]);
  for (std::thread& t : helpers) t.join();
  impl_->closeFile(d, file, fromDelegate);
  for (char good : ok)
    if (!good) return std::vector<std::vector<std::string>>(lists.size());
  const std::string digest = known ? wholeDigest : whole.final();
  for (size_t r = 0; r < rangeCount; ++r)
    for (size_t k = 0; k < listOf.size(); ++k)
      lists[listOf[k]].insert(lists[listOf[k]].end(), parts[r][k].begin(), parts[r][k].end());
  for (auto& list : lists) {
    if (list.empty()) list.push_back(digest);  // one block: the whole file
    list.push_back(digest);
  }
  return lists;
}

std::string OrbiRESTfulSDK::createOrbiUploadTask(uint64_t uin, const std::string& descriptor,
                                                 const std::string& checkKeyHex,
                                                 const std::vector<std::string>&,
                                                 const std::string&, const std::string&, uint32_t,
                                                 uint32_t, uint32_t, uint32_t,
                                                 const std::string&, int, int, int) {
  auto task = std::make_shared<drivesdk::TransferQueue::Task>();
  Impl* impl = impl_.get();
  std::string checkKey = drivesvc::fromHex(checkKeyHex);
  task->run = [impl, uin, descriptor, checkKey](drivesdk::TransferQueue::Task& t) {
    impl->upload(t, uin, descriptor, checkKey);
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

bool OrbiRESTfulSDK::runTaskHere(const std::string& taskId) {
  std::shared_ptr<Impl> impl = impl_;  // the task runs to its end even if the SDK goes meanwhile
  return impl->queue.runHere(taskId);
}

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
