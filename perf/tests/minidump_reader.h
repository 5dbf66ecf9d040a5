#pragma once
// A small minidump reader for the tests, written from the published layout with its own offsets
// (not the writer's structures), so that a layout fault in the writer shows.  Every read is
// checked against the file's size; a read past the end marks the reader bad.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace perftest {

class MinidumpReader {
 public:
  struct Thread {
    uint32_t tid;
    uint64_t stackStart;
    uint32_t stackSize, stackRva, contextSize, contextRva;
  };
  struct Module {
    uint64_t base;
    uint32_t size;
    std::string name;
  };
  struct Range {
    uint64_t start;
    uint32_t size, rva;
  };

  explicit MinidumpReader(std::string bytes) : m_bytes(std::move(bytes)) {}

  bool Good() const { return m_good; }
  bool HeaderIsValid() { return U32(0) == 0x504d444d && (U32(4) & 0xffff) == 0xa793; }
  uint32_t StreamCount() { return U32(8); }
  std::vector<uint32_t> StreamTypes() {
    std::vector<uint32_t> types;
    for (uint32_t i = 0; i < StreamCount() && i < 64; ++i) types.push_back(U32(U32(12) + 12 * i));
    return types;
  }
  // The location of the first stream of a type; false when there is none.
  bool Stream(uint32_t type, uint32_t* rva, uint32_t* size) {
    uint32_t dir = U32(12);
    for (uint32_t i = 0; i < StreamCount() && i < 64; ++i) {
      if (U32(dir + 12 * i) != type) continue;
      *size = U32(dir + 12 * i + 4);
      *rva = U32(dir + 12 * i + 8);
      return true;
    }
    return false;
  }

  std::vector<Thread> Threads() {
    std::vector<Thread> threads;
    uint32_t rva, size;
    if (!Stream(3, &rva, &size)) return threads;
    uint32_t count = U32(rva);
    if (size != 4 + 48 * count) m_good = false;
    for (uint32_t i = 0; i < count && m_good; ++i) {
      uint32_t t = rva + 4 + 48 * i;
      threads.push_back(
          Thread{U32(t), U64(t + 24), U32(t + 32), U32(t + 36), U32(t + 40), U32(t + 44)});
    }
    return threads;
  }

  std::vector<Module> Modules() {
    std::vector<Module> modules;
    uint32_t rva, size;
    if (!Stream(4, &rva, &size)) return modules;
    uint32_t count = U32(rva);
    if (size != 4 + 108 * count) m_good = false;
    for (uint32_t i = 0; i < count && m_good; ++i) {
      uint32_t m = rva + 4 + 108 * i;
      modules.push_back(Module{U64(m), U32(m + 8), String(U32(m + 20))});
    }
    return modules;
  }

  std::vector<Range> MemoryRanges() {
    std::vector<Range> ranges;
    uint32_t rva, size;
    if (!Stream(5, &rva, &size)) return ranges;
    uint32_t count = U32(rva);
    if (size != 4 + 16 * count) m_good = false;
    for (uint32_t i = 0; i < count && m_good; ++i) {
      uint32_t d = rva + 4 + 16 * i;
      ranges.push_back(Range{U64(d), U32(d + 8), U32(d + 12)});
    }
    return ranges;
  }

  // Registers of a context by their offsets in the x86-64 layout.
  uint32_t ContextFlags(uint32_t contextRva) { return U32(contextRva + 0x30); }
  uint64_t Rsp(uint32_t contextRva) { return U64(contextRva + 0x98); }
  uint64_t Rip(uint32_t contextRva) { return U64(contextRva + 0xf8); }

  std::string Bytes(uint32_t rva, uint32_t size) {
    if (uint64_t(rva) + size > m_bytes.size()) {
      m_good = false;
      return std::string();
    }
    return m_bytes.substr(rva, size);
  }

  // A counted UTF-16 text, kept to its ASCII characters.
  std::string String(uint32_t rva) {
    uint32_t length = U32(rva);
    std::string text;
    for (uint32_t i = 0; i + 1 < length && m_good && i < 4096; i += 2)
      text += static_cast<char>(U16(rva + 4 + i));
    return text;
  }

  uint16_t U16(uint64_t at) { return Read<uint16_t>(at); }
  uint32_t U32(uint64_t at) { return Read<uint32_t>(at); }
  uint64_t U64(uint64_t at) { return Read<uint64_t>(at); }

 private:
  template <typename T>
  T Read(uint64_t at) {
    T value = 0;
    if (at + sizeof(T) > m_bytes.size()) {
      m_good = false;
      return value;
    }
    memcpy(&value, &m_bytes[at], sizeof(T));
    return value;
  }

  std::string m_bytes;
  bool m_good = true;
};

}  // namespace perftest
