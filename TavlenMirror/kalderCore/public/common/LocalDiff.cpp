#include "kalderCore/public/common/LocalDiff.h"

#include <algorithm>
#include <cstdio>

#include "kalderCore/public/common/FileCursor.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/Metadata.h"
#include "kalderCore/public/common/MutableFileInfo.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder {

namespace {

// "The name is not valid UTF-8 text and cannot be synced: " (the name follows, its stray bytes
// written as \xNN).
const wchar_t kTextNotUtf8[] = L"名称不是有效的 UTF-8 文本，无法同步：";
// "Names in the same folder differ only in letter case; none of them is synced: " (the names
// follow).
const wchar_t kTextCaseTwins[] = L"同一文件夹中的名称仅大小写不同，均不同步：";
// "The name has the form of an unfinished download's and is not synced; renamed, it syncs: "
// (the name follows).
const wchar_t kTextStagingName[] = L"名称与未完成下载的临时文件形式相同，不同步（改名后即可同步）：";

// The name as a person reads it: its valid characters as they are, every byte that is no part
// of a valid UTF-8 character as \xNN.
std::wstring readableName(const std::string& raw) {
    std::wstring out;
    size_t i = 0;
    while (i < raw.size()) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        size_t length = 0;  // of the character a lead byte starts; 0 for no lead byte
        if (c < 0x80)
            length = 1;
        else if ((c & 0xE0) == 0xC0)
            length = 2;
        else if ((c & 0xF0) == 0xE0)
            length = 3;
        else if ((c & 0xF8) == 0xF0)
            length = 4;
        if (length > 0 && i + length <= raw.size()) {
            const std::string piece = raw.substr(i, length);
            const std::wstring wide = fromUtf8(piece);
            if (wide.size() == 1 && toUtf8(wide) == piece) {
                out += wide;
                i += length;
                continue;
            }
        }
        wchar_t escaped[8];
        std::swprintf(escaped, 8, L"\\x%02X", c);
        out += escaped;
        ++i;
    }
    return out;
}

// What the scan knows of an item it passes over: its path, type and size (0 when only the type
// is known), no digest.
FileInfoPtr describeStatus(const FilePath& path, const _file_status& status) {
    FileInfoFields fields;
    fields.path = path;
    fields.type = status.type;
    fields.size = status.type == kTypeFile && status.size > 0 ? status.size : 0;
    DiskMeta meta(static_cast<uint64_t>(status.fileId), static_cast<uint64_t>(status.mtime));
    fields.meta = &meta;
    return MutableFileInfo::create(fields);
}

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

bool DiskDiffHelper::notAUsersFile(const wchar_t* name, size_t length) {
    return isShellName(name, length) || isCopyTemporaryName(name, length) ||
           isFuseHiddenName(name, length) ||
           (length >= 2 && name[0] == L'~' && name[1] == L'$' &&
            isOfficeOwnerFile(FilePath(std::wstring(name, length))));
}

FileStatusPtr DiskDiffHelper::statusOf(const FilePath& path, Error& error) {
    const FilePath abs = root_ / path;
    // A scan from a path below the root (a change the watch saw) meets no listing of the folders
    // on its way: a name there that has a twin, or that stands for one that is not UTF-8, is
    // looked for in its folder here, so that the scan never carries one of a pair and reports
    // what it cannot carry.
    if (!path.empty() && uncarriedOnTheWay(path)) return nullptr;
    if (!fileExists(abs)) return nullptr;
    const FilePath name = abs.fileName();
    if (isOfficeOwnerFile(name)) return nullptr;
    const bool stagingName = isCopyTemporaryName(name.c_str(), name.length());
    if (stagingName && isStagingOfThisProcess(abs)) return nullptr;
    auto status = std::make_shared<_file_status>();
    if (!fileStatus(abs, status.get(), error)) return nullptr;
    if (stagingName && status->type == kTypeFile) {
        passOverStagingName(path, *status);
        return nullptr;
    }
    // Passed by unsaid: the file system removes it once its program lets go of it.
    if (status->type == kTypeFile && isFuseHiddenName(name.c_str(), name.length())) return nullptr;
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
    // Names that fold to one name: each group under any of its names, every member with its
    // status, in the order listed.
    TwinGroups twins;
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
        const bool stagingName = st.type == kTypeFile && isCopyTemporaryName(name, nameLength);
        if (st.type == kTypeFile && notAUsersFile(name, nameLength) && !stagingName) continue;
        std::wstring relText;
        relText.reserve(prefix.size() + nameLength);
        relText += prefix;
        relText.append(name, nameLength);
        FilePath rel(std::move(relText));
        if (stagingName) {
            if (!isStagingOfThisProcess(cursor.current)) passOverStagingName(rel, st);
            continue;
        }
        auto at = children.lower_bound(rel);
        if (at != children.end() && !children.key_comp()(rel, at->first)) {
            auto& group = twins[rel];
            if (group.empty()) group.emplace_back(at->first, *at->second);
            group.emplace_back(std::move(rel), st);
        } else {
            children.emplace_hint(at, std::move(rel), std::make_shared<_file_status>(st));
        }
    }
    if (cursor.error.code() != 0) {
        children.clear();
        error = cursor.error;
        failedPath = abs.wstring();
        return;
    }
    // Names that differ only in letter case cannot be told apart here: none of them takes part,
    // and each fails alone.
    for (const auto& group : twins) {
        log(LogLevel::W, L"kd.DiskRepo",
            L"names collide without regard to case, skipped: " + quotedPath(root_ / group.first));
        children.erase(group.first);
        collided_.insert(group.first);
        passOverTwins(group.second);
    }
    // A name that is not valid UTF-8 has no path here: it fails alone under its name with each
    // stray byte replaced, so that its folder's history and state show it.
    for (const FileCursor::NotUtf8& entry : cursor.notUtf8) passOverNotUtf8(path, entry);
}

void DiskDiffHelper::passOverNotUtf8(const FilePath& folder, const FileCursor::NotUtf8& entry) {
    const FilePath rel = folder / FilePath(fromUtf8(entry.name));
    Error failure;
    KD_RAISE_EXPECTED(failure, kErrorInvalidPath,
                      kTextNotUtf8 + quotedPath(FilePath(readableName(entry.name))));
    passOver(rel, describeStatus(rel, entry.status), failure);
}

void DiskDiffHelper::passOverStagingName(const FilePath& rel, const _file_status& status) {
    Error failure;
    KD_RAISE_EXPECTED(failure, kErrorInvalidPath, kTextStagingName + quotedPath(rel.fileName()));
    passOver(rel, describeStatus(rel, status), failure);
}

void DiskDiffHelper::passOverTwins(const Twins& group) {
    // The names in the order of their texts, so that the text is the same at every scan.
    std::vector<std::wstring> sorted;
    for (const auto& member : group) sorted.push_back(member.first.fileName().wstring());
    std::sort(sorted.begin(), sorted.end());
    std::wstring names;
    for (const std::wstring& name : sorted) {
        if (!names.empty()) names += L", ";
        names += quotedPath(FilePath(name));
    }
    for (const auto& member : group) {
        Error failure;
        KD_RAISE_EXPECTED(failure, kErrorInvalidPath, kTextCaseTwins + names);
        passOver(member.first, describeStatus(member.first, member.second), failure);
    }
}

bool DiskDiffHelper::uncarriedOnTheWay(const FilePath& path) {
    FilePath folder;
    for (const std::wstring& name : path) {
        const FilePath item = folder / FilePath(name);
        auto listed = uncarried_.find(folder);
        if (listed == uncarried_.end())
            listed = uncarried_.emplace(folder, uncarriedIn(folder)).first;
        const Uncarried& found = listed->second;
        auto group = found.twins.find(item);
        if (group != found.twins.end()) {
            collided_.insert(item);
            passOverTwins(group->second);
            return true;
        }
        // U+FFFD is what a stray byte became in the text of the notice.
        bool stray = false;
        if (name.find(L'\uFFFD') != std::wstring::npos) {
            for (const FileCursor::NotUtf8& entry : found.notUtf8) {
                if (fromUtf8(entry.name) != name) continue;
                passOverNotUtf8(folder, entry);
                stray = true;
            }
        }
        if (stray) {
            collided_.insert(item);
            return true;
        }
        folder = item;
    }
    return false;
}

DiskDiffHelper::Uncarried DiskDiffHelper::uncarriedIn(const FilePath& folder) {
    Uncarried out;
    TwinGroups& twins = out.twins;
    // Names and types only: the status is read for the twins alone.
    std::map<FilePath, _file_status, FilePathLess> seen;
    FileCursor cursor(root_ / folder, true);
    while (cursor.moveNext()) {
        const FilePath name = cursor.current.fileName();
        if (cursor.status.type == kTypeFile && notAUsersFile(name.c_str(), name.length())) continue;
        const FilePath rel = folder / name;
        auto at = seen.find(rel);
        if (at == seen.end()) {
            seen.emplace(rel, cursor.status);
            continue;
        }
        Twins& group = twins[rel];
        if (group.empty()) group.emplace_back(at->first, at->second);
        group.emplace_back(rel, cursor.status);
    }
    for (auto& group : twins) {
        for (auto& member : group.second) {
            Error ignored;  // the type from the listing is what is known then
            _file_status status;
            if (fileStatus(root_ / member.first, &status, ignored)) member.second = status;
        }
    }
    out.notUtf8 = std::move(cursor.notUtf8);
    return out;
}

bool DiskDiffHelper::knownHiddenFile(const FilePath& path) {
    const FilePath name = path.fileName();
    if (!isFuseHiddenName(name.c_str(), name.length())) return false;
    const FileInfoPtr known = view()->find(path);
    if (!known || known->type() != kTypeFile) return false;
    _file_status status;
    Error ignored;  // gone or unreadable: no folder stands there
    return !fileStatus(root_ / path, &status, ignored) || status.type != kTypeFolder;
}

bool DiskDiffHelper::excluded(const FilePath& path) {
    if (knownHiddenFile(path)) return true;
    if (collided_.empty()) return false;
    for (FilePath p = path; !p.empty();) {
        if (collided_.count(p)) return true;
        FilePath parent = p.parentString();
        if (parent.length() >= p.length()) break;
        p = parent;
    }
    return false;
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
    return status ? describeStatus(path, *status) : nullptr;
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
