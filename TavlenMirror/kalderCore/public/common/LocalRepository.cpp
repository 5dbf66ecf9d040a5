#include "kalderCore/public/common/LocalRepository.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kalderCore/public/common/CopyName.h"
#include "kalderCore/public/common/FileCursor.h"
#include "kalderCore/public/common/LocalDiff.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/Metadata.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalderCore/public/common/MutableFileInfo.h"
#include "platform/win/session.h"

namespace kalder {

namespace {

const wchar_t kTag[] = L"kd.DiskRepo";

bool usable(const FilePath& p) { return !p.empty() && p != FilePath::UNKNOWN; }

// How long a note of the repository's own change is kept for the watcher's events of it.
const auto kOwnChangeLife = std::chrono::seconds(60);
const size_t kOwnChangePruneMin = 4096;

// A test seam for programs started by tests: while the file named by TAVLEN_TEST_SCAN_GATE
// exists, a scan of the local folder waits before it lists anything (until the file is gone, the
// scan is cancelled or two minutes have passed), and the file's name with ".held" appended names
// the paths the scan is to list, one a line ("/" for the whole folder), while it waits: a test
// changes the folder while a run is under way, at the moment it chooses.
void holdScanForTest(const DiffPromise& promise, const std::vector<RecursiveFilePath>& paths) {
    static const char* const gate = std::getenv("TAVLEN_TEST_SCAN_GATE");
    if (!gate || !*gate || !fileExists(FilePath(fromUtf8(gate)))) return;
    const std::string held = std::string(gate) + ".held";
    {
        std::ofstream out(held + ".part", std::ios::trunc);
        for (const RecursiveFilePath& p : paths)
            out << (p.path.empty() ? "/" : p.path.native()) << '\n';
    }
    std::rename((held + ".part").c_str(), held.c_str());
    log(LogLevel::I, kTag, L"the scan waits while the test's gate stands");
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (fileExists(FilePath(fromUtf8(gate))) && !promise.isCompleted() &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::remove(held.c_str());
}

// A test seam for programs started by tests: while the file named by TAVLEN_TEST_MOVE_GATE
// exists, each move of a local item waits once the item has been checked and before it moves:
// it writes the item's absolute path to the file's name with ".held" appended and goes on once
// that file is gone (or the gate is, or two minutes have passed). A test writes into the item
// at that moment. One move waits at a time.
void holdMoveForTest(const FilePath& path) {
    static const char* const gate = std::getenv("TAVLEN_TEST_MOVE_GATE");
    if (!gate || !*gate) return;
    static std::mutex oneAtATime;
    std::lock_guard<std::mutex> lock(oneAtATime);
    if (!fileExists(FilePath(fromUtf8(gate)))) return;
    const std::string held = std::string(gate) + ".held";
    {
        std::ofstream out(held + ".part", std::ios::trunc);
        out << path.native() << '\n';
    }
    std::rename((held + ".part").c_str(), held.c_str());
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (fileExists(FilePath(fromUtf8(held))) && fileExists(FilePath(fromUtf8(gate))) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::remove(held.c_str());
}

// The status a noted removal expects: nothing there.
_file_status goneStatus() {
    _file_status gone;
    gone.type = kTypeOther;
    gone.size = -1;
    return gone;
}

// The status an item described by `info` has on disk (what checkInfo compares).
_file_status statusOf(const FileInfoPtr& info) {
    _file_status st;
    const DiskMeta* meta = dynamic_cast<const DiskMeta*>(info->meta());
    st.type = info->type();
    st.size = info->type() == kTypeFile ? info->size() : 0;
    st.fileId = meta ? static_cast<int64_t>(meta->fileIndex()) : 0;
    st.mtime = meta ? static_cast<int64_t>(meta->lastWriteTime()) : -1;
    return st;
}

// The regular files under `root` whose names have the staging form, nothing below `skip` (the
// recycle folder keeps the user's disposed files as they were).
std::vector<FilePath> stagingLikeFiles(const FilePath& root, const FilePath& skip) {
    std::vector<FilePath> found;
    std::vector<FilePath> folders{root};
    while (!folders.empty()) {
        const FilePath dir = folders.back();
        folders.pop_back();
        FileCursor cursor(dir, true);
        while (cursor.moveNext()) {
            if (cursor.status.type == kTypeFolder) {
                if (!(usable(skip) && (cursor.current == skip || cursor.current.isChildOf(skip))))
                    folders.push_back(cursor.current);
                continue;
            }
            if (cursor.status.type != kTypeFile) continue;
            const std::wstring name = cursor.current.fileName().wstring();
            if (isCopyTemporaryName(name.c_str(), name.length())) found.push_back(cursor.current);
        }
    }
    return found;
}

// The most of a journal a start reads: all of it up to this size, else its first and its last
// half of this, where the records that stay and the records of a kill stand. Only damage or an
// older version's journal comes near it: what a journal holds is what is in flight and what
// stays.
const size_t kJournalMost = 32 << 20;
const int kJournalFields = 6;

// The kinds of the staging journal's records (StagingJournal).
const char kRecordDownload = 'D';  // a download is about to be written at the name
const char kRecordRemoval = 'R';   // the checked file (its status) is about to move there to go
const char kRecordAside = 'U';     // the checked file is about to move (or be exchanged) there
const char kRecordMade = 'M';      // a file this process made at the name has this identity
const char kRecordCopying = 'C';   // a copy into the file made at the name begins (its identity,
                                   // the size it is to reach, the time it keeps meanwhile)
const char kRecordSource = 'S';    // what that copy reads: a file of the folder, as it was then
const char kRecordKept = 'K';      // what the last push or removal of the target left stays

// The folder inside the recycle folder that keeps the files a start took out of the sync folder
// because it could not tell them from a file someone wrote: kept when the rest is cleaned.
const char kUnfinishedFolder[] = "unfinished";
// How many bytes of the target's name a kept file's name keeps.
const size_t kUnfinishedStemMost = 200;

// True the first time a process asks for a folder: before then no write of this process has
// staged anything in it, so every staging file there is a leftover of an earlier process.
bool firstStartInProcess(const FilePath& root) {
    static std::mutex mutex;
    static std::set<std::wstring> started;
    std::lock_guard<std::mutex> lock(mutex);
    std::wstring key = root.wstring();
    for (wchar_t& c : key) c = foldPathChar(c);
    return started.insert(key).second;
}

}  // namespace

// The staging journal: a file beside the digest library (named after it) of what the
// repository's pushes and removals are about to do with names beside their targets, each record
// written before the step it names, so that a start can tell what an earlier process killed
// midway left at each name: the download it was writing, the user's file it had moved out of
// its name, or an empty file that held a name for a move. A record is
//   kind NUL name NUL target NUL file id NUL size NUL time NUL
// with both paths relative to the root. A push starts with 'D' (the download's name), a removal
// with 'R' (the name the checked file moves to, and its status as checked); 'U' names where the
// checked file of a push moves or is exchanged to, with its status as checked; 'M' gives the
// identity (with size and time once written) of a file made at a name, 0 for one about to be
// made; 'C' the identity of a file a copy is about to be written into, with the size it is to
// reach and the time it keeps while it is written (FileCreationWatch), and 'S' (where it copies
// a file of the folder, as a lent body does) that file and its status as the copy read it; 'K'
// says that what the last push or removal of its target left stays. Once nothing is
// in flight the file holds only what stays: the records a start could not settle, and those of
// pushes and removals that left a user's file under a staging name.
class StagingJournal {
public:
    struct Record {
        char kind = 0;
        std::string name, target;
        _file_status status;
    };

    // One per file in a process; null when the file cannot be opened.
    static std::shared_ptr<StagingJournal> forPath(const FilePath& path) {
        static std::mutex mutex;
        static std::map<std::string, std::shared_ptr<StagingJournal>> open;
        std::lock_guard<std::mutex> lock(mutex);
        std::shared_ptr<StagingJournal>& j = open[path.native()];
        if (!j) {
            auto made = std::make_shared<StagingJournal>();
            int err = 0;
            if (!made->file_.open(path, &err)) {
                log(LogLevel::W, kTag, L"staging journal not opened (" + std::to_wstring(err) +
                                           L"): " + quotedPath(path));
                open.erase(path.native());
                return nullptr;
            }
            made->readEarlier();
            j = made;
        }
        return j;
    }

    static std::string text(const Record& r) {
        std::string out(1, r.kind);
        out += '\0' + r.name + '\0' + r.target + '\0';
        out += std::to_string(r.status.fileId) + '\0' + std::to_string(r.status.size) + '\0' +
               std::to_string(r.status.mtime) + '\0';
        return out;
    }

    // The records an earlier process left, the first time a process asks; none afterwards.
    bool takeEarlier(std::vector<Record>& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (taken_) return false;
        taken_ = true;
        out.swap(earlier_);
        return true;
    }
    // The earlier records are settled but for `unsettled`, which stays for the next start.
    void earlierSettled(const std::string& unsettled) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (unsettled != earlierStays_) onDisk_ = -1;
        earlierStays_ = unsettled;
        if (inFlight_ == 0) compact();
    }

    void begin() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++inFlight_;
    }
    void write(const std::string& record) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!file_.append(record)) log(LogLevel::W, kTag, L"staging journal not written");
    }
    // Ends what a begin started; `kept` are its records when what they name stays.
    void end(const std::string& kept) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!kept.empty()) {
            keptStays_ += kept;
            onDisk_ = -1;
        }
        if (--inFlight_ == 0) compact();
    }

private:
    void readEarlier() {
        const int64_t size = file_.size();
        std::string text;
        if (size >= 0 && static_cast<uint64_t>(size) <= kJournalMost) {
            file_.readStart(kJournalMost, text);
            earlier_ = parse(text);
        } else if (size > 0) {
            const size_t half = kJournalMost / 2;
            file_.readStart(half, text);
            earlier_ = parse(text);
            file_.readAt(static_cast<uint64_t>(size) - half, half, text);
            for (Record& r : parse(text)) earlier_.push_back(std::move(r));
        }
        for (const Record& r : earlier_) earlierStays_ += StagingJournal::text(r);
        onDisk_ = earlierStays_ == text ? static_cast<int64_t>(text.size()) : -1;
    }

    // Under mutex_, with nothing in flight: the file keeps what stays, nothing more.
    void compact() {
        const std::string stays = earlierStays_ + keptStays_;
        const int64_t staysSize = static_cast<int64_t>(stays.size());
        if (onDisk_ == staysSize) {
            // What stays is the file's head already: what came after it goes.
            if (file_.size() > staysSize) file_.truncate(stays.size());
            return;
        }
        if (stays.empty() ? file_.truncate(0) : file_.replaceWith(stays)) {
            onDisk_ = staysSize;
        } else {
            log(LogLevel::W, kTag, L"staging journal not rewritten");
        }
    }

    static std::vector<Record> parse(const std::string& text) {
        std::vector<Record> out;
        std::vector<std::string> fields;
        size_t at = 0;
        for (size_t end; (end = text.find('\0', at)) != std::string::npos; at = end + 1) {
            fields.push_back(text.substr(at, end - at));
            if (fields.size() < static_cast<size_t>(kJournalFields)) continue;
            Record r;
            char* stop = nullptr;
            r.kind = fields[0].size() == 1 ? fields[0][0] : 0;
            r.name = fields[1];
            r.target = fields[2];
            r.status.type = kTypeFile;
            bool numbers = true;
            int64_t* values[] = {&r.status.fileId, &r.status.size, &r.status.mtime};
            for (int i = 0; i < 3; ++i) {
                const std::string& f = fields[3 + i];
                errno = 0;
                *values[i] = std::strtoll(f.c_str(), &stop, 10);
                numbers = numbers && !f.empty() && *stop == 0 && errno == 0;
            }
            const bool known = r.kind == kRecordDownload || r.kind == kRecordRemoval ||
                               r.kind == kRecordAside || r.kind == kRecordMade ||
                               r.kind == kRecordCopying || r.kind == kRecordSource ||
                               r.kind == kRecordKept;
            if (known && numbers) {
                out.push_back(r);
                fields.clear();
            } else {
                // After a record cut short, the next whole one starts a field later.
                fields.erase(fields.begin());
            }
        }
        return out;
    }

    std::mutex mutex_;
    AppendFile file_;
    std::vector<Record> earlier_;
    bool taken_ = false;
    // What stays once nothing is in flight: the earlier records until a start settles them
    // (then those it could not), and the records of what this process kept.
    std::string earlierStays_, keptStays_;
    // How much of the file's head is exactly what stays (-1: not known to be).
    int64_t onDisk_ = -1;
    int inFlight_ = 0;
};

// One push or removal of `target` as the journal records it. Each record is written before the
// step it names; a staging name it records is this process's own until it ends (scans pass it
// by), and what the thread's copies and moves make meanwhile is recorded with its identity.
// Kept, its records stay for a later start, and its names hold what is the user's.
class JournalOp {
public:
    JournalOp(const std::shared_ptr<StagingJournal>& journal, const FilePath& root,
              const FilePath& target)
        : journal_(journal),
          root_(root),
          target_(FilePath::relative(target, root).native()),
          watch_([this](const FilePath& path,
                        const _file_status& st) { made(kRecordMade, path, st); },
                 [this](const FilePath& path, const _file_status& st, const FilePath& source,
                        const _file_status& from) { copying(path, st, source, from); }) {
        if (journal_) journal_->begin();
    }
    ~JournalOp() {
        if (!kept_)
            for (const FilePath& name : names_) stagingEnds(name);
        if (journal_) journal_->end(kept_ ? text_ : std::string());
    }
    JournalOp(const JournalOp&) = delete;
    JournalOp& operator=(const JournalOp&) = delete;

    // A record of a name beside the target; a staging name is this process's from now on.
    void record(char kind, const FilePath& name, const _file_status& status) {
        if (kind != kRecordMade && kind != kRecordCopying) {
            stagingBegins(name);
            names_.push_back(name);
        }
        write(kind, FilePath::relative(name, root_).native(), status);
    }
    // What the op's names hold is the user's and stays there: its records stay for the next
    // start, and scans see files of the user's.
    void keep() {
        write(kRecordKept, target_, _file_status());
        kept_ = true;
        for (const FilePath& name : names_) stagingEnds(name);
    }

private:
    void write(char kind, const std::string& name, const _file_status& status) {
        StagingJournal::Record r;
        r.kind = kind;
        r.name = name;
        r.target = target_;
        r.status = status;
        const std::string text = StagingJournal::text(r);
        text_ += text;
        if (!journal_) return;
        journal_->write(text);
        fileStepForTest("recorded");
    }
    void made(char kind, const FilePath& path, const _file_status& status) {
        _file_status made = status;
        made.type = kTypeFile;
        record(kind, path, made);
    }
    // A copy begins; what it reads is recorded where it is a file of the folder, so that a start
    // can tell a copy cut within a write by its content.
    void copying(const FilePath& path, const _file_status& status, const FilePath& source,
                 const _file_status& from) {
        made(kRecordCopying, path, status);
        if (source.isChildOf(root_)) {
            _file_status read = from;
            read.type = kTypeFile;
            write(kRecordSource, FilePath::relative(source, root_).native(), read);
        }
    }

    std::shared_ptr<StagingJournal> journal_;
    const FilePath root_;
    const std::string target_;
    std::string text_;
    std::vector<FilePath> names_;
    bool kept_ = false;
    FileCreationWatch watch_;
};

// The records of one push or removal of a target, as a start reads them.
struct StagedOp {
    std::string target;
    std::vector<StagingJournal::Record> records;
    bool kept = false;
    size_t first = 0;  // where its first record stands among the records read
};

namespace {

// What a start settles: for each target its last push or removal (an earlier one ended before
// the next began, and what it named may hold another file by now) and every one kept, in the
// order they were written.
std::vector<StagedOp> opsToSettle(const std::vector<StagingJournal::Record>& records) {
    std::map<std::string, std::vector<StagedOp>> byTarget;
    for (size_t i = 0; i < records.size(); ++i) {
        const StagingJournal::Record& r = records[i];
        std::vector<StagedOp>& ops = byTarget[r.target];
        if (r.kind == kRecordKept) {
            if (!ops.empty()) ops.back().kept = true;
            continue;
        }
        bool starts = ops.empty() || r.kind == kRecordDownload || r.kind == kRecordRemoval;
        if (!starts && r.kind == kRecordAside) {
            // An older journal began a removal with its 'U': one after the move of a checked
            // file of another status starts one.
            for (const StagingJournal::Record& o : ops.back().records)
                if ((o.kind == kRecordAside || o.kind == kRecordRemoval) && o.status != r.status)
                    starts = true;
        }
        if (starts) {
            ops.emplace_back();
            ops.back().target = r.target;
            ops.back().first = i;
        }
        ops.back().records.push_back(r);
    }
    std::vector<StagedOp> out;
    for (auto& target : byTarget) {
        std::vector<StagedOp>& ops = target.second;
        for (size_t k = 0; k < ops.size(); ++k)
            if (ops[k].kept || k + 1 == ops.size()) out.push_back(std::move(ops[k]));
    }
    std::sort(out.begin(), out.end(),
              [](const StagedOp& a, const StagedOp& b) { return a.first < b.first; });
    return out;
}

// True when `st` is the file a record gave, as it was then: the same identity, size and time.
// A record without a size or a time (an older version's) tells no file.
bool isAsRecorded(const _file_status& st, const _file_status& recorded) {
    return recorded.fileId != 0 && recorded.size >= 0 && recorded.mtime >= 0 &&
           st.type == kTypeFile && st.fileId == recorded.fileId && st.size == recorded.size &&
           st.mtime == recorded.mtime;
}

// How many records naming no staging file a start names in the log one by one, and how much of
// each name.
const int kIgnoredRecordsNamed = 10;
const size_t kIgnoredNameShown = 200;

// The records of an op that stays for the next start, with what its settling made.
std::string keptText(const StagedOp& op, const std::string& made) {
    std::string text;
    for (const StagingJournal::Record& r : op.records) text += StagingJournal::text(r);
    StagingJournal::Record kept;
    kept.kind = kRecordKept;
    kept.name = kept.target = op.target;
    return text + made + StagingJournal::text(kept);
}

// What a conflict copy of `target` made now is named.
FilePath copyNameNow(const FilePath& target, const std::wstring& displayName) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return target.parentString() / conflictCopyName(target.fileName(), displayName, local);
}

}  // namespace

DiskRepo::DiskRepo(const FilePath& root, const FilePath& libraryPath, const FilePath& recyclePath)
    : root_(root), libraryPath_(libraryPath), recyclePath_(recyclePath) {
    // Pushes hash on the executors' threads: the digest library's process state is made here,
    // since state made on a thread that ends before the process is never given back.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    if (usable(libraryPath_)) {
        Error error;
        library_.reset(DiskLibrary::open(libraryPath_, error));
        if (!library_) log(LogLevel::I, kTag, L"DiskLibrary load failed: " + error.describe());
        journal_ = StagingJournal::forPath(journalPath());
    } else {
        log(LogLevel::I, kTag,
            L"DiskLibrary load failed, bad database path: " + libraryPath_.wstring());
    }
    if (usable(recyclePath_)) {
        Error error;
        fileCreateDir(recyclePath_, error, true);
        recycleReady_ = error.code() == 0;
        if (!recycleReady_)
            log(LogLevel::I, kTag, L"Recycle dir create failed: " + error.describe());
    } else {
        log(LogLevel::I, kTag,
            L"Recycle load failed, bad database path: " + libraryPath_.wstring());
    }
}

// The body is written once into a staging file beside the target and forced to disk there (the
// copy does both); the file's status and digest are taken before it moves, so that the info
// describes what was moved into place (a copied body's digest is the one the copy took of the
// bytes it wrote, so the staging file is not read again). The move refuses what it must not do:
// with nothing expected, an item that appeared at the target meanwhile is never replaced; with
// an expected item, the target must still be that item right before it is replaced.
bool DiskRepo::saveBody(const FileBodyPtr& body, const FilePath& target,
                        const FileInfoPtr& expected, bool quickOnly, AccessPromise* promise,
                        FileInfoPtr& info, Error& error) {
    const std::string name = fileStagingName(target);
    const FilePath staging(fromUtf8(name));
    JournalOp op(journal_, root_, target);
    op.record(kRecordDownload, staging, _file_status());
    // A failed save leaves nothing of its own behind; the name may be another writer's then.
    // A downloaded body that carries no permission bits gets a file no more readable by others
    // than the sync folder itself (a copy of a local file keeps the bits of its source).
    auto* disk = dynamic_cast<DiskFileBody*>(body.get());
    if (disk && disk->movable() && disk->mode() < 0) disk->setMode(defaultFileMode(root_));
    if (!body->saveTo(staging, quickOnly, error)) return false;
    _file_status status;
    if (fileStatus(staging, &status, error)) {
        // What was written, as its status was read (a moved body is another file than the one
        // a copy would have made).
        op.record(kRecordMade, staging, status);
        // A copied body's digest was taken as it was written; anything else is read back.
        FileDigestPtr digester;
        if (disk && !disk->copiedDigest().empty())
            digester = KnownDigest::create(disk->copiedDigest());
        else
            digester = Sha1Digest::create(staging);
        if (promise) promise->onCancel([digester]() { digester->cancel(); });
        info = makeInfo(target, &status, digester, error);
    }
    bool ok = info && error.code() == 0;
    if (ok) {
        noteOwnChange(target, status);
        if (!expected || expected->type() == kTypeFolder)
            ok = fileRenameNoReplace(staging, target, error);
        else
            ok = checkInfo(target, nullptr, expected, error) &&
                 replaceChecked(op, staging, target, expected, status, error);
        if (!ok) forgetOwnChange(target, status);
    }
    if (!ok) {
        // Only the file this save wrote goes: a user's file that could not leave the staging
        // name stays there.
        _file_status now;
        Error ignored;
        if (status.fileId == 0 || (fileStatus(staging, &now, ignored) && now == status))
            fileRemoveQuietly(name);
        info.reset();
    }
    return ok;
}

FilePath DiskRepo::journalPath() const {
    return FilePath(fromUtf8(libraryPath_.native() + ".staging"));
}

void DiskRepo::checkedForTest(const FilePath& path, bool move) {
    if (checkedHook_) checkedHook_(path);
    if (move) holdMoveForTest(path);
}

// The staging file takes the place of the checked file at `target`: the two are exchanged
// and the file taken out is checked again, so that a write that landed on it after the check
// brings it back to its name, and the save fails as a change made meanwhile (the next run finds
// both sides changed and keeps both). Where the file system cannot exchange, the checked file
// is moved aside first (replaceMovingAside).
bool DiskRepo::replaceChecked(JournalOp& op, const FilePath& staging, const FilePath& target,
                              const FileInfoPtr& expected, const _file_status& written,
                              Error& error) {
    checkedForTest(target, false);
    // An exchange moves one item out of the target's name and one into it: the watch sees two
    // moves there, and the caller noted one.
    noteOwnChange(target, written);
    op.record(kRecordAside, staging, statusOf(expected));
    const int failed = fileExchange(staging, target);
    if (failed != 0) forgetOwnChange(target, written);
    if (failed == EINVAL || failed == ENOSYS)
        return replaceMovingAside(op, staging, target, expected, written, error);
    if (failed != 0) {
        KD_RAISE_ERRNO(error, kTextMoveFailed, failed);
        return false;
    }
    if (movedAsideHook_) movedAsideHook_(target, staging);
    Error changed;
    if (checkInfo(staging, nullptr, expected, changed)) {
        fileRemoveQuietly(staging.native());
        return true;
    }
    if (fileExchange(staging, target) != 0) {
        // The written file stays at the name; the changed one is kept beside it.
        if (!keepAsCopy(staging, target)) op.keep();
    } else {
        forgetOwnChange(target, written);
    }
    std::wostringstream text;
    text << builtinString(kTextChangedMeanwhile) << target;
    KD_RAISE_EXPECTED(error, kErrorItemOperation, text.str());
    return false;
}

// The checked file leaves its name for a fresh one and is checked there; the staging file then
// takes the name only while it is free. A changed file goes back to its name (or, when a new
// file took the name meanwhile, beside it as a conflict copy); an unchanged one was to be
// replaced and goes.
bool DiskRepo::replaceMovingAside(JournalOp& op, const FilePath& staging, const FilePath& target,
                                  const FileInfoPtr& expected, const _file_status& written,
                                  Error& error) {
    const FilePath aside(fromUtf8(fileStagingName(target)));
    op.record(kRecordAside, aside, statusOf(expected));
    // The watch sees the checked file leave the name (a move, or the removal of its first name
    // where the move makes a second one) and the written one come in; the caller noted the
    // coming in.
    noteOwnChange(target, written, true);
    if (!fileRenameNoReplace(target, aside, error)) {
        forgetOwnChange(target, written, true);
        return false;
    }
    if (movedAsideHook_) movedAsideHook_(target, aside);
    Error changed;
    if (checkInfo(aside, nullptr, expected, changed)) {
        if (fileRenameNoReplace(staging, target, error)) {
            fileRemoveQuietly(aside.native());
            return true;
        }
        // The checked file goes back; where a new file took the name meanwhile, that one
        // stays and the checked file, which this replace was for, goes.
        forgetOwnChange(target, written, true);
        Error back;
        if (fileRenameNoReplace(aside, target, back))
            return false;
        if (back.code() == kErrorItemOperation)
            fileRemoveQuietly(aside.native());
        else
            op.keep();
        return false;
    }
    forgetOwnChange(target, written, true);
    Error back;
    if (!fileRenameNoReplace(aside, target, back) && !keepAsCopy(aside, target)) op.keep();
    std::wostringstream text;
    text << builtinString(kTextChangedMeanwhile) << target;
    KD_RAISE_EXPECTED(error, kErrorItemOperation, text.str());
    return false;
}

// A copy's name that is taken (another copy of the same name made in the same second) gets a
// number.
bool DiskRepo::keepAsCopy(const FilePath& aside, const FilePath& target) {
    const FilePath first = copyNameNow(target, displayName());
    Error error;
    for (int number = 1; number <= kCopyNumbers; ++number) {
        const FilePath copy =
            number == 1 ? first
                        : first.parentString() / numberedCopyName(first.fileName(), number);
        error.clear();
        if (fileRenameNoReplace(aside, copy, error)) {
            log(LogLevel::W, kTag,
                L"a file changed while the sync replaced or removed it is kept as " +
                    quotedPath(copy));
            return true;
        }
        if (!isNameTaken(error)) break;
    }
    log(LogLevel::W, kTag, L"a file changed while the sync replaced or removed it stays at " +
                               quotedPath(aside) + L": " + error.describe());
    return false;
}

InitFuture DiskRepo::init(int64_t value) {
    setAside_ = 0;
    recoverStaging();
    if (keptListener_) {
        KeptFiles kept = keptFiles();
        kept.setAside = setAside_;
        keptListener_(kept);
    }
    return Repository::init(value);
}

DiskRepo::KeptFiles DiskRepo::keptFiles() const {
    KeptFiles kept;
    kept.folder = recyclePath_ / FilePath(fromUtf8(kUnfinishedFolder));
    int err = 0;
    const int recycle = recycleReady_ ? openRecycleFolder(&err) : -1;
    if (recycle < 0) return kept;
    const FilePath opened(fromUtf8("/proc/self/fd/" + std::to_string(recycle)));
    const int folder = fileOpenFolderBelow(opened, kUnfinishedFolder, false, &err);
    fileCloseFolder(recycle);
    if (folder < 0) return kept;
    err = fileCountAt(folder, &kept.files, &kept.bytes);
    fileCloseFolder(folder);
    if (err != 0)
        log(LogLevel::W, kTag, L"the kept files in " + quotedPath(kept.folder) +
                                   L" could not be counted (" + std::to_wstring(err) + L")");
    return kept;
}

// What an earlier process killed midway left, settled by what each name holds now, told by
// what each step recorded: a file is the one recorded only while its identity, size and time
// are all as recorded; anything else at those names is the user's and is never removed. Its
// download is removed, unless its push had put it in place; the user's file it had moved out of
// its name goes back to it, unless the push had put its download there while the file was still
// as checked (the file goes then, as the push meant), or another file holds the name (the file
// goes when it is as checked, and is kept beside the name as a conflict copy when it changed
// since); an empty file it made to hold a name goes. A file it cannot tell stays: named in the
// log below as not synced.
void DiskRepo::recoverStaging() {
    std::vector<StagingJournal::Record> records;
    if (journal_ && journal_->takeEarlier(records)) {
        int removed = 0, ignored = 0;
        std::string stays;
        for (const StagedOp& op : opsToSettle(records)) {
            std::string made;
            if (!settleStaged(op, made, removed, ignored)) stays += keptText(op, made);
        }
        if (removed > 0)
            log(LogLevel::I, kTag,
                L"removed " + std::to_wstring(removed) + L" staging files of an earlier process");
        if (ignored > kIgnoredRecordsNamed)
            log(LogLevel::W, kTag,
                std::to_wstring(ignored - kIgnoredRecordsNamed) +
                    L" more records of an earlier process named no staging file and were ignored");
        journal_->earlierSettled(stays);
    }
    if (!firstStartInProcess(root_)) return;
    // What no process recorded is not known to be the program's: kept, and not synced.
    for (const FilePath& path : stagingLikeFiles(root_, recyclePath_))
        if (!isStagingOfThisProcess(path))
            log(LogLevel::W, kTag, L"not synced: " + quotedPath(path) +
                                   L": its name has the form of an unfinished download's; "
                                   L"renamed, it syncs");
}

bool DiskRepo::settleStaged(const StagedOp& op, std::string& made, int& removed, int& ignored) {
    Error invalid;
    const FilePath targetRel(fromUtf8(op.target));
    if (!checkRelativePath(targetRel, invalid)) return true;  // names nothing of this folder
    const FilePath target = root_ / targetRel;
    // What the records say: where the download was written and the statuses it had there, the
    // checked file's status and the names it moved to, and the names this process made a file
    // at, with the statuses recorded (a name about to be made whose file was not recorded after
    // holds, if anything, an empty file of its own). A record names a staging name beside the
    // target, or the target itself for a file made to hold it; one that names anything else is
    // no step of this program's and is ignored.
    std::string download;
    std::vector<_file_status> downloads;
    _file_status checked;
    bool hasChecked = false;
    std::vector<std::string> asides;
    std::map<std::string, std::vector<_file_status>> madeAt, copies;
    std::map<std::string, bool> unrecorded;
    std::string source;
    _file_status sourceRead;
    for (const StagingJournal::Record& r : op.records) {
        const FilePath nameRel(fromUtf8(r.name));
        const std::wstring name = nameRel.fileName().wstring();
        const bool staging = isCopyTemporaryName(name.c_str(), name.length());
        if (r.kind == kRecordSource) {
            // Only read, to compare: any file of the folder.
            if (checkRelativePath(nameRel, invalid)) {
                source = r.name;
                sourceRead = r.status;
            }
            continue;
        }
        if (!checkRelativePath(nameRel, invalid) ||
            !(nameRel.parentString() == targetRel.parentString()) ||
            !(staging || (r.kind == kRecordMade && r.name == op.target))) {
            if (++ignored <= kIgnoredRecordsNamed)
                log(LogLevel::W, kTag,
                    L"a record of an earlier process names no staging file of " +
                        quotedPath(target) + L" and is ignored: \"" +
                        fromUtf8(r.name.substr(0, kIgnoredNameShown)) + L"\"");
            continue;
        }
        if (r.kind == kRecordDownload) {
            download = r.name;
            unrecorded[r.name] = true;
        } else if (r.kind == kRecordMade && r.status.fileId == 0) {
            unrecorded[r.name] = true;
        } else if (r.kind == kRecordMade) {
            madeAt[r.name].push_back(r.status);
            unrecorded[r.name] = false;
            if (r.name == download) downloads.push_back(r.status);
        } else if (r.kind == kRecordCopying) {
            madeAt[r.name].push_back(r.status);
            copies[r.name].push_back(r.status);
            unrecorded[r.name] = false;
        } else {
            if (!hasChecked) checked = r.status;
            hasChecked = true;
            if (std::find(asides.begin(), asides.end(), r.name) == asides.end())
                asides.push_back(r.name);
        }
    }
    // What the settling makes to hold a name is recorded as the op's, so that a kill now leaves
    // it known to the next start.
    FileCreationWatch watch([&](const FilePath& path, const _file_status& status) {
        StagingJournal::Record r;
        r.kind = kRecordMade;
        r.name = FilePath::relative(path, root_).native();
        r.target = op.target;
        r.status = status;
        r.status.type = kTypeFile;
        made += StagingJournal::text(r);
        journal_->write(StagingJournal::text(r));
    });
    auto fileAt = [&](const std::string& rel, _file_status& st) {
        Error gone;
        return fileStatus(root_ / FilePath(fromUtf8(rel)), &st, gone) && st.type == kTypeFile;
    };
    auto isUsers = [&](const _file_status& st) {
        return hasChecked && st.fileId == checked.fileId;
    };
    auto isDownload = [&](const _file_status& st) {
        for (const _file_status& d : downloads)
            if (isAsRecorded(st, d)) return true;
        return false;
    };
    // Removes what the name holds, only while it is what was read. A file of this program's
    // that cannot go stays recorded for the next start, and scans pass it by meanwhile.
    auto removeAt = [&](const FilePath& path, const _file_status& st) {
        Error error;
        if (fileDelete(path, error, false, &st)) {
            ++removed;
            return true;
        }
        if (!fileExists(path)) return true;
        leftOver(path, L"could not be removed", error);
        return false;
    };
    bool ok = true;
    std::set<std::string> names(asides.begin(), asides.end());
    names.insert(op.target);
    for (const auto& m : madeAt) names.insert(m.first);
    for (const auto& u : unrecorded) names.insert(u.first);
    // The empty files that held a name (nothing of anyone's is lost with one): a file made
    // there, or one at a name about to be made.
    for (const std::string& rel : names) {
        _file_status st;
        if (!fileAt(rel, st) || st.size != 0 || isUsers(st) || isDownload(st)) continue;
        bool ours = false;
        auto ids = madeAt.find(rel);
        if (ids != madeAt.end())
            for (const _file_status& m : ids->second) ours = ours || m.fileId == st.fileId;
        auto pending = unrecorded.find(rel);
        if (ours || (pending != unrecorded.end() && pending->second))
            ok = removeAt(root_ / FilePath(fromUtf8(rel)), st) && ok;
    }
    // The user's file, wherever it was moved.
    for (const std::string& rel : asides) {
        _file_status st;
        if (!fileAt(rel, st) || !isUsers(st)) continue;
        ok = settleUsersFile(root_ / FilePath(fromUtf8(rel)), st, target, checked, downloads,
                             removed) &&
             ok;
    }
    // The download, where the push had not put it in place, while it is as written; and a
    // second name of it where a move by a second name was cut short, whatever it holds now, as
    // the target's first name keeps that.
    _file_status atTarget;
    const bool placed = fileAt(op.target, atTarget);
    for (const std::string& rel : names) {
        _file_status st;
        if (rel == op.target || !fileAt(rel, st)) continue;
        bool secondName = false;
        for (const _file_status& d : downloads)
            secondName = secondName ||
                         (placed && d.fileId == st.fileId && atTarget.fileId == st.fileId);
        if (isDownload(st) || secondName)
            ok = removeAt(root_ / FilePath(fromUtf8(rel)), st) && ok;
    }
    // What else a file this program made at a staging name holds (one of a recorded identity,
    // or one at a name it was about to make a file at): a copy cut short between two of its
    // writes goes; anything else, written to since or cut within a write, and so not told from
    // a file someone wrote, leaves the folder for the recycle folder's kept files.
    for (const std::string& rel : names) {
        _file_status st;
        if (rel == op.target || !fileAt(rel, st) || isUsers(st)) continue;
        auto pending = unrecorded.find(rel);
        bool made = pending != unrecorded.end() && pending->second, cut = false;
        for (const _file_status& m : madeAt[rel]) made = made || m.fileId == st.fileId;
        bool copy = false;
        for (const _file_status& c : copies[rel]) {
            copy = copy || (c.fileId == st.fileId && st.size <= c.size);
            cut = cut || (c.fileId == st.fileId && c.mtime == st.mtime && st.size <= c.size);
        }
        const FilePath path = root_ / FilePath(fromUtf8(rel));
        // Cut within a write: all it holds is the start of what it copied, still as it was read.
        _file_status now;
        if (copy && !cut && !source.empty() && fileAt(source, now) &&
            isAsRecorded(now, sourceRead))
            cut = fileStartsAnother(path, root_ / FilePath(fromUtf8(source)));
        if (cut)
            ok = removeAt(path, st) && ok;
        else if (made)
            ok = keepUnfinished(path, st) && ok;
    }
    return ok;
}

void DiskRepo::leftOver(const FilePath& path, const wchar_t* what, const Error& why) {
    stagingBegins(path);
    log(LogLevel::W, kTag,
        L"a file an earlier process made at " + quotedPath(path) + L" " + what + L": " +
            why.message() + L" (" + std::to_wstring(why.code()) +
            L"); it stays, not synced, until a later start can settle it");
}

bool DiskRepo::keepUnfinished(const FilePath& path, const _file_status& st) {
    Error error;
    int err = ENOENT;
    const int recycle = recycleReady_ ? openRecycleFolder(&err) : -1;
    const FilePath opened(fromUtf8("/proc/self/fd/" + std::to_string(recycle)));
    const int kept = recycle < 0 ? -1 : fileOpenFolderBelow(opened, kUnfinishedFolder, true, &err);
    if (recycle >= 0) fileCloseFolder(recycle);
    if (kept < 0) {
        KD_RAISE_ERRNO(error, kTextMoveFailed, err);
        leftOver(path, L"could not be moved to the recycle folder", error);
        return false;
    }
    // The target's name (as much of it as the staging name kept, within the longest names) and
    // the staging name's letters, so that a person finds what it was; never a name of the
    // staging form, and never one taken.
    const std::wstring staging = path.fileName().wstring();
    const size_t tail = sizeof kCopyTemporaryInfix - 1 + 6;
    std::wstring stem = staging.substr(0, staging.size() - tail);
    while (toUtf8(stem).size() > kUnfinishedStemMost) stem.pop_back();
    const std::string base =
        toUtf8(stem) + ".unfinished-" + toUtf8(staging.substr(staging.size() - 6));
    std::string name = base;
    for (int n = 1; fileExistsAt(kept, name.c_str()); ++n) name = base + "-" + std::to_string(n);
    const FilePath keptPath =
        recyclePath_ / FilePath(fromUtf8(std::string(kUnfinishedFolder) + "/" + name));
    bool moved = fileRenameInto(path, kept, name.c_str(), error);
    if (!moved && error.code() == kErrorFileSystemBase + kWinNotSameDevice) {
        // The recycle folder is on another file system: copied there, then removed here while
        // it is what was copied.
        error.clear();
        const FilePath into(fromUtf8("/proc/self/fd/" + std::to_string(kept) + "/" + name));
        moved = fileCopy(path, into, error) && fileDelete(path, error, false, &st);
        if (!moved) fileDeleteAt(kept, name.c_str());
    }
    fileCloseFolder(kept);
    if (!moved) {
        leftOver(path, L"could not be moved to the recycle folder", error);
        return false;
    }
    ++setAside_;
    log(LogLevel::W, kTag,
        L"a file an earlier process was writing at " + quotedPath(path) +
            L" was written to since or cut short within a write, and cannot be told from a "
            L"file someone wrote: it is kept as " + quotedPath(keptPath));
    return true;
}

bool DiskRepo::settleUsersFile(const FilePath& aside, const _file_status& now,
                               const FilePath& target, const _file_status& checked,
                               const std::vector<_file_status>& downloads, int& removed) {
    _file_status there;
    Error error;
    bool taken = fileStatus(target, &there, error);
    if (taken && there.type == kTypeFile && there.fileId == now.fileId) {
        // Two names of the user's file, a move by a second name cut short: the staging one goes.
        if (!fileDelete(aside, error, false, &now)) return false;
        log(LogLevel::I, kTag, L"put back a file an earlier process had moved aside: " +
                                   quotedPath(target));
        return true;
    }
    // A file changed since its check takes its name back from the download, which the drive
    // has, while the name holds the download as it was written; a download written to since is
    // the user's, and stays.
    const bool changed = now != checked;
    bool download = false;
    for (const _file_status& d : downloads)
        download = download || (taken && isAsRecorded(there, d));
    if (download && changed) {
        if (!fileDelete(target, error, false, &there)) return false;
        ++removed;
        taken = false;
    }
    if (!taken) {
        Error back;
        if (fileRenameNoReplace(aside, target, back)) {
            log(LogLevel::I, kTag, L"put back a file an earlier process had moved aside: " +
                                       quotedPath(target));
            return true;
        }
        if (back.code() != kErrorItemOperation) return false;  // a new file took the name
    }
    // As the check found it, it was being replaced or removed and goes; changed since, it is
    // kept beside the name.
    if (!changed) {
        if (!fileDelete(aside, error, false, &now)) return false;
        ++removed;
        return true;
    }
    return keepAsCopy(aside, target);
}

DiskRepo::~DiskRepo() {
    {
        std::lock_guard<std::recursive_mutex> lock(watchMutex_);
        watcher_.reset();
    }
    stopScans();
    stopExecutors();
    library_.reset();
}

std::wstring DiskRepo::displayName() {
    static const std::wstring name = [] {
        char buffer[HOST_NAME_MAX + 1] = {0};
        DWORD size = sizeof buffer;
        if (!GetComputerNameExA(ComputerNameDnsHostname, buffer, &size) || buffer[0] == 0)
            return builtinString(kTextUnknownDevice);
        return fromAnsi(buffer);
    }();
    return name;
}

void DiskRepo::addPathRules(PathFilter& filter) {
    FilePath journal = usable(libraryPath_) ? journalPath() : FilePath();
    for (const FilePath* p : {&libraryPath_, &journal, &recyclePath_}) {
        if (!usable(*p) || !p->isChildOf(root_)) continue;
        const FilePath rel = FilePath::relative(*p, root_);
        if (usable(rel)) filter.add(filters::ChildOf::create(rel));
    }
}

int64_t DiskRepo::fileIdOf(const FileMeta* meta) {
    auto* disk = dynamic_cast<const DiskMeta*>(meta);
    return disk ? static_cast<int64_t>(disk->fileIndex()) : 0;
}

bool DiskRepo::checkRelativePath(const FilePath& path, Error& error) {
    const std::wstring& p = path.wstring();
    bool ok = !p.empty() && p[0] != FilePath::kSeparator && p.find(L'\0') == std::wstring::npos;
    size_t start = 0;
    while (ok && start <= p.size()) {
        size_t end = p.find(FilePath::kSeparator, start);
        if (end == std::wstring::npos) end = p.size();
        const std::wstring part = p.substr(start, end - start);
        if (part.empty() || part == L"." || part == L"..") ok = false;
        start = end + 1;
    }
    if (!ok) KD_RAISE(error, kErrorInvalidPath, L"无效路径 " + quotedPath(path));
    return ok;
}

bool DiskRepo::checkInfo(const FilePath& path, const _file_status* status, const FileInfoPtr& info,
                         Error& error) {
    const DiskMeta* meta = info ? dynamic_cast<const DiskMeta*>(info->meta()) : nullptr;
    if (info && info->meta()) {
        _file_status current;
        if (!status) {
            if (!fileStatus(path, &current, error)) return false;
            status = &current;
        }
        // A file's time tells its change; a folder's permission bits tell theirs, when known.
        const bool same = meta && info->type() == status->type && info->size() == status->size &&
                          static_cast<int64_t>(meta->fileIndex()) == status->fileId &&
                          (status->type != kTypeFile ||
                           static_cast<int64_t>(meta->lastWriteTime()) == status->mtime) &&
                          (status->type != kTypeFolder || meta->mode() < 0 || status->mode < 0 ||
                           meta->mode() == status->mode);
        if (!same) {
            std::wostringstream text;
            text << builtinString(kTextChangedMeanwhile) << path;
            KD_RAISE_EXPECTED(error, kErrorItemOperation, text.str());
            return false;
        }
        return true;
    }
    if (!fileExists(path)) return true;
    KD_RAISE_EXPECTED(error, kErrorItemOperation,
                      builtinString(kTextAlreadyExists) + quotedPath(path));
    return false;
}

FileInfoPtr DiskRepo::makeInfo(const FilePath& path, const _file_status* status,
                               const FileDigestPtr& digester, Error& error) {
    _file_status st;
    if (status) {
        st = *status;
    } else if (!fileStatus(path, &st, error)) {
        return nullptr;
    }
    FileInfoFields fields;
    fields.path = FilePath::relative(path, root_);
    fields.type = st.type;
    if (st.type == kTypeFolder) {
        fields.size = 0;
    } else {
        fields.size = st.size;
        fields.digest = digester->digest(error);
        if (error.code() != 0) return nullptr;
    }
    DiskMeta meta(static_cast<uint64_t>(st.fileId), static_cast<uint64_t>(st.mtime),
                  st.type == kTypeFolder ? st.mode : -1);
    fields.meta = &meta;
    return MutableFileInfo::create(fields);
}

FileView* DiskRepo::scanView(std::shared_ptr<const void>& owner) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    owner = lastViewOwner_;
    return lastView_;
}

// Called once the children a folder's listing shows have been checked and removed: a folder
// goes only when nothing is left in it, so entries the listing never shows (links, sockets,
// names that are not UTF-8) and entries made meanwhile are never deleted.
bool DiskRepo::dispose(const FilePath& path, Error& error) {
    if (recycleReady_ && library_) return recycle(path, nullptr, error, false);
    return fileDelete(path, error, false);
}

AccessFuture DiskRepo::pull(const FileInfoPtr& info) {
    _repo_access_result r;
    r.info = info;
    if (!info || !checkRelativePath(info->path(), r.error)) return done(r);
    const FilePath abs = root_ / info->path();
    if (checkInfo(abs, nullptr, info, r.error)) r.body = DiskFileBody::create(abs, false, -1);
    return done(r);
}

namespace {

// One queued push. The worker writes into a promise of its own; the caller's promise gets the
// result once the worker has returned, so that the caller's callbacks (which take the sync
// run's lock) never run inside the write, whatever a subclass's worker holds around it.
class PushTask : public TaskBase {
public:
    PushTask(Repository* repo, const AccessPromise& promise, const FilePath& path,
             const FileInfoPtr& expected, const FileBodyPtr& body, int32_t option)
        : repo_(repo),
          promise_(promise),
          path_(path),
          expected_(expected),
          body_(body),
          option_(option) {}

    void run() override {
        if (promise_.isCompleted()) return;
        AccessPromise write = AccessPromise::makeAsync();
        const AccessPromise caller = promise_;
        write.future().onStatus([caller](const _repo_access_status& s) { caller.setStatus(s); });
        promise_.onCancel([write]() { write.cancel(); });
        repo_->push(write, path_, expected_, body_, option_);
        if (write.isCompleted() && !write.isCancelled())
            promise_.setResult(write.future().result());
    }
    void onCancel() override {
        if (!promise_.isCompleted()) promise_.cancel();
    }

private:
    Repository* repo_;
    AccessPromise promise_;
    FilePath path_;
    FileInfoPtr expected_;
    FileBodyPtr body_;
    int32_t option_;
};

}  // namespace

// Every push runs on the push executor, small ones too, so that the sync run's writes overlap.
AccessFuture DiskRepo::push(const FilePath& path, const FileInfoPtr& expected,
                            const FileBodyPtr& body, int32_t option) {
    _repo_access_result r;
    if (!checkRelativePath(path, r.error)) return done(r);
    AccessPromise promise = AccessPromise::makeAsync();
    auto task = std::make_shared<PushTask>(this, promise, path, expected, body, option);
    groupExecutor().getExecutor(buildAction(kOpPush, expected), true)->submit(task);
    return promise.future();
}

void DiskRepo::push(AccessPromise& promise, const FilePath& path, const FileInfoPtr& expected,
                    const FileBodyPtr& body, int32_t) {
    _repo_access_result r;
    const FilePath abs = root_ / path;
    if (!checkInfo(abs, nullptr, expected, r.error)) {
        promise.setResult(r);
        return;
    }
    if (!body) {
        KD_RAISE(r.error, kErrorItemOperation, builtinString(kTextSourceMissing) + quotedPath(abs));
        promise.setResult(r);
        return;
    }
    // The check above found the expected item there, or nothing where nothing was expected.
    // The body's modification time goes with it, for a new file and for a replaced one alike.
    body->setStampModifyTime(1);
    if (!expected || expected->type() != kTypeFolder) {
        // A body that is quick to save is saved at once: no progress reports, no log line.
        if (saveBody(body, abs, expected, true, nullptr, r.info, r.error)) {
            if (library_ && r.info->type() == kTypeFile) library_->add(abs, r.info->digest());
            promise.setResult(r);
            return;
        }
        if (r.error.code() != 0) {
            promise.setResult(r);
            return;
        }
    }
    if (expected && expected->type() == kTypeFolder) {
        // The folder goes with everything in it, so everything in it must be known to the sync.
        std::shared_ptr<const void> owner;
        FileView* view = scanView(owner);
        FileViewFake none;
        if (!eraseInternal(abs, nullptr, expected, view ? view : &none, r.error)) {
            promise.setResult(r);
            return;
        }
    }
    promise.onCancel([body]() { body->cancel(); });
    _repo_access_status templ;
    templ.path = path;
    templ.kind = 2;
    std::shared_ptr<future::Impl<_repo_access_result, _repo_access_status>> impl = promise.impl();
    body->setProgressListener(std::make_shared<delegate::Holder<ProgressFunction>>(
        [impl, templ](int64_t doneBytes, int64_t total) {
            _repo_access_status s = templ;
            s.done = doneBytes;
            s.total = total;
            impl->setStatus(s);
        }));
    if (saveBody(body, abs, expected, false, &promise, r.info, r.error)) {
        log(LogLevel::I, kTag,
            L"DiskLibrary + " + quotedPath(abs) + L", DIGEST: " + r.info->digest());
        if (library_ && r.info->type() == kTypeFile) library_->add(abs, r.info->digest());
    }
    promise.setResult(r);
}

AccessFuture DiskRepo::makeDir(const FilePath& path, bool withParents) {
    _repo_access_result r;
    if (!checkRelativePath(path, r.error)) return done(r);
    const FilePath abs = root_ / path;
    _file_status folder;
    folder.type = kTypeFolder;
    noteOwnChange(abs, folder);
    fileCreateDir(abs, r.error, withParents);
    r.info = makeInfo(abs, nullptr, Sha1Digest::create(abs), r.error);
    if (r.error.code() != 0) forgetOwnChange(abs, folder);
    return done(r);
}

AccessFuture DiskRepo::makeDir(const FilePath& path, bool withParents, const FileInfoPtr& source) {
    const int32_t mode = source && source->meta() ? source->meta()->mode() : -1;
    if (mode < 0) return makeDir(path, withParents);
    _repo_access_result r;
    if (!checkRelativePath(path, r.error)) return done(r);
    const FilePath abs = root_ / path;
    _file_status folder;
    folder.type = kTypeFolder;
    noteOwnChange(abs, folder);
    // The mode is given to the folder once it is made, a change of its attributes that the
    // watch sees as well. Where its status cannot be read, the watch reports that change.
    _file_status modeSet;
    bool modeNoted = false;
    if (fileCreateDir(abs, r.error, withParents, nullptr, kFolderOwnerMode)) {
        Error unread;
        if (fileStatus(abs, &modeSet, unread) && modeSet.type == kTypeFolder) {
            modeSet.mode = (mode | kFolderOwnerMode) & kFolderModeBits;
            noteOwnChange(abs, modeSet);
            modeNoted = true;
        }
        writeFolderMode(abs, mode | kFolderOwnerMode, r.error);
    }
    if (r.error.code() == 0) r.info = makeInfo(abs, nullptr, Sha1Digest::create(abs), r.error);
    if (r.error.code() != 0) {
        forgetOwnChange(abs, folder);
        if (modeNoted) forgetOwnChange(abs, modeSet);
    }
    return done(r);
}

AccessFuture DiskRepo::remove(const FileInfoPtr& info) {
    _repo_access_result r;
    r.info = info;
    if (!info || !checkRelativePath(info->path(), r.error)) return done(r);
    const FilePath abs = root_ / info->path();
    // A folder is removed only when everything in it is known to the sync and unchanged.
    std::shared_ptr<const void> owner;
    FileView* view = scanView(owner);
    FileViewFake none;
    eraseInternal(abs, nullptr, info, view ? view : &none, r.error);
    return done(r);
}

AccessFuture DiskRepo::rename(const FileInfoPtr& info, const FilePath& newPath, int32_t) {
    _repo_access_result r;
    if (!info || !checkRelativePath(info->path(), r.error) || !checkRelativePath(newPath, r.error))
        return done(r);
    const FilePath from = root_ / info->path();
    const FilePath to = root_ / newPath;
    if (!checkInfo(from, nullptr, info, r.error)) return done(r);
    checkedForTest(from, true);
    noteOwnChange(from, goneStatus());
    noteOwnChange(to, statusOf(info));
    if (!fileRenameNoReplace(from, to, r.error)) {
        forgetOwnChange(from, goneStatus());
        forgetOwnChange(to, statusOf(info));
        return done(r);
    }
    // The moved item is what the check found, under its new name: a write that lands after
    // the check is not described here, so the next scan finds it a change to sync.
    FileInfoFields moved(info);
    moved.path = FilePath::relative(to, root_);
    r.info = MutableFileInfo::create(moved);
    if (library_ && info->type() == kTypeFile) {
        library_->remove(from);
        library_->add(to, info->digest());
    }
    return done(r);
}

void DiskRepo::erase(AccessPromise& promise, const FileInfoPtr& info, FileView* view) {
    _repo_access_result r;
    r.info = info;
    if (info && checkRelativePath(info->path(), r.error)) {
        FileViewFake none;
        eraseInternal(root_ / info->path(), nullptr, info, view ? view : &none, r.error);
    }
    promise.setResult(r);
}

bool DiskRepo::eraseInternal(const FilePath& path, const _file_status* status,
                             const FileInfoPtr& info, FileView* view, Error& error) {
    if (!checkInfo(path, status, info, error)) return false;
    if (info && info->type() == kTypeFolder) {
        FileCursor cursor(path);
        while (cursor.moveNext()) {
            const FilePath rel = FilePath::relative(cursor.current, root_);
            FileInfoPtr childInfo = view->find(rel);
            if (!childInfo) {
                // A FUSE file system keeps a removed file that a program holds open under such
                // a name: the folder cannot go until the program lets go, which is what the
                // person can act on, not a change to the folder.
                const FilePath name = cursor.current.fileName();
                const bool heldOpen = cursor.status.type == kTypeFile &&
                                      isFuseHiddenName(name.c_str(), name.length());
                std::wostringstream text;
                if (heldOpen)
                    text << builtinString(kTextHeldOpenInFolder) << path;
                else
                    text << builtinString(kTextChangedMeanwhile) << cursor.current;
                KD_RAISE_EXPECTED(error, kErrorItemOperation, text.str());
                return false;
            }
            if (!eraseInternal(cursor.current, &cursor.status, childInfo, view, error))
                return false;
        }
        if (cursor.error.code() != 0) {
            error = cursor.error;
            return false;
        }
    }
    checkedForTest(path, false);
    if (info && info->type() == kTypeFile) return disposeChecked(path, info, error);
    noteOwnChange(path, goneStatus());
    dispose(path, error);
    if (error.code() != 0) forgetOwnChange(path, goneStatus());
    if (error.code() == 0 && library_) library_->remove(path);
    return error.code() == 0;
}

// A file goes away only as the check found it. It is moved aside under a staging name first
// and checked again there: a write that landed after the check is in the moved file, which
// then goes back to its name, a change that the next run syncs, instead of away.
bool DiskRepo::disposeChecked(const FilePath& path, const FileInfoPtr& info, Error& error) {
    const std::wstring digest = library_ ? library_->digestOf(path) : std::wstring();
    const FilePath aside(fromUtf8(fileStagingName(path)));
    JournalOp op(journal_, root_, path);
    op.record(kRecordRemoval, aside, statusOf(info));
    noteOwnChange(path, goneStatus());
    if (!fileRenameNoReplace(path, aside, error)) {
        forgetOwnChange(path, goneStatus());
        return false;
    }
    if (movedAsideHook_) movedAsideHook_(path, aside);
    Error changed;
    const bool same = checkInfo(aside, nullptr, info, changed);
    if (same) {
        if (recycleReady_ && library_ && !digest.empty())
            recycleFile(aside, digest, error);
        else
            fileDelete(aside, error, false);
        if (error.code() == 0) {
            if (library_) library_->remove(path);
            return true;
        }
    }
    forgetOwnChange(path, goneStatus());
    Error back;
    if (!fileRenameNoReplace(aside, path, back) && !keepAsCopy(aside, path)) op.keep();
    if (!same) {
        std::wostringstream text;
        text << builtinString(kTextChangedMeanwhile) << path;
        KD_RAISE_EXPECTED(error, kErrorItemOperation, text.str());
    }
    return false;
}

bool DiskRepo::recycle(const FilePath& path, const _file_status* status, Error& error,
                       bool recursive) {
    _file_status st;
    if (status) {
        st = *status;
    } else if (!fileStatus(path, &st, error)) {
        return false;
    }
    if (st.type == kTypeFolder) {
        if (recursive) {
            FileCursor cursor(path);
            while (cursor.moveNext()) recycle(cursor.current, &cursor.status, error, true);
            if (cursor.error.code() != 0) error = cursor.error;
        }
        return fileDelete(path, error, false);
    }
    const std::wstring digest = library_ ? library_->digestOf(path) : std::wstring();
    if (digest.empty()) {
        log(LogLevel::I, kTag, L"recycle: " + quotedPath(path) + L" [DIGEST]");
        return fileDelete(path, error, recursive);
    }
    return recycleFile(path, digest, error);
}

bool DiskRepo::recycleFile(const FilePath& path, const std::wstring& digest, Error& error) {
    log(LogLevel::I, kTag, L"recycle: " + quotedPath(path) + L" [DIGEST]" + digest);
    const FilePath target = recyclePath_ / FilePath(digest);
    // Into the folder as opened without links: a link swapped in for it sends nothing away.
    int err = 0;
    const int folder = openRecycleFolder(&err);
    if (folder < 0) {
        log(LogLevel::W, kTag, L"Recycle folder refused (" + std::to_wstring(err) + L"), deleting: " +
                                   quotedPath(path));
        return fileDelete(path, error, false);
    }
    const std::string name = FilePath(digest).native();
    bool moved = false;
    if (fileExistsAt(folder, name.c_str())) {
        moved = fileDelete(path, error, false);
    } else {
        moved = fileRenameInto(path, folder, name.c_str(), error);
        if (moved && library_) library_->add(target, digest);
    }
    fileCloseFolder(folder);
    return moved;
}

int DiskRepo::openRecycleFolder(int* err) const {
    if (!usable(recyclePath_)) {
        *err = ENOENT;
        return -1;
    }
    if (recyclePath_.isChildOf(root_))
        return fileOpenFolderBelow(root_, recyclePath_.relativeTo(root_).native(), false, err);
    return fileOpenFolderNoLink(recyclePath_, err);
}

void DiskRepo::onSyncComplete() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        lastView_ = nullptr;
        lastViewOwner_.reset();
    }
    // What the run taught the library is on disk before the run counts as finished.
    if (library_) library_->flush();
    if (!recycleReady_) return;
    // Emptied through its descriptor, never by path text: a link swapped in for the folder (or a
    // folder above it) at run time would otherwise have the run delete whatever it points at.
    int err = 0;
    const int folder = openRecycleFolder(&err);
    if (folder < 0) {
        log(LogLevel::W, kTag, L"Recycle folder refused, not cleaned (" + std::to_wstring(err) + L")");
        return;
    }
    fileEmptyFolderAt(folder, kUnfinishedFolder);
    fileCloseFolder(folder);
    log(LogLevel::I, kTag, L"Recycle had been cleaned after sync.");
    // What is kept there, counted again: someone may have taken files away since.
    if (keptListener_) keptListener_(keptFiles());
}

FileBodyPtr DiskRepo::borrow(const FileInfoPtr& info) {
    if (!library_ || !info) return nullptr;
    const FilePath candidate = library_->findByDigest(info->digest());
    if (!usable(candidate)) return nullptr;
    _file_status st;
    Error error;
    if (!fileStatus(candidate, &st, error) || st.type != info->type() || st.size != info->size())
        return nullptr;
    // The library may be stale: only a file whose content still has the digest is lent.
    Error digestError;
    const std::wstring actual = Sha1Digest::create(candidate)->digest(digestError);
    if (digestError.code() != 0 || actual.empty() || actual != info->digest().lowerStr())
        return nullptr;
    log(LogLevel::I, kTag, L"BORROW " + quotedPath(info->path()) + L"FROM" + quotedPath(candidate));
    const bool movable = recycleReady_ && candidate.isChildOf(recyclePath_);
    return DiskFileBody::create(candidate, movable, -1);
}

void DiskRepo::doScan(DiffPromise& promise, const std::vector<RecursiveFilePath>& paths,
                      FileView* view, const PathFilter* filter) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        lastView_ = view;
        lastViewOwner_ = view ? view->keepAlive() : nullptr;
    }
    auto result = std::make_shared<_diff_result>();
    {
        holdScanForTest(promise, paths);
        DiskDiffHelper helper(root_, promise, &paths, view, filter, library_.get());
        helper.scan(result->diffs, result->filtered, result->failures, result->error);
        result->itemFailures = helper.takeItemFailures();
        // A change made while the folder was listed reaches the run before what the listing
        // found does: the run then knows which of its findings may be half of a change.
        catchUpWatch();
        promise.setResult(*result);
    }
}

bool DiskRepo::isWatching() {
    std::lock_guard<std::recursive_mutex> lock(watchMutex_);
    return watcher_ != nullptr;
}

void DiskRepo::catchUpWatch() {
    std::shared_ptr<FileWatch> watcher;
    {
        std::lock_guard<std::recursive_mutex> lock(watchMutex_);
        watcher = watcher_;
    }
    if (watcher) watcher->catchUp();
}

void DiskRepo::onWatchOpened(const ListenerHandle&, bool first) {
    std::lock_guard<std::recursive_mutex> lock(watchMutex_);
    if (!first || watcher_) return;
    Error scratch;
    // Own changes are noted from now on, before the watch can see any of them.
    watching_.store(true);
    watcher_.reset(FileWatch::create(
        root_, FileWatchDelegate([this](const std::vector<FileEvent>& events, bool overflow) {
            onFileEvents(events, overflow);
        }),
        scratch, ownWorkFolders()));
    if (!watcher_) watching_.store(false);
}

// The folder of the digest library and the recycle folder, where they lie inside the sync
// folder: the program's own work (the library, the recycled files and, beside them, the
// engine's databases and the downloads on their way), which the sync never takes part in, so
// their writes are not watched.
std::vector<FilePath> DiskRepo::ownWorkFolders() const {
    std::vector<FilePath> own;
    for (const FilePath& folder : {usable(libraryPath_) ? libraryPath_.parentString() : FilePath(),
                                   recyclePath_}) {
        if (usable(folder) && folder.isChildOf(root_) && !(folder == root_)) own.push_back(folder);
    }
    return own;
}

void DiskRepo::onWatchClosed(const ListenerHandle&, bool last) {
    std::shared_ptr<FileWatch> old;
    {
        std::lock_guard<std::recursive_mutex> lock(watchMutex_);
        if (!last) return;
        old.swap(watcher_);
        watching_.store(false);
    }
    std::lock_guard<std::mutex> lock(ownMutex_);
    ownChanges_.clear();
    ownCount_ = 0;
}

void DiskRepo::noteOwnChange(const FilePath& path, const _file_status& status, bool out) {
    if (!watching_.load()) return;
    std::lock_guard<std::mutex> lock(ownMutex_);
    ownChanges_[path.native()].push_back(OwnChange{status, std::chrono::steady_clock::now(), out});
    if (++ownCount_ >= pruneAt_) pruneOwnChanges();
}

void DiskRepo::forgetOwnChange(const FilePath& path, const _file_status& status, bool out) {
    if (!watching_.load()) return;
    std::lock_guard<std::mutex> lock(ownMutex_);
    auto it = ownChanges_.find(path.native());
    if (it == ownChanges_.end()) return;
    std::vector<OwnChange>& notes = it->second;
    for (auto n = notes.rbegin(); n != notes.rend(); ++n) {
        if (n->status != status || n->out != out) continue;
        notes.erase(std::next(n).base());
        --ownCount_;
        break;
    }
    if (notes.empty()) ownChanges_.erase(it);
}

// Under ownMutex_. A note goes with the event of its change; notes whose event never came (a
// change the watch could not see) go by age.
void DiskRepo::pruneOwnChanges() {
    const auto oldest = std::chrono::steady_clock::now() - kOwnChangeLife;
    ownCount_ = 0;
    for (auto it = ownChanges_.begin(); it != ownChanges_.end();) {
        std::vector<OwnChange>& notes = it->second;
        notes.erase(std::remove_if(notes.begin(), notes.end(),
                                   [&](const OwnChange& n) { return n.when < oldest; }),
                    notes.end());
        ownCount_ += notes.size();
        if (notes.empty())
            it = ownChanges_.erase(it);
        else
            ++it;
    }
    pruneAt_ = std::max(kOwnChangePruneMin, ownCount_ * 2);
}

// Several own changes of one path may be pending (a file written, then moved away), and an
// event may be read only after the changes that follow its own are made, by any number of them
// on a busy machine: the creation of a file read once a later step of the repository's removed
// it again, or a removal read once a later step put a file there again. An event is the
// repository's when a pending note is of its kind and the item is now in a state that note or
// a later one left it in; it takes the oldest such note, its events coming in the order of the
// changes.
bool DiskRepo::isOwnChange(int32_t type, const FilePath& path) {
    const std::string native = path.native();
    std::lock_guard<std::mutex> lock(ownMutex_);
    auto it = ownChanges_.find(native);
    if (it == ownChanges_.end()) return false;
    _file_status now;
    Error ignored;
    const bool present = fileStatus(path, &now, ignored);
    const bool removal = type == 'D' || type == 'R';
    const bool creation = type == 'N' || type == 'R';
    std::vector<OwnChange>& notes = it->second;
    // The mode given to a folder just made: its change of attributes. Where the folder was made
    // before its parent was watched, that event never comes, and the note is taken by the
    // folder's next change of attributes: its own where that leaves the folder's identity and
    // mode as they were given (a touch, which changes nothing the sync keeps of a folder).
    auto modeSet = [](const OwnChange& n) {
        return n.status.type == kTypeFolder && n.status.mode >= 0;
    };
    // Whether the item is now as the note left it.
    auto left = [&](const OwnChange& n) {
        const _file_status& noted = n.status;
        if (noted.type == kTypeOther) return !present;
        if (modeSet(n))
            return present && now.type == kTypeFolder && now.fileId == noted.fileId &&
                   now.mode == noted.mode;
        if (n.out) return present ? now == noted : removal;  // or between its two moves
        if (noted.type == kTypeFolder)
            return present && now.type == kTypeFolder &&
                   (noted.fileId == 0 || noted.fileId == now.fileId);
        return present && now == noted;
    };
    // Whether an event of `type` is one the note's change makes: a write or a touch ('U') is the
    // user's, but where the repository set a folder's mode.
    auto makes = [&](const OwnChange& n) {
        if (modeSet(n)) return type == 'U';
        if (type == 'U') return false;
        if (n.status.type == kTypeOther) return removal;
        return n.out || creation;  // a replace's move out, then the written file's move in
    };
    auto take = [&](std::vector<OwnChange>::iterator note) {
        notes.erase(note);
        --ownCount_;
        if (notes.empty()) ownChanges_.erase(it);
    };
    // The latest note whose state the item is in; then the oldest note of the event's kind up
    // to it.
    size_t last = notes.size();
    for (size_t n = notes.size(); n > 0 && last == notes.size(); --n)
        if (left(notes[n - 1])) last = n - 1;
    if (last != notes.size()) {
        const auto end = notes.begin() + last + 1;
        auto mine = notes.begin();
        while (mine != end && !makes(*mine)) ++mine;
        if (mine != end) {
            take(mine);
            return true;
        }
    }
    // A change of attributes that finds the folder in no state a note of a mode left it in is
    // the user's, and the oldest such note goes with it all the same: the event is the note's
    // own, read once the user changed the folder further, or the user's first change after one
    // whose event never came. Either way the note stands for no later event, so a user's change
    // back to the mode the sync gave is the user's too.
    if (type != 'U') return false;
    const auto mode = std::find_if(notes.begin(), notes.end(), modeSet);
    if (mode != notes.end()) take(mode);
    return false;
}

void DiskRepo::onFileEvents(const std::vector<FileEvent>& events, bool overflow) {
    std::vector<RecursiveFilePath> paths;
    if (overflow) {
        std::lock_guard<std::mutex> lock(ownMutex_);
        ownChanges_.clear();
        ownCount_ = 0;
    } else {
        for (const auto& e : events) {
            // This process's staging files take no part in a sync (one already moved into place
            // is gone when its notice comes); the repository's own changes are known.
            const std::wstring& full = e.path.wstring();
            const size_t nameStart = full.rfind(FilePath::kSeparator) + 1;
            if (isCopyTemporaryName(full.c_str() + nameStart, full.size() - nameStart) &&
                (isStagingOfThisProcess(e.path) || !fileExists(e.path)))
                continue;
            if (isOwnChange(e.type, e.path)) continue;
            const FilePath rel = FilePath::relative(e.path, root_);
            if (rel == FilePath::UNKNOWN) continue;
            paths.emplace_back(rel, -1);
        }
        if (paths.empty()) return;
    }
    notifyChanged(paths, overflow);
}

}  // namespace kalder
