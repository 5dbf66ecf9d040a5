// Content digests of local files: the SHA-1 of a file's bytes as 40 lower-case hex digits.
#pragma once

#include <time.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "kalderCore/public/common/DigestValue.h"
#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FilePath.h"
#include "kalderCore/public/common/FileSystem.h"

namespace kalder {

class FileDigest {
public:
    virtual ~FileDigest() = default;
    // The digest text; empty with the error filled on failure.
    virtual std::wstring digest(Error& error) = 0;
    // Asks a running or future `digest` to stop; returns at once; any thread.
    virtual void cancel() = 0;
};
using FileDigestPtr = std::shared_ptr<FileDigest>;

class Sha1Digest : public FileDigest {
public:
    explicit Sha1Digest(const FilePath& path) : path_(path) {}
    static std::shared_ptr<Sha1Digest> create(const FilePath& path) {
        return std::make_shared<Sha1Digest>(path);
    }
    std::wstring digest(Error& error) override;
    void cancel() override { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }

    // The pause unit: a pause may come after every tenth block read.
    static constexpr size_t kBlockSize = 8192;
    // Bytes asked of the file at once (a smaller file: its size, at least kBlockSize).
    static constexpr size_t kReadSize = 262144;

    // Called with the file's path just before it is opened for its digest, on the hashing
    // thread: a test changes the file there as another program could in the middle of a scan
    // (null: nothing is called).
    using BeforeOpen = void (*)(const std::string& path);
    static void setBeforeOpen(BeforeOpen hook);

private:
    FilePath path_;
    std::atomic<bool> cancelled_{false};
};

// The SHA-1 of bytes handed over piece by piece (a copy's bytes as it writes them): its text is
// what Sha1Digest gives for a file of those bytes.
class Sha1Stream : public CopySink {
public:
    Sha1Stream();
    ~Sha1Stream() override;
    Sha1Stream(const Sha1Stream&) = delete;
    Sha1Stream& operator=(const Sha1Stream&) = delete;
    void consume(const void* data, size_t size) override;
    // The digest text of everything consumed; call once, at the end.
    std::wstring finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A digest already known (taken while the file was written), so the file is not read again.
// Cancelled before it is asked, it fails as a cancelled Sha1Digest does.
class KnownDigest : public FileDigest {
public:
    explicit KnownDigest(const std::wstring& digest) : digest_(digest) {}
    static std::shared_ptr<KnownDigest> create(const std::wstring& digest) {
        return std::make_shared<KnownDigest>(digest);
    }
    std::wstring digest(Error& error) override;
    void cancel() override { cancelled_.store(true); }

private:
    std::wstring digest_;
    std::atomic<bool> cancelled_{false};
};

// Digests of large files that this process read whole, remembered with the file's identity
// (device, inode, size, modification and status-change times) as it was while it was read.
// Sha1Digest answers from here without reading while the file still has that identity, so
// the check before an upload, or the upload's own digest, does not read a file the scan just
// read.  A file whose last change may have fallen into the clock tick of its reading is not
// remembered: a later write in the same tick could leave its times unchanged.
class DigestMemory {
public:
    // Files smaller than this are read again: cheap, and too many to remember.
    static constexpr int64_t kMinSize = 1 << 20;
    // Files remembered at most; the oldest goes first.
    static constexpr size_t kMaxFiles = 256;
    // The digest text taken of the file at `path` when it still has the identity it had then;
    // empty otherwise.
    static std::wstring lookup(const FilePath& path);
    // Forgets every file (tests).
    static void clear();
    // For tests: the clock that stamps a reading's start (the coarse real-time clock, which
    // stamps file changes too, until then; null restores it).
    static void setClock(std::function<struct timespec()> clock);
};

}  // namespace kalder
