#include "kalderCore/public/common/FileWatch.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/Looper.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder {
FileWatch::~FileWatch() = default;

FileWatch* FileWatch::create(const FilePath& root, const FileWatchDelegate& delegate,
                             Error& error, const std::vector<FilePath>& unwatched) {
    NtFileWatch* watch = new NtFileWatch(root, delegate, unwatched);
    Error e = watch->lastError();
    if (e.code() != 0) {
        error = e;
        delete watch;
        return nullptr;
    }
    return watch;
}
}  // namespace kalder

using kalder::Error;
using kalder::FileEvent;
using kalder::FilePath;

namespace {

const uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                            IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                            IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// How long an unpaired move-out waits for its move-in before it counts as a removal.
const int kMovePairWaitMs = 50;
const int64_t kMaxBatchHoldMs = 250;
// The batch index of a move-out that was handed over before its move-in was read.
const size_t kHandedOver = static_cast<size_t>(-1);

}  // namespace

struct NtFileWatch::State {
    State(const FilePath& r, const kalder::FileWatchDelegate& d)
        : root(r), rootNative(r.native()), delegate(d) {}
    ~State() {
        if (inotifyFd >= 0) ::close(inotifyFd);
        if (stopFd >= 0) ::close(stopFd);
    }

    const FilePath root;
    const std::string rootNative;
    kalder::FileWatchDelegate delegate;
    std::atomic<bool> running{false};
    std::unique_ptr<std::thread> thread;
    std::recursive_mutex mutex;
    // Held while events are read, decoded and handed over, by the watch's thread or by a
    // caller of catchUp: everything below is only touched under it once the thread runs.
    std::mutex pumpMutex;
    std::condition_variable_any started;
    bool threadUp = false;
    int inotifyFd = -1;
    int stopFd = -1;

    mutable std::mutex errorMutex;
    Error error;

    // Watched folders, by watch descriptor, as paths relative to the root ("" is the root).
    std::map<int, std::string> folders;
    // Folders never watched, relative to the root: the program's own work, whose every write
    // would otherwise come back as events that no one wants.
    std::vector<std::string> unwatched;
    int rootWd = -1;

    // One batch being decoded.
    struct PendingMove {
        uint32_t cookie;
        size_t index;  // of its event in the batch
        std::string rel;
        bool dir;
    };
    std::vector<FileEvent> batch;
    std::vector<PendingMove> moves;
    bool overflow = false;
    int64_t batchTime = 0;

    void setError(int code, const std::wstring& message, const char* func, int line) {
        std::lock_guard<std::mutex> lock(errorMutex);
        error.set(code, message);
        error.setLocation(__FILE__, func, line);
    }

    std::string native(const std::string& rel) const {
        return rel.empty() ? rootNative : rootNative + "/" + rel;
    }
    FilePath pathOf(const std::string& rel) const {
        return rel.empty() ? root : root / FilePath(kalder::fromUtf8(rel));
    }
    static std::string join(const std::string& dir, const char* name) {
        return dir.empty() ? std::string(name) : dir + "/" + name;
    }

    // Adds watches for a folder and everything below it. With `report`, entries found below
    // it are reported as new (they may have appeared before the watch was in place).
    void addTree(const std::string& rel, bool report) {
        if (isUnwatched(rel)) return;
        int wd = ::inotify_add_watch(inotifyFd, native(rel).c_str(), kWatchMask);
        if (wd < 0) {
            if (errno != ENOENT && errno != ENOTDIR) overflow = true;  // changes may be missed
            return;
        }
        folders[wd] = rel;
        DIR* dir = ::opendir(native(rel).c_str());
        if (!dir) return;
        std::vector<std::pair<std::string, bool>> entries;
        while (struct dirent* ent = ::readdir(dir)) {
            if (!std::strcmp(ent->d_name, ".") || !std::strcmp(ent->d_name, "..")) continue;
            // The listing's own type tells folders apart; a status is read only where the file
            // system leaves it open. Watching an existing tree needs its folders only.
            bool folder = ent->d_type == DT_DIR;
            if (ent->d_type == DT_UNKNOWN) {
                struct stat st;
                if (::lstat(native(join(rel, ent->d_name)).c_str(), &st) != 0) continue;
                folder = S_ISDIR(st.st_mode);
            }
            if (!folder && !report) continue;
            entries.emplace_back(join(rel, ent->d_name), folder);
        }
        ::closedir(dir);
        for (const auto& e : entries) {
            if (report) add('N', e.first);
            if (e.second) addTree(e.first, report);
        }
    }

    bool isUnwatched(const std::string& rel) const {
        for (const std::string& u : unwatched)
            if (u == rel) return true;
        return false;
    }

    // A folder moved from `from` to `to` inside the tree: an unwatched folder that went with it
    // stands elsewhere now and is an ordinary folder there, so it is watched from now on and
    // what it holds is reported.
    void watchMovedOut(const std::string& from, const std::string& to) {
        for (size_t i = 0; i < unwatched.size(); ++i) {
            const std::string& u = unwatched[i];
            const bool below = u.size() > from.size() && u.compare(0, from.size(), from) == 0 &&
                               u[from.size()] == '/';
            if (u != from && !below) continue;
            const std::string now = to + u.substr(from.size());
            if (!isUnwatched(now)) addTree(now, true);
        }
    }

    void renameFolders(const std::string& from, const std::string& to) {
        for (auto& kv : folders) {
            std::string& r = kv.second;
            if (r == from)
                r = to;
            else if (r.size() > from.size() && r.compare(0, from.size(), from) == 0 &&
                     r[from.size()] == '/')
                r = to + r.substr(from.size());
        }
    }

    void removeFolders(const std::string& rel) {
        for (auto it = folders.begin(); it != folders.end();) {
            const std::string& r = it->second;
            if (r == rel || (r.size() > rel.size() && r.compare(0, rel.size(), rel) == 0 &&
                             r[rel.size()] == '/')) {
                ::inotify_rm_watch(inotifyFd, it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    void add(int32_t type, const std::string& rel) {
        FilePath p = pathOf(rel);
        if (!batch.empty() && batch.back().type == type &&
            batch.back().path.wstring() == p.wstring())
            return;  // a write and its close, for instance
        FileEvent ev;
        ev.type = type;
        ev.path = std::move(p);
        ev.time = batchTime;
        batch.push_back(std::move(ev));
    }

    // Returns false when the root itself went away.
    bool decode(const inotify_event* ev) {
        if (ev->mask & IN_Q_OVERFLOW) {
            overflow = true;
            return true;
        }
        if (ev->wd == rootWd && (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)))
            return false;
        auto it = folders.find(ev->wd);
        if (it == folders.end()) return true;
        if (ev->mask & IN_IGNORED) {
            folders.erase(it);
            return true;
        }
        if (ev->len == 0 || ev->name[0] == '\0') return true;  // the folder itself
        const bool dir = (ev->mask & IN_ISDIR) != 0;
        // A FUSE file system's name for a file removed while held open comes and goes with the
        // program that holds it: no change of the user's.
        if (!dir && ev->name[0] == '.') {
            const std::wstring name = kalder::fromUtf8(ev->name);
            if (kalder::isFuseHiddenName(name.c_str(), name.size())) return true;
        }
        const std::string rel = join(it->second, ev->name);
        if (ev->mask & IN_MOVED_FROM) {
            add('D', rel);
            moves.push_back({ev->cookie, batch.size() - 1, rel, dir});
        } else if (ev->mask & IN_MOVED_TO) {
            for (auto m = moves.begin(); m != moves.end(); ++m) {
                if (m->cookie != ev->cookie) continue;
                if (m->index != kHandedOver) batch[m->index].type = 'R';
                batch.push_back(FileEvent{'R', pathOf(rel), batchTime});
                if (m->dir) {
                    renameFolders(m->rel, rel);
                    watchMovedOut(m->rel, rel);
                }
                moves.erase(m);
                return true;
            }
            add('N', rel);
            if (dir) addTree(rel, false);
        } else if (ev->mask & IN_CREATE) {
            add('N', rel);
            if (dir) addTree(rel, true);
        } else if (ev->mask & IN_DELETE) {
            add('D', rel);
        } else if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
            add('U', rel);
        }
        return true;
    }

    // Reads what is queued now; false when the root went away or reading failed.
    bool readAvailable(bool& gotData) {
        alignas(inotify_event) char buf[65536];
        for (;;) {
            ssize_t n = ::read(inotifyFd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return true;
                int e = errno;
                int code = kalder::win32FromErrno(e);
                setError(code, kalder::systemErrorText(code), __PRETTY_FUNCTION__, __LINE__);
                return true;
            }
            if (n == 0) return true;
            gotData = true;
            for (char* p = buf; p < buf + n;) {
                const inotify_event* ev = reinterpret_cast<const inotify_event*>(p);
                if (!decode(ev)) return false;
                p += sizeof(inotify_event) + ev->len;
            }
        }
    }

    void deliver() {
        for (const auto& m : moves)
            if (m.dir) removeFolders(m.rel);  // moved out of the tree
        moves.clear();
        std::vector<FileEvent> events;
        events.swap(batch);
        notifyEvents(events);
        if (overflow) {
            overflow = false;
            setError(-1, L"file events buffer is overflowed.", __PRETTY_FUNCTION__, __LINE__);
            // Folders that appeared while records were lost get their watches now.
            std::vector<std::string> known;
            for (const auto& kv : folders) known.push_back(kv.second);
            for (const auto& rel : known) rescan(rel);
            notifyOverflow();
        }
    }

    // One decoded batch to the delegate; an empty batch calls nothing.
    void notifyEvents(const std::vector<FileEvent>& events) {
        if (!events.empty()) delegate(events, false);
    }
    // Records were lost: the delegate gets an empty list and the flag.
    void notifyOverflow() { delegate(std::vector<FileEvent>(), true); }

    void rescan(const std::string& rel) {
        DIR* dir = ::opendir(native(rel).c_str());
        if (!dir) return;
        std::vector<std::string> subdirs;
        while (struct dirent* ent = ::readdir(dir)) {
            if (!std::strcmp(ent->d_name, ".") || !std::strcmp(ent->d_name, "..")) continue;
            std::string child = join(rel, ent->d_name);
            struct stat st;
            if (::lstat(native(child).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                subdirs.push_back(child);
        }
        ::closedir(dir);
        for (const auto& c : subdirs) {
            bool known = false;
            for (const auto& kv : folders)
                if (kv.second == c) {
                    known = true;
                    break;
                }
            if (!known) addTree(c, false);
        }
    }

    // The root went away (or could no longer be read): the watch ends.
    void rootGone() {
        running.store(false);
        int code = kalder::kWinFileNotFound;
        setError(code, kalder::systemErrorText(code), __PRETTY_FUNCTION__, __LINE__);
        KD_LOGE(L"kd.NtFileWatch", L"unable to read directory changes: " << root << L", error: "
                                                                         << lastError().toString());
    }

    void run() {
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            threadUp = true;
            started.notify_all();
        }
        while (running.load()) {
            pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            int timeout;
            {
                std::lock_guard<std::mutex> pump(pumpMutex);
                timeout = moves.empty() ? -1 : kMovePairWaitMs;
            }
            int r = ::poll(fds, 2, timeout);
            if (!running.load()) break;
            if (r < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) break;
            std::lock_guard<std::mutex> pump(pumpMutex);
            if (!running.load()) break;  // a catch-up found the root gone
            if (r == 0) {                // the move-outs waited long enough
                deliver();
                continue;
            }
            if (batch.empty()) batchTime = kalder::currentTimeMillis();
            bool gotData = false;
            if (!readAvailable(gotData)) {
                rootGone();
                break;
            }
            // A pending move-out holds the batch back briefly, never for long.
            if (moves.empty() || kalder::currentTimeMillis() - batchTime > kMaxBatchHoldMs)
                deliver();
        }
    }

    void catchUp() {
        std::lock_guard<std::mutex> pump(pumpMutex);
        if (!running.load()) return;
        if (batch.empty()) batchTime = kalder::currentTimeMillis();
        bool gotData = false;
        if (!readAvailable(gotData)) {
            rootGone();
            uint64_t one = 1;  // the thread ends at its next look
            ssize_t w = ::write(stopFd, &one, sizeof one);
            (void)w;
            deliver();
            return;
        }
        if (moves.empty() || overflow) {
            deliver();
            return;
        }
        // A move-out whose move-in is not read yet goes as a removal now; it keeps waiting for
        // its pair, which then goes as the new name.
        for (PendingMove& m : moves) m.index = kHandedOver;
        std::vector<FileEvent> events;
        events.swap(batch);
        notifyEvents(events);
    }

    Error lastError() const {
        std::lock_guard<std::mutex> lock(errorMutex);
        return error;
    }
};

NtFileWatch::NtFileWatch(const FilePath& root, const kalder::FileWatchDelegate& delegate,
                         const std::vector<FilePath>& unwatched)
    : state_(std::make_shared<State>(root, delegate)) {
    State& s = *state_;
    std::unique_lock<std::recursive_mutex> lock(s.mutex);
    for (const FilePath& u : unwatched) {
        const std::string native = u.native();
        const std::string& top = s.rootNative;
        if (native.size() > top.size() + 1 && native.compare(0, top.size(), top) == 0 &&
            native[top.size()] == '/')
            s.unwatched.push_back(native.substr(top.size() + 1));
    }
    s.inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int wd =
        s.inotifyFd < 0 ? -1 : ::inotify_add_watch(s.inotifyFd, s.rootNative.c_str(), kWatchMask);
    if (wd < 0) {
        int code = kalder::win32FromErrno(errno);
        s.setError(code, kalder::systemErrorText(code), __PRETTY_FUNCTION__, __LINE__);
        KD_LOGE(L"kd.NtFileWatch",
                L"unable to open directory: " << root << L", error: " << s.lastError().toString());
        return;
    }
    s.rootWd = wd;
    s.folders[wd] = std::string();
    // Watches for the folders that exist now; what they hold is not news.
    {
        DIR* dir = ::opendir(s.rootNative.c_str());
        std::vector<std::string> subdirs;
        if (dir) {
            while (struct dirent* ent = ::readdir(dir)) {
                if (!std::strcmp(ent->d_name, ".") || !std::strcmp(ent->d_name, "..")) continue;
                struct stat st;
                std::string child = ent->d_name;
                if (::lstat(s.native(child).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    subdirs.push_back(child);
            }
            ::closedir(dir);
        }
        for (const auto& c : subdirs) s.addTree(c, false);
        s.batch.clear();
    }
    s.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s.running.store(true);
    std::shared_ptr<State> state = state_;
    s.thread.reset(new std::thread([state] { state->run(); }));
    s.started.wait(lock, [&s] { return s.threadUp; });
    KD_LOGD(L"kd.NtFileWatch", L"file watch is started: " << root);
}

NtFileWatch::~NtFileWatch() {
    State& s = *state_;
    {
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        s.running.store(false);
        if (s.stopFd >= 0) {
            uint64_t one = 1;
            ssize_t w = ::write(s.stopFd, &one, sizeof one);
            (void)w;
        }
        if (s.thread) {
            // From inside the delegate the thread ends by itself once the delegate returns.
            if (!kalder::joinThread(*s.thread) && s.thread->joinable()) s.thread->detach();
            s.thread.reset();
        }
    }
    KD_LOGD(L"kd.NtFileWatch", L"file watch is stopped: " << s.root);
}

void NtFileWatch::catchUp() { state_->catchUp(); }
bool NtFileWatch::isRunning() const { return state_->running.load(); }
const FilePath& NtFileWatch::path() const { return state_->root; }
Error NtFileWatch::lastError() const { return state_->lastError(); }
