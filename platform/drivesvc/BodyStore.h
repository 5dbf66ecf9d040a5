#pragma once
// The file bodies of a service folder, stored by content digest, and the temporary files they
// are written into.  The only file of the service that calls the file system.
//
//   <folder>/bodies/<first two hex digits>/<SHA-1 hex>   a whole body, never changed
//   <folder>/tmp/<pid>-<random>.part                     a body being written
//
// Write order (what makes a killed writer harmless): a body is written into a temporary file
// that its writer holds locked (flock), synced, and renamed into bodies/ (the folder synced)
// before the row that names it commits.  So every row's body is whole on disk; a writer killed
// earlier leaves a temporary file, which is not counted anywhere and which the next sweep
// removes once no live process holds it, or a body no row names.  place() touches no state of
// the store and may run on any thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/drivesvc/DriveNames.h"

namespace drivesvc {

// Makes the folder and each missing folder on the way to it, the user's alone (0700); folders
// that exist keep their modes.  False, with the folder that could not be made and why in
// *error, when one of them cannot be made or something that is not a folder has its name.
bool makePrivateFolders(const std::string& path, std::string* error);

// Writes a file from its start, in order.  A large file (announced at construction, at least
// directFrom bytes) goes to
// the disk past the page cache: the bytes gather in an aligned buffer and leave in pieces of
// kPiece written directly (O_DIRECT), which costs a fraction of the CPU of a copy into the
// cache; whole pieces handed over in aligned memory leave from there without the copy.  What
// is left at the end (less than a piece) is written through the cache by
// finish().  A file system that refuses direct writes gets every byte through the cache.  A
// small file is written through the cache at once.  The caller syncs the file after finish().
// Turns direct transfers on for fd (O_DIRECT) and returns an aligned buffer of
// FileAppender::kPiece bytes for them (free() it); null, with fd left as it was, where the file
// system refuses them.  stopDirect turns them off again.
char* startDirect(int fd);
bool stopDirect(int fd);
// Memory for direct transfers, `bytes` long, free()d by the caller; null when there is none.
// Memory of 2 MiB or more starts on a huge page's boundary and asks to be backed by huge
// pages: the kernel then pins a few large pages for each direct read or write of it instead of
// a thousand small ones, which on this machine's virtual disk halved the time of a 1 GiB body
// read and written directly through a ring of 4 MiB pieces (medians of 8: 1.6 s against 2.9 s).
char* allocateDirect(size_t bytes);

// Reads `size` bytes of the open file `source` from `offset`, in the places `room` hands out
// (it gives a buffer and its length, or null with errno set to stop), each read told to
// `filled` (false to stop, errno set).  False on any stop; *sourceFailed, with errno, when the
// source could not be read or held fewer bytes (EIO).
bool readFrom(int source, uint64_t offset, uint64_t size,
              const std::function<char*(size_t* length)>& room,
              const std::function<bool(size_t bytes)>& filled, bool* sourceFailed);

class FileAppender {
 public:
  static constexpr size_t kPiece = 1u << 20;
  // Files of mid size are written and read faster through the cache (the kernel overlaps their
  // writeback and read-ahead with the work); direct transfers pay off from here.
  static constexpr uint64_t kDirectFrom = 64u << 20;
  // fd: a regular file open for writing, empty; expectedSize: the bytes that will come.
  FileAppender(int fd, uint64_t expectedSize, uint64_t directFrom = kDirectFrom);
  ~FileAppender();
  FileAppender(const FileAppender&) = delete;
  FileAppender& operator=(const FileAppender&) = delete;
  // Appends; false with errno set on a failure (the file is then incomplete).
  bool append(const void* data, size_t size);
  // Writes what waits; false with errno set.  Appending may go on afterwards (through the cache).
  bool finish();
  // Bytes appended (written or waiting).
  uint64_t size() const { return end_; }
  bool direct() const { return direct_; }

 private:
  bool writeAll(const char* data, size_t size, uint64_t offset);
  bool leaveDirect();
  int fd_;
  bool direct_ = false;
  char* buffer_ = nullptr;  // kPiece bytes, aligned, while direct
  size_t held_ = 0;         // bytes in buffer_
  uint64_t end_ = 0;        // bytes appended
  uint64_t sinceFlush_ = 0;  // cached bytes written after flushedTo_
  uint64_t flushedTo_ = 0;   // writeback was started for the cached bytes before
};

// Syncs a file on a thread of its own while its writer goes on writing it.  On this machine's
// virtual disk a sync costs about a millisecond for each MiB written since the sync before, even
// when the writeback of those bytes started (and ended) long before: the disk's own cache is
// emptied then.  A mid-size body synced only at its end waited that long after its copy (14
// MiB: 13 ms of copy, then 10-12 ms of sync); synced along the way, that work overlaps the copy
// and the last sync finds a few MiB left.  A sync asked for while one runs follows it; one
// failed stops the thread and fails the body, since the file reports a failed sync once only.
class BodySyncer {
 public:
  explicit BodySyncer(int fd) : fd_(fd) {}
  ~BodySyncer() { stop(); }
  BodySyncer(const BodySyncer&) = delete;
  BodySyncer& operator=(const BodySyncer&) = delete;
  // Asks for a sync of the bytes written so far.  False with errno set once a sync failed;
  // true without a sync when no thread could be started (the caller's own sync covers all).
  bool request();
  // Waits for the sync under way (one asked for and not begun is dropped) and ends the thread;
  // 0, or the errno of a failed sync.
  int stop();

 private:
  void loop();
  const int fd_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  bool wanted_ = false;
  bool stopping_ = false;
  int error_ = 0;
  std::thread thread_;
};

// A body hashed (SHA-1) and written on threads of its own while its writer hands over the
// next bytes: the writer copies each byte once, into a ring of aligned pieces, and reading the
// source, hashing and the disk's writing overlap instead of following each other.  One thread
// hashes the pieces in order; kWriters threads write them where they belong, each its own
// pieces, so that the disk has more than one write to work on (a body written past the cache
// one write at a time leaves the disk idle between them).  A large body goes past the cache
// from the ring itself; its end, shorter than a page, through the cache at finish().  A piece
// comes back to the writer once it is hashed and written.
//
// A body that will be synced can be synced along the way: its BodySyncer syncs the file each
// time syncEvery more bytes were written, so the disk's own cache is emptied while the
// copy runs and the caller's sync at the end finds less left.  A failed sync along the way
// fails the body: the file reports a failed sync once only, so the caller's own sync would
// then find nothing wrong.
class BodyPipe {
 public:
  static constexpr size_t kDepth = 4;  // pieces in the ring
  static constexpr size_t kWriters = 2;
  // A piece is written at once: the disk takes 4 MiB written directly in about two thirds of
  // the time of four single 1 MiB writes.
  static constexpr size_t kPiece = 4 * FileAppender::kPiece;
  // Bytes written between two syncs along the way.  A daemon's 1 GiB upload, its body written
  // directly, from the upload's start to its commit (the daemon's log, interleaved rounds):
  // 1.23-1.30 s without them; 0.90-1.18 s synced every 64 MiB, 1.15-1.31 s every 128 MiB,
  // 1.10-1.29 s every 256 MiB.  The download's copy was level with and without (1.19-1.41 s
  // against 1.29-1.36 s): there the disk reads the body as it writes the file.  Writing such a
  // body through the cache with these syncs halved the copy's time in a fresh small program
  // (0.7-0.8 s against 1.2-1.5 s), but in the daemon it took 3.2-4.7 s with 4-8 s of CPU: the
  // copy into page-cache memory the machine has not touched for a while runs at 300-400 MB/s
  // here, and a direct write touches none.
  static constexpr uint64_t kSyncEvery = 64u << 20;
  // fd: a regular file open for writing, empty; as FileAppender's.  syncEvery: bytes between
  // syncs along the way, 0 for none (a body nobody syncs).
  BodyPipe(int fd, uint64_t expectedSize, uint64_t directFrom, uint64_t syncEvery = 0);
  // Stops the threads; bytes not written yet are dropped.
  ~BodyPipe();
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;
  // Hands bytes over; false with errno set once a write failed or memory ran out.
  bool append(const void* data, size_t size);
  // Hands over `size` bytes of the open file `source` from `offset`, read straight into the
  // ring: one copy of each byte fewer than append() of bytes read into memory of the caller's.
  // False as append(); *sourceFailed when the source held fewer bytes (errno EIO) or could not
  // be read.
  bool read(int source, uint64_t offset, uint64_t size, bool* sourceFailed);
  // The free part of the piece being filled, for bytes the caller puts there itself (once
  // free: it waits for the piece's earlier bytes to be hashed and written); null with errno set
  // on a failure.  filled() hands over that many bytes of it, as append() would.
  char* room(size_t* size);
  void filled(size_t size);
  // Waits until every byte is hashed and written (and a sync along the way under way has
  // ended); the SHA-1 of all of them.  False with errno set on a failure.  Once only.  The file
  // is written through the cache afterwards.
  bool finish(std::string* sha1);
  uint64_t size() const { return end_; }

 private:
  bool ready() const;
  void publish();
  bool pieceDone(uint64_t i) const;  // with mutex_ held
  void hashLoop();
  void writeLoop(size_t writer);
  bool writePiece(const char* data, size_t size, uint64_t offset);
  bool failed();

  int fd_;
  const uint64_t syncEvery_;
  std::atomic<bool> direct_{false};  // fd_ has O_DIRECT on
  Sha1 sha_;                         // the hashing thread's
  char* ring_[kDepth] = {};
  size_t sizes_[kDepth] = {};
  size_t fill_ = 0;    // bytes in the piece being filled, ring_[published_ % kDepth]
  uint64_t end_ = 0;   // bytes handed over
  std::mutex mutex_;   // guards what follows
  std::condition_variable changed_;
  uint64_t published_ = 0;        // pieces handed to the threads
  uint64_t hashed_ = 0;           // pieces hashed (in order)
  uint64_t written_[kWriters] = {};  // pieces written by each writer (its own, in order)
  uint64_t bytesWritten_ = 0;     // by all writers
  uint64_t syncedAt_ = 0;         // bytesWritten_ when the last sync along the way was asked for
  uint64_t tailAt_ = 0;           // the end of the last piece left for finish() to write
  size_t tail_ = 0;               // its bytes
  bool closing_ = false;    // no piece comes any more: the threads end once done
  bool stop_ = false;       // the threads end at once
  int error_ = 0;           // errno of the failed write or sync
  std::thread hasher_;
  std::thread writers_[kWriters];
  BodySyncer syncer_;  // its thread starts with the first sync along the way
};

class BodyStore {
 public:
  // A temporary file being written and hashed; closing it (destruction) drops it unless
  // placed.  A body written past the page cache is hashed and written through a BodyPipe; a
  // smaller one on the writer's thread, where a ring of its own would cost more than it saves
  // (its fresh memory, and cached writes from memory no core holds).  Measured on 48 bodies of
  // 1-16 MiB one after another: pipes of 1 MiB pieces (1.0-2.5 s against 0.9-1.5 s) or hashing
  // on a thread beside the writing gained nothing; the syncs set their pace, and those along
  // the way (BodySyncer, above) are what overlaps them with the copy.  A large body through the
  // pipe but written through the cache (writeback started for each piece, one sync at the end)
  // took 1.8-2.4 s for 1 GiB against 1.2-1.4 s written directly.  Synced every 64 MiB while written
  // directly, a body alone took 1.13 s against 1.14 s (medians of 18 interleaved runs), but a
  // daemon's upload and download gained about a tenth of a second each (BodyPipe::kSyncEvery).
  class TempFile {
   public:
    // Bytes of a body written through the cache between two syncs along the way (BodySyncer).
    // 48 bodies of 1-16 MiB uploaded one after another (bench/drivesvc_transfer.cpp, medians of
    // 6 interleaved runs on a shared machine): 600 ms every 2 MiB, 634 ms every MiB, 649 ms
    // every 4 MiB, 718 ms synced at the end only.
    static constexpr uint64_t kSyncEvery = 2u << 20;
    // synced: the store syncs the body once written (along the way, every kSyncEvery bytes
    // through the cache, a large one every BodyPipe::kSyncEvery).
    TempFile(int fd, std::string path, uint64_t expectedSize, uint64_t directFrom, bool synced);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    bool write(const void* data, size_t size);
    // A body written through a BodyPipe: `size` bytes of the open file `source` from `offset`
    // read straight into its ring (BodyPipe::read).  False with errno set on a failure (EINVAL
    // for a body with no pipe); *sourceFailed when the source held fewer bytes or could not be
    // read.
    bool piped() const { return pipe_ != nullptr; }
    bool read(int source, uint64_t offset, uint64_t size, bool* sourceFailed);
    // Ends the body: every byte written (not synced yet), and the SHA-1 of the bytes written
    // (sha1 may be null).  False with errno set on a failure.  Later calls give the same.
    bool end(std::string* sha1);
    // Syncs the ended body (fdatasync) and ends the syncs along the way; 0, or the errno of a
    // failed sync, its own or one along the way.
    int sync();
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    void forget() { placed_ = true; }  // placed (or removed) by the store

   private:
    int fd_;
    std::string path_;
    bool placed_ = false;
    std::unique_ptr<BodyPipe> pipe_;
    std::unique_ptr<FileAppender> appender_;  // without a pipe
    Sha1 sha_;                                // without a pipe
    const bool synced_;
    std::unique_ptr<BodySyncer> syncer_;      // without a pipe, once a sync along the way began
    uint64_t sinceSync_ = 0;                  // bytes written after the last sync asked for
    int ended_ = -1;                          // -1 not yet, else the errno of end (0: fine)
    std::string digest_;
  };

  // Creates bodies/ and tmp/ when missing and sweeps stale temporary files.
  bool open(const std::string& folder, bool syncBodies, std::string* error);

  std::string bodyPath(const std::string& sha) const;
  // True when the body of that digest exists with that size.
  bool hasBody(const std::string& sha, uint64_t size) const;
  // A temporary file for a body of expectedSize bytes.
  std::unique_ptr<TempFile> createTemp(uint64_t expectedSize = 0,
                                       uint64_t directFrom = FileAppender::kDirectFrom);
  // Ends and syncs the temporary file and renames it to the body of sha (when that body exists
  // already, the temporary file is removed instead).  0, or an errno value.
  int place(TempFile& temp, const std::string& sha);
  void removeBody(const std::string& sha);
  // Removes temporary files that no live process holds; returns how many.
  int sweepTemps();
  // Temporary files present now (held or stale); bodies stored.
  int countTemps() const;
  int countBodies() const;
  bool syncBodies() const { return sync_; }

 private:
  std::string folder_;
  std::string bodies_;
  std::string tmp_;
  bool sync_ = true;
};

}  // namespace drivesvc
