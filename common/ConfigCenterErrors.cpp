// The configuration centre's error texts (kept in the error bundle) and the error-code tips
// of the cloud configuration.
#include <algorithm>

#include <cwchar>

#include "base/DiskUtilFile.h"
#include "base/DiskUtilString.h"
#include "common/ConfigCenter.h"
#include "common/DiskLog.h"
#include "platform/markup/Markup.h"
#include "platform/win/special_folders.h"

namespace VurUrar {

// Holds error texts by code and tip records by name. A load fills the text map from an XML bundle
// and then from the built-in table. A lookup copies the text it finds into a second map, and a
// save writes only that second map back, then empties both, so the next stored text starts with a
// fresh load. One recursive lock covers both text maps. The tips come from a cloud configuration
// value, which is cut into records that later calls find by name.
const wchar_t CConfigCenter::kErrorBundleName[] = L"ErrorBundleServer.xml";

namespace {

// Texts of the network layer's own codes; they override the bundle.
const struct {
  int code;
  const wchar_t* text;
} kBuiltInTexts[] = {
    {510002, L"\u89e3\u5bc6\u670d\u52a1\u5668\u6570\u636e\u51fa\u9519"},
    {510003, L"\u7f51\u7edc\u9519\u8bef"},
    {510004, L"\u670d\u52a1\u5668\u8d85\u65f6"},
    {510005, L"\u65e0\u6cd5\u8fde\u63a5\u670d\u52a1\u5668"},
    {510006, L"\u8fde\u63a5\u670d\u52a1\u5668\u8d85\u65f6"},
    {510007, L"\u89e3\u5305\u51fa\u9519"},
    {510008, L"\u53d1\u5305\u51fa\u9519"},
    {-1, L"\u6570\u636e\u5e93\u8bfb\u5199\u51fa\u9519\uff0c\u8bf7\u68c0\u67e5\u78c1\u76d8"},
};

const wchar_t kErrCodeTipKey[] = L"ClientParam_errcode_tip";

}  // namespace

std::wstring CConfigCenter::GetErrorBundlePath() {
  // The application data folder is made when missing; the product folder is left to its makers.
  const std::string appdata = winplat::SpecialFolder(CSIDL_APPDATA, true);
  // An empty path means that no folder was found; load and save then leave the disk alone.
  if (appdata.empty()) return std::wstring();
  return DiskUtil::Utf8ToWS(appdata + "/" +
                            DiskUtil::ProductFolderName(DiskUtil::kProductDataFolder) + "/") +
         kErrorBundleName;
}

void CConfigCenter::LoadErrCodeOfServer() {
  std::lock_guard<std::recursive_mutex> guard(m_errLock);
  // Set before the file is read, so a missing bundle also counts as loaded and SetErrCodeInfo does
  // not try it again.
  m_bErrCodeLoaded = 1;
  CMarkup xml;
  const std::wstring path = GetErrorBundlePath();
  if (!path.empty() && xml.Load(path) && xml.FindElem(L"StringBundle")) {
    xml.IntoElem();
    while (xml.FindElem(L"String")) {
      // The id is read as a 64-bit number of which the low 32 bits count.
      const long long id = std::wcstoll(xml.GetAttrib(L"id").c_str(), nullptr, 10);
      // An id of 4294967295 becomes -1, the same key as an id of -1. A repeated id keeps its last
      // text.
      m_mapErrCode[static_cast<int>(static_cast<uint32_t>(id))] = xml.GetData();
    }
  }
  for (const auto& t : kBuiltInTexts) m_mapErrCode[t.code] = t.text;
}

int CConfigCenter::GetErrCodeInfo(int code, std::wstring& text) {
  std::lock_guard<std::recursive_mutex> guard(m_errLock);
  auto it = m_mapErrCode.find(code);
  if (it == m_mapErrCode.end()) return 0;
  text = it->second;
  // Marks the code as used: only texts that were looked up reach the saved bundle.
  m_mapUsedErrCode[code] = it->second;
  return 1;
}

void CConfigCenter::SetErrCodeInfo(int code, const std::wstring& text) {
  // The load must come before the new text is stored, because it would replace that text with the
  // bundle's for the same code.
  if (!m_bErrCodeLoaded) LoadErrCodeOfServer();
  if (text.empty()) return;
  std::lock_guard<std::recursive_mutex> guard(m_errLock);
  m_mapErrCode[code] = text;
  TAVLOG(2, L"Tavlenshared", L"errCode:%u, errInfo:%ls", static_cast<unsigned>(code), text.c_str());
}

void CConfigCenter::SaveErrCodeOfServer() {
  std::lock_guard<std::recursive_mutex> guard(m_errLock);
  if (m_mapUsedErrCode.empty()) return;
  CMarkup xml;
  xml.SetDoc(L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
  xml.AddElem(L"StringBundle");
  xml.IntoElem();
  for (const auto& used : m_mapUsedErrCode) {
    if (used.second.empty()) continue;
    xml.AddElem(L"String", used.second);
    xml.SetAttrib(L"id", used.first);
  }
  const std::wstring path = GetErrorBundlePath();
  if (!path.empty()) {
    const std::string file = DiskUtil::Utf8FromWS(path);
    DiskUtil::RemoveFile(file);
    xml.Save(path);
  }
  m_mapErrCode.clear();
  m_mapUsedErrCode.clear();
  m_bErrCodeLoaded = 0;
}

void CConfigCenter::SetCloudConfigKeyValue(std::vector<NetAPI::CCloudConfigItem> items) {
  for (const NetAPI::CCloudConfigItem& item : items) {
    if (DiskUtil::Utf8ToWS(item.key) != kErrCodeTipKey) continue;
    std::wstring v = DiskUtil::Utf8ToWS(item.value);
    // The value's first character is dropped unread; the records start after it.
    if (!v.empty()) v.erase(0, 1);
    auto find = [&v]() -> long {
      const size_t o = v.find(L'}');
      return o == std::wstring::npos ? -1 : static_cast<long>(o);
    };
    // Records "name|part|...|last" each closed by one character and "}", then a separator.
    for (long o = find(); o > 0; o = find()) {
      // With n|p|q|z;},m|y;}] left, o is 8: the record is n|p|q|z, giving name n, parts p and q,
      // and last z. The loop ends at -1 (no brace) or 0, so o - 1 stays at zero or above.
      const std::wstring record = v.substr(0, static_cast<size_t>(o - 1));
      const size_t lastBar = record.rfind(L'|');
      const std::wstring last = lastBar == std::wstring::npos ? record : record.substr(lastBar + 1);
      const std::wstring head =
          lastBar == std::wstring::npos ? std::wstring() : record.substr(0, lastBar);
      const size_t firstBar = head.find(L'|');
      _ParamsErrTips tips;
      tips.strName = firstBar == std::wstring::npos ? std::wstring() : head.substr(0, firstBar);
      // A record with a single bar, such as m|y, has no name: m becomes its one part and it is
      // stored under the empty name.
      std::wstring middle = firstBar == std::wstring::npos ? head : head.substr(firstBar + 1);
      size_t p;
      while (!middle.empty() && (p = middle.find(L'|')) != std::wstring::npos && p > 0) {
        tips.vecParams.push_back(middle.substr(0, p));
        middle.erase(0, p + 1);
      }
      tips.vecParams.push_back(middle);
      tips.strLast = last;
      m_setYellowBar.insert(tips.strName);
      m_mapParamsErrTips.emplace(tips.strName, tips);  // the first entry for a name stays
      // Two more than o: the brace and the separator after it. The last record may lack a
      // separator, hence the limit.
      v.erase(0, std::min(v.size(), static_cast<size_t>(o) + 2));
    }
  }
}

const _ParamsErrTips* CConfigCenter::GetParamsKeyValue(std::wstring name) {
  auto it = m_mapParamsErrTips.find(name);
  return it == m_mapParamsErrTips.end() ? nullptr : &it->second;
}

int CConfigCenter::ShowErrorTipsYellowBar(std::wstring name) {
  return m_setYellowBar.count(name) ? 1 : 0;
}

}  // namespace VurUrar
