// Content pullers: fetch the content that an applier writes on the other side, either from the
// source repository or from a same-content copy that the other repository lends (checked first).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kalderCore/public/common/Digest.h"
#include "kalderCore/public/common/Repository.h"

namespace kalder {

class PatchPullerStruct : public std::enable_shared_from_this<PatchPullerStruct> {
public:
    virtual ~PatchPullerStruct() = default;
    // Starts fetching (at most once); the body arrives as the result's `body`.
    virtual AccessFuture pull() = 0;
    const std::shared_ptr<PatchPullerStruct>& fallback() const { return fallback_; }
    void setFallback(const std::shared_ptr<PatchPullerStruct>& f) { fallback_ = f; }

private:
    std::shared_ptr<PatchPullerStruct> fallback_;
};
using PullerPtr = std::shared_ptr<PatchPullerStruct>;

// Pulls the item from its repository.
class RepoFilePuller : public PatchPullerStruct {
public:
    RepoFilePuller(Repository* source, const FileInfoPtr& item) : source_(source), item_(item) {}
    static std::shared_ptr<RepoFilePuller> create(Repository* source, const FileInfoPtr& item) {
        return std::make_shared<RepoFilePuller>(source, item);
    }
    AccessFuture pull() override;

private:
    Repository* source_;
    FileInfoPtr item_;
};

// Hands out a lent local body after checking, on a thread of its own, that the file still has
// the expected digest.
class CheckFilePuller : public PatchPullerStruct {
public:
    CheckFilePuller(const FileBodyPtr& body, const std::wstring& expectedDigest);
    static std::shared_ptr<CheckFilePuller> create(const FileBodyPtr& body,
                                                   const std::wstring& expectedDigest) {
        return std::make_shared<CheckFilePuller>(body, expectedDigest);
    }
    // Waits for the check thread unless called on it.
    ~CheckFilePuller() override;
    AccessFuture pull() override;

private:
    void run();

    AccessPromise promise_;
    FileBodyPtr body_;
    std::wstring expectedDigest_;
    std::shared_ptr<Sha1Digest> digester_;
    std::thread thread_;
    std::recursive_mutex mutex_;
    std::condition_variable_any started_;
    bool running_ = false;
};

}  // namespace kalder
