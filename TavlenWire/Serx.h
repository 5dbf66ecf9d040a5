#pragma once
// Reading Serx, the tagged serialisation of push data.  A field is a head and a value; the head
// byte holds the field's tag in its high and the value's type in its low four bits (tag 15: the
// tag is the next byte).  Numbers are big-endian.  Types:
//
//   0 int8   1 int16   2 int32   3 int64   4 float   5 double   6 string (1-byte length)
//   7 string (4-byte length)   8 map (size, then key tag 0 / value tag 1 pairs)
//   9 list (size, then elements of tag 0)   10 struct start   11 struct end   12 zero
//   13 byte list (a head of type 0, a size, the raw bytes)
//
// Every read goes through peekBuf, which refuses to pass the end of the data.  Lengths and
// counts read from the data are checked against the bytes that remain before anything is
// allocated for them, so a declared size can never make the reader allocate more than the
// input holds; skipping follows nested containers only kSerxMaxDepth deep.
//
//   rpx::SerxReader reader(data.data(), data.size());
//   rpx::UniAttribute attributes;
//   attributes.readFrom(reader);
//   std::string body = attributes.get("push_body");   // throws on a fault
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "TavlenWire/wire_export.h"

namespace rpx {

class TAVLEN_WIRE_EXPORT SerxException : public std::runtime_error {
 public:
  explicit SerxException(const std::string& what) : std::runtime_error(what) {}
};
// Reading past the data.
class TAVLEN_WIRE_EXPORT SerxDecodeException : public SerxException {
 public:
  explicit SerxDecodeException(const std::string& what) : SerxException(what) {}
};
class TAVLEN_WIRE_EXPORT SerxDecodeMismatch : public SerxDecodeException {
 public:
  explicit SerxDecodeMismatch(const std::string& what) : SerxDecodeException(what) {}
};
class TAVLEN_WIRE_EXPORT SerxDecodeRequireNotExist : public SerxDecodeException {
 public:
  explicit SerxDecodeRequireNotExist(const std::string& what) : SerxDecodeException(what) {}
};
class TAVLEN_WIRE_EXPORT SerxDecodeInvalidValue : public SerxDecodeException {
 public:
  explicit SerxDecodeInvalidValue(const std::string& what) : SerxDecodeException(what) {}
};

enum SerxType : uint8_t {
  kSerxInt8 = 0,
  kSerxInt16 = 1,
  kSerxInt32 = 2,
  kSerxInt64 = 3,
  kSerxFloat = 4,
  kSerxDouble = 5,
  kSerxString1 = 6,
  kSerxString4 = 7,
  kSerxMap = 8,
  kSerxList = 9,
  kSerxStructBegin = 10,
  kSerxStructEnd = 11,
  kSerxZero = 12,
  kSerxSimpleList = 13,
};

// Longest string value accepted.
constexpr uint32_t kSerxMaxStringSize = 104857600;
// Deepest nesting of maps, lists and structures that skipping follows.
constexpr int kSerxMaxDepth = 64;

typedef std::map<std::string, std::vector<char>> SerxTypeMap;
typedef std::map<std::string, SerxTypeMap> SerxAttributeMap;

class TAVLEN_WIRE_EXPORT SerxReader {
 public:
  // The reader does not own the data.
  SerxReader(const char* data, size_t length) : m_data(data), m_length(length) {}

  void peekBuf(void* destination, size_t count, size_t offset = 0) const;
  void readHead(uint8_t& type, uint8_t& tag);
  bool skipToTag(uint8_t tag);
  void skipField(uint8_t type);
  void skipToStructEnd();

  void read(char& value, uint8_t tag, bool required);
  void read(int32_t& value, uint8_t tag, bool required);
  void read(std::string& value, uint8_t tag, bool required);
  void read(std::vector<char>& value, uint8_t tag, bool required);
  void read(SerxAttributeMap& value, uint8_t tag, bool required);
  void read(SerxTypeMap& value, uint8_t tag, bool required);

  size_t cursor() const { return m_cursor; }
  size_t remaining() const { return m_length - m_cursor; }

 private:
  // The head at the cursor without moving: returns its length (1 or 2).
  size_t peekHead(uint8_t& type, uint8_t& tag) const;
  void skipContainer(uint8_t type);
  // Moves the cursor by count, refusing to pass the end.
  void skip(uint64_t count);
  // Throws as peekBuf does unless count bytes remain.
  void requireRemaining(uint64_t count) const;
  // skipToTag, and the "required" check: false when an optional field is missing.
  bool findField(uint8_t tag, bool required, const char* missingFormat);
  template <class Map>
  void readMap(Map& value, uint8_t tag, bool required);

  const char* m_data;
  size_t m_length;
  size_t m_cursor = 0;
  int m_depth = 0;  // containers being skipped
};

// The attribute map: attribute name -> type name -> the value as a Serx stream (field tag 0).
class TAVLEN_WIRE_EXPORT UniAttribute {
 public:
  // The map field of tag 0 (required).
  void readFrom(SerxReader& reader);
  // The attribute as a string; std::runtime_error when it is missing or of another type.
  std::string get(const std::string& name) const;
  const SerxAttributeMap& data() const { return m_data; }

 private:
  SerxAttributeMap m_data;
};

// Standard base64 ('+', '/'): characters up to the first '=' or other character outside the
// alphabet; a last group of two or three characters gives one or two bytes, a single one none.
TAVLEN_WIRE_EXPORT std::string Base64Decode(const std::string& text);

}  // namespace rpx
