// The account key settings of the network manager; see NetKeySettings.h.
#include "TavlenWire/transport/NetKeySettings.h"

#include "base/DiskUtilString.h"
#include "platform/win/ini_file.h"

namespace OmbrixNet {

// Keeps the account's key material and a few client settings behind setters and getters. The
// values form two groups with a lock each: lockA_ covers the user-ET flag, signature_ and the user
// agent, while lockC_ covers the uin, client signature, session key and re-login flag. The two
// SetUserClientKey overloads write to different groups, so GetSignature and GetSignatureW return
// unrelated values. No method takes both locks, so their order does not matter.
CNetKeySettings::CNetKeySettings() = default;

void CNetKeySettings::SetUserET(int value) {
  std::lock_guard<std::recursive_mutex> hold(lockA_);
  userET_ = value;
}

int CNetKeySettings::GetIsUserET() {
  std::lock_guard<std::recursive_mutex> hold(lockA_);
  return userET_;
}

void CNetKeySettings::SetUserClientKey(const std::wstring& key) {
  std::lock_guard<std::recursive_mutex> hold(lockA_);
  if (key.empty()) {
    signature_.clear();
    return;
  }
  const std::string utf8 = VurUrar::DiskUtil::Utf8FromWS(key);
  if (utf8 != signature_) signature_ = utf8;
}

const std::string& CNetKeySettings::GetSignature() {
  std::lock_guard<std::recursive_mutex> hold(lockA_);
  return signature_;
}

// Both texts are built before the lock is taken. A byte 0xAB becomes "AB", so a 16-byte first key
// gives 32 characters; a null pointer or a length of zero gives an empty text.
int CNetKeySettings::SetUserClientKey(uint64_t uin, const unsigned char* first, int firstLength,
                                      const unsigned char* second, int secondLength) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::wstring hex;
  for (int i = 0; first && i < firstLength; ++i) {
    hex += static_cast<wchar_t>(kDigits[first[i] >> 4]);
    hex += static_cast<wchar_t>(kDigits[first[i] & 15]);
  }
  std::wstring session;
  for (int i = 0; second && i < secondLength; ++i) session += static_cast<wchar_t>(second[i]);
  std::lock_guard<std::recursive_mutex> hold(lockC_);
  // Only the first key is compared. On a match nothing is stored, not even a new uin or session
  // key, and the re-login request stays pending. Without such a request, the same key is stored
  // again and the result is 1.
  if (relogin_ && hex == clientSignature_) return 0;
  keyUin_ = uin;
  sessionKey_ = session;
  clientSignature_ = hex;
  relogin_ = 0;
  return 1;
}

// Each output may be null and is then skipped. The signature comes back as its hex text, not as
// the original key bytes.
void CNetKeySettings::GetUserClientKey(uint64_t* uin, std::vector<unsigned char>* signature,
                                       std::vector<unsigned char>* sessionKey) {
  std::lock_guard<std::recursive_mutex> hold(lockC_);
  if (uin) *uin = keyUin_;
  const std::string sig = VurUrar::DiskUtil::Utf8FromWS(clientSignature_);
  const std::string key = VurUrar::DiskUtil::Utf8FromWS(sessionKey_);
  if (signature) signature->assign(sig.begin(), sig.end());
  if (sessionKey) sessionKey->assign(key.begin(), key.end());
}

std::wstring CNetKeySettings::GetSignatureW() {
  std::lock_guard<std::recursive_mutex> hold(lockC_);
  return clientSignature_;
}

std::wstring CNetKeySettings::GetSkey() {
  std::lock_guard<std::recursive_mutex> hold(lockC_);
  return sessionKey_;
}

void CNetKeySettings::SetUserAgent(const std::wstring& agent) {
  std::lock_guard<std::recursive_mutex> hold(lockA_);
  userAgent_ = agent.empty() ? std::string() : VurUrar::DiskUtil::Utf8FromWS(agent);
}

const std::string& CNetKeySettings::GetUserAgent() {
  std::lock_guard<std::recursive_mutex> hold(lockA_);
  return userAgent_;
}

// The lockC_ group survives this call, and the user agent ends up empty instead of returning to
// its initial text.
void CNetKeySettings::Clear() {
  std::lock_guard<std::recursive_mutex> hold(lockA_);
  userET_ = 0;
  signature_.clear();
  userAgent_.clear();
}

void CNetKeySettings::SetRelogin(bool value) {
  std::lock_guard<std::recursive_mutex> hold(lockC_);
  relogin_ = value ? 1 : 0;
}

int CNetKeySettings::GetRelogin() {
  std::lock_guard<std::recursive_mutex> hold(lockC_);
  return relogin_;
}

void CNetKeySettings::LoadSwitchPort(const std::string& configIniPath) {
  winplat::IniFile ini;
  ini.Load(configIniPath);
  // Any number other than 1 turns the setting off, so 2 gives 0 just as 0 does.
  switchPort_ = ini.GetInt(L"Config", L"SwitchPort", 1) == 1 ? 1 : 0;
}

}  // namespace OmbrixNet
