#pragma once
// A walk over protobuf wire bytes that checks every declared length against the bytes that
// remain around it, before the bytes reach the parser.
//
// The parser trusts the length of a nested message until that message ends: inside it, a string
// or unknown field may declare a length as large as the nested message's own declared length,
// and the parser reserves room for it (up to 50 MB) before it finds that the bytes are missing.
// A few dozen bytes from a peer could make it reserve that much.  After this walk has passed,
// every length lies within its enclosing part, so what the parser reserves is bounded by what it
// was given.
//
// The walk follows the message's descriptor into nested messages, groups, map entries and
// extensions of the generated pool; any other length-delimited field (strings, bytes, packed
// numbers, unknown fields) only has its length checked.
//
//   ipc::MsgBody body;
//   if (!protowire::ParseBounded(bytes.data(), bytes.size(), &body)) return false;
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <climits>
#include <cstddef>
#include <cstdint>

namespace protowire {

// Deeper nesting than the parser itself accepts is refused.
constexpr int kMaxWireDepth = 100;

namespace detail {

inline bool ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t* value) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p == end) return false;
    const uint8_t byte = *p++;
    v |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) {
      *value = v;
      return true;
    }
  }
  return false;  // more than ten bytes
}

// The field of type (or an extension of it in its pool) with the given number, or null.
inline const google::protobuf::FieldDescriptor* FieldOf(const google::protobuf::Descriptor* type,
                                                        uint64_t number) {
  if (!type || number > INT_MAX) return nullptr;
  const int n = static_cast<int>(number);
  if (const google::protobuf::FieldDescriptor* f = type->FindFieldByNumber(n)) return f;
  if (type->IsExtensionNumber(n)) return type->file()->pool()->FindExtensionByNumber(type, n);
  return nullptr;
}

inline const google::protobuf::Descriptor* NestedType(
    const google::protobuf::FieldDescriptor* f, google::protobuf::FieldDescriptor::Type kind) {
  return f && f->type() == kind ? f->message_type() : nullptr;
}

// Walks the fields in [p, end) of a message of type (null: unknown, lengths only).  With
// groupNumber >= 0 the walk is inside a group and stops after that group's end tag.
inline bool Walk(const google::protobuf::Descriptor* type, const uint8_t*& p, const uint8_t* end,
                 int depth, int64_t groupNumber) {
  using google::protobuf::FieldDescriptor;
  if (depth > kMaxWireDepth) return false;
  while (p < end) {
    uint64_t tag = 0;
    if (!ReadVarint(p, end, &tag)) return false;
    const uint64_t number = tag >> 3;
    if (number == 0) return false;
    switch (tag & 7) {
      case 0: {
        uint64_t ignored = 0;
        if (!ReadVarint(p, end, &ignored)) return false;
        break;
      }
      case 1:
        if (end - p < 8) return false;
        p += 8;
        break;
      case 5:
        if (end - p < 4) return false;
        p += 4;
        break;
      case 2: {
        uint64_t length = 0;
        if (!ReadVarint(p, end, &length)) return false;
        if (length > static_cast<uint64_t>(end - p)) return false;
        const uint8_t* inner = p;
        const uint8_t* innerEnd = p + length;
        if (const auto* nested = NestedType(FieldOf(type, number), FieldDescriptor::TYPE_MESSAGE)) {
          if (!Walk(nested, inner, innerEnd, depth + 1, -1)) return false;
        }
        p = innerEnd;
        break;
      }
      case 3: {
        const auto* nested = NestedType(FieldOf(type, number), FieldDescriptor::TYPE_GROUP);
        if (!Walk(nested, p, end, depth + 1, static_cast<int64_t>(number))) return false;
        break;
      }
      case 4: return groupNumber >= 0 && number == static_cast<uint64_t>(groupNumber);
      default: return false;
    }
  }
  return groupNumber < 0;  // a group must end inside its part
}

}  // namespace detail

// True when every length and group in data fits the bytes around it (see above).
inline bool LengthsFit(const google::protobuf::Descriptor* type, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  return size <= static_cast<size_t>(INT_MAX) && detail::Walk(type, p, p + size, 0, -1);
}

// Parses data into message once the walk has passed; false when either refuses.
inline bool ParseBounded(const void* data, size_t size, google::protobuf::Message* message) {
  return LengthsFit(message->GetDescriptor(), data, size) &&
         message->ParseFromArray(data, static_cast<int>(size));
}

}  // namespace protowire
