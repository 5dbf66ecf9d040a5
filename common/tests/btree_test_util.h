/*
 * Scratch folders and whole-file reads and writes let a test prepare a store file and look at its
 * raw bytes without going through the store code. FileChecker loads such a file once and takes the
 * page geometry from its header. A test then calls tree for the roots and freeList for the unused
 * pages, both of which record pages in one shared set, and calls complete last to compare that set
 * with the page count. The first error found is kept and makes complete fail.
 */
#pragma once
// Helpers shared by the store tests: temporary folders, raw file reads and an independent
// structure check that walks a committed data file page by page.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace btree_test {

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/btree_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// Widens byte by byte, which is right for ASCII paths.
inline std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A missing file gives an empty vector, the same as an empty file.
inline std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The casts come before the shifts because a byte promotes to a signed int, which a shift by 24
// could overflow.
inline uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }

// Walks every tree reachable from the given roots and the free list of a committed file and
// checks that each page of the store is used exactly once (the lock-byte page never).
struct FileChecker {
  std::vector<uint8_t> f;
  // P is the page size, U the bytes of a page left after the reserved tail given in byte 20, and
  // nPage the page count from the header.
  uint32_t P = 0, U = 0, nPage = 0;
  std::set<uint32_t> seen;
  std::string error;

  explicit FileChecker(const std::string& path) : f(readAll(path)) {
    // Without a full 100-byte header the geometry stays zero, so error has to be looked at before
    // walking.
    if (f.size() < 100) {
      error = "short file";
      return;
    }
    // The two bytes are weighted so that 65536 fits: 16,0 gives 4096 and 0,1 gives 65536.
    P = (uint32_t(f[16]) << 8) | (uint32_t(f[17]) << 16);
    U = P - f[20];
    nPage = be32(&f[28]);
  }
  // Pages are numbered from 1, so page 1 starts at offset 0.
  const uint8_t* page(uint32_t n) { return &f[size_t(n - 1) * P]; }
  bool use(uint32_t n) {
    if (n < 1 || n > nPage || size_t(n) * P > f.size()) return fail("page out of range");
    // The page holding the byte at 1 GiB is never used for data; with 4096-byte pages that is page
    // 262145.
    if (n == 0x40000000u / P + 1) return fail("lock-byte page used");
    // A failed insert means two owners or a cycle, so this also ends walks that would loop.
    if (!seen.insert(n).second) return fail("page used twice: " + std::to_string(n));
    return true;
  }
  bool fail(const std::string& e) {
    if (error.empty()) error = e;
    return false;
  }
  // Seven bits per byte, high bits first, with the top bit meaning more follows; a ninth byte
  // gives all eight bits, 64 in total. 0x81 0x00 decodes to 128 and returns 2.
  static int varint(const uint8_t* p, uint64_t* v) {
    uint64_t x = 0;
    for (int i = 0; i < 8; ++i) {
      x = (x << 7) | (p[i] & 0x7f);
      if (!(p[i] & 0x80)) {
        *v = x;
        return i + 1;
      }
    }
    *v = (x << 8) | p[8];
    return 9;
  }
  // Returns the number of entries of the tree.
  long tree(uint32_t n, int depth = 0) {
    if (depth > 20 || !use(n)) return 0;
    const uint8_t* a = page(n);
    // Page 1 has the file header in front of its tree header, yet its cell offsets still count
    // from the start of the page.
    int hdr = n == 1 ? 100 : 0;
    uint8_t kind = a[hdr];
    bool leaf = kind & 8, intKey = kind & 1;
    int nCell = int(be16(a + hdr + 3));
    // The header of an interior page is four bytes longer because it also holds the rightmost
    // child.
    int cellOff = hdr + (leaf ? 8 : 12);
    long count = 0;
    for (int i = 0; i < nCell; ++i) {
      const uint8_t* c = a + be16(a + cellOff + 2 * i);
      int off = leaf ? 0 : 4;
      if (!leaf) count += tree(be32(c), depth + 1);
      uint64_t nPayload = 0, key = 0;
      // An interior cell of an integer-key tree has just a child and a key, so it is no entry. In
      // the other kind of tree interior cells carry payload and are counted.
      if (intKey && !leaf) {
        continue;
      }
      off += varint(c + off, &nPayload);
      if (intKey) off += varint(c + off, &key);
      count++;
      // The most payload a cell keeps in its page. With U = 4096 it is 4061 for integer keys and
      // 1002 otherwise; the minimum below is 489.
      long maxL = intKey ? long(U) - 35 : (long(U) - 12) * 64 / 255 - 23;
      long minL = (long(U) - 12) * 32 / 255 - 23;
      if (long(nPayload) > maxL) {
        // Chosen so that the overflow pages are filled if possible. With U = 4096 and 5000 bytes
        // in an integer-key leaf, surplus is 489 + 4511 % 4092 = 908, which fits, leaving 4092
        // bytes for exactly one overflow page.
        long surplus = minL + (long(nPayload) - minL) % (long(U) - 4);
        long local = surplus <= maxL ? surplus : minL;
        uint32_t ov = be32(c + off + local);
        long rest = long(nPayload) - local;
        while (rest > 0) {
          if (!use(ov)) return count;
          // The first four bytes of an overflow page link to the next one, so it carries U - 4
          // bytes.
          rest -= long(U) - 4;
          ov = be32(page(ov));
        }
        if (ov != 0) fail("overflow chain too long");
      }
    }
    if (!leaf) count += tree(be32(a + hdr + 8), depth + 1);
    return count;
  }
  void freeList() {
    uint32_t trunk = be32(&f[32]);
    uint32_t total = be32(&f[36]), counted = 0;
    while (trunk) {
      if (!use(trunk)) return;
      counted++;
      const uint8_t* t = page(trunk);
      uint32_t k = be32(t + 4);
      for (uint32_t i = 0; i < k; ++i) {
        // The result may be ignored: use has recorded the error, and counting goes on for the
        // total.
        use(be32(t + 8 + 4 * i));
        counted++;
      }
      trunk = be32(t);
    }
    if (counted != total) fail("free-list count mismatch");
  }
  // Every page up to the count must have been visited (except the lock-byte page).
  bool complete() {
    // The lock-byte page is left out of the expected count just when the file is long enough to
    // contain it.
    uint32_t expect = nPage - (nPage >= 0x40000000u / P + 1 ? 1 : 0);
    if (seen.size() != expect)
      return fail("pages unaccounted: " + std::to_string(expect - seen.size()));
    return error.empty();
  }
};

}  // namespace btree_test
