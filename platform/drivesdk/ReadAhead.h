#pragma once
// Reads a source from its start on a thread of its own, a few pieces ahead of the caller who
// takes them, so that waiting for the source (the disk under a stored body) overlaps the work
// on the pieces before (hashing and writing them).  Internal to the transfer SDKs.
//
//   drivesdk::ReadAhead ahead([&](uint64_t at, char* to, size_t n) { return s->read(at, to, n); },
//                             size, 1 << 20, 3);
//   const char* piece; size_t n;
//   while (ahead.next(&piece, &n)) use(piece, n);   // the piece stays valid until next()
//   if (ahead.failed()) ...                          // the source ended early or failed
//
// Every piece but the last is `piece` bytes long and starts at a multiple of it, in a buffer
// aligned to kAlign, so that a source may read straight into it past the page cache.  The
// reader stops at the end, at a failure, or when the ReadAhead goes (the destructor waits for
// the read under way, then joins).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace drivesdk {

class ReadAhead {
 public:
  // Bytes read into buffer at offset (0 at the end, negative on a failure).
  using Read = std::function<int64_t(uint64_t offset, char* buffer, size_t size)>;
  static constexpr size_t kAlign = 4096;
  // piece: a multiple of kAlign; slots: pieces held at once (at least 2 pay off).
  ReadAhead(Read read, uint64_t total, size_t piece, size_t slots);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next piece in order, valid until the next call: false once every byte was taken, or
  // when the source ended before `total` or failed (then failed() is true).
  bool next(const char** data, size_t* size);
  bool failed() const;

 private:
  void run();

  Read read_;
  const uint64_t total_;
  size_t piece_;
  char* storage_ = nullptr;  // slots_ pieces, aligned
  std::vector<char*> slots_;
  std::vector<size_t> lengths_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  size_t filled_ = 0;      // slots holding a piece not yet taken back
  size_t head_ = 0;        // the slot the reader fills next
  size_t tail_ = 0;        // the slot the caller takes next
  bool holding_ = false;   // the caller holds slot tail_ - 1 from its last next()
  bool ended_ = false;     // the reader has stopped (end or failure)
  bool failed_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace drivesdk
