#pragma once
// Names on the drive: the checks every name from a request passes before it is stored, the one
// case folding under which sibling names must differ, and the folder check digest with which a
// client says which contents of a folder it last knew.
//
// A name is valid UTF-8, 1 to kMaxNameUnits UTF-16 code units long, not "." or "..", and holds
// no '/', '\' or NUL: a stored name is always one path component, on Linux and in the
// backslash-joined paths of the drive's digests.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace drivesvc {

constexpr size_t kMaxNameUnits = 255;

bool isValidName(const std::string& utf8Name);
// The form under which sibling names compare (case folded, UTF-8).
std::string foldName(const std::string& utf8Name);

// One entry below a folder as the folder check digest sees it.
struct DigestEntry {
  std::string relativePath;  // below the folder, components joined by '\' (no leading '\')
  bool isFolder = false;
  std::string fileSha;  // raw SHA-1 of a file; empty when unknown
};

// The folder check digest (40 lower-case hexadecimal digits) of a folder named folderName whose
// entries are `entries` (none: the digest of the folder's own line only).  Lines are the
// folder's name with '\', then per entry "<name>\<path>" with " <sha hex>" for a file or "\" for
// a folder, each ended by CR LF; ASCII letters lower-cased, sorted bytewise, concatenated,
// SHA-1.
std::string folderCheckDigest(const std::string& folderName,
                              const std::vector<DigestEntry>& entries);

// SHA-1 computed piece by piece.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(const void* data, size_t size);
  std::string final();  // raw 20 bytes; the object starts over afterwards
  std::string peek() const;  // the digest of the bytes so far; the object goes on unchanged

 private:
  void* ctx_;
};

// A SHA-1 that can hash on a thread of its own, so a caller can write (or hash) the same bytes
// meanwhile: start() hands over a buffer that must stay valid until wait() returns; update()
// hashes on the caller's thread.  The thread starts with the first start() of at least
// kBackgroundFrom bytes; a smaller piece before that is hashed within start().
class BackgroundSha1 {
 public:
  static constexpr size_t kBackgroundFrom = 64 * 1024;
  BackgroundSha1();
  ~BackgroundSha1();
  BackgroundSha1(const BackgroundSha1&) = delete;
  BackgroundSha1& operator=(const BackgroundSha1&) = delete;
  void start(const void* data, size_t size);
  void update(const void* data, size_t size);
  void wait();
  std::string final();  // waits, then as Sha1::final

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// SHA-1 of bytes, raw; and the lower-case hexadecimal form of bytes.
std::string sha1(const std::string& bytes);
std::string toHex(const std::string& bytes);
std::string fromHex(const std::string& hex);  // empty on a malformed text

}  // namespace drivesvc
