// Plain values of a file info, and the file info made of them (the one the repositories and
// the sync run build).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kalderCore/public/common/BaselineView.h"

namespace kalder {

struct FileInfoFields {
    FilePath path;
    int32_t type = '?';
    int64_t size = -1;
    DigestValue digest;
    const FileMeta* meta = nullptr;  // not owned

    FileInfoFields() = default;
    // The info's values (its meta pointer itself, no copy); the defaults for a null info.
    explicit FileInfoFields(const FileInfoPtr& info);
};

class MutableFileInfo : public FileInfoStruct {
public:
    explicit MutableFileInfo(const FileInfoFields& fields);
    ~MutableFileInfo() override;
    MutableFileInfo(const MutableFileInfo&) = delete;
    MutableFileInfo& operator=(const MutableFileInfo&) = delete;

    const FilePath& path() const override { return path_; }
    int type() const override { return type_; }
    int64_t size() const override { return size_; }
    const DigestValue& digest() const override { return digest_; }
    const FileMeta* meta() const override { return meta_; }

    static FileInfoPtr create(const FileInfoFields& fields);

private:
    FilePath path_;
    int32_t type_;
    int64_t size_;
    DigestValue digest_;
    FileMeta* meta_;  // owned clone
};

}  // namespace kalder
