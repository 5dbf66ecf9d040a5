/*
 * Keeps an in-memory map of proxy options in step with nodes of the settings service. Loading
 * fills the map and then the type in force, and an HTTP record that lacks its address or port
 * makes the type fall back to no proxy. Saving writes the records first, the type in force next,
 * and flushes last. The current option is handed on through one process-wide receiver.
 */
#include "TavlenFrontend/settings/ProxyConfig.h"

#include <string>

#include "TavlenFrontend/settings/SettingsSection.h"
#include "platform/zentcommon/ZentComPtr.h"

namespace VurUrar {
namespace ProxyConfig {

namespace {

const char kSection[] = "ProxyOptionDomain";
const char kKey[] = "ProxyInfoSubKey";
const char kCurrentNode[] = "CurrentProxyOption";
const char kCurrentValue[] = "CurrentProxyOptionValue";
const char kUrl[] = "ProxyOptionUrl";
const char kPort[] = "ProxyOptionPort";
const char kAccount[] = "ProxyOptionAccount";
const char kPassword[] = "ProxyOptionPassword";
// Load and save both walk this list, and the number as text names the node, so 1 becomes "1". An
// option set under another type stays in the map but is not stored.
const int kStoredTypes[] = {PROXY_TYPE_NONE, PROXY_TYPE_HTTP};

CProxyConfig::ProxyReceiver& Receiver() {
  // Made on first use and never deleted, so it stays usable while other static objects are
  // destroyed at exit.
  static CProxyConfig::ProxyReceiver* receiver = new CProxyConfig::ProxyReceiver;
  return *receiver;
}

CZentStringW ReadText(IZentRegistryKey* node, const char* name) {
  CZentBSTR text;
  node->GetString(name, &text);
  return CZentStringW(static_cast<BSTR>(text));
}

}  // namespace

CProxyConfig::~CProxyConfig() { m_options.clear(); }

void CProxyConfig::SetProxyReceiver(ProxyReceiver receiver) { Receiver() = std::move(receiver); }

int CProxyConfig::Initialize() {
  if (!GetProxyOptionFromDB()) return 0;
  if (m_nCurrentProxyType != PROXY_TYPE_HTTP) return 1;
  // The load that just succeeded filled both stored types, so the subscript finds a record and
  // adds none.
  const _STPROXYOPTION& http = m_options[PROXY_TYPE_HTTP];
  if (http.strAddress.IsEmpty() || http.strPort.IsEmpty()) {
    // Only the type changes. A record with an address but an empty port is saved back as typed,
    // with type 0 in force, and the result is then that of the save.
    m_nCurrentProxyType = PROXY_TYPE_NONE;
    return SetProxyOptionToDB();
  }
  return 1;
}

void CProxyConfig::GetProxyOption(ProxyType type, _STPROXYOPTION& option) const {
  auto it = m_options.find(type);
  if (it != m_options.end()) option = it->second;
}

void CProxyConfig::SetProxyOption(ProxyType type, const _STPROXYOPTION& option) {
  m_options[type] = option;
  // This also saves m_nCurrentProxyType, so a new type has to be set before the call to be stored
  // with the option.
  SetProxyOptionToDB();
}

int CProxyConfig::SetOmbrixNetProxy() {
  _STPROXYOPTION option;
  // Filled in first because GetProxyOption leaves the option alone when the type has no record;
  // the receiver then still gets the right type, with empty texts.
  option.nType = static_cast<int>(m_nCurrentProxyType);
  GetProxyOption(static_cast<ProxyType>(m_nCurrentProxyType), option);
  if (Receiver()) Receiver()(option);
  return 1;
}

int CProxyConfig::GetProxyOptionRegister(IZentRegistryKey** key) {
  *key = settings::OpenSettingsKey(kSection, TRUE, kKey);
  return *key ? 1 : 0;
}

int CProxyConfig::FlushProxyOptionRegister() {
  return settings::FlushSettingsSection(kSection, TRUE) ? 1 : 0;
}

int CProxyConfig::GetProxyOptionFromDB() {
  CZentComPtr<IZentRegistryKey> key;
  if (!GetProxyOptionRegister(&key)) return 0;
  for (int type : kStoredTypes) {
    CZentComPtr<IZentRegistryKey> node;
    // Opened without creating, so an empty store ends the load here with 0. The type in force is
    // then still the one from before.
    if (FAILED(key->OpenKey(std::to_string(type).c_str(), FALSE, &node)) || !node) return 0;
    _STPROXYOPTION option;
    option.nType = type;
    option.strAddress = ReadText(node, kUrl);
    option.strPort = ReadText(node, kPort);
    option.strUser = ReadText(node, kAccount);
    option.strPassword = ReadText(node, kPassword);
    m_options[type] = option;
  }
  CZentComPtr<IZentRegistryKey> current;
  DWORD type = PROXY_TYPE_NONE;
  if (SUCCEEDED(key->OpenKey(kCurrentNode, FALSE, &current)) && current)
    current->GetDWord(kCurrentValue, &type);
  m_nCurrentProxyType = type;
  return 1;
}

int CProxyConfig::SetProxyOptionToDB() {
  CZentComPtr<IZentRegistryKey> key;
  if (!GetProxyOptionRegister(&key)) return 0;
  for (int type : kStoredTypes) {
    CZentComPtr<IZentRegistryKey> node;
    if (FAILED(key->OpenKey(std::to_string(type).c_str(), TRUE, &node)) || !node) return 0;
    // The node has been made by now even when the map has no record for it, because the load gives
    // up at the first missing node. Saving only HTTP into an empty store makes "0" without texts
    // and "1" with them.
    auto it = m_options.find(type);
    if (it == m_options.end()) continue;
    node->SetString(kUrl, it->second.strAddress);
    node->SetString(kPort, it->second.strPort);
    node->SetString(kAccount, it->second.strUser);
    node->SetString(kPassword, it->second.strPassword);
  }
  CZentComPtr<IZentRegistryKey> current;
  if (FAILED(key->OpenKey(kCurrentNode, TRUE, &current)) || !current) return 0;
  current->SetDWord(kCurrentValue, m_nCurrentProxyType);
  return FlushProxyOptionRegister();
}

}  // namespace ProxyConfig
}  // namespace VurUrar
