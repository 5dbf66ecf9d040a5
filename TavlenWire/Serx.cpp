/*
 * Decodes tagged binary push data that the reader only borrows, and looks up string attributes in
 * the decoded result. A typed read skips forward to the wanted tag, takes the head, checks the
 * type and copies the value out, all on one shared cursor. Fields must therefore be asked for in
 * ascending tag order, since the search never goes back. An attribute's value is itself an encoded
 * stream, so a lookup starts a second reader over its bytes. The base64 decoder at the end shares
 * no state with the reader.
 */
#include "TavlenWire/Serx.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace rpx {

namespace {

// The attribute has the compiler check the arguments against the format. It needs this separate
// declaration because GCC does not accept it after the parameter list of a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  // Text beyond 255 characters is cut and still terminated, so a long message is shortened rather
  // than written past the buffer.
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

const char kMissing[] = "require field not exist, tag: %d";

}  // namespace

// Relies on the cursor never being beyond the length, so the subtraction cannot wrap. The count
// has 64 bits so that a caller can pass a sum such as 4 + 0xFFFFFFFF whole.
void SerxReader::requireRemaining(uint64_t count) const {
  if (count > m_length - m_cursor)
    throw SerxDecodeException(
        Format("buffer overflow when peekBuf, over %u.", static_cast<unsigned>(m_length)));
}

void SerxReader::peekBuf(void* destination, size_t count, size_t offset) const {
  // cursor + offset + count <= length, written so that no sum can wrap.
  size_t left = m_length - m_cursor;
  if (offset > left || count > left - offset)
    throw SerxDecodeException(
        Format("buffer overflow when peekBuf, over %u.", static_cast<unsigned>(m_length)));
  // memcpy wants valid pointers even for zero bytes, so an empty copy does not reach it.
  if (count > 0) std::memcpy(destination, m_data + m_cursor + offset, count);
}

void SerxReader::skip(uint64_t count) {
  requireRemaining(count);
  // The check comes first: count is then at most what remains, so the cast to size_t loses
  // nothing.
  m_cursor += static_cast<size_t>(count);
}

// Head byte 0x16 gives type 6, tag 1 and length 1. The bytes 0xF8 0x14 give type 8, then tag 20
// from the second byte, and length 2.
size_t SerxReader::peekHead(uint8_t& type, uint8_t& tag) const {
  uint8_t head;
  peekBuf(&head, 1);
  type = head & 0x0F;
  tag = head >> 4;
  if (tag != 15) return 1;
  peekBuf(&tag, 1, 1);
  return 2;
}

void SerxReader::readHead(uint8_t& type, uint8_t& tag) { m_cursor += peekHead(type, tag); }

// On success the cursor stands on the head of the field, which the caller still has to read.
// Searching for 3 among tags 1, 2 and 5 skips 1 and 2 and stops before 5, so a later search for 5
// still succeeds.
bool SerxReader::skipToTag(uint8_t tag) {
  try {
    while (m_cursor < m_length) {
      uint8_t type, fieldTag;
      size_t headLength = peekHead(type, fieldTag);
      // A structure end has tag bits in its head too, so an equal tag alone does not make a match.
      if (fieldTag >= tag) return type != kSerxStructEnd && fieldTag == tag;
      // The end of the enclosing structure bounds the search and stays unread, so that
      // skipToStructEnd can still consume it.
      if (type == kSerxStructEnd) return false;
      m_cursor += headLength;
      skipField(type);
    }
  } catch (const SerxDecodeException&) {
    // Data that breaks off or is malformed before the wanted tag counts as a missing field:
    // findField then reports a required one, and an optional one keeps the caller's value.
    return false;
  }
  return false;
}

// Expects the cursor behind the structure's start head and consumes the end head as well.
// skipField takes an inner structure whole, so the first end seen in this loop is the matching
// one.
void SerxReader::skipToStructEnd() {
  for (;;) {
    uint8_t type, tag;
    readHead(type, tag);
    skipField(type);
    if (type == kSerxStructEnd) return;
  }
}

namespace {

// Counts one level of container nesting for as long as it lives.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : m_depth(depth) {
    if (++m_depth > kSerxMaxDepth) {
      // A constructor that throws gets no destructor call, so the level must be given back here.
      --m_depth;
      throw SerxDecodeInvalidValue(Format("nesting deeper than %d", kSerxMaxDepth));
    }
  }
  ~DepthGuard() { --m_depth; }

 private:
  int& m_depth;
};

}  // namespace

// Expects the field's head to be read already and moves the cursor over the value alone.
void SerxReader::skipField(uint8_t type) {
  if (type == kSerxMap || type == kSerxList || type == kSerxStructBegin) {
    // Skipping recurses once per level: a deep nest must not exhaust the stack.
    DepthGuard guard(m_depth);
    skipContainer(type);
    return;
  }
  switch (type) {
    case kSerxInt8: skip(1); return;
    case kSerxInt16: skip(2); return;
    case kSerxInt32:
    case kSerxFloat: skip(4); return;
    case kSerxInt64:
    case kSerxDouble: skip(8); return;
    case kSerxString1: {
      uint8_t n;
      peekBuf(&n, 1);
      // The length byte itself is part of the skip: a length of 5 moves the cursor by 6.
      skip(1 + static_cast<uint64_t>(n));
      return;
    }
    case kSerxString4: {
      uint8_t b[4];
      peekBuf(b, 4);
      // Each byte is widened to unsigned before the shift, since a shift by 24 could overflow a
      // signed int. The bytes 00 00 01 02 give 258.
      uint32_t n = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
      skip(4 + static_cast<uint64_t>(n));
      return;
    }
    case kSerxStructEnd:
    case kSerxZero: return;
    case kSerxSimpleList: {
      uint8_t t, g;
      readHead(t, g);
      if (t != kSerxInt8)
        throw SerxDecodeMismatch(
            Format("skipField with invalid type, type value: %d, %d.", int(type), int(t)));
      int32_t size = 0;
      read(size, 0, true);
      if (size < 0)
        throw SerxDecodeInvalidValue(
            Format("invalid size, tag: %d, type: %d, %d, size: %d", 0, int(type), 0, size));
      // The raw bytes have no heads of their own, so they are passed in one step.
      skip(static_cast<uint64_t>(size));
      return;
    }
    default:
      throw SerxDecodeMismatch(Format("skipField with invalid type, type value:%d.", int(type)));
  }
}

void SerxReader::skipContainer(uint8_t type) {
  if (type == kSerxStructBegin) {
    skipToStructEnd();
    return;
  }
  int32_t size = 0;
  read(size, 0, true);
  // Doubled in 64 bits: a map size of 2147483647 makes 4294967294 fields, which an int32_t cannot
  // hold.
  int64_t fields = type == kSerxMap ? 2 * int64_t(size) : int64_t(size);
  // Each field takes at least one byte: a count beyond the input ends at its end.
  for (int64_t i = 0; i < fields; ++i) {
    uint8_t t, g;
    readHead(t, g);
    skipField(t);
  }
}

// missingFormat must hold exactly one %d, which receives the tag. The typed reads return at once
// on false, so a missing optional field leaves the caller's value as it was.
bool SerxReader::findField(uint8_t tag, bool required, const char* missingFormat) {
  if (skipToTag(tag)) return true;
  if (required) throw SerxDecodeRequireNotExist(Format(missingFormat, int(tag)));
  return false;
}

void SerxReader::read(char& value, uint8_t tag, bool required) {
  if (!findField(tag, required, "require field not exist, tag: %d.")) return;
  uint8_t type, t;
  readHead(type, t);
  if (type == kSerxZero) {
    value = 0;
  } else if (type == kSerxInt8) {
    peekBuf(&value, 1);
    m_cursor += 1;
  } else {
    throw SerxDecodeMismatch(
        Format("read 'Char' type mismatch, tag: %d, get type: %d.", int(tag), int(type)));
  }
}

// Accepts narrower encodings as well as the full four bytes, so the size fields of lists and maps,
// which are read through here, may take one byte or none.
void SerxReader::read(int32_t& value, uint8_t tag, bool required) {
  if (!findField(tag, required, kMissing)) return;
  uint8_t type, t;
  readHead(type, t);
  uint8_t b[4];
  switch (type) {
    case kSerxZero: value = 0; return;
    case kSerxInt8:
      peekBuf(b, 1);
      m_cursor += 1;
      // The cast to a signed type extends the sign: the byte 0xFF becomes -1, not 255.
      value = static_cast<int8_t>(b[0]);
      return;
    case kSerxInt16:
      peekBuf(b, 2);
      m_cursor += 2;
      value = static_cast<int16_t>((uint16_t(b[0]) << 8) | b[1]);
      return;
    case kSerxInt32:
      peekBuf(b, 4);
      m_cursor += 4;
      value = static_cast<int32_t>((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) |
                                   (uint32_t(b[2]) << 8) | b[3]);
      return;
    default:
      throw SerxDecodeMismatch(
          Format("read 'Int32' type mismatch, tag: %d, get type: %d.", int(tag), int(type)));
  }
}

void SerxReader::read(std::string& value, uint8_t tag, bool required) {
  if (!findField(tag, required, kMissing)) return;
  uint8_t type, t;
  readHead(type, t);
  uint32_t n;
  if (type == kSerxString1) {
    uint8_t b;
    peekBuf(&b, 1);
    m_cursor += 1;
    n = b;
  } else if (type == kSerxString4) {
    uint8_t b[4];
    peekBuf(b, 4);
    m_cursor += 4;
    n = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    // Tested before the remaining bytes, so a length over the limit is reported as an invalid
    // value and not as an overflow.
    if (n > kSerxMaxStringSize)
      throw SerxDecodeInvalidValue(
          Format("invalid string size, tag: %d, size: %d", int(tag), static_cast<int>(n)));
  } else {
    throw SerxDecodeMismatch(
        Format("read 'string' type mismatch, tag: %d, get type: %d.", int(tag), int(type)));
  }
  requireRemaining(n);  // before the string is allocated
  // Copies by length, so zero bytes inside the string are kept.
  value.assign(m_data + m_cursor, n);
  m_cursor += n;
}

void SerxReader::read(std::vector<char>& value, uint8_t tag, bool required) {
  if (!findField(tag, required, kMissing)) return;
  uint8_t type, t;
  readHead(type, t);
  int32_t size = 0;
  if (type == kSerxList) {
    read(size, 0, true);
    if (size < 0)
      throw SerxDecodeInvalidValue(
          Format("invalid size, tag: %d, type: %d, size: %d", int(tag), int(type), size));
    // Every element takes at least two bytes (head and value).
    requireRemaining(static_cast<uint64_t>(size));
    value.resize(static_cast<size_t>(size));
    // Elements of a plain list carry their own heads, so each goes through the char read; the
    // simple list below is copied as one block.
    for (int32_t i = 0; i < size; ++i) read(value[static_cast<size_t>(i)], 0, true);
  } else if (type == kSerxSimpleList) {
    uint8_t inner, innerTag;
    readHead(inner, innerTag);
    if (inner != kSerxInt8)
      throw SerxDecodeMismatch(
          Format("type mismatch, tag: %d, type: %d, %d", int(tag), int(type), int(inner)));
    read(size, 0, true);
    if (size < 0)
      throw SerxDecodeInvalidValue(
          Format("invalid size, tag: %d, type: %d, %d, size: %d", int(tag), int(type), 0, size));
    requireRemaining(static_cast<uint64_t>(size));
    value.assign(m_data + m_cursor, m_data + m_cursor + size);
    m_cursor += static_cast<size_t>(size);
  } else {
    throw SerxDecodeMismatch(Format("type mismatch, tag: %d, type: %d", int(tag), int(type)));
  }
}

template <class Map>
void SerxReader::readMap(Map& value, uint8_t tag, bool required) {
  if (!findField(tag, required, kMissing)) return;
  uint8_t type, t;
  readHead(type, t);
  if (type != kSerxMap)
    throw SerxDecodeMismatch(
        Format("read 'map' type mismatch, tag: %d, get type: %d.", int(tag), int(type)));
  int32_t size = 0;
  read(size, 0, true);
  if (size < 0)
    throw SerxDecodeInvalidValue(Format("invalid map, tag: %d, size: %d", int(tag), size));
  // The old contents go only once type and size are accepted. A fault in a later entry leaves the
  // entries read so far.
  value.clear();
  for (int32_t i = 0; i < size; ++i) {
    typename Map::key_type key;
    typename Map::mapped_type mapped;
    read(key, 0, true);
    // For the attribute map this enters readMap again for the inner type map, whose values are
    // byte vectors. The nesting ends there, so no depth guard is needed.
    read(mapped, 1, true);
    value.emplace(std::move(key), std::move(mapped));  // a repeated key keeps its first value
  }
}

void SerxReader::read(SerxAttributeMap& value, uint8_t tag, bool required) {
  readMap(value, tag, required);
}
void SerxReader::read(SerxTypeMap& value, uint8_t tag, bool required) {
  readMap(value, tag, required);
}

void UniAttribute::readFrom(SerxReader& reader) { reader.read(m_data, 0, true); }

// Looks up the name, then the type entry, and decodes that entry's bytes. Malformed bytes throw a
// SerxDecodeException, which is a std::runtime_error too.
std::string UniAttribute::get(const std::string& name) const {
  static const std::string kType = "string";
  auto attribute = m_data.find(name);
  if (attribute == m_data.end())
    throw std::runtime_error("UniAttribute not found key:" + name + ",type:" + kType);
  const SerxTypeMap& types = attribute->second;
  auto entry = types.find(kType);
  if (entry == types.end()) {
    // When no entry is called "string", a first type name containing '?' is accepted in its place.
    // First means lowest in the map's sort order.
    if (!types.empty() && types.begin()->first.find('?') != std::string::npos) {
      entry = types.begin();
    } else {
      std::string what = "UniAttribute type match fail,key:" + name + ",type:" + kType + ",";
      if (!types.empty()) what += "may be:" + types.begin()->first;
      throw std::runtime_error(what);
    }
  }
  SerxReader reader(entry->second.data(), entry->second.size());
  std::string value;
  reader.read(value, 0, true);
  return value;
}

std::string Base64Decode(const std::string& text) {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  // Enough for a last group of two or three characters: 7 characters reserve 1 * 3 + 2 = 5 bytes.
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = sextet(c);
    if (v < 0) break;  // '=' or anything outside the alphabet ends the text
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      // Four sextets make 24 bits, and each cast keeps the low eight. "TWFu" is 19, 22, 5, 46, or
      // 0x4D616E, which gives "Man".
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) {
    // Twelve bits hold one byte and four spare bits: "TQ" is 1232, and 1232 >> 4 is 77, 'M'.
    out.push_back(static_cast<char>(bits >> 4));
  } else if (count == 3) {
    // Eighteen bits hold two bytes and two spare bits: "TWE" gives "Ma".
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

}  // namespace rpx
