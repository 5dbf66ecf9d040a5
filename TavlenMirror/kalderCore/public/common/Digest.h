// Content digests of local files: the SHA-1 of a file's bytes as 40 lower-case hex digits.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FilePath.h"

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

    static const size_t kBlockSize = 8192;

private:
    FilePath path_;
    std::atomic<bool> cancelled_{false};
};

// Lower-cases ASCII letters only.
std::wstring lowerAsciiDigest(const std::wstring& digest);

}  // namespace kalder
