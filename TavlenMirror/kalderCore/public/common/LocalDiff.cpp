#include "kalderCore/public/common/LocalDiff.h"

#include "kalderCore/public/common/FileCursor.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/Metadata.h"
#include "kalderCore/public/common/MutableFileInfo.h"

namespace kalder {

namespace {

// desktop.ini and thumbs.db, without regard to case.
bool isShellName(const wchar_t* name, size_t length) {
    const ptrdiff_t n = static_cast<ptrdiff_t>(length);
    return comparePathText(name, n, L"desktop.ini", -1, false) == 0 ||
           comparePathText(name, n, L"thumbs.db", -1, false) == 0;
}

}  // namespace

DiskDiffHelper::DiskDiffHelper(const FilePath& root, DiffPromise& promise,
                               const std::vector<RecursiveFilePath>* paths, FileView* view,
                               const PathFilter* filter, DiskLibrary* library)
    : DiffHelper<FileStatusPtr>(paths, view, filter),
      promise_(&promise),
      root_(root),
      library_(library),
      ahead_(root) {
    registerCancel(promise);
}

DiskDiffHelper::~DiskDiffHelper() { disarmCancel(); }

bool DiskDiffHelper::isOfficeOwnerFile(const FilePath& name) {
    const std::wstring& n = name.wstring();
    if (n.size() < 2 || n[0] != L'~' || n[1] != L'$') return false;
    static const wchar_t* const kExtensions[] = {L".pptx", L".xlsx", L".docx",
                                                 L".ppt",  L".xls",  L".doc"};
    const std::wstring ext = name.extension();
    for (const wchar_t* e : kExtensions)
        if (comparePathText(ext.c_str(), -1, e, -1, false) == 0) return true;
    return false;
}

bool DiskDiffHelper::isShellFile(const FilePath& name) {
    return isShellName(name.c_str(), name.length());
}

FileStatusPtr DiskDiffHelper::statusOf(const FilePath& path, Error& error) {
    const FilePath abs = root_ / path;
    if (!fileExists(abs)) return nullptr;
    const FilePath name = abs.fileName();
    if (isOfficeOwnerFile(name) || isCopyTemporaryName(name.c_str(), name.length())) return nullptr;
    auto status = std::make_shared<_file_status>();
    if (!fileStatus(abs, status.get(), error)) return nullptr;
    if (status->type != kTypeFolder && status->type != kTypeFile) return nullptr;
    return status;
}

bool DiskDiffHelper::matches(const FilePath& path, const FileInfoPtr& origin,
                             const FileStatusPtr& status) {
    Error scratch;
    // With a status and a recorded meta the check reads nothing and the path would only name
    // the item in the error, which is dropped here: spare the join for every unchanged item.
    if (status && origin && origin->meta())
        return DiskRepo::checkInfo(FilePath(), status.get(), origin, scratch);
    // An item present where the baseline expects nothing (every new item of a scan) differs;
    // no second status read and no error text for it.
    if (status) return false;
    return DiskRepo::checkInfo(root_ / path, status.get(), origin, scratch);
}

void DiskDiffHelper::list(const FilePath& path, ChildMap& children, Error& error,
                          std::wstring& failedPath) {
    const FilePath abs = root_ / path;
    FileCursor cursor(abs);
    PathSet collisions;
    // A child's key is path / name; the join is made here once for all names.
    std::wstring prefix = path.wstring();
    if (!prefix.empty() && prefix.back() != FilePath::kSeparator) prefix += FilePath::kSeparator;
    while (cursor.moveNext()) {
        const _file_status& st = cursor.status;
        if (st.type != kTypeFolder && st.type != kTypeFile) continue;
        const std::wstring& full = cursor.current.wstring();
        const size_t nameStart = full.rfind(FilePath::kSeparator) + 1;  // 0 when there is none
        const wchar_t* name = full.c_str() + nameStart;
        const size_t nameLength = full.size() - nameStart;
        if (st.type == kTypeFile &&
            (isShellName(name, nameLength) || isCopyTemporaryName(name, nameLength) ||
             (nameLength >= 2 && name[0] == L'~' && name[1] == L'$' &&
              isOfficeOwnerFile(FilePath(std::wstring(name, nameLength))))))
            continue;
        std::wstring relText;
        relText.reserve(prefix.size() + nameLength);
        relText += prefix;
        relText.append(name, nameLength);
        FilePath rel(std::move(relText));
        auto at = children.lower_bound(rel);
        if (at != children.end() && !children.key_comp()(rel, at->first))
            collisions.insert(std::move(rel));
        else
            children.emplace_hint(at, std::move(rel), std::make_shared<_file_status>(st));
    }
    if (cursor.error.code() != 0) {
        children.clear();
        error = cursor.error;
        failedPath = abs.wstring();
        return;
    }
    // Names that differ only in letter case cannot be told apart here: none of them takes part.
    for (const auto& rel : collisions) {
        log(LogLevel::W, L"kd.DiskRepo",
            L"names collide without regard to case, skipped: " + quotedPath(root_ / rel));
        children.erase(rel);
        collided_.insert(rel);
    }
}

FileInfoPtr DiskDiffHelper::makeInfo(const FilePath& path, const FileStatusPtr& present,
                                     Error& error) {
    const FilePath abs = root_ / path;
    _file_status status;
    if (present) {
        status = *present;
    } else if (!fileStatus(abs, &status, error)) {
        return nullptr;
    }
    FileInfoFields fields;
    fields.path = path;
    fields.type = status.type;
    if (status.type == kTypeFolder) {
        fields.size = 0;
    } else {
        std::wstring digest;
        if (!ahead_.take(path, digest, error)) {
            auto digester = Sha1Digest::create(abs);
            {
                std::lock_guard<std::mutex> lock(digesterMutex_);
                digester_ = digester;
                if (isCancelled()) digester->cancel();
            }
            digest = digester->digest(error);
        }
        if (error.code() != 0) return nullptr;
        fields.digest = digest;
        fields.size = status.size;
    }
    DiskMeta meta(static_cast<uint64_t>(status.fileId), static_cast<uint64_t>(status.mtime),
                  status.type == kTypeFolder ? status.mode : -1);
    fields.meta = &meta;
    return MutableFileInfo::create(fields);
}

FileInfoPtr DiskDiffHelper::describeFailed(const FilePath& path, const FileStatusPtr& status) {
    if (!status) return nullptr;
    FileInfoFields fields;
    fields.path = path;
    fields.type = status->type;
    fields.size = status->type == kTypeFile ? status->size : 0;
    DiskMeta meta(static_cast<uint64_t>(status->fileId), static_cast<uint64_t>(status->mtime));
    fields.meta = &meta;
    return MutableFileInfo::create(fields);
}

void DiskDiffHelper::report(const _diff_status& status) {
    if (status.kind == 2 && library_ && status.entry && status.entry->kind() == '+' &&
        status.entry->present())
        library_->add(root_ / status.entry->path(), status.entry->present()->digest());
    promise_->setStatus(status);
}

void DiskDiffHelper::beginReadAhead(AheadList& entries) {
    std::vector<DigestAhead::File> files(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        files[i].path = std::move(entries[i].first);
        files[i].size = entries[i].second->size;
    }
    ahead_.push(std::move(files));
}

void DiskDiffHelper::cancel() {
    ahead_.cancel();
    std::lock_guard<std::mutex> lock(digesterMutex_);
    if (digester_) digester_->cancel();
}

}  // namespace kalder
