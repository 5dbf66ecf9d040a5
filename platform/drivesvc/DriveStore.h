#pragma once
// The tables of a service folder: accounts, the folder tree, the change feed, announced
// uploads, settings and clipboard messages, in one SQLite database (<folder>/drive.db, WAL,
// busy timeout) that every process using the folder opens.  Bodies live beside it (BodyStore.h).
//
//   accounts(uin, name, nick, root_key, main_key)    the drive's root and main folder per account
//   dirs(dir_key, uin, pdir_key, name, fold, ...)     folders; the root's pdir_key is NULL
//   files(file_id, uin, pdir_key, name, fold, size, sha, ...)
//   changes(stamp, uin, dir_key, time)                folders whose children changed, in commit
//                                                     order
//   uploads(check_key, uin, pdir_key, name, ...)      upload checks waiting for their body
//   small_bodies(sha, size, body)                     small bodies, kept in the table itself
//
// A small body (below StoreOptions::keepBelow) is kept in small_bodies, written in the same
// transaction as the file row that names it, so the one sync of the log makes both last; a
// larger one is a file of the BodyStore.  Readers look for a kept body, then for a file (a
// drive made before bodies were kept in the table holds only files).
// Every change is one BEGIN IMMEDIATE transaction, so writers of several processes take turns
// and the change stamps (AUTOINCREMENT) follow commit order.  Sibling names (folders and files
// together) differ under foldName.  Nothing is cached in memory: what another process committed
// is seen by the next read.  Methods return 0 or a DriveErrors code and throw SqlError only for
// storage failures, which the caller turns into kErrStorage.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mobox_client.pb.h"
#include "platform/drivesvc/BodyStore.h"
#include "platform/drivesvc/DriveService.h"
#include "platform/drivesvc/Sql.h"

namespace drivesvc {

// The name of an account's main folder (the synced folder), created with the account.
constexpr const char* kMainFolderName = "TavlenDesk";

struct StoreOptions {
  std::string folder;
  int busyTimeoutMs = 5000;
  bool syncBodies = true;
  uint64_t maxFileSize = 1ull << 40;  // 1 TiB
  // Bodies smaller than this are kept in the table (0: every body is a file).  At most
  // kMaxKeptBody.
  uint64_t keepBelow = 64u << 10;
  std::function<int64_t()> nowMs;     // wall clock in ms since 1970; default the system clock
};

struct AccountRow {
  Account account;
  std::string rootKey;
  std::string mainKey;
};

// The bits of a folder's attributes the drive keeps: its permission bits and its sticky bit (a
// folder others may write in keeps them from removing what is not theirs only with the latter).
constexpr int64_t kFolderAttrBits = 01777;

// A folder or file to delete, move or rename, with the check the request carries.
struct DirOp {
  std::string key;
  std::string newName;      // move and rename
  std::string checkDigest;  // dir_check_sha1; empty when not carried
  int64_t attr = -1;        // rename: the folder's new kFolderAttrBits; -1 keeps them
};
struct FileOp {
  std::string id;
  std::string newName;
  std::string checkSha;  // check_file_sha (raw or hexadecimal); empty when not carried
};

// An upload check, as the request carries it.
struct UploadIntent {
  std::string parentKey;
  std::string name;
  std::string sha;  // raw, 20 bytes
  std::string md5;
  uint64_t size = 0;
  int64_t attrMtime = 0;
  int64_t attr = 0;  // the file's permission bits (0777) as its device had them; 0 for none
  int64_t ctime = 0;
  std::string checkSha;  // the version it replaces; empty for a new file
};

struct UploadSession {
  std::string checkKey;
  uint64_t uin = 0;
  std::string fileId;
  std::string sha;
  uint64_t size = 0;
  // A small body, whole and checked against sha and size, that commits with the row (kept in
  // the table); otherwise the body was placed as a file before the commit.
  bool keep = false;
  std::string body;
};

// The largest body ever kept in the table, whatever the options say; a kept body is read
// whole into memory.
constexpr uint64_t kMaxKeptBody = 1u << 20;

class DriveStore {
 public:
  explicit DriveStore(StoreOptions options);
  bool open(std::string* error);

  BodyStore& bodies() { return bodies_; }
  // True when a body of this size is kept in the table rather than written as a file.
  bool keeps(uint64_t size) const { return size < options_.keepBelow && size <= kMaxKeptBody; }
  // True when the body of that digest is stored with that size (kept, or a file).
  bool hasBody(const std::string& sha, uint64_t size);
  // The kept body of that digest and size, whole; false when none is kept (its file, if any, is
  // the body then).
  bool keptBody(const std::string& sha, uint64_t size, std::string* body);
  // Bodies stored, kept and files.
  int countBodies();
  int64_t now() const;
  uint64_t maxFileSize() const { return options_.maxFileSize; }

  // ----- accounts -----
  std::vector<Account> accounts();
  // Adds the account with its root and main folders when it is new; its row either way.
  AccountRow ensureAccount(uint64_t uin, const std::string& name, const std::string& nick);
  bool account(uint64_t uin, AccountRow* row);
  // The account's main folder; made anew under the root when it was deleted.
  int32_t ensureMainDir(uint64_t uin, std::string* key);

  // ----- reads -----
  bool dir(uint64_t uin, const std::string& key, tavlen::DirItem* out);
  bool file(uint64_t uin, const std::string& id, tavlen::FileItem* out);
  // All children, ordered by folded name.
  int32_t children(uint64_t uin, const std::string& key, std::vector<tavlen::DirItem>* dirs,
                   std::vector<tavlen::FileItem>* files);
  // One page of the children in listing order (folders first, each kind by folded name): from
  // `offset`, at most `count`; the totals of both kinds.
  int32_t childrenPage(uint64_t uin, const std::string& key, uint64_t offset, uint32_t count,
                       std::vector<tavlen::DirItem>* dirs, std::vector<tavlen::FileItem>* files,
                       uint64_t* dirTotal, uint64_t* fileTotal);
  void totals(uint64_t uin, uint64_t* dirs, uint64_t* files, uint64_t* usedSpace, int64_t* mtime);

  // ----- change feed -----
  // Folders changed after stamp `since`; `latest` gets the newest stamp.  overflow when the
  // feed was trimmed past `since`, never reached it (negative, or newer than `latest`), or
  // holds more than `limit` folders (nothing listed then).
  void changesSince(uint64_t uin, int64_t since, size_t limit,
                    std::vector<std::pair<std::string, int64_t>>* changed, int64_t* latest,
                    bool* overflow);
  int64_t latestStamp();

  // ----- changes to the tree -----
  // `attr`: the folder's kFolderAttrBits as its device had them; 0 for none.
  // Each change below gives the folders it changes one time (`parentMtime` and the like): the
  // time the change feed reports for them, which tells a client its own commit from another's.
  int32_t createDir(uint64_t uin, const std::string& parentKey, const std::string& name,
                    tavlen::DirItem* out, int64_t attr = 0, int64_t* parentMtime = nullptr);
  int32_t renameDir(uint64_t uin, const DirOp& op, int64_t* parentMtime);
  int32_t renameFile(uint64_t uin, const FileOp& op, int64_t* parentMtime, int64_t* fileMtime);
  int32_t move(uint64_t uin, const std::string& srcParent, const std::string& dstParent,
               const std::vector<DirOp>& dirs, const std::vector<FileOp>& files, int64_t* srcMtime,
               int64_t* dstMtime);
  int32_t remove(uint64_t uin, const std::vector<DirOp>& dirs, const std::vector<FileOp>& files,
                 int64_t* freedSpace, uint32_t* freedCount, int64_t* parentMtime = nullptr);

  // ----- uploads -----
  // Checks an upload.  When the drive already holds that body the file is stored at once
  // (existing set, `out` the file, `parentMtime` the folder's time when this call stored it);
  // otherwise a session is opened (`session` filled).
  int32_t checkUpload(uint64_t uin, const UploadIntent& intent, bool* existing,
                      tavlen::FileItem* out, UploadSession* session,
                      int64_t* parentMtime = nullptr);
  bool uploadSession(uint64_t uin, const std::string& checkKey, UploadSession* out);
  // Stores the file of an upload whose body is in place (or comes with it, kept), checking the target (and the body)
  // again under the write lock.
  int32_t commitUpload(const UploadSession& session, tavlen::FileItem* out);
  // The same for several uploads in one transaction: each is checked and stored on its own (a
  // refused or failed one changes nothing), and all that were stored commit together.  A
  // failure of the commit itself throws SqlError (then none is stored).
  // `parentMtimes` (may be null) gets each stored file's folder time.
  void commitUploads(const std::vector<const UploadSession*>& sessions,
                     std::vector<tavlen::FileItem>* out, std::vector<int32_t>* codes,
                     std::vector<int64_t>* parentMtimes = nullptr);
  // Removes a body that no file and no waiting upload names.
  void dropUnreferencedBody(const std::string& sha) { collectGarbage({sha}); }

  // ----- settings and clipboard -----
  std::string setting(uint64_t uin, const std::string& key, bool* found);
  void setSetting(uint64_t uin, const std::string& key, const std::string& value);
  int64_t addClipboard(uint64_t uin, const std::string& deviceId, const std::string& body);
  // Messages after `since` (bodies), newest version in `latest`.
  std::vector<std::string> clipboardSince(uint64_t uin, int64_t since, int64_t* latest);

  // ----- consistency (tests and tools) -----
  // Rows whose body is missing or of the wrong size; 0 in a sound folder.
  int countRowsWithoutBody();

  // ----- durability -----
  // Rows changed so far (tells whether a call wrote), and the sync that makes every commit so
  // far survive a power loss (a no-op when the folder was opened without syncing).
  int64_t totalChanges() const { return db_.totalChanges(); }
  // Changes to the tree recorded so far (entries of the change feed, committed or not).
  uint64_t changesNoted() const { return changesNoted_; }
  bool syncCommits() const { return !options_.syncBodies || db_.syncLog(); }

 private:
  void createSchema();
  std::string newKey();
  std::string newFileId();
  bool dirOf(uint64_t uin, const std::string& key, std::string* parent, std::string* name);
  bool nameTaken(const std::string& parentKey, const std::string& fold,
                 const std::string& exceptDir, const std::string& exceptFile);
  bool isBelow(const std::string& key, const std::string& ancestor);
  // What a folder's check digest guards: a rename or move may carry the digest of the folder's
  // own line (its name); a deletion's digest must match the whole content.
  enum DigestUse { kForRename, kForDelete };
  int32_t checkDirDigest(uint64_t uin, const std::string& key, const std::string& name,
                         const std::string& digest, DigestUse use);
  void noteChange(uint64_t uin, const std::string& dirKey, int64_t time);
  // The time of a change about to be noted: the clock, but always past the last change noted
  // (by any process), so that no two changes share a time and a step back of the clock does
  // not reuse one.  Inside the change's write transaction.
  int64_t changeTime();
  void touchDir(const std::string& key, int64_t time);
  void trimFeed();
  // One upload's row, in its own transaction (a savepoint inside commitUploads' one).
  int32_t commitUploadRow(const UploadSession& s, tavlen::FileItem* out, std::string* replacedSha,
                          int64_t* parentMtime);
  void collectGarbage(const std::set<std::string>& shas);
  void fillFile(Sql::Stmt& st, tavlen::FileItem* out);
  void fillDir(Sql::Stmt& st, tavlen::DirItem* out);

  StoreOptions options_;
  uint64_t changesNoted_ = 0;
  Sql db_;
  BodyStore bodies_;
  uint64_t commitsSinceTrim_ = 0;
};

// check_file_sha as a request carries it (raw 20 bytes, or 40 hexadecimal digits) to raw bytes;
// empty when it is neither.
std::string rawSha(const std::string& carried);

}  // namespace drivesvc
