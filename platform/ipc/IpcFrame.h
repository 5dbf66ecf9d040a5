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
// A frame is at most kMaxFrameSize bytes.  The reader checks total and head length before it
// keeps any byte of the frame, and keeps the bytes as they arrive, so a peer that announces a
// large frame and stops costs no more memory than it has sent.  "message" is what the channel
// managers' SendPB take and what a reply slot is given.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ipc_common_message.pb.h"

namespace VurUrar {
namespace ipcframe {

constexpr uint32_t kLengthSize = 4;
constexpr uint32_t kFrameHeaderSize = 2 * kLengthSize;
constexpr uint32_t kMaxFrameSize = 64u << 20;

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

class FrameReader {
 public:
  enum Result { kOk = 0, kTooLarge, kTooSmall, kHeadPastFrame };

  explicit FrameReader(uint32_t maxFrameSize = kMaxFrameSize) : m_max(maxFrameSize) {}

  // Takes the next bytes of the stream and calls onFrame(headSize, data, size) for every frame
  // that is complete, data holding the head and then the body (valid during the call only).
  // Stops at the first bad frame and returns its fault; the stream cannot be read on after that.
  template <typename OnFrame>
  Result Feed(const char* data, size_t size, OnFrame&& onFrame);

  // Bytes of an unfinished frame are held (a peer that closes now sent a truncated frame).
  bool HasPartial() const { return m_headerHave != 0; }

 private:
  Result TakeHeader();

  uint32_t m_max;
  unsigned char m_header[kFrameHeaderSize];
  uint32_t m_headerHave = 0;
  uint32_t m_headSize = 0;   // valid once the header is complete
  uint32_t m_partsSize = 0;  // head and body
  std::string m_parts;       // head and body bytes received so far
};

template <typename OnFrame>
FrameReader::Result FrameReader::Feed(const char* data, size_t size, OnFrame&& onFrame) {
  for (;;) {
    if (m_headerHave < kFrameHeaderSize) {
      if (size == 0) return kOk;
      size_t take = kFrameHeaderSize - m_headerHave;
      if (take > size) take = size;
      for (size_t i = 0; i < take; ++i)
        m_header[m_headerHave + i] = static_cast<unsigned char>(data[i]);
      m_headerHave += static_cast<uint32_t>(take);
      data += take;
      size -= take;
      if (m_headerHave < kFrameHeaderSize) return kOk;
      Result r = TakeHeader();
      if (r != kOk) return r;
    }
    if (m_parts.empty() && size >= m_partsSize) {
      onFrame(m_headSize, data, static_cast<size_t>(m_partsSize));  // all in the caller's buffer
      data += m_partsSize;
      size -= m_partsSize;
    } else {
      size_t take = m_partsSize - m_parts.size();
      if (take > size) take = size;
      m_parts.append(data, take);
      data += take;
      size -= take;
      if (m_parts.size() < m_partsSize) return kOk;
      onFrame(m_headSize, m_parts.data(), m_parts.size());
      m_parts.clear();
    }
    m_headerHave = 0;
  }
}

}  // namespace ipcframe
}  // namespace VurUrar
