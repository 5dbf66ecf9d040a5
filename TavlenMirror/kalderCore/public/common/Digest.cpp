#include "kalderCore/public/common/Digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "kalderCore/public/common/CpuThrottle.h"
#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder {

namespace {

struct Md {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Md() { EVP_MD_CTX_free(ctx); }
};

// 40 lower-case hex digits for a SHA-1 context's result.
std::wstring finishText(EVP_MD_CTX* ctx) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    wchar_t hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < len; ++i) std::swprintf(hex + 2 * i, 3, L"%02x", out[i]);
    hex[2 * len] = 0;
    return lowerAsciiDigest(hex);
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameIdentity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

bool before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct Remembered {
    struct stat identity;
    std::wstring digest;
};

struct Memory {
    std::mutex mutex;
    std::unordered_map<std::string, Remembered> files;
    std::deque<std::string> order;  // the paths in files, oldest first

    std::wstring find(const std::string& path, const struct stat& now) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = files.find(path);
        if (it == files.end()) return std::wstring();
        if (!sameIdentity(it->second.identity, now)) return std::wstring();
        return it->second.digest;
    }
    void remember(const std::string& path, const struct stat& identity, const std::wstring& d) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = files.find(path);
        if (it != files.end()) {
            it->second = Remembered{identity, d};
            return;
        }
        files.emplace(path, Remembered{identity, d});
        order.push_back(path);
        while (order.size() > DigestMemory::kMaxFiles) {
            files.erase(order.front());
            order.pop_front();
        }
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        files.clear();
        order.clear();
    }
};

Memory& memory() {
    static Memory* m = new Memory;  // used by digests on any thread until the process ends
    return *m;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

const wchar_t kNotAFile[] = L"not a regular file";

// Files from this size are hashed on a thread of its own while the next bytes are read; for
// smaller ones the thread and the fresh buffers cost more than the overlap saves (mid files
// of 1-16 MiB took twice the time with it from 4 MiB, measured).
constexpr off_t kOverlapFrom = 64 << 20;
constexpr size_t kOverlapRead = 1 << 20;

// Hashes the buffers of a small ring on a thread of its own while the caller reads the next
// ones into the others.  The hashing thread finds the next buffer filled and goes on without
// sleeping as long as the reader keeps ahead, which it does: reading from the page cache is
// several times faster than SHA-1.  (With one buffer in flight, each buffer cost the hashing
// thread two wake-ups, its own and the reader's: about a fifth of a 1 GiB file's time on a
// busy machine.)  The drive service's BodyPipe does the same for its SHA-1; the engine takes
// nothing from the drive service's libraries.
class HashRing {
public:
    static constexpr size_t kBuffers = 4;

    HashRing(EVP_MD_CTX* ctx, size_t length) : ctx_(ctx) {
        for (auto& buffer : buffers_) buffer.reset(new unsigned char[length]);
        thread_ = std::thread([this] { run(); });
    }
    ~HashRing() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        filled_.notify_all();
        thread_.join();
    }
    // The buffer to fill next; waits while every buffer is handed over and not yet hashed.
    unsigned char* nextBuffer() {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [this] { return queued_ < kBuffers; });
        return buffers_[(first_ + queued_) % kBuffers].get();
    }
    // Hands over the buffer `nextBuffer` gave, with its first `size` bytes to hash.
    void hash(size_t size) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sizes_[(first_ + queued_) % kBuffers] = size;
            ++queued_;
        }
        filled_.notify_one();
    }
    // Waits until every buffer handed over is hashed.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [this] { return queued_ == 0; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            filled_.wait(lock, [this] { return queued_ > 0 || stop_; });
            if (stop_) return;
            const size_t index = first_;
            lock.unlock();
            EVP_DigestUpdate(ctx_, buffers_[index].get(), sizes_[index]);
            lock.lock();
            first_ = (first_ + 1) % kBuffers;
            --queued_;
            freed_.notify_all();
        }
    }
    EVP_MD_CTX* ctx_;
    std::unique_ptr<unsigned char[]> buffers_[kBuffers];
    size_t sizes_[kBuffers] = {};
    std::mutex mutex_;
    std::condition_variable filled_;  // the hashing thread waits here
    std::condition_variable freed_;   // the reader waits here
    size_t first_ = 0;                // the oldest buffer handed over
    size_t queued_ = 0;               // handed over and not yet hashed
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

std::wstring DigestMemory::lookup(const FilePath& path) {
    struct stat now;
    const std::string native = path.native();
    if (::stat(native.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_size < kMinSize)
        return std::wstring();
    return memory().find(native, now);
}

void DigestMemory::clear() { memory().clear(); }

namespace {
std::mutex clockMutex;
std::function<struct timespec()> testClock;
std::atomic<bool> clockReplaced{false};

struct timespec readingStart() {
    if (clockReplaced.load()) {
        std::lock_guard<std::mutex> lock(clockMutex);
        if (testClock) return testClock();
    }
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}
}  // namespace

void DigestMemory::setClock(std::function<struct timespec()> clock) {
    std::lock_guard<std::mutex> lock(clockMutex);
    testClock = std::move(clock);
    clockReplaced.store(static_cast<bool>(testClock));
}

struct Sha1Stream::State {
    Md md;
};

Sha1Stream::Sha1Stream() : state_(new State) {
    EVP_DigestInit_ex(state_->md.ctx, EVP_sha1(), nullptr);
}

Sha1Stream::~Sha1Stream() = default;

void Sha1Stream::consume(const void* data, size_t size) {
    EVP_DigestUpdate(state_->md.ctx, data, size);
}

std::wstring Sha1Stream::finish() { return finishText(state_->md.ctx); }

std::wstring KnownDigest::digest(Error& error) {
    if (cancelled_.load()) {
        KD_RAISE(error, kErrorItemOperation, builtinString(kTextCancelled));
        return std::wstring();
    }
    return digest_;
}

namespace {
std::atomic<Sha1Digest::BeforeOpen> beforeOpen{nullptr};
}  // namespace

void Sha1Digest::setBeforeOpen(BeforeOpen hook) { beforeOpen.store(hook); }

std::wstring Sha1Digest::digest(Error& error) {
    if (cancelled_.load()) {
        KD_RAISE(error, kErrorItemOperation, builtinString(kTextCancelled));
        return std::wstring();
    }
    const std::string native = path_.native();
    if (BeforeOpen hook = beforeOpen.load()) hook(native);
    // Without O_NONBLOCK, a pipe put in the file's place would hold the open until a writer
    // comes, deaf to cancel; a regular file reads the same either way.
    Fd file{::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) {
        const int e = errno;
        KD_RAISE(error, kErrorDigestOpen,
                 builtinString(kTextStatusFailed) + path_.wstring() + L": " +
                     fromAnsi(std::strerror(e)));
        return std::wstring();
    }
    struct stat opened {};
    if (::fstat(file.fd, &opened) != 0) opened = {};
    // A pipe or a device has no content to digest (it may never end); a folder fails at its
    // first read below.
    if (opened.st_mode != 0 && !S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode)) {
        KD_RAISE(error, kErrorDigestOpen,
                 builtinString(kTextStatusFailed) + path_.wstring() + L": " + kNotAFile);
        return std::wstring();
    }
    const bool large = S_ISREG(opened.st_mode) && opened.st_size >= DigestMemory::kMinSize;
    if (large) {
        std::wstring known = memory().find(native, opened);
        if (!known.empty()) return known;
    }
    // The file's clock before the first byte is read: a change stamped earlier than this shows
    // in the times of any later change.
    const struct timespec started = readingStart();
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Md md;
    EVP_DigestInit_ex(md.ctx, EVP_sha1(), nullptr);

    // Large reads for a large file; the pauses still come after every tenth block read.
    size_t length = opened.st_size > static_cast<off_t>(kReadSize)
                              ? kReadSize
                              : std::max<size_t>(kBlockSize, static_cast<size_t>(opened.st_size));
    // A large file is read into a ring of buffers while another thread hashes them, in larger
    // pieces: the two threads then meet less often.
    const bool overlap = opened.st_size >= kOverlapFrom;
    if (overlap) length = kOverlapRead;
    std::unique_ptr<HashRing> ring;
    if (overlap) {
        try {
            ring = std::make_unique<HashRing>(md.ctx, length);
        } catch (const std::system_error&) {
        }
    }
    std::unique_ptr<unsigned char[]> own(ring ? nullptr : new unsigned char[length]);
    uint64_t done = 0;
    for (;;) {
        unsigned char* const buffer = ring ? ring->nextBuffer() : own.get();
        const ssize_t n = ::read(file.fd, buffer, length);
        if (n == 0) break;
        if (cancelled_.load()) {
            KD_RAISE(error, kErrorItemOperation, builtinString(kTextCancelled));
            return std::wstring();
        }
        if (n < 0) {
            const int e = errno;
            if (e == EINTR) continue;
            KD_RAISE(error, e, fromAnsi(std::strerror(e)));
            return std::wstring();
        }
        if (ring)
            ring->hash(static_cast<size_t>(n));
        else
            EVP_DigestUpdate(md.ctx, buffer, static_cast<size_t>(n));
        const uint64_t tens = done / (10 * kBlockSize);
        done += static_cast<uint64_t>(n);
        for (uint64_t t = tens; t < done / (10 * kBlockSize); ++t) CCpuloader::SleepBasedOnCpuUsage();
    }
    if (ring) ring->wait();
    std::wstring text = finishText(md.ctx);
    struct stat ended;
    if (large && ::fstat(file.fd, &ended) == 0 && sameIdentity(opened, ended) &&
        before(ended.st_ctim, started) && before(ended.st_mtim, started))
        memory().remember(native, ended, text);
    return text;
}

}  // namespace kalder
