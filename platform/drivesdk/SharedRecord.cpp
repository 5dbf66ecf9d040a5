#include "platform/drivesdk/SharedRecord.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <google/protobuf/message_lite.h>

namespace drivesdk {

struct SharedRecord::Block {
  std::atomic<uint32_t> holders;
  uint32_t length;
  unsigned char bytes[1];
};

namespace {

using Block = SharedRecord::Block;

size_t HashOf(const void* data, size_t length) {
  return std::hash<std::string_view>()(
      std::string_view(static_cast<const char*>(data), length));
}

size_t HashOf(const Block* block) { return HashOf(block->bytes, block->length); }

// The live blocks by their bytes: open addressing with linear probing in a power-of-two table at
// most three quarters full (8 bytes a record, about 11 at the fullest).  A block is in the table
// from its making until its last holder lets it go, both under the table's lock, so a block the
// table finds always has a holder.
class Table {
 public:
  Block* acquire(const void* data, size_t length) {
    const size_t hash = HashOf(data, length);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!slots_.empty()) {
      for (size_t i = hash & mask();; i = (i + 1) & mask()) {
        Block* b = slots_[i];
        if (!b) break;
        if (b->length == length && std::memcmp(b->bytes, data, length) == 0) {
          b->holders.fetch_add(1, std::memory_order_relaxed);
          return b;
        }
      }
    }
    Block* block = Make(data, length);
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    place(block, hash);
    ++count_;
    return block;
  }

  // The last holder's release: the block leaves the table and memory unless another holder
  // came in the meantime (a copy, or the table handing it out).
  void releaseLast(Block* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (block->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    erase(block);
    --count_;
    block->holders.~atomic();
    ::operator delete(block);
  }

  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  static Block* Make(const void* data, size_t length) {
    if (length > UINT32_MAX - sizeof(Block)) throw std::length_error("record too long");
    void* raw = ::operator new(offsetof(Block, bytes) + (length ? length : 1));
    auto* block = static_cast<Block*>(raw);
    new (&block->holders) std::atomic<uint32_t>(1);
    block->length = static_cast<uint32_t>(length);
    if (length) std::memcpy(block->bytes, data, length);
    return block;
  }

  size_t mask() const { return slots_.size() - 1; }

  void place(Block* block, size_t hash) {
    size_t i = hash & mask();
    while (slots_[i]) i = (i + 1) & mask();
    slots_[i] = block;
  }

  void grow() {
    std::vector<Block*> previous(slots_.empty() ? kFirstSize : slots_.size() * 2, nullptr);
    previous.swap(slots_);
    for (Block* b : previous)
      if (b) place(b, HashOf(b));
  }

  // Takes the block out and moves each later block of its run back into the gap when its home
  // slot does not lie between the gap and where it stands, so that every lookup still finds it.
  void erase(Block* block) {
    size_t gap = HashOf(block) & mask();
    while (slots_[gap] != block) gap = (gap + 1) & mask();
    slots_[gap] = nullptr;
    for (size_t j = (gap + 1) & mask(); slots_[j]; j = (j + 1) & mask()) {
      const size_t home = HashOf(slots_[j]) & mask();
      const bool staysPut = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
      if (staysPut) continue;
      slots_[gap] = slots_[j];
      slots_[j] = nullptr;
      gap = j;
    }
  }

  static constexpr size_t kFirstSize = 64;
  std::mutex mutex_;
  std::vector<Block*> slots_;
  size_t count_ = 0;
};

// Never destroyed: records held by objects that outlive static destruction still find it.
Table& table() {
  static Table* t = new Table;
  return *t;
}

}  // namespace

SharedRecord SharedRecord::of(const void* data, size_t length) {
  return SharedRecord(table().acquire(data, length));
}

SharedRecord SharedRecord::encode(const google::protobuf::MessageLite& message) {
  const size_t length = message.ByteSizeLong();
  if (length > static_cast<size_t>(INT_MAX)) return SharedRecord();
  // Records are a few hundred bytes: encoded on the stack, then looked up.
  unsigned char small[1024];
  std::unique_ptr<unsigned char[]> large;
  unsigned char* buffer = small;
  if (length > sizeof small) {
    large.reset(new unsigned char[length]);
    buffer = large.get();
  }
  if (!message.SerializeToArray(buffer, static_cast<int>(length))) return SharedRecord();
  return of(buffer, length);
}

SharedRecord::SharedRecord(const SharedRecord& other) noexcept : block_(other.block_) {
  if (block_) block_->holders.fetch_add(1, std::memory_order_relaxed);
}

SharedRecord& SharedRecord::operator=(const SharedRecord& other) noexcept {
  if (this != &other) {
    SharedRecord keep(other);
    std::swap(block_, keep.block_);
  }
  return *this;
}

SharedRecord& SharedRecord::operator=(SharedRecord&& other) noexcept {
  if (this != &other) {
    SharedRecord keep(std::move(other));
    std::swap(block_, keep.block_);
  }
  return *this;
}

SharedRecord::~SharedRecord() { release(); }

void SharedRecord::release() noexcept {
  if (!block_) return;
  Block* block = block_;
  block_ = nullptr;
  // Another holder stays: no lock.  Only the table hands out a block without a holder's
  // copy, and it does so under its lock, where the last release also runs.
  uint32_t holders = block->holders.load(std::memory_order_relaxed);
  while (holders > 1) {
    if (block->holders.compare_exchange_weak(holders, holders - 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed))
      return;
  }
  table().releaseLast(block);
}

const unsigned char* SharedRecord::data() const { return block_ ? block_->bytes : nullptr; }

size_t SharedRecord::size() const { return block_ ? block_->length : 0; }

size_t SharedRecord::liveBlocks() { return table().count(); }

}  // namespace drivesdk
