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
#include <cstdint>
#include <memory>
#include <string>

namespace drivesvc {

class BodyStore {
 public:
  // A temporary file being written; closing it (destruction) drops it unless placed.
  class TempFile {
   public:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    bool write(const void* data, size_t size);
    // Syncs the bytes written so far (place() then does not sync again); false on a failure.
    bool sync();
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    void forget() { placed_ = true; }  // placed (or removed) by the store

   private:
    int fd_;
    std::string path_;
    bool placed_ = false;
    bool synced_ = false;
    uint64_t sinceFlush_ = 0;  // bytes written after flushedTo_
    uint64_t flushedTo_ = 0;   // writeback was started for the bytes before
    friend class BodyStore;
  };

  // Creates bodies/ and tmp/ when missing and sweeps stale temporary files.
  bool open(const std::string& folder, bool syncBodies, std::string* error);

  std::string bodyPath(const std::string& sha) const;
  // True when the body of that digest exists with that size.
  bool hasBody(const std::string& sha, uint64_t size) const;
  std::unique_ptr<TempFile> createTemp();
  // Syncs the temporary file and renames it to the body of sha (when that body exists already,
  // the temporary file is removed instead).  0, or an errno value.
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
