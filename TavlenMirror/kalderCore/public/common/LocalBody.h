// File bodies: the content of one file on its way from one repository to the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kalderCore/public/common/Delegate.h"
#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FilePath.h"

namespace kalder {

using ProgressFunction = std::function<void(int64_t done, int64_t total)>;
using ProgressListener = std::shared_ptr<delegate::Holder<ProgressFunction>>;

class FileBodyStruct {
public:
    virtual ~FileBodyStruct() = default;
    virtual bool isSavable() = 0;
    virtual const FilePath& path() = 0;
    virtual void setStampModifyTime(int32_t flag) = 0;
    // Saves the content at `destination`. With quickOnly a body that would take long declines:
    // false with the error untouched.
    virtual bool saveTo(const FilePath& destination, bool quickOnly, Error& error) = 0;
    virtual void setProgressListener(const ProgressListener& listener) = 0;
    virtual void cancel() = 0;
};
using FileBodyPtr = std::shared_ptr<FileBodyStruct>;

// A body that is a local file, saved by copying it or, when movable, by moving it.
class DiskFileBody : public FileBodyStruct {
public:
    // modifyTime: ms since 1970 to stamp on the destination; 0 or negative for none.
    DiskFileBody(const FilePath& path, bool movable, int64_t modifyTime);
    static std::shared_ptr<DiskFileBody> create(const FilePath& path, bool movable,
                                                int64_t modifyTime) {
        return std::make_shared<DiskFileBody>(path, movable, modifyTime);
    }

    bool isSavable() override { return size_ >= 0; }
    const FilePath& path() override { return path_; }
    void setStampModifyTime(int32_t flag) override { stampModifyTime_ = flag; }
    // The permission bits (0777) the saved file gets; -1 (the default) leaves them to the saver.
    void setMode(int32_t mode) { mode_ = mode; }
    int32_t mode() const { return mode_; }
    bool saveTo(const FilePath& destination, bool quickOnly, Error& error) override;
    void setProgressListener(const ProgressListener& listener) override { progress_ = listener; }
    void cancel() override { cancelled_.store(true); }

    // Bodies up to this size are saved at once even when only a quick save is allowed.
    static const int64_t kQuickLimit = 65536;
    int64_t size() const { return size_; }
    bool movable() const { return movable_; }
    // The digest text of what the last successful save wrote, taken as a copy wrote it; empty
    // when the save moved the file or failed (the saved file must then be read for its digest).
    const std::wstring& copiedDigest() const { return copiedDigest_; }

private:
    bool saveNow(const FilePath& destination, Error& error);
    static bool onCopyProgress(void* context, int64_t copied, int64_t total);

    FilePath path_;
    int64_t size_ = 0;
    bool movable_;
    Error error_;
    std::atomic<bool> cancelled_{false};
    ProgressListener progress_;
    int64_t modifyTime_;
    int32_t stampModifyTime_ = 0;
    int32_t mode_ = -1;
    std::wstring copiedDigest_;
};

}  // namespace kalder
