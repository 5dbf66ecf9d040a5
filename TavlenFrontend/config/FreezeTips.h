#pragma once
// The two frozen-account windows of the service notice manager (layouts in
// "Tips/WarningTips.xml"):
//
//   CFreezeTipsWnd     status 1: "FreezeTipWnd", texts from the service's freezing-tips
//                      document, the days left, buy and clean-up buttons, the rule link; red
//                      styles and white texts for tips type 2
//   CFreezedTipWndV2   status 2: "FreezedWndV2", the service's frozen-account page; its page
//                      calls FreezeBuy, FreezeRefresh, FreezeLogout, WebClose, FreezeReady,
//                      FreezeReload, and it closes itself once a refreshed status is not 2
//
// Both open modally over their owner (the page's window once its page calls FreezeReady).
// Neither registers a global hot key.  Addresses the page hands over reach the browser only
// through the service-notify template and only when they are http or https.  UI thread only.
#include <boost/signals2/connection.hpp>

#include "TavlenFrontend/frontend_export.h"
#include "common/CloudRecords.h"
#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CFreezedTipWndV2 {
 public:
  CFreezedTipWndV2();
  ~CFreezedTipWndV2();
  CFreezedTipWndV2(const CFreezedTipWndV2&) = delete;
  CFreezedTipWndV2& operator=(const CFreezedTipWndV2&) = delete;

  void Create();
  void Load(HWND owner);
  void Close();
  HRESULT OnJsInvoke(const wchar_t* name, DISPPARAMS* params, VARIANT* result);
  void OnUserInfoGet(const tavlen::mobox::__tag_user_info_get_rsp& rsp);

  IVeldElement* Window() const { return m_window; }
  IVeldWebCtrl* Web() const { return m_web; }
  bool IsSubscribed() const { return m_subscription.connected(); }

 private:
  void Navigate(bool chatVariant, bool withCookie);

  HWND m_owner = nullptr;
  CZentComPtr<IVeldElement> m_window;
  CZentComPtr<IVeldWebCtrl> m_web;
  CZentComPtr<CWebJSHostSink<CFreezedTipWndV2>> m_sink;
  boost::signals2::connection m_subscription;
};

class TAVLEN_FRONTEND_EXPORT CFreezeTipsWnd {
 public:
  CFreezeTipsWnd();
  ~CFreezeTipsWnd();
  CFreezeTipsWnd(const CFreezeTipsWnd&) = delete;
  CFreezeTipsWnd& operator=(const CFreezeTipsWnd&) = delete;

  void Create(IZentData* data);
  // Shows the window modally over the owner: returns once it closed (the UI loop turns on in
  // the window's run).
  void Show(HWND owner);
  void Close();

  IVeldElement* Window() const { return m_window; }
  int TipsType() const { return m_tipsType; }

 private:
  void LoadTipsConfig();
  void ApplyStyle();
  void SetDescribeText(DWORD color);
  void SetRuleText(DWORD color);
  void OnBuySpaceClick(IZentData* data);
  void OnCleanSpaceClick(IZentData* data);
  void OnRuleLinkClick(IZentData* data);

  CZentComPtr<IVeldElement> m_window;
  CZentComPtr<IVeldElement> m_buy, m_clean, m_container, m_describeContainer, m_title,
      m_describe, m_describe1, m_describe2;
  CZentStringW m_titleText, m_warningText, m_buttonText, m_buttonUrl, m_explain1, m_explain2,
      m_ruleLink, m_ruleUrl;
  veld::CVeldEventListenerHelper<CFreezeTipsWnd> m_events{this};
  int m_tipsType = 0;
};

}  // namespace GUI
}  // namespace VurUrar
