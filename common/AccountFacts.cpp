/*
 * Keeps the account facts and credentials in two file-level objects that the free functions read
 * and write directly. Setters add or overwrite the entry for an account number; the per-account
 * getters go through one lookup that returns a copy and never adds an entry. The credentials are
 * reached by pointer instead, so a change through it is seen by every later reader. The wide forms
 * of token and ticket are decoded anew on each call.
 */
#include "common/AccountFacts.h"

#include <map>

#include "base/DiskUtilString.h"

namespace {

// The product's app id at the chat platform: a two-letter prefix and 16 lowercase hex digits.
const char kAppId[] = "tv4f2a9c1e7b30d865";

struct ContactRecord {
  LoginType::TavLoginType loginType = LoginType::TavLoginNone;
  int64_t selfUin = 0;
  std::map<int64_t, uint16_t> statuses;
  std::map<int64_t, uint16_t> vipLevels;
  std::map<int64_t, std::wstring> publicNames;
  std::map<int64_t, std::wstring> shownAccounts;
};

ContactRecord g_contact;
Util::Authorize::AuthorizeInfo g_authorize;

// A missing number gives a value-initialized result, 0 or empty text. Using find rather than
// operator[] keeps the map const and stops reads from growing it.
template <typename Map>
typename Map::mapped_type Lookup(const Map& map, int64_t uin) {
  auto it = map.find(uin);
  return it == map.end() ? typename Map::mapped_type() : it->second;
}

}  // namespace

namespace Util {
namespace Contact {

LoginType::TavLoginType GetLoginType() { return g_contact.loginType; }
void SetLoginType(LoginType::TavLoginType type) { g_contact.loginType = type; }
int64_t GetSelfUin() { return g_contact.selfUin; }
void SetSelfUin(int64_t uin) { g_contact.selfUin = uin; }

std::wstring GetPublicName(int64_t uin) { return Lookup(g_contact.publicNames, uin); }
void SetPublicName(int64_t uin, const std::wstring& name) { g_contact.publicNames[uin] = name; }
std::wstring GetShownAccount(int64_t uin) { return Lookup(g_contact.shownAccounts, uin); }
void SetShownAccount(int64_t uin, const std::wstring& account) {
  g_contact.shownAccounts[uin] = account;
}
uint16_t GetStatus(int64_t uin) { return Lookup(g_contact.statuses, uin); }
void SetStatus(int64_t uin, uint16_t status) { g_contact.statuses[uin] = status; }
uint16_t GetVipLevel(int64_t uin) { return Lookup(g_contact.vipLevels, uin); }
void SetVipLevel(int64_t uin, uint16_t level) { g_contact.vipLevels[uin] = level; }

}  // namespace Contact

namespace Authorize {

AuthorizeInfo::AuthorizeInfo() : app_id(kAppId) {}

std::wstring AuthorizeInfo::GetAccessTokenW() const {
  return VurUrar::DiskUtil::Utf8ToWS(access_token);
}
std::wstring AuthorizeInfo::GetTicketW() const { return VurUrar::DiskUtil::Utf8ToWS(ticket); }

// Points to a static object: callers must not delete it.
AuthorizeInfo* GetAuthorizeInfo() { return &g_authorize; }

}  // namespace Authorize
}  // namespace Util
