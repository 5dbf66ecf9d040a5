// Packet headers, the packet buffer and the log-packet stream reader; see BinPacket.h.
#include "TavlenWire/transport/BinPacket.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace OmbrixNet {

namespace {

constexpr size_t kMinBufferStep = 1024;
constexpr size_t kPacketReserve = 0x4000;

bool HostIsLittleEndian() {
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// Converting between host and network order is the same byte reversal in both directions.
void SwapField(unsigned char* p, size_t width) {
  // On a big-endian host memory already has the wire order, so nothing moves.
  if (HostIsLittleEndian()) std::reverse(p, p + width);
}

// Header fields start at odd offsets such as 1, 3 and 13, where a direct load through a cast
// pointer would be misaligned; a byte copy has no such need.
template <typename T>
T ReadNative(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void WriteNative(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
uint32_t ReadBig16(const unsigned char* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t ReadBig32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A total that does not fit 32 bits reads as the largest value, which the limit refuses.
uint32_t ClampTotal(uint64_t total) {
  // A wire body length of 0xFFFFFFFF plus 24 would wrap to 23 in 32 bits and look like a short
  // packet; here it becomes 0xFFFFFFFF, which is above kMaxPacketTotal.
  return total > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(total);
}

// Doubling from 1024 gives 1024 for 0 or 1000, and 2048 for 1025.
size_t PowerOfTwoAtLeast(size_t n) {
  size_t p = kMinBufferStep;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

// --- OmbrixHeader ---

OmbrixHeader::OmbrixHeader() {
  std::memset(raw_, 0, sizeof raw_);
  WriteNative<uint16_t>(raw_, 106);
}

// The header does not record which order it is in. A second call undoes the first, so callers must
// keep track and convert exactly once in each direction.
void OmbrixHeader::Swap() {
  SwapField(raw_ + 0, 2);
  SwapField(raw_ + 2, 4);
  SwapField(raw_ + 6, 4);
  SwapField(raw_ + 10, 2);
  SwapField(raw_ + 12, 4);
}

void OmbrixHeader::SetTotalLength(uint32_t total) {
  // A total below 24 would wrap in the subtraction, so it leaves the stored length as it was; 100
  // is stored as 76.
  if (total >= kSize) WriteNative<uint32_t>(raw_ + 12, total - kSize);
}

uint32_t OmbrixHeader::GetTotalLength() const {
  return ClampTotal(uint64_t(kSize) + ReadNative<uint32_t>(raw_ + 12));
}

uint32_t OmbrixHeader::GetWireTotalLength() const {
  return ClampTotal(uint64_t(kSize) + ReadBig32(raw_ + 12));
}

uint16_t OmbrixHeader::word0() const { return ReadNative<uint16_t>(raw_); }
uint32_t OmbrixHeader::body_length() const { return ReadNative<uint32_t>(raw_ + 12); }

// --- YomoLogHeader ---

YomoLogHeader::YomoLogHeader() {
  std::memset(raw_, 0, sizeof raw_);
  raw_[0] = kStx;
  WriteNative<uint16_t>(raw_ + 1, 4096);
}

void YomoLogHeader::Swap() {
  SwapField(raw_ + 1, 2);
  SwapField(raw_ + 3, 2);
  SwapField(raw_ + 5, 2);
  SwapField(raw_ + 7, 2);
  SwapField(raw_ + 9, 4);
  SwapField(raw_ + 13, 4);
}

void YomoLogHeader::SetTotalLength(uint32_t total) {
  // A short length of zero sends the reader to the long field: 65535 goes into the short one,
  // 65536 into the long one with the short one zeroed. A leftover long value beside a nonzero
  // short length is ignored.
  if (total > 0xFFFF) {
    WriteNative<uint32_t>(raw_ + 13, total);
    WriteNative<uint16_t>(raw_ + 3, 0);
  } else {
    WriteNative<uint16_t>(raw_ + 3, static_cast<uint16_t>(total));
  }
}

uint32_t YomoLogHeader::GetTotalLength() const {
  const uint16_t shortLength = ReadNative<uint16_t>(raw_ + 3);
  return shortLength ? shortLength : ReadNative<uint32_t>(raw_ + 13);
}

uint32_t YomoLogHeader::GetWireTotalLength() const {
  const uint32_t shortLength = ReadBig16(raw_ + 3);
  return shortLength ? shortLength : ReadBig32(raw_ + 13);
}

uint16_t YomoLogHeader::request_code() const { return ReadNative<uint16_t>(raw_ + 5); }
void YomoLogHeader::set_request_code(uint16_t code) { WriteNative<uint16_t>(raw_ + 5, code); }
uint32_t YomoLogHeader::key_number() const { return ReadNative<uint32_t>(raw_ + 9); }
void YomoLogHeader::set_key_number(uint32_t number) { WriteNative<uint32_t>(raw_ + 9, number); }
uint16_t YomoLogHeader::short_length() const { return ReadNative<uint16_t>(raw_ + 3); }
uint32_t YomoLogHeader::long_length() const { return ReadNative<uint32_t>(raw_ + 13); }

std::unique_ptr<HeaderBase> MakeHeader(int kind) {
  if (kind == kYomoLogPacket) return std::make_unique<YomoLogHeader>();
  return std::make_unique<OmbrixHeader>();
}

// --- DataBuf ---

DataBuf::~DataBuf() { std::free(storage_); }

// A null pointer keeps the present span and only rewinds. Storage the buffer owns is neither freed
// nor copied; start_ then differs from storage_, which Grow checks.
void DataBuf::Wrap(unsigned char* data, size_t len) {
  if (data) {
    start_ = data;
    end_ = data + len;
    capacity_ = len;
  }
  cursor_ = start_;
}

void DataBuf::Rewind() {
  if (storage_) {
    start_ = storage_;
    end_ = storage_ + capacity_;
  }
  cursor_ = start_;
}

size_t DataBuf::GetData(unsigned char** start) const {
  if (start) *start = start_;
  return size();
}

bool DataBuf::SetData(unsigned char* data, size_t len) {
  Wrap(data, len);
  return true;
}

bool DataBuf::Reserve(size_t n) {
  // 32 MiB is the largest power of two under the 0x3200000 limit, so a request one byte above it
  // rounds to 64 MiB and is refused.
  const size_t rounded = PowerOfTwoAtLeast(n);
  if (rounded > kMaxPacketTotal) return false;
  if (!storage_ || storageSize_ < rounded) {
    // The old data are not carried over, and the old block is freed only once the new one exists,
    // so a failed allocation leaves the buffer as it was.
    void* fresh = std::malloc(rounded);
    if (!fresh) return false;
    std::free(storage_);
    storage_ = static_cast<unsigned char*>(fresh);
    storageSize_ = rounded;
  }
  capacity_ = rounded;
  start_ = storage_;
  end_ = storage_ + capacity_;
  cursor_ = start_;
  return true;
}

bool DataBuf::Shrink(size_t n) {
  if (storage_ && storageSize_ > PowerOfTwoAtLeast(n)) {
    std::free(storage_);
    storage_ = nullptr;
    storageSize_ = 0;
  }
  return Reserve(n);
}

bool DataBuf::Grow(size_t n) {
  if (!storage_ || start_ != storage_) return false;
  // The step is rounded, not the result: 16384 grown for 20000 becomes 16384 + 32768 = 49152.
  const size_t grown = capacity_ + PowerOfTwoAtLeast(n);
  if (grown > kMaxPacketTotal) return false;
  // Taken before realloc, which may move the block and leave the old pointers invalid.
  const size_t used = size();
  if (grown > storageSize_) {
    void* fresh = std::realloc(storage_, grown);
    if (!fresh) return false;
    storage_ = static_cast<unsigned char*>(fresh);
    storageSize_ = grown;
  }
  capacity_ = grown;
  start_ = storage_;
  end_ = storage_ + capacity_;
  cursor_ = start_ + used;
  return true;
}

// --- OmbrixBinPacket ---

OmbrixBinPacket::OmbrixBinPacket() : header_(MakeHeader(kOmbrixPacket)) {
  buffer_.Reserve(kPacketReserve);
}

OmbrixBinPacket::OmbrixBinPacket(unsigned char* bytes, size_t len, int kind)
    : header_(MakeHeader(kind)), kind_(kind == kYomoLogPacket ? kYomoLogPacket : kOmbrixPacket) {
  const size_t headerSize = header_->GetHeaderSize();
  // The header gets its own copy, so converting it later leaves the viewed bytes in network order.
  std::memcpy(header_->GetRawBytes(), bytes, std::min(len, headerSize));
  buffer_.Wrap(bytes, len);
  buffer_.Advance(len);
}

bool OmbrixBinPacket::IsComplete(size_t len, bool* lengthOk) const {
  const uint32_t headerSize = header_->GetHeaderSize();
  if (len < headerSize) {
    if (lengthOk) *lengthOk = true;
    return false;
  }
  // Reads the length in wire order, so this must run before NetToHost.
  const uint32_t total = header_->GetWireTotalLength();
  if (lengthOk) *lengthOk = total <= kMaxPacketTotal;
  return total >= headerSize && total <= len && total <= buffer_.span();
}

std::unique_ptr<OmbrixBinPacket> OmbrixBinPacket::FromBytes(unsigned char* bytes, size_t len,
                                                            bool* lengthOk, int kind) {
  // lengthOk is left untouched here, so the caller has to initialise it.
  if (len > kMaxPacketRun || !bytes) return nullptr;
  const size_t headerSize = kind == kYomoLogPacket ? YomoLogHeader::kSize : OmbrixHeader::kSize;
  if (len < headerSize) {
    if (lengthOk) *lengthOk = true;
    return nullptr;
  }
  auto packet = std::make_unique<OmbrixBinPacket>(bytes, len, kind);
  if (!packet->IsComplete(len, lengthOk)) return nullptr;
  return packet;
}

void OmbrixBinPacket::CopyFrom(const OmbrixBinPacket& source) {
  if (source.kind_ != kind_) {
    header_ = MakeHeader(source.kind_);
    kind_ = source.kind_;
  }
  std::memcpy(header_->GetRawBytes(), source.header_->GetRawBytes(), header_->GetHeaderSize());
  if (!buffer_.owns()) buffer_.Reserve(kPacketReserve);
  buffer_.Rewind();
  // The source header must be in host order. A view may run on past its packet: a 500-byte run
  // that starts with a 120-byte packet yields 120 bytes.
  const size_t n = std::min<size_t>(source.header_->GetTotalLength(), source.buffer_.size());
  // The strict comparison keeps more than four bytes free behind the data: 16380 bytes in an empty
  // 16384-byte buffer fail it, and Grow(16384) doubles the capacity.
  if (n + 4 < buffer_.free_space() || buffer_.Grow(n + 4)) {
    if (n) std::memcpy(buffer_.cursor(), source.buffer_.start(), n);
    buffer_.Advance(n);
  }
}

// On a view over a longer run the result also holds the bytes after the packet, since it is
// CopyFrom that cuts the data to the declared total.
std::vector<unsigned char> OmbrixBinPacket::Body() const {
  const size_t headerSize = header_->GetHeaderSize();
  const size_t size = buffer_.size();
  if (size <= headerSize) return {};
  return std::vector<unsigned char>(buffer_.start() + headerSize, buffer_.start() + size);
}

void OmbrixBinPacket::Clear() {
  if (kind_ == kOmbrixPacket)
    *static_cast<OmbrixHeader*>(header_.get()) = OmbrixHeader();
  else
    header_ = MakeHeader(kOmbrixPacket);
  kind_ = kOmbrixPacket;
  if (!buffer_.owns() || buffer_.capacity() > kPacketReserve) buffer_.Shrink(kPacketReserve);
  buffer_.Rewind();
}

// --- LogStreamReader ---

std::unique_ptr<OmbrixBinPacket> LogStreamReader::Peek() {
  while (!buffer_.empty()) {
    bool lengthOk = true;
    const size_t run = std::min(buffer_.size(), kMaxPacketRun);
    // The packet points into buffer_, so it must be read or copied before Consume or anything else
    // changes that vector.
    auto packet = OmbrixBinPacket::FromBytes(buffer_.data(), run, &lengthOk, kYomoLogPacket);
    if (packet) {
      packet->header().NetToHost();
      return packet;
    }
    // Waiting is right while a packet may still complete; a buffer that already holds the
    // longest run without a packet never will, so it is treated like an oversize length.
    if (lengthOk && buffer_.size() < kMaxPacketRun) return nullptr;
    Resynchronise();
  }
  return nullptr;
}

// Needs the host-order header that Peek returns; the bytes behind the packet move to the front.
void LogStreamReader::Consume(const OmbrixBinPacket& packet) {
  const size_t n = std::min<size_t>(packet.header().GetTotalLength(), buffer_.size());
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
}

// Skipping a marker at the front makes each call drop at least one byte of a non-empty buffer, so
// the loop in Peek ends. 02 AA BB 02 CC becomes 02 CC; without another marker the buffer ends up
// empty.
void LogStreamReader::Resynchronise() {
  auto from = buffer_.begin();
  if (from != buffer_.end() && *from == YomoLogHeader::kStx) ++from;
  auto next = std::find(from, buffer_.end(), YomoLogHeader::kStx);
  buffer_.erase(buffer_.begin(), next);
}

}  // namespace OmbrixNet
