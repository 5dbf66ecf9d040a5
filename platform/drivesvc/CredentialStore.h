#pragma once
// The sign-in secrets of a service folder, kept in one file beside drive.db:
// <folder>/credentials, readable by the user alone (0600).
//
// Nothing is kept as it was given.  A password arrives as the 16-byte digest the sign-in
// control computes; the file keeps only a verifier of it: PBKDF2-HMAC-SHA256 over the digest
// with a random 16-byte salt and at least 100000 rounds.  A token or ticket that the service
// hands out is 32 random bytes; the file keeps its SHA-256.  So neither a password, its digest,
// a token nor a ticket can be read back from the folder.
//
//   tavlen-credentials 1
//   verifier <uin> signin|second <rounds> <salt, 32 hex> <derived key, 64 hex>
//   token <uin> remember|ticket|chat|qr|refresh|access <sha-256, 64 hex> <issued, ms since 1970>
//
// Several processes share a folder: a change takes an exclusive flock on
// <folder>/credentials.lock, reads the file and replaces it whole (a 0600 temporary file,
// synced, renamed over it), so a reader sees the old file or the new one.  Every call reads the
// file again; nothing is cached.
//
// The reader is bounded: at most 1 MiB, lines of at most 256 bytes, every field of its exact
// form, rounds within [100000, 10000000].  A file that breaks a rule is damaged, and every
// check answers kErrCredentialStore (refused, never "no password"); the next change keeps the
// records that read, moves the damaged file aside to credentials.damaged (0600) and writes a
// sound one.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace drivesvc {

// Result codes of the credential checks (besides 0).
enum CredentialErrors : int32_t {
  kErrNoPassword = 1911,           // the account has no password of that kind
  kErrWrongPassword = 1913,        // the password does not match its verifier
  kErrCredentialStore = 190013,    // the credentials file cannot be read or written
  kErrUnknownCredential = 190014,  // a token or ticket that is not (or no longer) live
};

enum class PasswordKind { kSignIn, kSecond };
// kChatRefresh and kChatAccess: the refresh and access tokens of a chat-app sign-in.
enum class TokenKind { kRemember, kTicket, kChat, kQr, kChatRefresh, kChatAccess };

// The digest a password arrives as, and the sizes of what the store hands out.
constexpr size_t kPasswordDigestBytes = 16;
constexpr size_t kTokenBytes = 32;
constexpr size_t kTicketKeyBytes = 16;
constexpr int kMinRounds = 100000;
constexpr int kMaxRounds = 10000000;

class CredentialStore {
 public:
  // nowMs: wall clock in ms since 1970 for the issue times; null for the system clock.
  explicit CredentialStore(std::string folder, std::function<int64_t()> nowMs = nullptr);

  std::string path() const { return folder_ + "/credentials"; }
  int64_t now() const { return nowMs_(); }

  // Sets (replaces) the account's password of a kind from its 16-byte digest.
  int32_t setPassword(uint64_t uin, PasswordKind kind, const std::string& digest);
  // 0 when the digest matches; kErrNoPassword, kErrWrongPassword or kErrCredentialStore.
  int32_t checkPassword(uint64_t uin, PasswordKind kind, const std::string& digest);
  // 0 and *has; or kErrCredentialStore.
  int32_t hasPassword(uint64_t uin, PasswordKind kind, bool* has);

  // A new random token of a kind for the account; only its hash is kept.  The oldest tokens of
  // the same account and kind beyond a bound (16 remembered, refresh or access tokens; 64
  // tickets) are dropped.
  int32_t issue(uint64_t uin, TokenKind kind, std::string* token);
  // 0 when the token is live; with `consume` it is ended in the same step.
  // kErrUnknownCredential or kErrCredentialStore otherwise.
  int32_t check(uint64_t uin, TokenKind kind, const std::string& token, bool consume);
  // Ends one token (absent: 0 all the same).
  int32_t revoke(uint64_t uin, TokenKind kind, const std::string& token);
  // Ends every token of the account of a kind.
  int32_t revokeAll(uint64_t uin, TokenKind kind);
  // Keeps the hash of a secret the caller chose (a QR code) for the account.
  int32_t put(uint64_t uin, TokenKind kind, const std::string& secret);
  // Ends the live token of a kind that matches, of any account issued after `since` (ms):
  // 0 and its account, or kErrUnknownCredential.
  int32_t take(TokenKind kind, const std::string& secret, int64_t since, uint64_t* uin);

  // PBKDF2-HMAC-SHA256 of `digest` (at most 64 bytes), one 32-byte block.
  static std::string deriveKey(const std::string& digest, const std::string& salt, int rounds);
  // Random bytes from the system's generator; empty when it fails.
  static std::string randomBytes(size_t count);

  struct Record {
    bool verifier = false;
    uint64_t uin = 0;
    int kind = 0;  // PasswordKind or TokenKind as int
    int rounds = 0;
    std::string salt;  // raw
    std::string hash;  // raw: derived key or token hash
    int64_t issued = 0;
  };
  // Reads the file: true and the records, or false when it is damaged or unreadable (a missing
  // file reads as no records).
  bool read(std::vector<Record>* records);
  // Parses a file's text (bounded); false when any rule is broken.
  static bool parse(const std::string& text, std::vector<Record>* records);

 private:
  // Runs `change` on the records under the writers' lock and writes them back when it
  // returns 0.  A damaged file is set aside first.
  int32_t modify(const std::function<int32_t(std::vector<Record>&)>& change);
  bool write(const std::vector<Record>& records);

  std::string folder_;
  std::function<int64_t()> nowMs_;
};

}  // namespace drivesvc
