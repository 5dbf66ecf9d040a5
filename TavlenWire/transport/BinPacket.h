#pragma once
// Binary packets of the socket transport: one header followed by a body.
//
// Two header layouts exist, both big-endian on the wire and kept in memory as their raw bytes
// (converted in place by NetToHost / HostToNet):
//
//   OmbrixHeader (24 bytes, packet kind 0)        YomoLogHeader (21 bytes, packet kind 1)
//   0  u16 word0 (106)                            0  u8  stx (0x02, never swapped)
//   2  u32 dword2                                 1  u16 word1 (4096)
//   6  u32 dword6                                 3  u16 short_length (total, when <= 0xFFFF)
//   10 u16 word10                                 5  u16 request_code
//   12 u32 body_length (total - 24)               7  u16 word7
//   16 8 bytes tail (never swapped)               9  u32 key_number
//                                                 13 u32 long_length (total, when > 0xFFFF)
//                                                 17 4 bytes tail (never swapped)
//
// The 24-byte header stores the body length, the 21-byte header the total length.  A declared
// total above kMaxPacketTotal is refused before anything is allocated for it; LogStreamReader
// cuts YomoLogHeader packets out of a TCP byte stream and resynchronises on the next 0x02 after
// such a length.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace OmbrixNet {

// Largest total length a peer may declare for one packet (also the largest packet buffer).
constexpr uint32_t kMaxPacketTotal = 0x3200000;
// Longest byte run handed to the packet reader at once.
constexpr size_t kMaxPacketRun = 0x31FFFFF;

enum PacketKind { kOmbrixPacket = 0, kYomoLogPacket = 1 };

class HeaderBase {
 public:
  virtual ~HeaderBase() = default;
  virtual void NetToHost() = 0;
  virtual void HostToNet() = 0;
  virtual void SetTotalLength(uint32_t total) = 0;
  // Total packet length with the fields in host order.
  virtual uint32_t GetTotalLength() const = 0;
  // The same while the fields are still in network order.
  virtual uint32_t GetWireTotalLength() const = 0;
  virtual uint32_t GetHeaderSize() const = 0;
  virtual unsigned char* GetRawBytes() = 0;
  const unsigned char* GetRawBytes() const { return const_cast<HeaderBase*>(this)->GetRawBytes(); }
  virtual int Kind() const = 0;
};

class OmbrixHeader : public HeaderBase {
 public:
  static constexpr uint32_t kSize = 24;
  OmbrixHeader();
  void NetToHost() override { Swap(); }
  void HostToNet() override { Swap(); }
  void SetTotalLength(uint32_t total) override;
  uint32_t GetTotalLength() const override;
  uint32_t GetWireTotalLength() const override;
  uint32_t GetHeaderSize() const override { return kSize; }
  unsigned char* GetRawBytes() override { return raw_; }
  int Kind() const override { return kOmbrixPacket; }

  // Field access in host order (valid while the header is in host order).
  uint16_t word0() const;
  uint32_t body_length() const;

 private:
  void Swap();
  unsigned char raw_[kSize];
};

class YomoLogHeader : public HeaderBase {
 public:
  static constexpr uint32_t kSize = 21;
  static constexpr unsigned char kStx = 0x02;
  YomoLogHeader();
  void NetToHost() override { Swap(); }
  void HostToNet() override { Swap(); }
  void SetTotalLength(uint32_t total) override;
  uint32_t GetTotalLength() const override;
  uint32_t GetWireTotalLength() const override;
  uint32_t GetHeaderSize() const override { return kSize; }
  unsigned char* GetRawBytes() override { return raw_; }
  int Kind() const override { return kYomoLogPacket; }

  uint16_t request_code() const;
  void set_request_code(uint16_t code);
  uint32_t key_number() const;
  void set_key_number(uint32_t number);
  uint16_t short_length() const;
  uint32_t long_length() const;

 private:
  void Swap();
  unsigned char raw_[kSize];
};

std::unique_ptr<HeaderBase> MakeHeader(int kind);

// A growable byte buffer that either owns its storage or views foreign bytes.  The data are
// the bytes from start to the cursor.
class DataBuf {
 public:
  DataBuf() = default;
  DataBuf(const DataBuf&) = delete;
  DataBuf& operator=(const DataBuf&) = delete;
  virtual ~DataBuf();

  // Views len foreign bytes (data non-null); the cursor goes back to the start in every case.
  virtual void Wrap(unsigned char* data, size_t len);
  // Owned storage: the whole capacity becomes the span again; the cursor goes to the start.
  virtual void Rewind();
  virtual size_t GetData(unsigned char** start) const;
  virtual bool SetData(unsigned char* data, size_t len);

  // Owned storage of n rounded up to a power of two (at least 1024); the cursor to the start.
  bool Reserve(size_t n);
  // Gives up owned storage beyond n bytes (rounded as Reserve does); empties the data.
  bool Shrink(size_t n);
  // Adds the power of two at or above n (at least 1024) to the capacity of owned storage,
  // keeping the data; fails beyond kMaxPacketTotal.
  bool Grow(size_t n);

  unsigned char* start() const { return start_; }
  unsigned char* cursor() const { return cursor_; }
  size_t capacity() const { return capacity_; }
  size_t span() const { return static_cast<size_t>(end_ - start_); }
  size_t size() const { return static_cast<size_t>(cursor_ - start_); }
  size_t free_space() const { return static_cast<size_t>(end_ - cursor_); }
  void Advance(size_t n) { cursor_ += n; }
  bool owns() const { return storage_ != nullptr; }

 private:
  unsigned char* storage_ = nullptr;
  size_t storageSize_ = 0;
  unsigned char* cursor_ = nullptr;
  unsigned char* start_ = nullptr;
  unsigned char* end_ = nullptr;
  size_t capacity_ = 0;
};

class OmbrixBinPacket {
 public:
  // An empty packet with its own buffer (kind 0 header, 16 KiB reserved), as event records hold.
  OmbrixBinPacket();
  // A packet viewing the caller's bytes; the header is copied from their first bytes.
  OmbrixBinPacket(unsigned char* bytes, size_t len, int kind);
  OmbrixBinPacket(const OmbrixBinPacket&) = delete;
  OmbrixBinPacket& operator=(const OmbrixBinPacket&) = delete;
  virtual ~OmbrixBinPacket() = default;

  // len bytes at hand.  lengthOk is false only when the declared total exceeds the limit.
  bool IsComplete(size_t len, bool* lengthOk) const;
  // Deep copy of the source into this packet's own storage.
  void CopyFrom(const OmbrixBinPacket& source);
  // A packet viewing the bytes when they hold a whole one; null otherwise.  The header is
  // still in network order.  lengthOk as in IsComplete.
  static std::unique_ptr<OmbrixBinPacket> FromBytes(unsigned char* bytes, size_t len,
                                                    bool* lengthOk, int kind);

  HeaderBase& header() { return *header_; }
  const HeaderBase& header() const { return *header_; }
  DataBuf& buffer() { return buffer_; }
  const DataBuf& buffer() const { return buffer_; }
  int kind() const { return kind_; }
  // The body: the bytes after the header, as far as the data reach.
  std::vector<unsigned char> Body() const;
  // Empties the data and gives the packet a fresh kind 0 header.  A buffer that one large
  // packet grew beyond 16 KiB goes back to 16 KiB, so that pooled records do not pin it.
  void Clear();

 private:
  std::unique_ptr<HeaderBase> header_;
  DataBuf buffer_;
  int kind_ = kOmbrixPacket;
};

// Cuts YomoLogHeader packets from the front of a receive buffer.  Next returns the next whole
// packet (header in host order) and removes its bytes, or null when more bytes are needed.  A
// declared length over the limit drops bytes up to the next start marker 0x02.
class LogStreamReader {
 public:
  explicit LogStreamReader(std::vector<unsigned char>& buffer) : buffer_(buffer) {}
  // Peek: the next packet without removing its bytes; Consume removes them.
  std::unique_ptr<OmbrixBinPacket> Peek();
  void Consume(const OmbrixBinPacket& packet);

 private:
  void Resynchronise();
  std::vector<unsigned char>& buffer_;
};

}  // namespace OmbrixNet
