#pragma once
// The byte format of one message on a channel, and the reader that cuts a byte stream into
// messages.
//
//   frame    = total (u32, big-endian; the whole frame, these 4 bytes included)
//              message
//   message  = head length (u32, big-endian)
//              serialised ipc.MsgHead (head length bytes)
//              serialised ipc.MsgBody (the rest)
//
// A frame is at most kMaxFrameSize bytes; a serving end takes requests of at most
// kMaxRequestFrameSize.  The reader checks total and head length before it keeps any byte of the
// frame.  A frame that comes within one read is handed on from the read buffer; the bytes of one
// that does not are kept in one buffer of the frame's size, counted against the channel's
// HeldBytes before it is allocated, so that all the peers of a channel together never hold more
// than its bound for frames not yet whole (and the buffer's pages are touched only as bytes
// arrive).  "message" is what the channel managers' SendPB take and
// what a reply slot is given.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ipc_common_message.pb.h"

namespace VurUrar {
namespace ipcframe {

constexpr uint32_t kLengthSize = 4;
constexpr uint32_t kFrameHeaderSize = 2 * kLengthSize;
// The largest frame on any channel: what the daemon sends (notices with lists of differences or
// failed items, directory listings) may be large.
constexpr uint32_t kMaxFrameSize = 64u << 20;
// The largest frame a serving end takes.  Requests carry paths, folder lists, settings and at
// most a clipboard text, never a file's content; 16 MiB holds 4,000 paths of the longest kind.
constexpr uint32_t kMaxRequestFrameSize = 16u << 20;
// What the readers of one channel may hold at once for frames that are not yet whole: two
// requests of the largest kind.
constexpr size_t kMaxHeldBytes = size_t(2) * kMaxRequestFrameSize;

// The message bytes of head and body.
std::string EncodeMessage(const ipc::MsgHead& head, const ipc::MsgBody& body);
// Parses message bytes; false when the head length runs past the message, a length inside either
// part runs past its bytes (checked before the parser sees them), or either part does not parse.
bool DecodeMessage(const std::string& message, ipc::MsgHead* head, ipc::MsgBody* body);
// Parses the parts that follow the head length in a frame.
bool DecodeParts(uint32_t headSize, const char* data, size_t size, ipc::MsgHead* head,
                 ipc::MsgBody* body);
// Reads only the head of message bytes (for the sender's own bookkeeping).
bool DecodeHead(const std::string& message, ipc::MsgHead* head);

// The 4-byte total that goes in front of message bytes of the given size.
void PutFrameTotal(size_t messageSize, unsigned char out[kLengthSize]);

// The bytes that the frame readers of one channel hold, against the channel's bound.  Any thread.
class HeldBytes {
 public:
  explicit HeldBytes(size_t limit = kMaxHeldBytes) : m_limit(limit) {}
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // Counts n more bytes as held; false, counting nothing, when the total would pass the limit.
  bool Take(size_t n);
  void Give(size_t n);
  size_t Now() const { return m_now.load(); }
  // The most held at once since the start (or the last ResetPeak).
  size_t Peak() const { return m_peak.load(); }
  void ResetPeak() { m_peak = m_now.load(); }
  size_t Limit() const { return m_limit.load(); }
  void SetLimit(size_t limit) { m_limit = limit; }

 private:
  std::atomic<size_t> m_now{0};
  std::atomic<size_t> m_peak{0};
  std::atomic<size_t> m_limit;
};

class FrameReader {
 public:
  enum Result { kOk = 0, kTooLarge, kTooSmall, kHeadPastFrame, kOverHeldBound };

  // held: the channel's count of bytes kept for unfinished frames (none: no bound but the frame's).
  explicit FrameReader(uint32_t maxFrameSize = kMaxFrameSize,
                       std::shared_ptr<HeldBytes> held = nullptr)
      : m_max(maxFrameSize), m_held(std::move(held)) {}
  ~FrameReader() { Release(); }
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Takes the next bytes of the stream and calls onFrame(headSize, data, size) for every frame
  // that is complete, data holding the head and then the body (valid during the call only).
  // Stops at the first bad frame and returns its fault; the stream cannot be read on after that.
  template <typename OnFrame>
  Result Feed(const char* data, size_t size, OnFrame&& onFrame);
  // As Feed, but onFrame returns whether to go on: false stops right after that frame, and
  // *used tells how many of the bytes were taken (the rest begins the frames after it).
  template <typename OnFrame>
  Result FeedUntil(const char* data, size_t size, OnFrame&& onFrame, size_t* used);

  // Bytes of an unfinished frame are held (a peer that closes now sent a truncated frame).
  bool HasPartial() const { return m_headerHave != 0; }
  // The size the current frame's header announced (0 before a whole header), for log lines.
  uint32_t AnnouncedSize() const;
  uint32_t MaxFrameSize() const { return m_max; }
  // The bytes kept for the unfinished frame.
  size_t HeldSize() const { return m_capacity; }

 private:
  Result TakeHeader();
  // Appends bytes of the unfinished frame; false when the channel's bound leaves no room for it.
  bool Keep(const char* data, size_t size);
  // Lets go of the buffer and its count.
  void Release();

  uint32_t m_max;
  std::shared_ptr<HeldBytes> m_held;
  unsigned char m_header[kFrameHeaderSize];
  uint32_t m_headerHave = 0;
  uint32_t m_headSize = 0;   // valid once the header is complete
  uint32_t m_partsSize = 0;  // head and body
  // Head and body bytes received so far of a frame that did not come in one piece.
  std::unique_ptr<char[]> m_parts;
  size_t m_size = 0;
  size_t m_capacity = 0;
};

template <typename OnFrame>
FrameReader::Result FrameReader::Feed(const char* data, size_t size, OnFrame&& onFrame) {
  return FeedUntil(
      data, size,
      [&onFrame](uint32_t headSize, const char* parts, size_t partsSize) {
        onFrame(headSize, parts, partsSize);
        return true;
      },
      nullptr);
}

template <typename OnFrame>
FrameReader::Result FrameReader::FeedUntil(const char* data, size_t size, OnFrame&& onFrame,
                                           size_t* used) {
  const char* const start = data;
  for (;;) {
    if (m_headerHave < kFrameHeaderSize) {
      if (size == 0) break;
      size_t take = kFrameHeaderSize - m_headerHave;
      if (take > size) take = size;
      for (size_t i = 0; i < take; ++i)
        m_header[m_headerHave + i] = static_cast<unsigned char>(data[i]);
      m_headerHave += static_cast<uint32_t>(take);
      data += take;
      size -= take;
      if (m_headerHave < kFrameHeaderSize) break;
      Result r = TakeHeader();
      if (r != kOk) return r;
    }
    bool goOn;
    if (m_size == 0 && size >= m_partsSize) {
      // All in the caller's buffer.
      goOn = onFrame(m_headSize, data, static_cast<size_t>(m_partsSize));
      data += m_partsSize;
      size -= m_partsSize;
    } else {
      size_t take = m_partsSize - m_size;
      if (take > size) take = size;
      if (!Keep(data, take)) return kOverHeldBound;
      data += take;
      size -= take;
      if (m_size < m_partsSize) break;
      goOn = onFrame(m_headSize, m_parts.get(), m_size);
      Release();  // a large frame's buffer is not kept for the next, smaller ones
    }
    m_headerHave = 0;
    if (!goOn) break;
  }
  if (used != nullptr) *used = static_cast<size_t>(data - start);
  return kOk;
}

}  // namespace ipcframe
}  // namespace VurUrar
