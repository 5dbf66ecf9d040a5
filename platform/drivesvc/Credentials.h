#pragma once
// Signing in to the drive service with a password, as the sign-in control does it
// (platform/gatewise): the service checks the password against its verifier and grants a
// ticket, and may hand out a remembered credential for the next start.
//
//   auto creds = drivesvc::sharedCredentials();          // null when the service has none
//   creds->signInWithPassword("10001", digest16, true, [](const drivesvc::Grant& g) {
//     if (g.code == 0) use(g.account, g.ticket, g.key, g.token);   // on a service thread
//   });
//
// What the service grants: a ticket (32 random bytes, kept only as its hash, ended at log-out),
// its key (16 random bytes, not kept) and, when asked to remember, a remembered credential
// (32 random bytes, kept only as its hash).  A remembered credential is used once: signing in
// with it ends it and grants a new one.  A chat-app sign-in is answered with the account's open
// id and a refresh and an access token (32 random bytes each, handed out as hex text, kept only
// as their hashes); a later automatic sign-in presents all three.  Log-out revokes the account's
// remembered credentials and chat-app tokens and ends its tickets.  The secrets live in
// CredentialStore.h's file.
//
// Callbacks run once, on a service thread, never inside the call.  The synchronous calls do a
// few small file operations on the caller's thread and no key derivation, except setPassword.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/drivesvc/CredentialStore.h"
#include "platform/drivesvc/DriveService.h"

namespace drivesvc {

struct Grant {
  int32_t code = 0;  // 0, kErrNotSignedIn (no such account) or a CredentialErrors code
  Account account;
  std::string ticket;  // raw bytes
  std::string key;     // raw, 16 bytes
  std::string token;   // raw remembered credential; empty unless asked to remember
};

using GrantCallback = std::function<void(const Grant&)>;

// What a chat-app sign-in hands out and a later automatic one presents: texts.
struct ChatTokens {
  std::string openId;        // the account's open id (not a secret; the same at every sign-in)
  std::string refreshToken;  // 64 hex digits
  std::string accessToken;   // 64 hex digits
};

class CredentialService {
 public:
  virtual ~CredentialService() = default;

  // `account` is the sign-in name or the decimal account number; `digest` the password's
  // 16-byte digest.
  virtual void signInWithPassword(const std::string& account, const std::string& digest,
                                  bool remember, GrantCallback done) = 0;
  // With a remembered credential (ended by this use; a new one is granted when `remember`).
  virtual void signInWithToken(const std::string& account, const std::string& token,
                               bool remember, GrantCallback done) = 0;
  // A fresh ticket for an account that holds a live one (which ends).
  virtual void renewTicket(uint64_t uin, const std::string& ticket, GrantCallback done) = 0;
  // A ticket for a sign-in the caller has checked itself (an account already signed in
  // elsewhere on this machine).
  virtual void grantTicket(uint64_t uin, GrantCallback done) = 0;
  // The account a confirmed QR code names, with a ticket for it; the confirmation is used up.
  // kErrUnknownCredential while nobody has confirmed the code (in the last ten minutes).
  virtual void takeQrConfirmation(const std::string& code, GrantCallback done) = 0;

  // Synchronous from here on.
  // Confirms a QR code for an account (name or number) whose sign-in password is `digest`:
  // 0, kErrNotSignedIn, or a password check's code.  Runs the key derivation on the caller.
  virtual int32_t confirmQrCode(const std::string& code, const std::string& account,
                                const std::string& digest) = 0;
  // Revokes the account's remembered credentials and ends its tickets: 0 or kErrCredentialStore.
  virtual int32_t logOut(uint64_t uin) = 0;
  virtual int32_t setPassword(uint64_t uin, PasswordKind kind, const std::string& digest) = 0;
  virtual bool ticketIsLive(uint64_t uin, const std::string& ticket) = 0;
  // New chat-app tokens for an account (a signed-in chat-app code's): 0, kErrNotSignedIn or
  // kErrCredentialStore.
  virtual int32_t issueChatTokens(uint64_t uin, ChatTokens* tokens) = 0;
  // 0 when the open id is the account's and both tokens are its live ones; kErrNotSignedIn,
  // kErrUnknownCredential or kErrCredentialStore otherwise.  The tokens stay live.
  virtual int32_t checkChatTokens(uint64_t uin, const ChatTokens& tokens) = 0;
};

// The shared service's credential side (sharedService() when it has one), else null, with
// why the service could not be opened in *error.
std::shared_ptr<CredentialService> sharedCredentials(std::string* error = nullptr);

// The 16-byte digest of a typed password as the sign-in control computes it: MD5 over the
// text's UTF-8 bytes.
std::string passwordDigest(const std::string& utf8);

}  // namespace drivesvc
