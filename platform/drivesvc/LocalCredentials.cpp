// The folder-based service's credential side (Credentials.h): every check runs on the service's
// loop, so the slow password derivation never runs on a caller's thread.
#include <openssl/evp.h>

#include <cstdlib>

#include "platform/drivesvc/DriveNames.h"
#include "platform/drivesvc/LocalDriveService.h"

namespace drivesvc {
namespace {

// How long a confirmation waits for the QR code's window to pick it up.
constexpr int64_t kQrValidMs = 10 * 60 * 1000;

// An account's open id: 32 hex digits derived from its number, the same at every sign-in.
std::string OpenIdOf(uint64_t uin) {
  // The prefix is part of the hashed text, so changing it changes the open id of every account,
  // and checkChatTokens would then refuse the ids handed out before.
  const std::string text = "tavlen-open-id:" + std::to_string(uin);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The first 16 bytes of the digest give the 32 hex digits. An empty result means that hashing
  // failed, and both callers treat it as an error.
  if (EVP_Digest(text.data(), text.size(), out, &size, EVP_sha256(), nullptr) != 1 || size < 16)
    return std::string();
  return toHex(std::string(reinterpret_cast<char*>(out), 16));
}

}  // namespace

// Null when there is no shared service or when it has no credential side; in the second case the
// cast writes nothing to error.
std::shared_ptr<CredentialService> sharedCredentials(std::string* error) {
  return std::dynamic_pointer_cast<CredentialService>(sharedService(error));
}

// Returns the raw digest bytes, not hex, or an empty string when hashing fails.
std::string passwordDigest(const std::string& utf8) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(utf8.data(), utf8.size(), out, &size, EVP_md5(), nullptr) != 1 ||
      size != kPasswordDigestBytes)
    return std::string();
  return std::string(reinterpret_cast<char*>(out), size);
}

// Looks an account up by uin, or by text when uin is 0. Text of 1 to 20 digits is taken as a
// number first: "10001" finds the account with uin 10001, not one named "10001". Text such as "0"
// still gives 0 and is compared with the names. With uin 0 and empty text nothing matches, so
// callers that pass only a uin have 0 refused here.
bool LocalDriveService::findAccount(const std::string& text, uint64_t uin, Account* account) {
  if (uin == 0 && !text.empty() && text.size() <= 20 &&
      text.find_first_not_of("0123456789") == std::string::npos)
    uin = std::strtoull(text.c_str(), nullptr, 10);
  for (const Account& a : accounts()) {
    if ((uin != 0 && a.uin == uin) || (uin == 0 && !text.empty() && a.name == text)) {
      *account = a;
      return true;
    }
  }
  return false;
}

// Fills g for g->account, which the caller must have set. It is all or nothing: on a failure the
// caller gets the account and a code, but no ticket, key or token.
void LocalDriveService::grant(Grant* g, bool remember) {
  g->code = credentials_.issue(g->account.uin, TokenKind::kTicket, &g->ticket);
  if (g->code == 0) {
    g->key = CredentialStore::randomBytes(kTicketKeyBytes);
    if (g->key.empty()) g->code = kErrCredentialStore;
  }
  // The remember token comes last, so a failure here leaves only the ticket to take back.
  if (g->code == 0 && remember)
    g->code = credentials_.issue(g->account.uin, TokenKind::kRemember, &g->token);
  if (g->code != 0) {
    // Must run before g is reset, since the reset clears the ticket that names what to revoke.
    if (!g->ticket.empty()) credentials_.revoke(g->account.uin, TokenKind::kTicket, g->ticket);
    Account account = g->account;
    *g = Grant();
    // Whatever step failed, the caller sees this one code.
    g->code = kErrCredentialStore;
    g->account = account;
  }
}

void LocalDriveService::signInWithPassword(const std::string& account, const std::string& digest,
                                           bool remember, GrantCallback done) {
  loop_.post([this, account, digest, remember, done] {
    Grant g;
    if (!findAccount(account, 0, &g.account)) {
      g.code = kErrNotSignedIn;
    } else {
      g.code = credentials_.checkPassword(g.account.uin, PasswordKind::kSignIn, digest);
      if (g.code == 0) grant(&g, remember);
    }
    if (done) done(g);
  });
}

void LocalDriveService::signInWithToken(const std::string& account, const std::string& token,
                                        bool remember, GrantCallback done) {
  loop_.post([this, account, token, remember, done] {
    Grant g;
    if (!findAccount(account, 0, &g.account)) {
      g.code = kErrNotSignedIn;
    } else {
      // The token stands in for the password; with remember set, grant issues a further remember
      // token alongside the ticket.
      g.code = credentials_.check(g.account.uin, TokenKind::kRemember, token, true);
      if (g.code == 0) grant(&g, remember);
    }
    if (done) done(g);
  });
}

void LocalDriveService::renewTicket(uint64_t uin, const std::string& ticket, GrantCallback done) {
  loop_.post([this, uin, ticket, done] {
    Grant g;
    if (!findAccount(std::string(), uin, &g.account)) {
      g.code = kErrNotSignedIn;
    } else {
      g.code = credentials_.check(uin, TokenKind::kTicket, ticket, true);
      // No remember token is issued on a renewal.
      if (g.code == 0) grant(&g, false);
    }
    if (done) done(g);
  });
}

void LocalDriveService::grantTicket(uint64_t uin, GrantCallback done) {
  loop_.post([this, uin, done] {
    Grant g;
    if (!findAccount(std::string(), uin, &g.account))
      g.code = kErrNotSignedIn;
    else
      grant(&g, false);
    if (done) done(g);
  });
}

int32_t LocalDriveService::logOut(uint64_t uin) {
  int32_t code = 0;
  for (TokenKind kind : {TokenKind::kRemember, TokenKind::kTicket, TokenKind::kChat,
                         TokenKind::kChatRefresh, TokenKind::kChatAccess}) {
    int32_t ended = credentials_.revokeAll(uin, kind);
    // A failure does not stop the loop: the remaining kinds are still revoked, and the first error
    // is the one returned.
    if (code == 0) code = ended;
  }
  return code;
}

void LocalDriveService::takeQrConfirmation(const std::string& code, GrantCallback done) {
  loop_.post([this, code, done] {
    Grant g;
    uint64_t uin = 0;
    // The oldest confirmation time accepted: with now() at 1,000,000 ms, since is 400,000.
    const int64_t since = credentials_.now() - kQrValidMs;
    g.code = credentials_.take(TokenKind::kQr, code, since, &uin);
    if (g.code == 0) {
      // The code alone tells who signs in: uin was filled by take, and the account is looked up
      // again before anything is granted.
      if (findAccount(std::string(), uin, &g.account))
        grant(&g, false);
      else
        g.code = kErrNotSignedIn;
    }
    if (done) done(g);
  });
}

int32_t LocalDriveService::confirmQrCode(const std::string& code, const std::string& account,
                                         const std::string& digest) {
  Account a;
  if (!findAccount(account, 0, &a)) return kErrNotSignedIn;
  // The password is checked before the code is stored, so a refused one leaves no confirmation for
  // takeQrConfirmation to find.
  if (int32_t refused = credentials_.checkPassword(a.uin, PasswordKind::kSignIn, digest))
    return refused;
  return credentials_.put(a.uin, TokenKind::kQr, code);
}

int32_t LocalDriveService::setPassword(uint64_t uin, PasswordKind kind, const std::string& digest) {
  Account account;
  // Keeps a password from being set for a uin that has no account.
  if (!findAccount(std::string(), uin, &account)) return kErrNotSignedIn;
  return credentials_.setPassword(uin, kind, digest);
}

bool LocalDriveService::ticketIsLive(uint64_t uin, const std::string& ticket) {
  // Accepts either kind of token. Any nonzero code, a storage error included, counts as not live.
  return credentials_.check(uin, TokenKind::kTicket, ticket, false) == 0 ||
         credentials_.check(uin, TokenKind::kChat, ticket, false) == 0;
}

int32_t LocalDriveService::issueChatTokens(uint64_t uin, ChatTokens* tokens) {
  *tokens = ChatTokens();
  Account account;
  if (!findAccount(std::string(), uin, &account)) return kErrNotSignedIn;
  std::string refresh, access;
  if (int32_t code = credentials_.issue(uin, TokenKind::kChatRefresh, &refresh)) return code;
  if (int32_t code = credentials_.issue(uin, TokenKind::kChatAccess, &access)) {
    // The two tokens are only useful as a pair, so the refresh token is withdrawn when no access
    // token could be issued.
    credentials_.revoke(uin, TokenKind::kChatRefresh, refresh);
    return code;
  }
  tokens->openId = OpenIdOf(uin);
  tokens->refreshToken = toHex(refresh);
  tokens->accessToken = toHex(access);
  return tokens->openId.empty() ? kErrCredentialStore : 0;
}

int32_t LocalDriveService::checkChatTokens(uint64_t uin, const ChatTokens& tokens) {
  Account account;
  if (!findAccount(std::string(), uin, &account)) return kErrNotSignedIn;
  const size_t hexBytes = 2 * kTokenBytes;
  // The empty test matters because OpenIdOf returns an empty string on failure, which would
  // otherwise equal an empty id.
  if (tokens.openId.empty() || tokens.openId != OpenIdOf(uin) ||
      tokens.refreshToken.size() != hexBytes || tokens.accessToken.size() != hexBytes)
    return kErrUnknownCredential;
  const std::string refresh = fromHex(tokens.refreshToken);
  const std::string access = fromHex(tokens.accessToken);
  // The decoded length is checked as well, so text of the right length that does not decode to a
  // whole token is refused before the store is asked.
  if (refresh.size() != kTokenBytes || access.size() != kTokenBytes) return kErrUnknownCredential;
  if (int32_t code = credentials_.check(uin, TokenKind::kChatRefresh, refresh, false)) return code;
  return credentials_.check(uin, TokenKind::kChatAccess, access, false);
}

}  // namespace drivesvc
