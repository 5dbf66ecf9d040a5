// Change watcher of a local folder tree.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kalderCore/public/common/Delegate.h"
#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FilePath.h"

namespace kalder {

struct FileEvent {
    int32_t type = 0;  // 'N' created or moved in, 'D' removed or moved out, 'U' changed,
                       // 'R' either side of a rename (old name first)
    FilePath path;     // root joined with the item's path below it
    int64_t time = 0;  // currentTimeMillis when the batch was decoded
};

// Receives one batch of events, or an empty list and true when changes were lost.
using FileWatchDelegate = Delegate<const std::vector<FileEvent>&, bool>;

class FileWatch {
public:
    virtual ~FileWatch();
    virtual bool isRunning() const = 0;
    virtual const FilePath& path() const = 0;
    // Hands the delegate, on the calling thread, every change the system has recorded until
    // now, with any batch the watch holds back: when it returns, each change made before the
    // call has reached the delegate (a move whose other half is not recorded yet as its
    // removal, the other half later as a new name).  Waits for a batch being handed over.
    virtual void catchUp() = 0;

    // A running watcher of `root`, owned by the caller (destroy it to stop); null with the
    // error filled when the root cannot be watched.  Folders in `unwatched` (inside the root)
    // hold the program's own work: nothing below them is watched or reported, wherever the
    // folder stands; a folder moved out of such a folder's place is watched again.
    static FileWatch* create(const FilePath& root, const FileWatchDelegate& delegate, Error& error,
                             const std::vector<FilePath>& unwatched = {});
};

}  // namespace kalder

// The inotify watcher: one watch per folder of the tree, added as folders appear.
class NtFileWatch : public kalder::FileWatch {
public:
    NtFileWatch(const kalder::FilePath& root, const kalder::FileWatchDelegate& delegate,
                const std::vector<kalder::FilePath>& unwatched = {});
    ~NtFileWatch() override;
    bool isRunning() const override;
    const kalder::FilePath& path() const override;
    void catchUp() override;
    // The last failure; code 0 while none occurred.
    kalder::Error lastError() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};
