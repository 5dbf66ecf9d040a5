#pragma once
// The warning bar of the main window: an icon and a row of text pieces, some of them links that
// open an address (only http or https, through the browser) or call back the code that filled
// the bar.  CWarningTips is the bar ("Tips/WarningTips.xml|WarningTips"); CWarningTipsLogic the
// service {993483B5-...} that places it under the main window's root and takes it out again:
//
//   CZentComPtr<IWarningTipsLogic> tips;
//   Util::Core::GetService(__uuidof(IWarningTipsLogic), &tips);
//   tips->ShowTips(items, 2, L"");      // items: records "strText", "bIsLink", "dwTextColor",
//   tips->HideTips();                   //   "linkType", "linkUrl", "callback"
//
// UI thread only.
#include "TavlenFrontend/frontend_export.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentData.h"

struct IWarningTips : IVeldControl {
  // Builds the content under the parent; 1 without one.
  virtual HRESULT CreateTips(IVeldElement* parent) = 0;
  virtual HRESULT SetTips(IZentArray* items, int type, const wchar_t* icon) = 0;
  // The bar's own element, no reference added.
  virtual IVeldElement* GetElement() = 0;
};
ZENT_DECLARE_IID(IWarningTips, IVeldControl, "{57106CAF-E036-4AD6-8B6C-FF763B2BC48E}")

struct IWarningTipsLogic : IUnknown {
  virtual HRESULT ShowTips(IZentArray* items, int type, const wchar_t* icon) = 0;
  virtual HRESULT HideTips() = 0;
};
ZENT_DECLARE_IID(IWarningTipsLogic, IUnknown, "{993483B5-419D-4FD5-BDE5-A2037048FD7C}")

namespace VurUrar {
namespace GUI {

TAVLEN_FRONTEND_EXPORT const CLSID& ClsidWarningTips();       // {A45258E1-...}
TAVLEN_FRONTEND_EXPORT const CLSID& ClsidWarningTipsLogic();  // {658697F2-...}
IClassFactory* CreateWarningTipsFactory();
IClassFactory* CreateWarningTipsLogicFactory();

}  // namespace GUI
}  // namespace VurUrar
