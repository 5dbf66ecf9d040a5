#pragma once
// The drive metadata SDK: the drive's folder tree as the cloud repository sees it.  It keeps in
// memory every folder and file it has listed (so path queries are synchronous), and it sends the
// drive's metadata commands to the drive service (platform/drivesvc/DriveService.h): listings,
// the change feed, create, move, rename, modify and delete, and the upload and download checks.
//
//   auto* sdk = OrbiSingleton<OrbiTavlenSDK>::sharedInstance();
//   sdk->registerContext(context);
//   sdk->reset();
//   sdk->createDir(parentKey, "Docs", [](std::shared_ptr<tavlen::lite::DirItem> dir, int code) {
//     // later, on a thread of the SDK; code 0 on success
//   });
//
// Rules every asynchronous call keeps:
// - it returns at once; its callback runs later on the SDK's callback thread, never inline;
// - the callback runs exactly once, with code 0 or the failure's code (recursive fetches and
//   listings call back several times, the last call with `finished` set), also when the service
//   stays silent: a request unanswered after requestTimeout() ends with kOrbiErrTimeout;
// - callbacks of the SDK run one at a time, in the order the answers arrive.
// The `...Here` checks are the synchronous exception: their callback runs on the caller's
// thread before they return (beside the SDK's own callbacks; it touches the tree under its lock).
// Keys are binary byte strings, names UTF-8.  Result codes are the service's (DriveErrors in
// DriveService.h) or the SDK's own below.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "platform/drivesdk/OrbiTavlenSDKContext.h"
#include "tavlen_lite_message.pb.h"

namespace drivesvc {
class DriveService;
}

// The fetch filter's answer for a folder met by a recursive fetch.
enum OrbiTavlenAcceptStatus {
  OrbiTavlenAcceptReject = 0,       // not fetched, nor anything below it
  OrbiTavlenAcceptMiddleCheck = 1,  // partly selected: fetched, its subfolders asked in turn
  OrbiTavlenAcceptAll = 2,          // fetched
};

// Where the entries of a listing report came from.
enum OrbiTavlenDataFrom {
  OrbiTavlenDataFromNone = 0,    // a report without entries (an error or the final call)
  OrbiTavlenDataFromMemory = 1,  // the SDK's in-memory tree
  OrbiTavlenDataFromServer = 2,  // the drive service
};

// The SDK's own result codes (the service's are in DriveService.h).
enum OrbiTavlenError {
  kOrbiErrTimeout = 510004,    // the service did not answer in time (same as the network layer)
  kOrbiErrCancelled = 1235,    // a recursive fetch was cancelled
  kOrbiErrNoService = 510005,  // no drive service could be opened
  kOrbiErrBadAnswer = 510007,  // the service's answer did not parse
  kOrbiErrLocalFile = 510008,  // a local file could not be opened, read or written
  kOrbiErrBodySize = 510009,   // a body was not of its announced size
  kOrbiErrNotFound = 190041,   // a key the call needs is unknown (the service's code)
};

class OrbiTavlenSDK {
 public:
  using DirItemPtr = std::shared_ptr<tavlen::lite::DirItem>;
  using FileItemPtr = std::shared_ptr<tavlen::lite::FileItem>;
  using DirList = std::shared_ptr<std::list<DirItemPtr>>;
  using FileList = std::shared_ptr<std::list<FileItemPtr>>;
  using KeySet = std::shared_ptr<std::set<std::string>>;

  using ResultCallback = std::function<void(int code)>;
  using ListCallback = std::function<void(DirList dirs, FileList files, bool finished,
                                          OrbiTavlenDataFrom from, int code)>;
  using DirCallback = std::function<void(DirItemPtr dir, int code)>;
  // `elsewhere`: the changed folders whose change was made elsewhere (a subset of `changed`;
  // null with a failure); the others only echo this client's own commits.
  using ChangeCallback =
      std::function<void(KeySet changed, bool overflow, int code, KeySet elsewhere)>;
  using NumberCallback =
      std::function<void(int64_t count, const std::string& path, bool finished, int code)>;
  using RecursiveListCallback = std::function<void(const std::string& path, bool finished,
                                                   OrbiTavlenDataFrom from, int code)>;
  using DownloadCheckCallback =
      std::function<void(tavlen::lite::DiskFileDownloadRspItem& answer, int code)>;
  using UploadCheckCallback =
      std::function<void(tavlen::lite::DiskFileUploadMsgRsp& answer, int code)>;
  using FetchFilter = std::function<OrbiTavlenAcceptStatus(const std::string& dirKey)>;

  OrbiTavlenSDK();
  ~OrbiTavlenSDK();
  OrbiTavlenSDK(const OrbiTavlenSDK&) = delete;
  OrbiTavlenSDK& operator=(const OrbiTavlenSDK&) = delete;

  // ----- context and state -----
  void registerContext(std::shared_ptr<OrbiTavlenSDKContext> context);
  std::shared_ptr<OrbiTavlenSDKContext> getContext();
  // Forgets the in-memory tree, the change cursor and the folders marked changed; a recursive
  // fetch that runs is cancelled.  Callbacks of requests already sent still arrive.
  void reset();
  // Asked about every folder a recursive fetch meets (not about the folder it starts from).
  void setFetchDirFilter(FetchFilter filter);

  // ----- synchronous queries of the in-memory tree -----
  // The folder or file at the path below rootKey (components root first, names compared
  // without regard to case); empty when some folder on the way was never listed or the name is
  // not there.  An empty component list gives the root folder when it is known.
  DirItemPtr queryDirAtPath(const std::string& rootKey, const std::list<std::string>& components);
  FileItemPtr queryFileAtPath(const std::string& rootKey, const std::list<std::string>& components);
  // The names from the top of the key's known chain down to the folder; topKey gets the key at
  // which the chain ends (the drive's root, or the highest folder the SDK knows).
  std::list<std::string> queryPathFromDirkey(const std::string& dirKey, std::string& topKey);
  uint64_t memoryDirCount();
  uint64_t memoryFileCount();

  // ----- listings and changes -----
  // The direct children of a folder: calls with finished false (one per page) may come first;
  // exactly one call has finished set, carrying all the children and code 0, or a non-zero
  // code.  useMemory answers from the in-memory tree when the folder was listed before.
  void fetchDirFileList(const std::string& dirKey, ListCallback done, bool useMemory);
  // The folders whose children changed since the previous call (from the service's change feed,
  // plus the folders marked with addChangedDirkey); overflow when the feed no longer reaches
  // back that far and everything must be looked at.  Every listing from the service first
  // takes the feed's position when the cursor is empty, so the cursor always lies before what
  // the tree was listed from.  A call with no cursor (nothing listed since reset) sets it and
  // reports overflow: nothing says what changed before it.
  // A folder is reported as changed elsewhere unless its change is known to be this client's
  // own: the feed's time for it is one that a commit of this client gave it (the answers of
  // the commands below and of addChangedFile tell the SDK those times), or only this client
  // marked it.  A time the SDK does not know counts as a change made elsewhere.
  void fetchCloudDirChange(ChangeCallback done);
  // The same with a hold, for a watcher that keeps one request outstanding: while the feed has
  // no changed folder (and no overflow), the answer waits until the drive signals a change
  // (DriveService::watchChanges), a folder is marked with addChangedDirkey or `hold` has
  // passed, and then the feed is asked again before the one callback (an empty set when the
  // hold ran out).  Returns the fetch's id for abandonCloudDirChange.  A held fetch with no
  // cursor opens a watch: its caller looks at everything once it has opened it, and the answer
  // only sets the cursor, as a listing's position does, with no overflow (and holds on), unless
  // a listing went ahead without a position since the reset.
  uint64_t fetchCloudDirChange(ChangeCallback done, std::chrono::milliseconds hold);
  // Its caller went: a held fetch ends at once with an empty set, leaving the feed's changes
  // and the marked folders to the next fetch (one whose answer is on its way still delivers
  // it).  Unknown or ended ids are ignored.
  void abandonCloudDirChange(uint64_t id);
  // Marks a folder as changed: the next change fetch reports it.
  void addChangedDirkey(const std::string& dirKey);
  // The record of a file this client just stored (its upload done): marks its folder
  // (pdir_key) as changed and puts the record into the tree in place of the folder's entry of
  // that name (and of any other entry with its file_id), without listing the folder again.  A
  // folder the tree never listed stays unlisted; a record without file id, folder or plain name
  // only marks.  A listing of the folder that was under way keeps the record.  (The time storing
  // it gave its folder comes with ownCommitEnds.)
  void addChangedFile(const tavlen::lite::FileItem& file);
  // A commit of this client that another path than this SDK's commands makes (a block upload's
  // storing) is under way: from ownCommitBegins, before the drive can show it, until
  // ownCommitEnds with the time it gave its folder (0 when it stored nothing), a feed answer
  // that reports a folder with a time no commit of this client is known to have given it waits
  // for it (a moment at most) before it counts the report as a change made elsewhere.
  void ownCommitBegins();
  void ownCommitEnds(const std::string& dirKey, uint64_t folderTime);
  // How long a feed answer waits for such commits (2 s unless set).
  void setOwnCommitWait(std::chrono::milliseconds wait);
  // Counts the entries below a folder (reports as it goes, then once with finished set).
  void fetchDirNumberRecursively(const std::string& dirKey, NumberCallback done);
  // Lists every entry below a folder into the in-memory tree: one call per entry (its path
  // relative to the folder, from OrbiTavlenDataFromServer), then one with finished set.
  void fetchDirFileListRecursively(const std::string& dirKey, RecursiveListCallback done);
  // Stops the recursive fetch that runs; it ends with kOrbiErrCancelled.
  void cancelRecursive();

  // ----- changes to the drive -----
  void createDir(const std::string& parentKey, const std::string& name, DirCallback done);
  // The same with the folder's permission and sticky bits (01777) as this device has them; 0 for
  // none.
  void createDir(const std::string& parentKey, const std::string& name, uint64_t attr,
                 DirCallback done);
  void deleteDirFile(
      std::shared_ptr<std::list<std::shared_ptr<tavlen::lite::DiskSimpleDirItem>>> dirs,
      FileList files, ResultCallback done);
  void moveDirFile(
      std::shared_ptr<std::list<std::shared_ptr<tavlen::lite::BatchOpDirRename>>> dirs,
      std::shared_ptr<std::list<std::shared_ptr<tavlen::lite::BatchOpFileRename>>> files,
      const std::string& srcParentKey, const std::string& dstParentKey, ResultCallback done);
  // Renames a folder (the new record's dir_name); checkDigest is the folder check digest.  The
  // new record's dir_attr, when it differs from the old one's, becomes the folder's permission
  // bits (a record of the same name changes only those).
  void modifyDir(DirItemPtr oldDir, DirItemPtr newDir, const std::string& checkDigest,
                 ResultCallback done);
  // Renames a file (the new record's filename), checked against the old record's file_sha.
  void modifyFile(FileItemPtr oldFile, FileItemPtr newFile, ResultCallback done);

  // ----- transfer checks -----
  // The download answer for one file (the record's file_id, pdir_key and file_sha).
  void checkDownloadFile(unsigned owner, tavlen::lite::FileItem& file, DownloadCheckCallback done);
  // The upload answer for a file record (pdir_key, filename, file_size, file_sha, times);
  // checkSha is the file_sha of the cloud version it replaces (empty for a new file).
  void checkUploadFile(tavlen::lite::FileItem& file, const std::string& checkSha,
                       UploadCheckCallback done);
  // The two checks answered on the caller's thread, for a caller that only waits for the
  // answer: true when done has run (before the call returns), false (nothing was sent) when the
  // service can only answer later; the caller then makes the call above.
  bool checkDownloadFileHere(unsigned owner, tavlen::lite::FileItem& file,
                             DownloadCheckCallback done);
  bool checkUploadFileHere(tavlen::lite::FileItem& file, const std::string& checkSha,
                           UploadCheckCallback done);

  // ----- settings of the stand-in (programs and tests) -----
  // The service the SDK talks to; by default drivesvc::sharedService() on first use.
  void setService(std::shared_ptr<drivesvc::DriveService> service);
  void setRequestTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds requestTimeout() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
