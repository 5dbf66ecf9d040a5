#pragma once
// Two process-wide records about the signed-in account.
//
// Util::Contact: the own account number, how the user signed in, and display facts per
// account number (public name, shown account, status, VIP level).  No lock: the sign-in code
// writes while nobody reads the same map.
//
// Util::Authorize::AuthorizeInfo: the current credentials of the sign-in.  The process-wide
// record (GetAuthorizeInfo) is written in place by the network layer; readers copy the strings
// they need.  Never log the access token or the ticket.
#include <cstdint>
#include <string>

#include "common/shared_export.h"

namespace LoginType {
enum TavLoginType : int32_t {
  TavLoginNone = 0,
  TavLoginMessenger = 1,  // messenger account with its signature ticket
  TavLoginChat = 2,       // through the chat platform
};
}  // namespace LoginType

namespace Util {
namespace Contact {

TAVLEN_SHARED_EXPORT LoginType::TavLoginType GetLoginType();
TAVLEN_SHARED_EXPORT void SetLoginType(LoginType::TavLoginType type);
TAVLEN_SHARED_EXPORT int64_t GetSelfUin();
TAVLEN_SHARED_EXPORT void SetSelfUin(int64_t uin);

// Empty text or 0 for an account number never set.
TAVLEN_SHARED_EXPORT std::wstring GetPublicName(int64_t uin);
TAVLEN_SHARED_EXPORT void SetPublicName(int64_t uin, const std::wstring& name);
TAVLEN_SHARED_EXPORT std::wstring GetShownAccount(int64_t uin);
TAVLEN_SHARED_EXPORT void SetShownAccount(int64_t uin, const std::wstring& account);
TAVLEN_SHARED_EXPORT uint16_t GetStatus(int64_t uin);
TAVLEN_SHARED_EXPORT void SetStatus(int64_t uin, uint16_t status);
TAVLEN_SHARED_EXPORT uint16_t GetVipLevel(int64_t uin);
TAVLEN_SHARED_EXPORT void SetVipLevel(int64_t uin, uint16_t level);

}  // namespace Contact

namespace Authorize {

class TAVLEN_SHARED_EXPORT AuthorizeInfo {
 public:
  // The product's app id at the chat platform; the other fields empty.
  AuthorizeInfo();
  AuthorizeInfo(const AuthorizeInfo&) = default;
  AuthorizeInfo(AuthorizeInfo&&) = default;
  AuthorizeInfo& operator=(const AuthorizeInfo&) = default;
  AuthorizeInfo& operator=(AuthorizeInfo&&) = default;
  ~AuthorizeInfo() = default;

  // The token and ticket decoded from UTF-8.
  std::wstring GetAccessTokenW() const;
  std::wstring GetTicketW() const;

  std::string app_id;
  std::string credential2;
  std::string credential3;
  std::string access_token;  // UTF-8
  std::string ticket;        // UTF-8
  uint32_t reserved = 0;
};

// The process-wide record.
TAVLEN_SHARED_EXPORT AuthorizeInfo* GetAuthorizeInfo();

}  // namespace Authorize
}  // namespace Util
