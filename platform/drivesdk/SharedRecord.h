#pragma once
// An encoded drive record (a file's or a folder's protobuf bytes) in one block that all its
// holders share: the count of holders, the length, the bytes.  Records with equal bytes that are
// alive at the same time are one block: making a record looks for a live block holding the same
// bytes first (a table of the live blocks, keyed by their bytes), so the drive SDK's tree and
// the cloud repository's metas of a file, each of which encodes the record on its own, hold its
// bytes once.  A copy takes one more holder; the last holder to go lets the block go and takes it
// out of the table.
//
//   drivesdk::SharedRecord a = drivesdk::SharedRecord::encode(fileItem);
//   drivesdk::SharedRecord b = drivesdk::SharedRecord::of(a.data(), a.size());
//   // a.data() == b.data(): one block, two holders
//
// A record's bytes never change once made.  Copies and the last release are safe from any
// thread.
#include <cstddef>
#include <cstdint>

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

namespace drivesdk {

class SharedRecord {
 public:
  // No record (not even an empty one).
  SharedRecord() = default;
  // The record of these bytes (an empty record for no bytes); std::length_error past 4 GiB.
  static SharedRecord of(const void* data, size_t length);
  // The message's encoding; no record when it does not encode.
  static SharedRecord encode(const google::protobuf::MessageLite& message);

  SharedRecord(const SharedRecord& other) noexcept;
  SharedRecord(SharedRecord&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  SharedRecord& operator=(const SharedRecord& other) noexcept;
  SharedRecord& operator=(SharedRecord&& other) noexcept;
  ~SharedRecord();

  explicit operator bool() const { return block_ != nullptr; }
  const unsigned char* data() const;  // null without a record
  size_t size() const;

  // How many blocks are alive in the process (each distinct record counts once).
  static size_t liveBlocks();

  struct Block;

 private:
  explicit SharedRecord(Block* block) : block_(block) {}
  void release() noexcept;
  Block* block_ = nullptr;
};

}  // namespace drivesdk
