/*
 * Packs a head and a body into one message, unpacks it, and collects an incoming frame in a
 * buffer. A message is the head's size, most significant byte first, then the head and the body; a
 * frame puts a total size in front of that. Keep allocates by the sizes TakeHeader has checked,
 * and counts that memory in HeldBytes until Release gives it back.
 */
#include "platform/ipc/IpcFrame.h"

#include <cstring>
#include <new>

#include "protocol/WireCheck.h"

namespace VurUrar {
namespace ipcframe {

namespace {

void PutU32(uint32_t v, unsigned char* out) {
  out[0] = static_cast<unsigned char>(v >> 24);
  out[1] = static_cast<unsigned char>(v >> 16);
  out[2] = static_cast<unsigned char>(v >> 8);
  out[3] = static_cast<unsigned char>(v);
}

uint32_t GetU32(const unsigned char* in) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

}  // namespace

std::string EncodeMessage(const ipc::MsgHead& head, const ipc::MsgBody& body) {
  // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on, so it must
  // run first and the messages must not change in between.
  size_t headSize = head.ByteSizeLong();
  size_t bodySize = body.ByteSizeLong();
  std::string out(kLengthSize + headSize + bodySize, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(&out[0]);
  PutU32(static_cast<uint32_t>(headSize), p);
  head.SerializeWithCachedSizesToArray(p + kLengthSize);
  body.SerializeWithCachedSizesToArray(p + kLengthSize + headSize);
  return out;
}

bool DecodeParts(uint32_t headSize, const char* data, size_t size, ipc::MsgHead* head,
                 ipc::MsgBody* body) {
  // Must precede the subtraction, which would wrap: a head size of 10 in 8 bytes is refused, while
  // in 30 bytes it leaves 20 for the body.
  if (headSize > size) return false;
  return protowire::ParseBounded(data, headSize, head) &&
         protowire::ParseBounded(data + headSize, size - headSize, body);
}

bool DecodeMessage(const std::string& message, ipc::MsgHead* head, ipc::MsgBody* body) {
  if (message.size() < kLengthSize || message.size() > kMaxFrameSize) return false;
  uint32_t headSize = GetU32(reinterpret_cast<const unsigned char*>(message.data()));
  return DecodeParts(headSize, message.data() + kLengthSize, message.size() - kLengthSize, head,
                     body);
}

bool DecodeHead(const std::string& message, ipc::MsgHead* head) {
  if (message.size() < kLengthSize) return false;
  uint32_t headSize = GetU32(reinterpret_cast<const unsigned char*>(message.data()));
  if (headSize > message.size() - kLengthSize) return false;
  return protowire::ParseBounded(message.data() + kLengthSize, headSize, head);
}

void PutFrameTotal(size_t messageSize, unsigned char out[kLengthSize]) {
  PutU32(static_cast<uint32_t>(messageSize + kLengthSize), out);
}

bool HeldBytes::Take(size_t n) {
  size_t now = m_now.load();
  do {
    // With a limit of 100 and 70 held, 30 more fit, since 70 is not above 100 - 30, but 40 do not.
    // A failed exchange reloads now, so the test is repeated on the current count.
    if (n > m_limit.load() || now > m_limit.load() - n) return false;
  } while (!m_now.compare_exchange_weak(now, now + n));
  size_t peak = m_peak.load();
  while (now + n > peak && !m_peak.compare_exchange_weak(peak, now + n)) {
  }
  return true;
}

void HeldBytes::Give(size_t n) { m_now -= n; }

uint32_t FrameReader::AnnouncedSize() const {
  return m_headerHave == kFrameHeaderSize ? GetU32(m_header) : 0;
}

FrameReader::Result FrameReader::TakeHeader() {
  uint32_t total = GetU32(m_header);
  uint32_t headSize = GetU32(m_header + kLengthSize);
  if (total > m_max) return kTooLarge;
  // The total includes the frame header, so it must be at least that large before the header is
  // subtracted.
  if (total < kFrameHeaderSize) return kTooSmall;
  if (headSize > total - kFrameHeaderSize) return kHeadPastFrame;
  m_headSize = headSize;
  m_partsSize = total - kFrameHeaderSize;
  return kOk;
}

bool FrameReader::Keep(const char* data, size_t size) {
  if (!m_parts) {
    // One buffer of the frame's size, counted before it exists: nothing is copied as it fills,
    // and its pages are touched only as the bytes arrive.
    if (m_held && !m_held->Take(m_partsSize)) return false;
    m_parts.reset(new (std::nothrow) char[m_partsSize]);
    if (!m_parts) {
      // m_capacity is still 0 here, so Release would not return these bytes.
      if (m_held) m_held->Give(m_partsSize);
      return false;
    }
    m_capacity = m_partsSize;
  }
  std::memcpy(m_parts.get() + m_size, data, size);
  m_size += size;
  return true;
}

// Gives back exactly what Keep counted; with nothing held m_capacity is 0, so a repeated call
// changes nothing.
void FrameReader::Release() {
  m_parts.reset();
  if (m_held) m_held->Give(m_capacity);
  m_capacity = 0;
  m_size = 0;
}

}  // namespace ipcframe
}  // namespace VurUrar
