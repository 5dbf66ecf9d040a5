/*
 * Turns a daemon message code into text to show, asking the configuration centre first and falling
 * back to a general text that carries the code; both results share one buffer.
 */
#include "TavlenFrontend/login/DaemonMessageText.h"

#include "common/ConfigCenter.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace GUI {

const wchar_t* GetDaemonMessageText(int code) {
  static CZentStringW* text = new CZentStringW;  // lives to the process's end
  // Emptied first, so that the previous call's text cannot hide the fallback.
  text->Empty();
  if (CConfigCenter* config = CConfigCenter::GetSingletonPtr()) {
    std::wstring server;
    config->GetErrCodeInfo(code, server);
    *text = server;
  }
  if (text->IsEmpty()) {
    CFmtString fmt;
    fmt.PropertyDWord(L"CODE", static_cast<unsigned long>(code), L"%lu");
    *text = fmt.DoFormat(ZentLoadString(L"ET_EXCEED_BUSY", L"platform").GetString());
  }
  return text->GetString();
}

}  // namespace GUI
}  // namespace VurUrar
