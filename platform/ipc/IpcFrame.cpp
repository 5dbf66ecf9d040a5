#include "platform/ipc/IpcFrame.h"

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

FrameReader::Result FrameReader::TakeHeader() {
  uint32_t total = GetU32(m_header);
  uint32_t headSize = GetU32(m_header + kLengthSize);
  if (total > m_max) return kTooLarge;
  if (total < kFrameHeaderSize) return kTooSmall;
  if (headSize > total - kFrameHeaderSize) return kHeadPastFrame;
  m_headSize = headSize;
  m_partsSize = total - kFrameHeaderSize;
  m_parts.clear();
  return kOk;
}

}  // namespace ipcframe
}  // namespace VurUrar
