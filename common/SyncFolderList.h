#pragma once
// CSyncFolderList: the folders that this user's instances sync, kept for the whole user, so that
// no sync folder lies inside or holds a folder that another instance syncs, whichever program
// starts it (the desktop application's daemon, a main job, `tavlenctl --instance`).  A nested
// folder would be synced twice: the outer instance uploads what the inner one downloads, which
// the inner one downloads again one level down, without end.
//
//   CSyncFolderList list(CSyncFolderList::DefaultFolder(&why));
//   std::string refusal;
//   if (list.Take(CSyncFolderList::ThisInstance(), folder, &refusal) != CSyncFolderList::kFree)
//     ... refuse the folder, saying `refusal` ...
//
// An instance is named by the physical path of its application data folder (XDG_DATA_HOME): the
// default one (the desktop application's, and the main job's on its default folder) by
// ~/.local/share, another by its own data folder Zenvoro/instances/<id>/data, <id> naming the
// folder it was made for (InstanceIdOf).  The list lives where instances do not move it, in
// ${XDG_STATE_HOME:-~/.local/state}/Zenvoro/sync-folders (0700): the file "list", rewritten whole
// under the lock of the file "lock" (an flock, so two starts at once cannot both pass) and put in
// place by a rename:
//
//   tavlen sync folders 1
//   <instance>\t<folder>\n          one line per instance; bytes below 0x20, 0x7F, '%' as %XX
//
// and, beside it, "runs-<id>" for each instance whose daemon took its folder: that daemon holds
// an flock on it while it runs, so that a refusal says whether the sync that keeps the folder
// runs now or kept it when it last ran.  That daemon also holds its record itself, in a sealed
// memory file that a start finds among the user's processes: a running sync keeps its folder
// whatever a user removed or replaced on the disk (the state folder, the list, the mark, its
// data folder), and the next start that is taken writes its record back into the list.
//
// Every path is physical: absolute, its links resolved.  Folders are compared as the file system
// sees them: two folders are the same when they are one directory (device and inode), so that a
// bind mount of a synced folder, or a name that a file system folds to the synced one, is that
// folder, and a folder that holds a mount point of a synced folder (or of a folder inside or
// holding it, as /proc/self/mountinfo tells) holds that folder.  A record whose sync runs (its
// daemon holds runs-<id>) counts whatever else is gone; another counts only while its folder and
// its instance's data folder exist.  Records that no longer count are dropped whenever the list
// is written.  An instance may take its own folder again or change it to a folder apart from it,
// never to one that holds it or lies inside it: the sync would go on with the files of its
// folder inside the new one (or the new one's files, which the drive holds under the old one
// already), and upload them a second time.  No sync folder is, holds or lies inside one of the
// client's own folders (its data folder with the drive store, its state and runtime folders:
// common/ClientFolders.h), whoever records it.
//
// The recorded folders are looked at in a short-lived child process, never under the list's
// lock and never longer than a few seconds each: a folder on a mount whose server stopped
// answering hangs whoever stats it, in the kernel, where only a killable child can be given up
// on.  A recorded folder that does not answer in time keeps its record; it is compared by its
// name alone, and a refusal, or the note of a folder taken beside it, names it; the records
// after it are still looked at.  A look stuck where even a kill waits (a mount whose server read
// the request and never answers) leaves its child, one for each such path: that path is not
// looked at again, and does not answer, until the child ends, by this process or any other of
// the user's (a note "looking-<id>" beside the list names the child while it lives).
#include <functional>
#include <string>
#include <vector>

#include "common/ClientFolders.h"
#include "common/shared_export.h"

namespace VurUrar {

// Where a folder stands against another, as the file system sees them: `folder`, a physical path
// that may not be made yet, against `other`, an existing folder.  kSame and kInside when `folder`
// or one of its parents is the directory `other` is (device and inode), kHolds when `folder` is
// one of `other`'s parents.
enum class FolderPlace { kApart, kSame, kInside, kHolds };
TAVLEN_SHARED_EXPORT FolderPlace PlaceOfFolder(const std::string& folder, const std::string& other);

// The physical path that `path` has, or will have once made: absolute (a relative path is taken
// from the working folder), its symbolic links, "." and ".." resolved as `cd -P` resolves them
// after `mkdir -p`, without a trailing '/'.  A link whose target is missing is resolved to that
// target, where `mkdir -p` of the target would make the folder.
TAVLEN_SHARED_EXPORT std::string PhysicalFolderPath(const std::string& path);

// The 12 hex digits that name the instance made for a folder: the SHA-1 of its physical path.
TAVLEN_SHARED_EXPORT std::string InstanceIdOf(const std::string& physicalFolder);

class TAVLEN_SHARED_EXPORT CSyncFolderList {
 public:
  // The code of an answer that refuses a folder for this reason (Win32's ERROR_PATH_BUSY).
  static constexpr int kRefusedCode = 148;
  // The most the list file may hold; a larger one is not read.  Far more than the records of
  // the folders that exist: only an earlier version, which kept records of folders long gone,
  // could come near it.
  static constexpr size_t kMaxListBytes = 16 << 20;
  // How long a start waits for another start's use of the list.
  static constexpr int kLockWaitMs = 10000;
  // How long a recorded folder is given to answer a look.
  static constexpr int kLookWaitMs = 3000;

  enum Result {
    kFree,    // the folder may be synced (and, by Take, is recorded)
    kTaken,   // another instance syncs a folder that it lies in, holds or is
    kFailed,  // the list cannot be read or written: nothing can be said
  };

  struct Record {
    std::string instance;
    std::string folder;
  };
  // What keeps a refused folder: where the folder stands against it and its folder as it is now
  // (as recorded, when it is gone or does not answer).
  struct Keeper {
    enum Whose {
      kAnotherSync,  // another instance's record
      kThisSync,     // the asking instance's own: a move onto a folder holding or inside it
      kClient,       // one of the client's own folders (`client` says which)
    };
    FolderPlace place = FolderPlace::kApart;
    std::string folder;
    Whose whose = kAnotherSync;
    ClientFolderKind client = ClientFolderKind::kData;
  };

  // The list in `folder`; DefaultFolder() for the user's.  Take waits up to `lockWaitMs` for the
  // lock.
  explicit CSyncFolderList(std::string folder, int lockWaitMs = kLockWaitMs);

  // ${XDG_STATE_HOME:-$HOME/.local/state}/Zenvoro/sync-folders; empty, with why in *error, when
  // the user has no home.
  static std::string DefaultFolder(std::string* error);
  // This process's instance: the physical path of its application data folder.
  static std::string ThisInstance();

  // Whether `instance` may sync `folder`, without recording it: kTaken with the line that says
  // why in *why ("cannot sync F: it lies inside O, which another sync of this user keeps ...",
  // "cannot sync F: it holds O, the client's data folder ..."),
  // and the keeping record in *keeper when given; kFailed with the reason.  On kFree *why is
  // empty, or the note that names a recorded folder that did not answer.  Nothing is made.
  Result Check(const std::string& instance, const std::string& folder, std::string* why,
               Keeper* keeper = nullptr) const;
  // What a Take does, under the list's lock, once the folder is accepted.
  struct TakeSteps {
    // Makes what the sync needs (the folder, given as its physical path; the instance's own
    // folders) before the record is written; false, with why, records nothing.
    std::function<bool(const std::string& physical, std::string* why)> make;
    // This process is `instance`'s daemon: it holds the instance's runs-<id> until it ends.
    bool runs = false;
    // When not empty, a physical path: the instance's record is replaced only while it names
    // this folder (what a start that failed undoes); one that names another folder (another
    // start moved the instance meanwhile), or none, is left alone, and kFree is said with
    // nothing checked, made or written.
    std::string replacing;
  };
  // The same check, and on kFree the folder recorded as `instance`'s (replacing its earlier
  // one), under the list's lock.  Nothing is made for a folder that is refused.  The recorded
  // folders are looked at before the lock is taken; under it only records that came meanwhile
  // are, after a few rounds.
  Result Take(const std::string& instance, const std::string& folder, std::string* why,
              const TakeSteps& steps);
  Result Take(const std::string& instance, const std::string& folder, std::string* why) {
    return Take(instance, folder, why, TakeSteps());
  }
  // Removes `instance`'s record while it names `folder` (the physical path a Take recorded),
  // under the list's lock: what a start that failed before its daemon took the folder undoes.
  // A record that names another folder (another start moved the instance meanwhile) is left
  // alone.  False, with why, when the list cannot be read, locked or written.
  bool Forget(const std::string& instance, const std::string& folder, std::string* why);
  // Whether the daemon of `instance` holds its runs-<id> now.
  bool Runs(const std::string& instance) const;

  // The records as the file holds them (lines that cannot be read are left out).
  bool Read(std::vector<Record>* records, std::string* error) const;

  // For tests: how long a look is given (kLookWaitMs when 0 or less), and what the looking child
  // runs before it looks at each path (a stand-in for a folder that does not answer blocks
  // there).  Process-wide.
  static void SetLookSeam(int waitMs, std::function<void(const std::string& path)> inChild);

  struct Looks;

 private:
  // The record that keeps `folder` from `instance`, with where folder stands against it; the
  // records found gone on the way in *gone.
  Result Find(const std::vector<Record>& records, const std::string& instance,
              const std::string& folder, const Looks& looks, std::string* why,
              std::vector<size_t>* gone, Keeper* keeper) const;
  // Take's step under the list's lock, once every record is looked at.
  Result TakeLocked(std::vector<Record>& records, const std::string& instance,
                    const std::string& physical, const Looks& looks, std::string* why,
                    const TakeSteps& steps);
  bool Write(const std::vector<Record>& records, std::string* error) const;
  // The line that refuses `folder` for the record `r` (its folder as it is now); `silent` when
  // that folder does not answer.
  std::string Refusal(const std::string& folder, FolderPlace place, const Record& r, bool runs,
                      bool silent) const;
  // The line that refuses moving the sync of `r` (the asking instance's own) to `folder`.
  static std::string MoveRefusal(const std::string& folder, FolderPlace place, const Record& r,
                                 bool runs, bool silent);
  // Which sync a record is, as a line names it.
  static std::string SyncOf(const Record& r);
  std::string RunsPath(const std::string& instance) const;
  // Holds `instance`'s runs-<id> until this process ends (once per process).
  void HoldRuns(const std::string& instance) const;

  std::string folder_;
  int lockWaitMs_;
};

}  // namespace VurUrar
