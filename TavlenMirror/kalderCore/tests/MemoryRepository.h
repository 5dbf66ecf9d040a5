// In-memory repository for engine tests: a Repository with its own Differ that keeps files and
// folders in a map, so that appliers, pullers and whole sync runs can be tested without a cloud.
//
// Use:
//   kalder::testing::MemoryRepository repo(L"Tavlen");      // display name
//   repo.putFile(L"a/b.txt", "content");                     // folders are not made implicitly:
//   repo.putDir(L"a");                                       //   put the parents first (or use
//   repo.putFileWithParents(L"x/y/z.txt", "..");             //   the *WithParents helpers)
//   repo.removePath(L"a"), repo.movePath(L"a", L"c")          // changes "made by somebody else"
//   repo.notify({...}) / repo.notifyAll()                    // tell the change listeners
//
// Items: type 'R' file or 'D' folder, content (files), an identity (MemoryMeta: a 64-bit id that
// survives moves and renames, and a change stamp that every write bumps). File digests are the
// lower-case SHA-1 of the content, as the local disk computes them, so both sides compare equal.
// The root "" always exists.
//
// Operations (pull, push, makeDir, remove, rename, erase) are queued on the Repository base's
// executors and run on the process's pool of workers, as a real repository's do, and so do the
// scans (on the Differ's executor); setInline(true) runs the operations in
// the calling thread instead (their futures are complete on return). They check like the local
// disk repository: push with an expected info needs the item to match it (else 12000001 with
// built-in text 23), push without one needs the path free (else 12000001 with text 24); parents
// must exist (21000003); makeDir on a file fails with 21000183; remove refuses a changed item
// (12000001, text 23) and a folder that is not empty (21000145); rename refuses an occupied target
// (12000001, text 24) unless only the letter case changes; pull of a missing item gives 12000002.
//
// Scripting:
//   failNext(kOpPush, Error(21000005), L"a.txt", times)   // the next matching call(s) fail; an
//                                                         // empty path matches every path
//   hold(kOpPull | kOpPush) ... releaseHeld()              // calls of these operations wait (their
//                                                         // futures stay pending) until released;
//                                                         // releaseHeld runs them on the caller
//   lend(digest, body)                                    // borrow() answers this body for items
//                                                         // of that digest (default: lends none)
//   setAllowBorrow(false), setCanIdentify(false), setScanSide(0 or 1), setSyncDelay(ms)
//   calls()                                               // "pull a.txt", "push a.txt",
//                                                         // "mkdir d", "remove a.txt",
//                                                         // "rename a.txt>b.txt", "erase d"
//   failScan(Error)                                       // the next scan fails with the error
//   shutdownExecutors()                                   // later operations throw InvalidState
//   MeetingRepository(n)                                  // (below) pushes that wait until n
//                                                         // are inside at once
//
// Scans (Differ::scan) compare the items within the scope with the given baseline view: a new
// item gives '+' with no origin, a changed one (type, size or digest) '+' with its origin, a
// vanished one '-'; paths the filter rejects go into `filtered` with their ancestors and are not
// looked into. Depth: negative the subtree, 0 the path alone, n levels below it.
//
// Bodies pulled from it are MemoryBody objects (the content in memory; saveTo writes a file, so
// the local disk repository can store them). Its push reads MemoryBody content directly and any
// other body from the file at body->path().
#pragma once

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kalderCore/public/common/Differ.h"
#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/Metadata.h"
#include "kalderCore/public/common/Repository.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalderCore/public/sync/FileInfo.h"
#include "kalderCore/public/sync/PathRules.h"

namespace kalder {
namespace testing {

inline std::wstring sha1Hex(const std::string& content) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(content.data()), content.size(), md);
    static const wchar_t* hex = L"0123456789abcdef";
    std::wstring out;
    for (unsigned char c : md) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// Identity of an in-memory item: 16 bytes, id then stamp, big-endian.
class MemoryMeta : public FileMeta {
public:
    MemoryMeta(uint64_t id, uint64_t stamp) : id_(id), stamp_(stamp) {}
    static uint64_t kTypeId() { return 0x6B642E6D656D2E31ull; }  // "kd.mem.1"
    unsigned int serialize(unsigned char* buffer, unsigned int length) const override {
        if (buffer && length >= 16) {
            writeUInt64BE(id_, buffer);
            writeUInt64BE(stamp_, buffer + 8);
        }
        return 16;
    }
    FileMeta* clone() const override { return new MemoryMeta(id_, stamp_); }
    uint64_t typeId() const override { return kTypeId(); }
    uint64_t id() const { return id_; }
    uint64_t stamp() const { return stamp_; }

private:
    uint64_t id_;
    uint64_t stamp_;
};

class MemoryMetaExtractor : public FileMetaExtractor {
public:
    uint64_t typeId() const override { return MemoryMeta::kTypeId(); }
    FileMeta* create(const unsigned char* data, unsigned int length) const override {
        if (!data || length < 16) return nullptr;
        return new MemoryMeta(readUInt64BE(data), readUInt64BE(data + 8));
    }
};
// Registered before main, so that baselines read back the in-memory side's metadata.
inline MemoryMetaExtractor gMemoryMetaExtractor;

// A content held in memory.
class MemoryBody : public FileBodyStruct {
public:
    MemoryBody(const FilePath& path, std::string content)
        : path_(path), content_(std::move(content)) {}
    bool isSavable() override { return true; }
    const FilePath& path() override { return path_; }
    void setStampModifyTime(int32_t) override {}
    // Written in place: the destination is the repository's own staging file, whose name may
    // be as long as the folder takes (a name made longer from it would not fit).
    bool saveTo(const FilePath& destination, bool, Error& error) override {
        std::ofstream out(destination.native(), std::ios::binary | std::ios::trunc);
        out.write(content_.data(), static_cast<std::streamsize>(content_.size()));
        out.close();
        if (!out) {
            error.set(21000005, L"cannot write " + destination.wstring());
            return false;
        }
        return true;
    }
    void setProgressListener(const ProgressListener&) override {}
    void cancel() override {}
    const std::string& content() const { return content_; }

private:
    FilePath path_;
    std::string content_;
};

class MemoryRepository : public Repository, public Differ {
public:
    struct Item {
        int type = 'R';
        std::string content;
        uint64_t id = 0;
        uint64_t stamp = 0;
    };

    explicit MemoryRepository(const std::wstring& name = L"Memory") : name_(name) {
        Item root;
        root.type = 'D';
        root.id = nextId_++;
        items_[FilePath()] = root;
    }
    ~MemoryRepository() override {
        stopExecutors();
        stopScans();
    }

    using Repository::erase;
    using Repository::makeDir;
    using Repository::pull;
    using Repository::push;
    using Repository::remove;
    using Repository::rename;

    // ---- scripting the content ----
    void putFile(const FilePath& path, const std::string& content) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Item& item = slot(path);
        item.type = 'R';
        item.content = content;
        item.stamp = ++stamp_;
    }
    void putDir(const FilePath& path) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Item& item = slot(path);
        item.type = 'D';
        item.content.clear();
        item.stamp = ++stamp_;
    }
    void putFileWithParents(const FilePath& path, const std::string& content) {
        makeParents(path);
        putFile(path, content);
    }
    void putDirWithParents(const FilePath& path) {
        makeParents(path);
        putDir(path);
    }
    // Removes the item and everything below it.
    void removePath(const FilePath& path) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        removeTree(path);
    }
    // Moves the item (with its subtree), keeping identities.
    void movePath(const FilePath& from, const FilePath& to) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        moveTree(from, to);
    }
    bool has(const FilePath& path) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return items_.count(path) != 0;
    }
    // The stored spelling of a path (paths compare without regard to case).
    std::wstring spelling(const FilePath& path) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = items_.find(path);
        return it == items_.end() ? std::wstring() : it->first.wstring();
    }
    std::string content(const FilePath& path) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = items_.find(path);
        return it == items_.end() ? std::string() : it->second.content;
    }
    int typeOf(const FilePath& path) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = items_.find(path);
        return it == items_.end() ? 0 : it->second.type;
    }
    // The item as this repository's file info (null when missing).
    FileInfoPtr info(const FilePath& path) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = items_.find(path);
        return it == items_.end() ? nullptr : infoOf(it->first, it->second);
    }
    // Every path but the root, in path order.
    std::vector<std::wstring> paths() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        std::vector<std::wstring> out;
        for (const auto& e : items_)
            if (!e.first.empty()) out.push_back(e.first.wstring());
        return out;
    }
    void notify(const std::vector<RecursiveFilePath>& paths) { notifyChanged(paths, false); }
    void notifyAll() { notifyChanged({}, true); }

    // ---- scripting the behaviour ----
    void failNext(int op, const Error& error, const FilePath& path = FilePath(), int times = 1) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        failures_.push_back(Failure{op, path, error, times});
    }
    void hold(int opMask) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        holdMask_ = opMask;
    }
    // Stops holding and runs the held operations on the calling thread.
    size_t releaseHeld() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            holdMask_ = 0;
            held.swap(held_);
        }
        for (auto& f : held) f();
        return held.size();
    }
    size_t heldCount() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return held_.size();
    }
    // Waits until `n` operations are held; false when the time ran out first.
    bool waitHeld(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::recursive_mutex> lock(mutex_);
        return heldArrived_.wait_for(lock, timeout, [&] { return held_.size() >= n; });
    }
    void lend(const std::wstring& digest, const FileBodyPtr& body) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        lent_[lowerAscii(digest)] = body;
    }
    void setInline(bool value) { inline_ = value; }
    void setAllowBorrow(bool value) { allowBorrow_ = value; }
    void setCanIdentify(bool value) { canIdentify_ = value; }
    void setScanSide(int side) { scanSide_ = side; }
    void setSyncDelay(int64_t ms) { syncDelay_ = ms; }
    void failScan(const Error& error) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        scanFailure_ = error;
    }
    // Shuts the operation executors down: later operations are refused with InvalidState.
    void shutdownExecutors() {
        for (int op : {kOpPull, kOpPush, kOpMakeDir, kOpRemove, kOpRename, kOpErase})
            groupExecutor().getExecutor(FileActionItem(op, 0), true)->stop();
    }
    std::vector<std::wstring> calls() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        calls_.clear();
    }

    // ---- Repository ----
    std::wstring displayName() override { return name_; }
    bool isValid() override { return canIdentify_; }
    int64_t fileIdOf(const FileMeta* meta) override {
        auto* m = dynamic_cast<const MemoryMeta*>(meta);
        return m ? static_cast<int64_t>(m->id()) : 0;
    }
    bool allowBorrow(const FileInfoPtr&) override { return allowBorrow_; }
    FileBodyPtr borrow(const FileInfoPtr& info) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!info) return nullptr;
        auto it = lent_.find(lowerAscii(info->digest()));
        return it == lent_.end() ? nullptr : it->second;
    }
    Differ* asDiffer() override { return this; }

    AccessFuture pull(const FileInfoPtr& info) override {
        if (!inline_) return Repository::pull(info);
        return runInline([&](AccessPromise& p) { pull(p, info, false, false); });
    }
    AccessFuture push(const FilePath& path, const FileInfoPtr& expected, const FileBodyPtr& body,
                      int32_t option) override {
        if (!inline_) return Repository::push(path, expected, body, option);
        return runInline([&](AccessPromise& p) { push(p, path, expected, body, option); });
    }
    AccessFuture makeDir(const FilePath& path, bool withParents) override {
        if (!inline_) return Repository::makeDir(path, withParents);
        return runInline([&](AccessPromise& p) { makeDir(p, path, withParents); });
    }
    AccessFuture remove(const FileInfoPtr& info) override {
        if (!inline_) return Repository::remove(info);
        return runInline([&](AccessPromise& p) { remove(p, info); });
    }
    AccessFuture rename(const FileInfoPtr& info, const FilePath& newPath, int32_t option) override {
        if (!inline_) return Repository::rename(info, newPath, option);
        return runInline([&](AccessPromise& p) { rename(p, info, newPath, option); });
    }
    AccessFuture erase(const FileInfoPtr& info, FileView* view) override {
        if (!inline_) return Repository::erase(info, view);
        return runInline([&](AccessPromise& p) { erase(p, info, view); });
    }

    // Workers.
    void pull(AccessPromise& promise, const FileInfoPtr& info, bool, bool) override {
        const FilePath path = info ? info->path() : FilePath::UNKNOWN;
        perform(kOpPull, L"pull " + path.wstring(), path, promise,
                [this, path](_repo_access_result& r) {
                    auto it = items_.find(path);
                    if (it == items_.end() || it->second.type != 'R') {
                        KD_RAISE(r.error, 12000002, builtinString(9) + path.wstring());
                        return;
                    }
                    r.body = std::make_shared<MemoryBody>(FilePath(L"memory:" + name_) / path,
                                                          it->second.content);
                    r.info = infoOf(it->first, it->second);
                });
    }
    void push(AccessPromise& promise, const FilePath& path, const FileInfoPtr& expected,
              const FileBodyPtr& body, int32_t) override {
        perform(kOpPush, L"push " + path.wstring(), path, promise, [=](_repo_access_result& r) {
            if (!checkTarget(path, expected, r.error) || !checkParent(path, r.error)) return;
            std::string data;
            if (!readBody(body, data, r.error)) return;
            putFile(path, data);
            auto it = items_.find(path);
            r.info = infoOf(it->first, it->second);
        });
    }
    void makeDir(AccessPromise& promise, const FilePath& path, bool withParents) override {
        perform(kOpMakeDir, L"mkdir " + path.wstring(), path, promise, [=](_repo_access_result& r) {
            auto it = items_.find(path);
            if (it != items_.end() && it->second.type != 'D') {
                KD_RAISE(r.error, kErrorFileSystemBase + kWinAlreadyExists,
                         L"exists: " + path.wstring());
                return;
            }
            if (it == items_.end()) {
                if (withParents) makeParents(path);
                if (!checkParent(path, r.error)) return;
                putDir(path);
                it = items_.find(path);
            }
            r.info = infoOf(it->first, it->second);
        });
    }
    void remove(AccessPromise& promise, const FileInfoPtr& info) override {
        const FilePath path = info ? info->path() : FilePath::UNKNOWN;
        perform(kOpRemove, L"remove " + path.wstring(), path, promise, [=](_repo_access_result& r) {
            if (!checkTarget(path, info, r.error)) return;
            if (hasChildren(path)) {
                KD_RAISE(r.error, kErrorFileSystemBase + kWinDirNotEmpty,
                         L"not empty: " + path.wstring());
                return;
            }
            removeTree(path);
        });
    }
    void rename(AccessPromise& promise, const FileInfoPtr& info, const FilePath& newPath,
                int32_t) override {
        const FilePath path = info ? info->path() : FilePath::UNKNOWN;
        perform(kOpRename, L"rename " + path.wstring() + L">" + newPath.wstring(), path, promise,
                [=](_repo_access_result& r) {
                    if (!checkTarget(path, info, r.error)) return;
                    if (path != newPath && items_.count(newPath)) {
                        KD_RAISE(r.error, 12000001, builtinString(24) + newPath.wstring());
                        return;
                    }
                    if (!checkParent(newPath, r.error)) return;
                    moveTree(path, newPath);
                    auto it = items_.find(newPath);
                    r.info = infoOf(it->first, it->second);
                });
    }
    void erase(AccessPromise& promise, const FileInfoPtr& info, FileView*) override {
        const FilePath path = info ? info->path() : FilePath::UNKNOWN;
        perform(kOpErase, L"erase " + path.wstring(), path, promise, [=](_repo_access_result& r) {
            if (!info || !items_.count(path)) {
                KD_RAISE(r.error, 12000001, builtinString(23) + path.wstring());
                return;
            }
            removeTree(path);
        });
    }

    // ---- Differ ----
    int64_t syncDelay() override { return syncDelay_; }
    void doScan(DiffPromise& promise, const std::vector<RecursiveFilePath>& scope, FileView* view,
                const PathFilter* filter) override {
        _diff_result result;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (scanFailure_.code() != 0) {
                result.error = scanFailure_;
                scanFailure_ = Error();
                promise.setResult(result);
                return;
            }
            std::vector<RecursiveFilePath> ranges = scope;
            if (ranges.empty()) ranges.emplace_back(FilePath(), -1);
            std::map<FilePath, bool, FilePathLess> candidates;
            for (const auto& range : ranges) {
                for (const auto& e : items_)
                    if (inRange(e.first, range)) candidates[e.first] = true;
                if (view) {
                    std::vector<FileInfoPtr> known;
                    view->listChildren(range.path, known, range.depth != 0);
                    for (const auto& k : known)
                        if (k && inRange(k->path(), range)) candidates[k->path()] = true;
                    if (!range.path.empty() && view->find(range.path))
                        candidates[range.path] = true;
                }
            }
            PathSet rejected;
            for (const auto& c : candidates) {
                const FilePath& path = c.first;
                if (path.empty()) continue;
                if (underRejected(path, rejected)) continue;
                auto it = items_.find(path);
                FileInfoPtr present = it == items_.end() ? nullptr : infoOf(it->first, it->second);
                FileInfoPtr origin = view ? view->find(path) : nullptr;
                const int type = present ? present->type() : origin ? origin->type() : '?';
                if (filter && !filter->accept(present ? present->path() : path, type, scanSide_)) {
                    rejected.insert(path);
                    insertPathAndParents(path, result.filtered);
                    continue;
                }
                if (present && !origin) {
                    result.diffs.push_back(DiffInfoStruct::create('+', nullptr, present));
                } else if (present && origin) {
                    const bool changed =
                        present->type() != origin->type() ||
                        (present->type() == 'R' &&
                         (present->size() != origin->size() ||
                          lowerAscii(present->digest()) != lowerAscii(origin->digest())));
                    if (changed)
                        result.diffs.push_back(DiffInfoStruct::create('+', origin, present));
                } else if (origin) {
                    result.diffs.push_back(DiffInfoStruct::create('-', origin, nullptr));
                }
            }
        }
        promise.setResult(result);
    }

private:
    struct Failure {
        int op;
        FilePath path;
        Error error;
        int remaining;
    };

    static std::wstring lowerAscii(std::wstring s) {
        for (auto& c : s)
            if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        return s;
    }
    static bool inRange(const FilePath& path, const RecursiveFilePath& range) {
        if (!path.isChildOf(range.path)) return false;
        if (range.depth < 0) return true;
        const FilePath rest = path.relativeTo(range.path);
        int levels = rest.empty() ? 0 : 1;
        for (wchar_t c : rest.wstring())
            if (c == FilePath::kSeparator) ++levels;
        return levels <= range.depth;
    }
    static bool underRejected(const FilePath& path, const PathSet& rejected) {
        for (FilePath p = path.parentString(); !p.empty(); p = p.parentString())
            if (rejected.count(p)) return true;
        return false;
    }

    Item& slot(const FilePath& path) {
        auto it = items_.find(path);
        if (it != items_.end()) return it->second;
        Item& item = items_[path];
        item.id = nextId_++;
        return item;
    }
    void makeParents(const FilePath& path) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        std::vector<FilePath> chain;
        for (FilePath p = path.parentString(); !p.empty(); p = p.parentString()) chain.push_back(p);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            if (!items_.count(*it)) putDir(*it);
    }
    void removeTree(const FilePath& path) {
        for (auto it = items_.begin(); it != items_.end();) {
            if (!it->first.empty() && it->first.isChildOf(path))
                it = items_.erase(it);
            else
                ++it;
        }
    }
    void moveTree(const FilePath& from, const FilePath& to) {
        std::vector<std::pair<FilePath, Item>> moved;
        for (auto it = items_.begin(); it != items_.end();) {
            if (!it->first.empty() && it->first.isChildOf(from)) {
                const FilePath rest = it->first.relativeTo(from);
                moved.emplace_back(rest.empty() ? to : to / rest, it->second);
                it = items_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& m : moved) items_[m.first] = m.second;
    }
    bool hasChildren(const FilePath& path) {
        for (const auto& e : items_)
            if (!e.first.empty() && e.first != path && e.first.isChildOf(path)) return true;
        return false;
    }
    FileInfoPtr infoOf(const FilePath& path, const Item& item) {
        MemoryMeta meta(item.id, item.stamp);
        FileInfoFields f;
        f.path = path;
        f.type = item.type;
        f.size = item.type == 'R' ? static_cast<int64_t>(item.content.size()) : 0;
        f.digest = item.type == 'R' ? sha1Hex(item.content) : std::wstring();
        f.meta = &meta;
        return MutableFileInfo::create(f);
    }
    // With an expected info the item must still match it; without one nothing may be there.
    bool checkTarget(const FilePath& path, const FileInfoPtr& expected, Error& error) {
        auto it = items_.find(path);
        if (!expected) {
            if (it == items_.end()) return true;
            KD_RAISE(error, 12000001, builtinString(24) + path.wstring());
            return false;
        }
        const bool same = it != items_.end() && it->second.type == expected->type() &&
                          (it->second.type != 'R' || lowerAscii(sha1Hex(it->second.content)) ==
                                                         lowerAscii(expected->digest()));
        if (!same) KD_RAISE(error, 12000001, builtinString(23) + path.wstring());
        return same;
    }
    bool checkParent(const FilePath& path, Error& error) {
        auto it = items_.find(path.parentString());
        if (it != items_.end() && it->second.type == 'D') return true;
        KD_RAISE(error, kErrorFileSystemBase + kWinPathNotFound,
                 L"no parent folder: " + path.wstring());
        return false;
    }
    bool readBody(const FileBodyPtr& body, std::string& data, Error& error) {
        if (!body) {
            KD_RAISE(error, 12000002, L"no content");
            return false;
        }
        if (auto* m = dynamic_cast<MemoryBody*>(body.get())) {
            data = m->content();
            return true;
        }
        std::ifstream in(body->path().native(), std::ios::binary);
        if (!in) {
            KD_RAISE(error, 12000002, builtinString(9) + body->path().wstring());
            return false;
        }
        std::ostringstream s;
        s << in.rdbuf();
        data = s.str();
        return true;
    }

    // Logs the call, applies a scripted failure or hold, else runs `work` under the lock and
    // completes the promise (after reporting one progress status for transfers).
    void perform(int op, const std::wstring& call, const FilePath& path, AccessPromise& promise,
                 std::function<void(_repo_access_result&)> work) {
        AccessPromise p = promise;
        auto run = [this, op, path, p, work]() {
            _repo_access_result r;
            {
                std::lock_guard<std::recursive_mutex> lock(mutex_);
                for (auto it = failures_.begin(); it != failures_.end(); ++it) {
                    if (it->op == op && (it->path.empty() || it->path == path)) {
                        r.error = it->error;
                        if (--it->remaining <= 0) failures_.erase(it);
                        break;
                    }
                }
                if (r.error.code() == 0) work(r);
            }
            if (r.error.code() == 0 && (op == kOpPull || op == kOpPush)) {
                _repo_access_status s;
                s.path = path;
                s.kind = op;
                s.done = s.total = r.info ? r.info->size() : 0;
                p.setStatus(s);
            }
            p.setResult(r);
        };
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            calls_.push_back(call);
            if (holdMask_ & op) {
                held_.push_back(run);
                heldArrived_.notify_all();
                return;
            }
        }
        run();
    }
    AccessFuture runInline(const std::function<void(AccessPromise&)>& worker) {
        AccessPromise p = AccessPromise::makeAsync();
        worker(p);
        return p.future();
    }

    std::wstring name_;
    std::map<FilePath, Item, FilePathLess> items_;
    uint64_t nextId_ = 1;
    uint64_t stamp_ = 0;
    std::vector<Failure> failures_;
    std::vector<std::function<void()>> held_;
    int holdMask_ = 0;
    std::map<std::wstring, FileBodyPtr> lent_;
    std::vector<std::wstring> calls_;
    Error scanFailure_;
    std::atomic<bool> inline_{false};
    std::atomic<bool> allowBorrow_{true};
    std::atomic<bool> canIdentify_{true};
    std::atomic<int> scanSide_{1};
    std::atomic<int64_t> syncDelay_{10000};
    std::recursive_mutex mutex_;
    std::condition_variable_any heldArrived_;
};

// A memory repository whose pushes each wait in their worker until `wanted` pushes are inside at
// once (or a generous bound passes): pushes that cannot overlap show as a peak below `wanted`.
// After the first meeting pushes go straight through; the peak still counts them. Held pushes
// (hold) are not supported.
//   MeetingRepository target(50);  ...  EXPECT_EQ(50, target.peak());
class MeetingRepository : public MemoryRepository {
public:
    explicit MeetingRepository(int wanted, const std::wstring& name = L"Tavlen")
        : MemoryRepository(name), wanted_(wanted) {}
    ~MeetingRepository() override { stopExecutors(); }

    using MemoryRepository::push;
    void push(AccessPromise& promise, const FilePath& path, const FileInfoPtr& expected,
              const FileBodyPtr& body, int32_t option) override {
        {
            std::unique_lock<std::mutex> lock(meeting_);
            peak_ = std::max(peak_, ++inside_);
            met_.notify_all();
            met_.wait_for(lock, std::chrono::seconds(20), [&] { return peak_ >= wanted_; });
        }
        // The push counts as done before its caller hears of it: the caller may start the next
        // push at once (from within the completion), which must not meet this one.
        AccessPromise inner = AccessPromise::makeAsync();
        const AccessPromise outer = promise;
        inner.future().onStatus([outer](const _repo_access_status& s) { outer.setStatus(s); });
        MemoryRepository::push(inner, path, expected, body, option);
        {
            std::lock_guard<std::mutex> lock(meeting_);
            --inside_;
        }
        if (inner.isCompleted() && !inner.isCancelled()) promise.setResult(inner.future().result());
    }
    int peak() {
        std::lock_guard<std::mutex> lock(meeting_);
        return peak_;
    }

private:
    const int wanted_;
    std::mutex meeting_;
    std::condition_variable met_;
    int inside_ = 0;
    int peak_ = 0;
};

}  // namespace testing
}  // namespace kalder
