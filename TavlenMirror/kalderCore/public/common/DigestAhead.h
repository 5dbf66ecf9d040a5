// Digests of a folder's new files taken ahead of the scan that asks for them, several at once on
// workers of the process's pool (WorkerPool.h), while the scan keeps its own order:
//
//   DigestAhead ahead(root);
//   ahead.push({{L"d/a", sizeA}, {L"d/b", sizeB}});  // a folder's files, in the order of asking
//   ahead.take(L"d/a", digest, error);               // a's digest, taken ahead or now
//   ahead.pop();                                     // the folder's visit ended
//
// Folders nest as the walk does: `take` looks only at the innermost folder pushed, and the
// workers serve it first, since that is where the scan asks next.  Each file's digest is the one
// the scan would take itself (the same errors, the same CCpuloader pauses inside the digest, the
// same DigestMemory rules for a file that changes while it is read), only taken earlier, and
// never before its folder was listed.
//
// Work goes out in units: one file from kRunFrom bytes up, else a run of consecutive smaller
// files (kRunFiles of them or kRunBytes in all at most), so that a tree of small files costs one
// hand-over per run, not per file.  Units are taken at most `window` units ahead of the one the
// scan asks in; a scan waiting for its file hashes a unit of its own meanwhile, so it is never
// slower than reading the files itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kalderCore/public/common/Digest.h"
#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FilePath.h"
#include "kalderCore/public/common/WorkerPool.h"

namespace kalder {

class DigestAhead {
public:
    struct File {
        FilePath path;  // below the root
        int64_t size = 0;
    };
    // How a file's digest is made (tests replace it); Sha1Digest::create by default.
    using Maker = std::function<FileDigestPtr(const FilePath& absolutePath)>;

    static constexpr int64_t kRunFrom = 256 << 10;
    static constexpr size_t kRunFiles = 256;
    static constexpr int64_t kRunBytes = 1 << 20;

    // Workers that hash for one scan besides the scan's own thread: half the machine's cores,
    // 1 to 3 (a 2-core machine hashes on two threads, a large one on four).
    static size_t defaultWorkers();

    explicit DigestAhead(const FilePath& root, size_t workers = defaultWorkers(),
                         WorkerPool* pool = nullptr, Maker maker = nullptr);
    // Cancels what is still being hashed and waits for it; jobs not yet started end unstarted.
    ~DigestAhead();
    DigestAhead(const DigestAhead&) = delete;
    DigestAhead& operator=(const DigestAhead&) = delete;

    // The scan's thread alone calls push, pop and take.
    void push(std::vector<File> files);
    // Drops the innermost folder; its files not yet asked for are hashed no further.
    void pop();
    // False when `path` is none of the innermost folder's files not yet asked for (the caller
    // then takes the digest itself); else the digest, or empty with the error filled.  Files of
    // the folder passed over are dropped.
    bool take(const FilePath& path, std::wstring& digest, Error& error);
    // Any thread, returns at once: every running digest stops, and every later one fails as a
    // cancelled Sha1Digest does.
    void cancel();

    size_t workers() const { return workers_; }
    size_t window() const { return window_; }

private:
    struct State;
    void pump();  // hands claimable units to workers. The caller holds the mutex.

    const size_t workers_;
    const size_t window_;
    WorkerPool* pool_;  // the process's, from the first hand-over, unless one was given
    std::shared_ptr<State> state_;
};

}  // namespace kalder
