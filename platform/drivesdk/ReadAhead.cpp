/*
 * Fills a ring of aligned buffers from a source on one thread while the caller empties it in the
 * same order. run() reads pieces into the slot at head_ and next() hands them out at tail_, with
 * filled_ counting the occupied slots under mutex_. changed_ wakes either side when a slot fills
 * or frees, or the reader stops.
 */
#include "platform/drivesdk/ReadAhead.h"

#include <stdlib.h>

#include <algorithm>
#include <new>

#include "platform/drivesvc/BodyStore.h"

namespace drivesdk {

ReadAhead::ReadAhead(Read read, uint64_t total, size_t piece, size_t slots)
    : read_(std::move(read)), total_(total) {
  // No more slots than pieces, and no slot larger than the whole (rounded up to kAlign).
  const uint64_t wanted = std::max<uint64_t>(kAlign, piece - piece % kAlign);
  // A total of 10000 gives 12288 here, so a larger piece shrinks to that and one slot is enough; a
  // total of 0 still gets one slot.
  const uint64_t whole = std::max<uint64_t>(kAlign, (total + kAlign - 1) / kAlign * kAlign);
  piece_ = static_cast<size_t>(std::min(wanted, whole));
  const uint64_t pieces = (total + piece_ - 1) / piece_;
  const size_t count =
      static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(std::max<size_t>(slots, 1), pieces)));
  storage_ = drivesvc::allocateDirect(piece_ * count);
  if (!storage_) throw std::bad_alloc();
  for (size_t i = 0; i < count; ++i) slots_.push_back(storage_ + i * piece_);
  lengths_.assign(count, 0);
  thread_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // run() looks at stop_ only between pieces, so the join may last until the current one is
  // filled; storage_ must stay until then.
  thread_.join();
  free(storage_);
}

void ReadAhead::run() {
  uint64_t offset = 0;
  for (;;) {
    size_t slot;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || filled_ < slots_.size(); });
      if (stop_) break;
      if (offset >= total_) {
        ended_ = true;
        break;
      }
      slot = head_;
    }
    // A piece is filled whole (a short read is followed by another), so that every piece
    // starts at a multiple of the piece size.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece_, total_ - offset));
    size_t n = 0;
    bool broken = false;
    while (n < want) {
      // Runs without the lock, so the caller can take filled pieces meanwhile.
      const int64_t got = read_(offset + n, slots_[slot] + n, want - n);
      if (got <= 0 || static_cast<uint64_t>(got) > want - n) {
        broken = true;
        break;
      }
      n += static_cast<size_t>(got);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken) {
      failed_ = ended_ = true;
      break;
    }
    offset += n;
    lengths_[slot] = n;
    head_ = (head_ + 1) % slots_.size();
    ++filled_;
    changed_.notify_all();
  }
  changed_.notify_all();
}

bool ReadAhead::next(const char** data, size_t* size) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The slot handed out last stays counted in filled_ until here, which keeps the reader from
  // overwriting it.
  if (holding_) {
    holding_ = false;
    tail_ = (tail_ + 1) % slots_.size();
    --filled_;
    changed_.notify_all();
  }
  changed_.wait(lock, [this] { return filled_ > 0 || ended_; });
  // Pieces filled before a failure are still handed out first.
  if (filled_ == 0) return false;
  *data = slots_[tail_];
  *size = lengths_[tail_];
  holding_ = true;
  return true;
}

bool ReadAhead::failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

}  // namespace drivesdk
