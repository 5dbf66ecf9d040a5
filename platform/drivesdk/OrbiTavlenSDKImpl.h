#pragma once
// Inside the metadata SDK: its tree, its state and its walks.  Only the SDK's files include it.
//
// Locks: treeMutex guards the tree, stateMutex the context, filter, change cursor, marked
// folders and running walks.  Neither is held while a caller's callback or the fetch filter
// runs, and never one inside the other.  Walks and listings advance on the channel's loop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/drivesdk/OrbiTavlenSDK.h"
#include "platform/drivesdk/SdkChannel.h"
#include "platform/drivesdk/SharedRecord.h"

class OrbiTavlenSDK::Impl {
 public:
  // A file of the tree: its record encoded (a fraction of the parsed record's size; the tree
  // holds every listed file for the whole session).  The id that moves and renames look for
  // is read from the encoding rather than held a second time.  The encoding is a shared record:
  // a copy shares it, and the cloud repository's meta of the same file holds the same block.
  class StoredFile {
   public:
    StoredFile() = default;
    // An empty stored file when the record does not encode or encodes to nothing (it then
    // reads back empty).
    static StoredFile of(const tavlen::lite::FileItem& file);
    tavlen::lite::FileItem item() const;
    bool hasId(const std::string& fileId) const;
    // The record's file name (empty without one).
    std::string filename() const;
    const unsigned char* data() const { return record_.data(); }
    size_t size() const { return record_.size(); }

   private:
    drivesdk::SharedRecord record_;
  };
  // A folder's files in the order of their folded names, found by them: the records alone in
  // one vector (8 bytes a file; a map keyed by the folded name took a node of 80 bytes a file
  // beside the record).  A search folds the name of each record it passes.
  class FileIndex {
   public:
    using const_iterator = std::vector<StoredFile>::const_iterator;
    const_iterator begin() const { return files_.begin(); }
    const_iterator end() const { return files_.end(); }
    size_t size() const { return files_.size(); }
    void clear() { std::vector<StoredFile>().swap(files_); }
    // The file under the folded name, or null.
    const StoredFile* find(const std::string& fold) const;
    // Puts the file under its folded name in place of the one there; true when none was.
    bool put(const std::string& fold, StoredFile file);
    const_iterator erase(const_iterator at) { return files_.erase(at); }
    // All the files of a listing with their folded names; of equal names the last one stays.
    void assign(std::vector<std::pair<std::string, StoredFile>> listed);
    // The folded name of a file's record.
    static std::string foldOf(const StoredFile& file);

   private:
    size_t lowerBound(const std::string& fold) const;  // the first not below fold
    std::vector<StoredFile> files_;
  };
  struct DirNode {
    std::shared_ptr<tavlen::lite::DirItem> item;
    std::string parent;                       // empty when not known
    bool listed = false;                      // the children below are the folder's whole listing
    std::map<std::string, std::string> dirs;  // folded name -> child key
    FileIndex files;
    // Files put in by addChangedFile while a listing of the folder was under way (folded name
    // -> the tree clock then, the file): a listing begun before that is laid under them.
    std::map<std::string, std::pair<uint64_t, StoredFile>> placed;
  };
  using ListAllDone =
      std::function<void(int code, std::shared_ptr<std::vector<tavlen::lite::DirItem>>,
                         std::shared_ptr<std::vector<tavlen::lite::FileItem>>)>;
  using WalkReport = std::function<void(int64_t count, const std::string& path, bool finished,
                                        OrbiTavlenDataFrom from, int code)>;
  struct Walk {
    bool counting = false;
    std::atomic<bool> cancelled{false};
    int64_t count = 0;
    std::deque<std::pair<std::string, std::string>> queue;  // key, path below the start
    WalkReport report;
  };

  // ----- tree (OrbiTavlenSDK.cpp) -----
  // `started` is the tree clock when the listing was asked for.
  void storeListing(const std::string& key, const std::vector<tavlen::lite::DirItem>& dirs,
                    const std::vector<tavlen::lite::FileItem>& files, uint64_t started);
  DirNode& nodeFor(const std::string& key);  // treeMutex held
  void dropSubtree(const std::string& key);  // treeMutex held
  const DirNode* walk(const std::string& rootKey, const std::list<std::string>& components,
                      size_t depth);
  // Adds a folder under its (listed) parent; knownEmpty for one just created.
  void addDir(const tavlen::lite::DirItem& dir, bool knownEmpty);
  void addFile(const tavlen::lite::FileItem& file);
  // A file this client stored: put into its listed folder, kept over a listing under way.
  void placeFile(const tavlen::lite::FileItem& file);
  // Puts a file into a folder's entries under its name; with replaceId, another entry with its
  // id leaves.
  void putFile(DirNode& node, const tavlen::lite::FileItem& file,
               bool replaceId);  // treeMutex held
  void removeFileById(const std::string& parentKey, const std::string& fileId);  // treeMutex held
  void removeDirFromParent(const std::string& key);                              // treeMutex held
  std::string parentOf(const std::string& key);
  // The upload check's request for a file record, and its answer's callback (a body the drive
  // holds already goes into the tree before done runs).
  tavlen::lite::ReqMsgBody uploadCheck(const tavlen::lite::FileItem& file,
                                       const std::string& checkSha);
  drivesdk::SdkChannel::Done uploadCheckAnswer(const tavlen::lite::FileItem& file,
                                               UploadCheckCallback done);

  // ----- service -----
  // Runs `then` once the change cursor is set: when it is empty (after reset), the feed's
  // position is asked first, so that every change made after a listing began is still ahead
  // of the cursor when the watcher asks.
  void withPosition(std::function<void()> then);
  void listAll(const std::string& key, ListAllDone done);
  void listPage(const std::string& key, uint64_t offset, uint64_t started,
                std::shared_ptr<std::vector<tavlen::lite::DirItem>> dirs,
                std::shared_ptr<std::vector<tavlen::lite::FileItem>> files, ListAllDone done);
  uint64_t uin();
  // ----- held change fetches (OrbiTavlenSDK.cpp); all on the channel's loop -----
  // A change fetch that waits, while the feed answers nothing, for the drive's change signal,
  // a folder marked changed or the hold's end, and then asks the feed again.
  struct HeldFetch {
    uint64_t id = 0;
    ChangeCallback done;
    std::chrono::milliseconds hold{0};
    std::shared_ptr<drivesvc::DriveService> service;  // whose change signal it listens to
    drivesvc::ChangeWatchId watch = 0;
    uint64_t timer = 0;      // the hold's end, once the hold began
    bool asking = false;     // a feed request is out
    bool holding = false;    // waiting for a change
    bool heard = false;      // a change was heard while the feed was asked
    bool over = false;       // the hold's time is up: the next answer is the last
    bool abandoned = false;  // its caller went: it ends without taking the feed's changes
  };
  void beginHeld(const std::shared_ptr<HeldFetch>& fetch);
  void askHeld(const std::shared_ptr<HeldFetch>& fetch);
  void answerHeld(const std::shared_ptr<HeldFetch>& fetch, int code,
                  const tavlen::lite::RspMsgBody& rsp, const std::string& cursorSent,
                  uint64_t epochSent);
  // A change heard or a folder marked: a holding fetch asks the feed again.
  void wakeHeld(uint64_t id);
  void endHeld(const std::shared_ptr<HeldFetch>& fetch, KeySet changed, KeySet elsewhere,
               bool overflow, int code);
  // The changes of a feed answer asked with cursorSent: moves the cursor, takes the marked
  // folders; overflow when the caller must look at everything.  stateMutex not held.
  // `elsewhere` gets the changed folders that are not the echo of this client's own commits.
  // `watch`: the answer is a held fetch's, whose caller looks at everything after it opened.
  KeySet takeChanges(const tavlen::lite::RspMsgBody& rsp, const std::string& cursorSent,
                     uint64_t epochSent, bool watch, bool* overflow, KeySet* elsewhere);
  // A commit of this client gave the folder that time (0: not known, nothing noted).  Called
  // before the commit's callback runs, so a feed answer handled after it knows the time.
  void noteOwnCommit(const std::string& dirKey, uint64_t time);
  // The same with stateMutex held.
  void noteOwnCommitLocked(const std::string& dirKey, uint64_t time);
  // Whether a commit of this client gave the folder that time.  stateMutex held.
  bool ownTime(const std::string& dirKey, uint64_t time) const;

  void startWalk(const std::string& key, bool counting, WalkReport report);
  void stepWalk(std::shared_ptr<Walk> walk);
  void endWalk(const std::shared_ptr<Walk>& walk, int code);

  std::mutex treeMutex;
  std::map<std::string, DirNode> nodes;
  uint64_t fileCount = 0;
  uint64_t clock = 0;                                // counts listings asked for and placed files
  std::map<std::string, unsigned> listingsUnderWay;  // folder key -> listings not yet ended

  std::mutex stateMutex;
  std::shared_ptr<OrbiTavlenSDKContext> context;
  FetchFilter filter;
  std::string cursor;
  uint64_t epoch = 0;  // counts resets: an answer asked before one never sets the cursor
  // A listing went ahead without the feed's position since the reset (its request failed):
  // a change made meanwhile may lie before any position taken now.
  bool unpositioned = false;
  std::set<std::string> marked;
  // Per folder, the times this client's commits gave it that the feed has not reported yet,
  // oldest first; at most kOwnTimesPerFolder each, for at most kOwnTimeFolders folders.
  static constexpr size_t kOwnTimesPerFolder = 48;
  static constexpr size_t kOwnTimeFolders = 4096;
  std::map<std::string, std::deque<uint64_t>> ownTimes;
  // Commits of this client under way whose times are not known yet, and the signal of their
  // end; how long a feed answer waits for them.
  unsigned ownCommitsUnderWay = 0;
  std::condition_variable ownCommitEnded;
  std::chrono::milliseconds ownCommitWait{2000};
  std::set<std::shared_ptr<Walk>> walks;
  uint64_t nextFetch = 1;

  std::map<uint64_t, std::shared_ptr<HeldFetch>> held;  // the channel's loop only
  std::atomic<size_t> heldCount{0};  // its size, for marks made on other threads

  std::shared_ptr<drivesdk::SdkChannel> channel;
};
