/*
 * Keeps password verifiers and token hashes as text lines in one file and answers questions about
 * them. Queries go through read, which parses the file whole or refuses it. Changes go through
 * modify, which takes a lock, parses, lets a lambda edit the record vector, and writes the vector
 * back if the lambda returns 0. Passwords are compared by repeating a slow key derivation with the
 * stored salt and rounds, tokens by a single SHA-256. The vector order is the file order, and put
 * relies on it to find the oldest tokens.
 */
#include "platform/drivesvc/CredentialStore.h"

// The SHA-256 context calls are the library's older interface: the derivation copies their
// states, which the newer one does not allow without allocating.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/drivesvc/DriveNames.h"
#include "platform/win/file_api.h"

namespace drivesvc {
namespace {

// Compared as a whole line. Changing it makes every existing file count as damaged.
constexpr const char* kHeader = "tavlen-credentials 1";
constexpr size_t kMaxFileBytes = 1u << 20;
constexpr size_t kMaxLineBytes = 256;
constexpr size_t kSaltBytes = 16;
constexpr size_t kDerivedBytes = 32;
// Used for new verifiers only. Each record carries its own count, so changing this leaves older
// passwords working, but it must stay within kMinRounds and kMaxRounds or parseLine refuses what
// setPassword wrote.
constexpr int kRounds = 200000;
constexpr size_t kMaxRemembered = 16;
constexpr size_t kMaxTickets = 64;

// Both arrays are indexed by the enum values of PasswordKind and TokenKind, and the names are what
// the file holds. A new kind goes at the same position in the enum and the array, and the count
// passed to nameIndex in parseLine has to grow with it.
const char* const kPasswordNames[] = {"signin", "second"};
const char* const kTokenNames[] = {"remember", "ticket", "chat", "qr", "refresh", "access"};

std::string sha256(const std::string& bytes) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof(out));
}

// PBKDF2-HMAC-SHA256 for one 32-byte block.  The HMAC's inner and outer states are taken once
// and copied for every round, so no round allocates (the library's own loop allocates per
// round, which costs seconds under the address sanitizer).
std::string derive(const std::string& digest, const std::string& salt, int rounds) {
  // HMAC would hash a key longer than one 64-byte block first; that step is left out here, so
  // longer digests are refused. The empty result is the failure sign that callers test for.
  if (rounds < 1 || digest.size() > SHA256_CBLOCK) return std::string();
  unsigned char pad[SHA256_CBLOCK];
  SHA256_CTX inner, outer;
  // Bytes past the end of the digest keep the plain pad value, which equals padding the key with
  // zeros to the block size.
  memset(pad, 0x36, sizeof(pad));
  for (size_t i = 0; i < digest.size(); ++i) pad[i] ^= static_cast<unsigned char>(digest[i]);
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad, sizeof(pad));
  memset(pad, 0x5c, sizeof(pad));
  for (size_t i = 0; i < digest.size(); ++i) pad[i] ^= static_cast<unsigned char>(digest[i]);
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad, sizeof(pad));
  // The pad is the digest XORed with a known constant, so whoever reads it has the digest.
  OPENSSL_cleanse(pad, sizeof(pad));

  auto hmac = [&](const unsigned char* data, size_t size, unsigned char* out) {
    SHA256_CTX c = inner;
    SHA256_Update(&c, data, size);
    SHA256_Final(out, &c);
    c = outer;
    // The inner hash sits in out and is consumed here before the final call overwrites it. For the
    // same reason the round loop can pass u as both input and output.
    SHA256_Update(&c, out, SHA256_DIGEST_LENGTH);
    SHA256_Final(out, &c);
    OPENSSL_cleanse(&c, sizeof(c));
  };
  // The explicit length 4 is needed because the literal begins with zero bytes, where a plain C
  // string would end.
  std::string first = salt + std::string("\0\0\0\1", 4);  // block index 1, big-endian
  unsigned char u[SHA256_DIGEST_LENGTH], t[SHA256_DIGEST_LENGTH];
  hmac(reinterpret_cast<const unsigned char*>(first.data()), first.size(), u);
  memcpy(t, u, sizeof(t));
  // Starts at 1 because the first HMAC above is already round one: with rounds = 1 the key is that
  // HMAC alone.
  for (int r = 1; r < rounds; ++r) {
    hmac(u, sizeof(u), u);
    for (size_t i = 0; i < sizeof(t); ++i) t[i] ^= u[i];
  }
  std::string key(reinterpret_cast<char*>(t), sizeof(t));
  OPENSSL_cleanse(u, sizeof(u));
  OPENSSL_cleanse(t, sizeof(t));
  OPENSSL_cleanse(&inner, sizeof(inner));
  OPENSSL_cleanse(&outer, sizeof(outer));
  return key;
}

bool sameBytes(const std::string& a, const std::string& b) {
  // The sizes are compared first because CRYPTO_memcmp reads the same count from both. Its running
  // time does not depend on where the contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Splits on single spaces; false on an empty field.
bool fields(const std::string& line, std::vector<std::string>* out) {
  out->clear();
  size_t start = 0;
  for (;;) {
    size_t space = line.find(' ', start);
    std::string field = line.substr(start, space == std::string::npos ? space : space - start);
    // Catches a leading, doubled or trailing space as well as an empty line, so a blank line in
    // the file counts as damage.
    if (field.empty()) return false;
    out->push_back(field);
    if (space == std::string::npos) return true;
    start = space + 1;
  }
}

// A decimal number of at most `digits` digits, no sign.
bool number(const std::string& text, size_t digits, uint64_t* value) {
  if (text.empty() || text.size() > digits) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

// Lower-case hexadecimal of exactly `bytes` bytes.
bool hexField(const std::string& text, size_t bytes, std::string* raw) {
  if (text.size() != bytes * 2) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  *raw = fromHex(text);
  return raw->size() == bytes;
}

int nameIndex(const std::string& name, const char* const* names, int count) {
  for (int i = 0; i < count; ++i)
    if (name == names[i]) return i;
  return -1;
}

// On false the record may be half filled. parseText passes a fresh one for each line and drops it
// on failure.
bool parseLine(const std::string& line, CredentialStore::Record* r) {
  std::vector<std::string> f;
  if (line.size() > kMaxLineBytes || !fields(line, &f)) return false;
  uint64_t value = 0;
  if (f[0] == "verifier" && f.size() == 6) {
    r->verifier = true;
    r->kind = nameIndex(f[2], kPasswordNames, 2);
    if (!number(f[1], 20, &r->uin) || r->uin == 0 || r->kind < 0) return false;
    // Eight digits allow at most 99999999, which fits an int; the range check then narrows that.
    // The upper limit also bounds how long one password check can run.
    if (!number(f[3], 8, &value) || value < kMinRounds || value > kMaxRounds) return false;
    r->rounds = static_cast<int>(value);
    return hexField(f[4], kSaltBytes, &r->salt) && hexField(f[5], kDerivedBytes, &r->hash);
  }
  if (f[0] == "token" && f.size() == 5) {
    r->verifier = false;
    r->kind = nameIndex(f[2], kTokenNames, 6);
    if (!number(f[1], 20, &r->uin) || r->uin == 0 || r->kind < 0) return false;
    // Fifteen digits stay far below the int64_t limit, so the cast cannot change the value.
    if (!number(f[4], 15, &value)) return false;
    r->issued = static_cast<int64_t>(value);
    return hexField(f[3], SHA256_DIGEST_LENGTH, &r->hash);
  }
  return false;
}

// Every line that reads; *sound is false when any line (or the header or the size) did not.
std::vector<CredentialStore::Record> parseText(const std::string& text, bool* sound) {
  std::vector<CredentialStore::Record> records;
  *sound = text.size() <= kMaxFileBytes;
  size_t pos = 0;
  bool first = true;
  // An empty text never enters the loop and so counts as sound with no records, even without a
  // header.
  while (pos < text.size() && pos < kMaxFileBytes) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      *sound = false;  // a cut last line
      break;
    }
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      first = false;
      // A wrong header only clears *sound. The lines after it are still parsed, so modify can
      // carry their records over.
      if (line != kHeader) *sound = false;
      continue;
    }
    CredentialStore::Record r;
    if (parseLine(line, &r))
      records.push_back(r);
    else
      *sound = false;
  }
  if (first && !text.empty()) *sound = false;
  return records;
}

// Reads a whole file of at most kMaxFileBytes (+1 to see that it is longer).  1: read; 0: no
// file; -1: failure.
int readFile(const std::string& path, std::string* text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // Only a missing file may look like an empty store. Any other error, including a symbolic link
  // refused by O_NOFOLLOW, is a failure, so callers do not mistake it for "no password".
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  text->clear();
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<size_t>(n));
    // Stopping just past the limit is enough: parseText sees the excess size and marks the text as
    // damaged.
    if (text->size() > kMaxFileBytes) break;
  }
  ::close(fd);
  return 1;
}

// The inverse of parseLine; a change to one needs the same change in the other. kind is used as an
// array index unchecked, so it must come from parseLine or from the enum. The longest verifier
// line takes 144 characters with its newline (20-digit uin, 8-digit rounds), well inside the
// buffer.
std::string format(const CredentialStore::Record& r) {
  char line[kMaxLineBytes + 1];
  if (r.verifier)
    snprintf(line, sizeof(line), "verifier %llu %s %d %s %s\n",
             static_cast<unsigned long long>(r.uin), kPasswordNames[r.kind], r.rounds,
             toHex(r.salt).c_str(), toHex(r.hash).c_str());
  else
    snprintf(line, sizeof(line), "token %llu %s %s %lld\n", static_cast<unsigned long long>(r.uin),
             kTokenNames[r.kind], toHex(r.hash).c_str(), static_cast<long long>(r.issued));
  return line;
}

// Holds an exclusive flock for its lifetime. The lock is on a file of its own because the
// credentials file is replaced by rename: a lock on that would stay with the old file while the
// next writer locked the new one.
class FileLock {
 public:
  explicit FileLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    // Closing the descriptor is what gives up the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

CredentialStore::CredentialStore(std::string folder, std::function<int64_t()> nowMs)
    : folder_(std::move(folder)), nowMs_(std::move(nowMs)) {
  if (!nowMs_)
    nowMs_ = [] {
      // Wall-clock time, since issue times are stored and compared across processes and restarts.
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
}

std::string CredentialStore::randomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<int>(count)) != 1)
    return std::string();
  return bytes;
}

std::string CredentialStore::deriveKey(const std::string& digest, const std::string& salt,
                                       int rounds) {
  return derive(digest, salt, rounds);
}

bool CredentialStore::parse(const std::string& text, std::vector<Record>* records) {
  bool sound = false;
  *records = parseText(text, &sound);
  // All or nothing: readers get no records from a damaged text, while modify calls parseText
  // directly to keep the ones that parsed.
  if (!sound) records->clear();
  return sound;
}

bool CredentialStore::read(std::vector<Record>* records) {
  std::string text;
  int found = readFile(path(), &text);
  records->clear();
  if (found == 0) return true;
  if (found < 0) return false;
  return parse(text, records);
}

bool CredentialStore::write(const std::vector<Record>& records) {
  std::string text = std::string(kHeader) + "\n";
  for (const Record& r : records) text += format(r);
  return winplat::ReplaceFileContents(path(), text, 0600) == 0;
}

int32_t CredentialStore::modify(const std::function<int32_t(std::vector<Record>&)>& change) {
  // Taken before the read and held until the write is done. Otherwise two writers could start from
  // the same records and the later one would undo the earlier change. A change function must not
  // call modify on the same folder: the second flock, on a new descriptor, would wait for the
  // first forever.
  FileLock lock(path() + ".lock");
  if (!lock.held()) return kErrCredentialStore;
  std::string text;
  int found = readFile(path(), &text);
  if (found < 0) return kErrCredentialStore;
  bool sound = true;
  std::vector<Record> records = found ? parseText(text, &sound) : std::vector<Record>();
  // Runs before anything on disk is touched, so a non-zero code, such as a token not found, costs
  // no write.
  int32_t code = change(records);
  if (code != 0) return code;  // a damaged file stays as it is: every check still refuses
  if (!sound) {
    // Kept for whoever looks into it; the sound records go on in a new file.
    std::string aside = folder_ + "/credentials.damaged";
    ::unlink(aside.c_str());
    // If the move fails, nothing is written, so the damaged text is not replaced and lost.
    if (::rename(path().c_str(), aside.c_str()) != 0) return kErrCredentialStore;
    ::chmod(aside.c_str(), 0600);
  }
  return write(records) ? 0 : kErrCredentialStore;
}

int32_t CredentialStore::setPassword(uint64_t uin, PasswordKind kind, const std::string& digest) {
  if (uin == 0 || digest.size() != kPasswordDigestBytes) return kErrCredentialStore;
  Record r;
  r.verifier = true;
  r.uin = uin;
  r.kind = static_cast<int>(kind);
  r.rounds = kRounds;
  r.salt = randomBytes(kSaltBytes);
  if (r.salt.empty()) return kErrCredentialStore;
  // Derived before modify is called, so other processes do not wait on the lock during the 200000
  // rounds.
  r.hash = derive(digest, r.salt, r.rounds);
  if (r.hash.empty()) return kErrCredentialStore;
  return modify([&](std::vector<Record>& records) {
    // Dropping every earlier verifier of this account and kind leaves just the new one, which
    // matters because checkPassword decides on the first match.
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const Record& o) {
                                   return o.verifier && o.uin == uin && o.kind == r.kind;
                                 }),
                  records.end());
    records.push_back(r);
    return 0;
  });
}

int32_t CredentialStore::hasPassword(uint64_t uin, PasswordKind kind, bool* has) {
  std::vector<Record> records;
  *has = false;
  if (!read(&records)) return kErrCredentialStore;
  for (const Record& r : records)
    if (r.verifier && r.uin == uin && r.kind == static_cast<int>(kind)) *has = true;
  return 0;
}

int32_t CredentialStore::checkPassword(uint64_t uin, PasswordKind kind,
                                       const std::string& digest) {
  std::vector<Record> records;
  if (!read(&records)) return kErrCredentialStore;
  for (const Record& r : records) {
    if (!r.verifier || r.uin != uin || r.kind != static_cast<int>(kind)) continue;
    // Tested only once a record is found, so an account without a password answers kErrNoPassword
    // whatever digest is given.
    if (digest.size() != kPasswordDigestBytes) return kErrWrongPassword;
    std::string key = derive(digest, r.salt, r.rounds);
    if (key.empty()) return kErrCredentialStore;
    return sameBytes(key, r.hash) ? 0 : kErrWrongPassword;
  }
  return kErrNoPassword;
}

int32_t CredentialStore::issue(uint64_t uin, TokenKind kind, std::string* token) {
  token->clear();
  // A failed generator gives an empty string, which put refuses for being shorter than 16 bytes.
  std::string fresh = randomBytes(kTokenBytes);
  int32_t code = put(uin, kind, fresh);
  // Handed out only after its hash is in the file, so a caller never gets a token that check would
  // not know.
  if (code == 0) *token = fresh;
  return code;
}

int32_t CredentialStore::put(uint64_t uin, TokenKind kind, const std::string& fresh) {
  // Secrets of 16 to 31 bytes are accepted here but can only be matched by take, since check
  // insists on kTokenBytes.
  if (uin == 0 || fresh.size() < 16) return kErrCredentialStore;
  Record r;
  r.uin = uin;
  r.kind = static_cast<int>(kind);
  r.hash = sha256(fresh);
  r.issued = nowMs_();
  // kTicket, kChat and kQr share the larger bound. It applies per account and kind.
  size_t bound = kind == TokenKind::kRemember || kind == TokenKind::kChatRefresh ||
                         kind == TokenKind::kChatAccess
                     ? kMaxRemembered
                     : kMaxTickets;
  return modify([&](std::vector<Record>& records) {
    size_t same = 0;
    for (const Record& o : records)
      if (!o.verifier && o.uin == uin && o.kind == r.kind) ++same;
    // The file keeps issue order: the first ones of the account and kind are the oldest.
    for (auto it = records.begin(); it != records.end() && same >= bound;) {
      // Erases until there is room for one more. With 16 remembered tokens, same falls from 16 to
      // 15, and the push below brings it back to 16; a file holding 18 would lose its first three.
      if (!it->verifier && it->uin == uin && it->kind == r.kind) {
        it = records.erase(it);
        --same;
      } else {
        ++it;
      }
    }
    // Appending keeps the oldest-first order that the loop above depends on.
    records.push_back(r);
    return 0;
  });
}

int32_t CredentialStore::take(TokenKind kind, const std::string& secret, int64_t since,
                              uint64_t* uin) {
  const std::string hash = sha256(secret);
  *uin = 0;
  return modify([&](std::vector<Record>& records) {
    for (auto it = records.begin(); it != records.end(); ++it) {
      // A token issued exactly at since still matches. No account is given by the caller, so the
      // kind, the age and the hash alone decide.
      if (it->verifier || it->kind != static_cast<int>(kind) || it->issued < since ||
          !sameBytes(it->hash, hash))
        continue;
      *uin = it->uin;
      // The account is copied out first because erase invalidates the iterator. The file is
      // written only after this returns, so *uin counts only when take itself returns 0.
      records.erase(it);
      return 0;
    }
    // The cast gives both returns the same type, which the lambda's deduced return type requires.
    return static_cast<int32_t>(kErrUnknownCredential);
  });
}

int32_t CredentialStore::check(uint64_t uin, TokenKind kind, const std::string& token,
                               bool consume) {
  const std::string hash = sha256(token);
  auto matches = [&](const Record& r) {
    return !r.verifier && r.uin == uin && r.kind == static_cast<int>(kind) &&
           sameBytes(r.hash, hash);
  };
  if (token.size() != kTokenBytes) return kErrUnknownCredential;
  // Without consume nothing changes, so no lock is taken and no file is written.
  if (!consume) {
    std::vector<Record> records;
    if (!read(&records)) return kErrCredentialStore;
    return std::any_of(records.begin(), records.end(), matches) ? 0 : kErrUnknownCredential;
  }
  // Finding and erasing happen under one lock, so when two processes present the same token, only
  // the first succeeds and the second gets kErrUnknownCredential.
  return modify([&](std::vector<Record>& records) {
    auto it = std::find_if(records.begin(), records.end(), matches);
    if (it == records.end()) return static_cast<int32_t>(kErrUnknownCredential);
    records.erase(it);
    return 0;
  });
}

int32_t CredentialStore::revoke(uint64_t uin, TokenKind kind, const std::string& token) {
  int32_t code = check(uin, kind, token, true);
  // A token of the wrong length also ends up here as 0, since check reports it as unknown.
  return code == kErrUnknownCredential ? 0 : code;
}

int32_t CredentialStore::revokeAll(uint64_t uin, TokenKind kind) {
  return modify([&](std::vector<Record>& records) {
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const Record& r) {
                                   return !r.verifier && r.uin == uin &&
                                          r.kind == static_cast<int>(kind);
                                 }),
                  records.end());
    // Returns 0 even when nothing matched, so the file is written again in that case too.
    return 0;
  });
}

}  // namespace drivesvc
