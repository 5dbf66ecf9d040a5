// What one side knows of one path (a file info), and the read-only view of one side of the
// baseline through which differs and repositories see it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kalderCore/public/common/DigestValue.h"
#include "kalderCore/public/common/FilePath.h"
#include "kalderCore/public/common/FileType.h"
#include "kalderCore/public/common/Metadata.h"

namespace kalder {

class FileInfoStruct {
public:
    virtual ~FileInfoStruct() = default;
    virtual const FilePath& path() const = 0;
    virtual int type() const = 0;  // kTypeFolder, kTypeFile or kTypeOther (FileType.h)
    virtual int64_t size() const = 0;
    virtual const DigestValue& digest() const = 0;
    // The side's metadata; may be null; the info keeps ownership.
    virtual const FileMeta* meta() const = 0;
};
using FileInfoPtr = std::shared_ptr<FileInfoStruct>;
using FileInfoMap = std::map<FilePath, FileInfoPtr, FilePathLess>;
typedef void (*FileInfoVisitor)(void* context, const FileInfoPtr& info);

class FileView {
public:
    virtual ~FileView() = default;
    virtual FileInfoPtr find(const FilePath& path) = 0;
    // Children of `path` (all descendants when recursive, each folder before its content),
    // appended to `out`; answers how many.
    virtual int listChildren(const FilePath& path, std::vector<FileInfoPtr>& out,
                             bool recursive) = 0;
    virtual int mapChildren(const FilePath& path, FileInfoMap& out, bool recursive) = 0;
    // Without a callback and without recursion: the number of direct children.
    virtual int forEachChild(const FilePath& path, void* context, FileInfoVisitor visitor,
                             bool recursive) = 0;
    // A reference that keeps the data behind this view alive (null when the view's owner is
    // not shared). A scan holds it until its task has ended.
    virtual std::shared_ptr<const void> keepAlive() const { return nullptr; }
};

// Finds nothing and lists nothing.
class FileViewFake : public FileView {
public:
    FileInfoPtr find(const FilePath&) override { return nullptr; }
    int listChildren(const FilePath&, std::vector<FileInfoPtr>&, bool) override { return 0; }
    int mapChildren(const FilePath&, FileInfoMap&, bool) override { return 0; }
    int forEachChild(const FilePath&, void*, FileInfoVisitor, bool) override { return 0; }
};

}  // namespace kalder
