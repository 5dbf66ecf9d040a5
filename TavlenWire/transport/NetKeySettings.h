#pragma once
// The account key settings that the network manager keeps for the socket transport: the
// user-ET flag, the signature and user agent (one lock), the client signature, session key and
// uin of the five-argument SetUserClientKey and the re-login request (another lock, never held
// with the first), and the switch-port setting of config.ini.  The manager forwards its setters
// here (OmbrixNetMgr.h); its uin stays the manager's own.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "TavlenWire/wire_export.h"

namespace OmbrixNet {

class TAVLEN_WIRE_EXPORT CNetKeySettings {
 public:
  CNetKeySettings();

  void SetUserET(int value);
  int GetIsUserET();
  // An empty text empties the signature; otherwise it becomes the text's UTF-8 form.
  void SetUserClientKey(const std::wstring& key);
  const std::string& GetSignature();
  // Upper-case hex of the first key becomes the client signature, the second key (a character
  // per byte) the session key.  0 when a re-login was asked for and the key is unchanged.
  int SetUserClientKey(uint64_t uin, const unsigned char* first, int firstLength,
                       const unsigned char* second, int secondLength);
  void GetUserClientKey(uint64_t* uin, std::vector<unsigned char>* signature,
                        std::vector<unsigned char>* sessionKey);
  std::wstring GetSignatureW();
  std::wstring GetSkey();
  uint32_t GetKeyType() const { return 16; }
  void SetUserAgent(const std::wstring& agent);
  const std::string& GetUserAgent();
  // User-ET flag 0, signature and user agent emptied (the manager clears its uin itself).
  void Clear();
  // The re-login request that OnRelogin sets and a changed key clears.
  void SetRelogin(bool value);
  int GetRelogin();
  // "SwitchPort" of section "Config" in the given config.ini: 1 when it is 1 or absent.
  void LoadSwitchPort(const std::string& configIniPath);
  int CanSwitchPort() const { return switchPort_; }

 private:
  std::recursive_mutex lockA_;
  std::recursive_mutex lockC_;
  int userET_ = 0;
  std::string signature_;
  std::string userAgent_ = "Yomo_Folder_Client";
  uint64_t keyUin_ = 0;
  std::wstring clientSignature_;
  std::wstring sessionKey_;
  int relogin_ = 0;
  int switchPort_ = 1;
};

}  // namespace OmbrixNet
