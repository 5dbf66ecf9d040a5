#include "kalderCore/public/common/DigestAhead.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "kalderCore/public/common/TextConv.h"

namespace kalder {

namespace {

struct Entry {
    FilePath path;
    size_t unit = 0;
    bool done = false;
    bool dropped = false;    // passed over, or its folder was popped: nobody asks for it
    FileDigestPtr digester;  // while it is hashed
    std::wstring digest;
    Error error;
};

struct Unit {
    enum State { kWaiting, kClaimed, kDone };
    size_t first = 0;
    size_t end = 0;
    State state = kWaiting;
};

struct Folder {
    std::vector<Entry> entries;  // in the order of asking, which is FilePathLess order
    std::vector<Unit> units;
    size_t cursor = 0;    // the first entry not yet asked for
    size_t nextUnit = 0;  // no unit before it is still waiting
    bool closed = false;

    // The unit the scan asks in next (units.size() once it asked for everything).
    size_t askedUnit() const {
        return cursor < entries.size() ? entries[cursor].unit : units.size();
    }
};

}  // namespace

struct DigestAhead::State {
    FilePath root;
    Maker maker;
    size_t window = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Folder>> folders;  // the innermost last
    size_t starting = 0;  // jobs posted and not yet started
    size_t running = 0;   // jobs started and not yet ended
    bool cancelled = false;
    bool closed = false;

    // Claims the first waiting unit within its folder's window, innermost folder first.
    bool claim(std::shared_ptr<Folder>& folder, size_t& unit) {
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            Folder& f = **it;
            while (f.nextUnit < f.units.size() && f.units[f.nextUnit].state != Unit::kWaiting)
                ++f.nextUnit;
            if (f.nextUnit >= f.units.size() || f.nextUnit > f.askedUnit() + window) continue;
            f.units[f.nextUnit].state = Unit::kClaimed;
            folder = *it;
            unit = f.nextUnit++;
            return true;
        }
        return false;
    }

    // Waiting units within the windows, not counting the one the scan asks in next: the scan
    // hashes that one itself when nobody has claimed it by then.
    size_t claimable() const {
        size_t n = 0;
        for (const auto& f : folders) {
            const size_t asked = f->askedUnit();
            const size_t last = std::min(f->units.size(), asked + window + 1);
            for (size_t u = std::max(f->nextUnit, asked + 1); u < last; ++u)
                if (f->units[u].state == Unit::kWaiting) ++n;
        }
        return n;
    }

    // Hashes the files of a claimed unit one by one, without the lock while each is read.
    void hash(std::unique_lock<std::mutex>& lock, Folder& f, size_t unit) {
        for (size_t i = f.units[unit].first; i < f.units[unit].end; ++i) {
            Entry& e = f.entries[i];
            if (e.dropped || f.closed) continue;
            FileDigestPtr digester = maker(root / e.path);
            if (cancelled) digester->cancel();
            e.digester = digester;
            lock.unlock();
            Error error;
            std::wstring text;
            try {
                text = digester->digest(error);
            } catch (const std::exception& thrown) {
                // Whoever waits for the file must still hear of it.
                text.clear();
                KD_RAISE(error, kErrorItemOperation, fromAnsi(thrown.what()));
            }
            lock.lock();
            e.digester.reset();
            e.digest = std::move(text);
            e.error = error;
            e.done = true;
            changed.notify_all();
        }
        f.units[unit].state = Unit::kDone;
    }

    void cancelDigests(Folder& f) {
        for (auto& e : f.entries)
            if (e.digester) e.digester->cancel();
    }
};

size_t DigestAhead::defaultWorkers() {
    const size_t cores = std::thread::hardware_concurrency();
    return std::min<size_t>(3, std::max<size_t>(1, cores / 2));
}

DigestAhead::DigestAhead(const FilePath& root, size_t workers, WorkerPool* pool, Maker maker)
    : workers_(workers),
      window_(2 * (workers + 1)),
      pool_(pool),
      state_(std::make_shared<State>()) {
    state_->root = root;
    state_->maker = maker ? std::move(maker)
                          : Maker([](const FilePath& path) -> FileDigestPtr {
                                return Sha1Digest::create(path);
                            });
    state_->window = window_;
}

DigestAhead::~DigestAhead() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->closed = true;
    state_->cancelled = true;
    for (auto& f : state_->folders) {
        f->closed = true;
        state_->cancelDigests(*f);
    }
    // A job posted but not started finds the state closed and ends at once; it holds the state.
    state_->changed.wait(lock, [this] { return state_->running == 0; });
    state_->folders.clear();
}

void DigestAhead::push(std::vector<File> files) {
    auto folder = std::make_shared<Folder>();
    folder->entries.resize(files.size());
    int64_t runBytes = 0;
    bool inRun = false;
    for (size_t i = 0; i < files.size(); ++i) {
        Entry& e = folder->entries[i];
        e.path = std::move(files[i].path);
        const int64_t size = std::max<int64_t>(0, files[i].size);
        const bool small = size < kRunFrom;
        const bool extend = small && inRun &&
                            i - folder->units.back().first < kRunFiles &&
                            runBytes + size <= kRunBytes;
        if (!extend) {
            Unit u;
            u.first = i;
            folder->units.push_back(u);
            runBytes = 0;
        }
        inRun = small;
        runBytes += size;
        e.unit = folder->units.size() - 1;
        folder->units.back().end = i + 1;
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->folders.push_back(std::move(folder));
    pump();
}

void DigestAhead::pop() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->folders.empty()) return;
    Folder& f = *state_->folders.back();
    f.closed = true;
    state_->cancelDigests(f);
    state_->folders.pop_back();
}

bool DigestAhead::take(const FilePath& path, std::wstring& digest, Error& error) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->folders.empty()) return false;
    std::shared_ptr<Folder> folder = state_->folders.back();
    Folder& f = *folder;
    const FilePathLess less;
    auto at = std::lower_bound(f.entries.begin() + static_cast<ptrdiff_t>(f.cursor),
                               f.entries.end(), path,
                               [&less](const Entry& e, const FilePath& p) { return less(e.path, p); });
    if (at == f.entries.end() || less(path, at->path)) return false;
    const size_t index = static_cast<size_t>(at - f.entries.begin());
    for (size_t i = f.cursor; i < index; ++i) {
        f.entries[i].dropped = true;
        if (f.entries[i].digester) f.entries[i].digester->cancel();
    }
    f.cursor = index + 1;
    Entry& e = f.entries[index];
    if (f.units[e.unit].state == Unit::kWaiting) {
        f.units[e.unit].state = Unit::kClaimed;
        pump();  // the window moved: the workers go on ahead meanwhile
        state_->hash(lock, f, e.unit);
    } else {
        pump();
    }
    // Waiting for a worker: the scan hashes another unit meanwhile, when there is one.
    while (!e.done) {
        std::shared_ptr<Folder> other;
        size_t unit = 0;
        if (!state_->closed && state_->claim(other, unit)) {
            state_->hash(lock, *other, unit);
            continue;
        }
        state_->changed.wait(lock);
    }
    digest = std::move(e.digest);
    error = e.error;
    return true;
}

void DigestAhead::cancel() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->cancelled = true;
    for (auto& f : state_->folders) state_->cancelDigests(*f);
}

void DigestAhead::pump() {
    State& s = *state_;
    if (s.closed) return;
    const size_t want = s.claimable();
    while (s.running + s.starting < workers_ && s.starting < want) {
        if (!pool_) pool_ = &WorkerPool::shared();  // a scan with nothing to read ahead needs none
        ++s.starting;
        std::shared_ptr<State> state = state_;
        try {
            pool_->post([state] {
                std::unique_lock<std::mutex> lock(state->mutex);
                --state->starting;
                if (state->closed) return;
                ++state->running;
                std::shared_ptr<Folder> folder;
                size_t unit = 0;
                while (!state->closed && state->claim(folder, unit)) {
                    state->hash(lock, *folder, unit);
                    folder.reset();
                }
                --state->running;
                state->changed.notify_all();
            });
        } catch (...) {
            // The pool is shutting down: the scan hashes what is left itself.
            --s.starting;
            return;
        }
    }
}

}  // namespace kalder
