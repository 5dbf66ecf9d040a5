/*
 * Checks and folds names, computes SHA-1 in one go, piece by piece or on a helper thread, and
 * builds a folder's digest from its entries. Name checks decode the UTF-8 by hand to count UTF-16
 * units, while folding goes through wide text and back. The threaded hasher wraps the piecewise
 * one: the caller and its thread take turns on a single digest state, and the busy flag says whose
 * turn it is. Pieces must therefore be handed over one after another, in body order.
 */
#include "platform/drivesvc/DriveNames.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/DiskUtilString.h"
#include "platform/win/codepage.h"

namespace drivesvc {
namespace {

// Counts UTF-16 code units of valid UTF-8 text; -1 when the bytes are not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
long utf16Units(const std::string& s) {
  long units = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return -1;
    }
    // A sequence cut off by the end of the string is refused here, so the loop below never reads
    // past it.
    if (i + len > s.size()) return -1;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return -1;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs each length, indexed by len. The bytes C0 80 decode to 0 with
    // len 2, which is below 0x80, so this overlong NUL is refused.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    // Code points from 0x10000 up take a surrogate pair: 128 four-byte characters count as 256
    // units, one more than a name may have.
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

}  // namespace

bool isValidName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the string
  // would end before it.
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
  long units = utf16Units(name);
  return units > 0 && static_cast<size_t>(units) <= kMaxNameUnits;
}

std::string foldName(const std::string& name) {
  return winplat::WideToUtf8(winplat::FoldCase(winplat::Utf8ToWide(name)));
}

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha1(), nullptr);
}

Sha1::~Sha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha1::update(const void* data, size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string Sha1::final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &n);
  // Starts a new digest in the same context, so the next update() begins another body.
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Finishing a digest ends its context, so a copy is finished instead and ctx_ can take more bytes.
// If the copy fails, n stays 0 and the result is empty.
std::string Sha1::peek() const {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy && EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_)) == 1)
    EVP_DigestFinal_ex(copy, out, &n);
  EVP_MD_CTX_free(copy);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The mutex guards data, size, busy and stop, but not sha: the hasher thread uses sha only while
// busy is set, the caller only after wait() has seen it cleared. One condition variable signals
// both directions.
struct BackgroundSha1::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  const void* data = nullptr;
  size_t size = 0;
  bool busy = false;
  bool stop = false;
  Sha1 sha;
  std::thread thread;
};

BackgroundSha1::BackgroundSha1() : shared_(std::make_shared<Shared>()) {}

void BackgroundSha1::update(const void* data, size_t size) {
  wait();
  shared_->sha.update(data, size);
}

static void startHasher(BackgroundSha1::Shared* s) {
  s->thread = std::thread([s] {
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
      s->changed.wait(lock, [s] { return s->busy || s->stop; });
      // busy is tested before stop, so a piece already handed over is still hashed when the
      // destructor asks the thread to end.
      if (s->busy) {
        // Hashing runs unlocked; busy stays set meanwhile, which keeps wait() blocked and data and
        // size unchanged.
        lock.unlock();
        s->sha.update(s->data, s->size);
        lock.lock();
        s->busy = false;
        s->changed.notify_all();
      } else if (s->stop) {
        return;
      }
    }
  });
}

BackgroundSha1::~BackgroundSha1() {
  if (!shared_->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->changed.notify_all();
  shared_->thread.join();
}

// Once the thread runs, small pieces go to it too: 10 KiB is hashed inline, a following 200 KiB
// starts the thread, and a further 10 KiB is handed to it.
void BackgroundSha1::start(const void* data, size_t size) {
  wait();
  if (!shared_->thread.joinable()) {
    // A small piece while no hasher runs (a small file, most often its only piece) is hashed
    // at once: starting a thread would cost more than the hashing.
    if (size < kBackgroundFrom) {
      shared_->sha.update(data, size);
      return;
    }
    startHasher(shared_.get());
  }
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->data = data;
  shared_->size = size;
  shared_->busy = true;
  shared_->changed.notify_all();
}

// Returns at once when no thread was ever started, since busy is then still false.
void BackgroundSha1::wait() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->changed.wait(lock, [this] { return !shared_->busy; });
}

std::string BackgroundSha1::final() {
  wait();
  return shared_->sha.final();
}

std::string sha1(const std::string& bytes) {
  unsigned char out[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof(out));
}

std::string toHex(const std::string& bytes) { return VurUrar::DiskUtil::bin2hex(bytes); }

std::string fromHex(const std::string& hex) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An odd length or one bad digit drops the whole result, so malformed text and empty input both
  // give an empty string. "4a" gives 4 * 16 + 10 = 74, one byte.
  if (hex.size() % 2 != 0) return std::string();
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::string();
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string folderCheckDigest(const std::string& folderName,
                              const std::vector<DigestEntry>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size() + 1);
  lines.push_back(folderName + "\\\r\n");
  for (const DigestEntry& e : entries) {
    std::string line = folderName + "\\" + e.relativePath;
    if (e.isFolder)
      line += "\\";
    else if (!e.fileSha.empty())
      line += " " + toHex(e.fileSha);
    line += "\r\n";
    lines.push_back(std::move(line));
  }
  // Only ASCII letters fold: bytes of UTF-8 sequences stay as they are.
  for (std::string& line : lines)
    for (char& c : line)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Sorting makes the digest independent of the order of entries. It must follow the lower-casing:
  // "B" sorts before "a" as bytes, but "b" after it.
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string& line : lines) all += line;
  return toHex(sha1(all));
}

}  // namespace drivesvc
