// Changes to the folder tree: create, rename, move, delete and the two steps of an upload.
// Each checks everything it was asked to check before it changes anything, inside one
// BEGIN IMMEDIATE transaction, so a refused request leaves the drive as it was.
#include <algorithm>
#include <set>

#include "platform/drivesvc/DriveNames.h"
#include "platform/drivesvc/DriveStore.h"

namespace drivesvc {
namespace {

// The limit counts the folders and files of one request together: 600 folders and 400 files pass,
// and one entry more is refused before a transaction is opened.
constexpr size_t kMaxBatch = 1000;

}  // namespace

// Looks a folder up by key and uin together, so a key held under another uin reads as not found. A
// NULL pdir_key comes back as an empty parent, which renameDir and remove take as the mark of the
// root. Either output pointer may be null.
bool DriveStore::dirOf(uint64_t uin, const std::string& key, std::string* parent,
                       std::string* name) {
  Sql::Stmt st = db_.prepare("SELECT pdir_key, name FROM dirs WHERE dir_key=?1 AND uin=?2");
  st.bindBlob(1, key).bind(2, static_cast<int64_t>(uin));
  if (!st.step()) return false;
  if (parent) *parent = st.isNull(0) ? std::string() : st.blob(0);
  if (name) *name = st.text(1);
  return true;
}

// Folders and files share one set of names within a parent, so both tables are searched, and names
// are compared by fold, not by spelling. The entry being renamed or moved is passed as the
// exception; without it, a rename that changes the spelling but not the fold would collide with
// its own row.
bool DriveStore::nameTaken(const std::string& parentKey, const std::string& fold,
                           const std::string& exceptDir, const std::string& exceptFile) {
  Sql::Stmt d = db_.prepare("SELECT 1 FROM dirs WHERE pdir_key=?1 AND fold=?2 AND dir_key<>?3");
  d.bindBlob(1, parentKey).bindText(2, fold).bindBlob(3, exceptDir);
  if (d.step()) return true;
  Sql::Stmt f = db_.prepare("SELECT 1 FROM files WHERE pdir_key=?1 AND fold=?2 AND file_id<>?3");
  f.bindBlob(1, parentKey).bindText(2, fold).bindText(3, exceptFile);
  return f.step();
}

// Climbs from key through pdir_key and compares at each step, starting with key itself, so a
// folder counts as below itself. move() relies on that to refuse a folder whose target is that
// same folder. A missing row or a NULL parent ends the climb with false.
bool DriveStore::isBelow(const std::string& key, const std::string& ancestor) {
  std::string cur = key;
  // The depth is bounded by the tree; the bound only guards against a damaged table.
  for (int depth = 0; depth < 10000 && !cur.empty(); ++depth) {
    if (cur == ancestor) return true;
    Sql::Stmt st = db_.prepare("SELECT pdir_key FROM dirs WHERE dir_key=?1");
    st.bindBlob(1, cur);
    if (!st.step() || st.isNull(0)) return false;
    cur = st.blob(0);
  }
  return false;
}

// An empty digest asks for no check and passes. name must be the stored name, not the one a
// request wants to give, because the digest covers it.
int32_t DriveStore::checkDirDigest(uint64_t uin, const std::string& key, const std::string& name,
                                   const std::string& digest, DigestUse use) {
  if (digest.empty()) return 0;
  // The comparison is by exact text, so A to Z are lowered first, whatever the locale.
  std::string wanted = digest;
  std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  // The digest of the folder's own line covers its name alone, which is all a rename or a move
  // can lose; a deletion is checked against everything the folder holds now, so that what
  // another device added after the client's scan is never removed with it.
  if (use == kForRename && wanted == folderCheckDigest(name, {})) return 0;
  std::vector<DigestEntry> entries;
  // The recursion starts at the folder's children, so paths are relative to the folder: if it
  // holds a.txt and a subfolder B with c.txt, the rows are B, B\c.txt and a.txt. The last SELECT
  // is needed for a.txt, because the folder itself is not in sub.
  Sql::Stmt st = db_.prepare(
      "WITH RECURSIVE sub(dir_key, path) AS ("
      " SELECT dir_key, name FROM dirs WHERE pdir_key=?1 AND uin=?2"
      " UNION ALL SELECT d.dir_key, sub.path || '\\' || d.name FROM dirs d JOIN sub ON "
      "d.pdir_key=sub.dir_key)"
      " SELECT path, 1, NULL FROM sub"
      " UNION ALL SELECT sub.path || '\\' || f.name, 0, f.sha FROM files f JOIN sub ON "
      "f.pdir_key=sub.dir_key"
      " UNION ALL SELECT f.name, 0, f.sha FROM files f WHERE f.pdir_key=?1");
  st.bindBlob(1, key).bind(2, static_cast<int64_t>(uin));
  while (st.step()) {
    DigestEntry e;
    e.relativePath = st.text(0);
    e.isFolder = st.integer(1) != 0;
    // Folder rows carry NULL in the third column, so it is read for files alone.
    if (!e.isFolder) e.fileSha = st.blob(2);
    entries.push_back(std::move(e));
  }
  return wanted == folderCheckDigest(name, entries) ? 0 : kErrShaMismatch;
}

void DriveStore::touchDir(const std::string& key, int64_t time) {
  db_.prepare("UPDATE dirs SET mtime=?2 WHERE dir_key=?1").bindBlob(1, key).bind(2, time).run();
}

// Removes those of the given bodies that no row names any longer. A body belongs to its digest and
// not to one file, and rows of every uin count: when one of two files with the same sha is
// deleted, the other row keeps the body. Call it after the commit that dropped the old rows, since
// it judges by the rows it finds.
void DriveStore::collectGarbage(const std::set<std::string>& shas) {
  if (shas.empty()) return;
  // Under the write lock: an upload that reuses a body checks for it under the same lock, and
  // a body placed for an upload stays while its announcement waits, so a body is never removed
  // between its placing (or check) and its row.
  Sql::Transaction tx(db_);
  for (const std::string& sha : shas) {
    Sql::Stmt f = db_.prepare(
        "SELECT 1 FROM files WHERE sha=?1 UNION ALL SELECT 1 FROM uploads WHERE sha=?1 LIMIT 1");
    f.bindBlob(1, sha);
    if (f.step()) continue;
    // Nothing here tells whether the body lies in the table or in bodies_, so it is dropped from
    // both.
    db_.prepare("DELETE FROM small_bodies WHERE sha=?1").bindBlob(1, sha).run();
    bodies_.removeBody(sha);
  }
  tx.commit();
}

// The parent and the name are checked under the same write lock as the INSERT, so no other writer
// can take the name in between. out is filled by reading the new row back.
int32_t DriveStore::createDir(uint64_t uin, const std::string& parentKey, const std::string& name,
                              tavlen::DirItem* out, int64_t attr, int64_t* parentMtime) {
  if (!isValidName(name)) return kErrBadName;
  Sql::Transaction tx(db_);
  if (!dir(uin, parentKey, nullptr)) return kErrNotFound;
  std::string fold = foldName(name);
  if (nameTaken(parentKey, fold, std::string(), std::string())) return kErrNameExists;
  // One t serves the new folder's ctime and mtime, the parent's mtime, the change note and
  // *parentMtime, so the caller learns the same time that was stored.
  int64_t t = changeTime();
  std::string key = newKey();
  db_.prepare(
         "INSERT INTO dirs(dir_key, uin, pdir_key, name, fold, ctime, mtime, attr) "
         "VALUES(?1,?2,?3,?4,?5,?6,?6,?7)")
      .bindBlob(1, key)
      .bind(2, static_cast<int64_t>(uin))
      .bindBlob(3, parentKey)
      .bindText(4, name)
      .bindText(5, fold)
      .bind(6, t)
      .bind(7, attr & kFolderAttrBits)
      .run();
  touchDir(parentKey, t);
  noteChange(uin, parentKey, t);
  dir(uin, key, out);
  tx.commit();
  trimFeed();
  if (parentMtime) *parentMtime = t;
  return 0;
}

int32_t DriveStore::renameDir(uint64_t uin, const DirOp& op, int64_t* parentMtime) {
  if (!isValidName(op.newName)) return kErrBadName;
  Sql::Transaction tx(db_);
  std::string parent, name;
  if (!dirOf(uin, op.key, &parent, &name)) return kErrNotFound;
  if (parent.empty()) return kErrBadRequest;  // the root keeps its (empty) name
  // Checked against the old name, the one the client knew when it computed the digest.
  if (int32_t rc = checkDirDigest(uin, op.key, name, op.checkDigest, kForRename)) return rc;
  std::string fold = foldName(op.newName);
  if (nameTaken(parent, fold, op.key, std::string())) return kErrNameExists;
  int64_t t = changeTime();
  // A ?5 below 0 keeps the stored attr. A negative op.attr is passed as -1 and not masked, because
  // the mask could turn it into a non-negative number that would overwrite the attr.
  db_.prepare(
         "UPDATE dirs SET name=?2, fold=?3, mtime=?4, attr=CASE WHEN ?5 < 0 THEN attr ELSE ?5 END"
         " WHERE dir_key=?1")
      .bindBlob(1, op.key)
      .bindText(2, op.newName)
      .bindText(3, fold)
      .bind(4, t)
      .bind(5, op.attr < 0 ? int64_t{-1} : (op.attr & kFolderAttrBits))
      .run();
  touchDir(parent, t);
  noteChange(uin, parent, t);
  tx.commit();
  trimFeed();
  *parentMtime = t;
  return 0;
}

// The file keeps its id, version, ctime and attr_mtime, as its content does not change. f is read
// before the UPDATE and supplies both the digest to check and the parent to touch.
int32_t DriveStore::renameFile(uint64_t uin, const FileOp& op, int64_t* parentMtime,
                               int64_t* fileMtime) {
  if (!isValidName(op.newName)) return kErrBadName;
  Sql::Transaction tx(db_);
  tavlen::FileItem f;
  if (!file(uin, op.id, &f)) return kErrNotFound;
  // An empty checkSha skips the check; otherwise rawSha brings the client's digest into the form
  // kept in the row.
  if (!op.checkSha.empty() && rawSha(op.checkSha) != f.file_sha()) return kErrShaMismatch;
  std::string fold = foldName(op.newName);
  if (nameTaken(f.pdir_key(), fold, std::string(), op.id)) return kErrNameExists;
  int64_t t = changeTime();
  db_.prepare("UPDATE files SET name=?2, fold=?3, mtime=?4 WHERE file_id=?1")
      .bindText(1, op.id)
      .bindText(2, op.newName)
      .bindText(3, fold)
      .bind(4, t)
      .run();
  touchDir(f.pdir_key(), t);
  noteChange(uin, f.pdir_key(), t);
  tx.commit();
  trimFeed();
  *parentMtime = t;
  *fileMtime = t;
  return 0;
}

// Works in two passes: every entry is checked and planned first, then all are written, so a
// refusal at the last entry still comes before the first UPDATE. An empty newName keeps the
// present name. Source and target may be the same folder, which makes the call a batch of renames.
int32_t DriveStore::move(uint64_t uin, const std::string& srcParent, const std::string& dstParent,
                         const std::vector<DirOp>& dirs, const std::vector<FileOp>& files,
                         int64_t* srcMtime, int64_t* dstMtime) {
  if (dirs.size() + files.size() > kMaxBatch) return kErrTooLarge;
  Sql::Transaction tx(db_);
  if (!dir(uin, srcParent, nullptr) || !dir(uin, dstParent, nullptr)) return kErrNotFound;
  std::set<std::string> targetFolds;  // two entries of one batch may not meet under one name
  struct Planned {
    bool isDir;
    std::string id, name, fold;
  };
  std::vector<Planned> plan;
  for (const DirOp& op : dirs) {
    std::string parent, name;
    // Each entry must lie directly in srcParent; otherwise the folder it really leaves would get
    // no new mtime and no change note.
    if (!dirOf(uin, op.key, &parent, &name) || parent != srcParent) return kErrNotFound;
    std::string newName = op.newName.empty() ? name : op.newName;
    if (!isValidName(newName)) return kErrBadName;
    if (int32_t rc = checkDirDigest(uin, op.key, name, op.checkDigest, kForRename)) return rc;
    // A folder cannot go into itself or below itself.
    if (isBelow(dstParent, op.key)) return kErrBadRequest;
    std::string fold = foldName(newName);
    // nameTaken sees the rows as they were before the batch, and targetFolds holds the names
    // planned so far. Say a and b go to a target without an a, and b is to be called a: nameTaken
    // passes both, and the second insert refuses b.
    if (nameTaken(dstParent, fold, op.key, std::string()) || !targetFolds.insert(fold).second)
      return kErrNameExists;
    plan.push_back({true, op.key, newName, fold});
  }
  for (const FileOp& op : files) {
    tavlen::FileItem f;
    if (!file(uin, op.id, &f) || f.pdir_key() != srcParent) return kErrNotFound;
    if (!op.checkSha.empty() && rawSha(op.checkSha) != f.file_sha()) return kErrShaMismatch;
    std::string newName = op.newName.empty() ? f.filename() : op.newName;
    if (!isValidName(newName)) return kErrBadName;
    std::string fold = foldName(newName);
    // The same set as for the folders, so a file cannot land on the name of a folder moved with
    // it.
    if (nameTaken(dstParent, fold, std::string(), op.id) || !targetFolds.insert(fold).second)
      return kErrNameExists;
    plan.push_back({false, op.id, newName, fold});
  }
  int64_t t = changeTime();
  // Each entry needs one UPDATE of its own row. What lies in a moved folder hangs on its dir_key,
  // which stays the same, so the whole subtree follows.
  for (const Planned& p : plan) {
    if (p.isDir)
      db_.prepare("UPDATE dirs SET pdir_key=?2, name=?3, fold=?4, mtime=?5 WHERE dir_key=?1")
          .bindBlob(1, p.id)
          .bindBlob(2, dstParent)
          .bindText(3, p.name)
          .bindText(4, p.fold)
          .bind(5, t)
          .run();
    else
      db_.prepare("UPDATE files SET pdir_key=?2, name=?3, fold=?4, mtime=?5 WHERE file_id=?1")
          .bindText(1, p.id)
          .bindBlob(2, dstParent)
          .bindText(3, p.name)
          .bindText(4, p.fold)
          .bind(5, t)
          .run();
  }
  touchDir(srcParent, t);
  touchDir(dstParent, t);
  noteChange(uin, srcParent, t);
  if (dstParent != srcParent) noteChange(uin, dstParent, t);
  tx.commit();
  trimFeed();
  *srcMtime = t;
  *dstMtime = t;
  return 0;
}

// The entries may overlap, for instance a folder and a file inside it, and each row is still
// counted once. freedCount takes folders and files alike; freedSpace adds the size of each deleted
// file row, even if another row still uses the same body.
int32_t DriveStore::remove(uint64_t uin, const std::vector<DirOp>& dirs,
                           const std::vector<FileOp>& files, int64_t* freedSpace,
                           uint32_t* freedCount, int64_t* parentMtime) {
  if (dirs.size() + files.size() > kMaxBatch) return kErrTooLarge;
  std::set<std::string> shas;
  *freedSpace = 0;
  *freedCount = 0;
  {
    Sql::Transaction tx(db_);
    // Gathered during the checks, while the rows that name the parents still exist.
    std::set<std::string> parents;
    for (const DirOp& op : dirs) {
      std::string parent, name;
      if (!dirOf(uin, op.key, &parent, &name)) return kErrNotFound;
      if (parent.empty()) return kErrBadRequest;  // never the root
      if (int32_t rc = checkDirDigest(uin, op.key, name, op.checkDigest, kForDelete)) return rc;
      parents.insert(parent);
    }
    for (const FileOp& op : files) {
      tavlen::FileItem f;
      if (!file(uin, op.id, &f)) return kErrNotFound;
      if (!op.checkSha.empty() && rawSha(op.checkSha) != f.file_sha()) return kErrShaMismatch;
      parents.insert(f.pdir_key());
    }
    // sub begins with the folder itself, given as ?1, so its direct files and its own row are
    // covered too, unlike in the listing of checkDirDigest.
    const char kSubtree[] =
        "WITH RECURSIVE sub(dir_key) AS (SELECT ?1 UNION ALL"
        " SELECT d.dir_key FROM dirs d JOIN sub ON d.pdir_key=sub.dir_key) ";
    for (const DirOp& op : dirs) {
      // Digests and sizes are read before the rows go, as they cannot be found afterwards.
      Sql::Stmt fs =
          db_.prepare(std::string(kSubtree) +
                      "SELECT sha, size FROM files WHERE pdir_key IN (SELECT dir_key FROM sub)");
      fs.bindBlob(1, op.key);
      while (fs.step()) {
        shas.insert(fs.blob(0));
        *freedSpace += fs.integer(1);
        ++*freedCount;
      }
      // Files go before folders: sub is found through the dirs rows, and once those are gone the
      // files of deeper folders could no longer be reached.
      db_.prepare(std::string(kSubtree) +
                  "DELETE FROM files WHERE pdir_key IN (SELECT dir_key FROM sub)")
          .bindBlob(1, op.key)
          .run();
      // changes() then gives the rows of this DELETE, the folders. A folder with one subfolder and
      // three files adds 3 and then 2, so 5. If op.key already went with a folder earlier in the
      // list, the statements match nothing and add 0.
      db_.prepare(std::string(kSubtree) +
                  "DELETE FROM dirs WHERE dir_key IN (SELECT dir_key FROM sub)")
          .bindBlob(1, op.key)
          .run();
      *freedCount += static_cast<uint32_t>(db_.changes());
    }
    for (const FileOp& op : files) {
      tavlen::FileItem f;
      if (!file(uin, op.id, &f)) continue;  // inside a folder deleted above
      db_.prepare("DELETE FROM files WHERE file_id=?1").bindText(1, op.id).run();
      shas.insert(f.file_sha());
      *freedSpace += f.file_size();
      ++*freedCount;
    }
    int64_t t = changeTime();
    for (const std::string& parent : parents) {
      if (!dir(uin, parent, nullptr)) continue;  // itself deleted by this request
      touchDir(parent, t);
      noteChange(uin, parent, t);
    }
    tx.commit();
    if (parentMtime) *parentMtime = t;
  }
  collectGarbage(shas);
  trimFeed();
  return 0;
}

// The first step of an upload has three good outcomes. If the name already holds this sha and
// size, nothing is written. If the body is already kept, the file row is written at once.
// Otherwise a session and an uploads row are made, and commitUpload finishes the work. *existing
// is true in the first two, and *parentMtime is set in the second alone.
int32_t DriveStore::checkUpload(uint64_t uin, const UploadIntent& in, bool* existing,
                                tavlen::FileItem* out, UploadSession* session,
                                int64_t* parentMtime) {
  *existing = false;
  if (!isValidName(in.name)) return kErrBadName;
  // The digest must come as 20 raw bytes; its 40-character hex text would be refused.
  if (in.sha.size() != 20) return kErrBadRequest;
  if (in.size > options_.maxFileSize) return kErrTooLarge;
  std::string replaced;
  {
    Sql::Transaction tx(db_);
    if (!dir(uin, in.parentKey, nullptr)) return kErrNotFound;
    std::string fold = foldName(in.name);
    // nameTaken does not fit here: a folder of this name is a clash, but a file of this name may
    // be the version to replace.
    Sql::Stmt d = db_.prepare("SELECT 1 FROM dirs WHERE pdir_key=?1 AND fold=?2");
    d.bindBlob(1, in.parentKey).bindText(2, fold);
    if (d.step()) return kErrNameExists;
    Sql::Stmt fs =
        db_.prepare("SELECT file_id, sha, size, version FROM files WHERE pdir_key=?1 AND fold=?2");
    fs.bindBlob(1, in.parentKey).bindText(2, fold);
    std::string fileId;
    int64_t version = 1;
    // A replacement needs a checkSha that names the stored content. It keeps the file's id and
    // counts on: stored version 3 becomes 4. A new name gets a new id and version 1.
    if (fs.step()) {
      std::string id = fs.text(0), sha = fs.blob(1);
      if (sha == in.sha && static_cast<uint64_t>(fs.integer(2)) == in.size) {
        // The drive holds this very version already: nothing to do.
        *existing = true;
        file(uin, id, out);
        return 0;
      }
      if (in.checkSha.empty()) return kErrNameExists;
      if (rawSha(in.checkSha) != sha) return kErrShaMismatch;
      fileId = id;
      version = fs.integer(3) + 1;
      replaced = sha;
    } else {
      if (!in.checkSha.empty()) return kErrShaMismatch;  // the version to replace is gone
      fileId = newFileId();
    }
    int64_t t = changeTime();
    int64_t ctime = in.ctime > 0 ? in.ctime : t;
    if (hasBody(in.sha, in.size)) {
      // A replacement meets its own file_id and takes the update branch, which leaves ctime out,
      // so the file keeps its first creation time.
      db_.prepare(
             "INSERT INTO files(file_id, uin, pdir_key, name, fold, size, sha, md5, ctime, mtime, "
             "attr_mtime, version, attr)"
             " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13) ON CONFLICT(file_id) DO UPDATE"
             " SET name=?4, fold=?5, size=?6, sha=?7, md5=?8, mtime=?10, attr_mtime=?11,"
             " version=?12, attr=?13")
          .bindText(1, fileId)
          .bind(2, static_cast<int64_t>(uin))
          .bindBlob(3, in.parentKey)
          .bindText(4, in.name)
          .bindText(5, fold)
          .bind(6, static_cast<int64_t>(in.size))
          .bindBlob(7, in.sha)
          .bindBlob(8, in.md5)
          .bind(9, ctime)
          .bind(10, t)
          .bind(11, in.attrMtime)
          .bind(12, version)
          .bind(13, in.attr)
          .run();
      touchDir(in.parentKey, t);
      noteChange(uin, in.parentKey, t);
      file(uin, fileId, out);
      *existing = true;
      if (parentMtime) *parentMtime = t;
    } else {
      // The session is filled in this branch alone, so the caller must look at *existing before
      // using it.
      session->checkKey = newKey();
      session->uin = uin;
      session->fileId = fileId;
      session->sha = in.sha;
      session->size = in.size;
      // This row carries what commitUploadRow needs later, and while it stands collectGarbage
      // spares the body. replace_sha records the content the client expects to replace, so that a
      // change made meanwhile is noticed.
      db_.prepare(
             "INSERT INTO uploads(check_key, uin, pdir_key, name, file_id, size, sha, md5, ctime, "
             "attr_mtime,"
             " replace_sha, mtime, created, attr)"
             " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?12,?13)")
          .bindBlob(1, session->checkKey)
          .bind(2, static_cast<int64_t>(uin))
          .bindBlob(3, in.parentKey)
          .bindText(4, in.name)
          .bindText(5, fileId)
          .bind(6, static_cast<int64_t>(in.size))
          .bindBlob(7, in.sha)
          .bindBlob(8, in.md5)
          .bind(9, ctime)
          .bind(10, in.attrMtime)
          .bindBlob(11, rawSha(in.checkSha))
          .bind(12, t)
          .bind(13, in.attr)
          .run();
      // No file row holds this yet, so out is filled by hand. The mtime is the t kept in the
      // uploads row, which the file receives at the commit.
      out->set_file_id(fileId);
      out->set_filename(in.name);
      out->set_file_mtime(t);
      out->set_file_ctime(ctime);
      out->set_file_version(static_cast<uint32_t>(version));
      // The old version stays in its row until the upload is committed, so its body must not be
      // collected now.
      replaced.clear();
    }
    tx.commit();
  }
  if (!replaced.empty()) collectGarbage({replaced});
  trimFeed();
  return 0;
}

// Rebuilds a session from its uploads row, for the same uin alone. keep and body are not in the
// row and stay as the caller set them; on false nothing in out is changed.
bool DriveStore::uploadSession(uint64_t uin, const std::string& checkKey, UploadSession* out) {
  Sql::Stmt st =
      db_.prepare("SELECT file_id, sha, size FROM uploads WHERE check_key=?1 AND uin=?2");
  st.bindBlob(1, checkKey).bind(2, static_cast<int64_t>(uin));
  if (!st.step()) return false;
  out->checkKey = checkKey;
  out->uin = uin;
  out->fileId = st.text(0);
  out->sha = st.blob(1);
  out->size = static_cast<uint64_t>(st.integer(2));
  return true;
}

int32_t DriveStore::commitUpload(const UploadSession& s, tavlen::FileItem* out) {
  std::string replaced;
  int64_t parentMtime = 0;
  int32_t code = commitUploadRow(s, out, &replaced, &parentMtime);
  if (code != 0) return code;
  // When old and new content have the same digest, the body is still in use and there is nothing
  // to collect.
  if (!replaced.empty() && replaced != s.sha) collectGarbage({replaced});
  trimFeed();
  return 0;
}

// Stores many uploads in one transaction, with results by index: out, codes and parentMtimes line
// up with sessions. A refused entry does not stop the others, and its parent time stays 0.
void DriveStore::commitUploads(const std::vector<const UploadSession*>& sessions,
                               std::vector<tavlen::FileItem>* out, std::vector<int32_t>* codes,
                               std::vector<int64_t>* parentMtimes) {
  out->assign(sessions.size(), tavlen::FileItem());
  codes->assign(sessions.size(), kErrStorage);
  std::vector<int64_t> times(sessions.size(), 0);
  std::set<std::string> replacedBodies;
  {
    Sql::Transaction tx(db_);
    for (size_t i = 0; i < sessions.size(); ++i) {
      std::string replaced;
      try {
        (*codes)[i] = commitUploadRow(*sessions[i], &(*out)[i], &replaced, &times[i]);
      } catch (const SqlError&) {
        // Its savepoint is undone and the others stand, unless SQLite ended the whole
        // transaction with the failure: then none is stored (the caller refuses them all).
        if (!db_.inTransaction()) throw;
        (*codes)[i] = kErrStorage;
      }
      if ((*codes)[i] == 0 && !replaced.empty() && replaced != sessions[i]->sha)
        replacedBodies.insert(replaced);
    }
    tx.commit();
  }
  if (parentMtimes) parentMtimes->swap(times);
  // The replaced bodies go once no row names them any more, after the commit, as for one.
  collectGarbage(replacedBodies);
  for (int32_t code : *codes)
    if (code == 0) trimFeed();
}

// Does the second step of an upload for one session. It opens its own Transaction, which nests as
// a savepoint when commitUploads already holds one. *replacedSha may be set even when a later
// check fails, so callers must test the code first, and they collect the old body after their
// commit.
int32_t DriveStore::commitUploadRow(const UploadSession& s, tavlen::FileItem* out,
                                    std::string* replacedSha, int64_t* parentMtime) {
  std::string& replaced = *replacedSha;
  {
    Sql::Transaction tx(db_);
    Sql::Stmt u = db_.prepare(
        "SELECT pdir_key, name, md5, ctime, attr_mtime, replace_sha, mtime, attr FROM uploads"
        " WHERE check_key=?1 AND uin=?2");
    u.bindBlob(1, s.checkKey).bind(2, static_cast<int64_t>(s.uin));
    if (!u.step()) return kErrNotFound;
    std::string parent = u.blob(0), name = u.text(1), md5 = u.blob(2), replaceSha = u.blob(5);
    int64_t ctime = u.integer(3), attrMtime = u.integer(4), mtime = u.integer(6),
            attr = u.integer(7);
    // The announcement is used up even by a refusal: the refusal paths below commit, so this
    // DELETE holds and the client has to announce again. The kErrStorage returns leave without a
    // commit, so there the announcement stays.
    db_.prepare("DELETE FROM uploads WHERE check_key=?1").bindBlob(1, s.checkKey).run();
    // The target may have changed since the check: check it again under the write lock.
    if (!dir(s.uin, parent, nullptr)) {
      tx.commit();
      return kErrNotFound;
    }
    std::string fold = foldName(name);
    int64_t version = 1;
    Sql::Stmt d = db_.prepare("SELECT 1 FROM dirs WHERE pdir_key=?1 AND fold=?2");
    d.bindBlob(1, parent).bindText(2, fold);
    int32_t refusal = d.step() ? kErrNameExists : 0;
    Sql::Stmt fs =
        db_.prepare("SELECT file_id, sha, version FROM files WHERE pdir_key=?1 AND fold=?2");
    fs.bindBlob(1, parent).bindText(2, fold);
    // A different id means that another file took the name. The same id with other content means
    // that someone replaced it since the check: announced against X, now holding Y, gives
    // kErrShaMismatch. The version is counted from the present row, not from the announcement.
    if (!refusal && fs.step()) {
      if (fs.text(0) != s.fileId)
        refusal = kErrNameExists;
      else if (fs.blob(1) != replaceSha)
        refusal = kErrShaMismatch;
      else
        replaced = fs.blob(1), version = fs.integer(2) + 1;
    } else if (!refusal && !replaceSha.empty()) {
      refusal = kErrShaMismatch;
    }
    if (refusal) {
      tx.commit();
      return refusal;
    }
    if (s.keep) {
      // The body commits with its row.  One of the same digest kept already is the same body
      // and stays.
      if (s.body.size() != s.size || !keeps(s.size)) return kErrStorage;
      db_.prepare(
             "INSERT INTO small_bodies(sha, size, body) VALUES(?1,?2,?3)"
             " ON CONFLICT(sha) DO NOTHING")
          .bindBlob(1, s.sha)
          .bind(2, static_cast<int64_t>(s.size))
          .bindBlob(3, s.body)
          .run();
    } else if (!hasBody(s.sha, s.size)) {
      // Placed by the writer before this commit; a body removed meanwhile (by hand, or by an
      // expired announcement's clean-up) is no ground for a row.
      return kErrStorage;
    }
    // The file's mtime is the one announced by checkUpload, so what the client was told then still
    // holds, while the parent below gets the time of the commit.
    db_.prepare(
           "INSERT INTO files(file_id, uin, pdir_key, name, fold, size, sha, md5, ctime, mtime, "
           "attr_mtime, version, attr)"
           " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13) ON CONFLICT(file_id) DO UPDATE"
           " SET pdir_key=?3, name=?4, fold=?5, size=?6, sha=?7, md5=?8, mtime=?10,"
           " attr_mtime=?11, version=?12, attr=?13")
        .bindText(1, s.fileId)
        .bind(2, static_cast<int64_t>(s.uin))
        .bindBlob(3, parent)
        .bindText(4, name)
        .bindText(5, fold)
        .bind(6, static_cast<int64_t>(s.size))
        .bindBlob(7, s.sha)
        .bindBlob(8, md5)
        .bind(9, ctime)
        .bind(10, mtime)
        .bind(11, attrMtime)
        .bind(12, version)
        .bind(13, attr)
        .run();
    int64_t t = changeTime();
    touchDir(parent, t);
    noteChange(s.uin, parent, t);
    file(s.uin, s.fileId, out);
    tx.commit();
    *parentMtime = t;
  }
  return 0;
}

}  // namespace drivesvc
